# The library's kernels against the reference ones in reference/, which
# follow the definitions step by step, on many small random inputs: sorted,
# unsorted and tied times, NaN, infinite and huge values, many shapes of B,
# and several steps and shifts.

special_values <- c(NaN, NA, Inf, -Inf, 1e308, -1e308, 0, -0, 1e-300)

random_values <- function(count, low, high, specials) {
  values <- runif(count, low, high)
  tied <- runif(count) < 0.15
  values[tied] <- round(values[tied] * 4) / 4
  if (specials) {
    special <- runif(count) < 0.08
    values[special] <- sample(special_values, sum(special), replace = TRUE)
  }
  values
}

# NaN results agree only as NaN: which operand's payload an addition of two
# NaNs keeps is up to the compiler, as in R's own arithmetic. Every other
# element must agree to the bit.
same_result <- function(actual, expected) {
  identical(dim(actual), dim(expected)) &&
    identical(is.na(actual), is.na(expected)) &&
    identical(writeBin(actual[!is.na(expected)], raw()),
              writeBin(expected[!is.na(expected)], raw()))
}

test_that("the point-process kernel matches the reference one", {
  reference <- reference_kernels_or_skip()
  set.seed(20261222)
  deltas <- c(1, 0.5, 0.1, 0.3, 2, 0, -1, NaN, 1e-300, 1e300, Inf)
  shifts <- c(0, 1, -1, 0.5, 1e300, NaN)
  differing <- integer()
  for (case in seq_len(3000)) {
    specials <- runif(1) < 0.3
    events <- random_values(sample(0:30, 1), 0, 10, specials)
    if (runif(1) < 0.75) events <- sort(events, na.last = TRUE)
    points <- random_values(sample(0:12, 1), -1, 12, specials)
    if (runif(1) < 0.6) points <- sort(points, na.last = TRUE)
    rows <- sample(0:7, 1)
    cols <- sample(0:11, 1)
    B <- matrix(random_values(rows * cols, -3, 3, specials), rows, cols)
    delta <- sample(deltas, 1)
    shift <- sample(shifts, 1)
    expected <- reference$point(points, B, delta, events, shift)
    for (threads in test_thread_counts())
      if (!same_result(with_threads(threads, call_filter_matrix(
        points, B, delta, events, shift, "p")), expected))
        differing <- c(differing, case)
  }
  expect_identical(differing, integer())
})

test_that("the continuous-process kernel matches the reference one", {
  reference <- reference_kernels_or_skip()
  set.seed(20261223)
  deltas <- c(1, 0.5, 0.1, 0.3, 2, 1e-300, 1e300)
  differing <- integer()
  for (case in seq_len(3000)) {
    n <- sample(0:14, 1)
    gaps <- ifelse(runif(n) < 0.2, 0, runif(n, 0, 2))
    points <- runif(1, -5, 5) + cumsum(gaps)
    values <- random_values(n, -3, 3, runif(1) < 0.3)
    rows <- sample(0:7, 1)
    cols <- sample(0:11, 1)
    B <- matrix(random_values(rows * cols, -3, 3, runif(1) < 0.3), rows, cols)
    delta <- sample(deltas, 1)
    expected <- reference$continuous(points, B, delta, values)
    for (threads in test_thread_counts())
      if (!same_result(with_threads(threads, call_filter_matrix(
        points, B, delta, values, type = "c")), expected))
        differing <- c(differing, case)
  }
  expect_identical(differing, integer())
})
