# Time and peak memory of simulate_point_process(fit = ) of a binned fit (a
# self-history filter and a covariate from `data`) at 1e6, 5e6 and 2e7 bins
# of 1 ms. Each size runs in its own R process; the memory is the peak of R's
# heap during the simulation (gc()'s "max used" after a reset) above what
# was in use before it, the fit and `data` included in the latter.
#
# Environment:
#   KELMORA_BENCH_SIMULATE_BINS  the sizes, separated by commas
#                                (default "1e6,5e6,2e7")
suppressPackageStartupMessages(library(kelmora))
arguments <- commandArgs(trailingOnly = TRUE)
size <- sub("^--bins=", "", grep("^--bins=", arguments, value = TRUE))
if (!length(size)) {
  sizes <- strsplit(Sys.getenv("KELMORA_BENCH_SIMULATE_BINS", "1e6,5e6,2e7"),
                    ",")[[1]]
  script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  cat("simulate_point_process(fit = ): a self-history filter and a covariate\n")
  for (s in sizes) {
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(script, paste0("--bins=", s)))
    if (status != 0) stop("the run at ", s, " bins failed")
  }
  quit(save = "no")
}
n_bins <- as.numeric(size)
binwidth <- 0.001
basis <- lag_basis(max_lag = 0.05, delta = 0.001, df = 6)
set.seed(1)
spikes <- simulate_point_process(100, log(20),
                                 function(lag) -3 * exp(-lag / 0.008),
                                 max_lag = 0.05)
bins <- bin_events(spikes, binwidth, 0, 100)
bins$X <- history_matrix(bins$left, basis, spikes)
bins$z <- sin(bins$left)
fit <- glm(count ~ X + z + offset(log(binwidth)), family = poisson,
           data = bins)
data <- data.frame(z = sin(seq.int(0, n_bins - 1) * binwidth))
invisible(gc(reset = TRUE))
before <- sum(gc()[, 2])
elapsed <- system.time(
  events <- simulate_point_process(n_bins * binwidth, fit = fit,
                                   basis = basis, data = data))[["elapsed"]]
peak <- sum(gc()[, 6]) - before
status <- readLines("/proc/self/status")
resident <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
cat(sprintf("  %.0e bins: %.1f s, %d events, peak heap %.0f MB above the start (%.0f bytes per bin), process peak %.0f MB\n",
            n_bins, elapsed, length(events), peak, peak * 2^20 / n_bins,
            resident))
