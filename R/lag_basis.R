#' A lag basis for history filters
#'
#' Builds the basis functions of a filter on the lags from 0 to `max_lag`,
#' tabulates them on the lag grid `0, delta, 2 * delta, ..., max_lag` that
#' [history_matrix()] and [filter_matrix()] read, and computes their
#' roughness penalty. Everything a filter model needs about its lags is kept
#' in one object, so that the grid step, the number of grid rows and the
#' basis cannot disagree.
#'
#' @section Cubic B-splines:
#' `kind = "bspline"` (the default): `df` functions on the knots
#' `0, 0, 0, 0`, then `df - 4` interior knots, then `max_lag` four times.
#' With `spacing = "even"` the interior knots are `max_lag * i / (df - 3)`
#' for `i = 1, ..., df - 4`. With `spacing = "log"` they are evenly spaced
#' on the scale `log(1 + lag / delta)`: knot `i` is
#' `delta * ((1 + max_lag / delta)^(i / (df - 3)) - 1)`, so that they are
#' densest at short lags, where history filters usually change fastest
#' (refractoriness), and sparse at long lags. The penalty is the Gram
#' matrix of the second derivatives over `[0, max_lag]` from
#' [gram_bands()]; it leaves the filters linear in the lag unpenalised.
#'
#' @section Raised cosines:
#' `kind = "raised_cosine"`: bumps on the log-stretched axis
#' `u = log(lag + offset)`, with centres `u_1, ..., u_df` evenly spaced
#' there, `u_1 = log(offset)` (lag 0) and `u_df = log(max_lag + offset)`:
#' function `j` is `(1 + cos(pi * (u - u_j) / (2 * s))) / 2` within `2 * s`
#' of its centre and 0 beyond, `s` being the spacing of the centres. Each
#' reaches the centres of its second neighbours, so away from the ends the
#' functions sum to 2, and the filter has continuous slope. They are narrow
#' at short lags and wide at long ones: the cosine at lag `l` is about
#' `(l + offset) / offset` times as wide as the first. `offset` sets that
#' stretch: small, the first functions crowd at the shortest lags; large,
#' the functions approach evenly spaced ones. Its default, `max_lag / 10`,
#' makes the cosines at `max_lag` about 11 times as wide as the first,
#' whatever `max_lag`. `spacing` and `knots` are for B-splines only.
#'
#' Their penalty is the integrated squared second derivative *on the
#' stretched axis*, \eqn{\int f''(u)^2 du}{integral of f''(u)^2 du} from
#' `log(offset)` to `log(max_lag + offset)`, computed exactly (each
#' product of two cosines' second derivatives integrates in closed form).
#' On the lag axis the roughness of the narrow early cosines would weigh up
#' to `((max_lag + offset) / offset)^4` times more and smooth away the
#' short-lag detail the basis is there for; on the stretched axis all
#' cosines are alike. With `end = "zero"`, or an even `df`, no combination
#' of the cosines is linear in `u` over the whole support, so the penalty
#' has full rank: a large smoothing parameter shrinks the whole filter to
#' 0. With `end = "free"` and an odd `df`, the cosines `1, 3, ..., df`
#' (every other one, from the first centre to the last) sum to exactly 1
#' over the support: the constant filter is unpenalised, as the lines are
#' for B-splines, and only the second penalty of `select = TRUE` can shrink
#' it (see [penalty_null_space()]).
#'
#' @section Filters that end at zero:
#' With `end = "free"` the last function is non-zero at `max_lag`, so a
#' fitted filter need not come back to 0 where its support ends: the fit
#' there rests on the few events near the longest lag, and the intensity
#' jumps when an event leaves the support. With `end = "zero"` the
#' functions that are non-zero at `max_lag` are dropped (the last B-spline,
#' the only one at the end knot; the last two raised cosines, the centres
#' then being spaced for `df + 2` of them), so every function, and every
#' filter, is 0 at `max_lag`. `df` counts the functions that remain, and
#' the penalty is the Gram of those: for B-splines it leaves only the
#' line through 0 at `max_lag` unpenalised. Use it for coupling filters and
#' whenever the filter is known to die out within `max_lag`.
#'
#' `max_lag` must be a whole number of grid steps. A ratio
#' `max_lag / delta` within a relative `1e-9` of a whole number `n` is
#' taken as `n`, and the support then ends at exactly `n * delta`; any
#' other ratio is an error, as is an `n` above `2^31 - 1`. A basis cannot
#' have more functions than grid lags at which it may be non-zero (`n + 1`,
#' or `n` with `end = "zero"`): the design's columns would be linearly
#' dependent. Fewer functions can still be dependent on the grid, when
#' log-spaced knots or cosines with a small `offset` crowd within a grid
#' step at short lags: such a basis is kept (a penalised fit is still
#' determined) with a warning naming what to change.
#'
#' @param max_lag Longest lag of the filter, a positive number: events
#'   further back than `max_lag` have no effect.
#' @param delta Step of the lag grid, a positive number; for binned data,
#'   the bin width.
#' @param df Number of basis functions (those that remain with
#'   `end = "zero"`), a whole number: at least 4 B-splines (3 with
#'   `end = "zero"`) or 2 raised cosines. Not used when `knots` is given (an
#'   explicit `df` must then equal `length(knots) - 4`, or
#'   `length(knots) - 5` with `end = "zero"`).
#' @param spacing `"even"` or `"log"`: where the interior knots of the
#'   B-splines go.
#' @param knots Optional knot sequence of your own: non-decreasing, the
#'   first four equal to 0, the last four equal to `max_lag`, and the
#'   interior knots strictly between them, none repeated more than three
#'   times.
#' @param end `"free"` or `"zero"`: whether the functions non-zero at
#'   `max_lag` are kept or dropped (see Filters that end at zero).
#' @param kind `"bspline"` or `"raised_cosine"`.
#' @param offset For raised cosines, the positive shift of the lag in
#'   `log(lag + offset)` (see Raised cosines).
#' @return An object of class `kelmora_lag_basis`, a list with
#'   \describe{
#'   \item{`B`}{the basis tabulated on the lag grid: one row per lag, one
#'     column per basis function, named `b1`, `b2`, ...;}
#'   \item{`lags`}{the lag grid `(0:n) * delta`;}
#'   \item{`delta`, `max_lag`}{the grid step and the longest lag
#'     (`n * delta`);}
#'   \item{`knots`, `spacing`, `df`}{the knot sequence (all of it, with
#'     the knots of a dropped B-spline; `NULL` for raised cosines), how its
#'     interior knots were placed (`"user"` for your own, `"log"` for raised
#'     cosines) and the number of functions;}
#'   \item{`penalty`}{the `df` x `df` roughness penalty of a penalised fit
#'     (see the sections above);}
#'   \item{`kind`, `end`, `offset`, `centres`}{the kind of functions, the
#'     end, and for raised cosines the offset and the centres on the lag
#'     axis (of the dropped ones too), `NULL` otherwise.}
#'   }
#'   `penalty_null_space()`: a matrix with `df` rows and orthonormal
#'   columns, none when the penalty has full rank.
#' @seealso [history_matrix()] for the design matrix, [filter_curve()] for
#'   the fitted filter.
#' @examples
#' basis <- lag_basis(max_lag = 0.1, delta = 0.001, df = 8, spacing = "log")
#' basis
#' round(basis$knots, 4)
#' matplot(basis$lags, basis$B, type = "l", lty = 1, xlab = "lag",
#'         ylab = "basis function")
#'
#' # Raised cosines on log(lag + 0.01), all 0 at max_lag.
#' cosines <- lag_basis(0.1, 0.001, df = 8, kind = "raised_cosine",
#'                      end = "zero")
#' matplot(cosines$lags, cosines$B, type = "l", lty = 1, xlab = "lag",
#'         ylab = "basis function")
#' ncol(penalty_null_space(basis))
#' @export
lag_basis <- function(max_lag, delta, df = 8L, spacing = c("even", "log"),
                      knots = NULL, end = c("free", "zero"),
                      kind = c("bspline", "raised_cosine"),
                      offset = max_lag / 10) {
  check_number(max_lag, "max_lag", positive = TRUE)
  check_number(delta, "delta", positive = TRUE)
  end <- check_choice(end, c("free", "zero"), "end")
  kind <- check_choice(kind, c("bspline", "raised_cosine"), "kind")
  n_steps <- whole_steps(max_lag, delta, "max_lag",
                         "`max_lag` must be a whole number of steps `delta`.")
  given_max_lag <- max_lag
  max_lag <- n_steps * delta
  lags <- seq.int(0, n_steps) * delta
  # With end = "zero" the functions that are not 0 at max_lag are dropped:
  # the last B-spline (the only one at the end knot), the last two raised
  # cosines (each reaches its neighbours' neighbours' centres).
  dropped <- if (end == "free") 0L else if (kind == "bspline") 1L else 2L
  if (kind == "raised_cosine") {
    if (!is.null(knots)) {
      stop_arg("`knots` go with `kind = \"bspline\"` only.")
    }
    check_number(offset, "offset", positive = TRUE)
    df <- check_whole(df, "df", 2L, 1000L)
    check_df_rows(df, length(lags) - (end == "zero"))
    centres <- cosine_centres(max_lag, offset, df + dropped)
    B <- raised_cosines(lags, offset, centres)[, seq_len(df), drop = FALSE]
    # The last kept cosine ends at max_lag up to the rounding of the logs,
    # which may leave 1e-32 there.
    if (end == "zero") B[length(lags), ] <- 0
    if (any(colSums(B != 0) == 0)) {
      stop_arg(paste("`offset` must be large enough that every raised cosine",
                     "reaches a grid lag; raise it or lower `df`."))
    }
    penalty <- cosine_penalty(max_lag, offset, centres)[seq_len(df),
                                                       seq_len(df),
                                                       drop = FALSE]
    spacing <- "log"
    knots <- NULL
  } else {
    offset <- NULL
    centres <- NULL
    if (is.null(knots)) {
      spacing <- check_choice(spacing, c("even", "log"), "spacing")
      df <- check_whole(df, "df", 4L - dropped, 1000L)
      knots <- lag_knots(max_lag, delta, df + dropped, spacing)
    } else {
      knots <- check_lag_knots(knots, given_max_lag, max_lag)
      if (!missing(df) &&
          !identical(check_whole(df, "df", 4L - dropped, 1000L),
                     length(knots) - 4L - dropped)) {
        stop_arg(sprintf(
          "`df` must equal `length(knots) - %d` when `knots` is given.",
          4L + dropped))
      }
      df <- length(knots) - 4L - dropped
      spacing <- "user"
    }
    check_df_rows(df, length(lags) - (end == "zero"),
                  if (spacing == "user") "knots" else "df")
    B <- bspline_basis(knots, lags)[, seq_len(df), drop = FALSE]
    # The Gram of the functions kept: its entries do not depend on the
    # functions dropped.
    penalty <- bands_to_matrix(gram_bands(knots))[seq_len(df), seq_len(df),
                                                  drop = FALSE]
  }
  check_grid_rank(B, kind, spacing)
  names <- paste0("b", seq_len(df))
  colnames(B) <- names
  dimnames(penalty) <- list(names, names)
  structure(list(B = B, lags = lags, delta = delta, max_lag = max_lag,
                 knots = knots, spacing = spacing, df = df,
                 penalty = penalty, kind = kind, end = end, offset = offset,
                 centres = centres),
            class = "kelmora_lag_basis")
}

