# Simulation from a fit: refits of the simulated trains recover the fitted
# filter, where the continuous-time simulation with the same coefficients
# is shifted by half a bin.
simulate_fit_fixture <- local({
  basis <- lag_basis(max_lag = 0.06, delta = 0.002, df = 7)
  binned <- function(events, duration) {
    binned_self_history(events, basis, 0.002, duration)
  }
  set.seed(2)
  original <- simulate_point_process(60, log(30), true_filter, max_lag = 0.06)
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
             data = binned(original, 60))
  list(basis = basis, binned = binned, fit = fit,
       filter = drop(basis$B %*% coef(fit)[-1]))
})

test_that("refits of trains simulated from a binned fit recover its filter, without the half-bin shift", {
  fx <- simulate_fit_fixture
  basis <- fx$basis
  set.seed(1)
  events <- simulate_point_process(300, fit = fx$fit, basis = basis)
  expect_false(is.unsorted(events))
  expect_true(all(events >= 0 & events < 300))
  refit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
               data = fx$binned(events, 300))
  curve <- filter_curve(refit, basis, "X")
  short <- basis$lags <= 0.01
  # Over 12 pairs of seeds: coverage at least 0.87, the largest error 3.4
  # standard errors, the mean error over lags 0 to 10 ms within 0.04, and
  # that of the continuous-time simulation 0.2 to 0.28 (6 to 7 standard
  # errors).
  expect_gte(band_coverage(curve, fx$filter), 0.8)
  expect_lt(max(abs(curve$estimate - fx$filter) / curve$se), 4.5)
  expect_lt(abs(mean((curve$estimate - fx$filter)[short])), 0.08)
  expect_equal(coef(refit)[[1]], coef(fx$fit)[[1]], tolerance = 0.02)
  set.seed(1)
  continuous <- simulate_point_process(300, coef(fx$fit)[[1]], filter = basis,
                                       coefficients = unname(coef(fx$fit)[-1]))
  shifted <- filter_curve(glm(count ~ X + offset(log(binwidth)),
                              family = poisson,
                              data = fx$binned(continuous, 300)), basis, "X")
  expect_gt(mean((shifted$estimate - fx$filter)[short]), 0.15)
})

test_that("coupled terms take their histories as given and covariates come from data", {
  basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 5)
  set.seed(8)
  driver <- simulate_point_process(200, log(30))
  bins <- bin_events(driver, 0.002, 0, 200)
  drive_filter <- 0.8 * exp(-((basis$lags - 0.012) / 0.006)^2)
  drive <- drop(history_matrix(bins$left, basis, driver) %*%
                  qr.solve(basis$B, drive_filter))
  z <- cos(bins$left / 3)
  follower <- simulate_point_process(200, log(20), true_filter, max_lag = 0.04,
                                     stimulus = drive + 0.5 * z,
                                     stimulus_step = 0.002)
  design <- function(events) {
    rows <- bin_events(events, 0.002, 0, 200)
    rows$self <- history_matrix(rows$left, basis, events)
    rows$other <- history_matrix(rows$left, basis, driver)
    rows$z <- z
    rows
  }
  fit <- glm(count ~ self + other + z + offset(log(binwidth)),
             family = poisson, data = design(follower))
  set.seed(9)
  events <- simulate_point_process(200, fit = fit, basis = basis,
                                   term = "self", history = list(other = driver),
                                   data = data.frame(z = z))
  refit <- glm(count ~ self + other + z + offset(log(binwidth)),
               family = poisson, data = design(events))
  # Over 6 pairs of seeds both filters' coverage was at least 0.85 and the
  # covariate's coefficient within 2.1 standard errors; a simulation that
  # left out the coupling or the covariate would miss them by far.
  for (term in c("self", "other")) {
    expect_gte(band_coverage(filter_curve(refit, basis, term),
                             filter_curve(fit, basis, term)$estimate), 0.8,
               label = term)
  }
  expect_lt(abs(coef(refit)[["z"]] - coef(fit)[["z"]]),
            4 * sqrt(vcov(refit)["z", "z"]))
})

