#' Peri-stimulus time histograms, with a band from simulations
#'
#' The rate of events in bins of time from each epoch's (trial's) start,
#' averaged over the epochs: the peri-stimulus time histogram (PSTH). With
#' `simulations`, event sets simulated on the same epochs (from a fit, by
#' [simulate_point_process()] with `fit` and `epochs`, or
#' [simulate_network()]), each set's PSTH is taken the same way and the
#' result adds their pointwise median and band: the usual check of a trial
#' model beside [time_rescaling()], which can pass a model whose response
#' to the stimulus is wrong.
#'
#' Each epoch is binned as [bin_events()] bins it with `epochs`, so every
#' epoch must span a whole number of bins; events outside the epochs are
#' not counted. Epochs of different lengths are averaged over the epochs
#' that reach each bin: the rate of a bin is the number of events in it,
#' over all epochs, divided by the number of epochs that have it and by
#' `binwidth`.
#'
#' @param events Event times (a numeric vector), or the trains of a
#'   population: a list of event-time vectors named by unit.
#' @param epochs The epochs (trials), a data frame with columns `start`
#'   and `end`, as in [bin_events()].
#' @param binwidth The width of the bins, a positive number.
#' @param simulations `NULL`, or a list of simulated event sets on the same
#'   epochs, each like `events` (a vector, or a list of trains holding the
#'   `units`). An event outside every epoch shows a set simulated on other
#'   epochs, and is refused; the sets carry no record of their epochs, so a
#'   set simulated on some of the epochs only, or on other epochs that
#'   hold all of its events, is not caught: simulate every set on
#'   `epochs` itself.
#' @param units With a population, the units (names of `events`) whose
#'   PSTHs are taken; all by default.
#' @param level The level of the pointwise band of the simulated rates.
#' @return A data frame of class `kelmora_psth`, one row per bin (and
#'   unit): `unit` (with a population), `time` (the bin's left edge, in
#'   time from the epoch's start), `rate` (events per unit time, averaged
#'   over the epochs) and, with `simulations`, `lower`, `median` and
#'   `upper`, the pointwise quantiles `(1 - level) / 2`, 0.5 and
#'   `(1 + level) / 2` of the simulated sets' rates. Its `plot()` method
#'   draws the data's rate over the simulations' band.
#' @seealso [time_rescaling()] for the other check of a fit.
#' @examples
#' trials <- data.frame(start = (0:29) * 3, end = (0:29) * 3 + 2)
#' onset <- function(since) ifelse(since > 0.5 & since < 0.7, 2, 0)
#' stimulus <- onset(seq(0.001, 1.999, by = 0.002))
#' set.seed(1)
#' spikes <- simulate_point_process(baseline = log(10), stimulus = stimulus,
#'                                  stimulus_step = 0.002, epochs = trials)
#' # Simulations of a model without the stimulus: a flat rate.
#' flat <- replicate(20, simulate_point_process(
#'   baseline = log(length(spikes) / 60), epochs = trials), simplify = FALSE)
#' histogram <- psth(spikes, trials, binwidth = 0.05, simulations = flat)
#' head(histogram)
#' plot(histogram)
#' @export
psth <- function(events, epochs, binwidth, simulations = NULL, units = NULL,
                 level = 0.95) {
  epochs <- check_epochs(epochs)
  check_number(binwidth, "binwidth", positive = TRUE)
  # The layout of the bins: each epoch's bins in turn, `index` the bin's
  # place within its epoch.
  layout <- bin_events(numeric(0), binwidth, epochs = epochs)
  index <- sequence(rle(layout$epoch)$lengths)
  reach <- tabulate(index)
  population <- is.list(events)
  units <- psth_units(events, units)
  trains <- psth_trains(events, units, "events")
  if (!(is.numeric(level) && length(level) == 1L && is.finite(level) &&
        level > 0 && level < 1)) {
    stop_arg("`level` must be a single number between 0 and 1.")
  }
  rate_of <- function(train) {
    counts <- bin_events(train, binwidth, epochs = epochs)$count
    as.vector(rowsum(as.double(counts), index, reorder = TRUE)) /
      (reach * binwidth)
  }
  n <- length(reach)
  out <- data.frame(unit = rep(units, each = n),
                    time = rep((seq_len(n) - 1) * binwidth, length(units)),
                    rate = unlist(lapply(trains, rate_of), use.names = FALSE),
                    stringsAsFactors = FALSE)
  if (!is.null(simulations)) {
    if (!is.list(simulations) || !length(simulations) ||
        is.data.frame(simulations)) {
      stop_arg("`simulations` must be NULL or a list of simulated event sets.")
    }
    simulated <- vapply(seq_along(simulations), function(s) {
      arg <- sprintf("simulations[[%d]]", s)
      if (population != is.list(simulations[[s]])) {
        stop_arg(sprintf("`%s` must be %s, as `events` is.", arg,
                         if (population) "a list of trains named by unit"
                         else "a numeric vector of event times"))
      }
      sets <- psth_trains(simulations[[s]], units, arg)
      for (u in seq_along(sets)) {
        psth_within_epochs(sets[[u]], epochs,
                           if (population) sprintf("%s$%s", arg, units[u]) else arg)
      }
      unlist(lapply(sets, rate_of), use.names = FALSE)
    }, numeric(nrow(out)))
    simulated <- matrix(simulated, nrow = nrow(out))
    bands <- apply(simulated, 1L, stats::quantile,
                   probs = c((1 - level) / 2, 0.5, (1 + level) / 2),
                   names = FALSE)
    out$lower <- bands[1L, ]
    out$median <- bands[2L, ]
    out$upper <- bands[3L, ]
  }
  if (!population) out$unit <- NULL
  structure(out, class = c("kelmora_psth", "data.frame"),
            binwidth = binwidth, epochs = nrow(epochs), level = level,
            simulations = length(simulations))
}

