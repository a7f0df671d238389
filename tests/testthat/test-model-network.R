# A population of five refractory units with four couplings: a excites b,
# b excites c, a inhibits d, d excites e. The other 16 couplings are absent.
network_units <- c("a", "b", "c", "d", "e")
network_truth <- local({
  self <- function(lag) -2.5 * exp(-lag / 0.006)
  excite <- function(lag) 1.2 * exp(-lag / 0.012)
  inhibit <- function(lag) -1.2 * exp(-lag / 0.012)
  filters <- matrix(list(NULL), 5, 5,
                    dimnames = list(network_units, network_units))
  for (u in network_units) filters[[u, u]] <- self
  filters[["b", "a"]] <- excite
  filters[["c", "b"]] <- excite
  filters[["d", "a"]] <- inhibit
  filters[["e", "d"]] <- excite
  filters
})
network_present <- matrix(!vapply(network_truth, is.null, NA), 5, 5,
                          dimnames = dimnames(network_truth))
network_basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 6)

network_fit <- local({
  set.seed(52)
  trains <- simulate_network(200, stats::setNames(rep(log(15), 5), network_units),
                             network_truth, max_lag = 0.04)
  fit_network(trains, network_basis, binwidth = 0.002, from = 0, to = 200)
})

# Fraction of the lags at which a curve's band includes 0.
zero_in_band <- function(curve) mean(curve$lower <= 0 & curve$upper >= 0)

test_that("the self filters and the true couplings are found, with their sign", {
  expect_s3_class(network_fit, "kelmora_network")
  expect_named(network_fit$fits, network_units)
  expect_identical(dimnames(network_fit$curves),
                   list(network_units, network_units))
  expect_s3_class(network_fit$curves[["b", "a"]], "kelmora_filter_curve")
  table <- network_fit$couplings
  listed <- matrix(FALSE, 5, 5, dimnames = dimnames(network_present))
  listed[cbind(match(table$to, network_units),
               match(table$from, network_units))] <- TRUE
  # Every true filter is in the table, as excitatory or inhibitory as it is,
  # its band away from 0 over a stretch of lags.
  expect_true(all(listed[network_present]))
  for (k in which(network_present)) {
    i <- network_units[row(network_present)[k]]
    j <- network_units[col(network_present)[k]]
    row <- table[table$to == i & table$from == j, ]
    truth <- network_truth[[i, j]](0.001)
    expect_identical(row$effect[which.max(abs(row$peak))],
                     if (truth > 0) "excitatory" else "inhibitory")
    expect_gte(max(row$to_lag - row$from_lag), 0.01)
    curve <- network_fit$curves[[i, j]]
    expect_lt(zero_in_band(curve), 0.7)
  }
  # The couplings follow their truth (read half a bin on, see
  # filter_curve()): off by less than 0.15 on average over the lags, on a
  # scale of 1.2.
  for (pair in list(c("b", "a"), c("c", "b"), c("d", "a"), c("e", "d"))) {
    curve <- network_fit$curves[[pair[1], pair[2]]]
    truth <- network_truth[[pair[1], pair[2]]](curve$lag + 0.001)
    expect_lt(mean(abs(curve$estimate - truth)), 0.15)
  }
})

test_that("absent couplings are shrunk towards zero", {
  absent <- network_fit$curves[!network_present]
  coverage <- vapply(absent, zero_in_band, 0)
  # Pointwise 95% bands over 16 absent filters: 0 is inside nearly
  # everywhere, and what strays outside is small against the true effects.
  expect_gt(mean(coverage), 0.9)
  expect_gt(min(coverage), 0.25)
  largest <- vapply(absent, function(curve) max(abs(curve$estimate)), 0)
  expect_lt(max(largest), 0.3)
  expect_lt(stats::median(largest), 0.05)
})

# Three units, a exciting b, c on its own: small enough to fit several times.
small_trains <- local({
  filters <- matrix(list(NULL), 3, 3, dimnames = list(network_units[1:3],
                                                        network_units[1:3]))
  filters[["b", "a"]] <- function(lag) 1.2 * exp(-lag / 0.012)
  set.seed(53)
  simulate_network(80, c(a = log(20), b = log(15), c = log(15)), filters,
                   max_lag = 0.04)
})