test_that("a fit on event pieces is simulated in continuous time with its tabulated filter", {
  fx <- simulate_fit_fixture
  pieces <- fx$binned(numeric(0), 1)
  set.seed(10)
  pieces$count <- rbinom(nrow(pieces), 1, 0.05)
  attr(pieces, "kelmora_pieces") <- TRUE
  # Any fit will do: the simulation reads its intercept and coefficients.
  pieces$X <- matrix(rnorm(nrow(pieces) * 7), ncol = 7,
                     dimnames = list(NULL, colnames(fx$basis$B)))
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = pieces)
  set.seed(11)
  from_fit <- simulate_point_process(20, fit = fit, basis = fx$basis)
  set.seed(11)
  expect_identical(from_fit,
                   simulate_point_process(20, coef(fit)[[1]], filter = fx$basis,
                                          coefficients = unname(coef(fit)[-1])))
})

test_that("simulating a fit names the argument it rejects", {
  fx <- simulate_fit_fixture
  basis <- fx$basis
  set.seed(12)
  bins <- fx$binned(sort(runif(60, 0, 2)), 2)
  bins$count <- rbinom(nrow(bins), 1, 0.06)
  bins$other <- history_matrix(bins$left, basis, sort(runif(60, 0, 2)))
  bins$z <- rnorm(nrow(bins))
  two <- glm(count ~ X + other + z + offset(log(binwidth)), family = poisson,
             data = bins)
  no_offset <- glm(count ~ X, family = poisson, data = bins)
  merged <- glm(count ~ X + offset(log(binwidth)), family = poisson,
                data = compress_rows(bins[c("count", "binwidth", "X")]))
  pieces <- bins
  attr(pieces, "kelmora_pieces") <- TRUE
  pieces_z <- glm(count ~ X + z + offset(log(binwidth)), family = poisson,
                  data = pieces)
  other_basis <- lag_basis(max_lag = 0.06, delta = 0.002, df = 5)
  labels <- "\"X\", \"other\""
  simulate <- function(...) simulate_point_process(...)
  expect_argument_errors(simulate, list(
    baseline = list(args = list(1, 0, fit = fx$fit, basis = basis),
                    message = error_message("fit_replaces")),
    basis_alone = list(args = list(1, 0, basis = basis),
                       message = error_message("with_fit_only")),
    no_basis = list(args = list(1, fit = fx$fit),
                    message = error_message("lag_basis", "basis")),
    wrong_basis = list(args = list(1, fit = fx$fit, basis = other_basis),
                       message = error_message("no_history_term")),
    bins = list(args = list(1.001, fit = fx$fit, basis = basis),
                message = error_message("fit_bins", 0.002)),
    offset = list(args = list(1, fit = no_offset, basis = basis),
                  message = error_message("binned_offset")),
    term = list(args = list(1, fit = two, basis = basis),
                message = error_message("term_needed", labels)),
    unknown_term = list(args = list(1, fit = two, basis = basis, term = "Y"),
                        message = error_message("term_unknown", "Y", labels)),
    history = list(args = list(1, fit = two, basis = basis, term = "X"),
                   message = error_message("history_named", "\"other\"")),
    history_name = list(args = list(1, fit = two, basis = basis, term = "X",
                                    history = list(X = 1)),
                        message = error_message("history_unknown", "X",
                                                "other ", "\"other\"")),
    needless_history = list(args = list(1, fit = fx$fit, basis = basis,
                                        term = "X", history = list(other = 1)),
                            message = error_message("history_without_others")),
    data_na = list(args = list(1, fit = two, basis = basis, term = "X",
                               history = list(other = 0.5),
                               data = data.frame(z = replace(double(500), 3, NA))),
                   message = error_message("finite_covariates", "NA", 3L, 3L)),
    data_inf = list(args = list(1, fit = two, basis = basis, term = "X",
                                history = list(other = 0.5),
                                data = data.frame(z = replace(double(500), 7, Inf))),
                    message = error_message("finite_covariates", "Inf", 7L, 7L)),
    merged = list(args = list(1, fit = merged, basis = basis),
                  message = error_message("one_width")),
    pieces_covariate = list(args = list(1, fit = pieces_z, basis = basis),
                            message = error_message("pieces_terms")),
    data_rows = list(args = list(1, fit = two, basis = basis, term = "X",
                                 history = list(other = 0.5),
                                 data = data.frame(z = 1:3)),
                     message = error_message("data_per_bin", 500L))))
})

