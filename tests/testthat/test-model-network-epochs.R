# Two refractory units, a exciting b, on 60 s of 2 ms bins.
pieces_units <- c("a", "b")
pieces_basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5, end = "zero")
pieces_trains <- local({
  self <- function(lag) -2.5 * exp(-lag / 0.005)
  filters <- matrix(list(self, NULL,
                         function(lag) 1.5 * exp(-lag / 0.01), self),
                    2, 2, byrow = TRUE,
                    dimnames = list(pieces_units, pieces_units))
  set.seed(3)
  simulate_network(60, c(a = log(20), b = log(15)), filters, max_lag = 0.03)
})
# Epochs of 2 s that touch: a design that let history run on across their
# edges would differ in a twentieth of the rows.
pieces_epochs <- data.frame(start = seq(0, 58, by = 2), end = seq(2, 60, by = 2))
pieces_tight <- mgcv::gam.control(epsilon = 1e-12,
                                  newton = list(conv.tol = 1e-12))

# bam() of one unit's counts in `bins` on the histories of both units, at
# the smoothing parameters of the network's fit of that unit (an absent
# coupling sends its own to a bound, where the two fitters stop at
# different places on a flat criterion).
pieces_bam <- function(network, unit, bins, trains, epochs = NULL) {
  penalties <- history_penalties(pieces_basis, pieces_units)
  for (u in pieces_units) penalties[[u]]$sp <- network$fits[[unit]]$sp[[u]]
  mgcv::bam(count ~ a + b + offset(log(binwidth)), family = poisson(),
            data = history_columns(bins, bins$left, pieces_basis, trains,
                                   epochs = epochs),
            paraPen = penalties, method = "fREML", control = pieces_tight)
}

expect_unit_matches_bam <- function(network, unit, fit) {
  for (u in pieces_units) {
    reference <- filter_curve(fit, pieces_basis, u)
    scale <- max(abs(reference$estimate))
    expect_lt(max(abs(network$curves[[unit, u]]$estimate - reference$estimate)) / scale,
              1e-6)
    expect_lt(max(abs(network$curves[[unit, u]]$se - reference$se)) / scale,
              1e-6)
  }
  expect_equal(unname(network$intercepts[unit]), unname(coef(fit)[1]),
               tolerance = 1e-6)
}

# The intervals of a unit fit's bins joined end to end, without the
# discrete-time correction: the fitted means summed from the previous event
# (in its trial or piece, or an earlier one) up to each event's own bin.
joined_intervals <- function(fit) {
  expected <- numeric(0)
  since <- 0
  for (r in seq_along(fit$y)) {
    since <- since + fit$fitted.values[r]
    if (fit$y[r] > 0) {
      expected <- c(expected, since)
      since <- 0
    }
  }
  expected
}

test_that("on epochs each unit's fit is bam()'s on designs built epoch by epoch", {
  network <- fit_network(pieces_trains, pieces_basis, 0.002, select = FALSE,
                         epochs = pieces_epochs)
  expect_identical(network$epochs$start, pieces_epochs$start)
  for (unit in pieces_units) {
    bins <- bin_events(pieces_trains[[unit]], 0.002, epochs = pieces_epochs)
    expect_unit_matches_bam(network, unit, pieces_bam(network, unit, bins,
                                                      pieces_trains,
                                                      pieces_epochs))
    expect_identical(network$fits[[unit]]$y, bins$count)
  }
  # The epochs matter: the fit on one range is another.
  whole <- fit_network(pieces_trains, pieces_basis, 0.002, 0, 60,
                       select = FALSE)
  expect_gt(max(abs(whole$curves[["b", "a"]]$estimate -
                      network$curves[["b", "a"]]$estimate)), 1e-4)

  # The epochs are joined end to end: with no correction, an interval is
  # the sum of the fitted means from the previous event, in its epoch or
  # an earlier one, up to its own bin.
  rescaling <- time_rescaling(network, correction = "none")
  expect_equal(rescaling$rescalings$b$intervals,
               joined_intervals(network$fits$b), tolerance = 1e-9)
  expect_identical(rescaling$rescalings$b$trials, nrow(pieces_epochs))
})

