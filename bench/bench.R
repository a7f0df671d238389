# Times both filter kernels against the reference ones on the
# workloads users run, after checking that both give identical results.
suppressPackageStartupMessages({
  library(kelmora)
  library(bench)
})
source("reference/reference.R")
reference_kernels <- load_reference(".")

kernel_point <- function(points, B, delta, events, shift = 0)
  .Call("computeFilterMatrix", points, B, delta, events, shift, "p",
        PACKAGE = "kelmora")
kernel_continuous <- function(points, B, delta, values)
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
  sum(kernel_point(w$points, matrix(1, nrow(w$B), 1), w$delta, w$events))

# Each call starts after a garbage collection, so that no call pays for
# collecting the results of the calls before it.
elapsed_ms <- function(f) {
  gc(FALSE)
  start <- bench::hires_time()
  f()
  as.numeric(bench::hires_time() - start) * 1000
}

# Reference and kernel are timed alternately, round after round, so that
# whatever else the machine does weighs on both alike. The first rounds
# only warm up the caches and R's allocator for results of this size.
time_pair <- function(label, kernel, reference, additions = NA, rounds = 15,
                      warmup = 3) {
  kernel_result <- kernel()
  if (!identical(kernel_result, reference()))
    stop(label, ": the kernel and the reference differ")
  for (round in seq_len(warmup)) {
    reference()
    kernel()
  }
  times <- vapply(seq_len(rounds),
                  function(round) c(elapsed_ms(reference), elapsed_ms(kernel)),
                  numeric(2))
  medians <- apply(times, 1, median)
  data.frame(
    workload = label,
    reference_ms = round(medians[1], 2),
    kernel_ms = round(medians[2], 2),
    ratio = round(medians[1] / medians[2], 2),
    reference_alloc_MB = round(as.numeric(bench::bench_memory(reference())$mem_alloc) / 2^20, 2),
    kernel_alloc_MB = round(as.numeric(bench::bench_memory(kernel())$mem_alloc) / 2^20, 2),
    result_MB = round(8 * length(kernel_result) / 2^20, 2),
    ns_per_addition = round(medians[2] * 1e6 / additions, 3))
}

# The kernels against the reference on one thread each; thread scaling
# follows below.
kelmora_threads(1)
rows <- list()
for (cols in c(1, 8, 16)) {
  w <- point_workload(1, cols)
  additions <- pair_count(w) * cols
  rows[[length(rows) + 1]] <- time_pair(
    sprintf("point, %d col", cols),
    function() kernel_point(w$points, w$B, w$delta, w$events),
    function() reference_kernels$point(w$points, w$B, w$delta, w$events), additions)
}
for (cols in c(1, 8, 16)) {
  w <- continuous_workload(cols)
  rows[[length(rows) + 1]] <- time_pair(
    sprintf("continuous, %d col", cols),
    function() kernel_continuous(w$points, w$B, w$delta, w$values),
    function() reference_kernels$continuous(w$points, w$B, w$delta, w$values))
}
for (scale in c(0.25, 0.5, 1, 2)) {
  for (cols in c(1, 8, 16)) {
    w <- point_workload(scale, cols)
    additions <- pair_count(w) * cols
    rows[[length(rows) + 1]] <- time_pair(
      sprintf("point x%s, %d col", format(scale), cols),
      function() kernel_point(w$points, w$B, w$delta, w$events),
      function() reference_kernels$point(w$points, w$B, w$delta, w$events), additions)
  }
}
table <- do.call(rbind, rows)
options(width = 200)
cat("Medians over 15 alternating calls, each after a garbage collection;\nratio = reference / kernel. Allocations are",
    "what R allocated per call,\nincluding the result; ns_per_addition is the",
    "kernel's time per (point, event, column) addition.\n\n")
print(table, row.names = FALSE)
kelmora_threads(NULL)

