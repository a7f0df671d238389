# The binned model of a fitted network, as simulate_network(fit = ),
# time_rescaling() and network_stability() read it: only the network's
# trains, bins, intercepts and filter coefficients, never its fits, so any
# fitter that fills these fields is simulated and checked alike.

# The fields of a network, checked, with each sending unit's filters:
# `senders[[j]]` is the df x K matrix whose column i holds the coefficients
# of unit j's filter on unit i (0 where none was fitted), and `filters[[j]]`
# those filters tabulated on the lag grid, basis$B %*% senders[[j]].
network_model <- function(network, arg = "fit", pieces = FALSE) {
  units <- network$units
  trains <- network$trains
  intercepts <- network$intercepts
  coefficients <- network$coefficients
  basis <- network$basis
  K <- length(units)
  ok <- inherits(network, "kelmora_network") && is.character(units) &&
    K > 0L && is.list(trains) && identical(names(trains), units) &&
    inherits(basis, "kelmora_lag_basis") &&
    is.numeric(intercepts) && length(intercepts) == K &&
    all(is.finite(intercepts)) &&
    is.list(coefficients) && identical(dim(coefficients), c(K, K))
  if (ok) {
    ok <- all(vapply(coefficients, function(beta) {
      is.null(beta) ||
        (is.numeric(beta) && length(beta) == basis$df && all(is.finite(beta)))
    }, NA))
  }
  if (!ok) {
    stop_arg(sprintf("`%s` must be a network from fit_network(), with its trains, intercepts and filter coefficients.",
                     arg))
  }
  if (!pieces && (!is.null(network$spans) ||
                  !is.null(network$fitted_spans))) {
    # The simulations run every unit from an empty history over the whole
    # of each stretch: a unit recorded over part of it only, or a stretch
    # with invalid times, has no model there.
    stop_arg(sprintf("`%s` must not be a network fitted on `spans` or `invalid_times`: its units were not all recorded over whole stretches, and a simulation runs every unit over the whole of each one (fit the units on `epochs` they all share).",
                     arg))
  }
  senders <- lapply(seq_len(K), function(j) {
    betas <- matrix(0, basis$df, K)
    for (i in seq_len(K)) {
      if (!is.null(coefficients[[i, j]])) betas[, i] <- coefficients[[i, j]]
    }
    betas
  })
  # Sender j's filters on every receiver, receivers by grid rows: the
  # simulation adds columns of it to the receivers' predictors bin by bin.
  filters <- lapply(senders, function(betas) t(basis$B %*% betas))
  # The units each sender acts on, and its filters on those alone: the
  # simulation adds nothing to the others.
  receivers <- lapply(seq_len(K), function(j) {
    which(!vapply(coefficients[, j], is.null, NA))
  })
  reaching <- lapply(seq_len(K), function(j) {
    filters[[j]][receivers[[j]], , drop = FALSE]
  })
  list(units = units, K = K, trains = trains, basis = basis,
       intercepts = unname(as.double(intercepts)), senders = senders,
       filters = filters, receivers = receivers, reaching = reaching,
       binwidth = network$binwidth, from = network$from, to = network$to,
       epochs = network$epochs, spans = network$spans,
       fitted_spans = network$fitted_spans,
       inputs = network$inputs,
       covariate_names = colnames(network$inputs$covariates),
       input_coefficients = network$input_coefficients)
}

# The data's counts in bins of the network, one column per unit, and the
# rows of each stretch the network was fitted on (its epochs, or its one
# range): a stretch starts from an empty history, and the rate windows
# start again with it.
network_counts <- function(model) {
  if (is.null(model$epochs)) {
    bins <- recording_bins(model)
    n <- bins$n
    counts <- vapply(model$trains, recording_counts, integer(n),
                     model = model, bins = bins)
    # In place: the counts are one integer per unit and bin.
    dim(counts) <- c(n, model$K)
    return(list(counts = counts, pieces = list(seq_len(n))))
  }
  bins <- bin_events(numeric(0), model$binwidth, epochs = model$epochs)
  counts <- vapply(model$trains, function(train) {
    bin_events(train, model$binwidth, epochs = model$epochs)$count
  }, integer(nrow(bins)))
  list(counts = matrix(counts, ncol = model$K),
       pieces = unname(split(seq_len(nrow(bins)),
                             factor(bins$epoch, levels = model$epochs$id))))
}

