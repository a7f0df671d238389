# Epochs (independent trials) through binning, designs, pieces, time
# rescaling and simulation. The reference of every design over epochs is
# the per-epoch calls stacked, each with the epoch's own events and the
# original times.

epoch_fixture <- local({
  # a and b touch, c follows a gap longer than the basis's reach, d holds
  # no events of its own. The bins and the lag grid are binary fractions,
  # so a lag of exactly the reach exists; the epochs start at times that
  # are not, so a design on a shifted clock would round differently.
  width <- 2^-9
  start <- c(0.3, 0.3 + 200 * width, 1.2, 1.6)
  epochs <- data.frame(start = start,
                       end = start + c(200, 200, 150, 100) * width,
                       id = c("a", "b", "c", "d"))
  basis <- lag_basis(max_lag = 15 * width, delta = width, df = 5)
  # A left edge of b and the event exactly the reach before it.
  point <- start[2] + 19 * width
  at_max_lag <- point - 15 * width
  events <- sort(c(0.31, 0.5, 0.68, 0.69, start[2], at_max_lag, 0.9, 1.08,
                   1.23, 1.3, 1.31, 1.45))
  list(epochs = epochs, basis = basis, width = width, events = events,
       other = c(0.35, 0.685, 0.695, 1.25, 1.61), point = point,
       at_max_lag = at_max_lag)
})

# Rows of `x` (a vector or a data frame) inside epoch k, by the same rule
# as the bins: from its start up to its end.
in_epoch <- function(times, epochs, k, closed = FALSE) {
  times >= epochs$start[k] &
    (if (closed) times <= epochs$end[k] else times < epochs$end[k])
}

test_that("bins over epochs are each epoch's bins, with its id and the time since its start", {
  f <- epoch_fixture
  bins <- bin_events(f$events, f$width, epochs = f$epochs)
  expect_named(bins, c("left", "count", "binwidth", "epoch", "time"))
  stacked <- do.call(rbind, lapply(1:4, function(k) {
    b <- bin_events(f$events, f$width, f$epochs$start[k], f$epochs$end[k])
    b$epoch <- f$epochs$id[k]
    b$time <- (seq_len(nrow(b)) - 1) * f$width
    b
  }))
  rownames(stacked) <- NULL
  # The bins keep their epochs, for the designs built on them.
  expect_equal(attr(bins, "kelmora_epochs"), f$epochs)
  attr(stacked, "kelmora_epochs") <- attr(bins, "kelmora_epochs")
  expect_identical(bins, stacked)
  # Events in any order are binned alike.
  expect_identical(bin_events(rev(f$events), f$width, epochs = f$epochs), bins)
  # The event at the shared boundary of a and b is b's.
  expect_identical(bins$count[bins$epoch == "b"][1], 1L)
  expect_identical(sum(bins$count[bins$epoch == "d"]), 0L)
  # Without ids, the epochs are numbered by row.
  plain <- bin_events(f$events, f$width, epochs = f$epochs[c("start", "end")])
  expect_identical(plain$epoch, rep(1:4, c(200, 200, 150, 100)))
})

