# Times the exact fit of one unit of a network against its flop floor and
# against mgcv::bam(method = "fREML", select = FALSE) on the same model: a
# unit with three histories (its own and two partners', 8 functions each,
# 40 ms at 1 ms bins), rates about 10 Hz, at 1e6 bins and, unless
# KELMORA_BENCH_SIZES says otherwise, 1e7 bins. Each size runs in its own R
# process, so that its peak memory (VmHWM) is its own; bam() runs at 1e6
# bins only (at 1e7 it needs about 11 GB).
#
# The fit merges the rows whose designs are identical; the floor is given
# for the rows of the design and for the merged rows the fit reads.
#
# The floor of a fit is its passes over the rows (as counted) times the
# floor of one pass: the flops of X'WX on the design as it is sparse by
# rows (each history's cross-product on the rows where it is non-zero,
# each pair's on the rows where both are) at the best rate crossprod()
# reaches in the same run, plus exp() of the linear predictor at the rate
# it runs in the same run.
#
#   Rscript bench/unit_fit.R                          # 1e6 and 1e7 bins
#   KELMORA_BENCH_SIZES=1e6 Rscript bench/unit_fit.R  # 1e6 only
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "processes.R"))
size <- Sys.getenv("KELMORA_BENCH_UNIT_SIZE")
if (!nzchar(size)) {
  sizes <- strsplit(Sys.getenv("KELMORA_BENCH_SIZES", "1e6,1e7"), ",")[[1L]]
  bench_in_processes("KELMORA_BENCH_UNIT_SIZE", sizes,
                     "the %s-bin scenario failed")
  quit(save = "no")
}

suppressPackageStartupMessages(library(kelmora))
bins <- as.numeric(size)
binwidth <- 0.001
duration <- bins * binwidth
max_lag <- 0.04
peak_memory <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                 grep("^VmHWM", status, value = TRUE))) / 2^20
}
elapsed <- function(expr) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, time = proc.time()[["elapsed"]] - start)
}

# The unit `self` (refractory), driven by `a` (excitation) and `b`
# (inhibition).
units <- c("self", "a", "b")
filters <- matrix(list(NULL), 3, 3, dimnames = list(units, units))
for (u in units) filters[[u, u]] <- function(lag) -3 * exp(-lag / 0.004)
filters[["self", "a"]] <- function(lag) exp(-lag / 0.008)
filters[["self", "b"]] <- function(lag) -exp(-lag / 0.008)
set.seed(35)
trains <- simulate_network(duration, c(self = log(10), a = log(10), b = log(10)),
                           filters, max_lag = max_lag, max_events = 1e8)
basis <- lag_basis(max_lag = max_lag, delta = binwidth, df = 8)
binned <- bin_events(trains$self, binwidth, 0, duration)
control <- kelmora:::network_control(list(), 1L)

# Passes counted by the blocks the accumulation visits.
visits <- 0
invisible(trace(kelmora:::network_block_eta, quote(visits <<- visits + 1), print = FALSE,
      where = asNamespace("kelmora")))
memory_before <- peak_memory()
fit <- elapsed(kelmora:::network_unit_fit(binned$count, binned$left, binwidth,
                                          trains, units, basis, FALSE,
                                          control))
memory_fit <- peak_memory()
invisible(untrace(kelmora:::network_block_eta, where = asNamespace("kelmora")))
# The blocks of the rows the fit reads (its merged rows).
blocks <- ceiling(fit$value$rows_read / control$block)
passes <- visits / blocks

