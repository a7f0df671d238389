#' Is a fitted network stable when simulated?
#'
#' Simulates the fitted network `repeats` times with
#' [simulate_network()]`(fit = network)` and compares the simulated
#' activity with the data's: a fitted point-process model that passes
#' time rescaling can still explode, or die out, when it runs on its own
#' history (Gerhard, Deger and Truccolo, 2017), which makes it useless as a
#' generative model however well each unit's one-bin-ahead predictions fit.
#'
#' @section The rule:
#' Rates are counted in windows of `rate_window` (see [simulate_network()]
#' for its default). In each run, every unit's rate is checked as the run
#' goes:
#' \describe{
#'   \item{diverged}{the unit's count in a window exceeded `rate_limit`
#'     times the largest count the data have in a window of that length:
#'     the run stops there, at the first unit that ran away, so an
#'     explosive network costs little;}
#'   \item{fell silent}{in a run that did not diverge, the unit's rate over
#'     the run's second half is below its mean rate in the data divided by
#'     `rate_limit`.}
#' }
#' A unit is `divergent` when it diverged in at least half of the runs;
#' `fragile` when it diverged in some run (but fewer than half), fell
#' silent in some run, or its simulated rate (the median over the runs
#' that did not diverge) is off the data's by more than a factor of 2; and
#' `stable` otherwise. The network as a whole is `divergent` when at least
#' half of its runs diverged (whichever unit ran away), `fragile` when some
#' run diverged or some unit is not stable, and `stable` otherwise.
#'
#' Falling silent and the simulated rate say something only when a run is
#' long enough to hold a fair number of events: a unit that is right has no
#' event in a run's second half with probability `exp(-m / 2)` for `m`
#' events in the run. A unit whose rate in the data gives fewer than 20
#' events over `duration` (a run of a few bins, say) is therefore not judged
#' on them: it is `divergent` or `fragile` when its runs diverged as above,
#' and `"too short"` otherwise, with `silent` `NA`; the network is then
#' `"too short"` unless it is divergent or fragile by its other units.
#' `print()` says which units, and how long a run would do.
#'
#' Each run starts from an empty history on `[0, duration)`; a network
#' fitted on `epochs` is run on its epochs instead, each epoch from an empty
#' history, so that a run is a set of trials of the data's lengths, and its
#' rate windows start again at each epoch's start. Runs are drawn one after
#' the other, so the result is reproducible under [set.seed()]. A network
#' fitted on `spans` or `invalid_times` is refused, as by
#' [simulate_network()].
#' A run costs what [simulate_network()] costs for the bins it simulates.
#'
#' @param network A network from [fit_network()].
#' @param duration The length of each simulated run, a whole number of the
#'   network's bins; by default the length of the recording it was fitted
#'   on.
#' @param repeats The number of runs.
#' @param rate_limit,rate_window The rate limit and its window, as in
#'   [simulate_network()].
#' @param covariates,stimuli For a network fitted with covariates or
#'   stimuli, those of the simulated stretch, as in [simulate_network()]:
#'   every run is driven by them. A network fitted with them is not
#'   simulated without them.
#' @return An object of class `kelmora_stability`, a list with
#'   \describe{
#'   \item{`class`}{the network's class: `"stable"`, `"fragile"`,
#'     `"divergent"` or `"too short"`;}
#'   \item{`diverged`, `silent`}{the share of the runs that diverged, and of
#'     those that did not but in which some unit fell silent (`NA` when
#'     every run diverged);}
#'   \item{`units`}{a data frame, one row per unit: `unit`, `data_rate`
#'     (events per unit time in the data), `rate`, `rate_low`, `rate_high`
#'     (the median and the range of the simulated rates over the runs that
#'     did not diverge), `ratio` (`rate / data_rate`), `diverged` and
#'     `silent` (the shares of the runs, `silent` of those that did not
#'     diverge; `NA` for a unit the runs are too short to judge, and when
#'     every run diverged), `expected` (the events the data's rate gives
#'     in a run) and `class`;}
#'   \item{`runs`}{a data frame, one row per run: `diverged`, and the `unit`
#'     that ran away and the `time` it did (`NA` for the others);}
#'   \item{`rates`, `times`, `ends`}{the simulated rates in each whole
#'     window (rows; the events after a stretch's last whole window are in
#'     none, as in the data's windows), run (columns) and unit (third
#'     dimension), `NA` from the window where a run stopped on; and the
#'     windows' start and end times (a stretch shorter than one window is one
#'     window, of its length; on the epochs' clock for a network on epochs,
#'     whose windows are those of every epoch in turn);}
#'   \item{`data_rates`, `data_times`}{the data's rates in the windows of its
#'     recording (rows) for each unit, and the windows' start times from the
#'     recording's start (on the epochs' clock for a network on epochs);}
#'   \item{`limits`}{each unit's rate limit;}
#'   \item{`window`, `duration`, `repeats`, `rate_limit`}{the settings
#'     (`duration` the length a run simulates, its epochs' together).}
#'   }
#' @references Gerhard F, Deger M, Truccolo W (2017). On the stability and
#'   dynamics of stochastic spiking neuron models: nonlinear Hawkes process
#'   and point process GLMs. *PLoS Computational Biology* 13, e1005390.
#' @seealso [time_rescaling()] for each unit's goodness of fit.
#' @examples
#' \donttest{
#' pair <- c("a", "b")
#' filters <- matrix(list(function(lag) -3 * exp(-lag / 0.005), NULL,
#'                        function(lag) 1.2 * exp(-lag / 0.01),
#'                        function(lag) -3 * exp(-lag / 0.005)), 2, 2,
#'                   byrow = TRUE, dimnames = list(pair, pair))
#' set.seed(3)
#' trains <- simulate_network(60, c(a = log(20), b = log(10)), filters,
#'                            max_lag = 0.04)
#' network <- fit_network(trains, lag_basis(max_lag = 0.04, delta = 0.002,
#'                                          df = 5),
#'                        binwidth = 0.002, from = 0, to = 60)
#' stability <- network_stability(network, repeats = 5)
#' stability
#' plot(stability)
#' }
#' @export
network_stability <- function(network, duration = NULL, repeats = 20,
                              rate_limit = 10, rate_window = NULL,
                              covariates = NULL, stimuli = NULL) {
  model <- network_model(network, "network")
  if (!is.null(model$epochs) && !is.null(duration)) {
    stop_arg("`duration` goes with a network fitted on one range: a network fitted on `epochs` is run on its epochs.")
  }
  if (is.null(duration) && is.null(model$epochs)) {
    duration <- model$to - model$from
  }
  stretches <- network_stretches(model, duration, NULL)
  # Every run has the same inputs, built once.
  drives <- stretch_drives(model, stretches, covariates, stimuli)
  repeats <- check_whole(repeats, "repeats", 1L, 1e6)
  bounds <- network_limits(model, rate_limit, rate_window)
  K <- model$K
  binwidth <- model$binwidth
  width <- bounds$window * binwidth
  recorded <- window_counts(bounds$counts, bounds$window, bounds$pieces)
  data_rate <- colSums(bounds$counts) / (nrow(bounds$counts) * binwidth)
  # The simulated windows: whole windows from each stretch's start, as the
  # data's (a stretch shorter than one window is one window of its length).
  origin <- vapply(stretches, function(s) s$left(1L), 0)
  ends_of <- vapply(stretches, function(s) s$end, 0)
  per_stretch <- lapply(seq_along(stretches), function(s) {
    count <- max(1, stretches[[s]]$n %/% bounds$window)
    origin[s] + seq.int(0, count - 1) * width
  })
  starts <- unlist(per_stretch)
  ends <- pmin(starts + width, rep(ends_of, lengths(per_stretch)))
  windows_before <- c(0L, cumsum(lengths(per_stretch)))
  length_run <- sum(ends_of - origin)
  half <- origin + (ends_of - origin) / 2
  data_times <- if (is.null(model$epochs)) {
    seq.int(0, nrow(recorded) - 1) * width
  } else {
    unlist(lapply(seq_along(bounds$pieces), function(s) {
      whole <- length(bounds$pieces[[s]]) %/% bounds$window
      origin[s] + seq.int(0, length.out = whole) * width
    }))
  }
  rates <- array(NA_real_, c(length(starts), repeats, K),
                 dimnames = list(NULL, NULL, model$units))
  totals <- matrix(NA_real_, repeats, K)
  silent <- matrix(FALSE, repeats, K)
  runs <- data.frame(diverged = logical(repeats),
                     unit = rep(NA_character_, repeats),
                     time = rep(NA_real_, repeats), stringsAsFactors = FALSE)
  for (r in seq_len(repeats)) {
    run <- simulate_network_run(model, stretches, bounds, max_events = Inf,
                                drives)
    done <- length(starts)
    if (!is.null(run$runaway)) {
      runs$diverged[r] <- TRUE
      runs$unit[r] <- model$units[run$runaway$unit]
      runs$time[r] <- run$runaway$time
      s <- run$runaway$stretch
      done <- windows_before[s] +
        min(run$runaway$window, length(per_stretch[[s]]))
    }
    for (i in seq_len(K)) {
      train <- run$trains[[i]]
      if (done > 0L) {
        # An event past its stretch's last whole window is in no window.
        at <- findInterval(train, starts)
        at <- at[at > 0L & train < ends[pmax(at, 1L)]]
        counts <- tabulate(at, nbins = done)
        rates[seq_len(done), r, i] <- counts / (ends - starts)[seq_len(done)]
      }
      if (!runs$diverged[r]) {
        totals[r, i] <- length(train) / length_run
        silent[r, i] <- fell_silent(train, origin, half, length_run,
                                    data_rate[i], rate_limit)
      }
    }
  }
  complete <- !runs$diverged
  summary_rate <- function(f) {
    vapply(seq_len(K), function(i) {
      if (any(complete)) f(totals[complete, i]) else NA_real_
    }, 0)
  }
  rate <- summary_rate(stats::median)
  # A run in which the data's rate gives a unit fewer than `judged_events`
  # events cannot tell a unit that falls silent or keeps another rate from
  # one that is right: a right unit has no event in the second half with
  # probability exp(-events / 2).
  expected <- unname(data_rate) * length_run
  short <- expected < judged_events
  silent[, short] <- NA
  # Silence is judged only in the runs that did not diverge: the shares are
  # of those runs, and unknown when every run diverged.
  silent_share <- function(x) if (any(complete)) mean(x[complete]) else NA_real_
  units <- data.frame(
    unit = model$units, data_rate = unname(data_rate), rate = rate,
    rate_low = summary_rate(min), rate_high = summary_rate(max),
    ratio = rate / unname(data_rate),
    diverged = vapply(model$units, function(u) {
      mean(runs$diverged & runs$unit %in% u)
    }, 0, USE.NAMES = FALSE),
    silent = apply(silent, 2L, silent_share), row.names = NULL,
    stringsAsFactors = FALSE)
  units$expected <- expected
  units$class <- stability_class(units$diverged, units$silent > 0,
                                 units$ratio, short)
  diverged <- mean(runs$diverged)
  network_silent <- if (all(short)) NA_real_ else
    silent_share(apply(silent[, !short, drop = FALSE], 1L, any))
  class <- if (diverged >= 0.5) {
    "divergent"
  } else if (diverged > 0 || isTRUE(network_silent > 0) ||
             any(units$class == "fragile")) {
    "fragile"
  } else if (any(short)) {
    "too short"
  } else {
    "stable"
  }
  structure(list(class = class, diverged = diverged, silent = network_silent,
                 units = units, runs = runs, rates = rates, times = starts,
                 ends = ends, data_rates = recorded / width,
                 data_times = data_times,
                 limits = stats::setNames(bounds$limits / width, model$units),
                 window = width, duration = length_run, repeats = repeats,
                 rate_limit = rate_limit),
            class = "kelmora_stability")
}

