# Times each step of a history-filter fit at 1e6 bins (1000 s of a neuron
# at 1 ms bins): simulate, bin, basis, design, glm, gam and bam. Each step
# runs once, after a garbage collection; the fits dominate.
suppressPackageStartupMessages({
  library(kelmora)
  library(mgcv)
})
threads <- as.integer(Sys.getenv("KELMORA_BENCH_THREADS", "4"))
duration <- 1000
binwidth <- 0.001
true_filter <- function(lag) {
  -3 * exp(-lag / 0.008) + 0.5 * (lag / 0.02) * exp(1 - lag / 0.02)
}
step <- function(label, expr) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  seconds <- proc.time()[["elapsed"]] - start
  cat(sprintf("%-44s %8.2f s\n", label, seconds))
  value
}
cat(sprintf("History-filter fit at %g bins (bam on %d threads)\n",
            duration / binwidth, threads))
set.seed(1)
spikes <- step("simulate_point_process (1000 s, 20 Hz)",
               simulate_point_process(duration, log(20), true_filter,
                                      max_lag = 0.06))
bins <- step("bin_events", bin_events(spikes, binwidth, 0, duration))
basis <- step("lag_basis (df 8, 61 lags)",
              lag_basis(max_lag = 0.06, delta = binwidth, df = 8))
X <- step("history_matrix (1e6 x 8)", history_matrix(bins$left, basis, spikes))
fit <- step("glm", glm(count ~ X + offset(log(binwidth)), family = poisson,
                       data = bins))
penalty <- list(X = list(basis$penalty))
gam_fit <- step("gam, REML", gam(count ~ X + offset(log(binwidth)),
                                 family = poisson, data = bins,
                                 paraPen = penalty, method = "REML"))
bam_fit <- step(sprintf("bam, fREML, nthreads = %d", threads),
                bam(count ~ X + offset(log(binwidth)), family = poisson,
                    data = bins, paraPen = penalty, method = "fREML",
                    nthreads = threads))
curve <- step("filter_curve", filter_curve(bam_fit, basis, "X"))

# Peak memory of a design of two histories: the result plus one block.
other <- simulate_point_process(duration, log(10))
invisible(gc(reset = TRUE, full = TRUE))
before <- sum(gc(FALSE)[, 2])
X2 <- history_matrix(bins$left, basis, list(self = spikes, other = other))
peak <- sum(gc(FALSE)[, 6]) - before
cat(sprintf("history_matrix of two histories: result %.0f MB, peak above start %.0f MB\n",
            object.size(X2) / 2^20, peak))

cat(sprintf("\n%d events; the recovered filter (truth at lag + delta / 2):\n",
            length(spikes)))
rows <- match(c(0, 1, 2, 4, 8, 15, 20, 30, 45, 60), round(basis$lags / binwidth))
glm_curve <- filter_curve(fit, basis, "X")
gam_curve <- filter_curve(gam_fit, basis, "X")
print(data.frame(lag_ms = basis$lags[rows] * 1000,
                 truth = round(true_filter(basis$lags[rows] + binwidth / 2), 3),
                 glm = round(glm_curve$estimate[rows], 3),
                 gam = round(gam_curve$estimate[rows], 3),
                 lower = round(gam_curve$lower[rows], 3),
                 upper = round(gam_curve$upper[rows], 3),
                 bam = round(curve$estimate[rows], 3)), row.names = FALSE)
