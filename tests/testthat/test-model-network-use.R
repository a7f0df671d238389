# Using a fitted network: simulating it, rescaling every unit, and telling a
# stable fit from an explosive one.

# Three refractory units: a excites b, c fires on its own.
use_units <- c("a", "b", "c")
use_basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 5)
use_trains <- local({
  self <- function(lag) -3 * exp(-lag / 0.005)
  filters <- matrix(list(NULL), 3, 3, dimnames = list(use_units, use_units))
  for (u in use_units) filters[[u, u]] <- self
  filters[["b", "a"]] <- function(lag) 2 * exp(-lag / 0.01)
  set.seed(61)
  simulate_network(60, c(a = log(20), b = log(8), c = log(15)), filters,
                   max_lag = 0.04)
})
use_network <- fit_network(use_trains, use_basis, binwidth = 0.002,
                           from = 0, to = 60)

# A network object holding only the fields that simulation and checks read.
hand_network <- function(trains, basis, binwidth, to, intercepts,
                         coefficients) {
  units <- names(trains)
  structure(list(units = units, trains = trains, basis = basis,
                 binwidth = binwidth, from = 0, to = to,
                 intercepts = stats::setNames(intercepts, units),
                 coefficients = matrix(coefficients, length(units),
                                       length(units),
                                       dimnames = list(units, units))),
            class = "kelmora_network")
}

# The network's filter of `from` on `to` on the lag grid.
grid_filter <- function(network, to, from) {
  as.vector(network$basis$B %*% network$coefficients[[to, from]])
}

test_that("a network carries its fitted intercepts and filter coefficients", {
  expect_identical(use_network$trains, use_trains)
  expect_identical(c(use_network$binwidth, use_network$from, use_network$to),
                   c(0.002, 0, 60))
  expect_named(use_network$intercepts, use_units)
  expect_identical(dimnames(use_network$coefficients),
                   list(use_units, use_units))
  # The coefficients on the basis give the fitted curves.
  for (i in use_units) for (j in use_units) {
    expect_equal(grid_filter(use_network, i, j),
                 use_network$curves[[i, j]]$estimate, tolerance = 1e-10)
  }
})

test_that("the simulated network has the data's rates and refits to the fitted filters", {
  set.seed(62)
  simulated <- simulate_network(120, fit = use_network)
  expect_named(simulated, use_units)
  rates <- lengths(simulated) / 120
  expect_true(all(abs(rates / (lengths(use_trains) / 60) - 1) < 0.1))
  refit <- fit_network(simulated, use_basis, binwidth = 0.002, from = 0,
                       to = 120)
  # The refitted filters follow the fitted ones: the self filters and the
  # coupling within 0.2 on average over the lags (on scales of 2 to 3), the
  # absent couplings small.
  for (i in use_units) for (j in use_units) {
    difference <- mean(abs(grid_filter(refit, i, j) -
                             grid_filter(use_network, i, j)))
    expect_lt(difference, if (i == j || (i == "b" && j == "a")) 0.2 else 0.1)
  }
  expect_lt(abs(refit$intercepts[["b"]] - use_network$intercepts[["b"]]), 0.15)
  # One seed, one result.
  set.seed(62)
  expect_identical(simulate_network(120, fit = use_network), simulated)
})

