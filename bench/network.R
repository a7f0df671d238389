# Fits populations at recording scale with fit_network(): 20 units and 100
# units (and on request any number: beyond 100 each unit keeps the 4.95
# true senders it has at 100), each over 1000 s at 1 ms bins (1e6 bins),
# 5% of the ordered pairs coupled (peaks of 0.5 to 1.5 in size, either sign), rates 5 to 20 Hz, a
# self filter on every unit. Each scenario runs in its own R process (so
# that its peak memory is its own): the partners of every unit are screened
# by screen_partners(), then the units are fitted on a PSOCK cluster of
# KELMORA_BENCH_WORKERS workers (default: the machine's cores less one);
# KELMORA_BENCH_DURATION shortens the recording for a quick trial, and
# KELMORA_BENCH_CACHE (bytes) sets the fits' design cache in place of the
# default from the machine's memory (to keep within a share of a machine
# that others use).
# Reported: the times, the peak resident memory (VmHWM) of the master and
# of each worker, and the coupling calls at a false-discovery rate of 5%
# against the simulated truth: the share of the couplings with a true peak
# of at least 0.5 that are called (sensitivity), and the share of the calls
# that are absent couplings (false-discovery proportion).
#
# The scenario `null` checks the calibration of the coupling tests: the 20
# units without couplings (self filters only), every unit a partner of
# every unit (380 tests, no screen), reporting how many p-values fall below
# 0.05, 0.01 and 0.001 against the 19, 3.8 and 0.38 that uniform p-values
# would give.
#
# The scenarios `stimulus` and `drift` give 20 units, 5% of the pairs
# coupled as above, a shared input: an onset response in each of
# KELMORA_BENCH_TRIALS trials of 2 s (default 200; a bump of the log rate
# of height 1, 80 ms after the onset at 0.5 s), or a slow rate change
# over KELMORA_BENCH_DURATION (a log rate rising by 1 and back as a
# half-period of a sine). Each is fitted without and with the term
# (`stimuli`, or `baseline = "smooth"`) on the partners of the screen
# (given the stimuli with the term), reporting the same calls, times and
# memory for both.
#
#   Rscript bench/network.R             # every scenario
#   Rscript bench/network.R 20          # one scenario
#   Rscript bench/network.R 800         # the stretch: 800 units, 4.95 true
#                                       # senders a unit as at 100
#   Rscript bench/network.R null        # the calibration scenario
#   Rscript bench/network.R stimulus drift
arguments <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "processes.R"))
scenario <- Sys.getenv("KELMORA_BENCH_SCENARIO")
if (!nzchar(scenario)) {
  sizes <- if (length(arguments)) arguments else c("20", "100", "null",
                                                    "stimulus", "drift")
  bench_in_processes("KELMORA_BENCH_SCENARIO", sizes,
                     "the %s scenario failed")
  quit(save = "no")
}

suppressPackageStartupMessages(library(kelmora))
source(file.path(dirname(bench_script()), "population.R"))
null <- scenario == "null"
shared <- scenario %in% c("stimulus", "drift")
K <- if (null || shared) 20L else as.integer(scenario)
workers <- as.integer(Sys.getenv("KELMORA_BENCH_WORKERS",
                                 max(1L, parallel::detectCores() - 1L)))
duration <- as.numeric(Sys.getenv("KELMORA_BENCH_DURATION", "1000"))
binwidth <- 0.001
max_lag <- 0.04
peak_memory <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 2^20
}
environment(peak_memory) <- globalenv()
step <- function(label, expr) {
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  cat(sprintf("%-44s %8.1f s\n", label, proc.time()[["elapsed"]] - start))
  value
}

