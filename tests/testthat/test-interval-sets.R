# The interval sets that spans and invalid times are combined with, against
# membership counted point by point: sets with whole-number ends on [0, 20]
# (overlapping, touching, nested and out of order), probed at every
# half-integer and integer between -1 and 21.

test_that("interval sets join, intersect and subtract as their points do", {
  set <- function(x) kelmora:::interval_set(x[, 1], x[, 2])
  member <- function(points, x) {
    vapply(points, function(p) any(x[, 1] <= p & p < x[, 2]), NA)
  }
  probes <- seq(-1, 21, by = 0.5)
  set.seed(11)
  for (case in 1:40) {
    draw <- function() {
      n <- sample(0:5, 1)
      start <- sample(0:19, n, replace = TRUE)
      cbind(start, start + sample(1:6, n, replace = TRUE))
    }
    a <- draw()
    b <- draw()
    A <- set(a)
    B <- set(b)
    label <- paste("case", case)
    # Disjoint, sorted, with gaps between pieces.
    if (nrow(A) > 1L) {
      expect_true(all(A[-1, 1] > A[-nrow(A), 2]), label = label)
    }
    expect_identical(member(probes, A), member(probes, a), label = label)
    expect_identical(kelmora:::in_interval_set(probes, A),
                     member(probes, a), label = label)
    expect_identical(member(probes, kelmora:::interval_intersect(A, B)),
                     member(probes, a) & member(probes, b), label = label)
    expect_identical(member(probes, kelmora:::interval_subtract(A, B)),
                     member(probes, a) & !member(probes, b), label = label)
  }
  # A bin belongs to a piece only if it lies whole within it.
  pieces <- rbind(c(0, 1), c(2, 3.5))
  expect_identical(kelmora:::bins_in_interval_set(c(0, 0.5, 1, 1.5, 2, 3),
                                                  0.5, pieces),
                   c(TRUE, TRUE, FALSE, FALSE, TRUE, TRUE))
  # Edges computed as from + k * binwidth that miss a piece's end by
  # rounding alone are on it: the last bin before 60 s, whose right edge
  # computes above 60.
  left <- seq.int(0, 29999) * 0.002
  expect_gt(left[30000] + 0.002, 60)
  inside <- kelmora:::bins_in_interval_set(left, 0.002,
                                           rbind(c(0, 20), c(42, 60)))
  expect_identical(sum(inside), 10000L + 9000L)
  expect_true(inside[10000] && !inside[10001] && inside[21001] &&
                inside[30000])
})
