# Merged rows must give the fit of the full rows: the same coefficients and,
# for penalised fits, the same smoothing parameters.
merge_fixture <- local({
  basis <- lag_basis(max_lag = 0.03, delta = 0.001, df = 6)
  set.seed(5)
  spikes <- simulate_point_process(60, log(25), true_filter, max_lag = 0.03)
  bins <- bin_events(spikes, binwidth = 0.001, from = 0, to = 60)
  bins$X <- history_matrix(bins$left, basis, spikes)
  # A condition that changes every 5 s, with levels in an unsorted order.
  bins$condition <- factor(c("high", "low", "off")[(floor(bins$left / 5) %% 3) + 1],
                           levels = c("off", "low", "high"))
  list(basis = basis, bins = bins)
})

tight <- glm.control(epsilon = 1e-13, maxit = 100)

test_that("merging identical rows leaves glm's coefficients unchanged", {
  bins <- merge_fixture$bins
  merged <- compress_rows(bins[c("count", "binwidth", "X", "condition")])
  expect_lt(nrow(merged), nrow(bins) / 5)
  expect_identical(sum(merged$count), sum(bins$count))
  expect_equal(sum(merged$binwidth), 60, tolerance = 1e-12)
  for (formula in list(count ~ X + offset(log(binwidth)),
                       count ~ X + condition + offset(log(binwidth)))) {
    full <- glm(formula, family = poisson, data = bins, control = tight)
    small <- glm(formula, family = poisson, data = merged, control = tight)
    expect_identical(names(coef(small)), names(coef(full)))
    expect_equal(coef(small), coef(full), tolerance = 1e-9)
    # glm's covariance uses the weights of its last iteration, whose
    # coefficients differ slightly between the two paths.
    expect_equal(vcov(small), vcov(full), tolerance = 1e-5)
    # The log-likelihoods differ by the constant of the help.
    constant <- function(d) sum(d$count * log(d$binwidth) - lfactorial(d$count))
    expect_equal(as.numeric(logLik(small)) - constant(merged),
                 as.numeric(logLik(full)) - constant(bins), tolerance = 1e-9)
  }
  expect_identical(levels(merged$condition), c("off", "low", "high"))
  expect_identical(colnames(merged$X), colnames(bins$X))
})

test_that("merged rows give gam the same smoothing parameters and coefficients", {
  skip_if_not_installed("mgcv")
  bins <- merge_fixture$bins
  merged <- compress_rows(bins[c("count", "binwidth", "X", "condition")])
  penalty <- list(X = list(merge_fixture$basis$penalty))
  # The default tolerance of the smoothing parameter search leaves the two
  # fits about 1e-5 apart; a tight one shows that they have one optimum.
  fit <- function(data) {
    mgcv::gam(count ~ X + condition + offset(log(binwidth)), family = poisson,
              data = data, paraPen = penalty, method = "REML",
              control = mgcv::gam.control(newton = list(conv.tol = 1e-10)))
  }
  full <- fit(bins)
  small <- fit(merged)
  expect_equal(log(small$sp), log(full$sp), tolerance = 1e-7)
  expect_equal(coef(small), coef(full), tolerance = 1e-7)
  expect_equal(filter_curve(small, merge_fixture$basis, "X")$se,
               filter_curve(full, merge_fixture$basis, "X")$se, tolerance = 1e-5)
})

