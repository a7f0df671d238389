#' Simulate a self-exciting or self-inhibiting point process
#'
#' Draws the events on `[0, duration)` of a point process whose intensity
#' at time `t` is
#' \deqn{\lambda(t) = \exp\left(b + \sum_{t_i < t,\ t - t_i \le L} h(t - t_i) + s(t)\right),}{lambda(t) = exp(b + sum of h(t - t_i) over earlier events t_i within L of t + s(t)),}
#' the baseline `b` plus a history filter `h` of support `L` applied to the
#' process's own past events, plus an optional stimulus term `s`.
#'
#' The filter is either a [lag_basis()] with `coefficients` or a function of
#' the lag. A basis filter is used as [history_matrix()] sees it: an event
#' at lag `l` adds the value tabulated on the grid lag nearest to `l`,
#' `(basis$B %*% coefficients)[floor(l / delta + 0.5) + 1]`, for
#' `0 < l <= basis$max_lag`, so that the simulated process is exactly a
#' model of the form the package fits. A function filter `h(lag)` is
#' evaluated at the exact lags `0 < l <= max_lag`; it may be `-Inf`, an
#' absolute refractory period, and its value at lag 0 is never used.
#'
#' The stimulus term is piecewise constant: `stimulus[k]` holds on
#' `[(k - 1) * stimulus_step, k * stimulus_step)`, for example a
#' covariate's effect on each bin of the data (beyond the last value the
#' term is 0).
#'
#' @section Algorithm and error:
#' Exact thinning (Ogata's method), in segments of at most a third of
#' `max_lag`, shorter where the intensity is high (down to a 768th of it,
#' for a few candidates a segment). At the start of a segment the intensity gets an upper bound `M` valid
#' until the segment ends (or a stimulus block ends, or an event is
#' accepted); candidate times are drawn from a Poisson process of rate `M`,
#' and each becomes an event with probability `lambda(candidate) / M`. No
#' event can change the intensity until it is accepted, so
#' `M = exp(b + smax + sum_k hmax_k)` bounds it, with `smax` the stimulus's
#' maximum over a block of 256 values and, for each event `k` within reach,
#' `hmax_k` the filter's largest value over the lags the segment spans.
#' The events then follow the stated intensity exactly, with no
#' discretisation error, up to floating-point rounding. For a basis filter
#' `hmax_k` is exact; for a function it is the largest of its values at the
#' lags `max_lag * (0:10000) / 10000` over the stretch plus 1% of their
#' range, unless `filter_max` is given, and a candidate whose intensity
#' exceeds the bound stops the simulation with an error rather than biasing
#' it. So does a bound too large for the event times to resolve (a
#' candidate step below the spacing of doubles near `duration`: an
#' explosive filter, or a stimulus of hundreds), whereas an intensity that
#' underflows to 0 simply draws no events. Bounding each event over a
#' stretch of lags, rather than by the filter's maximum, keeps the bound
#' close to the intensity after a refractory period: about three draws per
#' event, the segments' ends included, for the filter of the vignette. A
#' network of one unit in [simulate_network()] runs this thinning and gives
#' the events of this function; larger networks bound their units on
#' cells of time instead (see its help).
#'
#' @section Trials (epochs):
#' With `epochs` (as in [bin_events()]: a data frame of `start`, `end` and
#' an optional `id`) in place of `duration`, every epoch is simulated on
#' its own, from an empty history, as a process on `[0, end - start)` moved
#' to the epoch's start: a `stimulus` is read in time since the epoch's
#' start, the same in every epoch. The result is one vector of event times
#' on the original clock, the epochs in order; one seed gives one result,
#' and `max_events` bounds all epochs together. The epoch of each event is
#' `findInterval(events, epochs$start)` (a row of `epochs`), so
#' `split(events, findInterval(events, epochs$start))` gives the trains of
#' the epochs that have events. With `fit = `, each epoch is simulated in
#' the fit's convention: a binned fit on the bins of
#' `bin_events(binwidth = , epochs = epochs)` (`data`, if given, has one row
#' per such bin, in their order), the given `history` split by epoch.
#'
#' @param duration Length of the simulated interval, a positive number; not
#'   given with `epochs`.
#' @param baseline The log intensity `b` without history or stimulus (in
#'   events per unit time), a finite number.
#' @param filter `NULL` (no history effect), a [lag_basis()] or a function
#'   of the lag returning the log-intensity change, vectorised.
#' @param coefficients With a basis `filter` (and only then), its
#'   coefficients, one per basis function.
#' @param max_lag With a function `filter` (and only then), the longest lag
#'   it acts on.
#' @param stimulus Optional numeric vector of stimulus terms `s`, finite.
#' @param stimulus_step With a `stimulus`, the length of time each of its
#'   values holds.
#' @param filter_max With a function `filter` (and only then), an upper
#'   bound of it.
#' @param max_events The simulation stops with an error when it has drawn
#'   more events than this (an explosive filter).
#' @param epochs Optional independent trials, a data frame with columns
#'   `start` and `end` (and `id`): see Trials (epochs).
#' @return The event times, ascending, a double vector.
#' @examples
#' # A neuron firing at about 20 Hz with a refractory period of a few ms.
#' basis <- lag_basis(max_lag = 0.05, delta = 0.001, df = 6, spacing = "log")
#' beta <- c(-5, -3, -1, 0.5, 0.2, 0)
#' set.seed(1)
#' spikes <- simulate_point_process(duration = 60, baseline = log(20),
#'                                  filter = basis, coefficients = beta)
#' length(spikes)
#' min(diff(spikes))
#'
#' # The same with the filter as a function of the lag.
#' h <- function(lag) -4 * exp(-lag / 0.004)
#' spikes2 <- simulate_point_process(60, log(20), filter = h, max_lag = 0.05)
#'
#' # 30 trials of 1 s, a stimulus raising the rate from 0.5 s to 0.6 s.
#' trials <- data.frame(start = (0:29) * 1.5, end = (0:29) * 1.5 + 1)
#' stim <- rep(c(0, 1.5, 0), c(50, 10, 40))
#' trains <- simulate_point_process(baseline = log(20), filter = h,
#'                                  max_lag = 0.05, stimulus = stim,
#'                                  stimulus_step = 0.01, epochs = trials)
#' per_trial <- split(trains, findInterval(trains, trials$start))
#' length(per_trial)
#' @export
simulate_point_process <- function(duration, baseline, filter = NULL,
                                   coefficients = NULL, max_lag = NULL,
                                   stimulus = NULL, stimulus_step = NULL,
                                   filter_max = NULL, max_events = 1e6,
                                   fit = NULL, basis = NULL, term = NULL,
                                   history = NULL, data = NULL,
                                   epochs = NULL) {
  epochs <- check_duration_or_epochs(missing(duration), epochs)
  if (!is.null(fit)) {
    if (!missing(baseline) || !is.null(filter) || !is.null(coefficients) ||
        !is.null(max_lag) || !is.null(stimulus) || !is.null(stimulus_step) ||
        !is.null(filter_max)) {
      stop_arg("`fit` gives the whole model: leave out `baseline`, `filter`, `coefficients`, `max_lag`, `stimulus`, `stimulus_step` and `filter_max`.")
    }
    return(simulate_fit(duration, fit, basis, term, history, data,
                        max_events, epochs))
  }
  if (!is.null(basis) || !is.null(term) || !is.null(history) ||
      !is.null(data)) {
    stop_arg("`basis`, `term`, `history` and `data` go with a `fit` only.")
  }
  if (is.null(epochs)) check_number(duration, "duration", positive = TRUE)
  check_number(baseline, "baseline")
  check_number(max_events, "max_events", positive = TRUE)
  history_effect <- simulation_filter(filter, coefficients, max_lag,
                                      filter_max)
  stimulus_term <- simulation_stimulus(stimulus, stimulus_step)
  simulate_one <- function(length, max_events) {
    simulate_thinning(length, baseline, matrix(list(history_effect), 1L, 1L),
                      matrix("`filter`", 1L, 1L), stimulus_term, max_events)
  }
  if (is.null(epochs)) return(simulate_one(duration, max_events)[[1L]])
  simulate_epochs(epochs, max_events, simulate_one)[[1L]]
}

