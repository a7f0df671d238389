# Inputs shared by every unit of a network: covariates, stimuli and a slow
# baseline. Units driven by a shared input and coupled to nobody are the
# case that matters: without the input in the model the drive shows up as
# coupling.

# Independent Poisson units whose log rate at the bins' left edges `left`
# is `log_rate(left)`: counts in bins of 2 ms, each event placed uniformly
# within its bin.
shared_drive_trains <- function(units, left, log_rate, binwidth = 0.002) {
  rate <- exp(log_rate(left))
  lapply(stats::setNames(nm = units), function(u) {
    count <- stats::rpois(length(left), rate * binwidth)
    sort(rep(left, count) + stats::runif(sum(count), 0, binwidth))
  })
}

input_basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5, end = "zero")
onset_basis <- lag_basis(max_lag = 0.2, delta = 0.01, df = 6)

# Two independent units with a seasonal drive, responses to an onset
# stimulus and a drift, on 60 s.
input_case <- local({
  set.seed(7)
  units <- c("a", "b")
  left <- seq(0, 60 - 0.002, by = 0.002)
  onset <- seq(0.5, 59, by = 1.3)
  bins <- bin_events(numeric(0), 0.002, 0, 60)
  covariates <- data.frame(season = sin(2 * pi * bins$left / 20),
                           other = cos(2 * pi * bins$left / 30))
  response <- function(lag) ifelse(lag > 0 & lag <= 0.2,
                                   1.2 * exp(-(lag - 0.05)^2 / 0.002), 0)
  last_onset <- onset[pmax(1L, findInterval(left, onset, left.open = TRUE))]
  trains <- shared_drive_trains(units, left, function(t) {
    log(12) + 0.6 * covariates$season + response(t - last_onset) + t / 120
  })
  list(trains = trains, onset = onset, covariates = covariates,
       network = fit_network(trains, input_basis, 0.002, 0, 60,
                             select = FALSE, covariates = covariates,
                             stimuli = list(onset = onset),
                             stimulus_basis = onset_basis,
                             baseline = "smooth", baseline_df = 5))
})

tight_control <- mgcv::gam.control(epsilon = 1e-12,
                                   newton = list(conv.tol = 1e-12))

# The rows of unit `unit` of `input_case` written out by hand: the units'
# histories and the stimulus as history_columns() terms, the covariates as
# columns and the baseline as the B-splines of time over the recording,
# its first left out.
input_rows <- function(unit, network = input_case$network) {
  bins <- bin_events(input_case$trains[[unit]], 0.002, 0, 60)
  bins <- cbind(bins, input_case$covariates)
  bins <- history_columns(bins, bins$left, input_basis, input_case$trains)
  bins <- history_columns(bins, bins$left, onset_basis,
                          list(onset = input_case$onset))
  spline <- network$inputs$baseline
  bins$baseline <- bspline_basis(spline$knots, bins$left / 60)[, -1L]
  colnames(bins$baseline) <- paste0("t", 1:5)
  bins
}

input_formula <- count ~ a + b + season + other + baseline + onset +
  offset(log(binwidth))

# Largest difference of two coefficient vectors, by name, relative to the
# larger of each pair (at least 0.01).
relative_difference <- function(reference, mine) {
  reference <- reference[names(mine)]
  max(abs(reference - mine) / pmax(abs(reference), 0.01))
}

