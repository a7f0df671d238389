#' Candidate coupling partners from cross-correlograms
#'
#' A cheap screen for [fit_network()]'s `partners`: for every ordered pair
#' of units, the events of the receiving unit that follow an event of the
#' sending one within each of `windows` nested stretches of lags, `(0,
#' max_lag]`, `(0, max_lag / 2]`, `(0, max_lag / 4]`, ..., against their
#' expectation if the sending unit's events were
#' shuffled in time (independent of the receiving unit): the sending unit's
#' events times the receiving unit's mean rate times the stretch. Each
#' count gives a Poisson z-score `(count - expected) / sqrt(expected)`;
#' a pair's score is the largest in size over its stretches, so that an
#' excitation or an inhibition at short lags (where couplings are
#' strongest) is not diluted by the long ones.
#' The partners of a unit are the senders whose score reaches `z`, at most
#' `max_partners` of them, the highest scores first.
#'
#' The cost is one binary search per event and pair, independent of the
#' bins. What a screen can miss: a coupling whose effect on the
#' correlogram is cancelled (an excitation and an inhibition at lags close
#' together, or a coupling masked by a common input of opposite sign), a
#' weak coupling whose z-score stays below `z` (few events), and a coupling
#' beyond `max_partners` stronger ones. It also keeps pairs that are
#' correlated without a direct coupling (through a common input or a chain
#' of couplings); the exact fit of [fit_network()] then finds those
#' filters near zero and the whole-filter test does not call them.
#'
#' A shared drive misleads the screen: units whose rates rise and fall
#' together (a stimulus, a season, a slow drift) have correlograms above
#' their expectation at every lag, and the screen then keeps more partners,
#' up to `max_partners`, than are coupled. It costs fit time, not false
#' calls: give the drive to [fit_network()] (`covariates`, `stimuli`,
#' `baseline`) and the exact fits decide. Given `stimuli`, the screen
#' compares with each unit's peri-stimulus rate; it sees no covariates nor
#' slow drifts.
#'
#' @param trains A named list of event-time vectors, finite and ascending,
#'   one per unit, as for [fit_network()].
#' @param max_lag The longest lag of the filters (`basis$max_lag`),
#'   shorter than `to - from`: only the sending events at least `max_lag`
#'   before `to` count, their whole window lying in the recording.
#' @param from,to The recording's span: events outside `[from, to)` are
#'   left out.
#' @param z The score a sender must reach to be kept.
#' @param max_partners The most senders kept per unit.
#' @param windows The number of nested stretches of lags.
#' @param stimuli `NULL`, or a named list of event times shared by the
#'   units (as for [fit_network()]): each receiving unit's expected count
#'   then follows its rate against the time since the latest stimulus (of
#'   any of them, in steps of `max_lag / 8`), its peri-stimulus rate,
#'   rather than its mean rate, so that responses locked to the stimuli do
#'   not make the pairs look coupled.
#' @return A list named by unit, each a character vector of the unit's
#'   candidate senders (not the unit itself), with the matrix of scores
#'   (`scores[i, j]` for `j` sending to `i`, NA on the diagonal) as
#'   attribute `"scores"`.
#' @seealso [fit_network()], whose `partners` this gives.
#' @examples
#' units <- c("a", "b", "c")
#' filters <- matrix(list(NULL), 3, 3, dimnames = list(units, units))
#' filters[["b", "a"]] <- function(lag) 1.5 * exp(-lag / 0.01)
#' set.seed(1)
#' trains <- simulate_network(100, c(a = log(20), b = log(10), c = log(10)),
#'                            filters, max_lag = 0.04)
#' screen_partners(trains, max_lag = 0.04, from = 0, to = 100)
#' @export
screen_partners <- function(trains, max_lag, from, to, z = 3,
                            max_partners = 10L, windows = 4L,
                            stimuli = NULL) {
  check_trains(trains)
  units <- names(trains)
  check_number(max_lag, "max_lag", positive = TRUE)
  check_number(from, "from")
  check_number(to, "to")
  if (!(from < to)) stop_arg("`to` must be greater than `from`.")
  if (!(max_lag < to - from)) {
    # Only sending events whose whole window lies in the span count.
    stop_arg(sprintf("`max_lag` must be shorter than the recording (`to - from` = %g): no sending event has its window of lags within it.",
                     to - from))
  }
  check_number(z, "z", positive = TRUE)
  max_partners <- check_whole(max_partners, "max_partners", 0L, 1e6)
  windows <- check_whole(windows, "windows", 1L, 1000L)
  K <- length(units)
  trains <- lapply(trains, function(t) t[t >= from & t < to])
  rates <- lengths(trains) / (to - from)
  reach <- max_lag / 2^seq(0, windows - 1L)
  onsets <- screen_onsets(stimuli, from, to)
  # With stimuli, each receiving unit's rate against the time since the
  # latest stimulus, integrated (NULL: a constant rate).
  locked <- if (!is.null(onsets)) {
    lapply(trains, function(train) locked_rate(train, onsets, from, to,
                                               max_lag / 8))
  }
  scores <- matrix(NA_real_, K, K, dimnames = list(units, units))
  # Every event of every unit in one sorted stream, with its unit: the
  # receiving events that follow a sending one within the longest stretch
  # are a run of the stream, found by two binary searches per sending event.
  pooled_unit <- rep.int(seq_len(K), lengths(trains))
  pooled <- unlist(trains, use.names = FALSE)
  by_time <- order(pooled, method = "radix")
  pooled <- pooled[by_time]
  pooled_unit <- pooled_unit[by_time]
  for (j in seq_len(K)) {
    # Only the sending events whose whole window lies in the span count.
    sending <- trains[[j]][trains[[j]] + max_lag < to]
    if (!length(sending)) next
    counts <- screen_counts(sending, pooled, pooled_unit, K, reach)
    for (i in seq_len(K)[-j]) {
      if (!length(trains[[i]])) {
        scores[i, j] <- 0
        next
      }
      expected <- if (is.null(locked)) {
        length(sending) * rates[i] * reach
      } else {
        vapply(reach, function(r) {
          locked_expectation(locked[[i]], sending, onsets, r)
        }, 0)
      }
      scores[i, j] <- max(abs(counts[i, ] - expected) / sqrt(expected))
    }
  }
  partners <- lapply(seq_len(K), function(i) {
    s <- scores[i, ]
    keep <- which(!is.na(s) & s >= z)
    keep <- keep[order(-s[keep])]
    units[utils::head(keep, max_partners)]
  })
  names(partners) <- units
  structure(partners, scores = scores)
}