# The bins of [from, to) of a network without epochs, as bin_events(train,
# binwidth, from, to) has them: their number `n` and left edges `left`,
# computed once for all the units; and a train's counts in them.
recording_bins <- function(model) {
  n <- whole_bins(model$to - model$from, model$binwidth)
  list(n = n, left = model$from + seq.int(0, n - 1) * model$binwidth)
}
recording_counts <- function(train, model, bins) {
  range_bins(train, model$binwidth, model$from, model$to, bins$n,
             bins$left)$count
}

whole_bins <- function(length, binwidth) {
  whole_steps(length, binwidth, "to",
              "`(to - from) / binwidth` must be a whole number of bins.")
}

# Counts in consecutive windows of `window` bins (the rows of `counts`),
# whole windows only, from the first row of each piece (consecutive rows).
window_counts <- function(counts, window, pieces = list(seq_len(nrow(counts)))) {
  per_piece <- lapply(pieces, function(rows) {
    n <- (length(rows) %/% window) * window
    if (n == 0L) return(matrix(0L, 0L, ncol(counts)))
    # Each window's sums, exact in integers, the windows as rows: one
    # unit's counts at a time, so that no copy of them all is made. A
    # piece's rows are consecutive.
    sums <- vapply(seq_len(ncol(counts)), function(unit) {
      # (In doubles: the matrix may hold more than 2^31 - 1 counts.)
      first <- (unit - 1) * nrow(counts) + rows[1L]
      piece <- counts[first:(first + n - 1)]
      dim(piece) <- c(window, n %/% window)
      as.integer(colSums(piece))
    }, integer(n %/% window))
    matrix(sums, ncol = ncol(counts),
           dimnames = list(as.character(seq_len(n %/% window)), NULL))
  })
  do.call(rbind, per_piece)
}

# The window of the rate limit, in bins: given, or about 20 events of the
# least active unit, within 1 bin, a tenth of the recording and the
# shortest of its stretches.
rate_window_bins <- function(rate_window, model, counts, pieces) {
  n <- nrow(counts)
  shortest <- min(lengths(pieces))
  if (is.null(rate_window)) {
    least <- min(colSums(counts)) / n
    window <- if (least > 0) round(20 / least) else n
    return(as.integer(max(1, min(window, n %/% 10L, shortest))))
  }
  check_number(rate_window, "rate_window", positive = TRUE)
  window <- whole_steps(rate_window, model$binwidth, "rate_window",
                        sprintf("`rate_window` must be a whole number of the network's bins (width %g).",
                                model$binwidth))
  if (window > n) {
    stop_arg("`rate_window` must not be longer than the network's recording (`to - from`).")
  }
  if (window > shortest) {
    stop_arg("`rate_window` must not be longer than the network's shortest epoch.")
  }
  as.integer(window)
}

# The rate limit of every unit: `rate_limit` times the largest count the
# data have in a window of `window` bins.
rate_limits <- function(rate_limit, counts, window, pieces) {
  check_number(rate_limit, "rate_limit", positive = TRUE)
  if (rate_limit <= 1) {
    stop_arg("`rate_limit` must be a single number greater than 1.")
  }
  # At least one event: a unit whose events all fall in the last, partial
  # window still gets a limit.
  windows <- window_counts(counts, window, pieces)
  rate_limit * pmax(1, if (nrow(windows)) apply(windows, 2L, max) else 0)
}

