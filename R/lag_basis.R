#' A cubic B-spline basis for history filters
#'
#' Builds the cubic B-splines on the lags from 0 to `max_lag`, tabulates
#' them on the lag grid `0, delta, 2 * delta, ..., max_lag` that
#' [history_matrix()] and [filter_matrix()] read, and computes their
#' roughness penalty. Everything a filter model needs about its lags is kept
#' in one object, so that the grid step, the number of grid rows and the
#' knots cannot disagree.
#'
#' The basis has `df` functions on the knots `0, 0, 0, 0`, then `df - 4`
#' interior knots, then `max_lag` four times. With `spacing = "even"` the
#' interior knots are `max_lag * i / (df - 3)` for `i = 1, ..., df - 4`.
#' With `spacing = "log"` they are evenly spaced on the scale
#' `log(1 + lag / delta)`: knot `i` is
#' `delta * ((1 + max_lag / delta)^(i / (df - 3)) - 1)`, so that they are
#' densest at short lags, where history filters usually change fastest
#' (refractoriness), and sparse at long lags.
#'
#' `max_lag` must be a whole number of grid steps. A ratio
#' `max_lag / delta` within a relative `1e-9` of a whole number `n` is
#' taken as `n`, and the support then ends at exactly `n * delta`; any
#' other ratio is an error, as is an `n` above `2^31 - 1`.
#'
#' @param max_lag Longest lag of the filter, a positive number: events
#'   further back than `max_lag` have no effect.
#' @param delta Step of the lag grid, a positive number; for binned data,
#'   the bin width.
#' @param df Number of basis functions, a whole number of at least 4. Not
#'   used when `knots` is given (an explicit `df` must then equal
#'   `length(knots) - 4`).
#' @param spacing `"even"` or `"log"`: where the interior knots go.
#' @param knots Optional knot sequence of your own: non-decreasing, the
#'   first four equal to 0, the last four equal to `max_lag`, and the
#'   interior knots strictly between them, none repeated more than three
#'   times.
#' @return An object of class `kelmora_lag_basis`, a list with
#'   \describe{
#'   \item{`B`}{the basis tabulated on the lag grid: one row per lag, one
#'     column per basis function, named `b1`, `b2`, ...;}
#'   \item{`lags`}{the lag grid `(0:n) * delta`;}
#'   \item{`delta`, `max_lag`}{the grid step and the longest lag
#'     (`n * delta`);}
#'   \item{`knots`, `spacing`, `df`}{the knot sequence, how its interior
#'     knots were placed (`"user"` for your own) and the number of
#'     functions;}
#'   \item{`penalty`}{the `df` x `df` Gram matrix of the basis' second
#'     derivatives over `[0, max_lag]` from [gram_bands()], the roughness
#'     penalty of a penalised fit.}
#'   }
#' @seealso [history_matrix()] for the design matrix, [filter_curve()] for
#'   the fitted filter.
#' @examples
#' basis <- lag_basis(max_lag = 0.1, delta = 0.001, df = 8, spacing = "log")
#' basis
#' round(basis$knots, 4)
#' matplot(basis$lags, basis$B, type = "l", lty = 1, xlab = "lag",
#'         ylab = "basis function")
#' @export
lag_basis <- function(max_lag, delta, df = 8L, spacing = c("even", "log"),
                      knots = NULL) {
  check_number(max_lag, "max_lag", positive = TRUE)
  check_number(delta, "delta", positive = TRUE)
  n_steps <- whole_steps(max_lag, delta, "max_lag",
                         "`max_lag` must be a whole number of steps `delta`.")
  given_max_lag <- max_lag
  max_lag <- n_steps * delta
  if (is.null(knots)) {
    spacing <- check_choice(spacing, c("even", "log"), "spacing")
    df <- check_whole(df, "df", 4L, 1000L)
    knots <- lag_knots(max_lag, delta, df, spacing)
  } else {
    knots <- check_lag_knots(knots, given_max_lag, max_lag)
    if (!missing(df) && !identical(check_whole(df, "df", 4L, 1000L),
                                   length(knots) - 4L)) {
      stop_arg("`df` must equal `length(knots) - 4` when `knots` is given.")
    }
    df <- length(knots) - 4L
    spacing <- "user"
  }
  lags <- seq.int(0, n_steps) * delta
  names <- paste0("b", seq_len(df))
  B <- bspline_basis(knots, lags)
  colnames(B) <- names
  penalty <- bands_to_matrix(gram_bands(knots))
  dimnames(penalty) <- list(names, names)
  structure(list(B = B, lags = lags, delta = delta, max_lag = max_lag,
                 knots = knots, spacing = spacing, df = df,
                 penalty = penalty),
            class = "kelmora_lag_basis")
}