test_that("without selection each unit with inputs is bam() of the same model written out by hand", {
  network <- input_case$network
  by_hand <- list()
  for (unit in c("a", "b")) {
    fit <- network$fits[[unit]]
    bins <- input_rows(unit)
    penalties <- c(history_penalties(input_basis, c("a", "b")),
                   history_penalties(onset_basis, "onset"),
                   list(baseline = list(network$inputs$baseline$penalty)))
    reml <- mgcv::bam(input_formula, family = poisson(), data = bins,
                      paraPen = penalties, method = "fREML",
                      control = tight_control)
    # The smoothing parameter REML determines well (the stimulus's) is
    # bam()'s; where REML is flat (histories that have no effect, a drift
    # that is nearly the line the penalty leaves free) bam() stops sooner.
    # At the fit's own smoothing parameters every coefficient and the
    # covariance are bam()'s.
    expect_equal(fit$sp[["onset"]], reml$sp[["onset"]], tolerance = 1e-4)
    for (term in names(penalties)) penalties[[term]]$sp <- fit$sp[[term]]
    same <- mgcv::bam(input_formula, family = poisson(), data = bins,
                      paraPen = penalties, method = "fREML",
                      control = tight_control)
    expect_lt(relative_difference(coef(same), coef(fit)), 1e-6)
    expect_equal(vcov(fit), vcov(same)[names(coef(fit)), names(coef(fit))],
                 tolerance = 1e-5)
    # The covariates' coefficients are named as the columns, and each
    # unit's response to the stimulus is a curve with its band.
    expect_identical(network$input_coefficients[unit, c("season", "other")],
                     coef(fit)[c("season", "other")])
    expect_equal(network$stimulus_curves[[unit, "onset"]][, c("estimate", "se")],
                 filter_curve(same, onset_basis, "onset")[, c("estimate", "se")],
                 tolerance = 1e-5, ignore_attr = TRUE)
    by_hand[[unit]] <- same
  }
  # Each unit's time rescaling is that of the same fit (with the same draws
  # of the discrete-time correction, unit after unit).
  set.seed(5)
  mine <- time_rescaling(network)$rescalings
  set.seed(5)
  for (unit in c("a", "b")) {
    expect_equal(mine[[unit]]$uniform, time_rescaling(by_hand[[unit]])$uniform,
                 tolerance = 1e-6)
  }
  # Seasonal drive, stimulus response and drift are found.
  expect_equal(unname(network$input_coefficients[, "season"]), c(0.6, 0.6),
               tolerance = 0.25)
  peak <- network$stimulus_curves[["b", "onset"]]
  expect_gt(peak$lower[peak$lag == 0.05], 0.6)
})

test_that("with selection each unit with inputs is the double-penalty fit written out by hand", {
  network <- fit_network(input_case$trains, input_basis, 0.002, 0, 60,
                         covariates = input_case$covariates,
                         stimuli = list(onset = input_case$onset),
                         stimulus_basis = onset_basis, baseline = "smooth",
                         baseline_df = 5)
  fit <- network$fits$b
  spline <- network$inputs$baseline$penalty
  # Each penalised term with its roughness penalty and the projector onto
  # that penalty's null space, each with a smoothing parameter of its own.
  projector <- function(P) {
    e <- eigen(P, symmetric = TRUE)
    U <- e$vectors[, e$values <= 1e-8 * max(e$values), drop = FALSE]
    U %*% t(U)
  }
  penalties <- list(a = list(input_basis$penalty, projector(input_basis$penalty)),
                    b = list(input_basis$penalty, projector(input_basis$penalty)),
                    onset = list(onset_basis$penalty, projector(onset_basis$penalty)),
                    baseline = list(spline, projector(spline)))
  for (term in names(penalties)) {
    penalties[[term]]$sp <- unname(fit$sp[c(term, paste0(term, "_null"))])
  }
  same <- mgcv::bam(input_formula, family = poisson(), data = input_rows("b"),
                    paraPen = penalties, method = "fREML",
                    control = tight_control)
  expect_lt(relative_difference(coef(same), coef(fit)), 1e-6)
  expect_true(fit$converged)
  expect_named(fit$sp, c("b", "b_null", "a", "a_null", "baseline",
                         "baseline_null", "onset", "onset_null"))
})

test_that("covariates follow the bins a unit is fitted on, within spans and epochs", {
  trains <- input_case$trains
  covariates <- input_case$covariates
  # Unit b recorded from 10 s on: its rows are the recording's from there,
  # and its fit is that of the same model on [10, 60).
  spans <- data.frame(unit = c("a", "b"), start = c(0, 10), end = c(60, 60))
  trains$b <- trains$b[trains$b >= 10]
  within <- fit_network(trains, input_basis, 0.002, 0, 60, select = FALSE,
                        spans = spans, covariates = covariates)
  # Every bin of [10, 60) is whole within the span, the last included
  # (whose right edge, 59.998 + 0.002, rounds above 60).
  late <- bin_events(numeric(0), 0.002, 0, 60)$left > 10 - 1e-6
  expect_length(within$fits$b$y, 25000L)
  alone <- fit_network(trains, input_basis, 0.002, 10, 60, select = FALSE,
                       covariates = covariates[late, , drop = FALSE])
  expect_equal(coef(within$fits$b), coef(alone$fits$b), tolerance = 1e-8)
  # On epochs the smooth baseline is a spline of the time within the
  # epoch; a unit's intensity, rebuilt at the bins' left edges with its
  # baseline and stimulus columns, is its fitted rate.
  epochs <- data.frame(start = 0:9 * 6, end = 0:9 * 6 + 5)
  trials <- fit_network(trains, input_basis, 0.002, epochs = epochs,
                        baseline = "smooth", baseline_df = 4,
                        stimuli = list(onset = input_case$onset),
                        stimulus_basis = onset_basis)
  expect_identical(trials$inputs$baseline$span, 5)
  bins <- bin_events(trains$b, 0.002, epochs = epochs)
  expect_equal(conditional_intensity(trials$fits$b, bins$left, input_basis,
                                     trains, epochs = epochs),
               fitted(trials$fits$b) / 0.002, tolerance = 1e-10)
  # A network with inputs simulated on epochs: one row of covariates per
  # bin of the epochs, every event within its epoch.
  set.seed(4)
  again <- simulate_network(fit = input_case$network, epochs = epochs,
                            covariates = covariates[seq_len(25000), ],
                            stimuli = list(onset = input_case$onset))
  for (train in again) {
    expect_true(all(findInterval(train, c(rbind(epochs$start, epochs$end))) %% 2 == 1))
  }
})

