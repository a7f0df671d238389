# Times simulate_network() and fit_network() on populations of 5 and 20
# units: 5 units over 1000 s at 1 ms bins (1e6 bins, 40 design columns),
# 20 units over 50 s (5e4 bins, 160 columns: at 1e6 bins the design alone
# takes 1.3 GB on the master and on every worker, and each bam() fit
# several times that; at 2e5 bins five workers ran a 23 GB machine out of
# memory). The units are fitted on
# a PSOCK cluster of KELMORA_BENCH_WORKERS workers (default 5); the 5
# units are also fitted one after the other in the session.
suppressPackageStartupMessages(library(kelmora))
workers <- as.integer(Sys.getenv("KELMORA_BENCH_WORKERS", "5"))
step <- function(label, expr) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  cat(sprintf("%-56s %8.2f s\n", label, proc.time()[["elapsed"]] - start))
  value
}
self <- function(lag) -3 * exp(-lag / 0.008) + 0.5 * (lag / 0.02) * exp(1 - lag / 0.02)
excite <- function(lag) exp(-((lag - 0.015) / 0.008)^2)
inhibit <- function(lag) -1.5 * exp(-((lag - 0.015) / 0.008)^2)
# Self filters on every unit; unit k excites unit k + 1 and every third
# unit inhibits the one two further on.
population <- function(K) {
  units <- sprintf("u%02d", seq_len(K))
  filters <- matrix(list(NULL), K, K, dimnames = list(units, units))
  for (k in seq_len(K)) filters[[k, k]] <- self
  for (k in seq_len(K - 1L)) filters[[k + 1L, k]] <- excite
  for (k in seq(1L, K - 2L, by = 3L)) filters[[k + 2L, k]] <- inhibit
  filters
}
binwidth <- 0.001
basis <- lag_basis(max_lag = 0.06, delta = binwidth, df = 8)
cluster <- parallel::makePSOCKcluster(workers)
for (case in list(c(K = 5, duration = 1000), c(K = 20, duration = 50))) {
  K <- case[["K"]]
  duration <- case[["duration"]]
  filters <- population(K)
  cat(sprintf("\n%d units, %g s at %g s bins (%g bins, %d design columns), %d workers\n",
              K, duration, binwidth, duration / binwidth, K * basis$df,
              workers))
  set.seed(1)
  trains <- step(sprintf("simulate_network (%d units, %g s)", K, duration),
                 simulate_network(duration, setNames(rep(log(20), K),
                                                     rownames(filters)),
                                  filters, max_lag = 0.06))
  cat(sprintf("%d events, %.1f Hz a unit on average\n", sum(lengths(trains)),
              sum(lengths(trains)) / K / duration))
  network <- step(sprintf("fit_network, cluster of %d", workers),
                  fit_network(trains, basis, binwidth, 0, duration,
                              cluster = cluster))
  present <- matrix(!vapply(filters, is.null, NA), K, K)
  found <- matrix(FALSE, K, K)
  found[cbind(match(network$couplings$to, rownames(filters)),
              match(network$couplings$from, rownames(filters)))] <- TRUE
  absent_peaks <- abs(network$couplings$peak[
    !present[cbind(match(network$couplings$to, rownames(filters)),
                   match(network$couplings$from, rownames(filters)))]])
  true_peaks <- vapply(network$curves[present],
                       function(curve) max(abs(curve$estimate)), 0)
  cat(sprintf("true filters in the table: %d of %d (smallest peak %.2f); absent ones in it: %d of %d (largest peak %.3f)\n",
              sum(found & present), sum(present), min(true_peaks),
              sum(found & !present), sum(!present),
              if (length(absent_peaks)) max(absent_peaks) else 0))
  if (K == 5) {
    alone <- step("fit_network, sequential",
                  fit_network(trains, basis, binwidth, 0, duration))
    cat("sequential curves identical to the cluster's:",
        identical(alone$curves, network$curves), "\n")
  }
}
parallel::stopCluster(cluster)
