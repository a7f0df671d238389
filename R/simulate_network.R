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
#' Exact thinning over all units at once, as in [simulate_point_process()]
#' (a network of one unit is that function's process, and gives the same
#' events for the same seed). Time advances in segments; at the start of
#' one, each unit's intensity gets an upper bound `M_i` valid until the
#' segment ends, each event within reach adding the largest value its
#' filter takes over the lags the segment spans. Candidates are drawn from
#' a Poisson process of rate `sum_i M_i`; each goes to unit `i` with
#' probability `M_i / sum_i M_i` and becomes one of its events with
#' probability `lambda_i / M_i`. The events follow the stated intensities
#' exactly, with no discretisation error, up to floating-point rounding.
#' A filter's values are read, for the bounds, at 10001 lags (plus 1% of
#' their range), unless `filter_max` gives a bound. A candidate whose
#' intensity exceeds its bound, a filter returning NA or NaN, more than
#' `max_events` events in all, or a total bound too large for the event
#' times to resolve (an explosive network) stops the simulation with an
#' error. A unit whose intensity underflows to 0 draws no events.
#'
#' Five units at 15 to 45 Hz over 300 s take about 2 s, over 1000 s about
#' 8 s. An explosive network can run for minutes before the bound outgrows
#' the resolution of the event times: a smaller `max_events` stops it
#' sooner.
#'
#' @param duration Length of the simulated interval, a positive number; not
#'   given with `epochs`.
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
#' @return A named list with one ascending double vector of event times per
#'   unit, in the order of `baseline`.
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
#' @export
simulate_network <- function(duration, baseline, filters, max_lag,
                             filter_max = NULL, max_events = 1e6,
                             epochs = NULL) {
  epochs <- check_duration_or_epochs(missing(duration), epochs)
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
    # The refusal names the filter at fault.
    effects[[i, j]] <- renaming_argument(
      simulation_filter(filters[[i, j]], NULL, max_lag[i, j], bound),
      "`filter`", labels[i, j])
  }
  simulate_one <- function(length, max_events) {
    simulate_thinning(length, unname(as.double(baseline)), effects, labels,
                      simulation_stimulus(NULL, NULL), max_events)
  }
  trains <- if (is.null(epochs)) {
    simulate_one(duration, max_events)
  } else {
    simulate_epochs(epochs, max_events, simulate_one)
  }
  stats::setNames(trains, units)
}

# A per-filter argument given as one number for all or as a K x K numeric
# matrix; NA entries are allowed in a matrix and mean "not given".
network_matrix <- function(x, K, arg, units, scalar = TRUE) {
  if (scalar && is.numeric(x) && length(x) == 1L && is.null(dim(x))) {
    check_number(x, arg, positive = TRUE)
    return(matrix(as.double(x), K, K))
  }
  if (!is.numeric(x) || !identical(dim(x), c(K, K)) ||
      (!is.null(dimnames(x)) &&
       !identical(unname(dimnames(x)), list(units, units)))) {
    stop_arg(sprintf("`%s` must be %sa numeric matrix of the shape of `filters`.",
                     arg, if (scalar) "a positive number or " else ""))
  }
  matrix(as.double(x), K, K)
}