# More functions than the lags they are tabulated on cannot all be told
# apart by a fit (the design's columns would be linearly dependent).
check_df_rows <- function(df, rows, arg = "df") {
  if (df > rows) {
    stop_arg(sprintf("`%s` must give at most as many functions as grid lags at which the basis can be non-zero (%d).",
                     arg, as.integer(rows)))
  }
}

# A basis whose functions the lag grid cannot tell apart (knots or cosines
# crowded within a grid step) is accepted, since a penalised fit is still
# determined, but a glm() on it loses columns and its coefficients are not
# identified: a warning names what to change.
check_grid_rank <- function(B, kind, spacing) {
  rank <- qr(B)$rank
  if (rank >= ncol(B)) return(invisible())
  remedy <- if (kind == "raised_cosine") {
    "raise `offset` or lower `df`"
  } else if (spacing == "user") {
    "space the `knots` at least a grid step apart"
  } else if (spacing == "log") {
    "lower `df`, use `spacing = \"even\"` or a smaller `delta`"
  } else "lower `df` or use a smaller `delta`"
  warn_arg(sprintf("The %d functions of the basis take only %d independent shapes on the lag grid, so a fit cannot tell them all apart (an unpenalised glm() drops columns): %s.",
                   ncol(B), rank, remedy))
}