# The floor of one pass: the sparse-by-rows flops of X'WX of the actual
# design, at the best crossprod() rate of this run, and exp().
nonzero <- lapply(trains, function(train) {
  X <- history_matrix(binned$left, basis, train)
  rowSums(X != 0) > 0
})
width <- basis$df
flops <- sum(vapply(nonzero, sum, 0)) * width * (width + 1)
for (h in 1:2) for (k in (h + 1):3) {
  flops <- flops + sum(nonzero[[h]] & nonzero[[k]]) * 2 * width^2
}
widths <- c(8, 16, 24, 48, 89)
rates <- vapply(widths, function(p) {
  X <- matrix(rnorm(65536 * p), 65536, p)
  # Enough calls for about 0.3 GFLOP a timing, far above the clock's
  # resolution; the best of five timings.
  calls <- ceiling(3e8 / (65536 * p * (p + 1)))
  best <- Inf
  for (i in 1:5) {
    best <- min(best, elapsed(for (k in seq_len(calls)) crossprod(X))$time)
  }
  calls * 65536 * p * (p + 1) / best
}, 0)
rate <- max(rates)
# The design alone, built block by block as the fit builds (and keeps) it.
build <- elapsed(lapply(kelmora:::block_ranges(bins, control$block), function(rows) {
  kelmora:::network_block_sparse(binned$left, rows, binned$count[rows], basis,
                                 trains)
}))$time
x <- rnorm(bins, -5)
exp_time <- min(vapply(1:5, function(i) elapsed(exp(x))$time, 0))
pass_floor <- flops / rate + exp_time
floor_time <- passes * pass_floor

# The floor of the rows the fit reads: its merged rows (identical designs
# fitted as one), the same sparse-by-rows flops and exp() on them alone.
rows_read <- fit$value$rows_read
merged <- kelmora:::merge_design_rows(binned$count, kelmora:::block_ranges(bins, control$block),
                                      function(rows) {
  kelmora:::network_block_designs(binned$left, rows, basis, trains)
}, control$merge_share)
read_flops <- flops
if (!is.null(merged)) {
  read_nonzero <- lapply(merged$designs(seq_len(rows_read)), function(X) rowSums(X != 0) > 0)
  read_flops <- sum(vapply(read_nonzero, sum, 0)) * width * (width + 1)
  for (h in 1:2) for (k in (h + 1):3) {
    read_flops <- read_flops + sum(read_nonzero[[h]] & read_nonzero[[k]]) * 2 * width^2
  }
}
read_floor <- passes * (read_flops / rate + exp_time * rows_read / bins)

cat(sprintf("\none unit, 3 histories x %d functions, %g bins (%d events of its own)\n",
            width, bins, length(trains$self)))
cat(sprintf("  fit: %.2f s, %g passes, converged %s; peak memory %.2f GB (%.2f GB before the fit)\n",
            fit$time, passes, fit$value$converged, memory_fit, memory_before))
cat(sprintf("  crossprod() on 65536 rows: %s GFLOP/s at widths %s; building the design once: %.2f s\n",
            paste(sprintf("%.2f", rates / 1e9), collapse = ", "),
            paste(widths, collapse = ", "), build))
cat(sprintf("  floor: %.3f GFLOP a pass at %.2f GFLOP/s (best crossprod) + exp %.3f s = %.3f s a pass; x %g passes = %.2f s; fit / floor = %.2f\n",
            flops / 1e9, rate / 1e9, exp_time, pass_floor, passes,
            floor_time, fit$time / floor_time))
cat(sprintf("  rows read: %d of %g (%.1f times fewer); their floor %.3f GFLOP a pass, x %g passes = %.3f s; fit / that floor = %.2f\n",
            rows_read, bins, bins / rows_read, read_flops / 1e9, passes,
            read_floor, fit$time / read_floor))

if (bins <= 1e6) {
  data <- history_columns(binned, binned$left, basis, trains)
  penalties <- history_penalties(basis, trains)
  bam <- elapsed(mgcv::bam(count ~ self + a + b + offset(log(binwidth)),
                           family = poisson(), data = data,
                           paraPen = penalties, method = "fREML",
                           select = FALSE))
  difference <- max(abs(coef(bam$value) - fit$value$beta))
  cat(sprintf("  bam(fREML, select = FALSE): %.2f s; bam / fit = %.2f; largest coefficient difference %.2g\n",
              bam$time, bam$time / fit$time, difference))
}