test_that("a design over epochs is the per-epoch designs stacked, to the bit", {
  f <- epoch_fixture
  basis <- f$basis
  # The precondition of the edge case: the lag is exactly the reach.
  expect_identical(f$point - f$at_max_lag, 15 * basis$delta)
  bins <- bin_events(f$events, f$width, epochs = f$epochs)
  histories <- list(self = f$events, other = f$other)
  X <- history_matrix(bins$left, basis, histories, epochs = f$epochs)
  x <- sin(bins$left * 30)
  Xc <- history_matrix(bins$left, basis, x, type = "continuous",
                       epochs = f$epochs)
  stacked <- stacked_c <- NULL
  for (k in 1:4) {
    at <- bins$left[bins$epoch == f$epochs$id[k]]
    own <- lapply(histories, function(h) h[in_epoch(h, f$epochs, k)])
    stacked <- rbind(stacked, history_matrix(at, basis, own))
    stacked_c <- rbind(stacked_c, history_matrix(
      at, basis, x[bins$epoch == f$epochs$id[k]], type = "continuous"))
  }
  expect_identical(X, stacked)
  expect_identical(Xc, stacked_c)
  # The event exactly the reach back is history of its point.
  row <- which(bins$left == f$point)
  expect_identical(unname(X[row, 1:5]),
                   unname(history_matrix(f$point, basis,
                                         c(f$epochs$start[2], f$at_max_lag))[1, ]))
  expect_false(identical(unname(X[row, 1:5]),
                         unname(history_matrix(f$point, basis,
                                               f$epochs$start[2])[1, ])))
  expect_true(any(X[row, 1:5] != 0))
  # The single call sees a's last events from b's first points; over
  # epochs they do not.
  whole <- history_matrix(bins$left, basis, histories)
  b_rows <- which(bins$epoch == "b")
  expect_false(identical(whole[b_rows, ], X[b_rows, ]))
  # Where a gap exceeds the reach and holds no events, the epochs change
  # nothing: the kernel ran on the original times, not on a shifted clock.
  later <- bins$epoch %in% c("c", "d")
  expect_identical(X[later, ], whole[later, ])
  # The epoch without events has a zero design.
  expect_true(all(X[bins$epoch == "d", 1:5] == 0))
  # history_columns() passes the epochs on, given or kept by the bins
  # (through rows taken and columns added): a's last events are never
  # history of b's first bins.
  cols <- history_columns(bins, bins$left, basis, histories,
                          epochs = f$epochs)
  expect_identical(unname(plain(cols$other)), unname(stacked[, 6:10]))
  bins$x <- x
  for (rows in list(bins, bins[bins$epoch != "d", ])) {
    kept <- history_columns(rows, rows$left, basis, histories)
    expect_identical(unname(plain(kept$self)),
                     unname(stacked[bins$left %in% rows$left, 1:5]))
  }
  # Rows that lost their epochs (subset() drops them) but keep the column
  # are refused without `epochs`.
  expect_argument_errors(history_columns, list(
    lost_epochs = list(args = list(subset(bins, epoch != "d"),
                                   bins$left[bins$epoch != "d"], basis,
                                   histories),
                       message = error_message("epochs_unknown", "data"))))
})

test_that("pieces over epochs are each epoch's pieces from its own events", {
  f <- epoch_fixture
  basis <- f$basis
  pieces <- event_pieces(f$events, basis, f$events, epochs = f$epochs)
  expect_true(isTRUE(attr(pieces, "kelmora_pieces")))
  stacked <- NULL
  for (k in 1:4) {
    own <- f$events[in_epoch(f$events, f$epochs, k, closed = TRUE)]
    p <- event_pieces(own, basis, own, f$epochs$start[k], f$epochs$end[k])
    p$epoch <- rep(f$epochs$id[k], nrow(p))
    p$time <- p$point - f$epochs$start[k]
    stacked <- rbind(stacked, p)
  }
  # Pieces are numbered -1, -2, ... over all epochs.
  row.names(stacked) <- -seq_len(nrow(stacked))
  expect_equal(attr(pieces, "kelmora_epochs"), f$epochs)
  attr(stacked, "kelmora_epochs") <- attr(pieces, "kelmora_epochs")
  expect_identical(pieces, stacked)
  # The epoch without events is one piece; the exposures cover the epochs.
  expect_identical(sum(pieces$epoch == "d"), 1L)
  expect_equal(as.vector(tapply(pieces$exposure, pieces$epoch, sum)),
               f$epochs$end - f$epochs$start)
  X <- history_matrix(pieces$point, basis, f$events, epochs = f$epochs)
  expect_identical(X[pieces$epoch == "c", ],
                   history_matrix(pieces$point[pieces$epoch == "c"], basis,
                                  f$events[f$events >= 1.2 & f$events < 1.5]))
})