# The units of a PSTH: NULL for one train, else the names asked for.
psth_units <- function(events, units) {
  if (!is.list(events)) {
    if (!is.null(units)) {
      stop_arg("`units` goes with a population: `events` as a list of trains named by unit.")
    }
    return("")
  }
  named <- names(events)
  if (!length(events) || is.null(named) || anyNA(named) || any(named == "") ||
      anyDuplicated(named)) {
    stop_arg("`events` must be a numeric vector or a list of event-time vectors with unique, non-empty names.")
  }
  if (is.null(units)) return(named)
  if (!is.character(units) || !length(units) || anyNA(units) ||
      anyDuplicated(units)) {
    stop_arg("`units` must be NULL or names of units of `events`.")
  }
  stray <- setdiff(units, named)
  if (length(stray)) {
    stop_arg(sprintf("`units` names \"%s\", which is not a unit of `events`.",
                     stray[1L]))
  }
  units
}

# The trains of `units` in `events` (one train for a vector), each checked.
psth_trains <- function(events, units, arg) {
  if (!is.list(events)) {
    check_psth_train(events, arg)
    return(list(events))
  }
  lapply(units, function(unit) {
    if (!unit %in% names(events)) {
      stop_arg(sprintf("`%s` must hold unit \"%s\".", arg, unit))
    }
    check_psth_train(events[[unit]], sprintf("%s$%s", arg, unit))
    events[[unit]]
  })
}

check_psth_train <- function(x, arg) {
  check_numeric_vector(x, arg)
  if (!all(is.finite(x))) stop_arg(sprintf("`%s` must be finite.", arg))
}