# One simulation of the network's binned model on the bins of left edges
# `left` (ascending, one bin width apart) up to `end`: bin by bin, every
# unit's count given the earlier bins, as simulate_point_process(fit = )
# does for one unit (with one unit, the same draws give the same train).
# A bin of unit i has an event when its mean exceeds a standard
# exponential, that is when eta[i, k] exceeds a threshold drawn beforehand,
# so that most bins cost a comparison; the count is the Poisson quantile at
# the same uniform. Each event adds its unit's filters, tabulated on the
# lag grid, to the log intensities of its receivers in the later bins it
# reaches, as history_matrix() reads it: grid row floor(lag / delta + 0.5)
# of a lag from a later left edge with 0 < lag <= (rows - 1) * delta. The
# run stops, cheaply, as soon as one unit's count in a window of `window`
# bins (from the first) passes its `limits`: `runaway` then gives that
# unit and the time of its bin.
#
# The work is the comparisons (every unit over each block of bins scanned:
# the quiet bins once, and a few bins past each bin with events), a few
# vector steps per bin with events for its counts, times and storage, and
# each event's additions to its receivers over the lags it reaches.
# The bins go a chunk of uniforms at a time, each chunk's log intensities
# in a matrix of its own with the bins its events reach beyond it, so the
# memory is that of a chunk, whatever the length.
simulate_network_bins <- function(model, left, end, limits, window,
                                  max_events, drive = NULL) {
  K <- model$K
  n_bins <- length(left)
  binwidth <- model$binwidth
  delta <- model$basis$delta
  support <- (nrow(model$basis$B) - 1) * delta
  # Bins after an event's bin that its filters may reach.
  ahead <- as.integer(ceiling(support / binwidth)) + 1L
  receivers <- model$receivers
  reaching <- model$reaching
  intercepts <- model$intercepts
  runif <- stats::runif
  qpois <- stats::qpois
  # Each bin's right edge: the next bin's left edge, the end after the last.
  edges_after <- c(left[-1L], end)
  # The events of all units in the order drawn (bins, then units, then
  # times), with their units; split by unit at the end.
  times <- double(1024L)
  owners <- integer(1024L)
  stored <- 0L
  # The runaway rule, checked unit by unit only when it could bite: no
  # unit has passed its limit while the events since the last check
  # (`spent`) are within the least room any unit had left then (`room`).
  current <- 0L
  window_first <- 1L
  spent <- 0
  room <- min(limits)
  total <- 0
  runaway <- NULL
  carry <- NULL
  base <- 0L
  while (base < n_bins && is.null(runaway)) {
    # The chunk's uniforms, unit by unit (the draws of one unit are then
    # those of simulate_point_process(fit = )), drawn once the events of
    # the chunks before it are.
    size <- min(uniform_chunk_bins, n_bins - base)
    uniform <- matrix(stats::runif(size * K), K, size, byrow = TRUE)
    threshold <- log(-log(uniform)) - log(binwidth)
    # The chunk's log intensities and those of the bins its events reach
    # past it, which the next chunk takes over: the intercepts, the inputs'
    # share (bins by rows), and the filters of earlier events.
    beyond <- min(ahead, n_bins - base - size)
    columns <- size + beyond
    eta <- matrix(intercepts, K, columns)
    if (!is.null(drive)) {
      eta <- eta + t(drive[base + seq_len(columns), , drop = FALSE])
    }
    if (!is.null(carry)) eta[, seq_len(ncol(carry))] <- carry
    k <- 1L
    scan <- scan_block
    while (k <= size) {
      # The next bin with an event, found a block of bins at a time: only
      # an event changes eta, so the bins up to the next one are passed at
      # once. The block follows the gaps between events (twice the last
      # one, from 4 to `scan_block` bins), so that a population with an
      # event in most bins does not compare every unit over bins past the
      # next event.
      last <- min(size, k + scan - 1L)
      # Linear positions of the block's cells: eta and the thresholds have
      # K rows, so a cell has the same position in both.
      cells <- ((k - 1L) * K + 1L):(last * K)
      hit <- which(eta[cells] > threshold[cells])
      if (!length(hit)) {
        k <- last + 1L
        scan <- min(scan_block, 2L * scan)
        next
      }
      skip <- (hit[1L] - 1L) %/% K
      scan <- min(scan_block, max(4L, 2L * (skip + 1L)))
      k <- k + skip
      bin <- base + k
      fires <- fires_all <- hit[hit <= (skip + 1L) * K] - skip * K
      at_bin <- (k - 1L) * K + fires
      mean <- exp(eta[at_bin]) * binwidth
      if (all(mean < Inf)) {
        counts <- qpois(uniform[at_bin], mean)
        # Rounding may put a mean just past its threshold below 1 event.
        if (min(counts) < 1) counts[counts < 1] <- 1
      } else {
        counts <- vapply(seq_along(fires), function(a) {
          bin_count(uniform[at_bin[a]], mean[a])
        }, 0)
      }
      w <- (bin - 1L) %/% window
      if (w != current) {
        current <- w
        window_first <- stored + 1L
        spent <- 0
        room <- min(limits)
      }
      m <- sum(counts)
      spent <- spent + m
      stop_at <- 0L
      if (spent > room || total + m > max_events) {
        # The units' counts in the window, this bin's last.
        in_window <- tabulate(owners[seq.int(window_first, length.out =
                                               stored - window_first + 1L)],
                              K)
        in_window[fires] <- in_window[fires] + counts
        within_limit <- in_window[fires] <= limits[fires]
        if (!all(within_limit) || total + m > max_events) {
          # The units before the first past its limit (or past
          # `max_events`) keep their events, as in a unit-by-unit loop.
          stop_at <- match(TRUE, !within_limit |
                                   total + cumsum(counts) > max_events)
          fires <- fires[seq_len(stop_at - 1L)]
          counts <- counts[seq_len(stop_at - 1L)]
          m <- sum(counts)
        }
        spent <- 0
        room <- min(limits - in_window)
      }
      total <- total + m
      # The events' times in the bin, in the order their uniforms are
      # drawn (unit by unit, as simulate_bins() draws one unit's), each
      # unit's sorted.
      left_bin <- left[bin]
      bin_times <- left_bin + binwidth * runif(m)
      upper <- edges_after[bin]
      # Rounding may carry a time to the next bin's edge.
      if (any(bin_times >= upper)) bin_times[bin_times >= upper] <- left_bin
      if (m > length(fires)) {
        at <- 0
        for (count in counts) {
          if (count > 1) {
            span <- at + seq_len(count)
            bin_times[span] <- sort.int(bin_times[span], method = "radix")
          }
          at <- at + count
        }
      }
      while (stored + m > length(times)) {
        times <- c(times, double(length(times)))
        owners <- c(owners, integer(length(owners)))
      }
      span <- stored + seq_len(m)
      times[span] <- bin_times
      owner <- if (m > length(fires)) rep.int(fires, counts) else fires
      owners[span] <- owner
      stored <- stored + as.integer(m)
      if (stop_at > 0L) {
        if (within_limit[stop_at]) {
          stop_arg("The network drew more than `max_events` events; is it explosive?")
        }
        runaway <- list(unit = fires_all[stop_at], time = left[bin],
                        window = w)
        break
      }
      reach <- min(columns, k + ahead)
      if (reach > k) {
        later <- (k + 1L):reach
        edges <- left[base + later]
        # Each event's times in turn, in the order drawn: a cell receives
        # its additions in the order of the events. Every later edge is
        # past the times (they are below the next bin's edge), so an event
        # reaches the later bins whose lags are within the support.
        for (e in seq_len(m)) {
          j <- owner[e]
          to <- receivers[[j]]
          if (length(to)) {
            lag <- edges - bin_times[e]
            inside <- lag <= support
            reached <- later[inside]
            eta[to, reached] <- eta[to, reached] +
              reaching[[j]][, floor(lag[inside] / delta + 0.5) + 1,
                            drop = FALSE]
          }
        }
      }
      k <- k + 1L
    }
    carry <- if (beyond > 0L) eta[, size + seq_len(beyond), drop = FALSE]
    base <- base + size
  }
  kept <- seq_len(stored)
  trains <- split(times[kept],
                  structure(owners[kept], levels = as.character(seq_len(K)),
                            class = "factor"))
  list(trains = stats::setNames(unname(trains), model$units),
       runaway = runaway)
}

