# Times both filter kernels against the straightforward ones on the
# workloads users run, after checking that both give identical results.
suppressPackageStartupMessages({
  library(kelmora)
  library(bench)
})
source("bench/baseline.R")
baseline <- load_baseline(".")

fast_point <- function(points, B, delta, events, shift = 0)
  .Call("computeFilterMatrix", points, B, delta, events, shift, "p",
        PACKAGE = "kelmora")
fast_continuous <- function(points, B, delta, values)
  .Call("computeFilterMatrix", points, B, delta, values, 0, "c",
        PACKAGE = "kelmora")

raised_cosine_basis <- function(rows, cols) {
  lag <- seq(0, 1, length.out = rows)
  centres <- seq(0, 1, length.out = cols)
  width <- if (cols > 1) 2 / (cols - 1) else 2
  sapply(centres, function(centre) {
    phase <- pmin(pmax((lag - centre) * pi / width, -pi), pi)
    (cos(phase) + 1) / 2
  })
}

point_workload <- function(scale, cols) {
  set.seed(1)
  events <- cumsum(rexp(round(20000 * scale), rate = 20))
  list(points = seq(events[1], events[length(events)],
                    length.out = round(200000 * scale)),
       B = raised_cosine_basis(200, cols), delta = 0.01, events = events)
}

continuous_workload <- function(cols) {
  set.seed(2)
  list(points = cumsum(rexp(50000, rate = 10)),
       B = raised_cosine_basis(100, cols), delta = 0.05,
       values = rnorm(50000))
}

# Number of (point, event) pairs within the support: a basis of ones counts
# them in every entry.
pair_count <- function(w)
  sum(fast_point(w$points, matrix(1, nrow(w$B), 1), w$delta, w$events))

# Each call starts after a garbage collection, so that no call pays for
# collecting the results of the calls before it.
elapsed_ms <- function(f) {
  gc(FALSE)
  start <- bench::hires_time()
  f()
  as.numeric(bench::hires_time() - start) * 1000
}

# Baseline and kernel are timed alternately, round after round, so that
# whatever else the machine does weighs on both alike. The first rounds
# only warm up the caches and R's allocator for results of this size.
time_pair <- function(label, fast, slow, additions = NA, rounds = 15,
                      warmup = 3) {
  fast_result <- fast()
  if (!identical(fast_result, slow()))
    stop(label, ": the kernel and the baseline differ")
  for (round in seq_len(warmup)) {
    slow()
    fast()
  }
  times <- vapply(seq_len(rounds),
                  function(round) c(elapsed_ms(slow), elapsed_ms(fast)),
                  numeric(2))
  medians <- apply(times, 1, median)
  data.frame(
    workload = label,
    baseline_ms = round(medians[1], 2),
    kernel_ms = round(medians[2], 2),
    ratio = round(medians[1] / medians[2], 2),
    baseline_alloc_MB = round(as.numeric(bench::bench_memory(slow())$mem_alloc) / 2^20, 2),
    kernel_alloc_MB = round(as.numeric(bench::bench_memory(fast())$mem_alloc) / 2^20, 2),
    result_MB = round(8 * length(fast_result) / 2^20, 2),
    ns_per_addition = round(medians[2] * 1e6 / additions, 3))
}

rows <- list()
for (cols in c(1, 8, 16)) {
  w <- point_workload(1, cols)
  additions <- pair_count(w) * cols
  rows[[length(rows) + 1]] <- time_pair(
    sprintf("point, %d col", cols),
    function() fast_point(w$points, w$B, w$delta, w$events),
    function() baseline$point(w$points, w$B, w$delta, w$events), additions)
}
for (cols in c(1, 8, 16)) {
  w <- continuous_workload(cols)
  rows[[length(rows) + 1]] <- time_pair(
    sprintf("continuous, %d col", cols),
    function() fast_continuous(w$points, w$B, w$delta, w$values),
    function() baseline$continuous(w$points, w$B, w$delta, w$values))
}
for (scale in c(0.25, 0.5, 1, 2)) {
  for (cols in c(1, 8, 16)) {
    w <- point_workload(scale, cols)
    additions <- pair_count(w) * cols
    rows[[length(rows) + 1]] <- time_pair(
      sprintf("point x%s, %d col", format(scale), cols),
      function() fast_point(w$points, w$B, w$delta, w$events),
      function() baseline$point(w$points, w$B, w$delta, w$events), additions)
  }
}
table <- do.call(rbind, rows)
options(width = 200)
cat("Medians over 15 alternating calls, each after a garbage collection;\nratio = baseline / kernel. Allocations are",
    "what R allocated per call,\nincluding the result; ns_per_addition is the",
    "kernel's time per (point, event, column) addition.\n\n")
print(table, row.names = FALSE)