# Fits whose coefficients are set by hand, so strong that the outcome of
# every bin is certain: an intercept of 50 events per bin, and -50 wherever
# a history filter reaches. Bins and grid steps of 2 ms with a support of
# 40 ms: an event in bin k reaches bins k + 1 to k + 20 (lags up to 40 ms)
# and never bin k + 21 (lags above 40 ms), however it lies within its bin.
certain_fixture <- local({
  basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 5)
  set.seed(20)
  train <- sort(runif(200, 0, 3))
  driver <- c(0.5, 1.7)
  rows <- bin_events(train, 0.002, 0, 3)
  rows$X <- history_matrix(rows$left, basis, train)
  rows$other <- history_matrix(rows$left, basis, driver)
  rows$z <- rep(0:1, length.out = nrow(rows))
  forced <- function(formula, coefficients, data = rows) {
    # Only the fit's terms are used, its coefficients replaced: how the
    # fit of the two events of `driver` converges does not matter.
    fit <- suppressWarnings(glm(formula, family = poisson, data = data))
    fit$coefficients[] <- coefficients
    fit
  }
  # Bins of a simulated train and whether a history reaches each.
  reached <- function(events, duration, history = events) {
    bins <- bin_events(events, 0.002, 0, duration)
    list(event = bins$count > 0, count = bins$count,
         reached = rowSums(history_matrix(bins$left, basis, history)) > 0)
  }
  list(basis = basis, rows = rows, driver = driver, forced = forced,
       reached = reached, strong = log(50 / 0.002))
})

test_that("a binned fit is simulated in the bins its design reads, at their absolute times", {
  fx <- certain_fixture
  fit <- fx$forced(count ~ X + offset(log(binwidth)), c(fx$strong, rep(-50, 5)))
  set.seed(21)
  events <- simulate_point_process(0.42, fit = fit, basis = fx$basis)
  seen <- fx$reached(events, 0.42)
  # An event, then 20 bins within its reach, then the next event: bins 0,
  # 21, 42, ... from time 0 on.
  expect_identical(which(seen$event) - 1L, seq.int(0L, 189L, by = 21L))
  expect_identical(seen$event, !seen$reached)
  expect_true(events[1] < 0.002 && events[length(events)] < 0.42)
  # Each such bin holds a Poisson count of mean 50 (below 15 or above 100
  # with probability 1e-9).
  expect_true(all(seen$count[seen$event] >= 15 & seen$count[seen$event] <= 100))
})

