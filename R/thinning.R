# Exact thinning of a population of units: simulate_point_process()'s
# process, and simulate_network()'s for a network of one unit (larger
# networks run simulate_network_thinning() below, whose work does not grow
# with the square of the units).
#
# `filters` is a K x K list-matrix whose entry [i, j] describes the filter
# by which unit j's events change unit i's log intensity, as
# simulation_filter() returns it (NULL, or `at` NULL, for none); `labels`
# names each filter in the errors. `stimulus_term` is a term shared by every
# unit, in the blocks of simulation_stimulus(). Returns a list of K
# ascending vectors of event times.
#
# Time advances in segments. At the start of a segment every unit's
# intensity gets a bound valid until the segment's end: each event within
# reach adds the largest value its filter takes over the lags the segment
# spans, read from a table of maxima over windows of the filter's grid.
# Candidates are drawn at the total rate of the bounds; a rejected one
# leaves the bounds as they are, an accepted one (or the segment's end)
# starts a new segment. Short segments keep the bounds tight where filters
# change fast, as a refractory period does, at the cost of one bound per
# segment.
simulate_thinning <- function(duration, baseline, filters, labels,
                              stimulus_term, max_events) {
  K <- length(baseline)
  present <- matrix(vapply(filters, function(f) !is.null(f$at), NA), K, K)
  reach <- matrix(0, K, K)
  reach[present] <- vapply(filters[present], function(f) f$max_lag, 0)
  # Segments last at most a third of the shortest reach, and as little as a
  # 768th of it where the bounds' rate is high: a segment is meant to hold a
  # few candidates, since a longer one loosens the bound of every event in
  # reach (after a refractory period's dip, its rebound), and a shorter one
  # costs a bound. Measured on one unit, five coupled ones and an explosive
  # chain of 20.
  longest_window <- if (any(present)) min(reach[present]) / 3 else Inf
  windows <- longest_window / 2^(0:8)
  # An event of unit j is kept while it is within the longest reach of its
  # filters; beyond a filter's own reach its tables read 0.
  sender_reach <- apply(reach, 2L, max)
  tables <- matrix(list(NULL), K, K)
  for (k in which(present)) {
    tables[[k]] <- lapply(windows, window_maxima, filter = filters[[k]],
                          longest = sender_reach[col(reach)[k]])
  }
  rate <- sum(exp(baseline))
  senders <- lapply(seq_len(K), function(i) which(present[i, ]))
  receivers <- lapply(seq_len(K), function(j) which(present[, j]))
  events <- rep(list(double(1024L)), K)
  n <- integer(K)
  oldest <- rep(1L, K)   # each unit's first event that may still be in reach
  drawn <- 0
  block <- 1L            # stimulus block that holds the current time
  # A candidate step below the resolution of the times on [0, duration)
  # would leave time creeping forward by the smallest doubles: the bound is
  # then too large for the event times to resolve.
  log_resolution <- log(duration * .Machine$double.eps)
  rexp <- stats::rexp
  runif <- stats::runif
  t <- 0
  while (t < duration) {
    # A new segment from t.
    while (t >= stimulus_term$end[block]) block <- block + 1L
    log_bound <- baseline + stimulus_term$max[block]
    # The window that holds about two candidates at the last rate.
    level <- if (rate > 0) {
      min(max(ceiling(log2(longest_window * rate / 2)), 0), 8) + 1
    } else {
      1
    }
    any_in_reach <- FALSE
    for (j in seq_len(K)) {
      while (oldest[j] <= n[j] &&
             t - events[[j]][oldest[j]] > sender_reach[j]) {
        oldest[j] <- oldest[j] + 1L
      }
      if (oldest[j] > n[j] || !length(receivers[[j]])) next
      any_in_reach <- TRUE
      lags <- t - events[[j]][oldest[j]:n[j]]
      for (i in receivers[[j]]) {
        table <- tables[[i, j]][[level]]
        cells <- floor(lags / table$step + table$offset)
        log_bound[i] <- log_bound[i] +
          sum(table$max[cells %/% table$block + 1])
      }
    }
    # The slack covers the rounding of the sums the bound stands for.
    log_bound <- log_bound + 1e-8
    horizon <- min(duration, stimulus_term$end[block],
                   if (any_in_reach) t + windows[level] else Inf)
    if (!(horizon > t)) horizon <- nextafter_up(t)
    top <- max(log_bound)
    if (top > -Inf && top + log_resolution >= -log(K) &&
        top + log(sum(exp(log_bound - top))) + log_resolution >= 0) {
      stop_unresolvable()
    }
    bounds <- exp(log_bound)
    rate <- sum(bounds)
    if (rate == 0) {
      # Every intensity underflows to 0: no event before the horizon.
      t <- horizon
      next
    }
    share <- cumsum(bounds / rate)
    tries <- 0L
    repeat {
      candidate <- t + rexp(1L, rate)
      if (!(candidate > t)) stop_unresolvable()
      if (candidate >= horizon) {
        # Memorylessness: start again from the horizon with new bounds.
        t <- horizon
        break
      }
      t <- candidate
      # One uniform picks the unit in proportion to its bound and, rescaled
      # within that unit's share, decides the acceptance.
      u <- runif(1L)
      if (K > 1L) {
        i <- min(findInterval(u, share) + 1L, K)
        below <- if (i > 1L) share[i - 1L] else 0
        if (!(share[i] > below)) next   # a unit of bound 0 past rounding
        u <- (u - below) / (share[i] - below)
      } else {
        i <- 1L
      }
      # The candidate's stimulus value, kept within the block whose maximum
      # bounded it whatever the rounding of the division.
      cell <- min(max(floor(candidate / stimulus_term$step) + 1,
                      stimulus_term$first[block]), stimulus_term$last[block])
      log_intensity <- baseline[i] + stimulus_term$values[cell]
      for (j in senders[[i]]) {
        if (oldest[j] > n[j]) next
        lags <- candidate - events[[j]][oldest[j]:n[j]]
        lags <- lags[lags > 0 & lags <= reach[i, j]]
        if (!length(lags)) next
        log_intensity <- log_intensity + sum(filters[[i, j]]$at(lags))
        if (is.na(log_intensity)) {
          stop_arg(sprintf("%s returned NA or NaN at a lag within `max_lag`.",
                           labels[i, j]))
        }
      }
      if (log_intensity > log_bound[i]) {
        stop_filter_max()
      }
      if (u < exp(log_intensity - log_bound[i])) {
        if (drawn >= max_events) stop_max_events()
        if (n[i] == length(events[[i]])) events[[i]] <- doubled(events[[i]])
        drawn <- drawn + 1
        n[i] <- n[i] + 1L
        events[[i]][n[i]] <- candidate
        break
      }
      # Bounds that hold for the rest of the segment may be renewed at any
      # time: after a run of rejections a new segment, shorter at this rate,
      # gets tighter ones.
      tries <- tries + 1L
      if (tries >= 8L && level < length(windows)) break
    }
  }
  lapply(seq_len(K), function(i) events[[i]][seq_len(n[i])])
}