test_that("the simulation reads the filters exactly where the design does", {
  # Unit b cannot fire but where a's event puts the filter's last grid row
  # in its history: its filter on b is the last basis function, 1 at the
  # last grid row and 0 elsewhere, times a coefficient that makes b's mean
  # 20 there. So b fires exactly in the bins whose design column of that
  # function is 1 (the kernel counts lags up to max_lag, at grid row
  # floor(lag / delta + 0.5)), and never half a grid step beyond.
  basis <- lag_basis(max_lag = 0.02, delta = 0.002,
                     knots = c(0, 0, 0, 0, 0.01, 0.018, 0.02, 0.02, 0.02, 0.02))
  expect_equal(unname(basis$B[11, 6]), 1)
  expect_lt(max(abs(basis$B[-11, 6])), 1e-12)
  for (binwidth in c(0.002, 0.005)) {
    top <- log(20 / binwidth)
    network <- hand_network(list(a = c(0.5, 1.5), b = c(0.5, 1.5)), basis,
                            binwidth, 2, c(log(5), -40),
                            list(NULL, c(0, 0, 0, 0, 0, top + 40), NULL, NULL))
    set.seed(63)
    simulated <- simulate_network(20, fit = network, rate_limit = 1e9)
    left <- seq(0, 20 - binwidth, by = binwidth)
    design <- history_matrix(left, basis, simulated$a)[, 6]
    fired <- which(bin_events(simulated$b, binwidth, 0, 20)$count > 0)
    expect_gt(length(fired), 20)
    expect_identical(fired, which(design > 0.5))
  }
  # Over touching epochs, each from an empty history: a's events late in
  # one epoch reach no bin of the next, as in the design over the epochs.
  trials <- data.frame(start = (0:39) / 2, end = (1:40) / 2)
  network <- hand_network(list(a = c(0.5, 1.5), b = c(0.5, 1.5)), basis,
                          0.002, 2, c(log(5), -40),
                          list(NULL, c(0, 0, 0, 0, 0, log(20 / 0.002) + 40),
                               NULL, NULL))
  set.seed(64)
  simulated <- simulate_network(fit = network, epochs = trials,
                                rate_limit = 1e9)
  bins <- bin_events(simulated$b, 0.002, epochs = trials)
  design <- history_matrix(bins$left, basis, simulated$a, epochs = trials)[, 6]
  across <- history_matrix(bins$left, basis, simulated$a)[, 6]
  expect_gt(sum(across > 0.5 & design < 0.5), 0)
  expect_identical(which(bins$count > 0), which(design > 0.5))
  # One epoch from 0 is the simulation over its duration.
  set.seed(64)
  one <- simulate_network(fit = network, epochs = data.frame(start = 0, end = 5),
                          rate_limit = 1e9)
  set.seed(64)
  expect_identical(simulate_network(5, fit = network, rate_limit = 1e9), one)
})

test_that("an explosive fitted network stops with an error naming the unit and time", {
  explosive <- use_network
  explosive$coefficients[["c", "c"]] <- explosive$coefficients[["c", "c"]] + 2
  set.seed(64)
  condition <- tryCatch(simulate_network(60, fit = explosive),
                        error = function(e) e)
  expect_s3_class(condition, "kelmora_runaway_error")
  # A fault of the fitted model, not of an argument.
  expect_false(inherits(condition, "kelmora_argument_error"))
  expect_identical(condition$unit, "c")
  expect_lt(condition$time, 60)
  expect_match(conditionMessage(condition),
               sprintf("The rate of unit \"c\" ran away at time %s",
                       format(condition$time, digits = 6)), fixed = TRUE)
  # A rate that outgrows the doubles at once: qpois() would meet the
  # infinite mean with "NaNs produced".
  explosive$coefficients[["c", "c"]] <- explosive$coefficients[["c", "c"]] + 800
  set.seed(64)
  expect_no_warning(expect_error(simulate_network(60, fit = explosive),
                                 class = "kelmora_runaway_error"))
})

test_that("the runaway rule counts in windows of `rate_window` bins from each stretch's start", {
  # About 1e6 events in every bin against a limit of 1.5e6 per window of
  # 2 bins: the count passes the limit in the second bin of the first
  # window, and in the third bin of windows one bin off.
  units <- c("a", "b")
  data <- list(a = c(0.001, 0.005), b = 0.003)
  flood <- hand_network(data, use_basis, 0.002, 0.01, c(log(5e8), 0),
                        list(NULL, NULL, NULL, NULL))
  stop_time <- function(...) {
    set.seed(1)
    tryCatch(simulate_network(fit = flood, rate_limit = 1.5e6,
                              rate_window = 0.004, max_events = 1e8, ...),
             kelmora_runaway_error = function(e) e$time)
  }
  expect_identical(stop_time(0.01), 0.002)
  # Each epoch starts its windows again: two bins into the second epoch.
  epochs <- data.frame(start = c(0, 0.003), end = c(0.002, 0.009))
  expect_identical(stop_time(epochs = epochs), 0.005)
})

