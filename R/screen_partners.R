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
#' The cost is, for each event, the events of every unit within `max_lag`
#' after it (the pairs of all the cross-correlograms: at given rates it
#' grows as the square of the number of units), independent of the bins.
#' On a `cluster` (from [parallel::makeCluster()], as for [fit_network()],
#' whose workers need kelmora installed), each worker takes a share of the
#' sending units, receiving all the events once; the scores are the same.
#' What a screen can miss: a coupling whose effect on the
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
#' @param cluster `NULL` (screen in this session) or a `parallel` cluster
#'   to share the sending units out among.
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
                            stimuli = NULL, cluster = NULL) {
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
  check_cluster(cluster)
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
  # Only the sending events whose whole window lies in the span count.
  senders <- lapply(trains, function(t) t[t + max_lag < to])
  counts <- screen_sender_counts(senders, trains, reach, cluster)
  silent <- lengths(trains) == 0L
  for (j in which(lengths(senders) > 0L)) {
    sending <- senders[[j]]
    others <- seq_len(K)[-j]
    expected <- if (is.null(locked)) {
      # Row i: length(sending) * rates[i] * reach, as one unit's would be.
      outer(length(sending) * rates[others], reach)
    } else {
      matrix(vapply(others, function(i) {
        vapply(reach, function(r) {
          locked_expectation(locked[[i]], sending, onsets, r)
        }, 0)
      }, numeric(windows)), length(others), windows, byrow = TRUE)
    }
    z_scores <- abs(counts[[j]][others, , drop = FALSE] - expected) /
      sqrt(expected)
    best <- z_scores[, 1L]
    for (w in seq_len(windows)[-1L]) best <- pmax(best, z_scores[, w])
    # A unit without events follows nothing: score 0.
    best[silent[others]] <- 0
    scores[others, j] <- best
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

# For each sending unit j, the counts of screen_counts() for its events
# `senders[[j]]` (NULL for a unit without any), every unit's `trains`
# receiving; on the workers of `cluster` when given, each taking an equal
# share of the senders (every share needs the whole stream of events, sent
# once to each worker), the same counts wherever they are taken.
screen_sender_counts <- function(senders, trains, reach, cluster = NULL) {
  K <- length(trains)
  # Every event of every unit in one sorted stream, with its unit: the
  # receiving events that follow a sending one within the longest stretch
  # are a run of the stream, found by two binary searches per sending event.
  pooled_unit <- rep.int(seq_len(K), lengths(trains))
  pooled <- unlist(trains, use.names = FALSE)
  by_time <- order(pooled, method = "radix")
  stream <- list(pooled = pooled[by_time], unit = pooled_unit[by_time],
                 K = K, reach = reach)
  sending <- which(lengths(senders) > 0L)
  out <- vector("list", K)
  if (is.null(cluster) || length(sending) < 2L) {
    out[sending] <- screen_share(c(stream, list(senders = senders[sending])))
    return(out)
  }
  # Shares of about equal cost: the senders by their events, dealt out in
  # turn.
  by_cost <- sending[order(-lengths(senders)[sending])]
  share_of <- rep_len(seq_len(min(length(cluster), length(sending))),
                      length(by_cost))
  shares <- split(by_cost, share_of)
  values <- cluster_run(cluster, screen_share, lapply(shares, function(js) {
    c(stream, list(senders = senders[js]))
  }), function(k) " while screening partners",
  " while screening partners")
  for (k in seq_along(shares)) out[shares[[k]]] <- values[[k]]
  out
}

# One share of the screen's work: the counts of each of `senders`. The
# stream's positions of every sending event and of its window's end are
# found in one search for the share (findInterval() checks the whole
# stream on every call).
screen_share <- function(share) {
  sending <- unlist(share$senders, use.names = FALSE)
  lo <- findInterval(sending, share$pooled)
  hi <- findInterval(sending + share$reach[1L], share$pooled)
  ends <- cumsum(lengths(share$senders))
  lapply(seq_along(share$senders), function(k) {
    mine <- seq.int(ends[k] - length(share$senders[[k]]) + 1L,
                    length.out = length(share$senders[[k]]))
    screen_counts(share$senders[[k]], share$pooled, share$unit, share$K,
                  share$reach, lo[mine], hi[mine])
  })
}

# The events of every unit in (t, t + reach[w]] after the events t of
# `sending`, summed over them: a K x windows matrix (row: the receiving
# unit, `pooled_unit` of the sorted stream `pooled`), `reach` decreasing.
# Each pair of a sending event and an event of the stream within the
# longest reach is taken once, and the comparison with t + reach[w] is the
# one a binary search of t + reach[w] among one unit's events makes, so
# the counts are those of findInterval() unit by unit. `lo` and `hi` are
# the stream's events up to t and up to t + reach[1]. The sending events
# go in runs of about `run_pairs` pairs, to bound the memory.
screen_counts <- function(sending, pooled, pooled_unit, K, reach,
                          lo = findInterval(sending, pooled),
                          hi = findInterval(sending + reach[1L], pooled),
                          run_pairs = 2^22) {
  windows <- length(reach)
  within <- hi - lo
  run <- cumsum(as.double(within)) %/% run_pairs
  # Runs of consecutive sending events (`run` does not decrease).
  ends <- c(which(diff(run) != 0), length(sending))
  starts <- c(1L, ends[-length(ends)] + 1L)
  tally <- numeric(K * windows)
  for (r in seq_along(ends)) {
    piece <- starts[r]:ends[r]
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