# The centres of `n` raised cosines, on the lag axis: evenly spaced on
# log(lag + offset), the first at lag 0, the last at `max_lag`.
cosine_centres <- function(max_lag, offset, n) {
  u <- log(offset) + (log(max_lag + offset) - log(offset)) *
    (seq_len(n) - 1) / (n - 1)
  # The first centre is lag 0 itself, not exp(log(offset)) - offset.
  c(0, exp(u[-1L]) - offset)
}

# Raised cosine j at the lags, on u = log(lag + offset):
# (1 + cos(w (u - u_j))) / 2 within twice the centres' spacing of its
# centre u_j, 0 beyond, with w = pi / (2 * spacing).
raised_cosines <- function(lags, offset, centres) {
  u <- log(lags + offset)
  uc <- log(centres + offset)
  spacing <- uc[2L] - uc[1L]
  w <- pi / (2 * spacing)
  B <- vapply(uc, function(c) {
    x <- w * (u - c)
    ifelse(abs(x) < pi, (1 + cos(x)) / 2, 0)
  }, double(length(u)))
  matrix(B, length(u))
}

# The Gram matrix of the cosines' second derivatives in u over the support,
# integral from log(offset) to log(max_lag + offset) of b_j''(u) b_k''(u),
# in closed form: b_j'' = -(w^2 / 2) cos(w (u - u_j)) on its support, and
# the product of two cosines is half the sum of cos(w (u_k - u_j)) and
# cos(w (2u - u_j - u_k)).
cosine_penalty <- function(max_lag, offset, centres) {
  uc <- log(centres + offset)
  n <- length(uc)
  spacing <- uc[2L] - uc[1L]
  w <- pi / (2 * spacing)
  lo <- log(offset)
  hi <- log(max_lag + offset)
  G <- matrix(0, n, n)
  for (j in seq_len(n)) for (k in j:n) {
    a <- max(lo, uc[j] - 2 * spacing, uc[k] - 2 * spacing)
    b <- min(hi, uc[j] + 2 * spacing, uc[k] + 2 * spacing)
    if (!(b > a)) next
    s <- uc[j] + uc[k]
    G[j, k] <- G[k, j] <- w^4 / 8 *
      ((b - a) * cos(w * (uc[k] - uc[j])) +
         (sin(w * (2 * b - s)) - sin(w * (2 * a - s))) / (2 * w))
  }
  G
}