# The binned model of `network` over [0, duration) drawn plainly, bin by
# bin and unit by unit: the uniforms of 4096 bins at a time (one unit's
# after another's) when the loop reaches them, a unit firing when its eta
# exceeds log(-log(u)) - log(binwidth), its count the Poisson quantile at
# u (at least 1), its times uniform in the bin and sorted; each event adds
# the grid row floor(lag / delta + 0.5) of its filters to its receivers'
# eta at every later left edge whose lag is within the filters' reach.
plain_network_draw <- function(network, duration) {
  K <- length(network$units)
  binwidth <- network$binwidth
  B <- network$basis$B
  delta <- network$basis$delta
  support <- (nrow(B) - 1) * delta
  n <- round(duration / binwidth)
  left <- (seq_len(n) - 1) * binwidth
  eta <- matrix(network$intercepts, n, K, byrow = TRUE)
  trains <- rep(list(double(0)), K)
  for (k in seq_len(n)) {
    if ((k - 1) %% 4096 == 0) {
      uniform <- matrix(runif(min(4096, n - k + 1) * K), ncol = K)
    }
    u <- uniform[(k - 1) %% 4096 + 1, ]
    for (i in seq_len(K)) {
      if (!(eta[k, i] > log(-log(u[i])) - log(binwidth))) next
      count <- max(1, qpois(u[i], exp(eta[k, i]) * binwidth))
      times <- left[k] + binwidth * runif(count)
      times[times >= if (k < n) left[k + 1] else duration] <- left[k]
      times <- sort(times)
      trains[[i]] <- c(trains[[i]], times)
      for (r in seq_len(K)) {
        beta <- network$coefficients[[r, i]]
        if (is.null(beta)) next
        filter <- as.vector(B %*% beta)
        for (t in times) for (later in seq.int(k + 1, length.out = n - k)) {
          lag <- left[later] - t
          if (lag > support) break
          eta[later, r] <- eta[later, r] + filter[floor(lag / delta + 0.5) + 1]
        }
      }
    }
  }
  stats::setNames(trains, network$units)
}

test_that("the simulation is the binned model drawn bin by bin, over several chunks of uniforms and counts above 1", {
  # c at some 150 Hz before its self filter: about one bin in seven with an
  # event has more than one.
  busy <- use_network
  busy$intercepts[["c"]] <- log(150)
  set.seed(72)
  simulated <- simulate_network(20, fit = busy, rate_limit = 1e9)
  set.seed(72)
  expected <- plain_network_draw(busy, 20)
  expect_identical(simulated, expected)
  bins <- bin_events(simulated$c, 0.002, 0, 20)$count
  expect_gt(sum(bins > 1), 100)
})

