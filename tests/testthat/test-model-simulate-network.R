# Two units: a excites b at short lags and inhibits it later; both are
# refractory. Step filters, so that the intensities are piecewise constant
# between known breaks and time rescaling is exact.
pair_units <- c("a", "b")
pair_self <- function(lag) ifelse(lag <= 0.005, -3, 0.3)
pair_coupling <- function(lag) ifelse(lag <= 0.01, 1, -0.5)
pair_filters <- matrix(list(pair_self, NULL, pair_coupling, pair_self), 2, 2,
                       byrow = TRUE, dimnames = list(pair_units, pair_units))
pair_baseline <- c(a = log(20), b = log(15))

# The log intensity of a unit at times `t`, brute force over both trains.
pair_log_intensity <- function(baseline, trains, filters, reach = c(0.03, 0.03)) {
  function(t, events) {
    vapply(t, function(s) {
      total <- baseline
      for (j in seq_along(trains)) {
        if (is.null(filters[[j]])) next
        lags <- s - trains[[j]]
        lags <- lags[lags > 0 & lags <= reach[j]]
        total <- total + sum(filters[[j]](lags))
      }
      total
    }, 0)
  }
}

test_that("each unit of a network has the stated intensity (time rescaling)", {
  set.seed(41)
  trains <- simulate_network(40, pair_baseline, pair_filters, max_lag = 0.03)
  expect_named(trains, pair_units)
  for (train in trains) {
    expect_false(is.unsorted(train))
    expect_true(min(train) >= 0 && max(train) < 40)
  }
  breaks <- c(outer(c(trains$a, trains$b), c(0, 0.005, 0.01, 0.03), "+"))
  for (i in pair_units) {
    eta <- pair_log_intensity(pair_baseline[[i]], trains, pair_filters[i, ])
    z <- rescaled_intervals(trains[[i]], 40, eta, breaks)
    expect_gt(length(z), 500)
    expect_gt(ks.test(z, "pexp")$p.value, 0.01)
    expect_lt(abs(mean(z) - 1), 4 / sqrt(length(z)))
  }
  # The absolute refractory part of a -Inf filter holds in every unit.
  dead <- function(lag) ifelse(lag <= 0.004, -Inf, 0)
  filters <- matrix(list(dead, NULL, NULL, dead), 2, 2,
                    dimnames = list(pair_units, pair_units))
  set.seed(42)
  trains <- simulate_network(20, c(a = log(50), b = log(50)), filters, 0.01)
  expect_gt(min(vapply(trains, function(x) min(diff(x)), 0)), 0.004)
})

test_that("units with several senders of very different reaches keep their intensities", {
  # Step filters, each a value up to a first lag and another up to its
  # reach, so that every unit's compensator is exact between the events'
  # breaks. d's 4 ms reach on b sets short cells, under which b's 120 ms
  # reach on c spans several hundred of them.
  units <- c("a", "b", "c", "d")
  step <- function(first, early, reach, late) {
    force(first); force(early); force(reach); force(late)
    list(f = function(lag) ifelse(lag <= first, early, late),
         first = first, early = early, reach = reach, late = late)
  }
  spec <- matrix(list(NULL), 4, 4, dimnames = list(units, units))
  for (u in units) spec[[u, u]] <- step(0.003, -3, 0.006, -0.5)
  spec[["b", "a"]] <- step(0.005, 1, 0.01, 0.4)
  spec[["c", "b"]] <- step(0.02, -0.3, 0.12, 0.2)
  spec[["a", "c"]] <- step(0.01, -1, 0.02, -0.2)
  spec[["b", "d"]] <- step(0.002, 1.5, 0.004, -1)
  present <- matrix(!vapply(spec, is.null, NA), 4, 4,
                    dimnames = list(units, units))
  filters <- matrix(lapply(spec, function(x) x$f), 4, 4,
                    dimnames = list(units, units))
  max_lag <- matrix(vapply(spec, function(x) if (is.null(x)) 1 else x$reach, 0),
                    4, 4)
  baseline <- c(a = log(25), b = log(15), c = log(20), d = log(30))
  set.seed(48)
  trains <- simulate_network(60, baseline, filters, max_lag)
  # Events of a train strictly before each time, counted at once.
  before <- function(train, times) findInterval(times, train, left.open = TRUE)
  for (i in units) {
    eta <- function(t, events) {
      total <- rep(baseline[[i]], length(t))
      for (j in units[present[i, ]]) {
        x <- spec[[i, j]]
        near <- before(trains[[j]], t) - before(trains[[j]], t - x$first)
        far <- before(trains[[j]], t - x$first) - before(trains[[j]], t - x$reach)
        total <- total + x$early * near + x$late * far
      }
      total
    }
    breaks <- unlist(lapply(units[present[i, ]], function(j) {
      c(outer(trains[[j]], c(0, spec[[i, j]]$first, spec[[i, j]]$reach), "+"))
    }))
    z <- rescaled_intervals(trains[[i]], 60, eta, breaks)
    expect_gt(length(z), 500)
    expect_gt(ks.test(z, "pexp")$p.value, 0.01)
    expect_lt(abs(mean(z) - 1), 4 / sqrt(length(z)))
  }
})

