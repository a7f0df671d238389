# Times simulate_network() (exact thinning in continuous time) on the
# populations of bench/network.R (self filters on every unit, 5% of the
# ordered pairs coupled, rates 5 to 20 Hz, reach 40 ms), against two
# references timed in the same run:
# - a plain-R bin-by-bin prototype of the same model in 1 ms bins: one
#   uniform per unit and bin, a unit fires when its log intensity exceeds
#   log(-log u) (the count is then qpois(u, mean), exactly Poisson), an
#   event adds count x filter to the next 40 bins of its receivers, and
#   bins without events cost one comparison per unit, 16 bins at a time;
# - the arithmetic floor: n x K uniforms and comparisons, plus
#   events x receivers x lags additions, at the rates R's vectorised
#   primitives reach on this machine.
# Reported per population size: seconds of each, the ratios, and the
# events drawn.
#
#   Rscript bench/network_simulation.R            # 20, 50, 100 units, 100 s
#   KELMORA_BENCH_DURATION=1000 Rscript bench/network_simulation.R 100
#   KELMORA_BENCH_REPEATS=3 Rscript bench/network_simulation.R  # medians
suppressPackageStartupMessages(library(kelmora))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "population.R"))
arguments <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(arguments)) as.integer(arguments) else c(20L, 50L, 100L)
duration <- as.numeric(Sys.getenv("KELMORA_BENCH_DURATION", "100"))
binwidth <- 0.001
max_lag <- 0.04
lags <- (seq_len(round(max_lag / binwidth)) - 0.5) * binwidth

elapsed <- function(expr) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

# The prototype: the network in bins, each sender's effects on its
# receivers tabulated at the lags of the next L bins (`effects[[j]]`, rows
# the receivers `receivers[[j]]`), `baseline` the log rates.
prototype <- function(baseline, receivers, effects, duration) {
  K <- length(baseline)
  n <- round(duration / binwidth)
  L <- max(vapply(effects, ncol, 0L))
  eta <- matrix(baseline + log(binwidth), K, n + L)
  threshold <- matrix(log(-log(runif(K * n))), K, n)
  counts <- integer(K)
  k <- 1L
  while (k <= n) {
    last <- min(n, k + 15L)
    hit <- which(colSums(eta[, k:last, drop = FALSE] >
                           threshold[, k:last, drop = FALSE]) > 0)
    if (!length(hit)) {
      k <- last + 1L
      next
    }
    k <- k + hit[1L] - 1L
    for (j in which(eta[, k] > threshold[, k])) {
      mean <- exp(eta[j, k])
      # The binned network ran away: a mean beyond 1e4 events a bin (1e7
      # Hz), or one no longer finite (its effects on the receivers overflow
      # to infinities of both signs, whose sums are NaN), has no count that
      # qpois() could give.
      if (!(mean <= 1e4)) return(NULL)
      count <- stats::qpois(exp(-exp(threshold[j, k])), mean)
      counts[j] <- counts[j] + count
      later <- k + seq_len(ncol(effects[[j]]))
      eta[receivers[[j]], later] <- eta[receivers[[j]], later] +
        count * effects[[j]]
    }
    k <- k + 1L
  }
  counts
}

# The continuous network's filters read at the bins' centres, lag
# (k - 1/2) bins: at their left edges the 100-unit network runs away
# within seconds in bins.
prototype_of_filters <- function(network) {
  K <- length(network$units)
  receivers <- lapply(seq_len(K), function(j) {
    which(!vapply(network$filters[, j], is.null, NA))
  })
  effects <- lapply(seq_len(K), function(j) {
    t(vapply(receivers[[j]], function(i) network$filters[[i, j]](lags),
             double(length(lags))))
  })
  list(baseline = network$baseline, receivers = receivers, effects = effects)
}

# A fitted network of the same shape, given by its fields: refractory
# units, 5% of the pairs coupled by filters on a basis of 1 ms rows.
fitted_network <- function(K) {
  set.seed(K)
  units <- sprintf("u%03d", seq_len(K))
  basis <- lag_basis(max_lag = max_lag, delta = binwidth, df = 6)
  coefficients <- matrix(list(NULL), K, K, dimnames = list(units, units))
  for (k in seq_len(K)) coefficients[[k, k]] <- c(-4, -2, -0.5, 0, 0, 0)
  pairs <- which(row(coefficients) != col(coefficients), arr.ind = TRUE)
  coupled <- pairs[sample(nrow(pairs), round(0.05 * nrow(pairs))), ,
                   drop = FALSE]
  for (k in seq_len(nrow(coupled))) {
    coefficients[[coupled[k, 1], coupled[k, 2]]] <-
      sample(c(-1, 1), 1) * runif(1, 0.3, 0.8) * c(1, 1, 0.5, 0, 0, 0)
  }
  rates <- runif(K, 5, 20)
  # The data only set the rate limits: trains at the baseline rates.
  trains <- stats::setNames(lapply(rates, function(r) {
    sort(runif(round(r * duration), 0, duration))
  }), units)
  structure(list(units = units, trains = trains, basis = basis,
                 binwidth = binwidth, from = 0, to = duration,
                 intercepts = stats::setNames(log(rates), units),
                 coefficients = coefficients), class = "kelmora_network")
}

