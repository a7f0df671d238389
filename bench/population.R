# The population of the network benchmarks (bench/network.R,
# bench/network_simulation.R), drawn from set.seed(K): K refractory units
# at 5 to 20 Hz, 5% of the ordered pairs coupled (none with `null`; beyond
# 100 units 4.95 true senders a unit, as at 100) by
# filters of peak 0.5 to 1.5 of either sign, reach 40 ms. Returns the
# units, the filters (a list-matrix for simulate_network()), the coupled
# pairs (rows [to, from]), their matrix `present` and the baselines.
bench_population <- function(K, null = FALSE) {
  set.seed(K)
  units <- sprintf("u%03d", seq_len(K))
  filters <- matrix(list(NULL), K, K, dimnames = list(units, units))
  self <- function(lag) -3 * exp(-lag / 0.004)
  for (k in seq_len(K)) filters[[k, k]] <- self
  pairs <- which(row(filters) != col(filters), arr.ind = TRUE)
  # 5% of the pairs up to 100 units; beyond, as many true senders a unit
  # as at 100 (4.95 expected), as in a recording of more units of one
  # circuit, where each unit still has a few partners.
  share <- min(0.05, 0.05 * 99 / (K - 1))
  coupled <- pairs[sample(nrow(pairs), if (null) 0L else round(share * nrow(pairs))), ,
                   drop = FALSE]
  size <- runif(nrow(coupled), 0.5, 1.5) * sample(c(-1, 1), nrow(coupled), TRUE)
  for (k in seq_len(nrow(coupled))) {
    filters[[coupled[k, 1], coupled[k, 2]]] <- local({
      a <- size[k]
      function(lag) a * exp(-lag / 0.008)
    })
  }
  present <- matrix(FALSE, K, K, dimnames = list(units, units))
  present[coupled] <- TRUE
  list(units = units, filters = filters, coupled = coupled, present = present,
       baseline = stats::setNames(log(runif(K, 5, 20)), units))
}
