# Integer knots 0, 1, 2, ...: knots(i) = i - 1, so left = 11 is [10, 11).
integer_knots <- as.double(0:40)

# Cubic-friendly sequence with a four-fold knot at each end and repeated
# interior knots; every order up to 5 has all the knots it needs on each
# interval of positive length between the end knots.
uneven_knots <- c(0, 0, 0, 0, 0, 0.3, 1.1, 1.1, 2.5, 4, 4, 4.2, 6, 6, 6, 6, 6)

test_that("a fresh start to order 1 or below writes only the first entry", {
  # No knot, x or left is read: an empty knot array, a NaN point and an
  # index far beyond any array would fault if they were.
  res <- run_in_child(c(
    "for (target in c(1L, 0L, -3L, NA)) for (mode in c(0L, 1L, 3L)) {",
    "  v <- .Fortran('bsplvb', double(0), 0L, target, mode, NaN,",
    "                .Machine$integer.max, v = c(5, 6, 7),",
    "                NAOK = TRUE, PACKAGE = 'kelmora')$v",
    "  stopifnot(identical(v, c(1, 6, 7)))",
    "}",
    "cat('ok\\n')"))
  expect_identical(res$status, 0L)
  expect_identical(res$output, "ok")
})

test_that("a continuation raises from where the previous call stopped", {
  v <- bsplvb(integer_knots, 3, 1, 10.5, 11, rep(untouched, 6))
  expect_equal(v, c(0.125, 0.75, 0.125, rep(untouched, 3)), tolerance = 1e-15)
  # targetOrder 2 is below the saved order 3: one raising step all the same.
  v <- bsplvb(integer_knots, 2, 2, 10.5, 11, v)
  expect_equal(v, c(c(1, 23, 23, 1) / 48, rep(untouched, 2)),
               tolerance = 1e-15)
  # The saved order is now 4, so the next continuation reaches order 5.
  v <- bsplvb(integer_knots, 0, 2, 10.5, 11, v)
  expect_equal(v, c(c(1, 76, 230, 76, 1) / 384, untouched), tolerance = 1e-15)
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
  for (order in 1:5) {
    # Intervals of positive length whose knots for this order all exist.
    lefts <- which(diff(uneven_knots) > 0)
    lefts <- lefts[lefts >= order - 1 & lefts + order - 1 <= length(uneven_knots)]
    for (left in lefts) {
      low <- uneven_knots[left]
      high <- uneven_knots[left + 1]
      for (x in c(low, low + 0.3 * (high - low), high - 1e-9 * (high - low))) {
        v <- bsplvb(uneven_knots, order, 1, x, left, rep(untouched, 7))
        label <- sprintf("order %d, left %d, x %g", order, left, x)
        expect_identical(v[-seq_len(order)], rep(untouched, 7 - order),
                         label = label)
        v <- v[seq_len(order)]
        expected <- vapply(left - order + seq_len(order), function(j)
          bspline_piece(uneven_knots, j, order, x, left), 0)
        expect_true(all(is.finite(v)), label = label)
        expect_true(all(v >= 0), label = label)
        expect_lt(abs(sum(v) - 1), 1e-14, label = label)
        expect_lt(max(abs(v - expected)), 1e-14, label = label)
      }
    }
  }
})

test_that("the first call after loading may continue from order 1", {
  res <- run_in_child(c(
    "kn <- as.double(0:40)",
    "b <- function(v) .Fortran('bsplvb', kn, 41L, 2L, 2L, 10.5, 11L,",
    "                          v = v, PACKAGE = 'kelmora')$v",
    # Raises from order 1 with whatever the caller left in the first entry.
    "stopifnot(identical(b(c(1, 9, 9)), c(0.5, 0.5, 9)))",
    "cat('ok\\n')"))
  expect_identical(res$status, 0L)
  expect_identical(res$output, "ok")
  res <- run_in_child(c(
    "v <- .Fortran('bsplvb', as.double(0:40), 41L, 3L, 2L, 10.5, 11L,",
    "              v = c(2, 9, 9, 9), PACKAGE = 'kelmora')$v",
    "stopifnot(isTRUE(all.equal(v, c(0.25, 1.5, 0.25, 9), tolerance = 0)))",
    "cat('ok\\n')"))
  expect_identical(res$status, 0L)
  expect_identical(res$output, "ok")
})

test_that("order 21 is served and anything beyond it is refused untouched", {
  # A refused call writes neither the caller's array nor the saved state, so
  # the sequence under way carries on as if the call had not been made.
  res <- run_in_child(c(
    "kn <- as.double(0:60)",
    "b <- function(target, mode, v) .Fortran('bsplvb', kn, 61L,",
    "  as.integer(target), as.integer(mode), 30.5, 31L, v = v,",
    "  PACKAGE = 'kelmora')$v",
    "v3 <- b(3, 1, rep(-99, 25))",
    "for (target in c(22, 1000, .Machine$integer.max)) for (mode in 1:2)",
    "  stopifnot(identical(b(target, mode, v3), v3))",
    "v4 <- b(0, 2, v3)",
    "stopifnot(max(abs(v4[1:4] - c(1, 23, 23, 1) / 48)) < 1e-15,",
    "          identical(v4[5:25], rep(-99, 21)))",
    "v21 <- b(21, 1, rep(-99, 25))",
    "stopifnot(all(v21[1:21] > 0), abs(sum(v21[1:21]) - 1) < 1e-14,",
    "          max(abs(v21[1:21] - rev(v21[1:21]))) < 1e-15,",
    "          identical(v21[22:25], rep(-99, 4)))",
    "staged <- b(20, 1, rep(-99, 25))",
    "stopifnot(identical(b(0, 2, staged), v21))",
    # From order 21 any continuation would pass the limit.
    "for (target in c(0, 21, 22, 1000)) stopifnot(identical(b(target, 2, v21), v21))",
    "cat('ok\\n')"))
  expect_identical(res$status, 0L)
  expect_identical(res$output, "ok")
})