test_that("rows merge exactly when every value is the same", {
  one <- 1 + .Machine$double.eps
  data <- data.frame(
    count = c(1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L, 11L),
    x = c(0, -0, 1, one, 1, NA, NaN, NA, NaN, 1, 0),
    f = factor(c("a", "a", "b", "b", "b", "a", "a", "a", "a", "b", "a"),
               levels = c("b", "a")),
    s = c("u", "u", "v", "v", "v", "u", "u", "u", "u", "v", "u"),
    w = c(0.5, 0.25, 1, 1, 1, 2, 2, 2, 2, 1, 0.125))
  data$m <- cbind(p = c(1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 1),
                  q = c(0, 0, 0, 0, 0, 0, 0, 0, 0, 1e-300, 0))
  merged <- compress_rows(data, exposure = "w")
  # Rows 1, 2, 11 (0 and -0); 3, 5; 4 (1 + eps); 6, 8 (NA); 7, 9 (NaN); 10
  # (m[, "q"] differs).
  expect_identical(attr(merged, "merged_rows"),
                   c(1L, 1L, 2L, 3L, 2L, 4L, 5L, 4L, 5L, 6L, 1L))
  expect_identical(merged$count, c(14L, 8L, 4L, 14L, 16L, 10L))
  expect_identical(merged$w, c(0.875, 2, 1, 4, 4, 1))
  expect_identical(merged$m, data$m[c(1, 3, 4, 6, 7, 10), ])
  expect_identical(merged$x, data$x[c(1, 3, 4, 6, 7, 10)])
  expect_identical(merged$f, data$f[c(1, 3, 4, 6, 7, 10)])
  expect_identical(names(merged), names(data))
  # The first row of each merged row, expanded back, gives every covariate.
  expect_identical(merged[attr(merged, "merged_rows"), c("f", "s", "m")],
                   data[c("f", "s", "m")], ignore_attr = "row.names")
  # NA equals NA in columns of every type, as in doubles.
  for (column in list(c(1L, NA, NA, 2L), c(TRUE, NA, NA, FALSE),
                      c("u", NA, NA, "v"), factor(c("a", NA, NA, "b")))) {
    rows <- data.frame(count = 1:4, binwidth = 1)
    rows$k <- column
    expect_identical(attr(compress_rows(rows), "merged_rows"),
                     c(1L, 2L, 2L, 3L), label = class(column))
  }
  # A brute-force grouping of random rows with many ties.
  set.seed(9)
  n <- 400
  random <- data.frame(count = rpois(n, 2), binwidth = runif(n))
  random$X <- matrix(sample(c(0, 0.5, 1), 3 * n, TRUE, prob = c(6, 1, 1)), n, 3)
  random$g <- sample(c(TRUE, FALSE), n, TRUE)
  merged <- compress_rows(random)
  key <- do.call(paste, c(as.data.frame(random$X), list(random$g)))
  expect_identical(attr(merged, "merged_rows"), match(key, unique(key)))
  expect_equal(merged$binwidth, as.vector(rowsum(random$binwidth, match(key, unique(key)))))
  expect_identical(compress_rows(random[0, ])$X, random$X[0, ])
})

test_that("compress_rows() rejects what it cannot merge", {
  bins <- data.frame(count = 1:3, binwidth = 1)
  bins$l <- list(1, 2, 3)
  expect_argument_errors(compress_rows, list(
    not_frame = list(args = list(list(count = 1, binwidth = 1)),
                     message = error_message("data_frame")),
    no_count = list(args = list(bins[1:2], count = "n"),
                    message = error_message("numeric_column", "count")),
    text_exposure = list(args = list(data.frame(count = 1, binwidth = "a")),
                         message = error_message("numeric_column", "exposure")),
    same = list(args = list(bins[1:2], exposure = "count"),
                message = error_message("count_exposure")),
    list_column = list(args = list(bins),
                       message = error_message("key_column", "l")),
    columns = list(args = list(bins, columns = c("l", "count")),
                   message = error_message("key_columns")),
    na_count = list(args = list(data.frame(count = c(1, NA), binwidth = 1)),
                    message = error_message("merged_na", "count")),
    na_exposure = list(args = list(data.frame(count = 1:2, w = c(1, NA)),
                                   exposure = "w"),
                       message = error_message("merged_na", "w"))))
  # Columns left out of `columns` are dropped, list columns among them.
  expect_identical(names(compress_rows(bins, columns = character(0))),
                   c("count", "binwidth"))
})

test_that("the exposure is `binwidth` whenever there is one, and `exposure` only without it", {
  both <- data.frame(count = 1:4, binwidth = 1, exposure = c(2, 2, 3, 3))
  merged <- compress_rows(both)
  expect_identical(merged$binwidth, c(2, 2))
  expect_identical(merged$exposure, c(2, 3))
  pieces <- compress_rows(both[c("count", "exposure")])
  expect_identical(pieces$exposure, 10)
  expect_identical(pieces$count, 10L)
})
