test_that("cubic values and derivatives on integer knots, and the work layout", {
  evaluated <- bsplvd(integer_knots, 4, 10.5, 11, 3)
  expected <- cbind(c(1, 23, 23, 1) / 48, c(-1, -5, 5, 1) / 8,
                    c(1, -1, -1, 1) / 2)
  expect_equal(evaluated$derivValues, expected, tolerance = 1e-15)
  u <- untouched  # short, so that the layout reads as a matrix
  expect_identical(evaluated$work, rbind(c(1, 0, u, u), c(-1, 1, 0, u),
                                   c(1, -2, 1, 0), c(0, 1, -2, 1)))

  # Five columns asked for, four served: the third derivatives are added and
  # the fifth column keeps its contents.
  evaluated <- bsplvd(integer_knots, 4, 10.5, 11, 5)
  expect_equal(evaluated$derivValues[, 1:3], expected, tolerance = 1e-15)
  expect_identical(evaluated$derivValues[, 4], c(-1, 3, -3, 1))
  expect_identical(evaluated$derivValues[, 5], rep(untouched, 4))
})

test_that("linear B-splines on uneven knots", {
  evaluated <- bsplvd(c(0, 1, 3, 4, 8), 2, 2, 2, 2)
  expect_identical(evaluated$derivValues, cbind(c(0.5, 0.5), c(-0.5, 0.5)))
})

test_that("one column asked for writes the values only and leaves work alone", {
  for (derivCount in c(1L, 0L, -4L, NA)) {
    evaluated <- bsplvd(uneven_knots_two_doubles, 4, 2, 8, derivCount,
                        columns = 2)
    values <- bsplvb(uneven_knots_two_doubles, 4, 1, 2, 8,
                     rep(untouched, 4))
    expect_bits(evaluated$derivValues[, 1], values)
    expect_identical(evaluated$derivValues[, 2], rep(untouched, 4))
    expect_identical(evaluated$work, matrix(untouched, 4, 4))
  }
})

test_that("an order of 1 or below sets only the first entry and order 1", {
  for (order in c(1L, 0L, -5L)) {
    evaluated <- bsplvd(integer_knots, order, 10.5, 11, 3,
                        work = rep(untouched, 4),
                        derivValues = rep(untouched, 6))
    expect_identical(as.vector(evaluated$derivValues), c(1, rep(untouched, 5)))
    expect_identical(as.vector(evaluated$work), rep(untouched, 4))
    # The saved order is 1: a continuation raises to order 2 from the value
    # the caller hands it.
    expect_equal(bsplvb(integer_knots, 0, 2, 10.25, 11, c(1, untouched)),
                 c(0.75, 0.25), tolerance = 1e-15)
  }
  # The state is left at the order asked for, for this x and left.
  bsplvd(integer_knots, 4, 10.5, 11, 3)
  expect_equal(bsplvb(integer_knots, 0, 2, 10.5, 11,
                      c(c(1, 23, 23, 1) / 48, untouched)),
               c(1, 76, 230, 76, 1) / 384, tolerance = 1e-15)
})

test_that("at the left knot of the interval the pieces of that interval count", {
  at_knot <- bsplvd(integer_knots, 4, 10, 11, 4)$derivValues
  expect_equal(at_knot[, 1:3], cbind(c(1, 4, 1, 0) / 6, c(-1, 0, 1, 0) / 2,
                                     c(1, -2, 1, 0)), tolerance = 1e-15)
  # The third derivative is constant on each piece: at the knot it is that
  # of the interval to its right, not of the one to its left.
  inside <- bsplvd(integer_knots, 4, 10.5, 11, 4)$derivValues
  expect_identical(at_knot[, 4], inside[, 4])
})

test_that("derivatives match the recursion and divided differences of the values", {
  knots <- uneven_knots_two_doubles
  lefts <- which(diff(knots) > 0)
  for (order in c(3L, 4L)) for (left in lefts) {
    low <- knots[left]
    high <- knots[left + 1]
    h <- 1e-5 * (high - low)
    for (x in c(low, low + 0.4 * (high - low), high)) {
      label <- sprintf("order %d, left %d, x %g", order, left, x)
      derivatives <- bsplvd(knots, order, x, left, order)$derivValues
      splines <- left - order + seq_len(order)
      expected <- sapply(seq_len(order) - 1, function(deriv)
        vapply(splines, function(j)
          bspline_piece(knots, j, order, x, left, deriv), 0))
      expect_true(all(is.finite(derivatives)), label = label)
      expect_lt(max(abs(derivatives - expected)) / max(abs(expected)), 1e-13,
                label = label)
      # Derivatives sum to 0, as the values sum to 1.
      sums <- colSums(derivatives[, -1, drop = FALSE])
      expect_lt(max(abs(sums)) / max(abs(derivatives)), 1e-13, label = label)
      # Central differences of each column against the next; the points
      # x +- h stay on the pieces of this interval.
      up <- bsplvd(knots, order, x + h, left, order)$derivValues
      down <- bsplvd(knots, order, x - h, left, order)$derivValues
      difference <- (up - down) / (2 * h)
      for (m in seq_len(order - 1)) {
        expect_lt(max(abs(difference[, m] - derivatives[, m + 1])),
                  1e-6 * max(1, abs(derivatives[, m + 1])), label = label)
      }
    }
  }
})

test_that("order 21 is served and orders beyond it touch nothing", {
  # In a fresh process, so that the state the refused calls must leave alone
  # is the one order 21 left.
  result <- value_in_child(quote({
    knots <- as.double(0:60)
    served <- bsplvd(knots, 21, 30.5, 31, 3)
    refused <- list()
    for (order in c(22, 1000)) for (derivCount in c(1, 3)) {
      refused[[sprintf("order %d, derivCount %d", order, derivCount)]] <-
        bsplvd(knots, order, 30.5, 31, derivCount, columns = 3)
    }
    # A continuation from where the refused calls left the recurrence.
    continued <- bsplvb(knots, 0, 2, 30.5, 31, served$derivValues[, 1])
    list(served = served$derivValues, refused = refused,
         continued = continued)
  }))
  values <- result$served
  expect_true(all(is.finite(values)))
  expect_lt(abs(sum(values[, 1]) - 1), 1e-14)
  expect_lt(max(abs(colSums(values[, 2:3]))), 1e-10)
  for (label in names(result$refused)) {
    order <- if (startsWith(label, "order 22")) 22 else 1000
    expect_identical(result$refused[[label]],
                     list(work = matrix(untouched, order, order),
                          derivValues = matrix(untouched, order, 3)),
                     label = label)
  }
  # The refused calls left the recurrence at order 21, the limit.
  expect_identical(result$continued, values[, 1])
})