test_that("a runaway stops at the first bin where a unit's count in its window passes its limit, as counted by hand", {
  # The data only set the limits: with every eighth event of each unit,
  # the run passes its data's largest window several times over. The run
  # under a limit it never meets is counted in windows of 250 bins; the
  # same seed under a limit just below its largest ratio stops where the
  # count of the same draws first passes it (the lower unit first within
  # a bin). Then with b and c silenced and a's limit above theirs, so that
  # the checks follow a's own room in a window after the first: each of
  # a's events in the window counts, and none before it.
  window <- 250
  sparse <- use_network
  sparse$trains <- lapply(use_trains, function(train) {
    train[seq(1, length(train), by = 8)]
  })
  alone <- sparse
  alone$intercepts[c("b", "c")] <- alone$intercepts[c("b", "c")] - 20
  alone$trains$a <- use_trains$a[seq(1, length(use_trains$a), by = 4)]
  for (network in list(sparse, alone)) {
    data <- vapply(network$trains, function(train) {
      counts <- bin_events(train, 0.002, 0, 60)$count
      max(1, colSums(matrix(counts, window)))
    }, 0)
    set.seed(73)
    free <- simulate_network(30, fit = network, rate_limit = 1e9,
                             rate_window = 0.5)
    running <- vapply(free, function(train) {
      counts <- bin_events(train, 0.002, 0, 30)$count
      as.vector(apply(matrix(counts, window), 2, cumsum))
    }, numeric(15000))
    rate_limit <- 0.97 * max(apply(running, 2, max) / data)
    expect_gt(rate_limit, 2)
    past <- which(t(running) > rate_limit * data, arr.ind = TRUE)
    first <- past[order(past[, 2], past[, 1])[1L], ]
    expect_gt(first[[2]], window)
    set.seed(73)
    condition <- tryCatch(simulate_network(30, fit = network,
                                           rate_limit = rate_limit,
                                           rate_window = 0.5),
                          kelmora_runaway_error = function(e) e)
    expect_identical(condition$unit, use_units[first[[1]]])
    expect_identical(condition$time, (first[[2]] - 1) * 0.002)
  }
})

test_that("time rescaling accepts the network's model and rejects one without its coupling", {
  # a silences b for some 40 ms after each of its events; b fires at 60 Hz
  # otherwise. b's intervals then depend on a's events, which a model of b's
  # own history cannot tell.
  basis <- lag_basis(max_lag = 0.06, delta = 0.002, df = 6)
  grid <- as.vector(basis$B %*% c(-4, -4, -4, -3, -1, 0))
  filters <- matrix(list(NULL), 3, 3, dimnames = list(use_units, use_units))
  for (u in use_units) filters[[u, u]] <- function(lag) -3 * exp(-lag / 0.003)
  filters[["b", "a"]] <- function(lag) grid[floor(lag / 0.002 + 0.5) + 1]
  set.seed(3)
  trains <- simulate_network(60, c(a = log(6), b = log(60), c = log(15)),
                             filters, max_lag = 0.06)
  network <- fit_network(trains, basis, 0.002, 0, 60)
  set.seed(65)
  checks <- time_rescaling(network)
  expect_s3_class(checks, "kelmora_network_rescaling")
  expect_identical(checks$units$unit, use_units)
  expect_named(checks$units, c("unit", "statistic", "p_value", "events",
                               "method"))
  expect_identical(checks$units$method, rep("intervals", 3))
  event_bins <- vapply(trains, function(train) {
    sum(bin_events(train, 0.002, 0, 60)$count > 0)
  }, 0L)
  expect_identical(checks$units$events, unname(event_bins))
  expect_true(all(checks$units$p_value > 0.05))
  expect_gt(checks$p_value, 0.05)
  # Each unit fitted on its own history only.
  alone <- lapply(use_units, function(u) {
    fit_network(trains[u], basis, 0.002, 0, 60)
  })
  uncoupled <- hand_network(
    trains, basis, 0.002, 60,
    vapply(alone, function(n) n$intercepts[[1]], 0),
    list(alone[[1]]$coefficients[[1, 1]], NULL, NULL,
         NULL, alone[[2]]$coefficients[[1, 1]], NULL,
         NULL, NULL, alone[[3]]$coefficients[[1, 1]]))
  set.seed(65)
  without <- time_rescaling(uncoupled)
  expect_lt(without$units$p_value[2], 0.005)
  expect_equal(without$p_value, 3 * min(without$units$p_value))
  expect_lt(without$p_value, 0.02)
  expect_gt(min(without$units$p_value[-2]), 0.05)
  printed <- capture.output(print(without))
  expect_match(printed[1], "Time rescaling of 3 units", fixed = TRUE)
  expect_match(printed[length(printed)], "All units (Bonferroni)", fixed = TRUE)
  # One panel per unit asked for, in the difference form: each staircase
  # peaks at its unit's statistic, between its unit's band lines.
  for (units in list(use_units, "b")) {
    draw <- function() expect_identical(plot(without, units = units), without)
    lines <- drawn_lines(draw)
    expect_length(lines, length(units))
    shown <- match(units, use_units)
    expect_equal(vapply(lines, distance_from, 0, diagonal = FALSE),
                 without$units$statistic[shown], tolerance = 1e-12)
    levels <- lapply(recorded_calls(draw, "C_abline"), function(a) a[[3]])
    bands <- vapply(without$rescalings[shown], function(r) r$band, 0)
    expect_identical(Filter(function(h) length(h) == 2L, levels),
                     unname(lapply(bands, function(b) c(-1, 1) * b)))
    titles <- unlist(recorded_calls(draw, "C_title"))
    # Each title formats its own p-value (format.pval() of a vector would
    # give them a common format).
    expect_true(all(sprintf("%s (p %s)", units,
                            vapply(without$units$p_value[shown], format.pval,
                                   "", digits = 2)) %in% titles))
  }
  expect_argument_errors(function(...) plot(without, ...), list(
    units = list(args = list(units = "z"),
                 message = error_message("stability_units"))))
})

