#' Filter matrix of a point process or a continuous process
#'
#' Convolves each filter function tabulated in `B` with the past of a
#' process, at each of `points`. The lag grid and both kinds of process are
#' explained in [kelmora-package].
#'
#' @section Continuous process: gaps and non-finite values:
#' The sum behind an entry walks back from its point through the earlier
#' observations and stops at the first one that lies more than `nrow(B)`
#' grid steps back (its lag rounded to the grid): neither that observation
#' nor any older one contributes, and the value observed there is not held
#' over the lags that are left. So where the observations have a gap longer
#' than the filters' support, an entry is 0 (the previous observation is
#' already out of reach) or covers only the lags back to the last
#' observation within reach, instead of holding the older value over the
#' rest of the support.
#'
#' NA, NaN and infinite observed values are not skipped: they reach every
#' entry whose sum walks past them, even through an empty interval, that is
#' when the next observation is at the same point (the interval's weight 0
#' times a value that is not finite is NaN). A row never uses its own value,
#' so the last value never matters.
#'
#' Both are the defined behaviour and are kept; see the examples.
#'
#' @section Continuous process: which observation each row multiplies:
#' On a series observed every `delta`, the row of `B` for the lag
#' `(r - 1) * delta` multiplies, at an observation point, the observation
#' `r` steps before it: row 1 (lag 0) multiplies the previous observation,
#' row 2 the one before, and a row reaching back before the first
#' observation multiplies the first value. The current observation never
#' enters its own row, since the process is held at the earlier value
#' over the step that ends at the point. The examples show it with `B` the
#' identity matrix, whose column `r` picks out what row `r` multiplies.
#'
#' To include the current observation, so that lag `(r - 1) * delta`
#' multiplies the observation `r - 1` steps back (lag 0 the current one),
#' evaluate one step later: on a regular series the row that includes the
#' observation at a point is the next point's row. Add one point `delta`
#' after the last, with any value (a row never uses its own), and drop the
#' first row of the result.
#'
#' @section The raw routine:
#' `filter_matrix()` checks its arguments and then calls the registered
#' routine `computeFilterMatrix` once, with `type` as the string `"point"`
#' or `"continuous"`. Code that calls the routine through `.Call` directly
#' should know that it reads only the first letter of the first element of
#' `type` after coercing it to a character vector at C level, and that this
#' coercion turns a factor into its integer codes (`"1"`, `"2"`, ...), not
#' its labels, so a factor selects neither process. `filter_matrix()` takes
#' `type` as a character string only.
#'
#' The routine counts elements in 32 bits: `points`, `B` and `history` must
#' each have fewer than 2^31 elements.
#'
#' @param points Numeric vector of evaluation points (point process) or
#'   observation points (continuous process), finite and ascending. The
#'   result has one row per point.
#' @param B Numeric matrix: row `r` holds the values of all filter functions
#'   at the lag `(r - 1) * delta`, column `c` is filter function `c`.
#' @param delta Step of the lag grid, a positive number.
#' @param history For `type = "point"`, the event times, finite and
#'   ascending. For `type = "continuous"`, the values observed at `points`,
#'   one for each point (NA and infinite values are allowed and propagate
#'   into the entries that use them).
#' @param shift Shift of every evaluation point, in steps of the lag grid
#'   (a single finite number, not necessarily whole): the point process is
#'   evaluated at `points + shift * delta`. A negative shift delays the
#'   effect of every event, so that only events more than `-shift * delta`
#'   before a point count (a latency); a positive one also counts events
#'   up to `shift * delta` after a point, which in a binned regression
#'   would count a bin's own events as its history. The continuous process
#'   ignores it.
#' @param type `"point"` for a point process, `"continuous"` for a
#'   continuous process; may be abbreviated.
#' @param threads Number of threads, a whole number of at least 1; a call
#'   runs no more threads than the machine has logical CPUs. See
#'   [kelmora_threads()]. The result does not depend on it.
#' @return A double matrix with `length(points)` rows and `ncol(B)` columns
#'   and no attribute besides `dim`.
#' @examples
#' # Three filter functions on the lags 0, 0.5, ..., 3.
#' lags <- seq(0, 3, by = 0.5)
#' B <- cbind(exp(-lags), exp(-lags / 2), as.numeric(lags <= 1))
#'
#' # Point process: events at 1, 2.2 and 2.5, evaluated on a grid.
#' filter_matrix(seq(0, 5, by = 0.5), B, delta = 0.5,
#'               history = c(1, 2.2, 2.5))
#'
#' # Continuous process observed every 0.5 time units.
#' t <- seq(0, 5, by = 0.5)
#' filter_matrix(t, B, delta = 0.5, history = sin(t), type = "continuous")
#'
#' # A latency of one grid step: the events at 1, 2.2 and 2.5 count only at
#' # points after 1.5, 2.7 and 3.
#' filter_matrix(seq(0, 5, by = 0.5), B, delta = 0.5,
#'               history = c(1, 2.2, 2.5), shift = -1)
#'
#' # A gap longer than the support (4 grid steps): at 10 the observation at 1
#' # is out of reach, so the entry is 0, not 2 * (1 + 2 + 4 + 8) = 30; at 11
#' # only the lag back to 10 counts: 3, not 3 + 2 * (2 + 4 + 8) = 31.
#' B4 <- matrix(c(1, 2, 4, 8), ncol = 1)
#' filter_matrix(c(0, 1, 10, 11), B4, delta = 1, history = c(1, 2, 3, 4),
#'               type = "continuous")              # 15, 15, 0, 3
#' filter_matrix(c(0, 5), matrix(1, 4, 1), delta = 1, history = c(7, 7),
#'               type = "continuous")              # 28, 0
#'
#' # Which observation each row of B multiplies, on a series observed every
#' # delta = 1: with B the identity, entry (j, r) is what row r multiplies
#' # at point j (times delta). At t = 3, row 1 (lag 0) multiplies the value
#' # observed at t = 2, row 2 the one at t = 1, rows 3 and 4 the first value.
#' t <- 0:5
#' x <- c(10, 20, 30, 40, 50, 60)
#' filter_matrix(t, diag(4), delta = 1, history = x, type = "continuous")
#' #      [,1] [,2] [,3] [,4]
#' # t = 3  30   20   10   10
#'
#' # Including the current observation: one more point, then drop the first
#' # row. At t = 3, row 1 now multiplies the value observed at t = 3.
#' filter_matrix(c(t, 6), diag(4), delta = 1, history = c(x, 0),
#'               type = "continuous")[-1, ]
#' #      [,1] [,2] [,3] [,4]
#' # t = 3  40   30   20   10
#'
#' # A NaN at a point that is observed twice reaches the next row through
#' # the empty interval between the two observations.
#' filter_matrix(c(0, 1, 1), B4, delta = 1, history = c(1, NaN, 3),
#'               type = "continuous")              # 15, 15, NaN
#' @export
filter_matrix <- function(points, B, delta, history, shift = 0,
                          type = c("point", "continuous"),
                          threads = kelmora_threads()) {
  type <- check_choice(type, c("point", "continuous"), "type")
  threads <- check_threads(threads, "threads")
  check_numeric_vector(points, "points")
  check_native_length(points, "points")
  check_ascending(points, "points")
  if (!is.matrix(B) || !is.numeric(B)) {
    stop_arg("`B` must be a numeric matrix.")
  }
  check_native_length(B, "B")
  check_number(delta, "delta", positive = TRUE)
  check_numeric_vector(history, "history")
  check_native_length(history, "history")
  if (type == "point") {
    check_ascending(history, "history")
  } else if (length(history) != length(points)) {
    stop_arg("`history` must have the same length as `points`.")
  }
  check_number(shift, "shift")
  with_call_threads(threads, .Call("computeFilterMatrix", points, B, delta,
                                   history, shift, type, PACKAGE = "kelmora"))
}
