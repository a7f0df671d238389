# How soon Ctrl-C stops a long kernel call: the seconds from SIGINT to R's
# interrupt condition, for heavy rows (each summing 1e7 events, blocks of
# seconds) of the point kernel and the continuous one, at one thread and at
# every core, and for the Gram matrix of a large basis. The target is well
# under a second: the kernels look inside long windows, not only between
# blocks of rows. Each call would run for minutes to hours uninterrupted;
# the signal comes from a process of our own one second into the call.
suppressPackageStartupMessages(library(kelmora))

latency <- function(long_call) {
  started <- NA_real_
  outcome <- tryCatch({
    system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
    started <- proc.time()[["elapsed"]]
    long_call()
    "finished"
  }, interrupt = function(e) "interrupted")
  if (outcome != "interrupted") stop("the call was not interrupted")
  proc.time()[["elapsed"]] - started - 1
}

events <- seq(0, 1, length.out = 1e7)
B <- matrix(1, 1101, 8)
points <- seq(1.0001, 1.0002, length.out = 1e5)
observed <- seq(0, 12, length.out = 1e7)
values <- sin(observed)
B_continuous <- matrix(1, 1e6, 1)
knots <- c(0, 0, 0, (0:1.2e7) / 1.2e7, 1, 1, 1)
cores <- parallel::detectCores()
calls <- list(
  point = function(threads) filter_matrix(points, B, 0.001, events,
                                          threads = threads),
  continuous = function(threads) filter_matrix(observed, B_continuous, 1e-6,
                                               values, type = "continuous",
                                               threads = threads))
for (kind in names(calls)) for (threads in unique(c(1L, cores))) {
  seconds <- latency(function() calls[[kind]](threads))
  cat(sprintf("%-10s kernel, %2d threads: stopped %.3f s after the signal\n",
              kind, threads, seconds))
}
cat(sprintf("%-10s routine:             stopped %.3f s after the signal\n",
            "Gram", latency(function() gram_bands(knots))))