test_that("epochs that touch up to rounding are touching, not overlapping", {
  # s + 0.1 and the next s differ by 4.4e-16 at some of these boundaries.
  s <- seq(0, by = 0.1, length.out = 100)
  epochs <- data.frame(start = s, end = s + 0.1)
  overlapping <- which(epochs$end[-100] > epochs$start[-1])
  expect_gt(length(overlapping), 0)
  # Events on those boundaries lie in both epochs as written: each is
  # counted once, in the later epoch, whose start it is.
  boundaries <- epochs$start[overlapping + 1L]
  events <- c(seq(0.0005, 9.9995, by = 0.001), boundaries)
  bins <- bin_events(events, 0.002, epochs = epochs)
  # Two of the regular events and the boundary's.
  expect_identical(bins$count[match(boundaries, bins$left)],
                   rep(3L, length(boundaries)))
  # 50 bins per epoch, and every event counted once.
  expect_identical(as.vector(table(bins$epoch)), rep(50L, 100))
  expect_identical(sum(bins$count), length(events))
  # An overlap beyond rounding is refused, naming the row and the amount.
  expect_error(bin_events(events, 0.002,
                          epochs = data.frame(start = c(0, 0.09), end = c(0.1, 0.2))),
               "row 2 starts at 0.09, 0.01 before row 1 ends at 0.1",
               fixed = TRUE, class = "kelmora_argument_error")
})

test_that("epochs are refused with the rule they break, points outside them with `points`", {
  f <- epoch_fixture
  bins_with <- function(epochs) bin_events(f$events, f$width, epochs = epochs)
  rule <- function(text) error_message("epochs_rule", text)
  expect_argument_errors(bins_with, list(
    not_a_frame = list(args = list(list(start = 0, end = 1)),
                       message = rule("be a data frame with columns `start` and `end`")),
    empty = list(args = list(f$epochs[0, ]),
                 message = rule("have at least one row")),
    infinite = list(args = list(data.frame(start = 0, end = Inf)),
                    message = rule("have finite numbers in `start` and `end`")),
    reversed = list(args = list(data.frame(start = c(0, 2), end = c(1, 2))),
                    message = rule("have `start < end` in every row")),
    unsorted = list(args = list(f$epochs[c(2, 1, 3), ]),
                    message = rule("have its rows sorted by `start`")),
    overlapping = list(args = list(data.frame(start = c(0, 0.5), end = c(1, 2))),
                       message = rule("have epochs that do not overlap (each `start` at or after the previous `end`): row 2 starts at 0.5, 0.5 before row 1 ends at 1")),
    repeated_id = list(args = list(data.frame(start = c(0, 1), end = c(1, 2),
                                              id = c(1, 1))),
                       message = rule("have unique, non-missing values in `id`")),
    partial_bin = list(args = list(data.frame(start = c(0, 1), end = c(1, 1.0031))),
                       message = error_message("epochs_bins", 2L, 1.0031 - 1, f$width))))
  expect_argument_errors(bin_events, list(
    too_many_bins = list(args = list(f$events, 1,
                                     epochs = data.frame(start = c(0, 2^30),
                                                         end = c(2^30, 2^31))),
                         message = error_message("epochs_too_many_bins")),
    with_range = list(args = list(f$events, f$width, 0, 2, epochs = f$epochs),
                      message = error_message("epochs_bin_range"))))
  expect_argument_errors(event_pieces, list(
    with_range = list(args = list(f$events, f$basis, f$events, from = 0,
                                  epochs = f$epochs),
                      message = error_message("epochs_piece_range"))))
  # In the gap between c and d, before the first epoch, after the last.
  for (outside in c(1.55, 0.1, 1.9)) {
    expect_argument_errors(history_matrix, list(
      outside = list(args = list(sort(c(0.4, outside)), f$basis, f$events,
                                 epochs = f$epochs),
                     message = error_message("outside_epochs", "points",
                                             format(outside, digits = 15)))))
  }
  # Points out of order are refused as without epochs, also when each of
  # them lies in an epoch of its own.
  expect_argument_errors(history_matrix, list(
    unsorted_points = list(args = list(c(1.3, 0.4), f$basis, f$events,
                                       epochs = f$epochs),
                           message = error_message("ascending", "points")),
    # A covariate of more values than points is not cut to the points.
    continuous_wrong_length = list(args = list(c(0.35, 0.4), f$basis, 1:3,
                                               type = "continuous",
                                               epochs = f$epochs),
                                   message = error_message("same_length",
                                                           "history"))))
  # An epoch's end is its own (c ends before a gap): the point there sees
  # c's events alone.
  end_c <- f$epochs$end[3]
  at_end <- history_matrix(c(0.4, end_c), f$basis, f$events,
                           epochs = f$epochs)
  c_events <- f$events[in_epoch(f$events, f$epochs, 3, closed = TRUE)]
  expect_identical(unclass(at_end)[2, ],
                   unclass(history_matrix(end_c, f$basis, c_events))[1, ])
  expect_argument_errors(simulate_point_process, list(
    duration = list(args = list(2, log(10), epochs = f$epochs),
                    message = error_message("epochs_duration"))))
})

