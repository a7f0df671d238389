# A design of three histories at 1e7 rows (1e4 s at 1 ms bins, 8 basis
# functions): history_matrix() on the list against three calls on one
# history each, and the list's peak memory against the result plus one
# history's block, the most its help allows.
suppressPackageStartupMessages(library(kelmora))
set.seed(1)
n <- 1e7
points <- (0:(n - 1)) * 0.001
basis <- lag_basis(max_lag = 0.06, delta = 0.001, df = 8)
histories <- lapply(c(a = 1, b = 2, c = 3),
                    function(i) sort(runif(2e5, 0, n * 0.001)))
seconds <- function(expr) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}
singles <- median(replicate(3, seconds(
  for (h in histories) history_matrix(points, basis, h))))
list_seconds <- median(replicate(3, seconds(
  history_matrix(points, basis, histories))))
invisible(gc(reset = TRUE, full = TRUE))
before <- sum(gc(FALSE)[, 2])
X <- history_matrix(points, basis, histories)
peak <- sum(gc(FALSE)[, 6]) - before
result <- as.numeric(object.size(X)) / 2^20
cat(sprintf(paste0(
  "history_matrix at 1e7 rows, 3 histories, %d threads (medians of 3):\n",
  "  three single calls %.2f s, one call on the list %.2f s\n",
  "  result %.0f MB, peak above start %.0f MB (result + %.2f blocks)\n"),
  kelmora_threads(), singles, list_seconds, result, peak,
  (peak - result) / (result / 3)))
