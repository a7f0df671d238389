# Times a history-filter fit from the train to the fitted filter at 1e6 and
# 1e7 bins (1000 s and 10000 s of a 20 Hz neuron at 1 ms bins), with one
# history (the neuron's own) and with three (its own and two coupled
# neurons'): the design, the merged rows of compress_rows(), the pieces of
# event_pieces(), and glm, gam (REML) and bam (fREML) on the full rows, the
# merged rows, the pieces and the merged pieces, with the peak memory of
# each step.
#
# Each scenario runs in its own R process, so that its peak resident memory
# (VmHWM) is its own. Every step runs once, after a garbage collection; its
# memory is the peak of R's heap during the step (gc()'s "max used" after a
# reset) above what was in use before it, and the process's peak is given
# at the end of each scenario.
#
# Environment:
#   KELMORA_BENCH_SCENARIOS  the scenarios, "bins:histories" separated by
#                            commas (default "1e6:1,1e6:3,1e7:1,1e7:3")
#   KELMORA_BENCH_THREADS    nthreads of bam (default 4)
#   KELMORA_BENCH_BIG=1      also run what is skipped by default, by the
#                            size of the model matrix (rows x columns): glm
#                            and gam over 3e7 entries, bam over 1.2e8, the
#                            design of the pieces over 2e8 (minutes each and
#                            many GB: bam on 1e7 rows of three histories
#                            peaks at about 11 GB)
# For example, the big fits of one history alone:
#   KELMORA_BENCH_SCENARIOS=1e7:1 KELMORA_BENCH_BIG=1 make bench
suppressPackageStartupMessages({
  library(kelmora)
  library(mgcv)
})
threads <- as.integer(Sys.getenv("KELMORA_BENCH_THREADS", "4"))
big <- identical(Sys.getenv("KELMORA_BENCH_BIG"), "1")
binwidth <- 0.001
true_filter <- function(lag) {
  -3 * exp(-lag / 0.008) + 0.5 * (lag / 0.02) * exp(1 - lag / 0.02)
}
coupling <- function(lag) 0.8 * exp(-((lag - 0.015) / 0.008)^2)

arguments <- commandArgs(trailingOnly = TRUE)
scenario <- sub("^--scenario=", "", grep("^--scenario=", arguments, value = TRUE))

if (!length(scenario)) {
  # The parent: one child process per scenario.
  scenarios <- strsplit(Sys.getenv("KELMORA_BENCH_SCENARIOS",
                                   "1e6:1,1e6:3,1e7:1,1e7:3"), ",")[[1]]
  script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  cat(sprintf("Model benchmark: bam on %d threads%s\n", threads,
              if (big) ", big fits included" else ""))
  for (s in scenarios) {
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script), paste0("--scenario=", s)))
    if (status != 0) cat(sprintf("scenario %s failed (status %d)\n", s, status))
  }
  quit(save = "no")
}

parts <- as.numeric(strsplit(scenario, ":")[[1]])
n_bins <- parts[1]
n_histories <- parts[2]
duration <- n_bins * binwidth
cat(sprintf("\n== %g bins (%g s), %d histor%s ==\n", n_bins, duration,
            n_histories, if (n_histories == 1) "y" else "ies"))
cat(sprintf("%-46s %10s %9s %10s\n", "step", "rows", "seconds", "peak MB"))

step <- function(label, expr, rows = NA) {
  invisible(gc(FALSE, reset = TRUE, full = TRUE))
  before <- sum(gc(FALSE)[, 2])
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  seconds <- proc.time()[["elapsed"]] - start
  peak <- sum(gc(FALSE)[, 6]) - before
  if (is.function(rows)) rows <- rows(value)
  cat(sprintf("%-46s %10s %9.2f %10.0f\n", label,
              if (is.na(rows)) "" else format(rows, big.mark = ","), seconds,
              peak))
  value
}
skipped <- function(label, rows, reason) {
  cat(sprintf("%-46s %10s   skipped: %s\n", label, format(rows, big.mark = ","),
              reason))
}

basis <- lag_basis(max_lag = 0.06, delta = binwidth, df = 8)
set.seed(1)
spikes <- step("simulate the neuron (20 Hz)",
               simulate_point_process(duration, log(20), true_filter,
                                      max_lag = 0.06))
histories <- list(self = spikes)
if (n_histories > 1) {
  # The coupled neurons: trains of their own, whose coupling reaches the
  # neuron; for timing, the fitted model just has one term each.
  for (h in seq_len(n_histories - 1)) {
    histories[[paste0("other", h)]] <- simulate_point_process(
      duration, log(15), true_filter, max_lag = 0.06)
  }
}
terms <- names(histories)
formula <- stats::reformulate(c(terms, "offset(log(exposure))"), "count")
penalties <- history_penalties(basis, terms)

bins <- step("bin_events", bin_events(spikes, binwidth, 0, duration), nrow)
names(bins)[names(bins) == "binwidth"] <- "exposure"
bins <- step(sprintf("design: history_columns (%d x %d)", n_histories, 8),
             history_columns(bins, bins$left, basis, histories), nrow)