# The most bins compared at once in the search for the next event: a few
# times the gap between events at the rates of recordings (tens of bins);
# the search starts smaller after a short gap.
scan_block <- 64L

# The rate limits and windows of a network, shared by simulate_network()
# and network_stability().
network_limits <- function(model, rate_limit, rate_window) {
  data <- network_counts(model)
  window <- rate_window_bins(rate_window, model, data$counts, data$pieces)
  list(counts = data$counts, pieces = data$pieces, window = window,
       limits = rate_limits(rate_limit, data$counts, window, data$pieces))
}

# The stretches a network is simulated on: [0, duration), the epochs
# given, or with neither those the network was fitted on.
network_stretches <- function(model, duration, epochs) {
  if (is.null(duration) && is.null(epochs)) {
    if (is.null(model$epochs)) {
      stop_arg("`duration` or `epochs` must be given: the network was fitted on one range, and has no epochs of its own.")
    }
    epochs <- model$epochs
  }
  simulated_stretches(duration, model$binwidth, epochs, "network",
                      end_on_grid = TRUE)
}

# One run of the network's binned model over its stretches, one after the
# other on one stream of random numbers, each from an empty history:
# the trains on the stretches' clock, and the runaway with the stretch it
# happened in (`stretch`) when a unit's rate ran away, which stops the run.
simulate_network_run <- function(model, stretches, bounds, max_events,
                                 drives = NULL) {
  trains <- rep(list(double(0)), model$K)
  for (s in seq_along(stretches)) {
    stretch <- stretches[[s]]
    left <- stretch$left(seq_len(stretch$n))
    run <- simulate_network_bins(model, left, stretch$end, bounds$limits,
                                 bounds$window,
                                 max_events - sum(lengths(trains)),
                                 drives[[s]])
    trains <- Map(c, trains, run$trains)
    if (!is.null(run$runaway)) {
      run$runaway$stretch <- s
      run$runaway$start <- left[1L]
      return(list(trains = stats::setNames(trains, model$units),
                  runaway = run$runaway))
    }
  }
  list(trains = stats::setNames(trains, model$units), runaway = NULL)
}