# The events of every unit in (t, t + reach[w]] after the events t of
# `sending`, summed over them: a K x windows matrix (row: the receiving
# unit, `pooled_unit` of the sorted stream `pooled`), `reach` decreasing.
# Each pair of a sending event and an event of the stream within the
# longest reach is taken once, and the comparison with t + reach[w] is the
# one a binary search of t + reach[w] among one unit's events makes, so
# the counts are those of findInterval() unit by unit. The sending events
# go in runs of about `run_pairs` pairs, to bound the memory.
screen_counts <- function(sending, pooled, pooled_unit, K, reach,
                          run_pairs = 2^22) {
  windows <- length(reach)
  lo <- findInterval(sending, pooled)
  within <- findInterval(sending + reach[1L], pooled) - lo
  run <- cumsum(as.double(within)) %/% run_pairs
  tally <- numeric(K * windows)
  for (piece in split(seq_along(sending), run)) {
    n <- within[piece]
    at <- rep.int(lo[piece], n) + sequence(n)
    if (!length(at)) next
    start <- rep.int(sending[piece], n)
    s <- pooled[at]
    # The number of reaches the pair lies within (nested, so a prefix).
    depth <- rep.int(1L, length(at))
    for (w in seq_len(windows)[-1L]) depth <- depth + (s <= start + reach[w])
    tally <- tally + tabulate(pooled_unit[at] + K * (depth - 1L), K * windows)
  }
  # Within reach w: the pairs whose depth is at least w.
  counts <- matrix(tally, K, windows)
  for (w in rev(seq_len(windows - 1L))) {
    counts[, w] <- counts[, w] + counts[, w + 1L]
  }
  counts
}

# The events of all stimuli between `from` and `to`, pooled and sorted
# (NULL without stimuli).
screen_onsets <- function(stimuli, from, to) {
  if (is.null(stimuli)) return(NULL)
  if (!is.list(stimuli) || !length(stimuli) || is.null(names(stimuli)) ||
      anyNA(names(stimuli)) || any(names(stimuli) == "")) {
    stop_arg("`stimuli` must be NULL or a named list of event-time vectors.")
  }
  for (name in names(stimuli)) {
    check_numeric_vector(stimuli[[name]], sprintf("stimuli$%s", name))
    check_ascending(stimuli[[name]], sprintf("stimuli$%s", name))
  }
  onsets <- sort(as.double(unlist(stimuli, use.names = FALSE)))
  onsets <- onsets[onsets >= from & onsets < to]
  if (!length(onsets)) {
    stop_arg("`stimuli` must have events in [`from`, `to`).")
  }
  c(from, onsets)
}

# A unit's rate against the time since the latest of `onsets` (the
# recording's start first), in steps of `step`: its events at each time
# since an onset over the time the recording spends there; returned as
# the cumulative integral at the steps' edges.
locked_rate <- function(train, onsets, from, to, step) {
  stretch <- diff(c(onsets, to))
  since <- train - onsets[findInterval(train, onsets)]
  edges <- seq(0, max(stretch) + step, by = step)
  counts <- tabulate(findInterval(since, edges), length(edges) - 1L)
  # Exposure of step [lo, lo + step): sum over stretches of the part of it
  # they reach, min(max(L - lo, 0), step).
  lo <- edges[-length(edges)]
  L <- sort(stretch)
  tail_sum <- rev(cumsum(rev(L)))
  beyond <- function(x) {
    at <- findInterval(x, L) + 1L
    n <- length(L) - at + 1L
    ifelse(n > 0L, tail_sum[pmin(at, length(L))] - n * x, 0)
  }
  exposure <- beyond(lo) - beyond(lo + step)
  rate <- ifelse(exposure > 0, counts / exposure, 0)
  list(edges = edges, integral = c(0, cumsum(rate * step)))
}

# The expected events of a unit in (t, t + r] after each time t of
# `sending`, from its rate locked to the onsets.
locked_expectation <- function(locked, sending, onsets, r) {
  since <- sending - onsets[findInterval(sending, onsets)]
  integral <- function(x) {
    stats::approx(locked$edges, locked$integral, x, rule = 2)$y
  }
  sum(integral(since + r) - integral(since))
}
