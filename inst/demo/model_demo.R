# A history filter fitted end to end: simulate a neuron with a known
# refractory filter, bin its spikes, build the basis and the design, fit
# with glm and penalised with mgcv::gam (on the rows merged by
# compress_rows(), and on the full rows for comparison), and draw the recovered filter
# against the truth in demo-output/filter-curve.png, then check the fit by
# time rescaling: its KS plot in demo-output/ks-plot.png.
# Run as `Rscript inst/demo/model_demo.R` with kelmora and mgcv installed.
suppressPackageStartupMessages({
  library(kelmora)
  library(mgcv)
})
out_dir <- "demo-output"
dir.create(out_dir, showWarnings = FALSE)

true_filter <- function(lag) {
  -3 * exp(-lag / 0.008) + 0.5 * (lag / 0.02) * exp(1 - lag / 0.02)
}
duration <- 300
binwidth <- 0.001
set.seed(20240602)
timed <- function(label, expr) {
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  cat(sprintf("  %-26s %6.2f s\n", label, proc.time()[["elapsed"]] - start))
  value
}
cat(sprintf("A 20 Hz neuron with a refractory filter, %g s in %g ms bins:\n",
            duration, binwidth * 1000))
spikes <- timed("simulate_point_process", simulate_point_process(
  duration, log(20), true_filter, max_lag = 0.06))
bins <- timed("bin_events", bin_events(spikes, binwidth, 0, duration))
basis <- timed("lag_basis", lag_basis(max_lag = 0.06, delta = binwidth, df = 8))
X <- timed("history_matrix", history_matrix(bins$left, basis, spikes))
bins$X <- X
fit <- timed("glm", glm(count ~ X + offset(log(binwidth)), family = poisson,
                        data = bins))
# The fast path: bins with the same design row share one mean, so merged
# they give the same fit from far fewer rows.
merged <- timed("compress_rows", compress_rows(bins, columns = "X"))
merged_fit <- timed("gam (REML), merged rows", gam(
  count ~ X + offset(log(binwidth)), family = poisson, data = merged,
  paraPen = list(X = list(basis$penalty)), method = "REML"))
gam_fit <- timed("gam (REML), full rows", gam(
  count ~ X + offset(log(binwidth)), family = poisson, data = bins,
  paraPen = list(X = list(basis$penalty)), method = "REML"))
cat(sprintf("%d bins merged into %d rows; the two gam fits' coefficients differ by %.1e at most.\n",
            nrow(bins), nrow(merged),
            max(abs(coef(merged_fit) - coef(gam_fit)))))
curve <- filter_curve(merged_fit, basis, "X")
glm_curve <- filter_curve(fit, basis, "X")

# Seen from a bin's left edge, grid lag r * delta covers the lags up to
# (r + 1) * delta over the bin, so the truth is read half a step on.
truth <- function(lag) true_filter(lag + binwidth / 2)
cat(length(spikes), "spikes. The recovered filter at a few lags:\n")
rows <- match(c(0, 2, 5, 10, 20, 30, 45), round(basis$lags / binwidth))
print(data.frame(lag_ms = basis$lags[rows] * 1000,
                 truth = round(truth(basis$lags[rows]), 3),
                 glm = round(glm_curve$estimate[rows], 3),
                 gam = round(curve$estimate[rows], 3),
                 lower = round(curve$lower[rows], 3),
                 upper = round(curve$upper[rows], 3)), row.names = FALSE)
cat(sprintf("The truth lies within the 95%% band at %.0f%% of the %d lags.\n",
            100 * mean(truth(basis$lags) >= curve$lower &
                       truth(basis$lags) <= curve$upper), nrow(curve)))

png(file.path(out_dir, "filter-curve.png"), width = 1000, height = 560,
    res = 110, type = "cairo")
op <- par(mar = c(4.5, 4.5, 3, 1))
plot(curve, truth = truth, xlab = "lag (s)",
     main = sprintf("Self-history filter of %d simulated spikes, gam (REML)",
                    length(spikes)))
par(op)
invisible(dev.off())
cat("Picture written to", normalizePath(file.path(out_dir, "filter-curve.png")), "\n")

# Goodness of fit by time rescaling: the KS plot of the gam fit, with the
# discrete-time correction, beside each rescaled value against the next.
set.seed(20240603)
check <- time_rescaling(gam_fit)
cat("Time rescaling of the gam fit:\n")
print(check)
png(file.path(out_dir, "ks-plot.png"), width = 1000, height = 520,
    res = 110, type = "cairo")
plot(check, main = c(sprintf("KS plot, %d rescaled intervals", check$events),
                     "Consecutive rescaled values"))
invisible(dev.off())
cat("Picture written to", normalizePath(file.path(out_dir, "ks-plot.png")), "\n")