test_that("with spans a unit is fitted where it and its partners were all recorded", {
  spans <- data.frame(unit = c("b", "a"), start = c(10, 0), end = c(60, 50))
  trains <- list(a = pieces_trains$a[pieces_trains$a < 50],
                 b = pieces_trains$b[pieces_trains$b >= 10])
  network <- fit_network(trains, pieces_basis, 0.002, 0, 60, select = FALSE,
                         spans = spans)
  expect_identical(network$spans$unit, pieces_units)
  expect_identical(network$spans$fitted_start, c(10, 10))
  expect_identical(network$spans$fitted_end, c(50, 50))
  # a's events before 10 s were recorded, and are history of the bins from
  # 10 s on.
  bins <- bin_events(trains$b, 0.002, 0, 60)
  bins <- bins[bins$left >= 10 & bins$left + 0.002 <= 50, ]
  expect_unit_matches_bam(network, "b", pieces_bam(network, "b", bins, trains))
  # A unit fitted on its own history alone keeps its whole span; row names
  # name the units as well as a `unit` column.
  alone <- fit_network(trains, pieces_basis, 0.002, 0, 60, select = FALSE,
                       spans = data.frame(start = c(0, 10), end = c(50, 60),
                                          row.names = pieces_units),
                       partners = list(a = character(0)))
  expect_identical(alone$spans$fitted_start, c(0, 10))
  expect_identical(alone$spans$fitted_end, c(50, 50))
  expect_length(alone$fits$a$y, 25000L)
  # Epochs and spans together: the bins of the epochs inside the window.
  both <- fit_network(trains, pieces_basis, 0.002, select = FALSE,
                      epochs = pieces_epochs, spans = spans)
  kept <- bin_events(trains$b, 0.002, epochs = pieces_epochs)
  kept <- kept[kept$left >= 10 & kept$left + 0.002 <= 50, ]
  expect_identical(both$fits$b$y, kept$count)
  rescaling <- time_rescaling(both)
  expect_identical(rescaling$units$events,
                   c(sum(both$fits$a$y > 0), sum(both$fits$b$y > 0)))
})

test_that("a bin on a span's edge is whole within the tolerance of whole bins, and the fitted stretch lies within the recording", {
  # 10.2 / 0.002 misses 5100 in the last bit: the last bin is whole. A
  # span ending 0.001 later still has 5100 whole bins, the next one only
  # starting inside it; one starting at 0.001 loses the first bin. A start
  # computed as 0.1 + 0.2 lies a rounding past the edge 0.3: that bin is
  # whole too. The counts are the events within the whole bins, from
  # `first` to 10.2.
  cases <- list(list(start = 0, end = 10.2, bins = 5100L, first = 0),
                list(start = 0, end = 10.201, bins = 5100L, first = 0),
                list(start = 0.001, end = 10.2, bins = 5099L, first = 0.002),
                list(start = 0.1 + 0.2, end = 10.2, bins = 4950L, first = 0.3))
  for (case in cases) {
    a <- pieces_trains$a
    trains <- list(a = a[a >= case$start & a < case$end], b = pieces_trains$b)
    network <- fit_network(
      trains, pieces_basis, 0.002, 0, 60, select = FALSE,
      spans = data.frame(unit = pieces_units, start = c(case$start, -5),
                         end = c(case$end, 100)),
      partners = list(a = character(0), b = character(0)))
    label <- sprintf("span [%g, %g)", case$start, case$end)
    expect_length(network$fits$a$y, case$bins)
    expect_identical(sum(network$fits$a$y),
                     sum(trains$a >= case$first & trains$a < 10.2),
                     label = label)
    # b's span is wider than the recording: it is fitted on all of it.
    expect_identical(network$spans$fitted_start, c(case$start, 0),
                     label = label)
    expect_identical(network$spans$fitted_end, c(case$end, 60), label = label)
    expect_length(network$fits$b$y, 30000L)
  }
})