nextafter_up <- function(t) t + max(abs(t), 1) * .Machine$double.eps

# The refusals of both thinnings, and the growth of a unit's event buffer.
stop_unresolvable <- function() {
  stop_arg("The intensity grew beyond what the event times can resolve; is the filter explosive (see `max_events`)?")
}
stop_filter_max <- function() {
  stop_arg("The filter exceeds its bound `filter_max`; give a larger `filter_max`.")
}
stop_max_events <- function() {
  stop_arg("The process drew more than `max_events` events; is the filter explosive?")
}
doubled <- function(buffer) c(buffer, double(length(buffer)))

# The bound of one event's effect over a segment, for the cell
# c = floor(lag / step + offset) (from 0) of its lag at the segment's start:
# the largest tabulated value over the cells that lags up to `window` later
# can reach (one more on each side against rounding), plus the filter's
# slack. Beyond the filter's reach the effect is 0, so the table ends with
# 0, and it reaches any lag up to `longest`. It is kept in blocks of a
# quarter of the window: entry c %/% block + 1 holds the largest bound of
# its block's cells.
window_maxima <- function(window, filter, longest) {
  values <- filter$values
  size <- ceiling(window / filter$step) + 4   # cells a window may touch
  block <- max(1, floor(size / 4))
  span <- size + block - 1                    # cells a block's windows touch
  cells <- max(length(values) + size,
               floor(longest / filter$step + filter$offset) + 2)
  padded <- c(values[1L], values,
              rep(0, cells + 2 * span - length(values)))
  # Maxima over 1, 2, 4, ... cells by doubling; `span` cells are covered by
  # two overlapping runs of the largest power of two within it.
  run <- padded
  width <- 1
  while (2 * width <= span) {
    run <- pmax(run, c(run[-seq_len(width)], rep(0, width)))
    width <- 2 * width
  }
  starts <- seq(1, cells, by = block)
  list(max = pmax(run[starts], run[starts + span - width]) + filter$slack,
       step = filter$step, offset = filter$offset, block = block)
}