# The filter as the simulation reads it: its support, a vectorised function
# of lags within the support (NULL for none), and the values on a grid of
# `step` (cell floor(lag / step + offset)) with the slack whose maxima bound
# it over a stretch of lags.
simulation_filter <- function(filter, coefficients, max_lag, filter_max) {
  # An argument for another kind of filter would be ignored silently.
  is_basis <- inherits(filter, "kelmora_lag_basis")
  if (!is.null(coefficients) && !is_basis) {
    stop_arg("`coefficients` go with a `filter` from lag_basis() only.")
  }
  if (!is.function(filter)) {
    if (!is.null(max_lag)) {
      stop_arg("`max_lag` goes with a function `filter` only; a basis reaches its own `max_lag`.")
    }
    if (!is.null(filter_max)) {
      stop_arg("`filter_max` goes with a function `filter` only.")
    }
  }
  if (is.null(filter)) {
    return(list(max_lag = 0, at = NULL))
  }
  if (is_basis) {
    if (!is.numeric(coefficients) || length(coefficients) != filter$df ||
        !all(is.finite(coefficients))) {
      stop_arg("`coefficients` must be finite numbers, one per basis function.")
    }
    values <- as.vector(filter$B %*% coefficients)
    delta <- filter$delta
    # The reach and the grid rows exactly as the point-process design has
    # them, so the simulated process is one the design describes.
    reach <- (length(values) - 1) * delta
    return(list(max_lag = reach,
                at = function(lags) values[floor(lags / delta + 0.5) + 1],
                values = values, step = delta, offset = 0.5, slack = 0))
  }
  if (!is.function(filter)) {
    stop_arg("`filter` must be NULL, a lag basis from lag_basis() or a function of the lag.")
  }
  check_number(max_lag, "max_lag", positive = TRUE)
  grid <- filter(seq(0, max_lag, length.out = 10001L))
  # Lag 0 is never read, so a filter may be singular there; -Inf anywhere
  # is an absolute refractory period (an intensity of 0).
  if (!is.numeric(grid) || length(grid) != 10001L || anyNA(grid[-1L]) ||
      any(grid[-1L] == Inf)) {
    stop_arg("`filter` must return one number per lag, finite or -Inf.")
  }
  if (is.null(filter_max)) {
    finite <- grid[is.finite(grid)]
    slack <- if (length(finite)) 0.01 * diff(range(finite)) else 0
    # The bound over a stretch of lags is read from the grid values there,
    # with the same slack; lag 0 is never read, so its cell takes the value
    # of the next lag.
    values <- grid
    if (is.na(values[1L]) || values[1L] == Inf) values[1L] <- values[2L]
  } else {
    check_number(filter_max, "filter_max")
    values <- rep(filter_max, 10001L)
    slack <- 0
  }
  list(max_lag = max_lag, at = filter, values = values,
       step = max_lag / 10000, offset = 0, slack = slack)
}