test_that("epochs and spans are refused where they do not fit", {
  spans <- data.frame(unit = pieces_units, start = c(0, 10), end = c(60, 60))
  late <- list(a = pieces_trains$a, b = pieces_trains$b[pieces_trains$b >= 10])
  run <- function(...) fit_network(late, pieces_basis, 0.002, ...)
  early_b <- pieces_trains$b[pieces_trains$b >= 10][1]
  expect_argument_errors(run, list(
    from_with_epochs = list(
      args = list(from = 0, epochs = pieces_epochs),
      message = "`from` and `to` go without `epochs`: the epochs give the recording."),
    bad_epochs = list(
      args = list(epochs = data.frame(start = 2, end = 1)),
      message = error_message("epochs_rule", "have `start < end` in every row")),
    spans_frame = list(
      args = list(from = 0, to = 60, spans = list(a = c(0, 60))),
      message = "`spans` must be NULL or a data frame with columns `start` and `end`, one or more rows per unit, named by a `unit` column or by its row names."),
    spans_order = list(
      args = list(from = 0, to = 60,
                  spans = transform(spans, end = c(60, 5))),
      message = "`spans` must have finite numbers with `start < end` in every row."),
    spans_stray = list(
      args = list(from = 0, to = 60, spans = transform(spans, unit = c("a", "z"))),
      message = "`spans` names \"z\", which is not a unit of `trains`."),
    spans_missing = list(
      args = list(from = 0, to = 60, spans = spans[c(1, 1), ]),
      message = "`spans` must have a row for unit \"b\"."),
    outside_span = list(
      args = list(from = 0, to = 60,
                  spans = transform(spans, start = c(0, 20))),
      message = sprintf("`trains$b` has an event at %s, outside its span [20, 60) in `spans`.",
                        format(early_b, digits = 15L))),
    disjoint = list(
      args = list(from = 0, to = 60,
                  spans = data.frame(unit = pieces_units, start = c(0, 10),
                                     end = c(10, 60)),
                  partners = NULL),
      message = NA),
    silent = list(
      args = list(epochs = data.frame(start = 0, end = 0.002)),
      message = "`trains$a` must have events in the bins it is fitted on (within `epochs` and `spans`).")
  )[-8])
  disjoint <- tryCatch(fit_network(
    list(a = pieces_trains$a[pieces_trains$a < 10],
         b = pieces_trains$b[pieces_trains$b >= 10]), pieces_basis, 0.002, 0, 60,
    spans = data.frame(unit = pieces_units, start = c(0, 10), end = c(10, 60))),
    error = function(e) e)
  expect_argument_error(disjoint, "`spans` must leave unit \"a\" a bin where it and the partners of its model were all recorded: units \"a\", \"b\" share no whole bin of the recording.",
                        "disjoint spans")
  # What simulates a network from one empty history refuses one in pieces.
  network <- fit_network(late, pieces_basis, 0.002, 0, 60, spans = spans,
                         select = FALSE)
  refusal <- "`%s` must not be a network fitted on `spans` or `invalid_times`: its units were not all recorded over whole stretches, and a simulation runs every unit over the whole of each one (fit the units on `epochs` they all share)."
  expect_argument_error(tryCatch(simulate_network(10, fit = network),
                                 error = function(e) e),
                        sprintf(refusal, "fit"), "simulate_network")
  expect_argument_error(tryCatch(network_stability(network, repeats = 1),
                                 error = function(e) e),
                        sprintf(refusal, "network"), "network_stability")
})

test_that("a network fitted on epochs is simulated inside its epochs, and judged on runs of them", {
  # Trials of 2 s with 2 s between them.
  trials <- data.frame(start = seq(0, 56, by = 4), end = seq(2, 58, by = 4))
  network <- fit_network(pieces_trains, pieces_basis, 0.002, epochs = trials,
                         select = FALSE)
  set.seed(5)
  simulated <- simulate_network(fit = network)
  set.seed(5)
  expect_identical(simulate_network(fit = network, epochs = trials), simulated)
  for (u in pieces_units) {
    train <- simulated[[u]]
    trial <- findInterval(train, trials$start)
    expect_true(all(trial > 0) && all(train < trials$end[trial]))
    # Every trial has events, at the data's rate.
    expect_identical(sort(unique(trial)), seq_len(nrow(trials)))
    data_count <- sum(findInterval(pieces_trains[[u]], c(rbind(trials$start, trials$end))) %% 2 == 1)
    expect_lt(abs(length(train) - data_count), 5 * sqrt(data_count))
  }
  # A run is the 15 trials, its rate windows inside them.
  stability <- network_stability(network, repeats = 3)
  expect_identical(stability$duration, 30)
  trial <- findInterval(stability$times, trials$start)
  expect_true(all(trial > 0) &&
                all(stability$times + stability$window <= trials$end[trial]))
  expect_identical(stability$class, "stable")
  expect_argument_error(tryCatch(network_stability(network, duration = 10),
                                 error = function(e) e),
                        "`duration` goes with a network fitted on one range: a network fitted on `epochs` is run on its epochs.",
                        "duration on epochs")
})

test_that("a network on many short trials is rescaled with calibrated p-values", {
  # Two units of constant rates (20 and 15 Hz) on 400 trials of 0.2 s,
  # 3 to 4 events a trial, fitted by a network whose filters are free. With
  # each trial's last interval censored the unit p-values were 1e-11 and
  # below; joined, 0 of these 10 fall below 0.05, and 3 would be a 1 in
  # 90 event for a calibrated test.
  epochs <- data.frame(start = (0:399) * 0.5, end = (0:399) * 0.5 + 0.2)
  constant_train <- function(rate) {
    trial <- rep(1:400, rpois(400, rate * 0.2))
    sort(epochs$start[trial] + runif(length(trial), 0, 0.2))
  }
  p_values <- unlist(lapply(1:5, function(seed) {
    set.seed(seed)
    trains <- list(a = constant_train(20), b = constant_train(15))
    network <- fit_network(trains, pieces_basis, 0.002, epochs = epochs,
                           select = FALSE)
    time_rescaling(network)$units$p_value
  }))
  expect_lte(sum(p_values < 0.05), 2)
  expect_gt(median(p_values), 0.2)
})

