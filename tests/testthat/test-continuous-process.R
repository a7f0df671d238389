b4 <- matrix(c(1, 2, 4, 8))
b5 <- matrix(c(1, 2, 4, 8, 16))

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
    points = c(0, 2, 4, 6), values = c(1, 2, 3, 4), B = b5,
    expected = matrix(c(31, 31, 34, 33))),
  "the cut at the last observation within reach, four rows" = list(
    points = c(0, 2, 4, 6), values = c(1, 2, 3, 4),
    expected = matrix(c(15, 15, 18, 33))),
  "grid index rounds half up" = list(
    points = c(0, 1.5, 4), values = c(1, 10, 100), B = b5,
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
    points = numeric(0), values = numeric(0), B = cbind(b4, b4),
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
    case <- modifyList(list(B = b4, delta = 1), continuous_cases[[name]])
    direct <- continuous_kernel(case$points, case$B, case$delta, case$values)
    expect_bits(direct, case$expected, label = name)
    # The shift plays no part on this path, not even its length.
    dispatched <- call_filter_matrix(case$points, case$B, case$delta, case$values,
                                NULL, "c")
    expect_bits(dispatched, case$expected,
                label = paste(name, "through dispatch"))
  }
})

test_that("continuous-process checks: B, lengths, delta, then domain", {
  message_b <- "B must be a matrix when using computeModelMatrix."
  message_lengths <-
    "Lengths of vectors of observed values and observation points differ."
  message_delta_empty <- "delta must have at least one element"
  message_domain <-
    "delta must be positive and finite, and points finite and ascending"
  cases <- list(
    list(quote(continuous_kernel(c(0, 1), c(1, 2, 4, 8), 1, c(1, 2))),
         message_b),
    # B is checked before the lengths, and before anything else.
    list(quote(continuous_kernel(c(0, 1), 1:4, 1, 1)), message_b),
    list(quote(continuous_kernel(sum, NULL, NULL, 1:3)), message_b),
    list(quote(continuous_kernel(c(0, 1), b4, 1, 1)), message_lengths),
    list(quote(continuous_kernel(numeric(0), b4, 1, 1)), message_lengths),
    list(quote(continuous_kernel(c(1, 0), b4, numeric(0), 1)),
         message_lengths),
    list(quote(continuous_kernel(c(1, 0), b4, numeric(0), c(1, 2))),
         message_delta_empty),
    list(quote(continuous_kernel(c(0, 1), b4, NULL, c(1, 2))),
         message_delta_empty),
    list(quote(continuous_kernel(c(0, 1), with_forged_dim(1:4, c(2L, 3L)), 1,
                                 c(1, 2))),
         "the dim attribute of B does not match its length"),
    list(quote(continuous_kernel(c(0, 1), b4, 0, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(0, 1), b4, -1, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(0, 1), b4, NaN, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(0, 1), b4, NA, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(0, 1), b4, Inf, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(0, 1), b4, "a", c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(1, 0), b4, 1, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(0, NaN), b4, 1, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(NA, 0), b4, 1, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(0, Inf), b4, 1, c(1, 2))), message_domain),
    list(quote(continuous_kernel(c(-Inf, 0), b4, 1, c(1, 2))),
         message_domain))
  for (case in cases) {
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], fixed = TRUE,
                 label = deparse(case[[1]]))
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
