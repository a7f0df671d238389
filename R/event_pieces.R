#' Pieces of time on which a history design is constant
#'
#' Splits the time from `from` to `to` into the pieces on which the design
#' [history_matrix()] of `history` with `basis` is constant, with the events
#' of `events` at their right ends. A Poisson regression on the pieces, with
#' the design evaluated at `point` and the offset `log(exposure)`, then
#' maximises the exact continuous-time likelihood of the model whose log
#' intensity is the design times the coefficients (plus whatever else the
#' formula holds, constant on each piece): no bins and no bin width to
#' choose.
#'
#' @details
#' The point-process design at time `t` adds, for each earlier event `e`
#' with `0 < t - e <= basis$max_lag`, grid row `floor((t - e) / delta +
#' 0.5)` of the basis. As `t` moves, that changes only where `t - e` passes
#' `(r + 1/2) * delta` for each whole `r` from 0 to `nrow(basis$B) - 2` (the
#' next grid row), where it passes `max_lag` (the event leaves the support) and at the
#' event itself (it enters). The pieces are cut at all these times, for
#' every event of every history, and at every event of `events`.
#'
#' The cuts are the exact floating-point times at which the design changes,
#' found with the very operations of the filter kernel (the lag `t - e`,
#' then `/ delta`, then `+ 0.5`, each rounded), so that a piece ends at the
#' last double whose design is the piece's and the design is the same, to
#' the bit, at every double of the piece after its start up to its end.
#' Events recorded on a clock whose tick divides `delta` give cuts of
#' different events that are equal in exact arithmetic; their floating-point
#' cuts differ by a few units in the last place, and such a piece is a few
#' of those units long (its exposure is negligible, but its design is still
#' exact).
#'
#' An event belongs to the piece that ends at it, whose design is the
#' history strictly before the event. The pieces cover the time after `from`
#' up to and including `to`; the events counted are those with
#' `from < e <= to`. (An event exactly at `from` would end a piece of no
#' length before it; use a `from` before it to count it.)
#'
#' @section The likelihood:
#' With `lambda_i = exp(eta_i)` the intensity on piece `i`, `x_i` its
#' exposure and `y_i` its count, the continuous-time log-likelihood of the
#' events in the range is
#' \deqn{\ell = \sum_{\rm events} \log\lambda(e) - \int \lambda(t)\,dt =
#'   \sum_i y_i \log\lambda_i - \sum_i \lambda_i x_i,}{l = sum over events of log lambda(e) - integral of lambda = sum(y_i log lambda_i) - sum(lambda_i x_i),}
#' and the Poisson log-likelihood of the pieces, with means `lambda_i x_i`,
#' is \eqn{\ell + \sum_i y_i \log x_i - \sum_i \log y_i!}{l + sum(y_i log x_i) - sum(log(y_i!))}.
#' The constant \eqn{\sum_i y_i \log x_i - \sum_i \log y_i!}{sum(y_i log x_i) - sum(log(y_i!))}
#' holds no coefficient, so the Poisson fit's estimates, curvature and
#' smoothing parameters are those of the exact likelihood, and
#' \eqn{\ell}{l} is `logLik(fit)` minus that constant (with distinct event
#' times every `y_i` is 0 or 1 and the factorials vanish). The same holds
#' after [compress_rows()], with the merged counts and exposures. The
#' compensator from one event to the next is the sum of the fitted means of
#' the pieces between them, exactly.
#'
#' The model is the tabulated one: an event at lag `l` acts through the
#' grid row nearest to `l`, as in [history_matrix()] and in
#' [simulate_point_process()] with a basis filter, so the fit estimates the
#' filter at the grid lags themselves (there is no half-bin offset as with
#' binned counts). With a fine lag grid the tabulated filter is close to a
#' smooth one; a train simulated from a basis filter is exactly of this
#' model.
#'
#' @section Size:
#' Each event of a history makes `nrow(basis$B) + 1` cuts: 1000 s of a
#' 20 Hz train with 61 grid lags makes about 1.2 million pieces, not many
#' more than 1 ms bins (and exact), and each further history adds as many.
#' The rows of a single history's pieces are often few after
#' [compress_rows()]; the README gives measured sizes and times.
#'
#' @param events The events whose counts the model explains, finite (any
#'   order); for a neuron's own history filter, the same times as
#'   `history`.
#' @param basis A [lag_basis()].
#' @param history Event times, finite and ascending, or a named list of
#'   them, as in [history_matrix()]: the histories of the design.
#' @section Trials (epochs):
#' With `epochs` (as in [bin_events()]: a data frame of `start`, `end` and
#' an optional `id`, independent trials) in place of `from` and `to`, the
#' pieces of every epoch are stacked, each epoch's those of
#' `event_pieces(events_k, basis, history_k, from = start, to = end)`, with
#' the events and histories between the epoch's `start` and `end` only: an
#' event is history only within its epoch. Columns `epoch` (the id, or the
#' row number) and `time` (`point` in time since the epoch's start) are
#' added; build the design with `history_matrix(pieces$point, basis,
#' history, epochs = epochs)`.
#'
#' @param from,to The range, finite numbers with `from < to`; not given
#'   with `epochs`.
#' @param epochs Optional independent trials, a data frame with columns
#'   `start` and `end` (and `id`); see Trials (epochs).
#' @return A data frame with one row per piece, in time order, and the
#'   columns `point` (a time strictly inside the piece at which to evaluate
#'   the design: its midpoint, or its end when it is too short to have a
#'   midpoint apart from its start), `end` (its right end; the first piece
#'   starts at `from`), `exposure` (its length) and `count` (the events of
#'   `events` at its right end). Its attribute `kelmora_pieces` is `TRUE`,
#'   which marks a fit on it as a continuous-time fit, and its rows are
#'   named -1, -2, ...: negative row numbers, which mark the rows as pieces
#'   wherever they go (`[`, [transform()], a model frame), so that
#'   [time_rescaling()] and [simulate_point_process()] know a fit on them
#'   even when the data frame itself is gone. With `epochs`, also the
#'   columns `epoch` and `time`.
#' @seealso [compress_rows()] to merge the pieces that share a design.
#' @examples
#' basis <- lag_basis(max_lag = 0.05, delta = 0.001, df = 6, spacing = "log")
#' beta <- c(-5, -3, -1, 0.5, 0.2, 0)
#' set.seed(1)
#' spikes <- simulate_point_process(120, log(20), filter = basis,
#'                                  coefficients = beta)
#' pieces <- event_pieces(spikes, basis, spikes, from = 0, to = 120)
#' nrow(pieces)
#' pieces$X <- history_matrix(pieces$point, basis, spikes)
#' fit <- glm(count ~ X + offset(log(exposure)), family = poisson,
#'            data = pieces)
#' round(rbind(truth = c(log(20), beta), fit = coef(fit)), 2)
#' @export
event_pieces <- function(events, basis, history, from, to, epochs = NULL) {
  check_numeric_vector(events, "events")
  if (anyNA(events) || !all(is.finite(events))) {
    stop_arg("`events` must be finite.")
  }
  check_lag_basis(basis)
  check_history_names(history)
  histories <- if (is.list(history)) history else list(history)
  for (h in seq_along(histories)) {
    arg <- if (is.list(history)) sprintf("history$%s", names(history)[h]) else "history"
    check_numeric_vector(histories[[h]], arg)
    check_ascending(histories[[h]], arg)
  }
  events <- as.double(events)
  histories <- lapply(histories, as.double)
  if (!is.null(epochs)) {
    if (!missing(from) || !missing(to)) {
      stop_arg("`from` and `to` go without `epochs`: the epochs give the ranges of the pieces.")
    }
    epochs <- check_epochs(epochs)
    ascending <- sort(events, method = "radix")
    # Each epoch cut as on its own, from its own events and histories, so
    # that its rows are those of event_pieces(from = start, to = end).
    per_epoch <- lapply(seq_len(nrow(epochs)), function(k) {
      range_pieces(epoch_events(ascending, epochs, k), basis,
                   lapply(histories, epoch_events, epochs, k),
                   epochs$start[k], epochs$end[k])
    })
    pieces <- as.data.frame(stack_rows(per_epoch))
    n <- vapply(per_epoch, function(rows) length(rows$end), 0L)
    pieces$epoch <- rep(epochs$id, n)
    pieces$time <- pieces$point - rep(epochs$start, n)
    pieces <- trial_rows(pieces, epochs)
  } else {
    check_number(from, "from")
    check_number(to, "to")
    if (!(from < to)) stop_arg("`to` must be greater than `from`.")
    pieces <- as.data.frame(range_pieces(events, basis, histories,
                                         as.double(from), as.double(to)))
  }
  row.names(pieces) <- piece_row_names(nrow(pieces))
  attr(pieces, "kelmora_pieces") <- TRUE
  pieces
}

