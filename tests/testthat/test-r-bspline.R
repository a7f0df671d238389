test_that("bspline_values and bspline_derivatives return the native columns", {
  knots <- c(0, 0, 0, 0, 0.5, 1.5, 1.5, 3, 4, 4, 4, 4)
  cases <- list(
    cubic = list(knots = knots, x = 1.2, left = 5L, order = 4L, n_deriv = 3L),
    at_left_end = list(knots = knots, x = 1.5, left = 7L, order = 4L,
                       n_deriv = 2L),
    quadratic = list(knots = 0:10, x = 4.25, left = 5L, order = 3L,
                     n_deriv = 1L),
    integer_args = list(knots = 0:10, x = 4L, left = 5, order = 2,
                        n_deriv = 0),
    order_one = list(knots = 0:3, x = 2.5, left = 3L, order = 1L,
                     n_deriv = 0L))
  for (label in names(cases)) {
    case <- cases[[label]]
    native <- bsplvd(case$knots, case$order, case$x, case$left,
                     case$n_deriv + 1L)$derivValues
    expect_identical(
      bspline_values(case$knots, case$x, case$left, case$order),
      as.vector(bsplvd(case$knots, case$order, case$x, case$left,
                       1L)$derivValues),
      label = label)
    expect_identical(
      bspline_derivatives(case$knots, case$x, case$left, case$order,
                          case$n_deriv),
      native, label = label)
  }
})

test_that("bspline_basis puts each point's native values in its columns", {
  knots <- c(0, 0, 0, 0, 0.5, 1.5, 1.5, 3, 4, 4, 4, 4)
  x <- c(0, 0.2, 0.5, 1.5, 2, 3.99, 4)
  lefts <- c(4L, 4L, 5L, 7L, 7L, 8L, 8L)
  for (deriv in 0:3) {
    X <- bspline_basis(knots, x, deriv = deriv)
    expect_identical(dim(X), c(length(x), 8L))
    for (p in seq_along(x)) {
      native <- bsplvd(knots, 4L, x[p], lefts[p], deriv + 1L)$derivValues
      expected <- double(8)
      expected[lefts[p] - 3:0] <- native[, deriv + 1]
      expect_identical(unname(X[p, ]), expected,
                       label = sprintf("deriv %d, x %g", deriv, x[p]))
    }
  }
})

test_that("the basis sums to one everywhere in its range", {
  cases <- list(
    cubic_clamped = list(knots = c(0, 0, 0, 0, 0.5, 1.5, 1.5, 3, 4, 4, 4, 4),
                         order = 4L),
    cubic_unclamped = list(knots = 0:12, order = 4L),
    empty_interval_at_end = list(knots = c(0, 0, 0, 0, 1, 2, 2, 2, 2, 5),
                                 order = 4L),
    linear = list(knots = c(0, 0, 1, 3, 3), order = 2L),
    constant = list(knots = c(0, 1, 1, 2.5), order = 1L),
    order_21 = list(knots = c(rep(0, 21), 1, rep(2, 21)), order = 21L))
  for (label in names(cases)) {
    case <- cases[[label]]
    n <- length(case$knots)
    ends <- case$knots[c(case$order, n - case$order + 1)]
    x <- c(seq(ends[1], ends[2], length.out = 41), case$knots[
      case$knots >= ends[1] & case$knots <= ends[2]])
    X <- bspline_basis(case$knots, x, order = case$order)
    expect_true(all(X >= -1e-15), label = label)
    expect_equal(rowSums(X), rep(1, length(x)), tolerance = 1e-13,
                 label = label)
  }
  # With the end knot repeated order times, the last function is 1 there.
  X <- bspline_basis(c(0, 0, 0, 0, 1, 2, 2, 2, 2), c(0, 2))
  expect_equal(unname(X), rbind(c(1, 0, 0, 0, 0), c(0, 0, 0, 0, 1)),
               tolerance = 1e-15)
  expect_identical(unname(bspline_basis(c(0, 1, 1, 2.5), c(0, 0.99, 1, 2.5),
                                        order = 1L)),
                   rbind(c(1, 0, 0), c(1, 0, 0), c(0, 0, 1), c(0, 0, 1)))
})

test_that("each derivative agrees with divided differences of the one below", {
  knots <- c(0, 0, 0, 0, 0.5, 1.5, 1.5, 3, 4, 4, 4, 4)
  # Points away from the knots, so that x +- h stays on one polynomial piece.
  x <- c(0.1, 0.3, 0.9, 1.2, 2.2, 2.7, 3.5, 3.9)
  h <- 1e-5
  for (deriv in 1:3) {
    slope <- (bspline_basis(knots, x + h, deriv = deriv - 1) -
                bspline_basis(knots, x - h, deriv = deriv - 1)) / (2 * h)
    exact <- bspline_basis(knots, x, deriv = deriv)
    expect_lt(max(abs(slope - exact)), 1e-5 * max(1, abs(exact)))
  }
  # Values on the first interval of integer knots: 1/48, 23/48, 23/48, 1/48.
  expect_equal(bspline_values(0:20, 10.5, 11) * 48, c(1, 23, 23, 1),
               tolerance = 1e-14)
})

