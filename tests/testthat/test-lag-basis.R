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

test_that("end = \"zero\" keeps the functions that are 0 at max_lag, with their Gram", {
  # B-splines: the basis of df + 1 functions without its last one, whose
  # penalty entries are those of the larger basis.
  zero <- lag_basis(0.05, 0.001, df = 7, spacing = "log", end = "zero")
  free <- lag_basis(0.05, 0.001, df = 8, spacing = "log")
  expect_identical(zero$df, 7L)
  expect_identical(zero$knots, free$knots)
  expect_identical(zero$B, free$B[, 1:7])
  expect_identical(zero$penalty, free$penalty[1:7, 1:7])
  expect_identical(unname(zero$B[51, ]), rep(0, 7))
  # The smallest B-spline basis that ends at 0: three functions.
  expect_identical(dim(lag_basis(0.05, 0.001, df = 3, end = "zero")$B),
                   c(51L, 3L))
  own <- lag_basis(0.1, 0.005, end = "zero",
                   knots = c(0, 0, 0, 0, 0.01, 0.03, 0.1, 0.1, 0.1, 0.1))
  expect_identical(own$df, 5L)
  expect_identical(unname(own$B[21, ]), rep(0, 5))
  # Raised cosines: every kept cosine is 0 at max_lag, the last one only
  # there.
  cosines <- lag_basis(0.05, 0.001, df = 6, kind = "raised_cosine",
                       end = "zero")
  expect_identical(unname(cosines$B[51, ]), rep(0, 6))
  expect_gt(cosines$B[50, 6], 0)
})

test_that("raised cosines follow their closed form on log(lag + offset)", {
  offset <- 0.004
  for (end in c("free", "zero")) {
    basis <- lag_basis(0.06, 0.001, df = 7, kind = "raised_cosine",
                       offset = offset, end = end)
    n <- 7 + if (end == "zero") 2 else 0
    centres <- seq(log(offset), log(0.06 + offset), length.out = n)
    s <- centres[2] - centres[1]
    u <- log(basis$lags + offset)
    expected <- outer(u, centres[1:7], function(u, c) {
      ifelse(abs(u - c) < 2 * s, (1 + cos(pi * (u - c) / (2 * s))) / 2, 0)
    })
    expect_equal(unname(basis$B), expected, tolerance = 1e-12, label = end)
    expect_equal(basis$centres, exp(centres) - offset, tolerance = 1e-12)
  }
  # Lag 0 is the first centre; away from the ends the cosines sum to 2.
  expect_identical(unname(basis$B[1, 1]), 1)
  free <- lag_basis(0.06, 0.001, df = 7, kind = "raised_cosine")
  inner <- log(free$lags + 0.006) > log(0.006) + 2 * diff(log(free$centres[1:2] + 0.006))
  inner <- inner & log(free$lags + 0.006) < log(0.066) - 2 * diff(log(free$centres[6:7] + 0.006))
  expect_true(sum(inner) > 10)
  expect_equal(unname(rowSums(free$B))[inner], rep(2, sum(inner)),
               tolerance = 1e-12)
  expect_identical(free$offset, 0.006)
})

test_that("the raised-cosine penalty is the integral of the squared second derivative on log(lag + offset)", {
  for (end in c("free", "zero")) {
    basis <- lag_basis(0.08, 0.002, df = 6, kind = "raised_cosine",
                       offset = 0.01, end = end)
    n <- 6 + if (end == "zero") 2 else 0
    centres <- seq(log(0.01), log(0.09), length.out = n)[1:6]
    s <- diff(centres[1:2])
    a <- c(1, -2, 0.5, 3, -1, 2)
    f <- function(u) {
      d <- outer(u, centres, "-")
      drop(ifelse(abs(d) < 2 * s, (1 + cos(pi * d / (2 * s))) / 2, 0) %*% a)
    }
    # Second differences of the filter on a fine grid of the stretched
    # axis, integrated by the midpoint rule.
    h <- 1e-4
    u <- seq(log(0.01) + h, log(0.09) - h, by = h)
    second <- (f(u + h) - 2 * f(u) + f(u - h)) / h^2
    integral <- sum(second^2) * h
    expect_equal(drop(a %*% basis$penalty %*% a), integral, tolerance = 2e-3,
                 label = end)
  }
})