# The columns of the pieces of (from, to], for the checked, double `events`
# and list of `histories`.
range_pieces <- function(events, basis, histories, from, to) {
  counted <- events[events > from & events <= to]
  cuts <- c(counted, unlist(use.names = FALSE, lapply(histories, function(h) {
    design_cuts(h, basis$delta, nrow(basis$B) - 1L, from, to)
  })))
  cuts <- cuts[cuts > from & cuts < to]
  cuts <- sort(cuts, method = "radix")
  # Distinct doubles have a non-zero difference (gradual underflow).
  end <- c(cuts[c(TRUE, diff(cuts) != 0)], to)
  if (!length(cuts)) end <- to
  start <- c(from, end[-length(end)])
  # A double between start and end has the piece's design, and so does
  # end itself; the midpoint, when it is not start, is the safest.
  point <- (start + end) / 2
  short <- !(point > start)
  point[short] <- end[short]
  # Each counted event is a cut (or `to`), so its interval of the ascending
  # ends starts at itself.
  count <- tabulate(findInterval(counted, end), nbins = length(end))
  list(point = point, end = end, exposure = end - start, count = count)
}

# The times at which the design of one ascending history changes within
# (from, to), each as the last double with the design before the change.
# The lag t - e, its grid position (t - e) / delta + 0.5 and its row are
# rounded as the filter kernel rounds them; an event e enters at e itself
# (t - e > 0 for every double t > e), moves to grid row r + 1 once the
# position reaches r + 1, and leaves once t - e exceeds the support
# n_steps * delta.
design_cuts <- function(history, delta, n_steps, from, to) {
  support <- n_steps * delta
  # Only events that act within (from, to) matter.
  history <- history[history < to & history + 2 * support >= from]
  if (!length(history)) return(double(0))
  # Events in chunks of about 2^22 cuts, so that the search's temporaries
  # stay small beside the result.
  chunk <- max(1L, as.integer(2^22 %/% n_steps))
  starts <- seq.int(1L, length(history), by = chunk)
  cuts <- lapply(starts, function(first) {
    events <- history[first:min(first + chunk - 1L, length(history))]
    # Grid row k (k = 1, ..., n_steps) starts once the position reaches k.
    k <- rep(seq_len(n_steps), each = length(events))
    e <- rep(events, times = n_steps)
    moves <- last_before_change(e + (k - 0.5) * delta, function(t, i) {
      (t - e[i]) / delta + 0.5 >= k[i]
    }, abs(e) + support)
    leaves <- last_before_change(events + support, function(t, i) {
      t - events[i] > support
    }, abs(events) + support)
    cut <- c(events, moves, leaves)
    cut[cut > from & cut < to]
  })
  unlist(cuts, use.names = FALSE)
}