# simulate_network(fit = ): the trains, or the documented error when a
# unit's rate ran away. Epochs are simulated one after the other on one
# stream of random numbers, `max_events` bounding them together.
simulate_network_fit <- function(duration, fit, max_events, rate_limit,
                                 rate_window, epochs, covariates = NULL,
                                 stimuli = NULL) {
  model <- network_model(fit)
  stretches <- network_stretches(model, duration, epochs)
  check_number(max_events, "max_events", positive = TRUE)
  bounds <- network_limits(model, rate_limit, rate_window)
  run <- simulate_network_run(model, stretches, bounds, max_events,
                              stretch_drives(model, stretches, covariates,
                                             stimuli))
  if (!is.null(run$runaway)) {
    runaway_error(model, run$runaway, bounds, rate_limit, run$runaway$start)
  }
  run$trains
}

runaway_error <- function(model, runaway, bounds, rate_limit, start = 0) {
  i <- runaway$unit
  width <- bounds$window * model$binwidth
  message <- sprintf(
    "The rate of unit \"%s\" ran away at time %s: more than %g events in the window from %s to %s, `rate_limit` (%g) times the most the data have in a window of that length; the fitted network is explosive (see network_stability()).",
    model$units[i], format(runaway$time, digits = 6), bounds$limits[i],
    format(start + runaway$window * width, digits = 6),
    format(start + (runaway$window + 1) * width, digits = 6), rate_limit)
  stop(errorCondition(message, unit = model$units[i], time = runaway$time,
                      class = "kelmora_runaway_error",
                      call = NULL))
}

# The inputs' share of the log intensities on each simulated stretch (bins
# by rows; NULL for a network without inputs): the covariates' rows of the
# stretch among the simulation's, its stimuli, and the baseline read from
# the stretch's start as from the recording's (within the stretch as within
# the epoch, for a baseline of time within epochs). Stretches of epochs
# see the stimuli of their own epoch only, as the units' histories.
# `covariates` and `stimuli` are checked against the network's own.
stretch_drives <- function(model, stretches, covariates, stimuli) {
  if (is.null(model$inputs)) {
    simulation_inputs(model, covariates, stimuli, 0)
    return(NULL)
  }
  inputs <- simulation_inputs(model, covariates, stimuli,
                              sum(vapply(stretches, function(s) s$n, 0)))
  spline <- model$inputs$baseline
  done <- 0
  drives <- vector("list", length(stretches))
  for (s in seq_along(stretches)) {
    stretch <- stretches[[s]]
    left <- stretch$left(seq_len(stretch$n))
    rows <- done + seq_len(stretch$n)
    done <- done + stretch$n
    epochs <- !is.null(stretch$rows)
    time <- if (!is.null(spline)) spline$origin + (left - left[1L])
    drives[[s]] <- renaming_argument(
      input_drive(model, left, time,
                  if (!is.null(inputs$covariates)) {
                    inputs$covariates[rows, , drop = FALSE]
                  }, inputs$stimuli,
                  if (epochs) data.frame(start = left[1L], end = stretch$end)),
      "`time`", if (epochs) "`epochs`" else "`duration`")
  }
  drives
}
