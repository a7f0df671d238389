test_that("a fresh start to order 1 or below writes only the first entry", {
  # No knot, x or left is read: an empty knot array, a NaN point and an
  # index far beyond any array would fault if they were, so the calls run
  # in a child process.
  written <- value_in_child(quote({
    written <- list()
    for (target in c(1L, 0L, -3L, NA)) for (mode in c(0L, 1L, 3L)) {
      written[[sprintf("target %d, mode %d", target, mode)]] <-
        bsplvb(double(0), target, mode, NaN, .Machine$integer.max, c(5, 6, 7))
    }
    written
  }))
  expect_length(written, 12L)
  for (label in names(written))
    expect_identical(written[[label]], c(1, 6, 7), label = label)
})

test_that("a continuation raises from where the previous call stopped", {
  values <- bsplvb(integer_knots, 3, 1, 10.5, 11, rep(untouched, 6))
  expect_equal(values, c(0.125, 0.75, 0.125, rep(untouched, 3)),
               tolerance = 1e-15)
  # targetOrder 2 is below the saved order 3: one raising step all the same.
  values <- bsplvb(integer_knots, 2, 2, 10.5, 11, values)
  expect_equal(values, c(c(1, 23, 23, 1) / 48, rep(untouched, 2)),
               tolerance = 1e-15)
  # The saved order is now 4, so the next continuation reaches order 5.
  values <- bsplvb(integer_knots, 0, 2, 10.5, 11, values)
  expect_equal(values, c(c(1, 76, 230, 76, 1) / 384, untouched),
               tolerance = 1e-15)
})

test_that("only mode 2 continues; every other mode starts afresh", {
  started <- bsplvb(integer_knots, 3, 1, 10.5, 11, rep(untouched, 4))
  for (mode in c(0L, 1L, 3L, -7L, 1000L, NA)) {
    bsplvb(integer_knots, 3, 1, 10.5, 11, rep(untouched, 4))
    expect_bits(bsplvb(integer_knots, 3, mode, 10.5, 11, started), started)
  }
  expect_equal(bsplvb(integer_knots, 3, 2, 10.5, 11, started),
               c(1, 23, 23, 1) / 48, tolerance = 1e-15)
})

test_that("raising in stages gives the bits of a single fresh start", {
  for (target in 2:8) {
    direct <- bsplvb(integer_knots, target, 1, 17.3, 18, rep(untouched, 9))
    staged <- bsplvb(integer_knots, 1, 1, 17.3, 18, rep(untouched, 9))
    for (step in 2:target) staged <- bsplvb(integer_knots, 0, 2, 17.3, 18,
                                            staged)
    expect_bits(staged, direct)
  }
})

test_that("values match the Cox-de Boor recursion, are non-negative and sum to 1", {
  knots <- uneven_knots_fivefold_ends
  for (order in 1:5) {
    # Intervals of positive length whose knots for this order all exist.
    lefts <- which(diff(knots) > 0)
    lefts <- lefts[lefts >= order - 1 & lefts + order - 1 <= length(knots)]
    for (left in lefts) {
      low <- knots[left]
      high <- knots[left + 1]
      for (x in c(low, low + 0.3 * (high - low), high - 1e-9 * (high - low))) {
        values <- bsplvb(knots, order, 1, x, left, rep(untouched, 7))
        label <- sprintf("order %d, left %d, x %g", order, left, x)
        expect_identical(values[-seq_len(order)], rep(untouched, 7 - order),
                         label = label)
        values <- values[seq_len(order)]
        expected <- vapply(left - order + seq_len(order), function(j)
          bspline_piece(knots, j, order, x, left), 0)
        expect_true(all(is.finite(values)), label = label)
        expect_true(all(values >= 0), label = label)
        expect_lt(abs(sum(values) - 1), 1e-14, label = label)
        expect_lt(max(abs(values - expected)), 1e-14, label = label)
      }
    }
  }
})

test_that("the first call after loading may continue from order 1", {
  # Raises from order 1 with whatever the caller left in the first entry;
  # each start needs a fresh process.
  expect_identical(
    value_in_child(quote(bsplvb(0:40, 2L, 2L, 10.5, 11L, c(1, 9, 9)))),
    c(0.5, 0.5, 9))
  expect_identical(
    value_in_child(quote(bsplvb(0:40, 3L, 2L, 10.5, 11L, c(2, 9, 9, 9)))),
    c(0.25, 1.5, 0.25, 9))
})

test_that("order 21 is served and anything beyond it is refused untouched", {
  # A refused call writes neither the caller's array nor the saved state, so
  # the sequence under way carries on as if the call had not been made. In
  # a fresh process, so that the saved state is only what these calls left.
  result <- value_in_child(quote({
    raise <- function(target, mode, values)
      bsplvb(0:60, target, mode, 30.5, 31L, values)
    order_3 <- raise(3, 1, rep(untouched, 25))
    refused <- list()
    for (target in c(22, 1000, .Machine$integer.max)) for (mode in 1:2) {
      refused[[sprintf("target %d, mode %d", target, mode)]] <-
        raise(target, mode, order_3)
    }
    order_4 <- raise(0, 2, order_3)
    order_21 <- raise(21, 1, rep(untouched, 25))
    staged <- raise(0, 2, raise(20, 1, rep(untouched, 25)))
    # From order 21 any continuation would pass the limit.
    past_limit <- list()
    for (target in c(0, 21, 22, 1000)) {
      past_limit[[sprintf("target %d", target)]] <- raise(target, 2, order_21)
    }
    list(order_3 = order_3, refused = refused, order_4 = order_4,
         order_21 = order_21, staged = staged, past_limit = past_limit)
  }))
  for (label in names(result$refused))
    expect_identical(result$refused[[label]], result$order_3, label = label)
  expect_equal(result$order_4[1:4], c(1, 23, 23, 1) / 48, tolerance = 1e-15)
  expect_identical(result$order_4[5:25], rep(untouched, 21))
  values <- result$order_21[1:21]
  expect_true(all(values > 0))
  expect_lt(abs(sum(values) - 1), 1e-14)
  expect_lt(max(abs(values - rev(values))), 1e-15)
  expect_identical(result$order_21[22:25], rep(untouched, 4))
  expect_identical(result$staged, result$order_21)
  for (label in names(result$past_limit))
    expect_identical(result$past_limit[[label]], result$order_21,
                     label = label)
})