# A refractory neuron over 60 trials of 2 s (with gaps between them), from
# the binned model of a fit, so that the right binned model holds exactly.
trial_fixture <- local({
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
  epochs <- data.frame(start = (0:59) * 2.5, end = (0:59) * 2.5 + 2)
  set.seed(21)
  original <- simulate_point_process(
    baseline = log(40), filter = function(lag) -4 * exp(-lag / 0.006),
    max_lag = 0.03, epochs = epochs)
  binned <- function(events) {
    bins <- bin_events(events, 0.002, epochs = epochs)
    bins$X <- history_matrix(bins$left, basis, events, epochs = epochs)
    bins
  }
  truth <- glm(count ~ X + offset(log(binwidth)), family = poisson,
               data = binned(original))
  set.seed(22)
  events <- simulate_point_process(fit = truth, basis = basis,
                                   epochs = epochs)
  list(basis = basis, epochs = epochs, truth = truth, events = events,
       bins = binned(events), binned = binned)
})

test_that("per-trial time rescaling rejects a model without history of a refractory neuron and accepts the right one", {
  bins <- trial_fixture$bins
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
  flat <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
  set.seed(3)
  right <- time_rescaling(fit)
  set.seed(3)
  wrong <- time_rescaling(flat)
  # Over seeds 21 to 28 of the trains the right model stayed below 0.7
  # bands and the flat one above 5.
  expect_lt(right$statistic, right$band)
  expect_gt(right$p_value, 0.01)
  expect_lt(wrong$p_value, 0.001)
  # Each trial binned on its own clock and stacked: the times repeat.
  # Without the epoch column the rows are refused; with it, the rescaling
  # is that of the rows on one clock, whatever their order.
  local_rows <- bins
  local_rows$left <- local_rows$time
  local_rows$epoch <- NULL
  expect_argument_errors(time_rescaling, list(
    interleaved = list(args = list(flat, data = local_rows),
                       message = error_message("interleaved_rows", "`data`",
                                               "left"))))
  local_rows$epoch <- bins$epoch
  shuffled <- local_rows[sample(nrow(local_rows)), ]
  set.seed(3)
  expect_identical(time_rescaling(flat, data = shuffled)$intervals,
                   wrong$intervals)
  twice <- rbind(bins[1:10, ], bins[10, ])
  expect_argument_errors(time_rescaling, list(
    repeated = list(args = list(flat, data = twice),
                    message = error_message("epoch_repeats", "`data`",
                                            "left"))))
})

test_that("trials are joined end to end, a trial's remainder carried into the next one's first interval", {
  # A constant rate: each interval is the rate times the rows it spans.
  rows <- data.frame(epoch = rep(c(2, 1), c(6, 5)),
                     left = c(0:5, 10:14), binwidth = 1,
                     count = c(0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0))
  fit <- glm(count ~ 1 + offset(log(binwidth)), family = poisson,
             data = rows)
  rate <- 3 / 11
  check <- time_rescaling(fit, correction = "none", data = rows[11:1, ])
  # Epoch 2 comes first in time: the rows since its start, then since its
  # previous event; then epoch 2's last row and epoch 1's first 3 rows.
  # Only the 2 rows after the last event are censored.
  expect_equal(check$intervals, rate * c(2, 3, 4))
  expect_identical(check$trials, 2L)
  # Trials without events are part of the joined time; rows of which no
  # trial holds an event, or with a trial of one bin, are refused.
  quiet <- rbind(rows, data.frame(epoch = 3, left = 20:23, binwidth = 1,
                                  count = 0))
  expect_equal(time_rescaling(fit, correction = "none", data = quiet)$intervals,
               rate * c(2, 3, 4))
  single <- rbind(rows, data.frame(epoch = 3, left = 20, binwidth = 1,
                                   count = 0))
  silent <- transform(rows, count = 0)
  expect_argument_errors(time_rescaling, list(
    one_bin = list(args = list(fit, data = single),
                   message = error_message("one_bin_trial", "`data`", 3L)),
    no_event = list(args = list(fit, data = silent),
                    message = error_message("no_event", "`data`"))))
})

