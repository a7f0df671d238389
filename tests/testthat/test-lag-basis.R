test_that("the basis is tabulated from lag 0 to max_lag on the grid", {
  basis <- lag_basis(max_lag = 0.05, delta = 0.001, df = 8)
  expect_s3_class(basis, "kelmora_lag_basis")
  expect_identical(basis$lags, (0:50) * 0.001)
  expect_identical(dim(basis$B), c(51L, 8L))
  expect_identical(colnames(basis$B), paste0("b", 1:8))
  # Row 1 is lag 0, where only the first B-spline is non-zero; a table
  # started at lag delta would shift every filter by one step.
  expect_identical(unname(basis$B[1, ]), c(1, rep(0, 7)))
  expect_equal(unname(basis$B[51, ]), c(rep(0, 7), 1))
  expect_equal(rowSums(basis$B), rep(1, 51), tolerance = 1e-14)
  expect_identical(basis$B, {
    B <- bspline_basis(basis$knots, basis$lags)
    colnames(B) <- colnames(basis$B)
    B
  })
  expect_identical(unname(basis$penalty),
                   bands_to_matrix(gram_bands(basis$knots)))
  expect_identical(dimnames(basis$penalty), list(paste0("b", 1:8),
                                                 paste0("b", 1:8)))
})

test_that("even and log knots follow their documented formulas", {
  even <- lag_basis(0.1, 0.001, df = 7)
  expect_equal(even$knots, c(0, 0, 0, 0, 0.1 * (1:3) / 4, rep(0.1, 4)),
               tolerance = 1e-15)
  log_basis <- lag_basis(0.1, 0.001, df = 7, spacing = "log")
  expect_equal(log_basis$knots[5:7], 0.001 * (101^((1:3) / 4) - 1),
               tolerance = 1e-15)
  # Denser at short lags: the gaps between knots grow.
  expect_true(all(diff(diff(log_basis$knots[4:8])) > 0))
  expect_identical(lag_basis(0.1, 0.001, df = 4)$knots,
                   c(0, 0, 0, 0, 0.1, 0.1, 0.1, 0.1))
})

test_that("max_lag is a whole number of steps, within rounding", {
  # 0.3 / 0.1 is not exactly 3 in binary; it is taken as 3 steps.
  basis <- lag_basis(0.3, 0.1, df = 4)
  expect_identical(basis$lags, (0:3) * 0.1)
  expect_identical(basis$max_lag, 3 * 0.1)
  expect_identical(max(basis$knots), 3 * 0.1)
  expect_identical(nrow(lag_basis(1, 0.001, df = 4)$B), 1001L)
  # Knots of one's own may end at the given max_lag; they end at the grid's
  # (7 * 0.1 is not 0.7 either).
  own <- lag_basis(0.7, 0.1, knots = c(0, 0, 0, 0, 0.35, 0.7, 0.7, 0.7, 0.7))
  expect_identical(own$knots[6:9], rep(7 * 0.1, 4))
  expect_identical(own$lags, (0:7) * 0.1)
})

test_that("user knots are checked and used", {
  knots <- c(0, 0, 0, 0, 0.01, 0.01, 0.03, 0.1, 0.1, 0.1, 0.1)
  basis <- lag_basis(0.1, 0.005, knots = knots)
  expect_identical(basis$knots, knots)
  expect_identical(basis$df, 7L)
  expect_identical(basis$spacing, "user")
  expect_identical(ncol(basis$B), 7L)
})

test_that("bad arguments are rejected, naming the argument", {
  positive <- function(arg) error_message("positive_number", arg)
  df_range <- error_message("whole_number", "df", 4L, 1000L)
  lag_knots <- error_message("lag_knots")
  expect_argument_errors(lag_basis, list(
    max_lag_zero = list(args = list(0, 0.1), message = positive("max_lag")),
    max_lag_na = list(args = list(NA_real_, 0.1),
                      message = positive("max_lag")),
    delta_negative = list(args = list(1, -0.1), message = positive("delta")),
    not_whole_steps = list(args = list(0.0505, 0.001),
                           message = error_message("whole_steps")),
    below_one_step = list(args = list(0.0004, 0.001),
                          message = error_message("whole_steps")),
    # Ratios beyond the largest double.
    steps_overflow = list(args = list(1e308, 1e-10),
                          message = error_message("too_many_steps",
                                                  "max_lag")),
    subnormal_delta = list(args = list(1, 1e-320),
                           message = error_message("too_many_steps",
                                                   "max_lag")),
    df_too_small = list(args = list(1, 0.1, df = 3), message = df_range),
    df_fractional = list(args = list(1, 0.1, df = 5.5), message = df_range),
    knots_not_from_0 = list(
      args = list(1, 0.1, knots = c(0, 0, 0, 0.1, 0.5, 1, 1, 1, 1)),
      message = lag_knots),
    knots_not_to_max_lag = list(
      args = list(1, 0.1, knots = c(0, 0, 0, 0, 0.5, 2, 2, 2, 2)),
      message = lag_knots),
    too_few_knots = list(args = list(1, 0.1, knots = c(0, 1)),
                         message = lag_knots),
    knot_outside = list(
      args = list(1, 0.1, knots = c(0, 0, 0, 0, 1.5, 1, 1, 1, 1)),
      message = error_message("ascending", "knots")),
    # 0.3 is the max_lag given, a rounding error below the grid end 3 * 0.1:
    # as an interior knot it made an interval of width 4e-17.
    knot_at_given_max_lag = list(
      args = list(0.3, 0.1, knots = c(0, 0, 0, 0, 0.3, 0.3, 0.3, 0.3, 0.3)),
      message = lag_knots),
    knot_repeated_4_times = list(
      args = list(1, 0.1, knots = c(rep(0, 4), rep(0.5, 4), rep(1, 4))),
      message = lag_knots),
    df_disagrees_with_knots = list(
      args = list(1, 0.1, df = 6, knots = c(rep(0, 4), 0.5, rep(1, 4))),
      message = error_message("df_of_knots")),
    unknown_spacing = list(args = list(1, 0.1, spacing = "cubic"),
                           message = error_message("one_of", "spacing",
                                                   '"even", "log"'))))
})

test_that("print() names the size, the range and the knots", {
  out <- capture.output(print(lag_basis(0.05, 0.001, df = 6, spacing = "log")))
  expect_match(out[1], "6 functions on lags 0 to 0.05, step 0.001 (51 grid lags)",
               fixed = TRUE)
  expect_match(out[2], "Interior knots (log):", fixed = TRUE)
})
