# Epochs (trials): independent stretches of one recording, each a data
# frame row with `start` and `end`. Every function that takes `epochs`
# reads them here, maps its points to them here and splits its histories
# here, so that two trials are never mixed and every function draws the
# same boundaries.
#
# The rule: an event is history only for points of its own epoch, at or
# after the epoch's start. A design over epochs is, to the bit, the
# per-epoch designs stacked: the kernel is called epoch by epoch with the
# original times (never on a shifted clock, whose rounding would move
# events across the edge of the support).

# Validates `epochs` and returns a data frame with the doubles `start` and
# `end` and the `id` of each epoch (the `id` column, or the row number).
check_epochs <- function(epochs, arg = "epochs") {
  fail <- function(rule) stop_arg(sprintf("`%s` must %s.", arg, rule))
  if (!is.data.frame(epochs) || !all(c("start", "end") %in% names(epochs))) {
    fail("be a data frame with columns `start` and `end`")
  }
  if (nrow(epochs) == 0L) fail("have at least one row")
  start <- epochs$start
  end <- epochs$end
  if (!is.numeric(start) || !is.numeric(end) || is.matrix(start) ||
      is.matrix(end) || !all(is.finite(start)) || !all(is.finite(end))) {
    fail("have finite numbers in `start` and `end`")
  }
  if (!all(start < end)) fail("have `start < end` in every row")
  n <- length(start)
  if (n > 1L && is.unsorted(start)) fail("have its rows sorted by `start`")
  # Epochs may touch (one ends where the next starts) but not overlap.
  # Touching epochs written in decimals (end = s + 0.1, the next start
  # s + 0.1 computed otherwise) miss each other by rounding: an overlap
  # within a relative 1e-9 of the shorter epoch (the tolerance of whole
  # numbers of bins), or within a few units in the last place of the
  # boundary, is a touch, and the earlier epoch is made to end where the
  # next starts, so that no event or bin belongs to both.
  if (n > 1L) {
    overlap <- end[-n] - start[-1L]
    shorter <- pmin(end[-n] - start[-n], end[-1L] - start[-1L])
    touch <- overlap > 0 &
      overlap <= pmax(1e-9 * shorter, 8 * .Machine$double.eps * abs(start[-1L]))
    if (any(overlap > 0 & !touch)) {
      k <- which(overlap > 0 & !touch)[1L]
      fail(sprintf("have epochs that do not overlap (each `start` at or after the previous `end`): row %d starts at %s, %s before row %d ends at %s",
                   k + 1L, format(start[k + 1L], digits = 15L),
                   format(overlap[k], digits = 3L), k,
                   format(end[k], digits = 15L)))
    }
    end[-n][touch] <- start[-1L][touch]
  }
  id <- if ("id" %in% names(epochs)) epochs$id else seq_len(n)
  if (is.factor(id)) id <- as.character(id)
  if (!is.atomic(id) || is.matrix(id) || anyNA(id) || anyDuplicated(id)) {
    fail("have unique, non-missing values in `id`")
  }
  data.frame(start = as.double(start), end = as.double(end), id = id,
             stringsAsFactors = FALSE)
}

# Rows built on epochs (bin_events() and event_pieces() with `epochs`)
# keep them as an attribute, which `[` and `$<-` keep, so that the designs
# built on the rows later follow the same trials without being told again.
trial_rows <- function(rows, epochs) {
  attr(rows, "kelmora_epochs") <- epochs
  rows
}

# The epochs of the rows `data`, for a function that builds designs on
# them: `epochs` when given (checked), else those the rows keep. Rows with
# an `epoch` column whose epochs are known neither way are refused: a
# design built on them would carry each trial's last events into the
# next trial.
trial_epochs <- function(data, epochs = NULL, arg = "data") {
  if (!is.null(epochs)) return(check_epochs(epochs))
  kept <- attr(data, "kelmora_epochs")
  if (!is.null(kept)) return(kept)
  if (!is.null(data[["epoch"]])) {
    stop_arg(sprintf("`%s` has an `epoch` column (trials) but no epochs of its own: give them as `epochs` (one epoch over a continuous recording), so that no trial's events are history of the next.",
                     arg))
  }
  NULL
}