stimulus_block_size <- 256L

# The stimulus as blocks of values: each block's maximum bounds the term
# until the block's end. Beyond the last value the term is 0, an endless
# block of its own.
simulation_stimulus <- function(stimulus, stimulus_step) {
  if (is.null(stimulus) && !is.null(stimulus_step)) {
    stop_arg("`stimulus_step` goes with a `stimulus` only.")
  }
  if (is.null(stimulus)) {
    return(list(values = 0, step = Inf, first = 1, last = 1, end = Inf,
                max = 0))
  }
  check_numeric_vector(stimulus, "stimulus")
  if (length(stimulus) == 0L || !all(is.finite(stimulus))) {
    stop_arg("`stimulus` must be a non-empty vector of finite numbers.")
  }
  check_number(stimulus_step, "stimulus_step", positive = TRUE)
  n <- length(stimulus)
  first <- seq.int(1L, n, by = stimulus_block_size)
  last <- pmin(first + stimulus_block_size - 1L, n)
  list(values = c(as.double(stimulus), 0), step = stimulus_step,
       first = c(first, n + 1L), last = c(last, n + 1L),
       end = c(last * stimulus_step, Inf),
       max = c(vapply(seq_along(first),
                      function(b) max(stimulus[first[b]:last[b]]), 0), 0))
}
