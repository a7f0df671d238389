# The B-spline routines hold the differences of up to 20 raising steps.
max_spline_order <- 21L

# An interval index for which the evaluation reads only existing knots,
# knots[left + 2 - order] to knots[left + order - 1], and whose interval
# [knots[left], knots[left + 1]) is not empty.
check_left <- function(left, knots, order) {
  reach <- max(1L, order - 1L)
  if (length(knots) < 2L * reach) {
    stop_arg(sprintf("`knots` must have at least %d elements for `order` %d.",
                     2L * reach, order))
  }
  left <- check_whole(left, "left", reach, length(knots) - reach)
  if (!(knots[left] < knots[left + 1L])) {
    stop_arg("`left` must pick an interval of positive length: `knots[left]` < `knots[left + 1]`.")
  }
  left
}

check_order <- function(order) {
  check_whole(order, "order", 1L, max_spline_order)
}

check_point <- function(x) {
  check_number(x, "x")
  if (is.double(x)) x else as.double(x)
}

#' B-splines at one point of one knot interval
#'
#' `bspline_values()` returns the values at `x` of the `order` B-splines of
#' order `order` that can be non-zero on the knot interval
#' `[knots[left], knots[left + 1])`; `bspline_derivatives()` returns their
#' derivatives as well. Element (or row) `i` belongs to the B-spline on the
#' knots `knots[left - order + i]` to `knots[left + i]`. Order 4 gives
#' cubic splines.
#'
#' `x` may lie outside the interval: the result is then that of the
#' polynomial pieces the B-splines have on the interval, so that at
#' `x = knots[left + 1]` it holds the limits from the left. For the whole
#' basis at many points, see [bspline_basis()].
#'
#' @param knots Numeric vector of knots, finite and non-decreasing.
#' @param x The evaluation point, a finite number.
#' @param left Index of the knot interval, with
#'   `knots[left] < knots[left + 1]`. The knots from
#'   `knots[left + 2 - order]` to `knots[left + order - 1]` must exist.
#' @param order Order of the B-splines, from 1 to 21 (4 for cubic splines).
#' @param n_deriv Highest derivative wanted, from 0 to `order - 1`.
#' @return `bspline_values()`: a double vector of length `order`.
#'   `bspline_derivatives()`: a double matrix with `order` rows and
#'   `n_deriv + 1` columns; column `m + 1` holds the `m`-th derivatives
#'   (column 1 the values).
#' @examples
#' knots <- 0:20
#' bspline_values(knots, 10.5, left = 11)    # 1/48, 23/48, 23/48, 1/48
#' bspline_derivatives(knots, 10.5, left = 11, n_deriv = 2)
#' @export
bspline_values <- function(knots, x, left, order = 4L) {
  knots <- check_knots(knots)
  order <- check_order(order)
  left <- check_left(left, knots, order)
  x <- check_point(x)
  .Fortran("bsplvd", knots, length(knots), order, x, left,
           double(order * order), values = double(order), 1L,
           PACKAGE = "kelmora")$values
}

#' @rdname bspline_values
#' @export
bspline_derivatives <- function(knots, x, left, order = 4L,
                                n_deriv = min(2L, order - 1L)) {
  knots <- check_knots(knots)
  order <- check_order(order)
  left <- check_left(left, knots, order)
  x <- check_point(x)
  n_deriv <- check_whole(n_deriv, "n_deriv", 0L, order - 1L)
  .Fortran("bsplvd", knots, length(knots), order, x, left,
           double(order * order),
           derivs = matrix(0, order, n_deriv + 1L), n_deriv + 1L,
           PACKAGE = "kelmora")$derivs
}

