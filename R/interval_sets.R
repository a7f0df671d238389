# Sets of time intervals [start, end), as two-column matrices `start`,
# `end` of disjoint pieces sorted by start, with gaps between them (pieces
# that touch are one). The recording spans of a population's units, their
# intersections and what invalid times leave of them are such sets.

# The `start` and `end` columns of a table of intervals, checked.
check_interval_rows <- function(start, end, arg) {
  if (!is.numeric(start) || !is.numeric(end) || is.matrix(start) ||
      is.matrix(end) || !all(is.finite(start)) || !all(is.finite(end)) ||
      !all(start < end)) {
    stop_arg(sprintf("`%s` must have finite numbers with `start < end` in every row.",
                     arg))
  }
}

interval_set <- function(start, end) {
  if (!length(start)) return(matrix(double(0), 0L, 2L))
  at <- order(start, end, method = "radix")
  start <- as.double(start[at])
  end <- as.double(end[at])
  # A piece begins wherever no earlier piece reaches its start.
  reach <- cummax(end)
  begins <- c(TRUE, start[-1L] > reach[-length(reach)])
  group <- cumsum(begins)
  cbind(start = start[begins],
        end = vapply(split(end, group), max, 0, USE.NAMES = FALSE))
}

# The times common to sets `a` and `b`.
interval_intersect <- function(a, b) {
  pieces <- list()
  i <- j <- 1L
  while (i <= nrow(a) && j <= nrow(b)) {
    start <- max(a[i, 1L], b[j, 1L])
    end <- min(a[i, 2L], b[j, 2L])
    if (start < end) pieces[[length(pieces) + 1L]] <- c(start, end)
    if (a[i, 2L] < b[j, 2L]) i <- i + 1L else j <- j + 1L
  }
  interval_matrix(pieces)
}

# The times of set `a` outside set `b`.
interval_subtract <- function(a, b) {
  pieces <- list()
  for (i in seq_len(nrow(a))) {
    start <- a[i, 1L]
    end <- a[i, 2L]
    for (j in seq_len(nrow(b))) {
      if (b[j, 2L] <= start || b[j, 1L] >= end) next
      if (b[j, 1L] > start) pieces[[length(pieces) + 1L]] <- c(start, b[j, 1L])
      start <- max(start, b[j, 2L])
      if (start >= end) break
    }
    if (start < end) pieces[[length(pieces) + 1L]] <- c(start, end)
  }
  interval_matrix(pieces)
}

interval_matrix <- function(pieces) {
  if (!length(pieces)) return(matrix(double(0), 0L, 2L,
                                     dimnames = list(NULL, c("start", "end"))))
  out <- do.call(rbind, pieces)
  dimnames(out) <- list(NULL, c("start", "end"))
  out
}

# Whether each of the times `x` lies in a piece of `set`.
in_interval_set <- function(x, set) {
  k <- findInterval(x, set[, 1L])
  inside <- k >= 1L
  inside[inside] <- x[inside] < set[k[inside], 2L]
  inside
}

# Whether each bin [left, left + binwidth) lies whole within one piece.
# A bin edge and a piece's end that differ by rounding alone (the edges
# are computed as from + k * binwidth) are one time: within 1e-9 of a bin,
# the tolerance of whole numbers of bins, plus a few units in the last
# place of the times themselves.
bins_in_interval_set <- function(left, binwidth, set) {
  slack <- function(x) 1e-9 * binwidth + 4 * .Machine$double.eps * abs(x)
  k <- findInterval(left + slack(left), set[, 1L])
  inside <- k >= 1L
  end <- set[k[inside], 2L]
  inside[inside] <- left[inside] + binwidth <= end + slack(end)
  inside
}
