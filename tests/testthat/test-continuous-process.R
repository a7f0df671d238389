# Each case: the arguments of the kernel and the expected matrix. Unless
# given, B is the single column (1, 2, 4, 8) and delta 1, so the tail sums
# are (15, 14, 12, 8, 0).
continuous_cases <- list(
  "observations one grid step apart" = list(
    points = 0:5 + 0, values = c(1, 2, 3, 4, 5, 6),
    expected = matrix(c(15, 15, 16, 19, 26, 41))),
  "the last value is never used" = list(
    points = 0:5 + 0, values = c(1, 2, 3, 4, 5, -1e6),
    expected = matrix(c(15, 15, 16, 19, 26, 41))),
  "one point, two columns, delta 0.5" = list(
    points = 5, values = 3, delta = 0.5, B = cbind(c(1, 2, 4, 8), 1),
    expected = matrix(c(22.5, 6), 1)),
  "grid index equal to the row count still sums" = list(
    points = c(0, 4), values = c(7, 9), expected = matrix(c(105, 105))),
  "grid index one past the row count ends the row" = list(
    points = c(0, 5), values = c(7, 9), expected = matrix(c(105, 0))),
  "grid index below the row count" = list(
    points = c(0, 3), values = c(7, 9), expected = matrix(c(105, 105))),
  "a gap longer than the grid" = list(
    points = c(0, 1, 10, 11), values = c(1, 2, 3, 4),
    expected = matrix(c(15, 15, 0, 3))),
  "the cut at the last observation within reach, five rows" = list(
    points = c(0, 2, 4, 6), values = c(1, 2, 3, 4), B = B_1_2_4_8_16,
    expected = matrix(c(31, 31, 34, 33))),
  "the cut at the last observation within reach, four rows" = list(
    points = c(0, 2, 4, 6), values = c(1, 2, 3, 4),
    expected = matrix(c(15, 15, 18, 33))),
  "grid index rounds half up" = list(
    points = c(0, 1.5, 4), values = c(1, 10, 100), B = B_1_2_4_8_16,
    expected = matrix(c(31, 31, 94))),
  "equal points: the one listed last holds the interval" = list(
    points = c(0, 1, 1, 2), values = c(1, 2, 3, 4),
    expected = matrix(c(15, 15, 15, 17))),
  "NaN reaches a later row through an empty interval" = list(
    points = c(0, 1, 1), values = c(1, NaN, 3),
    expected = matrix(c(15, 15, NaN))),
  "a NaN first value reaches only the rows it covers" = list(
    points = c(0, 9, 10), values = c(NaN, 5, 9),
    expected = matrix(c(NaN, 0, 5))),
  "an infinite last value changes nothing" = list(
    points = c(0, 1, 2), values = c(1, 2, Inf),
    expected = matrix(c(15, 15, 16))),
  "a grid step below 1" = list(
    points = c(0, 0.5, 1, 1.5), values = c(1, 2, 3, 4), delta = 0.5,
    expected = matrix(c(7.5, 7.5, 8, 9.5))),
  "B with no rows" = list(
    points = c(0, 1, 2), values = c(1, 2, 3), B = matrix(numeric(0), 0, 2),
    expected = matrix(0, 3, 2)),
  "B with no columns" = list(
    points = c(0, 1, 2), values = c(1, 2, 3), B = matrix(numeric(0), 4, 0),
    expected = matrix(numeric(0), 3, 0)),
  "no points" = list(
    points = numeric(0), values = numeric(0), B = cbind(B_1_2_4_8, B_1_2_4_8),
    expected = matrix(numeric(0), 0, 2)),
  "integer, logical and named arguments are coerced" = list(
    points = c(a = 0L, b = 1L, c = 2L), values = c(TRUE, FALSE, TRUE),
    delta = 1L, B = matrix(c(1L, 2L, 4L, 8L)),
    expected = matrix(c(15, 15, 14))),
  "only the first element of delta is used" = list(
    points = c(0, 0.5, 1, 1.5), values = c(1, 2, 3, 4), delta = c(0.5, -1),
    expected = matrix(c(7.5, 7.5, 8, 9.5))))

test_that("continuous-process worked examples hold to the bit", {
  for (name in names(continuous_cases)) {
    case <- modifyList(list(B = B_1_2_4_8, delta = 1), continuous_cases[[name]])
    direct <- continuous_kernel(case$points, case$B, case$delta, case$values)
    expect_bits(direct, case$expected, label = name)
    # The shift plays no part on this path, not even its length.
    dispatched <- call_filter_matrix(case$points, case$B, case$delta,
                                     case$values, NULL, "c")
    expect_bits(dispatched, case$expected,
                label = paste(name, "through dispatch"))
  }
})