# The events of a unit, at the data's rate, that a run must hold for its
# rates to be judged.
judged_events <- 20

# Whether a run with the events `train` fell silent: its rate over the
# second half of each of its stretches (starting at `origin`, halves from
# `half` on), whose lengths add up to length_run / 2, below the data's rate
# divided by `rate_limit`.
fell_silent <- function(train, origin, half, length_run, data_rate,
                        rate_limit) {
  late <- sum(train >= half[findInterval(train, origin)])
  late / (length_run / 2) < data_rate / rate_limit
}

# The middle of each simulated window (starting at `times`, ending at
# `ends`: `window` long, or shorter where its stretch ends first).
window_centres <- function(times, ends) {
  times + (ends - times) / 2
}

# The rule of network_stability()'s help, for units; `short` marks the
# units whose runs were too short to judge their rates.
stability_class <- function(diverged, silent, ratio, short) {
  off <- is.na(ratio) | ratio > 2 | ratio < 1 / 2
  ifelse(diverged >= 0.5, "divergent",
         ifelse(diverged > 0, "fragile",
                ifelse(short, "too short",
                       ifelse(silent | off, "fragile", "stable"))))
}

#' @rdname network_stability
#' @param x A `kelmora_stability`.
#' @param digits Significant digits of the printed table.
#' @param ... Ignored by `print()`; further arguments to
#'   [graphics::plot.default()] for `plot()`.
#' @export
print.kelmora_stability <- function(x, digits = 3, ...) {
  K <- nrow(x$units)
  cat(sprintf("Stability of a network of %d unit%s: %d run%s of %g, rates in windows of %g, limit %g times the data's largest.\n",
              K, if (K > 1L) "s" else "", x$repeats,
              if (x$repeats > 1L) "s" else "", x$duration, x$window,
              x$rate_limit))
  short <- x$units$class == "too short"
  if (identical(x$class, "too short")) {
    cat(sprintf("The runs are too short to judge: %g%% of them diverged, and none is long enough to tell whether a unit falls silent or keeps its rate.\n",
                round(100 * x$diverged, 1)))
  } else {
    cat(sprintf("The network is %s: %g%% of the runs diverged, %s fell silent.\n",
                x$class, round(100 * x$diverged, 1),
                if (!any(!x$runs$diverged)) {
                  "and none ran to its end to tell whether a unit"
                } else if (is.na(x$silent)) "no unit judged whether it" else
                  sprintf("%g%%", round(100 * x$silent, 1))))
  }
  if (any(short)) {
    cat(sprintf("Too short to judge for %s: the data's rate gives %s event%s in a run of %g, fewer than the %d it takes to judge a rate (runs of %s or more would).\n",
                unit_list(x$units$unit[short]),
                paste(format(x$units$expected[short], digits = 2),
                      collapse = ", "),
                "s", x$duration, judged_events,
                format(max(judged_events / x$units$data_rate[short]),
                       digits = 3)))
  }
  print(x$units, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname network_stability
#' @param units With `plot()`, the units to draw (names), one panel each.
#' @details `plot()` compares, for each unit, the rate of the simulated
#'   trains over time with the data's: the data's rate in each window of its
#'   recording (black), and the median (line) and range (band) across the
#'   runs of the simulated rate in each window, each drawn at the middle of
#'   its window, on one time axis from the start of the recording or of the
#'   runs (a run of one window draws its median as a point with its range
#'   as an interval). Red marks at the top show where runs of the unit
#'   diverged, the dashed line its rate limit when it is within the axes;
#'   the legend lists only what some panel drew.
#' @export
plot.kelmora_stability <- function(x, units = x$units$unit, ...) {
  if (!is.character(units) || !length(units) ||
      !all(units %in% x$units$unit)) {
    stop_arg("`units` must name units of the network.")
  }
  op <- graphics::par(mfrow = c(length(units), 1L),
                      mar = c(2.5, 4.5, 1.5, 1), oma = c(3.5, 0, 0, 0))
  on.exit(graphics::par(op))
  # What some panel drew, for the legend to list only that.
  drew <- c(simulated = FALSE, limit = FALSE, diverged = FALSE)
  for (u in units) {
    i <- match(u, x$units$unit)
    simulated <- matrix(x$rates[, , i], nrow = length(x$times))
    seen <- rowSums(!is.na(simulated)) > 0
    middle <- rep(NA_real_, nrow(simulated))
    low <- high <- middle
    if (any(seen)) {
      middle[seen] <- apply(simulated[seen, , drop = FALSE], 1L,
                            stats::median, na.rm = TRUE)
      low[seen] <- apply(simulated[seen, , drop = FALSE], 1L, min,
                         na.rm = TRUE)
      high[seen] <- apply(simulated[seen, , drop = FALSE], 1L, max,
                          na.rm = TRUE)
    }
    centre <- window_centres(x$times, x$ends)
    data_centre <- x$data_times + x$window / 2
    ylim <- range(0, x$data_rates[, i], high, finite = TRUE)
    graphics::plot(NA, xlim = range(0, x$times + x$window,
                                    x$data_times + x$window),
                   ylim = ylim * c(1, 1.08), xlab = "", ylab = "rate",
                   main = u, ...)
    band <- grDevices::adjustcolor("steelblue", alpha.f = 0.3)
    drew[["simulated"]] <- drew[["simulated"]] || any(seen)
    if (sum(seen) == 1L) {
      # One window: its range as an interval, its median as a point.
      keep <- which(seen)
      graphics::segments(centre[keep], low[keep], centre[keep], high[keep],
                         col = band, lwd = 8, lend = "butt")
      graphics::points(centre[keep], middle[keep], col = "steelblue",
                       pch = 19)
    } else if (any(seen)) {
      keep <- which(seen)
      graphics::polygon(c(centre[keep], rev(centre[keep])),
                        c(low[keep], rev(high[keep])), col = band,
                        border = NA)
      graphics::lines(centre[keep], middle[keep], col = "steelblue", lwd = 2)
    }
    graphics::lines(data_centre, x$data_rates[, i], lwd = 1.5)
    if (length(data_centre) == 1L) {
      graphics::points(data_centre, x$data_rates[, i], pch = 19)
    }
    if (x$limits[[u]] <= ylim[2L] * 1.08) {
      graphics::abline(h = x$limits[[u]], lty = 2, col = "firebrick")
      drew[["limit"]] <- TRUE
    }
    stops <- x$runs$time[x$runs$diverged & x$runs$unit %in% u]
    if (length(stops)) {
      drew[["diverged"]] <- TRUE
      graphics::points(stops, rep(ylim[2L] * 1.06, length(stops)), pch = 25,
                       col = "firebrick", bg = "firebrick", cex = 0.8)
    }
  }
  graphics::mtext("time", side = 1, line = 0.5, outer = TRUE)
  # The legend in the outer margin, below the panels, where no curve is.
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                new = TRUE)
  graphics::plot.new()
  listed <- c(TRUE, drew)
  labels <- c("data", "simulated (median, range)", "rate limit",
              "a run diverged")[listed]
  # Each entry as wide as its text, with a gap before the next one.
  widths <- graphics::strwidth(labels, cex = 0.8) +
    graphics::strwidth("MM", cex = 0.8)
  graphics::legend("bottom", legend = labels,
                   col = c("black", "steelblue", "firebrick",
                           "firebrick")[listed],
                   lwd = c(1.5, 2, 1, NA)[listed],
                   lty = c(1, 1, 2, NA)[listed],
                   pch = c(NA, NA, NA, 25)[listed],
                   pt.bg = "firebrick", bty = "n", cex = 0.8, horiz = TRUE,
                   text.width = widths)
  invisible(x)
}