test_that("an interaction of the history with a covariate is simulated bin by bin", {
  fx <- certain_fixture
  # The filter acts only where z is 1: the first half of the bins.
  fit <- fx$forced(count ~ X + X:z + offset(log(binwidth)),
                   c(fx$strong, rep(0, 5), rep(-50, 5)))
  z <- rep(1:0, each = 150)
  set.seed(22)
  events <- simulate_point_process(0.6, fit = fit, basis = fx$basis,
                                   data = data.frame(z = z))
  seen <- fx$reached(events, 0.6)
  expect_identical(seen$event, z == 0 | !seen$reached)
  # With z constant the interaction is a filter of its own: own + z * X:z.
  own <- c(-2, -0.5, 0.3, 0.2, 0)
  slope <- c(1, 0.5, -0.4, 0, 0.2)
  varying <- fx$forced(count ~ X + X:z + offset(log(binwidth)),
                       c(log(40), own, slope))
  plain <- fx$forced(count ~ X + offset(log(binwidth)),
                     c(log(40), own + 0.5 * slope))
  set.seed(26)
  events <- simulate_point_process(2, fit = varying, basis = fx$basis,
                                   data = data.frame(z = rep(0.5, 1000)))
  set.seed(26)
  expect_identical(events, simulate_point_process(2, fit = plain,
                                                  basis = fx$basis))
  # Written covariate first, the interaction's coefficients are named
  # `z:Xb1`, ...: still the interaction, not a history term of its own.
  first_z <- fx$forced(count ~ z + X + z:X + offset(log(binwidth)),
                       c(log(40), 0, own, slope))
  set.seed(26)
  expect_identical(simulate_point_process(2, fit = first_z, basis = fx$basis,
                                          data = data.frame(z = rep(0.5, 1000))),
                   events)
  # A term that is not linear in the design cannot be simulated so.
  squared <- glm(count ~ X + I(X^2) + offset(log(binwidth)), family = poisson,
                 data = fx$rows)
  expect_argument_errors(simulate_point_process, list(
    nonlinear = list(args = list(0.6, fit = squared, basis = fx$basis,
                                 term = "X"),
                     message = error_message("nonlinear_history", "I(X^2)",
                                             "X"))))
})

test_that("a fit whose one history is another train's is simulated from that train's events", {
  fx <- certain_fixture
  fit <- fx$forced(count ~ other + offset(log(binwidth)),
                   c(fx$strong, rep(-50, 5)))
  set.seed(23)
  events <- simulate_point_process(3, fit = fit, basis = fx$basis,
                                   history = list(other = fx$driver))
  seen <- fx$reached(events, 3, fx$driver)
  expect_identical(seen$event, !seen$reached)
  # A train's own history over epochs that touch: the first bin of an
  # epoch sees nothing of the event in the last bin of the one before,
  # which does not make the term another train's.
  epochs <- data.frame(start = (0:9) / 10, end = (1:10) / 10)
  set.seed(28)
  own <- sort(c(runif(300, 0, 1), (1:9) / 10 - 0.0005))
  bins <- bin_events(own, 0.002, epochs = epochs)
  bins$X <- history_matrix(bins$left, fx$basis, own, epochs = epochs)
  touching <- glm(count ~ X + offset(log(binwidth)), family = poisson,
                  data = bins)
  expect_type(simulate_point_process(fit = touching, basis = fx$basis,
                                     epochs = epochs), "double")
  # Without the driver's events it would be simulated as the train's own.
  expect_argument_errors(simulate_point_process, list(
    own = list(args = list(3, fit = fit, basis = fx$basis),
               message = error_message("not_own_history", "other")),
    name = list(args = list(3, fit = fit, basis = fx$basis,
                            history = list(X = fx$driver)),
                message = error_message("history_unknown", "X", "",
                                        "\"other\""))))
})

test_that("the events are the same whatever the blocks of bins", {
  fx <- certain_fixture
  # Moderate coefficients, a coupling and an interaction: events near a
  # block's end reach into the next one, whose history coefficients differ.
  fit <- fx$forced(count ~ X + X:z + other + offset(log(binwidth)),
                   c(log(40), -2, -0.5, 0.3, 0.2, 0, 0.1, 0.2, 0.3, -0.2, 0,
                     1, 0.5, 0, 0, 0))
  z <- rep(c(0, 1, 1), length.out = 1500)
  simulate <- function(block_bins) {
    set.seed(24)
    kelmora:::simulate_fit(3, fit, fx$basis, "X", list(other = fx$driver),
                           data.frame(z = z), 1e6, block_bins = block_bins)
  }
  whole <- simulate(1500L)
  expect_gt(length(whole), 50)
  for (block_bins in c(37L, 400L)) {
    expect_identical(simulate(block_bins), whole, label = block_bins)
  }
  # Thresholds are drawn for 4096 bins at a time, apart from the blocks.
  plain <- fx$forced(count ~ X + offset(log(binwidth)),
                     c(log(40), -2, -0.5, 0.3, 0.2, 0))
  long <- function(block_bins) {
    set.seed(25)
    kelmora:::simulate_fit(10, plain, fx$basis, NULL, NULL, NULL, 1e6,
                           block_bins = block_bins)
  }
  expect_identical(long(1000L), long(5000L))
  # Epochs are simulated one after the other, each in its own blocks.
  epochs <- data.frame(start = c(0, 1.5, 2), end = c(1, 2, 3), id = 1:3)
  set.seed(27)
  trials <- simulate_point_process(fit = plain, basis = fx$basis,
                                   epochs = epochs)
  set.seed(27)
  expect_identical(kelmora:::simulate_fit(NULL, plain, fx$basis, NULL, NULL,
                                          NULL, 1e6, epochs = epochs,
                                          block_bins = 29L), trials)
})