# Its prototype: the filters on the grid rows of lags 1 to L bins.
prototype_of_fit <- function(network) {
  K <- length(network$units)
  receivers <- lapply(seq_len(K), function(j) {
    which(!vapply(network$coefficients[, j], is.null, NA))
  })
  rows <- round(lags / binwidth + 0.5) + 1
  effects <- lapply(seq_len(K), function(j) {
    t(vapply(receivers[[j]], function(i) {
      as.vector(network$basis$B %*% network$coefficients[[i, j]])[rows]
    }, double(length(lags))))
  })
  list(baseline = network$intercepts, receivers = receivers, effects = effects)
}

# The prototype run from seed 1, or from the next seed when the binned
# network ran away (the 100-unit network is near its edge of stability).
run_prototype <- function(model) {
  for (seed in 1:5) {
    set.seed(seed)
    time <- elapsed(counts <- prototype(model$baseline, model$receivers,
                                        model$effects, duration))
    if (!is.null(counts)) break
  }
  list(time = time, counts = counts, seed = seed)
}

floor_seconds <- function(K, events, receivers) {
  n <- round(duration / binwidth)
  draws <- elapsed(u <- runif(n * K))
  compare <- elapsed(u > 0.5)
  rm(u)
  additions <- round(events * receivers * length(lags))
  x <- double(min(additions, 1e8))
  add <- elapsed(x + x) * additions / length(x)
  draws + compare + add
}

cat(sprintf("simulate_network() against the bin-by-bin prototype, %g s at %g s bins\n",
            duration, binwidth))
cat(sprintf("%-9s %6s %9s %10s %9s %9s %8s %8s\n", "model", "units", "events",
            "simulate s", "proto s", "floor s", "/proto", "/floor"))
report <- function(label, K, events, time, reference, receivers) {
  arithmetic <- floor_seconds(K, events, receivers)
  if (is.null(reference$counts)) {
    # Every seed's binned run ran away: no reference for this size.
    cat(sprintf("%-9s %6d %9.0f %10.2f %9s %9.2f %8s %8.2f   (the prototype ran away on seeds 1 to %d)\n",
                label, K, events, time, "-", arithmetic, "-",
                time / arithmetic, reference$seed))
    return(invisible())
  }
  cat(sprintf("%-9s %6d %9.0f %10.2f %9.2f %9.2f %8.2f %8.2f   (prototype: %.0f events, seed %d)\n",
              label, K, events, time, reference$time, arithmetic,
              time / reference$time, time / arithmetic, sum(reference$counts),
              reference$seed))
}
# KELMORA_BENCH_REPEATS runs of a simulation and its prototype, taken in
# turn (the machine may be shared): the median seconds of each, the trains
# of the simulation's last run and the prototype's first run.
repeats <- as.integer(Sys.getenv("KELMORA_BENCH_REPEATS", "1"))
in_turn <- function(simulate, model) {
  times <- double(repeats)
  references <- vector("list", repeats)
  for (r in seq_len(repeats)) {
    set.seed(1)
    times[r] <- elapsed(trains <- simulate())
    references[[r]] <- run_prototype(model)
  }
  reference <- references[[1L]]
  reference$time <- stats::median(vapply(references, function(x) x$time, 0))
  list(time = stats::median(times), trains = trains, reference = reference)
}
for (K in sizes) {
  network <- bench_population(K)
  model <- prototype_of_filters(network)
  thinning <- in_turn(function() {
    simulate_network(duration, network$baseline, network$filters,
                     max_lag = max_lag, max_events = 1e8)
  }, model)
  report("thinning", K, sum(lengths(thinning$trains)), thinning$time,
         thinning$reference, mean(lengths(model$receivers)))
  fit <- fitted_network(K)
  model <- prototype_of_fit(fit)
  binned <- in_turn(function() {
    simulate_network(duration, fit = fit, max_events = 1e8)
  }, model)
  report("fit", K, sum(lengths(binned$trains)), binned$time,
         binned$reference, mean(lengths(model$receivers)))
}