test_that("the B-spline wrappers name the argument they reject", {
  knots <- 0:10
  sorted <- error_message("ascending", "knots")
  order_range <- error_message("whole_number", "order", 1L, 21L)
  left_range <- error_message("whole_number", "left", 3L, 8L)
  x_number <- error_message("finite_number", "x")
  expect_argument_errors(bspline_values, list(
    knots_text = list(args = list(as.character(knots), 4.5, 5L),
                      message = error_message("numeric_vector", "knots")),
    knots_unsorted = list(args = list(c(0, 2, 1, 3, 4, 5, 6), 2.5, 4L),
                          message = sorted),
    knots_infinite = list(args = list(c(knots, Inf), 4.5, 5L),
                          message = sorted),
    order_22 = list(args = list(0:50, 25.5, 26L, 22L), message = order_range),
    order_zero = list(args = list(knots, 4.5, 5L, 0L), message = order_range),
    left_low = list(args = list(knots, 1.5, 2L), message = left_range),
    left_high = list(args = list(knots, 8.5, 9L), message = left_range),
    left_fraction = list(args = list(knots, 4.5, 5.5), message = left_range),
    left_empty_interval = list(args = list(c(0, 1, 2, 3, 3, 4, 5, 6), 3, 4L),
                               message = error_message("left_interval")),
    x_na = list(args = list(knots, NA_real_, 5L), message = x_number),
    x_two = list(args = list(knots, c(4.5, 4.6), 5L), message = x_number)))
  n_deriv_range <- error_message("whole_number", "n_deriv", 0L, 3L)
  expect_argument_errors(bspline_derivatives, list(
    n_deriv_high = list(args = list(knots, 4.5, 5L, 4L, 4L),
                        message = n_deriv_range),
    n_deriv_negative = list(args = list(knots, 4.5, 5L, 4L, -1L),
                            message = n_deriv_range)))
  x_in_range <- error_message("x_in_range")
  expect_argument_errors(bspline_basis, list(
    deriv_high = list(args = list(knots, 4.5, 4L, 4L),
                      message = error_message("whole_number", "deriv", 0L,
                                              3L)),
    too_few_knots = list(args = list(c(0, 1, 2, 3), 1.5),
                         message = error_message("more_knots_than_order")),
    empty_range = list(args = list(c(0, 0, 0, 1, 1, 1, 1, 2), 1),
                       message = error_message("nonempty_range")),
    x_below = list(args = list(knots, c(3, 2.9)), message = x_in_range),
    x_above = list(args = list(knots, 7.1), message = x_in_range),
    x_na = list(args = list(knots, c(4, NA)), message = x_in_range),
    x_text = list(args = list(knots, "4"),
                  message = error_message("numeric_vector", "x"))))
})

test_that("bspline_basis has the bits of the per-point routine", {
  set.seed(11)
  cases <- list()
  for (order in 1:21) {
    # Knot multiplicities from 1 up to the order, at the ends and inside.
    inner <- sort(c(0.25, rep(0.5, min(order, 3L)), rep(0.75, order),
                    round(runif(3), 2)))
    knots <- c(rep(0, order), inner, rep(1, order))
    x <- c(0, 1, unique(knots), runif(12),
           # Just inside and just outside the knots, as far as the range goes.
           pmin(pmax(rep(unique(knots), each = 2) + c(-1, 1) * 2^-40, 0), 1))
    cases[[sprintf("order %d", order)]] <- list(knots = knots, x = x,
                                                order = order)
  }
  # Knots that do not repeat at the ends, a range ending in an empty
  # interval, and knots far from 0.
  cases$unclamped <- list(knots = as.double(0:12), x = c(3, 3.5, 9, 8.999),
                          order = 4L)
  cases$empty_at_end <- list(knots = c(0, 0, 0, 0, 1, 2, 2, 2, 2, 5),
                             x = c(0, 1, 1.5, 2), order = 4L)
  cases$offset <- list(knots = 1e6 + c(0, 0, 0, 0, 0.1, 0.35, 1, 1, 1, 1),
                       x = 1e6 + c(0, 0.05, 0.1, 0.2, 0.35, 1), order = 4L)
  for (label in names(cases)) {
    case <- cases[[label]]
    for (deriv in seq_len(case$order) - 1L) {
      X <- bspline_basis(case$knots, case$x, case$order, deriv)
      expect_true(identical(unname(X), basis_by_point(case$knots, case$x,
                                                      case$order, deriv),
                            num.eq = FALSE),
                  label = sprintf("%s, deriv %d", label, deriv))
    }
  }
})

test_that("bspline_basis names its columns and works through many chunks", {
  knots <- c(0, 0, 0, 0, 0.3, 0.5, 0.5, 0.9, 1, 1, 1, 1)
  set.seed(12)
  # More points than one chunk holds, so the chunks' edges are crossed.
  x <- sort(c(runif(20000), knots))
  for (deriv in c(0L, 3L)) {
    X <- bspline_basis(knots, x, deriv = deriv)
    expect_identical(dimnames(X), list(NULL, paste0("B", 1:8)))
    expect_true(identical(unname(X), basis_by_point(knots, x, 4L, deriv),
                          num.eq = FALSE), label = sprintf("deriv %d", deriv))
  }
  empty <- bspline_basis(knots, numeric(), deriv = 2)
  expect_identical(dim(empty), c(0L, 8L))
  expect_identical(colnames(empty), paste0("B", 1:8))
})

test_that("too few knots for the order are named before `left`", {
  too_few <- function(count, order) {
    error_message("knots_for_order", as.integer(count), as.integer(order))
  }
  expect_argument_errors(bspline_values, list(
    cubic = list(args = list(c(0, 1), 0.5, 1), message = too_few(6, 4)),
    quadratic = list(args = list(c(0, 1, 2), 1.5, 2, 3L),
                     message = too_few(4, 3)),
    constant = list(args = list(0, 0, 1, 1L), message = too_few(2, 1))))
  expect_argument_errors(bspline_derivatives, list(
    cubic = list(args = list(0:4, 2.5, 3L), message = too_few(6, 4))))
  # Just enough knots: the check on `left` decides.
  expect_identical(length(bspline_values(0:5, 2.5, 3L)), 4L)
})
