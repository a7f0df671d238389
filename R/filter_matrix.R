#' Filter matrix of a point process or a continuous process
#'
#' Convolves each filter function tabulated in `B` with the past of a
#' process, at each of `points`. The lag grid and both kinds of process are
#' explained in [kelmora-package].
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
#' @param shift Shift of every evaluation point, in steps of the lag grid:
#'   the point process is evaluated at `points + shift * delta`. Not used
#'   by the continuous process.
#' @param type `"point"` for a point process, `"continuous"` for a
#'   continuous process; may be abbreviated.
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
#' @export
filter_matrix <- function(points, B, delta, history, shift = 0,
                          type = c("point", "continuous")) {
  type <- match.arg(type)
  check_numeric_vector(points, "points")
  check_ascending(points, "points")
  if (!is.matrix(B) || !is.numeric(B)) {
    stop_arg("`B` must be a numeric matrix.")
  }
  check_number(delta, "delta", positive = TRUE)
  check_numeric_vector(history, "history")
  if (type == "point") {
    check_ascending(history, "history")
  } else if (length(history) != length(points)) {
    stop_arg("`history` must have the same length as `points`.")
  }
  check_number(shift, "shift")
  .Call("computeFilterMatrix", points, B, delta, history, shift, type,
        PACKAGE = "kelmora")
}