# Thread scaling on the workloads of users with long histories: the point
# process on 2e6 points with 1e5 events (rate 20, support 2, delta 0.01) at
# 1, 8 and 20 columns, and the continuous process on 1e6 observations (100
# lag rows, delta 0.05) at 8 columns, at 1, 2, 4, 8 threads and all. The
# reference kernel runs on one thread; the floor is the kernel writing a
# result of the same size with nothing to sum, which no thread count
# beats.
scaling_point_workload <- function(cols) {
  set.seed(3)
  events <- cumsum(rexp(1e5, rate = 20))
  list(points = seq(events[1], events[length(events)], length.out = 2e6),
       B = raised_cosine_basis(201, cols), delta = 0.01, events = events)
}
scaling_continuous_workload <- function(cols) {
  set.seed(4)
  list(points = cumsum(rexp(1e6, rate = 10)),
       B = raised_cosine_basis(100, cols), delta = 0.05, values = rnorm(1e6))
}

median_ms <- function(f, rounds) {
  f()
  median(vapply(seq_len(rounds), function(round) elapsed_ms(f), 0))
}

at_threads <- function(threads, f) function() {
  kelmora_threads(threads)
  on.exit(kelmora_threads(NULL))
  f()
}

all_threads <- parallel::detectCores()
thread_counts <- unique(c(1, 2, 4, 8, all_threads))
scaling_rows <- list()
# `floor` is the kernel on a basis with no lag rows: the result is written
# (and its pages first touched) by the same threads, with nothing to sum.
scale_workload <- function(label, kernel, reference, floor, additions = NA,
                           rounds = 5) {
  expected <- reference()
  # Reference and one-thread kernel alternately, as above.
  one <- at_threads(1, kernel)
  one()
  pair <- vapply(seq_len(rounds),
                 function(round) c(elapsed_ms(reference), elapsed_ms(one)),
                 numeric(2))
  reference_ms <- median(pair[1, ])
  one_thread_ms <- median(pair[2, ])
  for (threads in thread_counts) {
    run <- at_threads(threads, kernel)
    if (!identical(run(), expected))
      stop(label, ": the kernel at ", threads, " threads differs from the reference")
    ms <- if (threads == 1) one_thread_ms else median_ms(run, rounds)
    scaling_rows[[length(scaling_rows) + 1]] <<- data.frame(
      workload = label, threads = threads, kernel_ms = round(ms, 1),
      over_one_thread = round(one_thread_ms / ms, 2),
      over_reference = round(reference_ms / ms, 2),
      reference_ms = round(reference_ms, 1),
      ns_per_addition = round(ms * 1e6 / additions, 3),
      floor_ms = round(median_ms(at_threads(threads, floor), rounds), 1),
      alloc_MB = round(as.numeric(bench::bench_memory(run())$mem_alloc) / 2^20, 1))
  }
}
for (cols in c(1, 8, 20)) {
  w <- scaling_point_workload(cols)
  scale_workload(
    sprintf("point 2e6 x 1e5, %d col", cols),
    function() kernel_point(w$points, w$B, w$delta, w$events),
    function() reference_kernels$point(w$points, w$B, w$delta, w$events),
    function() kernel_point(w$points, w$B[0, , drop = FALSE], w$delta, w$events),
    additions = pair_count(w) * cols)
}
w <- scaling_continuous_workload(8)
scale_workload(
  "continuous 1e6, 8 col",
  function() kernel_continuous(w$points, w$B, w$delta, w$values),
  function() reference_kernels$continuous(w$points, w$B, w$delta, w$values),
  function() kernel_continuous(w$points, w$B[0, , drop = FALSE], w$delta,
                               w$values))
cat("\nThread scaling: medians of 5 calls, the reference (on one thread) and",
    "the one-thread\nkernel alternately; over_one_thread and over_reference",
    "are speedups; floor_ms is\nthe same kernel at the same thread count on a",
    "basis with no lag rows, which only\nwrites (and first-touches) the result;",
    "alloc_MB is what R allocated per call,\nresult included.",
    all_threads, "logical CPUs.\n\n")
print(do.call(rbind, scaling_rows), row.names = FALSE)
