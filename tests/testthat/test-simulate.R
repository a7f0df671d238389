test_that("a basis filter gives the stated intensity exactly (time rescaling)", {
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
  beta <- c(-4, -1.5, 0.6, 0.3, 0)
  values <- drop(basis$B %*% beta)
  set.seed(31)
  events <- simulate_point_process(60, log(25), basis, beta)
  expect_true(length(events) > 800)
  expect_false(is.unsorted(events))
  expect_true(min(events) >= 0 && max(events) < 60)
  # The filter reads the grid row nearest to the lag (halves up), as the
  # design does; it jumps at the half steps and ends at max_lag.
  filter <- function(lags) values[floor(lags / basis$delta + 0.5) + 1]
  breaks <- c(outer(events, c((seq_len(15) - 0.5) * basis$delta, 0.03), "+"))
  z <- rescaled_intervals(events, 60, history_log_intensity(log(25), filter, 0.03),
                          breaks)
  expect_gt(ks.test(z, "pexp")$p.value, 0.01)
  expect_lt(abs(mean(z) - 1), 4 / sqrt(length(z)))
})

test_that("a function filter and a stimulus give the stated intensity", {
  filter <- function(lags) ifelse(lags <= 0.01, -2, 0.4)
  stimulus <- rep(c(0, log(3), -1), length.out = 500)
  set.seed(32)
  events <- simulate_point_process(50, log(15), filter, max_lag = 0.04,
                                   stimulus = stimulus, stimulus_step = 0.1)
  stim <- function(t) ifelse(t < 50, stimulus[floor(t / 0.1) + 1], 0)
  eta <- history_log_intensity(log(15), filter, 0.04)
  breaks <- c(outer(events, c(0.01, 0.04), "+"), seq(0.1, 50, by = 0.1))
  z <- rescaled_intervals(events, 50, function(t, e) eta(t, e) + stim(t),
                          breaks)
  expect_gt(ks.test(z, "pexp")$p.value, 0.01)
  # A stimulus that stops before the end: 0 beyond its last value.
  set.seed(33)
  short <- simulate_point_process(20, log(10), stimulus = rep(-20, 100),
                                  stimulus_step = 0.1)
  expect_true(all(short >= 10))
  expect_gt(length(short), 50)
})

test_that("simulations are reproducible under set.seed()", {
  basis <- lag_basis(max_lag = 0.02, delta = 0.001, df = 4)
  set.seed(34)
  a <- simulate_point_process(10, log(20), basis, c(-3, -1, 0.2, 0))
  set.seed(34)
  b <- simulate_point_process(10, log(20), basis, c(-3, -1, 0.2, 0))
  expect_identical(a, b)
  set.seed(35)
  poisson <- simulate_point_process(200, log(20))
  # A Poisson process of rate 20 on [0, 200): 4000 events, sd 63.
  expect_lt(abs(length(poisson) - 4000), 4 * sqrt(4000))
  # A filter of -Inf-like depth over 5 ms leaves no shorter interval.
  set.seed(36)
  refractory <- simulate_point_process(20, log(50), function(lag) 0 * lag - 50,
                                       max_lag = 0.005)
  expect_gt(min(diff(refractory)), 0.005)
})

