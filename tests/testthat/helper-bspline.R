# Helpers of the B-spline and Gram-matrix tests: the routines called as users
# call them, and brute-force references written from the definitions.

# An entry that a routine must leave alone.
untouched <- -99

bsplvb <- function(knots, targetOrder, mode, x, left, basisValues) {
  .Fortran("bsplvb", as.double(knots), length(knots),
           as.integer(targetOrder), as.integer(mode), as.double(x),
           as.integer(left), basisValues = as.double(basisValues),
           NAOK = TRUE, PACKAGE = "kelmora")$basisValues
}

# Returns work (order x order) and derivValues (order x columns) as matrices.
bsplvd <- function(knots, order, x, left, derivCount,
                   columns = max(derivCount, 1L),
                   work = rep(untouched, order * order),
                   derivValues = rep(untouched, order * columns)) {
  res <- .Fortran("bsplvd", as.double(knots), length(knots),
                  as.integer(order), as.double(x), as.integer(left),
                  work = as.double(work), derivValues = as.double(derivValues),
                  as.integer(derivCount), NAOK = TRUE, PACKAGE = "kelmora")
  rows <- max(order, 1L)
  list(work = matrix(res$work, rows),
       derivValues = matrix(res$derivValues, rows))
}

# The four bands as a list; `fill` is what the arrays hold before the call.
sgram <- function(knots, basisCount, fill = c(0, 0, 0, 0),
                  length = max(basisCount, 1L)) {
  res <- .Fortran("sgram", band0 = rep(fill[1], length),
                  band1 = rep(fill[2], length), band2 = rep(fill[3], length),
                  band3 = rep(fill[4], length), as.double(knots),
                  as.integer(basisCount), NAOK = TRUE, PACKAGE = "kelmora")
  res[c("band0", "band1", "band2", "band3")]
}

# The symmetric matrix whose upper bands are `bands`.
gram_from_bands <- function(bands) {
  n <- length(bands$band0)
  g <- matrix(0, n, n)
  for (d in 0:3) for (j in seq_len(n - d)) {
    g[j, j + d] <- bands[[d + 1]][j]
    g[j + d, j] <- bands[[d + 1]][j]
  }
  g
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

# Runs R code in a child Rscript that loads the package from `library`
# first, and returns the value of the code's last expression.
value_in_library <- function(library, code) {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, result)))
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(library)),
               "suppressPackageStartupMessages(library(kelmora))",
               sprintf("saveRDS(local({%s}), %s)", code, deparse(result))),
             script)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script)))
  if (status != 0L) stop("child R failed with status ", status)
  readRDS(result)
}