test_that("a network of one unit is the model of a glm fit: its rescaling and its simulated train", {
  # One unit with the intercept and filter of a glm fit: the same means,
  # hence the same intervals under the same seed, and the same draws for
  # the same train (over several chunks of uniforms).
  train <- use_trains$a
  bins <- binned_self_history(train, use_basis, 0.002, 60)
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
  beta <- unname(coef(fit))
  one <- hand_network(list(a = train), use_basis, 0.002, 60, beta[1],
                      list(beta[-1]))
  for (correction in c("discrete", "none")) {
    set.seed(66)
    network <- time_rescaling(one, correction = correction)
    set.seed(66)
    single <- time_rescaling(fit, correction = correction)
    expect_equal(network$rescalings$a$intervals, single$intervals,
                 tolerance = 1e-10)
    expect_identical(network$p_value, network$units$p_value)
  }
  set.seed(70)
  expected <- simulate_point_process(30, fit = fit, basis = use_basis)
  set.seed(70)
  expect_identical(simulate_network(30, fit = one)$a, expected)
  # So does the network fitted on the unit, and its unit fit simulated on
  # the bins its offset gives.
  fitted_one <- fit_network(list(a = train), use_basis, 0.002, 0, 60)
  set.seed(70)
  expected <- simulate_point_process(30, fit = fitted_one$fits$a,
                                     basis = use_basis)
  set.seed(70)
  expect_identical(simulate_network(30, fit = fitted_one)$a, expected)
})

