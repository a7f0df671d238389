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
                            max_partners = 10L, windows = 4L) {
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
  scores <- matrix(NA_real_, K, K, dimnames = list(units, units))
  for (j in seq_len(K)) {
    # Only the sending events whose whole window lies in the span count.
    sending <- trains[[j]][trains[[j]] + max_lag < to]
    if (!length(sending)) next
    for (i in seq_len(K)[-j]) {
      receiving <- trains[[i]]
      if (!length(receiving)) {
        scores[i, j] <- 0
        next
      }
      # Events of i in (t, t + reach[w]] after each t of j.
      at <- sum(as.double(findInterval(sending, receiving)))
      counts <- vapply(reach, function(r) {
        sum(as.double(findInterval(sending + r, receiving))) - at
      }, 0)
      expected <- length(sending) * rates[i] * reach
      scores[i, j] <- max(abs(counts - expected) / sqrt(expected))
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
