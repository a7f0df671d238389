#' Gram matrix of the second derivatives of a cubic B-spline basis
#'
#' `gram_bands()` computes the roughness penalty matrix
#' \eqn{G_{jk} = \int B_j''(t) B_k''(t) \, dt}{G[j, k] = integral of
#' B_j''(t) * B_k''(t) dt} of the cubic B-splines on `knots`, as four bands.
#' `bands_to_matrix()` assembles the full symmetric matrix from them.
#'
#' B-spline `j` is the cubic B-spline on `knots[j]` to `knots[j + 4]`. The
#' integral runs from `knots[1]` over the knot intervals up to
#' `knots[n_basis + 1]`, which is the end of the knot range when the last
#' four knots are equal. On each interval the product of the slopes of the
#' two second derivatives is weighed by 0.333 instead of 1/3, so that the
#' entries differ from the exact integrals: diagonal entries are up to 0.4
#' percent low, but a single entry can differ from its exact value by 2.6
#' percent on evenly spaced knots, by more on uneven ones, and an entry
#' whose exact value is 0 need not be 0. The section on the weight 0.333 in
#' [kelmora-package] gives the exact difference and measured sizes.
#'
#' The first four knots must be equal. The routine gives the Gram matrix
#' only for such sequences: with three equal first knots it places the terms
#' of the first interval of positive length on the wrong entries (for the
#' knots 0, 0, 0, 1, 2, 3, 4, 4, 4, 4 it returns 12.737 for `G[1, 1]`, whose
#' integral is 24, and the rows do not even sum to 0 where the basis sums
#' to 1), so `gram_bands()` refuses them.
#'
#' @param knots Numeric vector of knots, finite and non-decreasing, with at
#'   least `n_basis + 4` elements. Its first four knots must be equal (the
#'   usual sequence repeats its first and last knots four times), and
#'   `knots[n_basis] < knots[n_basis + 1]`.
#' @param n_basis Number of basis functions, a whole number of at least 1.
#' @return `gram_bands()` returns a list of four double vectors of length
#'   `n_basis`, named `band0` to `band3`: `band0[j]` is `G[j, j]`, and
#'   `band1[j]`, `band2[j]` and `band3[j]` are `G[j, j + 1]`, `G[j, j + 2]`
#'   and `G[j, j + 3]`. The last `d` entries of band `d` are 0.
#' @examples
#' knots <- c(0, 0, 0, 0, 1, 2, 3, 4, 5, 5, 5, 5)
#' bands <- gram_bands(knots)
#' bands$band0
#' G <- bands_to_matrix(bands)
#' # Constant and linear functions have no roughness:
#' max(abs(G %*% rep(1, 8)))
#' @export
gram_bands <- function(knots, n_basis = length(knots) - 4L) {
  knots <- check_knots(knots)
  # Checked before `n_basis`, whose default is then below 1.
  if (length(knots) < 5L) {
    stop_arg("`knots` must have at least 5 elements.")
  }
  n_basis <- check_whole(n_basis, "n_basis", 1L, .Machine$integer.max - 4L)
  if (length(knots) < n_basis + 4L) {
    stop_arg("`knots` must have at least `n_basis` + 4 elements.")
  }
  # With four equal first knots every interval search yields an index from
  # 4 to n_basis, and each interval's terms land on the B-splines that live
  # there. With only three, the first interval of positive length yields 3
  # and its terms go to the wrong entries.
  if (knots[1L] != knots[4L]) {
    stop_arg("`knots` must start with four equal knots.")
  }
  if (!(knots[n_basis] < knots[n_basis + 1L])) {
    stop_arg("`knots[n_basis]` must be less than `knots[n_basis + 1]`.")
  }
  .Fortran("sgram", band0 = double(n_basis), band1 = double(n_basis),
           band2 = double(n_basis), band3 = double(n_basis), knots, n_basis,
           PACKAGE = "kelmora")[1:4]
}

#' @rdname gram_bands
#' @param bands A list of four numeric vectors of one length, the diagonal
#'   and the three super-diagonals, as returned by `gram_bands()`.
#' @return `bands_to_matrix()` returns the symmetric `n_basis` by `n_basis`
#'   matrix, with zeros outside the seven central diagonals (a 0 by 0
#'   matrix for empty bands).
#' @export
bands_to_matrix <- function(bands) {
  ok <- is.list(bands) && length(bands) == 4L &&
    all(vapply(bands, is.numeric, NA)) &&
    all(lengths(bands) == length(bands[[1L]]))
  if (!ok) {
    stop_arg("`bands` must be a list of four numeric vectors of one length.")
  }
  n <- length(bands[[1L]])
  G <- matrix(0, n, n)
  if (n == 0L) return(G)
  diag(G) <- bands[[1L]]
  for (d in seq_len(min(3L, n - 1L))) {
    i <- seq_len(n - d)
    G[cbind(i, i + d)] <- bands[[d + 1L]][i]
    G[cbind(i + d, i)] <- bands[[d + 1L]][i]
  }
  G
}
