# Fits of simulated trains with a known filter. With 1 ms bins the design at
# the left edges sees an event at lags from the left edge on, while the
# bin's count integrates the intensity over the next 1 ms, so grid lag
# r * delta of the fit stands for the lags around (r + 1/2) * delta: the
# truth is compared there.
fit_fixture <- local({
  basis <- lag_basis(max_lag = 0.06, delta = 0.001, df = 8)
  set.seed(2)
  spikes <- simulate_point_process(100, log(20), true_filter, max_lag = 0.06)
  bins <- bin_events(spikes, binwidth = 0.001, from = 0, to = 100)
  X <- history_matrix(bins$left, basis, spikes)
  list(basis = basis, spikes = spikes, bins = bins, X = X,
       truth = true_filter(basis$lags + basis$delta / 2))
})

test_that("glm recovers the filter within its bands", {
  X <- fit_fixture$X
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
             data = fit_fixture$bins)
  curve <- filter_curve(fit, fit_fixture$basis, "X")
  # Pointwise 95% bands over 61 correlated lags: from 0.74 to 1 over 30
  # seeds, a sixth of them below 0.9.
  expect_gte(band_coverage(curve, fit_fixture$truth), 0.7)
  expect_equal(unname(coef(fit)[1]), log(20), tolerance = 0.05)
})

test_that("gam and bam with the roughness penalty recover the filter", {
  skip_if_not_installed("mgcv")
  X <- fit_fixture$X
  bins <- fit_fixture$bins
  penalty <- list(X = list(fit_fixture$basis$penalty))
  gam_fit <- mgcv::gam(count ~ X + offset(log(binwidth)), family = poisson,
                       data = bins, paraPen = penalty, method = "REML")
  gam_curve <- filter_curve(gam_fit, fit_fixture$basis, "X")
  # Coverage of pointwise bands swings with the seed (0.61 to 1 over 20
  # other seeds); the root mean square of the errors in standard errors
  # stays within 0.76 to 1.92, while a penalty 1000 times too strong gives
  # about 16.
  expect_lt(standardised_error(gam_curve, fit_fixture$truth), 2.5)
  bam_fit <- mgcv::bam(count ~ X + offset(log(binwidth)), family = poisson,
                       data = bins, paraPen = penalty, method = "fREML",
                       nthreads = 2)
  bam_curve <- filter_curve(bam_fit, fit_fixture$basis, "X")
  expect_lt(standardised_error(bam_curve, fit_fixture$truth), 2.5)
  expect_lt(max(abs(bam_curve$estimate - gam_curve$estimate)),
            0.2 * max(gam_curve$se))
})

test_that("on a short train the penalised fit beats the overfitting glm", {
  skip_if_not_installed("mgcv")
  basis <- lag_basis(max_lag = 0.06, delta = 0.001, df = 14)
  set.seed(41)
  spikes <- simulate_point_process(10, log(20), true_filter, max_lag = 0.06)
  bins <- bin_events(spikes, binwidth = 0.001, from = 0, to = 10)
  X <- history_matrix(bins$left, basis, spikes)
  truth <- true_filter(basis$lags + basis$delta / 2)
  # About 200 events for 14 coefficients: glm may warn of fitted rates
  # near 0, which is the overfitting shown here.
  plain <- filter_curve(suppressWarnings(glm(count ~ X + offset(log(binwidth)),
                                             family = poisson, data = bins)),
                        basis, "X")
  penalised <- filter_curve(
    mgcv::gam(count ~ X + offset(log(binwidth)), family = poisson,
              data = bins, paraPen = list(X = list(basis$penalty)),
              method = "REML"), basis, "X")
  rms <- function(curve) sqrt(mean((curve$estimate - truth)^2))
  expect_lt(rms(penalised), 0.8 * rms(plain))
})

test_that("a coupling filter from a second neuron is recovered beside the own", {
  basis <- fit_fixture$basis
  bins <- fit_fixture$bins
  driver <- fit_fixture$spikes
  # The second neuron's coupling term from the first, piecewise constant on
  # the bins, enters the simulation as its stimulus.
  coupling <- function(lag) 0.8 * exp(-((lag - 0.015) / 0.008)^2)
  coupling_basis_coef <- qr.solve(basis$B, coupling(basis$lags))
  drive <- drop(history_matrix(bins$left, basis, driver) %*% coupling_basis_coef)
  set.seed(43)
  follower <- simulate_point_process(100, log(15), true_filter, max_lag = 0.06,
                                     stimulus = drive, stimulus_step = 0.001)
  counts <- bin_events(follower, 0.001, 0, 100)
  X <- history_matrix(counts$left, basis, list(self = follower, other = driver))
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = counts)
  # The drive was tabulated at the left edges, so the coupling is exact on
  # the grid; the own filter is seen across the bin as above.
  expect_gte(band_coverage(filter_curve(fit, basis, "other"),
                           drop(basis$B %*% coupling_basis_coef)), 0.9)
  expect_gte(band_coverage(filter_curve(fit, basis, "self"),
                           true_filter(basis$lags + basis$delta / 2)), 0.9)
})