test_that("a seasonal pair with the season as covariates calls no coupling where the fit without them does", {
  set.seed(2)
  left <- seq(0, 100 - 0.002, by = 0.002)
  trains <- shared_drive_trains(c("a", "b"), left, function(t) {
    log(15) + 1.2 * sin(2 * pi * t / 20)
  })
  bins <- bin_events(numeric(0), 0.002, 0, 100)
  season <- data.frame(s = sin(2 * pi * bins$left / 20),
                       c = cos(2 * pi * bins$left / 20))
  without <- fit_network(trains, input_basis, 0.002, 0, 100)
  with <- fit_network(trains, input_basis, 0.002, 0, 100,
                      covariates = season)
  coupling <- without$couplings$to != without$couplings$from
  expect_true(all(without$couplings$q_value[coupling] < 1e-6))
  expect_true(all(with$couplings$q_value[coupling] > 0.05))
  # Self filters, absent too, are no longer significant either.
  expect_true(all(with$couplings$p_value[!coupling] > 0.01))
  # A slow baseline of time in place of the covariates does the same.
  drift <- fit_network(trains, input_basis, 0.002, 0, 100,
                       baseline = "smooth", baseline_df = 25)
  expect_true(all(drift$couplings$q_value[coupling] > 0.05))
})

test_that("a stimulus-driven population on trials keeps its absent couplings uncalled with the stimulus term", {
  set.seed(1)
  epochs <- data.frame(start = 0:79 * 1.5, end = 0:79 * 1.5 + 1)
  onset <- epochs$start + 0.2
  response <- function(lag) {
    ifelse(lag > 0 & lag <= 0.3, 2 * exp(-(lag - 0.06)^2 / (2 * 0.02^2)), 0)
  }
  bins <- bin_events(numeric(0), 0.002, epochs = epochs)
  trains <- shared_drive_trains(c("a", "b", "c", "d"), bins$left, function(t) {
    log(10) + response(t - onset[findInterval(t, epochs$start)])
  })
  stimulus <- lag_basis(max_lag = 0.3, delta = 0.01, df = 8)
  without <- fit_network(trains, input_basis, 0.002, epochs = epochs)
  with <- fit_network(trains, input_basis, 0.002, epochs = epochs,
                      stimuli = list(onset = onset), stimulus_basis = stimulus)
  coupling <- with$couplings$to != with$couplings$from
  expect_gt(sum(without$couplings$q_value[coupling] < 0.05), 6)
  expect_true(all(with$couplings$q_value[coupling] > 0.05))
  # Every unit's response peaks where the stimulus acts.
  peaks <- vapply(with$stimulus_curves[, "onset"], function(curve) {
    curve$lag[which.max(curve$estimate)]
  }, 0)
  expect_true(all(abs(peaks - 0.06) <= 0.011))
})

