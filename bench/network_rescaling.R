# Peak memory and time of time_rescaling() of a fitted network: the
# population of bench/network.R (K units, 5% of the ordered pairs coupled,
# 1 ms bins), each unit fitted on its true partners, then rescaled in a
# fresh R process, so that its peak memory (VmHWM) is the rescaling's
# beside the network it loaded. The rescaling works one unit at a time:
# its rise above the loaded network stays near that of one unit's bins,
# whatever K, where a bins x units matrix of log intensities would take 8
# bytes a bin and unit (reported beside it).
#
#   Rscript bench/network_rescaling.R                 # 40 units, 2e5 bins
#   KELMORA_BENCH_UNITS=80 KELMORA_BENCH_BINS=1e6 Rscript bench/network_rescaling.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "processes.R"))
suppressPackageStartupMessages(library(kelmora))
peak_memory <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                 grep("^VmHWM", status, value = TRUE))) / 2^10
}
saved <- Sys.getenv("KELMORA_BENCH_RESCALING_FILE")
if (nzchar(saved)) {
  network <- readRDS(saved)
  invisible(gc())
  loaded <- peak_memory()
  set.seed(1)
  start <- proc.time()[["elapsed"]]
  checks <- time_rescaling(network)
  time <- proc.time()[["elapsed"]] - start
  bins <- round((network$to - network$from) / network$binwidth)
  cat(sprintf("time_rescaling(): %.1f s; peak %.0f MB, %.0f MB above the loaded network (%.0f MB); a bins x units matrix: %.0f MB\n",
              time, peak_memory(), peak_memory() - loaded, loaded,
              8 * bins * length(network$units) / 2^20))
  quit(save = "no")
}

source(file.path(dirname(bench_script()), "population.R"))
K <- as.integer(Sys.getenv("KELMORA_BENCH_UNITS", "40"))
bins <- as.numeric(Sys.getenv("KELMORA_BENCH_BINS", "2e5"))
binwidth <- 0.001
duration <- bins * binwidth
max_lag <- 0.04
population <- bench_population(K)
set.seed(1)
trains <- simulate_network(duration, population$baseline, population$filters,
                           max_lag = max_lag, max_events = 1e8)
partners <- lapply(seq_len(K), function(i) {
  population$units[population$present[i, ] | seq_len(K) == i]
})
names(partners) <- population$units
basis <- lag_basis(max_lag = max_lag, delta = binwidth, df = 8)
network <- fit_network(trains, basis, binwidth, from = 0, to = duration,
                       partners = partners)
cat(sprintf("%d units, %g bins, %d events, %.1f partners a unit\n", K, bins,
            sum(lengths(trains)), mean(lengths(partners))))
file <- tempfile(fileext = ".rds")
saveRDS(network, file)
bench_in_processes("KELMORA_BENCH_RESCALING_FILE", file,
                   "the rescaling of %s failed")
unlink(file)