population <- bench_population(K, null)
units <- population$units
filters <- population$filters
coupled <- population$coupled
present <- population$present
baseline <- population$baseline
# The calls at a false-discovery rate of 5% against the truth `present`.
coupling_calls <- function(network) {
  table <- network$couplings
  coupling <- table$to != table$from
  called <- coupling & table$q_value < 0.05
  called_matrix <- matrix(FALSE, K, K, dimnames = list(units, units))
  called_matrix[cbind(table$to[called], table$from[called])] <- TRUE
  list(table = table, coupling = coupling, called = called,
       truth = present[cbind(table$to, table$from)],
       called_matrix = called_matrix)
}
if (shared) {
  # The true network as a fitted one: the filters projected on the basis,
  # the shared input as an input of the network, simulated by
  # simulate_network(fit = ), which reads only these fields.
  basis <- lag_basis(max_lag = max_lag, delta = binwidth, df = 8,
                     end = "zero")
  on_basis <- function(f) qr.solve(basis$B, f(basis$lags))
  coefficients <- matrix(list(NULL), K, K, dimnames = list(units, units))
  for (i in seq_len(K)) for (j in seq_len(K)) {
    if (!is.null(filters[[i, j]])) coefficients[[i, j]] <- on_basis(filters[[i, j]])
  }
  stimulus_basis <- lag_basis(max_lag = 0.3, delta = 0.005, df = 10)
  if (scenario == "stimulus") {
    trials <- as.integer(Sys.getenv("KELMORA_BENCH_TRIALS", "200"))
    epochs <- data.frame(start = 2 * (seq_len(trials) - 1), end = 2 * seq_len(trials))
    onset <- epochs$start + 0.5
    bump <- function(lag) 1 * exp(-(lag - 0.08)^2 / (2 * 0.03^2))
    inputs <- list(stimuli = list(onset = onset), stimulus_terms = c(onset = "onset"),
                   stimulus_basis = stimulus_basis)
    input_coefficients <- matrix(qr.solve(stimulus_basis$B,
                                          bump(stimulus_basis$lags)),
                                 K, stimulus_basis$df, byrow = TRUE,
                                 dimnames = list(units, paste0("onset", colnames(stimulus_basis$B))))
    duration <- 2 * trials
  } else {
    epochs <- NULL
    rows <- bin_events(numeric(0), binwidth, 0, duration)
    drift <- sin(pi * rows$left / duration)
    inputs <- list(covariates = matrix(drift, dimnames = list(NULL, "drift")))
    input_coefficients <- matrix(1, K, 1, dimnames = list(units, "drift"))
  }
  truth <- structure(list(units = units, trains = lapply(stats::setNames(nm = units), function(u) {
    seq(0.5, duration, length.out = 20 * duration)
  }), intercepts = baseline, coefficients = coefficients, basis = basis,
  binwidth = binwidth, from = 0, to = duration, inputs = inputs,
  input_coefficients = input_coefficients), class = "kelmora_network")
  cat(sprintf("\n%s scenario: %d units, %g s at %g s bins (%g bins), %d couplings, %d workers\n",
              scenario, K, duration, binwidth, duration / binwidth,
              nrow(coupled), workers))
  trains <- step("simulate_network(fit = truth)", if (scenario == "stimulus") {
    simulate_network(fit = truth, epochs = epochs, stimuli = inputs$stimuli,
                     rate_limit = 1e6, max_events = 1e8)
  } else {
    simulate_network(duration, fit = truth,
                     covariates = data.frame(drift = drift),
                     rate_limit = 1e6, max_events = 1e8)
  })
  cat(sprintf("%d events, %.1f to %.1f Hz a unit\n", sum(lengths(trains)),
              min(lengths(trains)) / duration, max(lengths(trains)) / duration))
  # The screen sees no covariate nor drift, which make it keep more
  # partners (the exact fits decide); with the term, it is given the
  # stimuli.
  screen <- function(stimuli = NULL) {
    partners <- step(sprintf("screen_partners%s",
                             if (is.null(stimuli)) "" else " with the stimuli"),
                     screen_partners(trains, max_lag, 0, duration,
                                     stimuli = stimuli))
    cat(sprintf("  screen: %.1f partners a unit on average (at most %d); %d of %d couplings kept\n",
                mean(lengths(partners)), max(lengths(partners)),
                sum(vapply(seq_len(K), function(i) {
                  sum(units[present[i, ]] %in% partners[[i]])
                }, 0)), nrow(coupled)))
    partners
  }
  cluster <- parallel::makePSOCKcluster(workers)
  for (with_term in c(FALSE, TRUE)) {
    partners <- screen(if (with_term && scenario == "stimulus") inputs$stimuli)
    # The master's peak since the last fit is not reset between the two
    # fits, but the workers are fresh for each.
    if (with_term) {
      parallel::stopCluster(cluster)
      cluster <- parallel::makePSOCKcluster(workers)
    }
    extra <- if (!with_term) list() else if (scenario == "stimulus") {
      list(stimuli = inputs$stimuli, stimulus_basis = stimulus_basis)
    } else list(baseline = "smooth", baseline_df = 10)
    label <- sprintf("fit_network %s the term, cluster of %d",
                     if (with_term) "with" else "without", workers)
    network <- step(label, do.call(fit_network, c(list(
      trains, basis, binwidth, cluster = cluster, partners = partners),
      if (is.null(epochs)) {
        list(from = 0, to = duration)
      } else list(epochs = epochs), extra)))
    worker_memory <- unlist(parallel::clusterCall(cluster, peak_memory))
    calls <- coupling_calls(network)
    with(calls, cat(sprintf("  calls at FDR 5%%: %d; couplings with a true peak >= 0.5 called: %d of %d (%.1f%%); false calls: %d (%.1f%% of the calls)\n",
                sum(called), sum(called_matrix[coupled]), nrow(coupled),
                100 * mean(called_matrix[coupled]), sum(called & !truth),
                100 * sum(called & !truth) / max(1, sum(called)))))
    cat(sprintf("  peak resident memory: master %.2f GB, workers %.2f to %.2f GB\n",
                peak_memory(), min(worker_memory), max(worker_memory)))
  }
  parallel::stopCluster(cluster)
  quit(save = "no")
}
cat(sprintf("\n%d units, %g s at %g s bins (%g bins), %d couplings, %d workers\n",
            K, duration, binwidth, duration / binwidth, nrow(coupled), workers))
