#' Simulate a network of coupled point processes
#'
#' Draws the events on `[0, duration)` of a population of units whose
#' intensities at time `t` are
#' \deqn{\lambda_i(t) = \exp\left(b_i + \sum_j \sum_{t^j_k < t,\ t - t^j_k \le L_{ij}} h_{ij}(t - t^j_k)\right),}{lambda_i(t) = exp(b_i + sum over units j of the sum of h_ij(t - t_jk) over the events t_jk of unit j within L_ij before t),}
#' the baseline `b_i` of unit `i` plus, for each unit `j` (`i` itself
#' included), the filter `h_ij` by which the events of unit `j` change the
#' log intensity of unit `i`. The self filters `h_ii` give refractoriness or
#' bursting, the others the couplings.
#'
#' @section Algorithm and error:
#' Exact thinning over all units at once. A network of one unit is
#' [simulate_point_process()]'s process, and gives the same events for the
#' same seed. With two units or more, time is cut into cells of a
#' sixteenth of the shortest `max_lag` (longer where the baselines' rate is
#' so low that a cell would hold less than a sixteenth of an event), and
#' each unit's intensity has an upper bound `M_i` constant over each cell:
#' every event adds to the bounds of the units it acts on, over the cells
#' it reaches, the largest value its filter takes over the lags those cells
#' can span from it. An accepted event changes only its receivers' bounds,
#' once, so the work grows with the events, their receivers and the cells
#' they reach, plus the cells times the units, and not with the square of
#' the units. Candidates are drawn from a Poisson process of rate
#' `sum_i M_i`; each goes to unit `i` with probability `M_i / sum_i M_i`
#' and becomes one of its events with probability `lambda_i / M_i`. The
#' events follow the stated intensities exactly, with no discretisation
#' error, up to floating-point rounding.
#' A filter's values are read, for the bounds, at 10001 lags (plus 1% of
#' their range), unless `filter_max` gives a bound. A candidate whose
#' intensity exceeds its bound, a filter returning NA or NaN, more than
#' `max_events` events in all, or a total bound too large for the event
#' times to resolve (an explosive network) stops the simulation with an
#' error. A unit whose intensity underflows to 0 draws no events.
#'
#' Each candidate takes one exponential and two uniforms (its unit, its
#' acceptance) from R's generator, so `set.seed()` fixes the draw; networks
#' of two units or more draw other events for a seed than the versions
#' before candidates were drawn a cell at a time (January 2027).
#'
#' A hundred units at 5 to 20 Hz, 5% of the pairs coupled, take about
#' 2.4 s over 100 s (1.2e5 events), 22 s over 1000 s. An explosive network
#' can run for a while before the bound outgrows the resolution of the
#' event times: a smaller `max_events` stops it sooner.
#'
#' @param duration Length of the simulated interval, a positive number; not
#'   given with `epochs`. With a `fit` on epochs, leave out both to simulate
#'   the network's own epochs.
#' @param baseline A named numeric vector, one finite log intensity per unit
#'   (in events per unit time); its names name the units.
#' @param filters A square list-matrix with `names(baseline)` as both row
#'   and column names: `filters[[i, j]]` is `NULL` (no effect) or a
#'   vectorised function of the lag, the change in unit `i`'s log intensity
#'   that an event of unit `j` makes at that lag. It may be `-Inf` (an
#'   absolute refractory period) and is never read at lag 0.
#' @param max_lag The longest lag of the filters: a positive number, or a
#'   numeric matrix of the shape of `filters` with one for each filter
#'   (entries of `NULL` filters are ignored).
#' @param filter_max Optional upper bounds of the filters: a numeric matrix
#'   of the shape of `filters`, `NA` where the bound is to be found from the
#'   filter's values.
#' @param max_events The simulation stops with an error when the units have
#'   drawn more events than this in all (an explosive network).
#' @param epochs Optional independent trials, as in [bin_events()] (a data
#'   frame with columns `start` and `end`, and `id`), in place of
#'   `duration`: each epoch is simulated on its own from empty histories,
#'   as in [simulate_point_process()], and the times are on the original
#'   clock.
#' @param fit A network from [fit_network()] to simulate (see Simulating a
#'   fitted network); `NULL` for the network given by `baseline` and
#'   `filters`.
#' @param rate_limit,rate_window With `fit`: a unit's rate has run away,
#'   and the simulation stops, when its count in a window of `rate_window`
#'   (from 0) exceeds `rate_limit` (a number greater than 1) times the
#'   largest count the unit has in a window of that length in the data.
#'   `rate_window` is a whole number of the network's bins; by default the
#'   length in which the data's least active unit has about 20 events on
#'   average, at most a tenth of the recording.
#' @param covariates,stimuli With a `fit` that has covariates or stimuli
#'   (see [fit_network()]): those of the simulated stretch, a data frame
#'   with the fitted covariates' columns and one row per simulated bin (in
#'   the order of [bin_events()] on `[0, duration)`, or with `epochs`), and
#'   a list with the event times of every fitted stimulus. A network fitted
#'   with them is not simulated without them.
#' @section Simulating a fitted network:
#' With `fit`, the function simulates the population that the network
#' describes, in its own convention: the count of unit `i` in a bin is
#' Poisson with the log mean `fit$intercepts[i] + log(fit$binwidth)` plus
#' the filters of every unit's events in the earlier bins, read on the lag
#' grid at the bin's left edge exactly as [history_matrix()] reads them
#' (grid row `floor(lag / delta + 0.5)` for `0 < lag <= basis$max_lag`).
#' The bins of `[0, duration)` (a whole number of the network's bins) are
#' simulated one after the other, the counts of all units in a bin given the
#' earlier bins, each event placed uniformly within its bin; a network of
#' one unit draws the train [simulate_point_process()] draws from the same
#' model as a fit. Binned again at the network's width and refitted, the
#' simulated trains recover the fitted filters up to sampling error. The
#' simulation starts from an empty history and only reads the fields
#' `trains`, `binwidth`, `from`, `to`, `basis`, `intercepts` and
#' `coefficients` of the network (and `epochs`), and for a network with
#' covariates, stimuli or a smooth baseline `inputs` and
#' `input_coefficients`: each unit's log mean then adds the covariates'
#' terms on the given `covariates`, its responses to the given `stimuli`
#' (within each simulated epoch, with epochs), and its baseline read at the
#' same time from the start of the stretch as from the start of the
#' recording (of the epoch, for a baseline of time within epochs), so a
#' stretch longer than the recording (or than the longest epoch) is refused. With `epochs` in place of
#' `duration`, each epoch (a whole number of the network's bins) is
#' simulated on its own from empty histories, on the bins [bin_events()]
#' gives it with the same `epochs`; a network fitted on `epochs` is
#' simulated on its own epochs when neither `duration` nor `epochs` is
#' given, and its rate windows start again at each epoch's start (by
#' default no longer than its shortest epoch). A network fitted on `spans`
#' or `invalid_times` is refused: its units were not all recorded
#' throughout, and the simulation runs every unit over every stretch.
#'
#' A fitted network can be explosive even when every unit passes time
#' rescaling (see [network_stability()]). The simulation stops as soon as
#' a unit's rate runs away (see `rate_limit`), with an error of class
#' `kelmora_runaway_error` whose fields `unit` and `time` name the unit and
#' the left edge of the bin where its count passed the limit; it costs no
#' more than the bins simulated until then. Its work is a comparison per
#' unit and bin plus, for each event, the additions of its filters to its
#' receivers over the lags they reach. It holds the bins a chunk of 4096 at
#' a time (three doubles per unit and bin of the chunk), the data's counts
#' (an integer per unit and bin of the network's recording, two while its
#' rate windows are summed) and the events drawn; with covariates, stimuli
#' or a smooth baseline, also their share of the log means, a double per
#' unit and simulated bin.
#' @return A named list with one ascending double vector of event times per
#'   unit, in the order of `baseline` (of `fit$units` with `fit`).
#' @seealso [fit_network()] to estimate the filters from the trains.
#' @examples
#' units <- c("a", "b", "c")
#' refractory <- function(lag) -3 * exp(-lag / 0.005)
#' excite <- function(lag) 1.2 * exp(-lag / 0.01)
#' filters <- matrix(list(refractory, NULL, NULL,
#'                        excite, refractory, NULL,
#'                        NULL, excite, refractory), 3, 3, byrow = TRUE,
#'                   dimnames = list(units, units))
#' set.seed(1)
#' trains <- simulate_network(60, c(a = log(20), b = log(10), c = log(10)),
#'                            filters, max_lag = 0.05)
#' lengths(trains)
#' \donttest{
#' # The population that a network fitted to these trains describes.
#' basis <- lag_basis(max_lag = 0.05, delta = 0.002, df = 5)
#' network <- fit_network(trains, basis, binwidth = 0.002, from = 0, to = 60)
#' again <- simulate_network(60, fit = network)
#' rbind(data = lengths(trains), simulated = lengths(again))
#' }
#' @export
simulate_network <- function(duration, baseline, filters, max_lag,
                             filter_max = NULL, max_events = 1e6,
                             epochs = NULL, fit = NULL, rate_limit = 10,
                             rate_window = NULL, covariates = NULL,
                             stimuli = NULL) {
  epochs <- check_duration_or_epochs(missing(duration), epochs)
  if (!is.null(fit)) {
    if (!missing(baseline) || !missing(filters) || !missing(max_lag) ||
        !is.null(filter_max)) {
      stop_arg("`fit` gives the whole model: leave out `baseline`, `filters`, `max_lag` and `filter_max`.")
    }
    # A network fitted on epochs is simulated on them when neither
    # `duration` nor `epochs` is given.
    return(simulate_network_fit(if (!missing(duration)) duration, fit,
                                max_events, rate_limit, rate_window, epochs,
                                covariates, stimuli))
  }
  if (!missing(rate_limit) || !is.null(rate_window)) {
    stop_arg("`rate_limit` and `rate_window` go with a `fit` only.")
  }
  if (!is.null(covariates) || !is.null(stimuli)) {
    stop_arg("`covariates` and `stimuli` go with a `fit` only: a network given by `baseline` and `filters` has no inputs.")
  }
  if (is.null(epochs)) check_number(duration, "duration", positive = TRUE)
  units <- names(baseline)
  if (!is.numeric(baseline) || length(baseline) == 0L ||
      !all(is.finite(baseline)) || is.null(units) || anyNA(units) ||
      any(units == "") || anyDuplicated(units)) {
    stop_arg("`baseline` must be a vector of finite numbers with unique, non-empty names.")
  }
  check_number(max_events, "max_events", positive = TRUE)
  K <- length(baseline)
  if (!is.list(filters) || !identical(dim(filters), c(K, K)) ||
      !identical(unname(dimnames(filters)), list(units, units)) ||
      !all(vapply(filters, function(f) is.null(f) || is.function(f), NA))) {
    stop_arg("`filters` must be a square list-matrix of functions or NULL, with `names(baseline)` as row and column names.")
  }
  max_lag <- network_matrix(max_lag, K, "max_lag", units)
  filter_max <- if (is.null(filter_max)) {
    matrix(NA_real_, K, K)
  } else {
    network_matrix(filter_max, K, "filter_max", units, scalar = FALSE)
  }
  effects <- matrix(list(NULL), K, K)
  labels <- matrix("", K, K)
  for (j in seq_len(K)) for (i in seq_len(K)) {
    labels[i, j] <- sprintf("`filters[[\"%s\", \"%s\"]]`", units[i], units[j])
    if (is.null(filters[[i, j]])) next
    bound <- if (is.na(filter_max[i, j])) NULL else filter_max[i, j]
    # The refusal names the filter at fault, and its entries of `max_lag`
    # and `filter_max`.
    entry <- sprintf("[\"%s\", \"%s\"]`", units[i], units[j])
    effects[[i, j]] <- renaming_argument(
      renaming_argument(
        renaming_argument(
          simulation_filter(filters[[i, j]], NULL, max_lag[i, j], bound),
          "`max_lag`", paste0("`max_lag", entry)),
        "`filter_max`", paste0("`filter_max", entry)),
      "`filter`", labels[i, j])
  }
  simulate_one <- function(length, max_events) {
    if (K == 1L) {
      return(simulate_thinning(length, unname(as.double(baseline)), effects,
                               labels, simulation_stimulus(NULL, NULL),
                               max_events))
    }
    simulate_network_thinning(length, unname(as.double(baseline)), effects,
                              labels, max_events)
  }
  trains <- if (is.null(epochs)) {
    simulate_one(duration, max_events)
  } else {
    simulate_epochs(epochs, max_events, simulate_one)
  }
  stats::setNames(trains, units)
}

# A per-filter argument given as one number for all or as a K x K numeric
# matrix; NA entries are allowed in a matrix and mean "not given". A matrix
# with row and column names is read by them, in whatever order they come:
# entry [i, j] is the filter by which unit j acts on unit i.
network_matrix <- function(x, K, arg, units, scalar = TRUE) {
  if (scalar && is.numeric(x) && length(x) == 1L && is.null(dim(x))) {
    check_number(x, arg, positive = TRUE)
    return(matrix(as.double(x), K, K))
  }
  if (!is.numeric(x) || !identical(dim(x), c(K, K))) {
    stop_arg(sprintf("`%s` must be %sa numeric matrix of the shape of `filters`.",
                     arg, if (scalar) "a positive number or " else ""))
  }
  names_of <- dimnames(x)
  if (!is.null(names_of)) {
    named <- function(n) {
      !is.null(n) && !anyNA(n) && !anyDuplicated(n) && setequal(n, units)
    }
    if (!named(names_of[[1L]]) || !named(names_of[[2L]])) {
      stop_arg(sprintf("`%s` must have `names(baseline)` as its row and column names, or no names.",
                       arg))
    }
    x <- x[units, units, drop = FALSE]
  }
  matrix(as.double(x), K, K)
}
