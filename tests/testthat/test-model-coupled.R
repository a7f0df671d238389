# Coupled fits with one term per history: the same recipe under glm, gam,
# bam(fREML) and bam(discrete = TRUE).
coupled_fixture <- local({
  basis <- lag_basis(max_lag = 0.06, delta = 0.001, df = 8)
  set.seed(21)
  driver <- simulate_point_process(80, log(25))
  bins <- bin_events(driver, 0.001, 0, 80)
  coupling <- function(lag) 0.9 * exp(-((lag - 0.012) / 0.006)^2)
  coupling_coef <- qr.solve(basis$B, coupling(basis$lags))
  drive <- drop(history_matrix(bins$left, basis, driver) %*% coupling_coef)
  follower <- simulate_point_process(80, log(15), true_filter, max_lag = 0.06,
                                     stimulus = drive, stimulus_step = 0.001)
  list(basis = basis, driver = driver, follower = follower,
       coupling = drop(basis$B %*% coupling_coef))
})

test_that("one term per history fits with gam, bam fREML and bam discrete", {
  skip_if_not_installed("mgcv")
  f <- coupled_fixture
  bins <- bin_events(f$follower, 0.001, 0, 80)
  histories <- list(self = f$follower, other = f$driver)
  bins <- history_columns(bins, bins$left, f$basis, histories)
  expect_identical(bins$other, history_matrix(bins$left, f$basis, f$driver))
  penalties <- history_penalties(f$basis, histories)
  expect_identical(names(penalties), c("self", "other"))
  formula <- count ~ self + other + offset(log(binwidth))
  fits <- list(
    gam = mgcv::gam(formula, family = poisson, data = bins,
                    paraPen = penalties, method = "REML"),
    fREML = mgcv::bam(formula, family = poisson, data = bins,
                      paraPen = penalties, method = "fREML"),
    # discrete = TRUE discretises smooths: with a drift of the baseline.
    discrete = mgcv::bam(update(formula, . ~ . + s(left, k = 5)),
                         family = poisson, data = bins, paraPen = penalties,
                         discrete = TRUE))
  # The largest error over the lags in standard errors: below 4 for each
  # of seeds 21 to 32 (pointwise coverage of the bands varies too much
  # from seed to seed to test it here). The coupling is tabulated, so its
  # truth is exact. The self filter was simulated in continuous time: over
  # its first few milliseconds, where it rises by 3 within 10 ms, a 1 ms
  # bin's grid row stands for a spread of lags (up to 3 se off at 1 ms), so
  # it is compared from 5 ms on, and the refractory dip is required below.
  worst_z <- function(curve, truth, lags = TRUE) {
    max((abs(curve$estimate - truth) / curve$se)[lags])
  }
  later <- f$basis$lags >= 0.005
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_identical(names(fit$sp)[1:2], c("self", "other"), label = name)
    expect_lt(worst_z(filter_curve(fit, f$basis, "other"), f$coupling), 5,
              label = name)
    self <- filter_curve(fit, f$basis, "self")
    expect_lt(worst_z(self, true_filter(f$basis$lags + 0.0005), later), 5,
              label = name)
    expect_true(all(self$upper[1:3] < -1), label = name)
  }
  expect_equal(unname(fits$fREML$sp), unname(fits$gam$sp), tolerance = 0.05)
})

test_that("history_columns() keeps the data and names the history at fault", {
  f <- coupled_fixture
  pieces <- event_pieces(f$follower, f$basis, list(self = f$follower), 0, 5)
  marked <- history_columns(pieces, pieces$point, f$basis,
                            list(self = f$follower))
  expect_true(isTRUE(attr(marked, "kelmora_pieces")))
  expect_identical(colnames(marked$self), colnames(f$basis$B))
  # Arguments of history_matrix() are passed on.
  values <- sin(seq_len(nrow(pieces)))
  continuous <- history_columns(pieces, pieces$point, f$basis,
                                list(level = values),
                                type = "continuous", shift = 2)
  expect_identical(continuous$level,
                   history_matrix(pieces$point, f$basis, values,
                                  type = "continuous", shift = 2))
  expect_argument_errors(history_columns, list(
    data = list(args = list(1, 1, f$basis, list(a = 1)),
                message = error_message("data_frame")),
    unnamed = list(args = list(pieces, pieces$point, f$basis, list(1)),
                   message = error_message("history_columns_list")),
    points = list(args = list(pieces, 1, f$basis, list(a = 1)),
                  message = error_message("points_per_row")),
    # Such a name breaks gam()'s formula.
    syntactic = list(args = list(pieces, pieces$point, f$basis,
                                 list(a = 1, `unit 1` = 1)),
                     message = error_message("syntactic_history", "unit 1")),
    bad = list(args = list(pieces, pieces$point, f$basis, list(a = c(2, 1))),
               message = error_message("ascending", "history$a"))))
  expect_argument_errors(history_penalties, list(
    names = list(args = list(f$basis, c("a", "a")),
                 message = error_message("term_names"))))
})