test_that("an event raises its receivers' rates from its own time on, and no event falls past the end", {
  # b fires at 5 Hz, and 3 higher in log rate (some 100 Hz) for 2 ms after
  # each event of a: with a 32 ms reach the thinning's cells are 2 ms long,
  # so that much of each excitation lies in the cell of a's event.
  filters <- matrix(list(NULL), 2, 2, dimnames = list(pair_units, pair_units))
  filters[["b", "a"]] <- function(lag) ifelse(lag <= 0.002, 3, 0)
  set.seed(49)
  trains <- simulate_network(100, c(a = log(20), b = log(5)), filters,
                             max_lag = 0.032)
  eta <- pair_log_intensity(log(5), trains, filters["b", ],
                            reach = c(0.032, 0.032))
  z <- rescaled_intervals(trains$b, 100, eta,
                          c(outer(trains$a, c(0, 0.002), "+")))
  expect_gt(length(z), 800)
  expect_gt(ks.test(z, "pexp")$p.value, 0.01)
  expect_lt(abs(mean(z) - 1), 4 / sqrt(length(z)))
  # Runs of 10.5 ms end half-way through a cell of 1 ms (a 16 ms reach),
  # at 600 events a second and more: about one run in four has a candidate
  # in the half cell past the end.
  for (seed in 1:20) {
    set.seed(seed)
    short <- simulate_network(0.0105, c(a = log(300), b = log(300)), filters,
                              max_lag = 0.016)
    expect_lt(max(unlist(short), 0), 0.0105,
              label = sprintf("the last event of the run of seed %d", seed))
  }
})

test_that("a unit with no path of couplings to another is independent of it", {
  # a bursts and drives c; b is refractory and coupled to nothing. The
  # bursts make the thinning's segments and bounds swing with a's events,
  # which must not leak into b. Count the events of one train within 40 ms
  # after those of another against the count of independent trains, the
  # product of the rates; a -> c shows that the count sees a coupling.
  units <- c("a", "b", "c")
  burst <- function(lag) ifelse(lag < 0.002, -Inf, 2 * exp(-lag / 0.005) - 0.5)
  refractory <- function(lag) -3 * exp(-lag / 0.004)
  drive <- function(lag) 1.5 * exp(-lag / 0.008)
  filters <- matrix(list(burst, NULL, NULL,
                         NULL, refractory, NULL,
                         drive, NULL, refractory), 3, 3, byrow = TRUE,
                    dimnames = list(units, units))
  set.seed(1)
  trains <- simulate_network(300, c(a = log(8), b = log(15), c = log(10)),
                             filters, max_lag = 0.04)
  after <- function(from, to) {
    observed <- sum(findInterval(from + 0.04, to) - findInterval(from, to))
    expected <- length(from) * length(to) * 0.04 / 300
    (observed - expected) / sqrt(expected)
  }
  for (pair in list(c("a", "b"), c("b", "a"), c("c", "b"), c("b", "c"))) {
    expect_lt(abs(after(trains[[pair[1]]], trains[[pair[2]]])), 4)
  }
  expect_gt(after(trains$a, trains$c), 6)
})

