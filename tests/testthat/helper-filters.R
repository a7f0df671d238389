# Helpers of the filter-matrix tests: the reference kernels, brute-force
# filter matrices written from the definition of an entry, and matrices
# with a forged dim.

# Entry (j, c) sums B[grid row + 1, c] over the events with
# 0 < h_j - t_i <= (rows - 1) * delta, latest event first, where
# h_j = shift * delta + points[j]. Sums start from +0 so that they compare
# bit for bit. Meant for ascending points and events.
point_brute_force <- function(points, B, delta, events, shift = 0) {
  support <- as.double(nrow(B) - 1L) * delta
  result <- matrix(0, length(points), ncol(B))
  for (j in seq_along(points)) {
    h <- shift * delta + points[j]
    lags <- h - events
    counted <- rev(which(lags > 0 & lags <= support))
    for (c in seq_len(ncol(B))) {
      entry <- 0
      for (i in counted) entry <- entry + B[floor(lags[i] / delta + 0.5) + 1, c]
      result[j, c] <- entry
    }
  }
  result
}

# The process value seen from row j at lag cell q (lags q * delta up to
# (q + 1) * delta), for q = 0 .. cells - 1: the value of the latest earlier
# observation lying more than q grid steps back, the first value before the
# first observation, and 0 past an observation that the grid no longer
# reaches. Row 0 sees the first value everywhere.
held_process <- function(points, values, delta, j, cells) {
  steps <- floor((points[j] - points[seq_len(j - 1L)]) / delta + 0.5)
  vapply(seq_len(cells) - 1L, function(q) {
    beyond <- which(steps > q)
    if (length(beyond) == 0L) return(values[1L])
    latest <- max(beyond)
    if (steps[latest] > cells) 0 else values[latest]
  }, 0)
}

# Left-end Riemann sum, step delta, of each column of B against the held
# process of each row.
continuous_brute_force <- function(points, B, delta, values) {
  result <- matrix(0, length(points), ncol(B))
  for (j in seq_along(points)) {
    x <- held_process(points, values, delta, j, nrow(B))
    for (c in seq_len(ncol(B))) result[j, c] <- sum(delta * B[, c] * x)
  }
  result
}

# The same sums in the defining order of operations, column by column: tail
# sums T[r] = B(r) * delta + T[r + 1] from the last row up; each row adds
# (T[previous] - T[L]) * value for the earlier observations, latest first,
# until one lies beyond the grid, then T[e] * values[1] while the first
# observation lies within it. Results are reproducible to the bit, so this
# order is part of the result.
continuous_in_defining_order <- function(points, B, delta, values) {
  n <- length(points)
  rows <- nrow(B)
  result <- matrix(0, n, ncol(B))
  for (c in seq_len(ncol(B))) {
    tails <- numeric(rows + 1L)  # tails[r + 1] holds T[r]
    for (r in rev(seq_len(rows))) tails[r] <- B[r, c] * delta + tails[r + 1L]
    for (j in seq_len(n)) {
      previous <- 0
      for (m in rev(seq_len(j - 1L))) {
        L <- floor((points[j] - points[m]) / delta + 0.5)
        if (L > rows) break
        result[j, c] <- (tails[previous + 1] - tails[L + 1]) * values[m] +
          result[j, c]
        previous <- L
      }
    }
    for (j in seq_len(n)) {
      e <- if (j == 1L) 0 else floor((points[j] - points[1L]) / delta + 0.5)
      if (e >= rows) break
      result[j, c] <- tails[e + 1] * values[1L] + result[j, c]
    }
  }
  result
}

# The kernel sums tail-sum differences, so it matches the brute force to
# rounding: the bound scales with delta * sum |B[, c]| * max |values|.
expect_close_to_brute_force <- function(actual, points, B, delta, values) {
  expected <- continuous_brute_force(points, B, delta, values)
  expect_identical(attributes(actual), attributes(expected))
  scale <- delta * colSums(abs(B)) * max(abs(values), 0)
  bound <- 1e-12 * matrix(scale, nrow(expected), ncol(expected), byrow = TRUE)
  expect_true(all(abs(actual - expected) <= bound),
              label = "every entry within 1e-12 of its scale")
}

# A numeric vector with a dim attribute that R itself would refuse; R builds
# it only when unserialising. `dim` may be integer or double.
with_forged_dim <- function(x, dim) {
  text <- rawToChar(serialize(structure(as.double(x), dim = c(length(x), 1L)),
                              NULL, ascii = TRUE))
  old <- sprintf("dim\n13\n2\n%d\n1\n", length(x))
  stopifnot(grepl(old, text, fixed = TRUE))
  type <- if (is.integer(dim)) "13" else "14"
  new <- paste0("dim\n", type, "\n2\n", dim[1], "\n", dim[2], "\n")
  unserialize(charToRaw(sub(old, new, text, fixed = TRUE)))
}

# The reference kernels of reference/, which follow the definitions step by
# step, or a skip where the sources are not at hand (as in R CMD check).
# Built once per test run, at the first test that asks.
reference_kernels_or_skip <- local({
  built <- NULL
  function() {
    if (is.null(built)) {
      roots <- c(file.path("..", ".."), Sys.getenv("KELMORA_SOURCE_DIR"))
      roots <- roots[nzchar(roots) &
                       file.exists(file.path(roots, "reference", "reference.R"))]
      skip_if(length(roots) == 0L,
              "the reference kernels ship with the sources only")
      source(file.path(roots[1], "reference", "reference.R"), local = TRUE)
      built <<- load_reference(normalizePath(roots[1]))
    }
    built
  }
})