# Exact thinning of a network of two or more units without a stimulus, at a
# cost that grows with the events, their receivers and the lags they reach,
# plus the cells of time the units pass through; simulate_thinning()'s
# segments instead renew every bound from every event in reach, and stay
# the process of simulate_point_process().
#
# Time is cut into cells of width `width`. Each unit's log bound is
# constant over a cell: its baseline plus, for every event in reach, the
# largest value the event's filter takes over the lags that cell can span
# from it. An event's cell m (from 0, its own) spans lags within
# [(m - 1) width, (m + 1) width] wherever in its cell the event falls, so
# an accepted event adds one fixed table per sender to its receivers' bounds
# over the next cells, and no bound is ever recomputed. Candidates are drawn
# from the piecewise constant total of the bounds, a cell at a time, exactly
# (memorylessness lets an accepted event change the bounds from its own
# time on, and carries the part of an exponential left at a cell's end into
# the next). The events of all units go into one log in time order, so a
# candidate finds those in reach of it in one step over the log's tail, and
# each sender's filter is called once on all its lags.
simulate_network_thinning <- function(duration, baseline, filters, labels,
                                      max_events) {
  K <- length(baseline)
  present <- matrix(vapply(filters, function(f) !is.null(f$at), NA), K, K)
  reach <- matrix(0, K, K)
  reach[present] <- vapply(filters[present], function(f) f$max_lag, 0)
  # Cells of a sixteenth of the shortest reach keep the bounds within a
  # filter's change over two cells (without filters, a 1024th of the run),
  # but hold a sixteenth of a candidate at the baselines' rate at least:
  # cells far shorter than the gaps between events cost a step each for
  # nothing. Any width keeps the process exact; it only loosens the bounds.
  width <- if (any(present)) min(reach[present]) / 16 else duration / 1024
  width <- min(duration, max(width, 1 / (16 * sum(exp(baseline)))))
  sender_reach <- apply(reach, 2L, max)
  longest <- max(sender_reach)
  receivers <- lapply(seq_len(K), function(j) which(present[, j]))
  senders <- lapply(seq_len(K), function(i) which(present[i, ]))
  # For each receiver: its filters in the order of its senders, each
  # unit's place among them, and each unit's reach on it (-1, below every
  # lag, for a unit that is not a sender).
  readers <- lapply(seq_len(K), function(i) {
    lapply(senders[[i]], function(j) filters[[i, j]]$at)
  })
  slot_of <- lapply(seq_len(K), function(i) {
    slot <- integer(K)
    slot[senders[[i]]] <- seq_along(senders[[i]])
    slot
  })
  reach_on <- lapply(seq_len(K), function(i) {
    ifelse(present[i, ], reach[i, ], -1)
  })
  tables <- lapply(seq_len(K), function(j) {
    cells <- ceiling(sender_reach[j] / width) + 1L
    table <- matrix(0, length(receivers[[j]]), cells + 1L)
    for (r in seq_along(receivers[[j]])) {
      table[r, ] <- cell_maxima(filters[[receivers[[j]][r], j]], width,
                                cells)
    }
    table
  })
  # Where each sender's table lies in the bounds from its event's cell, as
  # indices into the matrix from the first cell.
  places <- lapply(seq_len(K), function(j) {
    c(outer(receivers[[j]], (seq_len(ncol(tables[[j]])) - 1L) * K, "+"))
  })
  ahead <- max(0L, vapply(tables, ncol, 0L))
  # The bounds of a chunk of cells plus those the events in it reach past
  # its end.
  chunk <- max(64L, 2L * ahead)
  # The slack covers the rounding of the sums the bounds stand for.
  base <- as.double(baseline) + 1e-8
  bound <- matrix(base, K, chunk + ahead)
  resolution <- max(duration, 1) * .Machine$double.eps
  # Every unit's events in one log, in the order drawn (the order of
  # time), with their units; `first` is the first that may be in reach.
  times <- double(1024L)
  units <- integer(1024L)
  drawn <- 0L
  first <- 1L
  # Random numbers drawn a batch at a time: one exponential per candidate
  # time, one uniform for its unit, one for its acceptance.
  batch <- 1024L
  exponentials <- stats::rexp(batch)
  picks <- stats::runif(batch)
  accepts <- stats::runif(batch)
  used <- 1L
  # The exponential still to be spent before the next candidate: the part
  # left at a cell's end carries over to the next cell (memorylessness).
  left <- exponentials[1L]
  first_cell <- 0
  t <- 0
  while (t < duration) {
    for (cell in seq_len(chunk)) {
      cell_end <- min((first_cell + cell) * width, duration)
      column <- exp(bound[, cell])
      rate <- sum(column)
      if (is.na(rate) || rate * resolution >= 1) stop_unresolvable()
      repeat {
        gap <- left / rate
        if (!(gap < cell_end - t)) {
          if (rate > 0) left <- max(0, left - (cell_end - t) * rate)
          t <- cell_end
          break
        }
        candidate <- t + gap
        if (!(candidate > t)) stop_unresolvable()
        t <- candidate
        pick <- picks[used]
        accept <- accepts[used]
        if (used == batch) {
          exponentials <- stats::rexp(batch)
          picks <- stats::runif(batch)
          accepts <- stats::runif(batch)
          used <- 0L
        }
        used <- used + 1L
        left <- exponentials[used]
        # The unit, in proportion to its bound; past the last share (the
        # rounding of the running total) none.
        i <- sum(cumsum(column) <= pick * rate) + 1L
        if (i > K) next
        log_intensity <- baseline[i]
        # The events in reach of the candidate's unit, by sender: every
        # event is earlier than the candidate, so every lag is positive.
        while (first <= drawn && t - times[first] > longest) {
          first <- first + 1L
        }
        if (first <= drawn) {
          recent <- first:drawn
          sender <- units[recent]
          lags <- t - times[recent]
          near <- lags <= reach_on[[i]][sender]
          if (any(near)) {
            slots <- slot_of[[i]][sender[near]]
            lags <- lags[near]
            # Each sender's filter once, on all its lags (in the order of
            # the senders' latest events out of reach first).
            rest <- slots
            unread <- lags
            repeat {
              k <- rest[1L]
              mine <- rest == k
              if (all(mine)) {
                log_intensity <- log_intensity +
                  sum(readers[[i]][[k]](unread))
                break
              }
              log_intensity <- log_intensity +
                sum(readers[[i]][[k]](unread[mine]))
              rest <- rest[!mine]
              unread <- unread[!mine]
            }
            if (is.na(log_intensity)) {
              # The filter at fault, for the error (the sum may also be
              # NaN from -Inf and Inf of two filters: the first one in
              # reach is named).
              culprit <- min(slots)
              for (k in sort(unique(slots))) {
                if (anyNA(readers[[i]][[k]](lags[slots == k]))) {
                  culprit <- k
                  break
                }
              }
              stop_arg(sprintf("%s returned NA or NaN at a lag within `max_lag`.",
                               labels[i, senders[[i]][culprit]]))
            }
          }
        }
        top <- bound[i, cell]
        if (log_intensity > top) stop_filter_max()
        if (!(accept < exp(log_intensity - top))) next
        if (drawn >= max_events) stop_max_events()
        if (drawn == length(times)) {
          times <- doubled(times)
          units <- c(units, integer(length(units)))
        }
        drawn <- drawn + 1L
        times[drawn] <- t
        units[drawn] <- i
        to <- receivers[[i]]
        if (!length(to)) next
        # The receivers' bounds over the cells the event reaches, from its
        # own cell, whose rate changes from t on.
        reached <- places[[i]] + (cell - 1L) * K
        bound[reached] <- bound[reached] + tables[[i]]
        column[to] <- exp(bound[to, cell])
        rate <- sum(column)
        if (is.na(rate) || rate * resolution >= 1) stop_unresolvable()
      }
      if (t >= duration) break
    }
    # The next chunk: the bounds carried past this one's end.
    first_cell <- first_cell + chunk
    bound[, seq_len(ahead)] <- bound[, chunk + seq_len(ahead)]
    bound[, ahead + seq_len(chunk)] <- base
  }
  unname(split(times[seq_len(drawn)],
               factor(units[seq_len(drawn)], levels = seq_len(K))))
}

# The bound of one filter over the cells 0 to `cells` after an event's own:
# cell m spans lags within [(m - 1) width, (m + 1) width], read on the
# filter's grid one grid cell wider on each side against rounding; past
# the filter's reach it is 0, and the filter's slack is added wherever a
# value is read.
cell_maxima <- function(filter, width, cells) {
  values <- filter$values
  last <- length(values) - 1
  vapply(0:cells, function(m) {
    low <- max(0, (m - 1) * width)
    high <- (m + 1) * width
    if (low > filter$max_lag) return(0)
    from <- max(0, floor(low / filter$step + filter$offset) - 1)
    to <- min(last, floor(high / filter$step + filter$offset) + 1)
    top <- max(values[(from:to) + 1]) + filter$slack
    if (high > filter$max_lag) max(top, 0) else top
  }, 0)
}