test_that("continuous-process checks: B, lengths, delta, then domain", {
  B <- B_1_2_4_8
  cases <- list(
    B_vector = list(
      call = quote(continuous_kernel(c(0, 1), c(1, 2, 4, 8), 1, c(1, 2))),
      message = "continuous_B"),
    # B is checked before the lengths, and before anything else.
    B_before_lengths = list(
      call = quote(continuous_kernel(c(0, 1), 1:4, 1, 1)),
      message = "continuous_B"),
    B_before_anything = list(
      call = quote(continuous_kernel(sum, NULL, NULL, 1:3)),
      message = "continuous_B"),
    lengths = list(call = quote(continuous_kernel(c(0, 1), B, 1, 1)),
                   message = "lengths_differ"),
    lengths_no_points = list(
      call = quote(continuous_kernel(numeric(0), B, 1, 1)),
      message = "lengths_differ"),
    lengths_before_delta = list(
      call = quote(continuous_kernel(c(1, 0), B, numeric(0), 1)),
      message = "lengths_differ"),
    delta_empty_before_domain = list(
      call = quote(continuous_kernel(c(1, 0), B, numeric(0), c(1, 2))),
      message = "delta_empty"),
    delta_null = list(call = quote(continuous_kernel(c(0, 1), B, NULL,
                                                     c(1, 2))),
                      message = "delta_empty"),
    forged_dim = list(
      call = quote(continuous_kernel(c(0, 1), with_forged_dim(1:4, c(2L, 3L)),
                                     1, c(1, 2))),
      message = "forged_dim"),
    delta_zero = list(call = quote(continuous_kernel(c(0, 1), B, 0, c(1, 2))),
                      message = "continuous_domain"),
    delta_negative = list(
      call = quote(continuous_kernel(c(0, 1), B, -1, c(1, 2))),
      message = "continuous_domain"),
    delta_nan = list(call = quote(continuous_kernel(c(0, 1), B, NaN,
                                                    c(1, 2))),
                     message = "continuous_domain"),
    delta_na = list(call = quote(continuous_kernel(c(0, 1), B, NA, c(1, 2))),
                    message = "continuous_domain"),
    delta_infinite = list(
      call = quote(continuous_kernel(c(0, 1), B, Inf, c(1, 2))),
      message = "continuous_domain"),
    delta_text = list(call = quote(continuous_kernel(c(0, 1), B, "a",
                                                     c(1, 2))),
                      message = "continuous_domain"),
    points_descending = list(
      call = quote(continuous_kernel(c(1, 0), B, 1, c(1, 2))),
      message = "continuous_domain"),
    # Out of order in the middle only, where a check of the ends passes.
    points_unsorted_inside = list(
      call = quote(continuous_kernel(c(0, 2, 1, 3), B, 1, 1:4)),
      message = "continuous_domain"),
    points_nan = list(call = quote(continuous_kernel(c(0, NaN), B, 1,
                                                     c(1, 2))),
                      message = "continuous_domain"),
    points_na = list(call = quote(continuous_kernel(c(NA, 0), B, 1, c(1, 2))),
                     message = "continuous_domain"),
    points_infinite = list(
      call = quote(continuous_kernel(c(0, Inf), B, 1, c(1, 2))),
      message = "continuous_domain"),
    points_minus_infinite = list(
      call = quote(continuous_kernel(c(-Inf, 0), B, 1, c(1, 2))),
      message = "continuous_domain"))
  for (name in names(cases)) {
    expect_error(suppressWarnings(eval(cases[[name]]$call)),
                 error_message(cases[[name]]$message), fixed = TRUE,
                 label = name)
  }
})

test_that("continuous-process entries are Riemann sums, summed in order", {
  set.seed(7741)
  shapes <- list(c(n = 30, rows = 6, cols = 3),
                 c(n = 200, rows = 40, cols = 4),
                 c(n = 100, rows = 1, cols = 2),
                 c(n = 1, rows = 9, cols = 2),
                 c(n = 80, rows = 0, cols = 2))
  # Dyadic grid: lags hit halves, ties and the row count exactly. Decimal
  # lattice: lags sit within a rounding of the half-grid points. Random:
  # some gaps outrun the grid.
  for (shape in shapes) {
    for (kind in c("random", "dyadic", "decimal")) {
      n <- shape[["n"]]
      delta <- switch(kind, random = runif(1, 0.05, 0.5), dyadic = 0.5,
                      decimal = 0.1)
      points <- switch(kind,
        random = cumsum(rexp(n, 1 / (shape[["rows"]] * delta / 3 + 0.01))),
        dyadic = sort(sample(0:300, n, TRUE) / 4),
        decimal = sort(sample(0:300, n, TRUE) * 0.05))
      values <- rnorm(n)
      B <- matrix(rnorm(shape[["rows"]] * shape[["cols"]]), shape[["rows"]])
      actual <- continuous_kernel(points, B, delta, values)
      expect_close_to_brute_force(actual, points, B, delta, values)
      expect_bits(actual,
                  continuous_in_defining_order(points, B, delta, values))
    }
  }
})