test_that("the penalty's null space: lines for B-splines, the line to 0 with end = \"zero\", the constant for free raised cosines of odd df", {
  free <- lag_basis(0.1, 0.001, df = 9, spacing = "log")
  zero <- lag_basis(0.1, 0.001, df = 9, spacing = "log", end = "zero")
  # Coefficients of a line in the lag: the Greville abscissae of the knots.
  greville <- function(basis) {
    k <- basis$knots
    vapply(seq_len(basis$df), function(j) mean(k[j + 1:3]), 0)
  }
  N <- penalty_null_space(free)
  expect_identical(dim(N), c(9L, 2L))
  expect_equal(crossprod(N), diag(2), tolerance = 1e-12)
  for (line in list(rep(1, 9), greville(free))) {
    expect_equal(drop(N %*% crossprod(N, line)), line, tolerance = 1e-8)
  }
  N <- penalty_null_space(zero)
  expect_identical(dim(N), c(9L, 1L))
  to_zero <- 0.1 - greville(zero)
  expect_equal(abs(drop(crossprod(N, to_zero))), sqrt(sum(to_zero^2)),
               tolerance = 1e-8)
  # Knots of very unequal spacing: the null space is still found.
  # (The shortest of them fall within a grid step: the grid tells only
  # 219 of the 300 apart, which is warned of.)
  expect_warning(
    fine <- lag_basis(1, 1e-4, df = 300, spacing = "log", end = "zero"),
    "take only 219 independent shapes", class = "kelmora_argument_warning")
  expect_identical(ncol(penalty_null_space(fine)), 1L)
  # A triple interior knot lets the slope jump there: one more free line.
  kinked <- lag_basis(1, 0.01, knots = c(0, 0, 0, 0, 0.2, 0.5, 0.5, 0.5,
                                         1, 1, 1, 1))
  expect_identical(ncol(penalty_null_space(kinked)), 3L)
  cosines <- lag_basis(0.1, 0.001, df = 8, kind = "raised_cosine")
  expect_identical(dim(penalty_null_space(cosines)), c(8L, 0L))
  # Free raised cosines of odd df: every other one, from the first centre
  # to the last, sums to 1, a constant filter the penalty leaves free. The
  # same null space is the one history_penalties() and fit_network()
  # penalise with select = TRUE.
  for (end in c("free", "zero")) for (df in 3:8) {
    basis <- lag_basis(0.1, 0.001, df = df, kind = "raised_cosine", end = end)
    label <- sprintf("%d cosines, end %s", df, end)
    N <- penalty_null_space(basis)
    constant <- end == "free" && df %% 2 == 1
    expect_identical(ncol(N), as.integer(constant), label = label)
    expect_length(history_penalties(basis, "a", select = TRUE)$a,
                  1L + constant)
    if (constant) {
      odd <- as.numeric(seq_len(df) %% 2 == 1)
      expect_equal(drop(basis$B %*% odd), rep(1, length(basis$lags)),
                   tolerance = 1e-12, label = label)
      expect_equal(abs(drop(crossprod(N, odd))), sqrt(sum(odd)),
                   tolerance = 1e-8, label = label)
    }
  }
})

test_that("a basis its lag grid cannot tell apart is warned of, naming what to change", {
  cases <- list(
    log_knots = list(args = list(0.1, 0.001, df = 20, spacing = "log"),
                     message = "only 18 independent shapes.*lower `df`, use `spacing = \"even\"`"),
    narrow_cosines = list(args = list(0.1, 0.001, df = 12, kind = "raised_cosine",
                                      offset = 1e-4),
                          message = "only 11 independent shapes.*raise `offset`"))
  for (label in names(cases)) {
    expect_warning(do.call(lag_basis, cases[[label]]$args),
                   cases[[label]]$message,
                   class = "kelmora_argument_warning", label = label)
  }
  expect_no_warning(lag_basis(0.1, 0.001, df = 20))
})

test_that("bases of more functions than grid lags, and other bad kinds, ends and offsets, are refused by name", {
  expect_argument_errors(lag_basis, list(
    more_functions_than_lags = list(args = list(0.005, 0.001, df = 10),
                                    message = error_message("df_rows", "df", 6L)),
    # With end = "zero" the last lag holds no function.
    zero_end_lags = list(args = list(0.005, 0.001, df = 6, end = "zero"),
                         message = error_message("df_rows", "df", 5L)),
    cosines_beyond_lags = list(
      args = list(0.005, 0.001, df = 7, kind = "raised_cosine"),
      message = error_message("df_rows", "df", 6L)),
    knots_beyond_lags = list(
      args = list(0.3, 0.1, knots = c(0, 0, 0, 0, 0.15, 0.3, 0.3, 0.3, 0.3)),
      message = error_message("df_rows", "knots", 4L)),
    knots_of_cosines = list(
      args = list(1, 0.1, kind = "raised_cosine",
                  knots = c(rep(0, 4), 0.5, rep(1, 4))),
      message = error_message("knots_of_bsplines")),
    df_of_knots_zero_end = list(
      args = list(1, 0.1, df = 5, end = "zero",
                  knots = c(rep(0, 4), 0.5, rep(1, 4))),
      message = error_message("df_of_knots_zero")),
    # Cosines crowded below the first grid step.
    narrow_cosines = list(
      args = list(0.1, 0.01, df = 8, kind = "raised_cosine", offset = 1e-6),
      message = error_message("narrow_cosines")),
    offset_zero = list(args = list(0.1, 0.01, kind = "raised_cosine",
                                   offset = 0),
                       message = error_message("positive_number", "offset")),
    one_cosine = list(args = list(0.1, 0.01, df = 1, kind = "raised_cosine"),
                      message = error_message("whole_number", "df", 2L, 1000L)),
    unknown_end = list(args = list(0.1, 0.01, end = "open"),
                       message = error_message("one_of", "end",
                                               '"free", "zero"')),
    unknown_kind = list(args = list(0.1, 0.01, kind = "gaussian"),
                        message = error_message("one_of", "kind",
                                                '"bspline", "raised_cosine"'))))
})

test_that("print() names the kind, the end and the centres of raised cosines", {
  out <- capture.output(print(lag_basis(0.05, 0.001, df = 5,
                                        kind = "raised_cosine", end = "zero")))
  expect_match(out[1], "^Raised-cosine lag basis: 5 functions on lags 0 to 0.05, step 0.001 \\(51 grid lags\\), all 0 at the last lag$")
  expect_match(out[2], "^Centres, evenly spaced on log\\(lag \\+ 0.005\\): 0 ")
})