test_that("rescaling is calibrated on many short trials, whatever their length", {
  # A constant 15 Hz process on 1000 trials of 0.2 s (3 events a trial),
  # fitted by its right model. Censoring each trial's last interval
  # rejected it at 0.05 in 40 of 40 runs, with p-values near 0; joined,
  # 1 of these 30 runs falls below 0.05, and 6 would be a 1 in 300 event
  # for a calibrated test.
  epochs <- data.frame(start = (0:999) * 0.3, end = (0:999) * 0.3 + 0.2)
  p_values <- vapply(1:30, function(seed) {
    set.seed(seed)
    trial <- rep(1:1000, rpois(1000, 3))
    events <- sort(epochs$start[trial] + runif(length(trial), 0, 0.2))
    bins <- bin_events(events, 0.005, epochs = epochs)
    fit <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
    time_rescaling(fit)$p_value
  }, 0)
  expect_lte(sum(p_values < 0.05), 5)
  expect_gt(median(p_values), 0.25)
})

test_that("joined short trials keep the power to reject a refractory neuron fitted without history", {
  # 400 trials of 0.2 s, 5 to 6 events each, a refractory period of about
  # 10 ms: the flat fit is rejected outright, the history fit is not.
  epochs <- data.frame(start = (0:399) * 0.3, end = (0:399) * 0.3 + 0.2)
  set.seed(5)
  events <- simulate_point_process(
    baseline = log(40), filter = function(lag) -4 * exp(-lag / 0.006),
    max_lag = 0.03, epochs = epochs)
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
  bins <- bin_events(events, 0.002, epochs = epochs)
  bins$X <- history_matrix(bins$left, basis, events, epochs = epochs)
  flat <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
  set.seed(1)
  expect_lt(time_rescaling(flat)$p_value, 1e-6)
  set.seed(1)
  expect_gt(time_rescaling(fit)$p_value, 0.05)
})

test_that("fits over epochs check, score and give the intensity on epoch rows", {
  f <- trial_fixture
  bins <- f$bins
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
  first <- bins$epoch <= 30
  rate <- conditional_intensity(fit, bins$left[!first], f$basis, f$events,
                                epochs = f$epochs)
  expect_equal(rate, unname(fitted(fit)[!first]) / 0.002)
  score <- held_out_score(fit, bins[!first, ])
  expect_equal(score$log_lik,
               sum(dpois(bins$count[!first], fitted(fit)[!first], log = TRUE)))
  # Trials back to back: the first bins of a trial see none of the events
  # that end the one before.
  touching <- data.frame(start = (0:19) * 2, end = (0:19) * 2 + 2)
  set.seed(23)
  events <- simulate_point_process(fit = f$truth, basis = f$basis,
                                   epochs = touching)
  rows <- bin_events(events, 0.002, epochs = touching)
  rows$X <- history_matrix(rows$left, f$basis, events, epochs = touching)
  joined <- glm(count ~ X + offset(log(binwidth)), family = poisson,
                data = rows)
  expect_equal(conditional_intensity(joined, rows$left, f$basis, events,
                                     epochs = touching),
               unname(fitted(joined)) / 0.002)
  expect_argument_errors(conditional_intensity, list(
    outside = list(args = list(fit, c(0.5, 2.2), f$basis, f$events,
                               epochs = f$epochs),
                   message = error_message("outside_epochs", "times", "2.2"))))
  # Pieces over epochs rescale exactly, with the intervals restarting.
  pieces <- event_pieces(f$events, f$basis, f$events, epochs = f$epochs)
  pieces$X <- history_matrix(pieces$point, f$basis, f$events,
                             epochs = f$epochs)
  exact <- glm(count ~ X + offset(log(exposure)), family = poisson,
               data = pieces)
  expect_identical(time_rescaling(exact)$events, sum(pieces$count))
  # A gam keeps no `epoch` column: its own rows would join the trials, so
  # they are refused; given as `data`, they rescale as the glm's do. The
  # data frame is put in the call: mgcv looks a name up in the global
  # environment only, where a script's fit finds it.
  skip_if_not_installed("mgcv")
  gam_fit <- eval(bquote(mgcv::gam(count ~ X + offset(log(binwidth)),
                                   family = poisson, data = .(bins))))
  # Trials stacked each on its own clock, without an epoch column: no
  # time order, refused as a glm's rows are.
  stacked <- bins
  stacked$left <- stacked$time
  stacked$epoch <- NULL
  stacked_fit <- eval(bquote(mgcv::gam(count ~ offset(log(binwidth)),
                                       family = poisson, data = .(stacked))))
  expect_argument_errors(time_rescaling, list(
    gam_epochs = list(args = list(gam_fit),
                      message = error_message("gam_epochs")),
    gam_stacked = list(args = list(stacked_fit),
                       message = error_message("interleaved_rows", "`fit`",
                                               "left"))))
  set.seed(3)
  from_data <- time_rescaling(gam_fit, data = bins)
  set.seed(3)
  expect_equal(from_data$intervals, time_rescaling(fit)$intervals,
               tolerance = 1e-6)
})