# A simulated set's events all lie within an epoch, [start, end).
psth_within_epochs <- function(x, epochs, arg) {
  k <- findInterval(x, epochs$start)
  inside <- k >= 1L
  inside[inside] <- x[inside] < epochs$end[k[inside]]
  if (!all(inside)) {
    stop_arg(sprintf("`%s` has an event at %s outside every epoch of `epochs`: `simulations` must be simulated on the data's epochs.",
                     arg, format(x[which(!inside)[1L]], digits = 15L)))
  }
}

#' @describeIn psth Draws the data's rate in each bin as steps, over the
#'   simulations' median (dashed) and band (shaded), one panel per unit;
#'   the legend, in the last panel, takes a corner where nothing is drawn
#'   (the axis raised when none is free, unless `ylim` is given).
#' @param x A `kelmora_psth` from `psth()`.
#' @param ... Passed to [graphics::plot()] for each panel (for instance
#'   `xlab`, `ylim`).
#' @export
plot.kelmora_psth <- function(x, units = NULL, ...) {
  panels <- if (is.null(x$unit)) list(x) else {
    chosen <- if (is.null(units)) unique(x$unit) else units
    stray <- setdiff(chosen, x$unit)
    if (length(stray)) {
      stop_arg(sprintf("`units` names \"%s\", which is not a unit of `x`.",
                       stray[1L]))
    }
    stats::setNames(lapply(chosen, function(u) x[x$unit == u, , drop = FALSE]),
                    chosen)
  }
  if (length(panels) > 1L) {
    side <- ceiling(sqrt(length(panels)))
    op <- graphics::par(mfrow = c(ceiling(length(panels) / side), side))
    on.exit(graphics::par(op))
  }
  binwidth <- attr(x, "binwidth")
  banded <- !is.null(x$lower)
  legend <- if (banded) {
    list(text = c("data", "simulations' median",
                  sprintf("simulations' %g%% band", 100 * attr(x, "level"))),
         style = list(lty = c(1, 2, NA), lwd = c(1, 1, NA), pch = c(NA, NA, 15),
                      col = c("black", "grey40", "grey85")))
  }
  for (p in seq_along(panels)) {
    panel <- panels[[p]]
    steps <- function(y) {
      list(x = as.vector(rbind(panel$time, panel$time + binwidth)),
           y = rep(y, each = 2L))
    }
    data <- steps(panel$rate)
    defaults <- list(x = data$x, y = data$y, type = "n",
                     ylim = range(0, panel$rate, panel$upper),
                     xlab = "time from the epoch's start",
                     ylab = "rate (events per unit time)",
                     main = names(panels)[p])
    arguments <- utils::modifyList(defaults, list(...))
    # The legend goes in the last panel, in a corner where nothing is
    # drawn: each bin's values at its edges and middle, the band from its
    # lower to its upper value.
    keyed <- banded && p == length(panels)
    if (keyed) {
      at <- c(panel$time, panel$time + binwidth / 2, panel$time + binwidth)
      drawn <- list(x = rep(at, 2L),
                    low = c(rep(panel$lower, 3L), rep(panel$rate, 3L)),
                    high = c(rep(panel$upper, 3L), rep(panel$rate, 3L)))
      if (is.null(list(...)$ylim)) {
        arguments$ylim <- legend_room(legend, drawn,
                                      range(arguments$x, arguments$xlim),
                                      arguments$ylim)
      }
    }
    do.call(graphics::plot, arguments)
    if (banded) {
      lower <- steps(panel$lower)
      upper <- steps(panel$upper)
      graphics::polygon(c(lower$x, rev(upper$x)), c(lower$y, rev(upper$y)),
                        col = "grey85", border = NA)
      graphics::lines(steps(panel$median), lty = 2, col = "grey40")
    }
    graphics::lines(data)
    if (keyed) {
      graphics::legend(free_corner(legend, drawn), legend$text,
                       lty = legend$style$lty, lwd = legend$style$lwd,
                       pch = legend$style$pch, pt.cex = 2,
                       col = legend$style$col, bty = "n")
    }
  }
  invisible(x)
}