test_that("the uses of a network honour its inputs, and refuse to simulate without them", {
  network <- input_case$network
  covariates <- input_case$covariates
  onset <- list(onset = input_case$onset)
  # A unit fit's predictions and held-out score build its baseline and
  # stimulus columns from the rows' times; its intensity is its fit's.
  bins <- bin_events(input_case$trains$b, 0.002, 0, 60)
  rows <- history_columns(cbind(bins, covariates), bins$left, input_basis,
                          input_case$trains)
  fit <- network$fits$b
  expect_equal(predict(fit, rows, type = "response"), fitted(fit),
               tolerance = 1e-10)
  at <- 1001:2000
  expect_equal(conditional_intensity(fit, bins$left[at], input_basis,
                                     input_case$trains,
                                     data = covariates[at, ]),
               fitted(fit)[at] / 0.002, tolerance = 1e-10)
  score <- held_out_score(fit, rows)
  expect_equal(score$log_lik,
               sum(stats::dpois(bins$count, fitted(fit), log = TRUE)),
               tolerance = 1e-10)
  # Simulated with its inputs, the network's units follow them: the counts
  # in the bins where the season is high against those where it is low.
  set.seed(3)
  again <- simulate_network(60, fit = network, covariates = covariates,
                            stimuli = onset)
  counts <- bin_events(again$b, 0.002, 0, 60)$count
  high <- covariates$season > 0.5
  low <- covariates$season < -0.5
  ratio <- log(mean(counts[high]) / mean(counts[low]))
  expected <- log(mean(fitted(fit)[high]) / mean(fitted(fit)[low]))
  expect_lt(abs(ratio - expected), 0.1)
  stability <- network_stability(network, repeats = 2,
                                 covariates = covariates, stimuli = onset)
  expect_identical(stability$class, "stable")
  expect_argument_errors(simulate_network, list(
    "no covariates" = list(
      args = list(60, fit = network, stimuli = onset),
      message = "`covariates` must give the covariates of the simulated stretch (\"season\", \"other\"), one row per simulated bin: the network was fitted with them."),
    "no stimuli" = list(
      args = list(60, fit = network, covariates = covariates),
      message = "`stimuli` must give the stimuli of the simulated stretch (\"onset\"): the network was fitted with them."),
    "covariates of the wrong length" = list(
      args = list(30, fit = network, covariates = covariates, stimuli = onset),
      message = "`covariates` must have one row per simulated bin, 15000; it has 30000."),
    "longer than the baseline" = list(
      args = list(70, fit = network, covariates = covariates[c(1:30000, 1:5000), ],
                  stimuli = onset),
      message = "`duration` must keep to the time the smooth baseline was fitted on ([`from`, `to`))."),
    "covariates without a fit" = list(
      args = list(1, c(a = 0), matrix(list(NULL), 1, 1, dimnames = list("a", "a")),
                  0.01, covariates = covariates),
      message = "`covariates` and `stimuli` go with a `fit` only: a network given by `baseline` and `filters` has no inputs.")))
  expect_argument_errors(network_stability, list(
    "no covariates" = list(
      args = list(network, repeats = 1, stimuli = onset),
      message = "`covariates` must give the covariates of the simulated stretch (\"season\", \"other\"), one row per simulated bin: the network was fitted with them.")))
})