if (n_bins >= 1e7 && n_histories == 1) {
  # The same design from R workers of this machine, for comparison: each
  # builds its chunk of rows on one thread and sends it back.
  cluster <- parallel::makeCluster(threads)
  invisible(parallel::clusterEvalQ(cluster, library(kelmora)))
  chunks <- split(bins$left, cut(seq_along(bins$left), threads, labels = FALSE))
  split_design <- step(sprintf("design on %d R workers (parLapply)", threads),
                       do.call(rbind, parallel::parLapply(
                         cluster, unname(chunks), history_matrix,
                         basis = basis, history = spikes, threads = 1)),
                       nrow)
  parallel::stopCluster(cluster)
  stopifnot(identical(split_design, bins$self))
  rm(split_design, chunks)
}
merged <- step("compress_rows of the bins",
               compress_rows(bins[c("count", "exposure", terms)]), nrow)
pieces <- step("event_pieces",
               event_pieces(spikes, basis, histories, 0, duration), nrow)
columns <- 8 * n_histories + 1
row_sets <- list(bins = bins, "merged bins" = merged)
if (nrow(pieces) * columns > 2e8 && !big) {
  skipped("design of the pieces", nrow(pieces),
          "over 2e8 entries (KELMORA_BENCH_BIG=1)")
} else {
  pieces <- step("design of the pieces",
                 history_columns(pieces, pieces$point, basis, histories), nrow)
  merged_pieces <- step("compress_rows of the pieces",
                        compress_rows(pieces[c("count", "exposure", terms)]),
                        nrow)
  row_sets <- c(row_sets, list(pieces = pieces, "merged pieces" = merged_pieces))
}
cat(sprintf("rows merged: bins %.1f times fewer%s\n", nrow(bins) / nrow(merged),
            if (length(row_sets) > 2) {
              sprintf(", pieces %.1f times fewer",
                      nrow(pieces) / nrow(merged_pieces))
            } else ""))
rm(bins, merged, pieces)

# What is kept of a fit: the smoothing parameters, the coefficients and the
# filter of the neuron's own history.
summary_of <- function(fit) {
  list(sp = fit$sp, coef = coef(fit),
       self = filter_curve(fit, basis, "self")$estimate)
}
fits <- list()
for (set in names(row_sets)) {
  data <- row_sets[[set]]
  row_sets[[set]] <- NULL
  rows <- nrow(data)
  label <- function(fitter) sprintf("%s on %s", fitter, set)
  if (rows * columns > 3e7 && !big) {
    skipped(label("glm"), rows, "over 3e7 entries (KELMORA_BENCH_BIG=1)")
    skipped(label("gam REML"), rows, "over 3e7 entries (KELMORA_BENCH_BIG=1)")
  } else {
    fits[[label("glm")]] <- summary_of(step(label("glm"),
                                            glm(formula, family = poisson,
                                                data = data), rows))
    fits[[label("gam")]] <- summary_of(step(label("gam REML"),
                                            gam(formula, family = poisson,
                                                data = data,
                                                paraPen = penalties,
                                                method = "REML"), rows))
  }
  if (rows * columns > 1.2e8 && !big) {
    skipped(label("bam fREML"), rows, "over 1.2e8 entries (KELMORA_BENCH_BIG=1)")
    next
  }
  # Threads at the largest size: the full rows once more on one thread.
  thread_counts <- if (set == "bins" && n_bins >= 1e7) c(1L, threads) else threads
  for (nt in thread_counts) {
    fits[[label(sprintf("bam%d", nt))]] <- summary_of(step(
      sprintf("bam fREML, nthreads = %d, on %s", nt, set),
      bam(formula, family = poisson, data = data, paraPen = penalties,
          method = "fREML", nthreads = nt), rows))
  }
  rm(data)
}

# The same model on full and on merged rows: the smoothing parameters and
# coefficients agree to the fits' own tolerance.
agreement <- function(a, b) {
  if (is.null(fits[[a]]) || is.null(fits[[b]])) return(invisible())
  cat(sprintf("%s vs %s: sp relative difference %s, coefficients %.1e\n",
              a, b, paste(sprintf("%s %.1e", names(fits[[b]]$sp),
                                  abs(fits[[a]]$sp / fits[[b]]$sp - 1)),
                          collapse = ", "),
              max(abs(fits[[a]]$coef - fits[[b]]$coef))))
}
agreement("gam on merged bins", "gam on bins")
agreement("gam on merged pieces", "gam on pieces")

# The filter of the neuron's own history from the merged rows, by gam where
# it ran, else by bam.
rows <- match(c(0, 1, 2, 4, 8, 15, 30, 60), round(basis$lags / binwidth))
curve <- function(set) {
  for (fitter in c("gam", paste0("bam", threads))) {
    fit <- fits[[paste(fitter, "on", set)]]
    if (!is.null(fit)) {
      return(list(fitter = fitter, values = round(fit$self[rows], 3)))
    }
  }
  NULL
}
curves <- Filter(Negate(is.null), list(bins = curve("merged bins"),
                                       pieces = curve("merged pieces")))
if (length(curves)) {
  cat(sprintf("%d events; the filter of the neuron's own history from the merged rows (%s;\nbins estimate the truth half a bin on, pieces the truth at the lag):\n",
              length(spikes),
              paste(names(curves), vapply(curves, `[[`, "", "fitter"),
                    sep = " by ", collapse = ", ")))
  print(data.frame(lag_ms = basis$lags[rows] * 1000,
                   truth = round(true_filter(basis$lags[rows]), 3),
                   truth_half_bin = round(true_filter(basis$lags[rows] + binwidth / 2), 3),
                   lapply(curves, `[[`, "values")),
        row.names = FALSE)
}
status <- readLines("/proc/self/status")
cat(sprintf("peak resident memory of the scenario: %s\n",
            trimws(sub("VmHWM:", "", grep("^VmHWM", status, value = TRUE)))))