# For each i, the largest double t with !changed(t, i), where changed() is
# monotone in t and switches near start[i]; `scale` is the size of the
# numbers the predicate rounds (times and lags), so that the switch lies
# within a few of its units in the last place of start[i]. A few exact
# steps of one unit in the last place settle nearly every cut: down from a
# changed start until unchanged (the first unchanged double met is the
# largest), up from an unchanged one while the next double is still
# unchanged. The rest, such as cuts near 0, where doubles are far denser
# than the rounding of the lags, are found by bisection between an
# unchanged and a changed double.
last_before_change <- function(start, changed, scale) {
  t <- start
  hit <- changed(t, seq_along(t))
  down <- which(hit)
  up <- which(!hit)
  rm(hit)
  for (step in 1:4) {
    if (length(down)) {
      t[down] <- next_down(t[down])
      down <- down[changed(t[down], down)]
    }
    if (length(up)) {
      above <- next_up(t[up])
      still <- !changed(above, up)
      t[up[still]] <- above[still]
      up <- up[still]
    }
  }
  if (!length(down) && !length(up)) return(t)
  # Brackets: lo unchanged, hi changed.
  idx <- c(down, up)
  lo <- hi <- t[idx]
  going_down <- seq_along(idx) <= length(down)
  width <- pmax(abs(scale[idx]), abs(lo)) * 2^-40
  repeat {
    lo[going_down] <- t[idx][going_down] - width[going_down]
    hi[!going_down] <- t[idx][!going_down] + width[!going_down]
    bad <- (going_down & changed(lo, idx)) | (!going_down & !changed(hi, idx))
    if (!any(bad)) break
    width[bad] <- width[bad] * 16
  }
  open <- seq_along(idx)
  while (length(open)) {
    mid <- (lo[open] + hi[open]) / 2
    done <- mid == lo[open] | mid == hi[open]
    moved <- changed(mid, idx[open])
    hi[open[moved & !done]] <- mid[moved & !done]
    lo[open[!moved & !done]] <- mid[!moved & !done]
    open <- open[!done]
  }
  t[idx] <- lo
  t
}

# The next double above x (x finite), computed exactly: x plus its unit in
# the last place, for x >= 0; by symmetry for x < 0.
next_up <- function(x) {
  y <- x
  positive <- x >= 0
  y[positive] <- x[positive] + ulp_above(x[positive])
  y[!positive] <- -(-x[!positive] - ulp_below(-x[!positive]))
  y
}

next_down <- function(x) -next_up(-x)

# The binary exponent of positive doubles, floor(log2(a)), corrected where
# log2 rounds across a power of two.
binary_exponent <- function(a) {
  k <- floor(log2(a))
  k <- k - (2^k > a)
  k + (2^(k + 1) <= a)
}

# The gap from a >= 0 to the next double above it.
ulp_above <- function(a) {
  k <- pmax(binary_exponent(pmax(a, 2^-1022)), -1022)
  2^(k - 52)
}

# The gap from a > 0 to the next double below it: half the gap above when a
# is a power of two (and normal).
ulp_below <- function(a) {
  k <- pmax(binary_exponent(a), -1022)
  2^(k - 52 - (a == 2^k & k > -1022))
}