test_that("a fit on a cluster is identical to the sequential one", {
  sequential <- fit_network(small_trains, network_basis, 0.002, 0, 80)
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  parallel <- fit_network(small_trains, network_basis, 0.002, 0, 80,
                          cluster = cluster)
  expect_identical(parallel$curves, sequential$curves)
  expect_identical(lapply(parallel$fits, coef), lapply(sequential$fits, coef))
  expect_identical(lapply(parallel$fits, vcov), lapply(sequential$fits, vcov))
  expect_identical(parallel$couplings, sequential$couplings)
  # Without selection the linear part of a filter is unpenalised, so the
  # absent couplings are shrunk less.
  unselected <- fit_network(small_trains, network_basis, 0.002, 0, 80,
                            select = FALSE)
  absent_size <- function(fit) {
    sum(vapply(fit$curves[c(3, 4, 6, 7, 8)],
               function(curve) max(abs(curve$estimate)), 0))
  }
  expect_lt(absent_size(sequential), absent_size(unselected))
  expect_lt(zero_in_band(unselected$curves[["b", "a"]]), 0.7)
})

test_that("print() lists the couplings and plot() draws the grid", {
  printed <- capture.output(print(network_fit))
  expect_match(printed[1], "Network of 5 units", fixed = TRUE)
  expect_true(any(grepl("^ +b +a +excitatory", printed)))
  expect_true(any(grepl("^ +d +a +inhibitory", printed)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(network_fit, truth = network_truth), network_fit)
  expect_argument_errors(function(...) plot(network_fit, ...), list(
    truth_not_a_matrix = list(args = list(truth = list(sin)),
                              message = error_message("network_truth"))))
  # A filter that both inhibits and excites is drawn in the colour of its
  # larger peak, whichever row of the table comes first.
  both <- data.frame(to = c("b", "b", "a"), from = c("a", "a", "b"),
                     effect = c("inhibitory", "excitatory", "excitatory"),
                     peak = c(-4.04, 0.99, 0.3))
  expected <- matrix(c("none", "inhibitory", "excitatory", "none"), 2, 2,
                     dimnames = list(c("a", "b"), c("a", "b")))
  expect_identical(kelmora:::network_effects(both, c("a", "b")), expected)
  expect_identical(kelmora:::network_effects(both[3:1, ], c("a", "b")), expected)
})

test_that("bad arguments to fit_network() are errors that name them", {
  trains <- list(a = c(0.1, 0.5), b = c(0.2, 0.3))
  expect_argument_errors(fit_network, list(
    unnamed = list(args = list(list(1, 2), network_basis, 0.002, 0, 1),
                   message = error_message("network_trains")),
    duplicated = list(args = list(list(a = 1, a = 2), network_basis, 0.002, 0, 1),
                      message = error_message("network_trains")),
    empty = list(args = list(list(), network_basis, 0.002, 0, 1),
                 message = error_message("network_trains")),
    unsorted = list(args = list(list(a = 1, b = c(0.5, 0.2)), network_basis,
                                0.002, 0, 1),
                    message = error_message("ascending", "trains$b")),
    not_numeric = list(args = list(list(a = "1"), network_basis, 0.002, 0, 1),
                       message = error_message("numeric_vector", "trains$a")),
    no_events_in_range = list(args = list(list(a = 0.5, b = 2), network_basis,
                                          0.002, 0, 1),
                              message = error_message("network_silent", "trains$b")),
    basis = list(args = list(trains, "basis", 0.002, 0, 1),
                 message = error_message("lag_basis", "basis")),
    select = list(args = list(trains, network_basis, 0.002, 0, 1, select = NA),
                  message = error_message("network_select")),
    cluster = list(args = list(trains, network_basis, 0.002, 0, 1, cluster = 2),
                   message = error_message("network_cluster")),
    level = list(args = list(trains, network_basis, 0.002, 0, 1, level = 1),
                 message = error_message("level")),
    binwidth = list(args = list(trains, network_basis, -1, 0, 1),
                    message = error_message("positive_number", "binwidth")),
    range = list(args = list(trains, network_basis, 0.002, 1, 0),
                 message = error_message("to_after_from"))))
})