test_that("bad arguments, a wrong bound and explosive filters are errors", {
  basis <- lag_basis(max_lag = 0.02, delta = 0.001, df = 4)
  positive <- function(arg) error_message("positive_number", arg)
  expect_argument_errors(simulate_point_process, list(
    duration = list(args = list(0, 1), message = positive("duration")),
    baseline = list(args = list(1, NA),
                    message = error_message("finite_number", "baseline")),
    coefficients_missing = list(args = list(1, 1, basis),
                                message = error_message("basis_coefficients")),
    coefficients_short = list(args = list(1, 1, basis, 1:3),
                              message = error_message("basis_coefficients")),
    filter_of_another_kind = list(args = list(1, 1, "x"),
                                  message = error_message("filter_kind")),
    max_lag_missing = list(args = list(1, 1, function(l) l),
                           message = positive("max_lag")),
    filter_not_vectorised = list(args = list(1, 1, function(l) 1,
                                             max_lag = 1),
                                 message = error_message("filter_values")),
    filter_nan_past_lag_0 = list(
      args = list(1, 1, function(l) ifelse(l > 0.5, NaN, 0), max_lag = 1),
      message = error_message("filter_values")),
    # Arguments for another kind of filter used to be ignored silently.
    coefficients_without_a_basis = list(
      args = list(1, 1, function(l) 0 * l, 1, max_lag = 1),
      message = error_message("coefficients_with_basis")),
    max_lag_with_a_basis = list(
      args = list(1, 1, basis, rep(0, 4), max_lag = 0.05),
      message = error_message("max_lag_with_function")),
    filter_max_without_a_filter = list(
      args = list(1, 1, filter_max = 1),
      message = error_message("filter_max_with_function")),
    step_without_stimulus = list(args = list(1, 1, stimulus_step = 0.1),
                                 message = error_message("step_with_stimulus")),
    stimulus_without_step = list(args = list(1, 1, stimulus = 1),
                                 message = positive("stimulus_step")),
    stimulus_na = list(args = list(1, 1, stimulus = NA_real_,
                                   stimulus_step = 1),
                       message = error_message("stimulus_values")),
    bound_too_low = list(args = list(100, log(20), function(l) 0 * l + 1,
                                     max_lag = 0.1, filter_max = 0),
                         message = error_message("filter_max_exceeded")),
    # The intensity outgrows the resolution of the event times before the
    # count reaches max_events.
    explosive = list(args = list(100, log(20), function(l) 0 * l + 2,
                                 max_lag = 0.5, max_events = 2000),
                     message = error_message("unresolvable_intensity")),
    # A Poisson process of some 2000 events against a cap of 10.
    more_than_max_events = list(args = list(100, log(20), max_events = 10),
                                message = error_message("max_events_exceeded"))))
})

test_that("a function filter may be -Inf (absolute refractoriness) and undefined at lag 0", {
  # Both used to be refused as not finite, though lag 0 is never read.
  dead <- function(lag) ifelse(lag == 0, NaN, ifelse(lag <= 0.004, -Inf, 0.3))
  set.seed(31)
  spikes <- simulate_point_process(40, log(50), dead, max_lag = 0.01)
  expect_gt(length(spikes), 1000)
  expect_gt(min(diff(spikes)), 0.004)
  z <- rescaled_intervals(spikes, 40, history_log_intensity(log(50), dead, 0.01),
                          breaks = c(spikes + 0.004, spikes + 0.01))
  expect_gt(ks.test(z, "pexp")$p.value, 0.01)
  # NaN where the bound's grid does not see it is caught when it is read.
  off_grid_nan <- function(lag) if (length(lag) == 10001L) 0 * lag else NaN * lag
  expect_argument_errors(simulate_point_process, list(
    nan_off_the_bound_grid = list(args = list(1, log(50), off_grid_nan,
                                              max_lag = 1),
                                  message = error_message("filter_nan"))))
})

test_that("candidates that cannot advance time stop, and a zero intensity draws nothing", {
  # A stimulus block bound of exp(700) made every candidate step about
  # 1e-304: time crept forward for ever. The time limit, far beyond what
  # the test takes even on a loaded machine, turns such a hang into a
  # failure.
  setTimeLimit(elapsed = 300, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  expect_argument_errors(simulate_point_process, list(
    bound_beyond_resolution = list(
      args = list(10, 0, stimulus = c(0, 700), stimulus_step = 5),
      message = error_message("unresolvable_intensity")),
    filter_beyond_resolution = list(
      args = list(10, 0, function(lag) 0 * lag + 40, max_lag = 1),
      message = error_message("unresolvable_intensity"))))
  # exp(-1000) underflows to 0: no candidate, no event (this used to stop
  # with "missing value where TRUE/FALSE needed").
  set.seed(37)
  expect_identical(simulate_point_process(10, -1000), double(0))
  set.seed(37)
  silent_first_half <- simulate_point_process(10, log(20),
                                              stimulus = c(-1000, 0),
                                              stimulus_step = 5)
  expect_true(all(silent_first_half >= 5))
  expect_lt(abs(length(silent_first_half) - 100), 40)
})
