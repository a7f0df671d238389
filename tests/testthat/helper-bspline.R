# Helpers of the B-spline and Gram-matrix tests: brute-force references
# written from the definitions.

# The symmetric matrix whose upper bands are `bands`.
gram_from_bands <- function(bands) {
  n <- length(bands$band0)
  gram <- matrix(0, n, n)
  for (d in 0:3) for (j in seq_len(n - d)) {
    gram[j, j + d] <- bands[[d + 1]][j]
    gram[j + d, j] <- bands[[d + 1]][j]
  }
  gram
}

# d-th derivative at x of the polynomial piece, on knot interval `interval`,
# of the B-spline of order k on knots[j] .. knots[j + k]: the Cox-de Boor
# recursion started from the indicator of the interval (so that an end of
# the interval gives the limit from inside), with the usual derivative
# recursion and terms over zero-length spans dropped.
bspline_piece <- function(knots, j, k, x, interval, d = 0) {
  if (k == 1) return(if (d == 0 && j == interval) 1 else 0)
  span_low <- knots[j + k - 1] - knots[j]
  span_high <- knots[j + k] - knots[j + 1]
  if (d == 0) {
    low <- if (span_low > 0)
      (x - knots[j]) / span_low * bspline_piece(knots, j, k - 1, x, interval)
    else 0
    high <- if (span_high > 0)
      (knots[j + k] - x) / span_high *
        bspline_piece(knots, j + 1, k - 1, x, interval)
    else 0
    return(low + high)
  }
  low <- if (span_low > 0)
    bspline_piece(knots, j, k - 1, x, interval, d - 1) / span_low else 0
  high <- if (span_high > 0)
    bspline_piece(knots, j + 1, k - 1, x, interval, d - 1) / span_high else 0
  (k - 1) * (low - high)
}

# The basis as the per-point routine gives it: for each point the interval
# of positive length that holds it (at the right end of the range, the last
# one), one call of bsplvd on the whole knot sequence, and the column of the
# derivative placed at the B-splines of that interval.
basis_by_point <- function(knots, x, order, deriv) {
  n_basis <- length(knots) - order
  index <- seq_len(length(knots) - 1L)
  usable <- index[knots[index] < knots[index + 1L] & index >= order &
                    index <= n_basis]
  basis <- matrix(0, length(x), n_basis)
  for (p in seq_along(x)) {
    left <- max(usable[knots[usable] <= x[p]])
    column <- as.vector(bsplvd(knots, order, x[p], left,
                                deriv + 1L)$derivValues)
    basis[p, left - order + seq_len(order)] <- column[deriv * order +
                                                        seq_len(order)]
  }
  basis
}

# G[j, k] = integral of B_j'' * B_k'' from knots[1] to knots[n_basis + 1],
# by two-point Gauss-Legendre on each interval (exact for the quadratic
# product of two linear second derivatives), at points inside the
# intervals.
exact_gram <- function(knots, n_basis) {
  gram <- matrix(0, n_basis, n_basis)
  for (i in seq_len(n_basis)) {
    half_width <- (knots[i + 1] - knots[i]) / 2
    if (!(half_width > 0)) next
    for (x in knots[i] + half_width * (1 + c(-1, 1) / sqrt(3))) {
      second <- vapply(seq_len(n_basis), function(j)
        bspline_piece(knots, j, 4, x, i, d = 2), 0)
      gram <- gram + half_width * outer(second, second)
    }
  }
  gram
}

# The bands that the Gram routine should give, from exact integration:
# Simpson's rule is exact for the product of two linear second derivatives,
# and the slope weight 0.333 in place of 1/3 lowers each interval's term by
# (1/3 - 0.333) * width * (slope product). Interval i is placed by the
# interval index `left` that holds knots[i]; an index outside 3..basisCount,
# or a point at or past knots[basisCount + 1], skips the interval. For an
# index of 3, rows 1..3 belong to B-splines 0..2 and go to entries 1..3;
# B-spline 0's piece on interval 3 does not depend on its first knot, so any
# knot at or below knots[1] serves as knots[0].
gram_bands_brute <- function(knots, basisCount, weight = 0.333) {
  n <- basisCount
  bands <- matrix(0, n, 4)
  padded <- c(knots[1], knots)  # padded[j + 1] is knots[j], from j = 0
  for (i in seq_len(n)) {
    point <- knots[i]
    if (!(point < knots[n + 1])) next
    left <- max(which(knots[seq_len(n + 1)] <= point))
    width <- knots[i + 1] - knots[i]
    if (left < 3 || left > n || width == 0) next
    m <- min(left, 4)
    splines <- left - 4 + seq_len(m)
    second <- function(x)
      vapply(splines, function(j)
        bspline_piece(padded, j + 1, 4, x, left + 1, d = 2), 0)
    a <- second(knots[i])
    e <- second(knots[i + 1])
    mid <- second((knots[i] + knots[i + 1]) / 2)
    slope <- e - a
    for (ii in seq_len(m)) for (jj in ii:m) {
      exact <- width / 6 * (a[ii] * a[jj] + 4 * mid[ii] * mid[jj] +
                              e[ii] * e[jj])
      entry <- left - m + ii
      bands[entry, jj - ii + 1] <- bands[entry, jj - ii + 1] + exact -
        (1 / 3 - weight) * width * slope[ii] * slope[jj]
    }
  }
  list(band0 = bands[, 1], band1 = bands[, 2], band2 = bands[, 3],
       band3 = bands[, 4])
}

# Largest difference between two lists of bands, relative to the largest
# entry of the second.
band_error <- function(actual, expected) {
  max(abs(unlist(actual) - unlist(expected))) / max(abs(unlist(expected)))
}