test_that("terms are told apart by their designs' marks, and bins 1 unit wide keep their offset", {
  fx <- certain_fixture
  # A stimulus term on a basis of its own with as many functions as the
  # self history's: a covariate of the fit, read from `data`, that stops
  # every event where an onset reaches.
  onset_basis <- lag_basis(max_lag = 0.4, delta = 0.002, df = 5)
  rows <- fx$rows
  onsets <- c(0.5, 1.5)
  rows$stim <- history_matrix(rows$left, onset_basis, onsets)
  fit <- fx$forced(count ~ X + stim + offset(log(binwidth)),
                   c(fx$strong, rep(-50, 5), rep(-50, 5)), data = rows)
  set.seed(29)
  events <- simulate_point_process(3, fit = fit, basis = fx$basis,
                                   data = rows["stim"])
  seen <- fx$reached(events, 3)
  stopped <- rowSums(rows$stim) > 0
  expect_gt(sum(stopped), 300)
  expect_identical(seen$event, !seen$reached & !stopped)
  # Days in days: the offset log(1) = 0 of every row is still the offset.
  day_basis <- lag_basis(max_lag = 20, delta = 1, df = 5)
  set.seed(30)
  observed <- sort(runif(100, 0, 400))
  days <- bin_events(observed, 1, 0, 400)
  days$X <- history_matrix(days$left, day_basis, observed)
  daily <- suppressWarnings(glm(count ~ X + offset(log(binwidth)),
                                family = poisson, data = days))
  daily$coefficients[] <- c(log(50), rep(-50, 5))
  events <- simulate_point_process(400, fit = daily, basis = day_basis)
  # An event day, then the 20 days the filter reaches, then the next.
  expect_identical(unique(floor(events)), seq(0, 399, by = 21))
})

test_that("a runaway simulation stops at `max_events`, over all epochs together and without base warnings", {
  fx <- certain_fixture
  # An event every 21 bins: 3 in each epoch of 50 bins, 60 in 20 epochs.
  fit <- fx$forced(count ~ X + offset(log(binwidth)),
                   c(log(0.5 / 0.002), rep(-50, 5)))
  epochs <- data.frame(start = (0:19) * 0.2, end = (0:19) * 0.2 + 0.1)
  set.seed(31)
  trials <- simulate_point_process(fit = fit, basis = fx$basis, epochs = epochs)
  expect_lt(max(table(findInterval(trials, epochs$start))), 40)
  expect_gt(length(trials), 40)
  # A filter whose rate outgrows every double: its mean is Inf, which
  # qpois() would meet with "NaNs produced".
  explosive <- fx$forced(count ~ X + offset(log(binwidth)),
                         c(log(20), rep(800, 5)))
  for (case in list(list(fit = fit, epochs = epochs, max_events = 40),
                    list(duration = 1, fit = explosive))) {
    set.seed(31)
    expect_no_warning(expect_error(
      do.call(simulate_point_process, c(case, list(basis = fx$basis))),
      error_message("max_events_exceeded"), fixed = TRUE,
      class = "kelmora_argument_error"))
  }
})