test_that("each epoch is simulated on its own from an empty history, and one seed gives one result", {
  epochs <- data.frame(start = c(1.05, 3.1, 4), end = c(2.05, 3.6, 4.75))
  h <- function(lag) -3 * exp(-lag / 0.01)
  stimulus <- c(0, 1.5, -1)
  one <- function(duration) {
    simulate_point_process(duration, log(30), h, max_lag = 0.05,
                           stimulus = stimulus, stimulus_step = 0.25)
  }
  set.seed(8)
  trains <- simulate_point_process(baseline = log(30), filter = h,
                                   max_lag = 0.05, stimulus = stimulus,
                                   stimulus_step = 0.25, epochs = epochs)
  set.seed(8)
  by_hand <- unlist(lapply(1:3, function(k) {
    epochs$start[k] + one(epochs$end[k] - epochs$start[k])
  }))
  expect_identical(trains, by_hand)
  expect_true(all(findInterval(trains, epochs$start) ==
                    findInterval(trains, epochs$end) + 1L))
  # A network of one unit is the single process, epoch by epoch too.
  set.seed(8)
  network <- simulate_network(
    baseline = c(u = log(30)),
    filters = matrix(list(h), 1, 1, dimnames = list("u", "u")),
    max_lag = 0.05, epochs = epochs)
  set.seed(8)
  alone <- simulate_point_process(baseline = log(30), filter = h,
                                  max_lag = 0.05, epochs = epochs)
  expect_identical(network$u, alone)
  # `max_events` bounds the epochs together: about 100 events in each of
  # 10 epochs (never 500 in one), about 1000 in all.
  ten <- data.frame(start = 0:9, end = 0:9 + 0.5)
  expect_argument_errors(simulate_point_process, list(
    point_process = list(args = list(baseline = log(200), epochs = ten,
                                     max_events = 500),
                         message = error_message("max_events_exceeded"))))
  expect_argument_errors(simulate_network, list(
    network = list(args = list(baseline = c(u = log(200)),
                               filters = matrix(list(NULL), 1, 1,
                                                dimnames = list("u", "u")),
                               max_lag = 0.05, epochs = ten, max_events = 500),
                   message = error_message("max_events_exceeded"))))
  # A binned fit simulated over epochs: the same seed, the same train, and
  # the same refit.
  f <- trial_fixture
  again <- lapply(1:2, function(i) {
    set.seed(9)
    simulate_point_process(fit = f$truth, basis = f$basis, epochs = f$epochs)
  })
  expect_identical(again[[1]], again[[2]])
  epoch_of <- findInterval(again[[1]], f$epochs$start)
  expect_true(all(again[[1]] < f$epochs$end[epoch_of]))
  refit <- lapply(again, function(events) {
    coef(glm(count ~ X + offset(log(binwidth)), family = poisson,
             data = f$binned(events)))
  })
  expect_identical(refit[[1]], refit[[2]])
})