# KELMORA_BENCH_TRAINS names a file that keeps the simulated trains of a
# scenario for the next run (the simulation of 100 units takes minutes).
saved <- Sys.getenv("KELMORA_BENCH_TRAINS")
if (nzchar(saved)) saved <- sprintf("%s-%s.rds", saved, scenario)
trains <- if (nzchar(saved) && file.exists(saved)) {
  readRDS(saved)
} else {
  # About 13 events a unit and second: the bound on the events grows
  # with the units.
  step("simulate_network", simulate_network(duration, baseline, filters,
                                            max_lag = max_lag,
                                            max_events = 1e7 * max(1, K / 100)))
}
if (nzchar(saved) && !file.exists(saved)) saveRDS(trains, saved)
cat(sprintf("%d events, %.1f to %.1f Hz a unit\n", sum(lengths(trains)),
            min(lengths(trains)) / duration, max(lengths(trains)) / duration))
basis <- lag_basis(max_lag = max_lag, delta = binwidth, df = 8)
cluster <- parallel::makePSOCKcluster(workers)
partners <- if (null) NULL else step(sprintf("screen_partners, cluster of %d", workers),
                 screen_partners(trains, max_lag, 0, duration, cluster = cluster))
kept <- mapply(function(i) all(units[present[i, ]] %in% partners[[i]]),
               seq_len(K))
if (!null) cat(sprintf("screen: %.1f partners a unit on average (at most %d); true senders kept for %d of %d units, %d of %d couplings\n",
            mean(lengths(partners)), max(lengths(partners)), sum(kept), K,
            sum(vapply(seq_len(K), function(i) {
              sum(units[present[i, ]] %in% partners[[i]])
            }, 0)), nrow(coupled)))
# The workers' garbage from their shares of the screen is collected, so
# that the memory the fit finds available (which sets its design cache)
# is not taken by it.
invisible(parallel::clusterEvalQ(cluster, gc()))
# The peaks before the fit: the trains and the screen (on the workers, a
# share of the screen).
master_before <- peak_memory()
workers_before <- unlist(parallel::clusterCall(cluster, peak_memory))
cache <- Sys.getenv("KELMORA_BENCH_CACHE")
network <- step(sprintf("fit_network, cluster of %d", workers),
                do.call(fit_network, c(list(trains, basis, binwidth, 0, duration,
                                            cluster = cluster, partners = partners),
                                       if (nzchar(cache)) list(cache = as.numeric(cache)))))
worker_memory <- unlist(parallel::clusterCall(cluster, peak_memory))
# KELMORA_BENCH_NETWORK names a file to keep the fitted network in.
kept_network <- Sys.getenv("KELMORA_BENCH_NETWORK")
if (nzchar(kept_network)) saveRDS(network, sprintf("%s-%s.rds", kept_network, scenario))
parallel::stopCluster(cluster)
calls <- coupling_calls(network)
table <- calls$table
coupling <- calls$coupling
called <- calls$called
truth <- calls$truth
called_matrix <- calls$called_matrix
if (null) {
  p <- table$p_value[coupling]
  cat(sprintf("%d tests of absent couplings: %d p-values below 0.05, %d below 0.01, %d below 0.001 (uniform: %.1f, %.1f, %.2f); smallest %.2g; calls at FDR 5%%: %d\n",
              length(p), sum(p < 0.05), sum(p < 0.01), sum(p < 0.001),
              0.05 * length(p), 0.01 * length(p), 0.001 * length(p), min(p),
              sum(called)))
}
if (!null) cat(sprintf("calls at FDR 5%%: %d; couplings with a true peak >= 0.5 called: %d of %d (%.1f%%); false calls: %d (%.1f%% of the calls)\n",
            sum(called), sum(called_matrix[coupled]), nrow(coupled),
            100 * mean(called_matrix[coupled]), sum(called & !truth),
            100 * sum(called & !truth) / max(1, sum(called))))
apart <- vapply(network$fits, function(fit) {
  abs(diff(fit$reml_starts)) > 1e-6 * (1 + abs(fit$reml))
}, NA)
cat(sprintf("fits: %d converged of %d; the two starts reached different REML optima for %d units\n",
            sum(vapply(network$fits, function(fit) fit$converged, NA)), K,
            sum(apart)))
for (unit in names(network$fits)[!vapply(network$fits, function(fit) fit$converged, NA)]) {
  cat(sprintf("  %s did not converge in %d iterations\n", unit,
              network$fits[[unit]]$iterations))
}
cat(sprintf("peak resident memory: master %.2f GB (%.2f GB before the fit), workers %.2f to %.2f GB (%.2f to %.2f GB before the fit), %.2f GB together\n",
            peak_memory(), master_before, min(worker_memory), max(worker_memory),
            min(workers_before), max(workers_before),
            peak_memory() + sum(worker_memory)))