#' @rdname lag_basis
#' @description `penalty_null_space()` gives an orthonormal basis of the
#'   null space of the basis' roughness penalty: the coefficient vectors of
#'   the filters it leaves unpenalised, computed numerically (the
#'   eigenvectors of the penalty scaled to a unit diagonal whose
#'   eigenvalues are at most 1e-12 times the largest, the same null space
#'   that [history_penalties()] and [fit_network()] penalise with
#'   `select = TRUE`). For cubic B-splines these are the filters linear in
#'   the lag (2 columns; 1 with `end = "zero"`, where only the line through
#'   0 at `max_lag` remains). Raised cosines with `end = "free"` and an odd
#'   `df` leave the constant filter unpenalised (1 column: the cosines
#'   `1, 3, ..., df` sum to 1 over the whole support); with an even `df`,
#'   or with `end = "zero"`, their penalty has full rank (no column).
#' @param basis A `kelmora_lag_basis`.
#' @export
penalty_null_space <- function(basis) {
  check_lag_basis(basis)
  null_space_basis(basis$penalty)
}

# The null space of a roughness penalty, the one definition every fit and
# every penalty list uses: the eigenvectors of the penalty scaled to a unit
# diagonal whose eigenvalues are at most 1e-12 times the largest, mapped
# back and made orthonormal. The scaling matters: B-splines on short knot
# intervals have penalty entries 1e12 and more times those on long ones,
# which would bury the smallest positive eigenvalues in the rounding of the
# largest. On that scale exact null directions come out below 1e-15 and
# the smallest positive eigenvalues above 1e-10 (300 log-spaced B-splines;
# 1e-9 at 1000), so the threshold sits in the gap.
null_space_basis <- function(P) {
  d <- diag(P)
  d <- ifelse(d > 0, 1 / sqrt(d), 1)
  e <- eigen(P * outer(d, d), symmetric = TRUE)
  null <- e$values <= 1e-12 * max(e$values)
  if (!any(null)) return(matrix(0, ncol(P), 0L))
  qr.Q(qr(d * e$vectors[, null, drop = FALSE]))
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
  kind <- if (identical(x$kind, "raised_cosine")) "Raised-cosine" else "Cubic B-spline"
  cat(sprintf("%s lag basis: %d functions on lags 0 to %g, step %g (%d grid lags)%s\n",
              kind, x$df, x$max_lag, x$delta, length(x$lags),
              if (identical(x$end, "zero")) ", all 0 at the last lag" else ""))
  if (identical(x$kind, "raised_cosine")) {
    cat(sprintf("Centres, evenly spaced on log(lag + %g): %s\n", x$offset,
                paste(signif(x$centres[seq_len(x$df)], 4), collapse = " ")))
    return(invisible(x))
  }
  interior <- x$knots[-c(1:4, length(x$knots) - 0:3)]
  cat(sprintf("Interior knots (%s): %s\n", x$spacing,
              if (length(interior)) paste(signif(interior, 4), collapse = " ")
              else "none"))
  invisible(x)
}
