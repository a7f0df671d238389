# Times the use of a fitted network: simulate_network(fit = ),
# time_rescaling() and network_stability(), on a network of 5 units at 1 ms
# bins given by its fields (so no fit is timed): refractory units, a chain
# of excitation. Also how soon an explosive network's simulation stops.
suppressPackageStartupMessages(library(kelmora))
step <- function(label, expr) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  cat(sprintf("%-60s %8.2f s\n", label, proc.time()[["elapsed"]] - start))
  value
}
units <- sprintf("u%d", 1:5)
basis <- lag_basis(max_lag = 0.04, delta = 0.001, df = 6)
coefficients <- matrix(list(NULL), 5, 5, dimnames = list(units, units))
for (k in 1:5) coefficients[[k, k]] <- c(-4, -2, -0.5, 0, 0, 0)
for (k in 1:4) coefficients[[k + 1, k]] <- c(0.8, 0.8, 0.4, 0, 0, 0)
network_of <- function(trains, to) {
  structure(list(units = units, trains = trains, basis = basis,
                 binwidth = 0.001, from = 0, to = to,
                 intercepts = setNames(rep(log(15), 5), units),
                 coefficients = coefficients), class = "kelmora_network")
}
seed_trains <- setNames(rep(list(seq(0.05, 9.95, by = 0.1)), 5), units)
set.seed(1)
trains <- step("simulate_network(fit = ), 5 units, 1e5 bins",
               simulate_network(100, fit = network_of(seed_trains, 10)))
trains <- step("simulate_network(fit = ), 5 units, 1e6 bins",
               simulate_network(1000, fit = network_of(seed_trains, 10)))
cat(sprintf("%-60s %8s\n", "events per unit at 1e6 bins",
            paste(lengths(trains), collapse = " ")))
network <- network_of(trains, 1000)
checks <- step("time_rescaling(network), 5 units, 1e6 bins",
               time_rescaling(network))
stability <- step("network_stability(repeats = 20), 5 units, 1e5 bins each",
                  network_stability(network, duration = 100, repeats = 20))
cat(sprintf("%-60s %8s\n", "class", stability$class))
explosive <- network
explosive$coefficients[["u3", "u3"]] <- c(-4, -2, 1.5, 1.5, 1, 0)
stopped <- step("network_stability(repeats = 20), explosive, 1e5 bins each",
                network_stability(explosive, duration = 100, repeats = 20))
cat(sprintf("%-60s %8s\n", "class; median stop time (s)",
            paste(stopped$class, median(stopped$runs$time))))