# The number of whole steps of `step` in `length`; a ratio within a relative
# 1e-9 of a whole number is that number, since decimal steps such as 0.001
# are not exact in binary.
whole_steps <- function(length, step, arg, message) {
  ratio <- length / step
  # A ratio beyond the largest double (1e308 / 1e-10) is infinite, and
  # Inf - Inf below would be NaN.
  if (!is.finite(ratio)) {
    stop_arg(sprintf("`%s` spans more than 2^31 - 1 steps.", arg))
  }
  n <- round(ratio)
  if (!(n >= 1 && abs(ratio - n) <= 1e-9 * n)) stop_arg(message)
  # Grid rows and bins are counted in 32 bits.
  if (n > .Machine$integer.max) {
    stop_arg(sprintf("`%s` spans more than 2^31 - 1 steps.", arg))
  }
  n
}

lag_knots <- function(max_lag, delta, df, spacing) {
  i <- seq_len(df - 4L) / (df - 3L)
  interior <- switch(spacing,
    even = max_lag * i,
    log = delta * ((1 + max_lag / delta)^i - 1))
  c(rep(0, 4L), interior, rep(max_lag, 4L))
}

# The end knots may be the `max_lag` given or the last grid lag, which can
# differ in the last bit (3 * 0.1 is not 0.3); they become the grid lag, so
# that the whole grid lies within the basis. An interior knot must lie below
# both: one at the `max_lag` given would otherwise sit a rounding error
# below the grid end, an interval of width 4e-17 whose penalty entries reach
# 1e49.
check_lag_knots <- function(knots, given_max_lag, max_lag) {
  knots <- check_knots(knots)
  n <- length(knots)
  ends <- if (n >= 8L) knots[(n - 3L):n] else NA
  ok <- n >= 8L && all(knots[1:4] == 0) &&
    (all(ends == given_max_lag) || all(ends == max_lag))
  if (ok) {
    knots[(n - 3L):n] <- max_lag
    interior <- knots[-c(1:4, (n - 3L):n)]
    ok <- all(interior > 0 & interior < min(given_max_lag, max_lag)) &&
      all(rle(interior)$lengths <= 3L)
  }
  if (!ok) {
    stop_arg(paste("`knots` must start with four 0s and end with four",
                   "`max_lag`s, with interior knots strictly between them,",
                   "none repeated more than three times."))
  }
  knots
}

#' @rdname lag_basis
#' @param x A `kelmora_lag_basis`.
#' @param ... Ignored.
#' @export
print.kelmora_lag_basis <- function(x, ...) {
  cat(sprintf("Cubic B-spline lag basis: %d functions on lags 0 to %g, step %g (%d grid lags)\n",
              x$df, x$max_lag, x$delta, length(x$lags)))
  interior <- x$knots[-c(1:4, length(x$knots) - 0:3)]
  cat(sprintf("Interior knots (%s): %s\n", x$spacing,
              if (length(interior)) paste(signif(interior, 4), collapse = " ")
              else "none"))
  invisible(x)
}