test_that("spans in several pieces and invalid times leave out every unit's unrecorded bins", {
  # a recorded on [0, 20) and [30, 60) (given out of order), b throughout
  # and beyond the fitted range; [40, 42) invalid for both.
  spans <- data.frame(unit = c("a", "b", "a"), start = c(30, 0, 0),
                      end = c(60, 100, 20))
  invalid <- data.frame(start = 40, end = 42)
  recorded <- function(x) x < 20 | x >= 30
  trains <- list(a = pieces_trains$a[recorded(pieces_trains$a)],
                 b = pieces_trains$b)
  network <- fit_network(trains, pieces_basis, 0.002, 0, 60, select = FALSE,
                         spans = spans, invalid_times = invalid)
  pieces <- data.frame(unit = rep(pieces_units, each = 3),
                       start = rep(c(0, 30, 42), 2), end = rep(c(20, 40, 60), 2))
  expect_identical(network$fitted_spans, pieces)
  expect_identical(network$spans, data.frame(
    unit = c("a", "a", "b"), start = c(0, 30, 0), end = c(20, 60, 100),
    fitted_start = c(0, 0, 0), fitted_end = c(60, 60, 60)))
  # The events of the invalid times are no history either.
  valid <- lapply(trains, function(x) x[x < 40 | x >= 42])
  expect_identical(network$trains, valid)
  bins <- bin_events(valid$b, 0.002, 0, 60)
  # Whole bins, an edge within rounding of a piece's end on it.
  whole <- function(start, end) {
    bins$left >= start - 1e-9 & bins$left + 0.002 <= end + 1e-9
  }
  bins <- bins[whole(0, 20) | whole(30, 40) | whole(42, 60), ]
  expect_identical(network$fits$b$y, bins$count)
  expect_unit_matches_bam(network, "b", pieces_bam(network, "b", bins, valid))

  # The pieces are joined end to end: with no correction, an interval sums
  # the fitted means of the recorded bins since the previous event, the
  # gaps' bins (unrecorded) adding nothing.
  rescaling <- time_rescaling(network, correction = "none")
  expect_equal(rescaling$rescalings$b$intervals,
               joined_intervals(network$fits$b), tolerance = 1e-9)
  # Each piece is a trial of its own.
  expect_identical(rescaling$rescalings$b$trials, 3L)

  # Invalid times without spans: every unit's whole recording without them.
  whole <- fit_network(pieces_trains, pieces_basis, 0.002, 0, 60,
                       select = FALSE, invalid_times = invalid,
                       partners = list(a = character(0)))
  expect_identical(whole$fitted_spans, data.frame(
    unit = rep(pieces_units, each = 2), start = rep(c(0, 42), 2),
    end = rep(c(40, 60), 2)))
  expect_length(whole$fits$a$y, 30000L - 1000L)
  expect_null(whole$spans)
})

test_that("spans and invalid times in pieces are refused where they do not fit", {
  spans <- data.frame(unit = c("a", "a", "b"), start = c(0, 30, 0),
                      end = c(20, 60, 60))
  run <- function(...) fit_network(pieces_trains, pieces_basis, 0.002, 0, 60,
                                   ...)
  in_gap <- pieces_trains$a[pieces_trains$a >= 20][1]
  expect_argument_errors(run, list(
    event_in_gap = list(
      args = list(spans = spans),
      message = sprintf("`trains$a` has an event at %s, outside its spans [0, 20), [30, 60) in `spans`.",
                        format(in_gap, digits = 15L))),
    invalid_frame = list(
      args = list(invalid_times = c(1, 2)),
      message = "`invalid_times` must be NULL or a data frame with columns `start` and `end`."),
    invalid_order = list(
      args = list(invalid_times = data.frame(start = 2, end = 1)),
      message = "`invalid_times` must have finite numbers with `start < end` in every row."),
    all_invalid = list(
      args = list(invalid_times = data.frame(start = -1, end = 61)),
      message = "`invalid_times` must leave unit \"a\" a bin where it and the partners of its model were all recorded: units \"a\", \"b\" share no whole bin of the recording.")))
})