test_that("stability: a well-fitted network is stable, an explosive one divergent, a silenced unit fragile", {
  set.seed(67)
  stable <- network_stability(use_network, repeats = 4)
  expect_s3_class(stable, "kelmora_stability")
  expect_identical(stable$class, "stable")
  expect_identical(stable$units$class, rep("stable", 3))
  expect_identical(stable$diverged, 0)
  expect_true(all(abs(stable$units$ratio - 1) < 0.1))
  # By default the rate window holds about 20 events of the least active
  # unit at the data's rate.
  events <- vapply(use_trains, function(train) sum(train < 60), 0)
  expect_equal(min(events) * stable$window / 60, 20, tolerance = 0.01)
  expect_identical(dim(stable$rates), c(length(stable$times), 4L, 3L))

  explosive <- use_network
  explosive$coefficients[["c", "c"]] <- explosive$coefficients[["c", "c"]] + 2
  set.seed(67)
  divergent <- network_stability(explosive, repeats = 4)
  expect_identical(divergent$class, "divergent")
  expect_identical(divergent$units$class[3], "divergent")
  expect_identical(divergent$units$diverged, c(0, 0, 1))
  expect_true(all(divergent$runs$unit == "c"))
  # The runs stopped early, where c ran away, and hold no rates after it.
  expect_true(all(divergent$runs$time < 30))
  stop_window <- max(findInterval(divergent$runs$time, divergent$times))
  expect_true(all(is.na(divergent$rates[-seq_len(stop_window), , ])))

  quiet <- use_network
  quiet$intercepts[["c"]] <- quiet$intercepts[["c"]] - 4
  set.seed(67)
  fragile <- network_stability(quiet, repeats = 4)
  expect_identical(fragile$class, "fragile")
  expect_identical(fragile$units$class, c("stable", "stable", "fragile"))
  expect_identical(fragile$units$silent, c(0, 0, 1))
  # The network's share is of the runs in which any unit fell silent.
  expect_identical(fragile$silent, 1)
  # A unit that keeps firing, at about a third of its data's rate, is off by
  # more than the factor of 2.
  slow <- use_network
  slow$intercepts[["c"]] <- slow$intercepts[["c"]] - 1.2
  set.seed(67)
  off <- network_stability(slow, repeats = 4)
  expect_identical(off$units$class, c("stable", "stable", "fragile"))
  expect_identical(off$units$silent, c(0, 0, 0))
  expect_true(off$units$ratio[3] > 0.25 && off$units$ratio[3] < 0.45)

  # No run ran to its end, so none can tell whether a unit fell silent.
  expect_identical(divergent$silent, NA_real_)
  expect_identical(divergent$units$silent, rep(NA_real_, 3))
  printed <- capture.output(print(divergent))
  expect_match(printed[2], "The network is divergent: 100% of the runs diverged, and none ran to its end to tell whether a unit fell silent.",
               fixed = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(divergent), divergent)
  expect_identical(plot(stable, units = "b"), stable)
})

test_that("stability: silence and rates are judged over the runs that ran to their end", {
  # c's self-excitation runs away in some runs but not all; b never fires
  # (its intercept 20 below the fit's), so it falls silent in every run
  # that ends, and the runs that diverged tell nothing of it.
  edge <- use_network
  edge$coefficients[["c", "c"]] <- edge$coefficients[["c", "c"]] + 0.6
  edge$intercepts[["b"]] <- edge$intercepts[["b"]] - 20
  set.seed(68)
  stability <- network_stability(edge, duration = 20, repeats = 6)
  # The same draws, run by run.
  set.seed(68)
  runs <- lapply(1:6, function(r) {
    tryCatch(simulate_network(20, fit = edge),
             kelmora_runaway_error = function(e) NULL)
  })
  ended <- !vapply(runs, is.null, NA)
  expect_identical(stability$runs$diverged, !ended)
  expect_true(any(ended) && !all(ended))
  expect_identical(stability$units$silent, c(0, 1, 0))
  expect_identical(stability$silent, 1)
  totals <- unname(vapply(runs[ended], lengths, numeric(3))) / 20
  expect_equal(stability$units$rate, apply(totals, 1L, median))
  expect_equal(stability$units$rate_low, apply(totals, 1L, min))
})

