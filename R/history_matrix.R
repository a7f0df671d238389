#' Design matrix of history filters
#'
#' The filter matrix of a history for a [lag_basis()], with named columns:
#' row `j` holds, for each basis function, the sum of its values at the lags
#' from `points[j]` back to the earlier events within `basis$max_lag`
#' (`type = "point"`), or its Riemann sum against the process observed
#' before `points[j]` (`type = "continuous"`). Each column equals
#' [filter_matrix()] with `basis$B` and `basis$delta` to the bit.
#'
#' For binned counts, evaluate the design at the bins' *left edges*
#' (`bin_events()$left`): an event counts as history of a point only when
#' it lies strictly before it, so at the left edge a bin's own events are
#' excluded, as a model of the bin's count requires. At the bin centres a
#' bin's own events in its first half would count as their own history.
#'
#' Several histories (one event-time vector per neuron, for coupling
#' filters) are given as a named list: the result holds their filter
#' matrices side by side, columns named `<history name>:<basis column>`
#' (for example `self:b1`, ..., `other:b1`, ...). The result is allocated
#' once and each history's columns are written into it as soon as they are
#' computed, so the peak memory is the result plus one history's block.
#'
#' The rows of ascending points are independent of one another, so a
#' design too large for memory can be built in chunks of `points` and bound
#' with `rbind()` (on one machine, one call on threads is faster than chunks
#' on several R workers); for the point process the chunks give
#' the same rows, to the bit. For the continuous process, row `j` reads the
#' observations before `points[j]` within `nrow(basis$B)` grid steps and the
#' first observation's value, which holds the process before it. A chunk of
#' rows therefore reproduces the whole design's rows, to the bit, when it is
#' computed on the first observation, then every observation less than
#' `basis$max_lag + 2 * basis$delta` before the chunk's first point, then
#' the chunk, and the leading extra rows are dropped (the vignette shows
#' it).
#'
#' For the continuous process on a series observed every `basis$delta`,
#' lag 0 of the basis multiplies the previous observation and lag
#' `k * basis$delta` the one `k + 1` steps back; the current observation is
#' never used in its own row. To include it, compute on one more point
#' `basis$delta` after the last (any value) and drop the first row, as the
#' examples show; [filter_matrix()] explains it in full.
#'
#' @section Trials (epochs):
#' With `epochs` (as in [bin_events()]: a data frame of `start`, `end` and
#' an optional `id`, independent trials), each point sees only the events
#' of its own epoch, those from the epoch's start on: the rows of each
#' epoch are, to the bit, `history_matrix(points_k, basis, history_k)` with
#' the epoch's points and the events between its `start` and `end`, and
#' the blocks are stacked. The kernel runs on the original times, epoch by
#' epoch; a common clock with the trials shifted together would round the
#' lags differently and move events at the edge of the support. Every point
#' must lie in an epoch (from its start to its end; where two epochs touch,
#' a point on the boundary is the later one's). For a continuous process
#' the values are split with their points, and each epoch's first
#' observation holds its process before it.
#'
#' @param points Evaluation points (point process) or observation points
#'   (continuous process), finite and ascending.
#' @param basis A [lag_basis()].
#' @param history Event times, finite and ascending (`type = "point"`), or
#'   the values observed at `points` (`type = "continuous"`); or a named
#'   list of them.
#' @param type `"point"` or `"continuous"`.
#' @param shift Shift of every evaluation point in grid steps (point process
#'   only), as in [filter_matrix()].
#' @param threads Number of threads of each filter-matrix call; see
#'   [kelmora_threads()]. The result does not depend on it.
#' @param epochs Optional independent trials, a data frame with columns
#'   `start` and `end` (and `id`); see Trials (epochs).
#' @return A double matrix with `length(points)` rows and
#'   `ncol(basis$B)` columns per history, with column names, of class
#'   `kelmora_design`: its attribute `kelmora_design` records the basis
#'   (kind, end, grid and tabulated functions) and `type`, and survives
#'   taking rows (`[`, and so `subset` and NA handling in a model frame,
#'   and rows of a data frame holding it). Through it [filter_curve()],
#'   [exposure_effect()], [conditional_intensity()] and
#'   [simulate_point_process()] refuse a basis other than the design's and
#'   know the kind of the term. `rbind()` of chunks of one design keeps
#'   it; matrix products, column subsets and `unclass()` give plain
#'   matrices without it, for which those functions take `type` as given.
#' @examples
#' basis <- lag_basis(max_lag = 0.05, delta = 0.001, df = 5)
#' set.seed(1)
#' spikes <- sort(runif(40, 0, 1))
#' bins <- bin_events(spikes, binwidth = 0.001, from = 0, to = 1)
#' X <- history_matrix(bins$left, basis, spikes)
#' colnames(X)
#'
#' # Coupling: the history of a second neuron beside the neuron's own.
#' other <- sort(runif(30, 0, 1))
#' X2 <- history_matrix(bins$left, basis, list(self = spikes, other = other))
#' colnames(X2)
#'
#' # A continuous covariate observed every delta: row j uses the
#' # observations before t[j]; with the current one included instead, row j
#' # is the next point's row.
#' t <- seq(0, 0.2, by = basis$delta)
#' x <- sin(t * 40)
#' before <- history_matrix(t, basis, x, type = "continuous")
#' current <- history_matrix(c(t, max(t) + basis$delta), basis, c(x, 0),
#'                           type = "continuous")[-1, ]
#' identical(current[-length(t), ], before[-1, ])
#'
#' # Two trials that touch: the last event of the first is no history of
#' # the second.
#' trials <- data.frame(start = c(0, 0.5), end = c(0.5, 1))
#' history_matrix(c(0.49, 0.51), basis, c(0.48, 0.495), epochs = trials)
#' @export
history_matrix <- function(points, basis, history,
                           type = c("point", "continuous"), shift = 0,
                           threads = kelmora_threads(), epochs = NULL) {
  type <- check_choice(type, c("point", "continuous"), "type")
  check_lag_basis(basis)
  basis_names <- colnames(basis$B)
  width <- length(basis_names)
  one_call <- function(at, one_history, threads) {
    filter_matrix(at, basis$B, basis$delta, one_history, shift = shift,
                  type = type, threads = threads)
  }
  if (is.null(epochs)) {
    block <- function(one_history) one_call(points, one_history, threads)
  } else {
    epochs <- check_epochs(epochs)
    threads <- check_threads(threads, "threads")
    check_numeric_vector(points, "points")
    check_ascending(points, "points")
    block <- function(one_history) {
      # The whole history is checked as one call would check it, before
      # it is split.
      check_numeric_vector(one_history, "history")
      if (type == "point") {
        check_ascending(one_history, "history")
      } else if (length(one_history) != length(points)) {
        stop_arg("`history` must have the same length as `points`.")
      }
      epoch_stacked(points, one_history, epochs, type == "continuous", width,
                    function(at, own) {
                      one_call(at, own, epoch_threads(length(at), threads))
                    })
    }
  }
  if (!is.list(history)) {
    X <- block(history)
    colnames(X) <- basis_names
  } else {
    check_history_names(history)
    history_names <- names(history)
    check_numeric_vector(points, "points")
    # The result starts as a zero filter matrix (a basis of zeros and no
    # events), which the kernel's threads write: a zero matrix made in R is
    # written, and its pages first touched, by one thread, which cost four
    # times the three kernel calls of a design of three histories at 1e7
    # rows.
    X <- filter_matrix(points, matrix(0, 1L, width * length(history)),
                       basis$delta, numeric(0), threads = threads)
    dimnames(X) <- list(NULL, paste0(rep(history_names, each = width), ":",
                                     basis_names))
    for (h in seq_along(history)) {
      # One history's block at a time, written in place into the result. A
      # calling handler written here rather than tryCatch() or a helper
      # function, either of which kept the block alive until the next one
      # had been computed: the peak was the result plus two blocks.
      X[, (h - 1L) * width + seq_len(width)] <- withCallingHandlers(
        block(history[[h]]),
        # The refusal names the history at fault, not just `history`.
        kelmora_argument_error = function(e) {
          stop_arg(gsub("`history`", sprintf("`history$%s`", history_names[h]),
                        conditionMessage(e), fixed = TRUE))
        })
    }
  }
  # Marked here, in place, as the one result of every path: a helper taking
  # X as an argument, or returning it from a frame that a handler captured,
  # would copy it.
  attr(X, "kelmora_design") <- design_mark(basis, type)
  class(X) <- design_class
  X
}

check_lag_basis <- function(basis, arg = "basis") {
  if (!inherits(basis, "kelmora_lag_basis")) {
    stop_arg(sprintf("`%s` must be a lag basis from lag_basis().", arg))
  }
}

# A named list of histories with unique, non-empty names (or, unless
# list_only, a single numeric vector).
check_history_names <- function(history, list_only = FALSE) {
  if (!list_only && !is.list(history)) return(invisible())
  history_names <- names(history)
  if (!is.list(history) || length(history) == 0L || is.null(history_names) ||
      anyNA(history_names) || any(history_names == "") ||
      anyDuplicated(history_names)) {
    stop_arg(if (list_only) {
      "`history` must be a list of histories with unique, non-empty names."
    } else {
      "`history` must be a numeric vector or a list of them with unique, non-empty names."
    })
  }
}