test_that("networks are reproducible, and a network of one is simulate_point_process()", {
  set.seed(43)
  first <- simulate_network(10, pair_baseline, pair_filters, max_lag = 0.03)
  set.seed(43)
  expect_identical(simulate_network(10, pair_baseline, pair_filters,
                                    max_lag = 0.03), first)
  one <- matrix(list(true_filter), 1, 1, dimnames = list("n", "n"))
  set.seed(44)
  alone <- simulate_network(30, c(n = log(20)), one, max_lag = 0.06)
  set.seed(44)
  expect_identical(alone$n, simulate_point_process(30, log(20), true_filter,
                                                   max_lag = 0.06))
  # A unit whose intensity underflows to 0 draws nothing; the others go on.
  filters <- matrix(list(NULL), 2, 2, dimnames = list(pair_units, pair_units))
  set.seed(45)
  quiet <- simulate_network(10, c(a = -1000, b = log(20)), filters, 0.01)
  expect_identical(quiet$a, double(0))
  expect_lt(abs(length(quiet$b) - 200), 4 * sqrt(200))
  # Per-filter supports: b reads a's events up to 5 ms only.
  max_lag <- matrix(c(0.03, 0.03, 0.005, 0.03), 2, 2, byrow = TRUE)
  set.seed(46)
  short <- simulate_network(40, pair_baseline, pair_filters, max_lag)
  eta <- pair_log_intensity(pair_baseline[["b"]], short, pair_filters["b", ],
                            reach = c(0.005, 0.03))
  breaks <- c(outer(c(short$a, short$b), c(0, 0.005, 0.01, 0.03), "+"))
  z <- rescaled_intervals(short$b, 40, eta, breaks)
  expect_gt(ks.test(z, "pexp")$p.value, 0.01)
  expect_lt(abs(mean(z) - 1), 4 / sqrt(length(z)))
})

test_that("max_lag is read by its names, entry [i, j] the reach of unit j's events on unit i", {
  # Every event of a silences b for 20 ms; b's own entry and the unused
  # one of a's filter from b are other lengths, so that a matrix read in
  # another orientation or order gives b another silence.
  filters <- matrix(list(NULL), 2, 2, dimnames = list(pair_units, pair_units))
  filters[["b", "a"]] <- function(lag) rep(-Inf, length(lag))
  max_lag <- matrix(c(0.05, 0.002, 0.02, 0.01), 2, 2, byrow = TRUE,
                    dimnames = list(pair_units, pair_units))
  simulate <- function(max_lag) {
    set.seed(47)
    simulate_network(20, c(a = log(20), b = log(300)), filters, max_lag)
  }
  trains <- simulate(max_lag)
  lags <- outer(trains$b, trains$a, "-")
  expect_false(any(lags > 0 & lags <= 0.02))
  # ... and no longer: b fires within 5 ms of the end of about half the
  # silences (0.45 to 0.6 over 20 seeds; those that another event of a
  # prolongs are lost), none with a longer reach.
  expect_gt(mean(colSums(lags > 0.02 & lags <= 0.025) > 0), 0.35)
  expect_identical(simulate(max_lag[2:1, 2:1]), trains)
  expect_identical(simulate(unname(max_lag)), trains)
})