test_that("stability: rates in whole windows and silence over the second half, as counted by hand; short runs are not judged", {
  # A run of 97.35 s in windows of 1.5 s: 64 whole windows, and 1.35 s
  # after them that belongs to none. The same seed draws the same trains
  # from simulate_network().
  set.seed(5)
  stability <- network_stability(use_network, duration = 97.35, repeats = 1,
                                 rate_limit = 1.5, rate_window = 1.5)
  set.seed(5)
  trains <- simulate_network(97.35, fit = use_network, rate_limit = 1.5,
                             rate_window = 1.5)
  starts <- seq(0, by = 1.5, length.out = 64)
  expect_equal(stability$times, starts)
  counted <- vapply(trains, function(train) {
    vapply(starts, function(s) sum(train >= s & train < s + 1.5), 0)
  }, numeric(64))
  expect_identical(stability$runs$diverged, FALSE)
  expect_equal(matrix(stability$rates[, 1, ], 64), unname(counted) / 1.5)
  # Each unit keeps its rate: over the second half it stays above the data's
  # divided by the limit, while its events of the second half over the
  # whole run would fall below it.
  late <- vapply(trains, function(train) sum(train >= 97.35 / 2), 0)
  threshold <- stability$units$data_rate / 1.5
  expect_true(all(late / (97.35 / 2) >= threshold & late / 97.35 < threshold))
  expect_identical(stability$units$silent, c(0, 0, 0))
  # The plot draws the median of each window at its middle.
  grDevices::pdf(NULL)
  # (The first call is plot()'s own, of NA.)
  drawn <- drawn_lines(function() plot(stability, units = "a"))[-1L]
  grDevices::dev.off()
  expect_equal(drawn[[1]]$x, starts + 0.75)
  expect_equal(drawn[[1]]$y, counted[, "a"] / 1.5)

  # Runs of 1 and 5 bins hold a small fraction of an event: too short.
  for (bins in c(1, 5)) {
    set.seed(6)
    short <- network_stability(use_network, duration = bins * 0.002,
                               repeats = 3)
    expect_identical(short$class, "too short", label = bins)
    expect_identical(short$units$class, rep("too short", 3))
    expect_identical(short$units$silent, rep(NA_real_, 3))
    expect_equal(short$units$expected, short$units$data_rate * bins * 0.002)
    printed <- capture.output(print(short))
    expect_match(printed[2], "The runs are too short to judge", fixed = TRUE)
    expect_match(printed[3], sprintf(
      "fewer than the 20 it takes to judge a rate (runs of %s or more would)",
      format(20 / min(short$units$data_rate), digits = 3)), fixed = TRUE)
  }
  # A run shorter than its one window: that window is the run, drawn as a
  # point at the run's middle.
  set.seed(7)
  one <- network_stability(use_network, duration = 1, repeats = 3,
                           rate_window = 2)
  expect_identical(one$times, 0)
  # Its rates are its events over its own length, as the same seed draws
  # them.
  set.seed(7)
  runs <- replicate(3, simulate_network(1, fit = use_network,
                                        rate_window = 2)$a, simplify = FALSE)
  expect_equal(one$rates[1, , "a"], lengths(runs) / 1)
  points <- Filter(function(a) identical(a[[2]], "p") && !anyNA(a[[1]]$y),
                   recorded_calls(function() plot(one, units = "a"), "C_plotXY"))
  expect_equal(points[[1]][[1]]$x, 0.5)
  expect_equal(points[[1]][[1]]$y, median(one$rates[1, , "a"]))
})

test_that("the stability plot's legend lists what its panels drew", {
  explosive <- use_network
  explosive$coefficients[["c", "c"]] <- explosive$coefficients[["c", "c"]] + 2
  set.seed(71)
  stable <- network_stability(use_network, duration = 10, repeats = 2)
  # A limit just above the data's largest window: within the axes, and
  # unit b (not drawn) runs past it in one run.
  tight <- network_stability(use_network, duration = 10, repeats = 2,
                             rate_limit = 1.02)
  # c runs away within its first window: no simulated rate to draw.
  divergent <- network_stability(explosive, duration = 10, repeats = 2)
  expect_identical(tight$runs$unit, c(NA, "b"))
  expect_true(all(divergent$runs$unit == "c" & divergent$runs$time < 0.1))
  expect_true(all(is.na(divergent$rates)))
  drawn <- c("c", "a")
  # Each panel's axis tops out at 1.08 times its highest rate.
  top <- function(x) {
    vapply(drawn, function(u) 1.08 * max(x$data_rates[, u == x$units$unit],
                                         x$rates[, , u], na.rm = TRUE), 0)
  }
  expect_true(all(stable$limits[drawn] > top(stable)))
  expect_true(all(tight$limits[drawn] <= top(tight)))
  cases <- list(
    stable = list(x = stable, legend = c("data", "simulated (median, range)")),
    tight = list(x = tight, legend = c("data", "simulated (median, range)",
                                       "rate limit")),
    divergent = list(x = divergent, legend = c("data", "a run diverged")))
  entries <- c("data", "simulated (median, range)", "rate limit",
               "a run diverged")
  for (name in names(cases)) {
    shown <- drawn_strings(function() plot(cases[[name]]$x, units = drawn))
    expect_identical(intersect(shown, entries), cases[[name]]$legend,
                     label = name)
  }
})

