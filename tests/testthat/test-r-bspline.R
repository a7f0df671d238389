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
    native <- native_bsplvd(case$knots, case$x, case$left, case$order,
                            case$n_deriv + 1L)
    expect_identical(
      bspline_values(case$knots, case$x, case$left, case$order),
      native_bsplvd(case$knots, case$x, case$left, case$order, 1L),
      label = label)
    expect_identical(
      bspline_derivatives(case$knots, case$x, case$left, case$order,
                          case$n_deriv),
      matrix(native, case$order), label = label)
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
      native <- native_bsplvd(knots, x[p], lefts[p], 4L, deriv + 1L)
      expected <- double(8)
      expected[lefts[p] - 3:0] <- native[deriv * 4 + 1:4]
      expect_identical(X[p, ], expected, label = sprintf("deriv %d, x %g",
                                                         deriv, x[p]))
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
  expect_equal(X, rbind(c(1, 0, 0, 0, 0), c(0, 0, 0, 0, 1)),
               tolerance = 1e-15)
  expect_identical(bspline_basis(c(0, 1, 1, 2.5), c(0, 0.99, 1, 2.5),
                                 order = 1L),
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
  k <- 0:10
  expect_argument_errors(bspline_values, list(
    knots_text = list(args = list(as.character(k), 4.5, 5L),
                      message = "`knots` must be a numeric vector."),
    knots_unsorted = list(args = list(c(0, 2, 1, 3, 4, 5, 6), 2.5, 4L),
                          message = "`knots` must be finite and sorted"),
    knots_infinite = list(args = list(c(k, Inf), 4.5, 5L),
                          message = "`knots` must be finite and sorted"),
    order_22 = list(args = list(0:50, 25.5, 26L, 22L),
                    message = "`order` must be a whole number from 1 to 21."),
    order_zero = list(args = list(k, 4.5, 5L, 0L),
                      message = "`order` must be a whole number from 1 to 21."),
    left_low = list(args = list(k, 1.5, 2L),
                    message = "`left` must be a whole number from 3 to 8."),
    left_high = list(args = list(k, 8.5, 9L),
                     message = "`left` must be a whole number from 3 to 8."),
    left_fraction = list(args = list(k, 4.5, 5.5),
                         message = "`left` must be a whole number"),
    left_empty_interval = list(args = list(c(0, 1, 2, 3, 3, 4, 5, 6), 3, 4L),
                               message = "`left` must pick an interval of positive length"),
    x_na = list(args = list(k, NA_real_, 5L),
                message = "`x` must be a single finite number."),
    x_two = list(args = list(k, c(4.5, 4.6), 5L),
                 message = "`x` must be a single finite number.")))
  expect_argument_errors(bspline_derivatives, list(
    n_deriv_high = list(args = list(k, 4.5, 5L, 4L, 4L),
                        message = "`n_deriv` must be a whole number from 0 to 3."),
    n_deriv_negative = list(args = list(k, 4.5, 5L, 4L, -1L),
                            message = "`n_deriv` must be a whole number from 0 to 3.")))
  expect_argument_errors(bspline_basis, list(
    deriv_high = list(args = list(k, 4.5, 4L, 4L),
                      message = "`deriv` must be a whole number from 0 to 3."),
    too_few_knots = list(args = list(c(0, 1, 2, 3), 1.5),
                         message = "`knots` must have more than `order` elements."),
    empty_range = list(args = list(c(0, 0, 0, 1, 1, 1, 1, 2), 1),
                       message = "`knots` must have `knots[order]` < `knots[length(knots) - order + 1]`."),
    x_below = list(args = list(k, c(3, 2.9)),
                   message = "`x` must lie within `knots[order]`"),
    x_above = list(args = list(k, 7.1),
                   message = "`x` must lie within `knots[order]`"),
    x_na = list(args = list(k, c(4, NA)),
                message = "`x` must lie within `knots[order]`"),
    x_text = list(args = list(k, "4"),
                  message = "`x` must be a numeric vector.")))
})