# The epoch (row of `epochs`, checked) of each point, points ascending. A
# point belongs to the epoch with `start <= point <= end` (an epoch's pieces
# end at its end); where two epochs touch, a point on the shared boundary
# belongs to the later one, whose start it is.
epoch_of_points <- function(points, epochs, arg = "points") {
  k <- findInterval(points, epochs$start)
  inside <- k >= 1L
  inside[inside] <- points[inside] <= epochs$end[k[inside]]
  if (!all(inside)) {
    stop_arg(sprintf("`%s` must lie within the epochs: %s is outside every epoch of `epochs`.",
                     arg, format(points[which(!inside)[1L]], digits = 15L)))
  }
  k
}

# The rows of each epoch that holds points: a list of index vectors, named
# by epoch row, for points mapped by epoch_of_points() (ascending points
# and sorted epochs, so each epoch's rows are contiguous).
epoch_rows <- function(k) {
  runs <- rle(k)
  last <- cumsum(runs$lengths)
  first <- last - runs$lengths + 1L
  stats::setNames(Map(seq.int, first, last), runs$values)
}

# The events of ascending `events` that belong to epoch `k`: those from its
# start to its end. Events outside every epoch belong to none.
epoch_events <- function(events, epochs, k) {
  first <- findInterval(epochs$start[k], events, left.open = TRUE) + 1L
  last <- findInterval(epochs$end[k], events)
  if (last < first) events[0L] else events[first:last]
}

# The design of one history over epochs: fill(rows, history) computes the
# rows of one epoch from that epoch's own history, and the blocks are
# written into one result. For a continuous history the values are split
# with their points; for event times, by the epochs' bounds.
epoch_stacked <- function(points, history, epochs, continuous, width, fill) {
  k <- epoch_of_points(points, epochs)
  X <- NULL
  for (rows in epoch_rows(k)) {
    own <- if (continuous) {
      history[rows]
    } else {
      epoch_events(history, epochs, k[rows[1L]])
    }
    block <- fill(points[rows], own)
    if (is.null(X)) X <- matrix(0, length(points), ncol(block))
    X[rows, ] <- block
  }
  if (is.null(X)) X <- matrix(0, 0L, width)
  X
}

# The threads of one epoch's kernel call. Waking the threads of a call
# costs more than a short epoch's rows (10 to 20 ms for 15 threads on a
# busy machine, against 0.1 ms for 2000 rows on one), and a design of many
# epochs makes one call per epoch: one thread per 10^4 rows. The result
# does not depend on it.
epoch_threads <- function(rows, threads) {
  as.integer(max(1, min(threads, rows %/% 10000)))
}

# The rows of `data` in time order epoch by epoch, for the functions that
# walk through the rows in time (time rescaling): `order`, and `first`,
# whether each row so ordered starts an epoch. The time is the column `left`
# or `point`; the epoch the column `epoch`. Times that repeat within one
# epoch (or in rows without an epoch column, where they are rows of several
# trials) admit no time order.
epoch_time_order <- function(data, arg) {
  time <- NULL
  for (column in c("left", "point")) {
    candidate <- data[[column]]
    if (is.numeric(candidate) && !is.matrix(candidate)) {
      time <- candidate
      break
    }
  }
  epoch <- data[["epoch"]]
  if (is.null(time)) {
    n <- nrow(data)
    first <- logical(n)
    if (is.null(epoch)) {
      first[1L] <- TRUE
      return(list(order = seq_len(n), first = first))
    }
    # Without a time column the rows of each epoch are taken in the order
    # they come.
    group <- match(epoch, unique(epoch))
    time_order <- order(group)
    g <- group[time_order]
    return(list(order = time_order, first = c(TRUE, g[-1L] != g[-n])))
  }
  if (is.null(epoch)) {
    if (anyDuplicated(time)) {
      stop_arg(sprintf("The rows of %s repeat times in `%s` and have no `epoch` column: they are rows of several trials, which cannot be put in one time order. Give each row its epoch (bin_events(epochs = ) adds the column `epoch`).",
                       arg, column))
    }
    time_order <- order(time)
    first <- logical(length(time))
    first[1L] <- TRUE
    return(list(order = time_order, first = first))
  }
  if (anyNA(epoch)) {
    stop_arg(sprintf("The rows of %s must have no NA in their `epoch` column.",
                     arg))
  }
  # Epochs in the order of their first time (on one clock, their order in
  # time), then of their values (rows on each trial's own clock), so that
  # the result does not depend on the order of the rows.
  group <- match(epoch, unique(epoch))
  earliest <- vapply(split(time, group), min, 0)[group]
  time_order <- order(earliest, epoch, time)
  g <- group[time_order]
  n <- length(g)
  first <- c(TRUE, g[-1L] != g[-n])
  t <- time[time_order]
  if (any(!first[-1L] & t[-1L] == t[-n])) {
    stop_arg(sprintf("The rows of %s repeat a time in `%s` within one epoch.",
                     arg, column))
  }
  list(order = time_order, first = first)
}