test_that("the rules hold for a network of one unit", {
  one <- fit_network(use_trains["c"], use_basis, 0.002, 0, 60)
  set.seed(68)
  simulated <- simulate_network(60, fit = one)
  expect_named(simulated, "c")
  expect_lt(abs(length(simulated$c) / length(use_trains$c) - 1), 0.1)
  set.seed(68)
  expect_gt(time_rescaling(one)$p_value, 0.05)
  set.seed(68)
  expect_identical(network_stability(one, repeats = 3)$class, "stable")
  one$coefficients[["c", "c"]] <- one$coefficients[["c", "c"]] + 2
  set.seed(68)
  diverging <- network_stability(one, repeats = 3)
  expect_identical(diverging$class, "divergent")
  expect_identical(diverging$units$class, "divergent")
})

test_that("bad arguments for using a network are errors that name them", {
  expect_argument_errors(simulate_network, list(
    not_a_network = list(args = list(10, fit = list()),
                         message = error_message("network_object", "fit")),
    fit_and_baseline = list(args = list(10, c(a = 0), fit = use_network),
                            message = error_message("network_fit_replaces")),
    limit_without_fit = list(args = list(10, c(a = 0),
                                         matrix(list(NULL), 1, 1,
                                                dimnames = list("a", "a")),
                                         0.01, rate_limit = 5),
                             message = error_message("network_rate_with_fit")),
    part_bin = list(args = list(10.001, fit = use_network),
                    message = error_message("network_bins", 0.002)),
    limit_one = list(args = list(10, fit = use_network, rate_limit = 1),
                     message = error_message("rate_limit")),
    window_part_bin = list(args = list(10, fit = use_network,
                                       rate_window = 0.003),
                           message = error_message("rate_window", 0.002)),
    window_too_long = list(args = list(10, fit = use_network,
                                       rate_window = 100),
                           message = error_message("rate_window_length")),
    too_many_events = list(args = list(10, fit = use_network, max_events = 5),
                           message = error_message("network_max_events")),
    # Some 45 events a second: never 200 in one epoch of 1 s, about 450 in
    # the ten together.
    too_many_in_all_epochs = list(
      args = list(fit = use_network, max_events = 200,
                  epochs = data.frame(start = 0:9 * 2, end = 0:9 * 2 + 1)),
      message = error_message("network_max_events")),
    with_epochs = list(args = list(10, fit = use_network,
                                   epochs = data.frame(start = 0, end = 1)),
                       message = error_message("epochs_duration"))))
  expect_argument_errors(network_stability, list(
    not_a_network = list(args = list(use_network$fits[[1]]),
                         message = error_message("network_object", "network")),
    repeats = list(args = list(use_network, repeats = 0),
                   message = error_message("whole_number", "repeats", 1, 1e6))))
  expect_argument_errors(time_rescaling, list(
    network_data = list(args = list(use_network, data = data.frame()),
                        message = error_message("network_rescaling_data"))))
  set.seed(69)
  stability <- network_stability(use_network, duration = 2, repeats = 1)
  expect_argument_errors(function(...) plot(stability, ...), list(
    units = list(args = list(units = "z"),
                 message = error_message("stability_units"))))
})