test_that("bad networks, wrong bounds and explosive networks are errors", {
  setTimeLimit(elapsed = 300, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  none <- matrix(list(NULL), 2, 2, dimnames = list(pair_units, pair_units))
  constant <- function(value) function(lag) 0 * lag + value
  with_ab <- function(f) {
    filters <- none
    filters[["a", "b"]] <- f
    filters
  }
  wrong_names <- none
  dimnames(wrong_names) <- list(c("a", "c"), c("a", "c"))
  off_grid_nan <- function(lag) if (length(lag) == 10001L) 0 * lag else NaN * lag
  expect_argument_errors(simulate_network, list(
    duration = list(args = list(0, pair_baseline, none, 1),
                    message = error_message("positive_number", "duration")),
    unnamed_baseline = list(args = list(1, c(1, 2), none, 1),
                            message = error_message("network_baseline")),
    duplicated_names = list(args = list(1, c(a = 1, a = 2), none, 1),
                            message = error_message("network_baseline")),
    baseline_na = list(args = list(1, c(a = 1, b = NA), none, 1),
                       message = error_message("network_baseline")),
    filters_not_square = list(args = list(1, pair_baseline, none[, 1, drop = FALSE], 1),
                              message = error_message("network_filters")),
    filters_other_names = list(args = list(1, pair_baseline, wrong_names, 1),
                               message = error_message("network_filters")),
    filter_not_a_function = list(args = list(1, pair_baseline, with_ab(1), 1),
                                 message = error_message("network_filters")),
    max_lag_negative = list(args = list(1, pair_baseline, none, -1),
                            message = error_message("positive_number", "max_lag")),
    max_lag_other_names = list(
      args = list(1, pair_baseline, none,
                  matrix(1, 2, 2, dimnames = list(c("a", "c"), pair_units))),
      message = error_message("network_names", "max_lag")),
    max_lag_entry = list(
      args = list(1, pair_baseline, with_ab(constant(0)),
                  matrix(c(1, 1, NA, 1), 2, 2)),
      message = error_message("positive_number", "max_lag[\"a\", \"b\"]")),
    filter_max_entry = list(
      args = list(1, pair_baseline, with_ab(constant(0)), 1,
                  matrix(c(NA, NA, Inf, NA), 2, 2)),
      message = error_message("finite_number", "filter_max[\"a\", \"b\"]")),
    max_lag_wrong_shape = list(args = list(1, pair_baseline, none, c(1, 1)),
                               message = error_message("network_matrix", "max_lag",
                                                       "a positive number or ")),
    filter_max_not_a_matrix = list(args = list(1, pair_baseline, none, 1, 2),
                                   message = error_message("network_matrix",
                                                           "filter_max", "")),
    # Refusals of one filter name it.
    filter_not_vectorised = list(args = list(1, pair_baseline, with_ab(function(l) 1), 1),
                                 message = error_message("network_filter_values", "a", "b")),
    filter_nan_off_the_grid = list(
      args = list(10, c(a = log(50), b = log(50)), with_ab(off_grid_nan), 1),
      message = error_message("network_filter_nan", "a", "b")),
    bound_too_low = list(
      args = list(100, pair_baseline, with_ab(constant(1)), 0.1,
                  matrix(c(NA, NA, 0, NA), 2, 2)),
      message = error_message("filter_max_exceeded")),
    # b excites a and a excites b: the intensities outgrow the resolution
    # of the event times.
    explosive = list(
      args = list(100, pair_baseline,
                  matrix(list(NULL, constant(3), constant(3), NULL), 2, 2,
                         dimnames = list(pair_units, pair_units)), 0.5),
      message = error_message("unresolvable_intensity")),
    more_than_max_events = list(args = list(100, pair_baseline, none, 1,
                                            max_events = 10),
                                message = error_message("max_events_exceeded")),
    # A bound of exp(700) could only creep forward by 1e-304 a candidate.
    beyond_resolution = list(args = list(10, c(a = 700, b = 0), none, 1),
                             message = error_message("unresolvable_intensity"))))
})