# The columns of the epochs (lists of the same plain columns) stacked,
# column by column: data frames per epoch and rbind() cost far more with
# thousands of trials.
stack_rows <- function(frames) {
  columns <- lapply(names(frames[[1L]]), function(column) {
    unlist(lapply(frames, `[[`, column), use.names = FALSE)
  })
  stats::setNames(columns, names(frames[[1L]]))
}

# Simulates each epoch independently, from an empty history:
# simulate(length, max_events) draws the trains (a list, one per unit) on
# [0, length), and they are moved to the epoch's start, so that the times
# are on the original clock and a stimulus is read in time since the
# epoch's start. One stream of random numbers runs through the epochs in
# order, so one seed gives one result; `max_events` bounds all epochs
# together.
simulate_epochs <- function(epochs, max_events, simulate) {
  drawn <- 0
  per_epoch <- vector("list", nrow(epochs))
  for (k in seq_len(nrow(epochs))) {
    trains <- simulate(epochs$end[k] - epochs$start[k], max_events - drawn)
    drawn <- drawn + sum(lengths(trains))
    per_epoch[[k]] <- lapply(trains, function(t) epochs$start[k] + t)
  }
  lapply(seq_along(per_epoch[[1L]]), function(u) {
    unlist(lapply(per_epoch, `[[`, u), use.names = FALSE)
  })
}

# `epochs` in place of `duration`, for the simulations.
check_duration_or_epochs <- function(duration_missing, epochs) {
  if (is.null(epochs)) return(NULL)
  if (!duration_missing) {
    stop_arg("`duration` goes without `epochs`: the epochs give the simulated stretches.")
  }
  check_epochs(epochs)
}

# The number of bins of a simulated `duration`, bins of width `binwidth`;
# `whose` ("fit" or "network") names those bins in the refusal.
simulated_bins <- function(duration, binwidth, whose) {
  check_number(duration, "duration", positive = TRUE)
  whole_steps(duration, binwidth, "duration",
              sprintf("`duration` must be a whole number of the %s's bins (width %g).",
                      whose, binwidth))
}

# The bins of a simulation, in stretches simulated one after the other,
# each from an empty history of its own: one stretch [0, duration), or one
# per epoch (`epochs` checked). Each stretch has its bins' indices among
# all the simulated bins (`rows`, NULL for the one stretch, whose bins are
# all of them in order), a function giving the left edges of its bins by
# their index within it (`left`: computed as asked, so that a long
# duration holds no vector of them), its number of bins (`n`) and its end.
# An epoch ends at its `end`; the one stretch at `duration`, or with
# `end_on_grid` at its last bin's right edge, n * binwidth, which may
# differ from `duration` in the last bits.
simulated_stretches <- function(duration, binwidth, epochs, whose,
                                end_on_grid = FALSE) {
  if (is.null(epochs)) {
    n_bins <- simulated_bins(duration, binwidth, whose)
    # The left edges exactly as bin_events(from = 0) has them, so that the
    # simulated train binned again has the same bins and designs.
    return(list(list(rows = NULL, n = n_bins,
                     end = if (end_on_grid) n_bins * binwidth else duration,
                     left = function(i) (i - 1) * binwidth)))
  }
  # The bins of every epoch exactly as bin_events(epochs = ) has them.
  epoch_bins <- bin_events(numeric(0), binwidth, epochs = epochs)
  bins_of <- unname(split(seq_len(nrow(epoch_bins)),
                          factor(epoch_bins$epoch, levels = epochs$id)))
  lapply(seq_along(bins_of), function(k) {
    rows <- bins_of[[k]]
    edges <- epoch_bins$left[rows]
    list(rows = rows, n = length(rows), end = epochs$end[k],
         left = function(i) edges[i])
  })
}