#' The whole B-spline basis at many points
#'
#' Evaluates the `length(knots) - order` B-splines of order `order` on
#' `knots`, or one of their derivatives, at every element of `x`: the
#' design matrix of a regression spline. B-spline `j` is the one on the
#' knots `knots[j]` to `knots[j + order]`.
#'
#' The basis is defined on `[knots[order], knots[length(knots) - order + 1]]`.
#' Each point is evaluated on the knot interval that holds it, found by
#' [findInterval()] among the intervals of positive length in that range.
#' The right end of the range belongs to the last such interval, so the
#' basis is continuous from the left there (with a knot repeated `order`
#' times at the end, the last B-spline is 1 at the end point).
#'
#' All points are evaluated at once, in chunks, by the same recurrence and
#' in the same order of operations as [bspline_derivatives()] uses for one
#' point, so every entry has the same bits as that function's result for
#' the point and its interval.
#'
#' @param knots Numeric vector of knots, finite and non-decreasing, with
#'   more than `order` elements and
#'   `knots[order] < knots[length(knots) - order + 1]`.
#' @param x Numeric vector of points in the range of the basis.
#' @param order Order of the B-splines, from 1 to 21 (4 for cubic splines).
#' @param deriv Which derivative to evaluate, from 0 (the values) to
#'   `order - 1`.
#' @return A double matrix with `length(x)` rows and
#'   `length(knots) - order` columns, named `"B1"`, `"B2"`, ...: column `j`
#'   holds B-spline `j`.
#' @examples
#' knots <- c(0, 0, 0, 0, 1, 2, 3, 3, 3, 3)
#' x <- seq(0, 3, by = 0.25)
#' X <- bspline_basis(knots, x)
#' rowSums(X)                            # partition of unity
#' bspline_basis(knots, x, deriv = 2)    # second derivatives
#' @export
bspline_basis <- function(knots, x, order = 4L, deriv = 0L) {
  knots <- check_knots(knots)
  order <- check_order(order)
  deriv <- check_whole(deriv, "deriv", 0L, order - 1L)
  n_basis <- length(knots) - order
  if (n_basis < 1L) {
    stop_arg("`knots` must have more than `order` elements.")
  }
  range_end <- n_basis + 1L
  if (!(knots[order] < knots[range_end])) {
    stop_arg("`knots` must have `knots[order]` < `knots[length(knots) - order + 1]`.")
  }
  check_numeric_vector(x, "x")
  if (anyNA(x) || any(x < knots[order] | x > knots[range_end])) {
    stop_arg("`x` must lie within `knots[order]` and `knots[length(knots) - order + 1]`.")
  }
  if (!is.double(x)) x <- as.double(x)

  # findInterval takes the last of equal knots, so every point below the
  # end of the range gets an interval of positive length. The end point
  # itself goes to the last interval of positive length, not to an empty
  # one between repeated end knots.
  breaks <- knots[order:range_end]
  interval <- findInterval(x, breaks)
  at_end <- x == breaks[length(breaks)]
  interval[at_end] <- findInterval(breaks[length(breaks)], breaks,
                                   left.open = TRUE)
  left <- interval + (order - 1L)

  n_x <- length(x)
  basis <- matrix(0, n_x, n_basis,
                  dimnames = list(NULL, paste0("B", seq_len(n_basis))))
  if (n_x == 0L) return(basis)
  if (deriv > 0L) {
    lefts <- sort(unique(left))
    coefficients <- derivative_coefficients(knots, lefts, order, deriv)
  }
  # Chunks small enough for the cache keep the scratch of the recurrence
  # far below the size of the result. Offsets into the result are integers
  # where they fit, doubles (exact up to 2^53) where it passes 2^31 entries.
  n_rows <- if (as.double(n_x) * n_basis <= .Machine$integer.max) {
    n_x
  } else {
    as.double(n_x)
  }
  chunk_size <- 8192L
  for (first in seq.int(1L, n_x, by = chunk_size)) {
    p <- seq.int(first, min(n_x, first + (chunk_size - 1L)))
    left_p <- left[p]
    values <- bspline_recurrence(knots, x[p], left_p, order - deriv)
    if (deriv > 0L) {
      values <- combine_coefficients(coefficients, match(left_p, lefts),
                                     values, order, deriv)
    }
    offset <- p + (left_p - (order + 1L)) * n_rows
    for (i in seq_len(order)) {
      basis[offset + i * n_rows] <- values[[i]]
    }
  }
  basis
}

# The recurrence of the native evaluation run for all points at once: a
# fresh start raised to order `order`, element i of the result holding the
# values of the B-spline on knots[left - order + i] to knots[left + i]. R
# rounds each vector operation on its own, and the operations come in the
# native order, so every value has the bits of the per-point routine.
bspline_recurrence <- function(knots, x, left, order) {
  values <- vector("list", order)
  values[[1L]] <- rep(1, length(x))
  right_diffs <- left_diffs <- vector("list", order - 1L)
  for (j in seq_len(order - 1L)) {
    right_diffs[[j]] <- knots[left + j] - x
    left_diffs[[j]] <- x - knots[left + 1L - j]
    carry <- 0
    for (i in seq_len(j)) {
      term <- values[[i]] / (right_diffs[[i]] + left_diffs[[j + 1L - i]])
      values[[i]] <- right_diffs[[i]] * term + carry
      carry <- left_diffs[[j + 1L - i]] * term
    }
    values[[j + 1L]] <- carry
  }
  values
}

# The coefficients that express derivative `deriv` of each B-spline of order
# `order` in those of order `order - deriv`, for each interval in `lefts`
# (they depend on the knots only): the native differencing rounds, run for
# all intervals at once. Entry r + order * (i - 1) of the result is the
# coefficient of row r for B-spline i, a vector over `lefts`; entries that
# the rounds never reach hold 0 and are never read.
derivative_coefficients <- function(knots, lefts, order, deriv) {
  k <- order
  zero <- rep(0, length(lefts))
  work <- rep(list(zero), k * k)
  at <- function(r, i) r + k * (i - 1L)
  for (i in seq_len(k)) work[[at(i, i)]] <- rep(1, length(lefts))
  for (m in seq.int(2L, length.out = deriv)) {
    p <- k + 1L - m
    f <- as.double(p)
    for (s in seq_len(p)) {
      i <- k + 1L - s
      il <- lefts + 1L - s
      factor <- f / (knots[il + p] - knots[il])
      for (j in seq_len(i)) {
        work[[at(i, j)]] <- (work[[at(i, j)]] - work[[at(i - 1L, j)]]) * factor
      }
    }
  }
  work
}

# Derivative `deriv` of the `order` B-splines at each point, summed as the
# native combination sums it: from 0, the products of the coefficients of
# the point's interval (`which` indexes `lefts`) and the lower-order values,
# row by row. Row r of that combination holds lower-order value
# r - deriv.
combine_coefficients <- function(coefficients, which, lower, order, deriv) {
  k <- order
  m <- deriv + 1L
  result <- vector("list", k)
  for (i in seq_len(k)) {
    sum <- 0
    for (r in seq.int(max(i, m), k)) {
      sum <- sum + coefficients[[r + k * (i - 1L)]][which] * lower[[r - deriv]]
    }
    result[[i]] <- sum
  }
  result
}