test_that("bad inputs are refused naming the argument", {
  trains <- input_case$trains
  n <- 30000
  good <- data.frame(x = seq_len(n) / n)
  fit <- function(...) fit_network(trains, input_basis, 0.002, 0, 60, ...)
  expect_argument_errors(fit, list(
    "NA" = list(args = list(covariates = data.frame(x = c(NA, good$x[-1]))),
                message = "`covariates$x` must be finite: it has NA, NaN or Inf in row 1."),
    "Inf" = list(args = list(covariates = data.frame(x = c(good$x[-n], Inf))),
                 message = "`covariates$x` must be finite: it has NA, NaN or Inf in row 30000."),
    "rows" = list(args = list(covariates = good[1:10, , drop = FALSE]),
                  message = "`covariates` must have one row per bin of the network, 30000, in the order of bin_events(); it has 10."),
    "factor" = list(args = list(covariates = data.frame(x = factor(rep(1:2, n / 2)))),
                    message = "`covariates$x` must be numeric (convert factors and logicals with model.matrix() or as.numeric())."),
    "named like a unit" = list(args = list(covariates = data.frame(a = good$x)),
                               message = "`covariates` has a column \"a\", named like a unit or a term of the model: rename it."),
    "named like the response" = list(args = list(covariates = data.frame(count = good$x)),
                                     message = "`covariates` has a column \"count\", named like a unit or a term of the model: rename it."),
    "named like a coefficient" = list(args = list(covariates = data.frame(ab1 = good$x)),
                                      message = "`covariates` has a column \"ab1\", named like a unit or a term of the model: rename it."),
    "named like the baseline" = list(args = list(covariates = data.frame(baseline = good$x),
                                                 baseline = "smooth"),
                                     message = "`covariates` has a column \"baseline\", named like a unit or a term of the model: rename it."),
    "named like a stimulus" = list(args = list(covariates = data.frame(onset = good$x),
                                               stimuli = list(onset = 1:3),
                                               stimulus_basis = onset_basis),
                                   message = "`covariates` has a column \"onset\", named like a unit or a term of the model: rename it."),
    "constant" = list(args = list(covariates = data.frame(x = rep(2, n))),
                      message = "`covariates` must have columns that are not constant nor linear combinations of each other (the model has an intercept)."),
    "not a data frame" = list(args = list(covariates = as.matrix(good)),
                              message = "`covariates` must be a data frame with a column per covariate."),
    "stimulus unsorted" = list(args = list(stimuli = list(onset = c(2, 1)),
                                           stimulus_basis = onset_basis),
                               message = "`stimuli$onset` must be finite and sorted in ascending order."),
    "stimulus not finite" = list(args = list(stimuli = list(onset = c(1, NaN)),
                                             stimulus_basis = onset_basis),
                                 message = "`stimuli$onset` must be finite and sorted in ascending order."),
    "stimulus out of reach" = list(args = list(stimuli = list(onset = c(100, 200)),
                                               stimulus_basis = onset_basis),
                                   message = "`stimuli$onset` must have events within `stimulus_basis$max_lag` before some bin of the recording (in the bin's epoch)."),
    "stimulus without a basis" = list(args = list(stimuli = list(onset = 1)),
                                      message = "`stimulus_basis` must be given with `stimuli`: the lag_basis() of the stimuli's responses."),
    "stimuli unnamed" = list(args = list(stimuli = list(1), stimulus_basis = onset_basis),
                             message = "`stimuli` must be a list of event-time vectors with unique, non-empty names."),
    "stimulus named like a unit" = list(args = list(stimuli = list(b = 1),
                                                    stimulus_basis = onset_basis),
                                        message = "`stimuli` names \"b\", which is a unit of `trains`: name stimuli and units apart."),
    "basis without stimuli" = list(args = list(stimulus_basis = onset_basis),
                                   message = "`stimulus_basis` goes with `stimuli` only."),
    "baseline" = list(args = list(baseline = "wiggly"),
                      message = "`baseline` must be one of \"constant\", \"smooth\"."),
    "baseline_df" = list(args = list(baseline = "smooth", baseline_df = 2),
                         message = error_message("whole_number", "baseline_df", 3L, 1000L))))
})

test_that("the screen given the stimuli compares with each unit's peri-stimulus rate", {
  set.seed(1)
  onset <- seq(0.2, 120, by = 1.5)
  response <- function(lag) {
    ifelse(lag > 0 & lag <= 0.3, 2 * exp(-(lag - 0.06)^2 / (2 * 0.02^2)), 0)
  }
  left <- seq(0, 120 - 0.002, by = 0.002)
  trains <- shared_drive_trains(c("a", "b", "c"), left, function(t) {
    log(10) + response(t - onset[pmax(1L, findInterval(t, onset))])
  })
  # d repeats a third of a's events 5 ms later: a true coupling from a.
  copied <- trains$a[seq(1, length(trains$a), by = 3)] + 0.005
  trains$d <- sort(c(shared_drive_trains("d", left, function(t) {
    log(5) + response(t - onset[pmax(1L, findInterval(t, onset))])
  })$d, copied[copied < 120]))
  plain <- screen_partners(trains, 0.04, 0, 120)
  locked <- screen_partners(trains, 0.04, 0, 120,
                            stimuli = list(onset = onset))
  # Without the stimuli every pair looks coupled; with them only d <- a.
  expect_true(all(lengths(plain) == 3L))
  expect_identical(lengths(locked), c(a = 0L, b = 0L, c = 0L, d = 1L))
  expect_identical(locked$d, "a")
  scores <- attr(locked, "scores")
  expect_lt(max(abs(scores[-4, ]), na.rm = TRUE), 3)
  expect_argument_errors(screen_partners, list(
    "stimuli outside" = list(args = list(trains, 0.04, 0, 120,
                                         stimuli = list(onset = 200)),
                             message = "`stimuli` must have events in [`from`, `to`)."),
    "stimuli unsorted" = list(args = list(trains, 0.04, 0, 120,
                                          stimuli = list(onset = c(2, 1))),
                              message = "`stimuli$onset` must be finite and sorted in ascending order."),
    "stimuli unnamed" = list(args = list(trains, 0.04, 0, 120, stimuli = list(1)),
                             message = "`stimuli` must be NULL or a named list of event-time vectors.")))
})
