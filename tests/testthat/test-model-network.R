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
  # A draw on which the pointwise rule lists an absent coupling.
  set.seed(4)
  trains <- simulate_network(100, stats::setNames(rep(log(15), 5), network_units),
                             network_truth, max_lag = 0.04)
  fit_network(trains, network_basis, binwidth = 0.002, from = 0, to = 100)
})

# Fraction of the lags at which a curve's band includes 0.
zero_in_band <- function(curve) mean(curve$lower <= 0 & curve$upper >= 0)

# The rule the table of couplings once followed: a filter is listed when its
# pointwise band excludes 0 on one side over a tenth of the lags in a row.
pointwise_listed <- function(curves) {
  listed <- matrix(FALSE, nrow(curves), ncol(curves),
                   dimnames = dimnames(curves))
  for (k in seq_along(curves)) {
    curve <- curves[[k]]
    needed <- max(2L, ceiling(nrow(curve) / 10))
    for (away in list(curve$lower > 0, curve$upper < 0)) {
      runs <- rle(away)
      if (any(runs$values & runs$lengths >= needed)) listed[k] <- TRUE
    }
  }
  listed
}

# The couplings called at `fdr`, as a logical matrix [to, from].
called_matrix <- function(network, fdr = 0.05) {
  table <- network$couplings
  called <- matrix(FALSE, length(network$units), length(network$units),
                   dimnames = list(network$units, network$units))
  hit <- table$to != table$from & table$q_value < fdr
  called[cbind(table$to[hit], table$from[hit])] <- TRUE
  called
}

test_that("the couplings called at a false-discovery rate are the true ones, where pointwise bands list absent ones", {
  expect_s3_class(network_fit, "kelmora_network")
  expect_named(network_fit$fits, network_units)
  expect_identical(dimnames(network_fit$curves),
                   list(network_units, network_units))
  table <- network_fit$couplings
  # One row per filter, self filters outside the correction.
  expect_identical(nrow(table), 25L)
  expect_identical(is.na(table$q_value), table$to == table$from)
  coupling <- !network_present & row(network_present) != col(network_present)
  # The pointwise rule lists absent couplings on this population...
  expect_gte(sum(pointwise_listed(network_fit$curves)[coupling]), 1L)
  # ... the false-discovery rule lists none of them, and every true one.
  called <- called_matrix(network_fit)
  expect_false(any(called[coupling]))
  true_couplings <- network_present & row(called) != col(called)
  expect_true(all(called[true_couplings]))
  # Benjamini-Hochberg over the 20 couplings: q = min over the larger
  # p-values of p * 20 / rank.
  p <- table$p_value[table$to != table$from]
  ranks <- rank(p)
  q <- vapply(seq_along(p), function(k) min(1, min((p * 20 / ranks)[p >= p[k]])), 0)
  expect_equal(table$q_value[table$to != table$from], q, tolerance = 1e-12)
  for (k in which(true_couplings)) {
    i <- network_units[row(called)[k]]
    j <- network_units[col(called)[k]]
    row <- table[table$to == i & table$from == j, ]
    expect_identical(row$effect, if (network_truth[[i, j]](0) > 0) "excitatory" else "inhibitory")
    # The couplings follow their truth (read half a bin on, see
    # filter_curve()): off by less than 0.15 on average, on a scale of 1.2.
    curve <- network_fit$curves[[i, j]]
    truth <- network_truth[[i, j]](curve$lag + 0.001)
    expect_lt(mean(abs(curve$estimate - truth)), 0.15)
  }
  # Absent couplings are shrunk towards zero: 0 is inside their pointwise
  # bands nearly everywhere, and what strays is small against 1.2.
  absent <- network_fit$curves[coupling]
  expect_gt(mean(vapply(absent, zero_in_band, 0)), 0.9)
  expect_lt(max(vapply(absent, function(curve) max(abs(curve$estimate)), 0)), 0.3)
})

test_that("print() lists the called couplings, at most `top`, under the counts and a summary", {
  table <- network_fit$couplings
  called <- table[table$to != table$from & table$q_value < 0.05, ]
  called <- called[order(called$p_value), ]
  printed <- capture.output(print(network_fit))
  expect_match(printed[1], "Network of 5 units, 25 filters", fixed = TRUE)
  expect_identical(printed[2], sprintf(
    "Couplings at a false-discovery rate of 0.05: %d called (20 tested).",
    nrow(called)))
  # The units of most called couplings (the first three in their order),
  # with the count.
  most <- function(units) {
    counts <- table(units)
    top <- names(counts)[counts == max(counts)]
    sprintf("%s (%d)", paste(head(top, 3), collapse = ", "), max(counts))
  }
  expect_identical(printed[3], sprintf(
    "Summary: %d excitatory, %d inhibitory; most received by %s, most sent by %s.",
    sum(called$effect == "excitatory"), sum(called$effect == "inhibitory"),
    most(called$to), most(called$from)))
  listed <- grep("^ +[a-e] +[a-e] ", printed, value = TRUE)
  expect_identical(sub("^ +([a-e]) +([a-e]) .*", "\\1\\2", listed),
                   paste0(called$to, called$from))
  expect_setequal(paste0(called$to, called$from), c("ba", "cb", "da", "ed"))
  expect_true(any(grepl("^ +d +a .*inhibitory", printed)))
  # `top` lists the couplings of smallest p-value and counts the others.
  two <- capture.output(print(network_fit, top = 2))
  listed <- grep("^ +[a-e] +[a-e] ", two, value = TRUE)
  expect_identical(sub("^ +([a-e]) +([a-e]) .*", "\\1\\2", listed),
                   paste0(called$to, called$from)[1:2])
  expect_identical(two[length(two)],
                   "... and 2 more (print(x, top = Inf) lists them all).")
  strict <- capture.output(print(network_fit, fdr = 1e-300))
  expect_identical(strict[2],
                   "No coupling at a false-discovery rate of 1e-300 (20 tested).")
  expect_argument_errors(function(...) print(network_fit, ...), list(
    fdr = list(args = list(fdr = NA), message = error_message("network_fdr")),
    top = list(args = list(top = -1), message = error_message("network_top"))))
})

test_that("plot() of a network draws the units asked for, on an axis that holds the bands and the truth", {
  # A self truth far below every band: the axis must reach it.
  truth <- network_truth
  truth[["a", "a"]] <- function(lag) -6 * exp(-lag / 0.006)
  for (units in list(network_units, c("d", "a"))) {
    draw <- function() plot(network_fit, truth = truth, units = units)
    expect_length(recorded_calls(draw, "C_plot_new"), length(units)^2)
    polygons <- recorded_calls(draw, "C_polygon")
    shown <- network_fit$curves[units, units]
    # The bands drawn, panel by panel (rows the receiving unit).
    expect_identical(lapply(polygons, function(a) a[[2]]),
                     lapply(t(shown), function(curve) {
                       c(curve$lower, rev(curve$upper))
                     }))
    grDevices::pdf(NULL)
    draw()
    usr <- graphics::par("usr")
    grDevices::dev.off()
    values <- unlist(lapply(units, function(i) lapply(units, function(j) {
      f <- truth[[i, j]]
      c(network_fit$curves[[i, j]]$lower, network_fit$curves[[i, j]]$upper,
        if (!is.null(f)) f(network_basis$lags))
    })))
    expect_equal(usr[3:4], range(values, 0) + c(-1, 1) * 0.04 * diff(range(values, 0)),
                 label = paste(units, collapse = ""))
  }
  expect_lte(usr[3], -6)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(network_fit, truth = network_truth), network_fit)
  expect_argument_errors(function(...) plot(network_fit, ...), list(
    truth_not_a_matrix = list(args = list(truth = list(sin)),
                              message = error_message("network_truth")),
    fdr = list(args = list(fdr = 0), message = error_message("network_fdr")),
    units = list(args = list(units = c("a", "z")),
                 message = error_message("network_plot_units"))))
})

test_that("a filter that is both inhibitory and excitatory is marked by its larger part", {
  lags <- network_basis$lags
  both <- data.frame(lag = lags, estimate = ifelse(lags < 0.01, -4.04, 0.99))
  curves <- matrix(list(both, both, both, both), 2, 2,
                   dimnames = list(c("a", "b"), c("a", "b")))
  tests <- list(list(to = "b", from = "a", edf = 3, rank = 3L,
                     statistic = 50, p_value = 1e-10))
  table <- kelmora:::coupling_table(tests, curves)
  expect_identical(table$effect, "inhibitory")
  expect_identical(table$peak, -4.04)
  marks <- kelmora:::network_marks(list(units = c("a", "b"), couplings = table),
                                   0.05)
  expect_identical(marks, matrix(c("none", "inhibitory", "none", "none"), 2,
                                 dimnames = list(c("a", "b"), c("a", "b"))))
})

# Three units, a exciting b, c on its own: small enough to fit several times.
small_units <- c("a", "b", "c")
small_trains <- local({
  filters <- matrix(list(NULL), 3, 3, dimnames = list(small_units, small_units))
  for (u in small_units) filters[[u, u]] <- function(lag) -2.5 * exp(-lag / 0.006)
  filters[["b", "a"]] <- function(lag) 1.2 * exp(-lag / 0.012)
  set.seed(58)
  simulate_network(40, c(a = log(20), b = log(15), c = log(15)), filters,
                   max_lag = 0.04)
})
small_fit <- fit_network(small_trains, network_basis, 0.002, 0, 40,
                         select = FALSE)

# Two units coupled both ways: every filter present, so that no smoothing
# parameter runs to its bound, where REML is flat and two fits may stop at
# different places that give the same curves only to a few digits.
dense_units <- c("a", "b")
dense_trains <- local({
  filters <- matrix(list(function(lag) -2.5 * exp(-lag / 0.006),
                         function(lag) 1.2 * exp(-lag / 0.012),
                         function(lag) -1.2 * exp(-lag / 0.012),
                         function(lag) -2.5 * exp(-lag / 0.006)), 2, 2,
                    dimnames = list(dense_units, dense_units))
  # On this draw the two fits agree to 1e-6 in every figure checked below.
  # On seeds 71 to 94 their curves differ by 1e-9 to 1e-4 of the largest
  # filter, and by a third on one (88), where bam() warns that its
  # iteration did not converge for unit a (given the fitter's smoothing
  # parameters, bam() gives the fitter's coefficients to 1e-12); the previous sampler's draws from seeds 71
  # to 76 gave 1e-9 to 4e-4 alike: the agreement is the data's, where REML
  # is flat in a smoothing parameter near zero.
  set.seed(82)
  simulate_network(60, c(a = log(20), b = log(20)), filters, max_lag = 0.04)
})

tight <- mgcv::gam.control(epsilon = 1e-12, newton = list(conv.tol = 1e-12))

# bam() of one unit's counts on the histories `histories`, with the
# smoothing parameters `sp` (named by history) or chosen by REML.
bam_unit <- function(trains, unit, histories, to, sp = NULL) {
  bins <- bin_events(trains[[unit]], 0.002, 0, to)
  bins <- history_columns(bins, bins$left, network_basis, histories)
  formula <- stats::as.formula(paste(
    "count ~", paste(names(histories), collapse = " + "),
    "+ offset(log(binwidth))"))
  penalties <- history_penalties(network_basis, histories)
  for (h in names(sp)) penalties[[h]]$sp <- sp[[h]]
  mgcv::bam(formula, family = poisson(), data = bins, paraPen = penalties,
            method = "fREML", control = tight)
}

# The largest difference of two sets of curves, relative to the largest
# filter of the first.
curve_difference <- function(reference, curves, column = "estimate") {
  scale <- max(vapply(reference, function(curve) max(abs(curve$estimate)), 0))
  max(mapply(function(a, b) max(abs(a[[column]] - b[[column]])), reference,
             curves)) / scale
}

test_that("without selection each unit's fit is bam()'s with history_columns() and history_penalties()", {
  dense <- fit_network(dense_trains, network_basis, 0.002, 0, 60,
                       select = FALSE)
  for (unit in dense_units) {
    fit <- bam_unit(dense_trains, unit, dense_trains, 60)
    reference <- lapply(dense_units, function(u) filter_curve(fit, network_basis, u))
    mine <- lapply(dense_units, function(u) dense$curves[[unit, u]])
    expect_lt(curve_difference(reference, mine), 1e-6)
    expect_lt(curve_difference(reference, mine, "se"), 1e-6)
    expect_equal(unname(dense$intercepts[unit]), unname(coef(fit)[1]),
                 tolerance = 1e-6)
    expect_equal(unname(dense$fits[[unit]]$sp[dense_units]), unname(fit$sp),
                 tolerance = 1e-4)
    # The effective degrees of freedom, coefficient by coefficient, and the
    # rank of each whole-filter test that they set.
    expect_equal(dense$fits[[unit]]$edf[names(fit$edf)], fit$edf,
                 tolerance = 1e-4)
    for (u in dense_units) {
      row <- dense$couplings$to == unit & dense$couplings$from == u
      expect_equal(dense$couplings$edf[row],
                   sum(fit$edf[grep(paste0("^", u, "b"), names(fit$edf))]),
                   tolerance = 1e-4)
      expect_lt(dense$couplings$rank[row], network_basis$df)
    }
  }
  # The smoothing parameters are the stationary point of the working
  # model's REML criterion (known scale) at the fit's own weights, to far
  # below what bam()'s own stopping rule reaches: its gradient, written out
  # from the design, is zero.
  fit <- dense$fits$a
  bins <- bin_events(dense_trains$a, 0.002, 0, 60)
  X <- cbind(1, history_matrix(bins$left, network_basis, dense_trains$a),
             history_matrix(bins$left, network_basis, dense_trains$b))
  beta <- unname(coef(fit))
  mu <- exp(drop(X %*% beta) + log(0.002))
  H0 <- crossprod(X * sqrt(mu))
  b0 <- H0 %*% beta + crossprod(X, bins$count - mu)
  lambda <- fit$sp[c("a", "b")]
  blocks <- list(2:7, 8:13)
  S <- matrix(0, 13, 13)
  for (q in 1:2) S[blocks[[q]], blocks[[q]]] <- lambda[[q]] * network_basis$penalty
  Hinv <- solve(H0 + S)
  expect_equal(unname(drop(Hinv %*% b0)), beta, tolerance = 1e-8)
  gradient <- vapply(1:2, function(q) {
    i <- blocks[[q]]
    P <- network_basis$penalty
    lambda[[q]] * (sum(beta[i] * (P %*% beta[i])) + sum(Hinv[i, i] * P)) - 4
  }, 0)
  expect_lt(max(abs(gradient)), 1e-6)
  # Where absent couplings send smoothing parameters to their bound, the
  # fit is bam()'s at the same smoothing parameters.
  for (unit in small_units) {
    sp <- small_fit$fits[[unit]]$sp
    fit <- bam_unit(small_trains, unit, small_trains, 40, sp[small_units])
    reference <- lapply(small_units, function(u) filter_curve(fit, network_basis, u))
    mine <- lapply(small_units, function(u) small_fit$curves[[unit, u]])
    expect_lt(curve_difference(reference, mine), 1e-6)
    expect_lt(curve_difference(reference, mine, "se"), 1e-6)
    # The coefficients on the basis give the curves.
    expect_equal(drop(network_basis$B %*% small_fit$coefficients[[unit, "a"]]),
                 small_fit$curves[[unit, "a"]]$estimate, tolerance = 1e-12)
  }
  # A unit fitted on the partners it is given is bam()'s on those
  # histories, and the filters left out are zero.
  partnered <- fit_network(small_trains, network_basis, 0.002, 0, 40,
                           select = FALSE, partners = list(b = "a"))
  expect_identical(partnered$fits$b$partners, c("b", "a"))
  fit <- bam_unit(small_trains, "b", small_trains[c("b", "a")], 40)
  expect_lt(curve_difference(
    lapply(c("b", "a"), function(u) filter_curve(fit, network_basis, u)),
    list(partnered$curves[["b", "b"]], partnered$curves[["b", "a"]])), 1e-6)
  expect_identical(range(partnered$curves[["b", "c"]][, c("estimate", "se")]),
                   c(0, 0))
  # A filter left out is the sender's curve, one shared by every row it is
  # absent from, named for the sender as a fitted one is.
  expect_identical(attr(partnered$curves[["b", "c"]], "term"), "c")
  expect_identical(attr(partnered$curves[["b", "a"]], "term"), "a")
  expect_false(any(partnered$couplings$to == "b" &
                     partnered$couplings$from == "c"))
  # The coupling left out counts in the correction, with p-value 1: the
  # q-values are those of all six couplings of the network.
  table <- partnered$couplings
  coupling <- table$to != table$from
  expect_identical(sum(coupling), 5L)
  expect_equal(table$q_value[coupling],
               p.adjust(c(table$p_value[coupling], 1), "BH")[1:5],
               tolerance = 1e-12)
  expect_identical(partnered$curves[["a", "c"]], small_fit$curves[["a", "c"]])
  # The q-values are over all six couplings: print() says so.
  expect_match(capture.output(print(partnered))[2],
               "(5 fitted and tested; q-values over all 6 couplings of the network, the 1 not fitted at p-value 1)",
               fixed = TRUE)
})

test_that("with selection each unit's fit is the double-penalty bam() fit written out by hand", {
  network <- fit_network(dense_trains, network_basis, 0.002, 0, 60)
  # Each filter as two terms with one penalty each: the range of the
  # roughness penalty scaled to an identity penalty, and its null space
  # (eigenvalues at most 1e-8 of the largest) with an identity penalty.
  e <- eigen(network_basis$penalty, symmetric = TRUE)
  free <- e$values <= 1e-8 * max(e$values)
  range_part <- e$vectors[, !free] %*% diag(1 / sqrt(e$values[!free]))
  null_part <- e$vectors[, free]
  for (unit in dense_units) {
    bins <- bin_events(dense_trains[[unit]], 0.002, 0, 60)
    penalties <- list()
    for (u in dense_units) {
      X <- history_matrix(bins$left, network_basis, dense_trains[[u]])
      bins[[paste0(u, "_range")]] <- X %*% range_part
      bins[[paste0(u, "_null")]] <- X %*% null_part
      penalties[[paste0(u, "_range")]] <- list(diag(sum(!free)))
      penalties[[paste0(u, "_null")]] <- list(diag(sum(free)))
    }
    fit <- mgcv::bam(count ~ a_range + a_null + b_range + b_null +
                       offset(log(binwidth)), family = poisson(), data = bins,
                     paraPen = penalties, method = "fREML", control = tight)
    beta <- coef(fit)
    reference <- lapply(dense_units, function(u) {
      gamma <- c(beta[grep(paste0("^", u, "_range"), names(beta))],
                 beta[grep(paste0("^", u, "_null"), names(beta))])
      list(estimate = drop(network_basis$B %*% cbind(range_part, null_part) %*% gamma))
    })
    mine <- lapply(dense_units, function(u) network$curves[[unit, u]])
    expect_lt(curve_difference(reference, mine), 1e-6)
    expect_equal(unname(network$fits[[unit]]$sp[c("a", "a_null", "b", "b_null")]),
                 unname(fit$sp[c("a_range", "a_null", "b_range", "b_null")]),
                 tolerance = 1e-4)
  }
})

test_that("the fits are read by filter_curve(), conditional_intensity(), time_rescaling() and predict()", {
  fit <- small_fit$fits$b
  expect_s3_class(fit, "kelmora_unit_fit")
  expect_identical(filter_curve(fit, network_basis, "a"),
                   small_fit$curves[["b", "a"]])
  bins <- bin_events(small_trains$b, 0.002, 0, 40)
  rate <- conditional_intensity(fit, bins$left, network_basis, small_trains)
  expect_equal(rate * 0.002, fitted(fit), tolerance = 1e-12)
  columns <- history_columns(bins, bins$left, network_basis, small_trains)
  expect_equal(predict(fit, columns, type = "response"), fitted(fit),
               tolerance = 1e-12)
  set.seed(1)
  own <- time_rescaling(fit)
  set.seed(1)
  given <- time_rescaling(fit, data = columns)
  expect_equal(given$intervals, own$intervals, tolerance = 1e-10)
  expect_identical(own$events, sum(bins$count > 0))
  # The log-likelihood is the Poisson one of its fitted means (without
  # the constant sum log(count!)), and of its two starts the fit keeps the
  # one with the lower REML score.
  mu <- fitted(fit)
  expect_equal(fit$loglik, sum(fit$y * log(mu) - mu), tolerance = 1e-12)
  for (unit in names(small_fit$fits)) {
    unit_fit <- small_fit$fits[[unit]]
    expect_identical(unit_fit$start, names(which.min(unit_fit$reml_starts)))
    expect_identical(unit_fit$reml, min(unit_fit$reml_starts))
  }
  # No design is kept: the fit is about as large as its fitted means, its
  # counts kept by their non-zero bins and given whole.
  expect_lt(as.numeric(utils::object.size(fit)), 8 * nrow(bins) + 1e5)
  expect_lt(as.numeric(utils::object.size(unclass(fit)$y)),
            as.numeric(utils::object.size(bins$count)) / 4)
  expect_identical(fit$y, bins$count)
  expect_identical(fit[["y"]], bins$count)
  expect_identical(fit$fitted, fit$fitted.values)
})

test_that("term names stay apart whatever the units are called", {
  # `a_null`, `count` and `binwidth` once met the names of other terms,
  # the response and the offset's variable.
  renamed <- stats::setNames(small_trains, c("a", "a_null", "count"))
  odd <- fit_network(renamed, network_basis, 0.002, 0, 40, select = FALSE)
  expect_identical(odd$units, c("a", "a_null", "count"))
  expect_identical(unname(odd$terms), c("a", "a_null", "count.1"))
  strip <- function(curves) lapply(curves, function(curve) c(curve$estimate, curve$se))
  expect_identical(strip(odd$curves), strip(small_fit$curves))
  expect_identical(filter_curve(odd$fits$a_null, network_basis, "a")$estimate,
                   odd$curves[["a_null", "a"]]$estimate)
})

# The value of `expr` and the messages of the progress steps it reported
# through progressr, asked for as a user asks in a session that is not
# interactive (progressr is silent there otherwise).
progress_of <- function(expr) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- character()
  value <- withCallingHandlers(expr, progression = function(p) {
    if (identical(p$type, "update")) steps <<- c(steps, p$message)
  })
  list(value = value, steps = steps)
}

# One step a unit, each naming it with the count of units done.
expect_unit_steps <- function(steps, units) {
  expect_length(steps, length(units))
  expect_setequal(sub("^unit \"([^\"]+)\".*", "\\1", steps), units)
  expect_true(all(endsWith(sub(", [0-9]+ s$", "", steps),
                           sprintf(": %d of %d", seq_along(units), length(units)))))
  expect_match(steps, ", [0-9]+ s$")
}

test_that("a long fit reports each unit to progressr, and prints nothing unless asked", {
  skip_if_not_installed("progressr")
  expect_silent(fitted <- progress_of(
    fit_network(small_trains, network_basis, 0.002, 0, 40, select = FALSE)))
  expect_identical(fitted$value, small_fit)
  expect_unit_steps(fitted$steps, names(small_trains))
})

test_that("a fit on a cluster is identical to the sequential one, and a failing worker names its unit", {
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  parallel <- progress_of(fit_network(small_trains, network_basis, 0.002, 0,
                                      40, select = FALSE, cluster = cluster))
  expect_identical(parallel$value, small_fit)
  if (requireNamespace("progressr", quietly = TRUE)) {
    expect_unit_steps(parallel$steps, names(small_trains))
  }
  # Units of different costs go out costliest first (c, b, a) and come back
  # each to its own name.
  screened <- list(a = character(0), b = "a", c = c("a", "b"))
  expect_identical(
    fit_network(small_trains, network_basis, 0.002, 0, 40, select = FALSE,
                partners = screened, cluster = cluster),
    fit_network(small_trains, network_basis, 0.002, 0, 40, select = FALSE,
                partners = screened))
  # A worker whose fit fails: the error names the unit, and the cluster
  # stays usable.
  parallel::clusterEvalQ(cluster, {
    original <- kelmora:::network_unit_fit
    utils::assignInNamespace("network_unit_fit", function(...) {
      stop("cannot allocate the design")
    }, "kelmora")
  })
  expect_error(fit_network(small_trains[c("b", "c")], network_basis, 0.002,
                           0, 40, cluster = cluster),
               "Fitting unit \"b\" failed: cannot allocate the design",
               fixed = TRUE)
  parallel::clusterEvalQ(cluster, {
    utils::assignInNamespace("network_unit_fit", original, "kelmora")
  })
  again <- fit_network(small_trains, network_basis, 0.002, 0, 40,
                       select = FALSE, cluster = cluster)
  expect_identical(again$curves, small_fit$curves)
  # A worker without the package, and one that has died.
  bare <- parallel::makePSOCKcluster(1)
  parallel::clusterEvalQ(bare, .libPaths(.Library))
  expect_argument_errors(function(...) {
    fit_network(small_trains, network_basis, 0.002, 0, 40, cluster = bare)
  }, list(no_package = list(args = list(),
                            message = error_message("network_cluster_package", 1L))))
  pid <- parallel::clusterCall(bare, Sys.getpid)[[1]]
  tools::pskill(pid, tools::SIGKILL)
  # Its connection reads as ready once the worker is gone.
  socketSelect(list(bare[[1]]$con))
  dead <- tryCatch(fit_network(small_trains, network_basis, 0.002, 0, 40,
                               cluster = bare), error = function(e) e)
  expect_s3_class(dead, "kelmora_argument_error")
  expect_match(conditionMessage(dead),
               "^`cluster` must have working workers: worker 1 has stopped .*Restart the cluster")
  close(bare[[1]]$con)
  # A stopped cluster.
  parallel::stopCluster(cluster)
  on.exit()
  stopped <- tryCatch(fit_network(small_trains, network_basis, 0.002, 0, 40,
                                  cluster = cluster), error = function(e) e)
  expect_s3_class(stopped, "kelmora_argument_error")
  expect_match(conditionMessage(stopped),
               "^`cluster` has been stopped .*make a new one")
})

test_that("a fit on the workers of a future plan is identical to the sequential one", {
  skip_if_not_installed("future")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan))
  futures <- progress_of(fit_network(small_trains, network_basis, 0.002, 0,
                                     40, select = FALSE))
  expect_identical(futures$value, small_fit)
  if (requireNamespace("progressr", quietly = TRUE)) {
    expect_unit_steps(futures$steps, names(small_trains))
  }
  # Units of different costs go out costliest first (c, b, a) and come back
  # each to its own name.
  screened <- list(a = character(0), b = "a", c = c("a", "b"))
  on_futures <- fit_network(small_trains, network_basis, 0.002, 0, 40,
                            select = FALSE, partners = screened)
  future::plan(future::sequential)
  expect_identical(on_futures,
                   fit_network(small_trains, network_basis, 0.002, 0, 40,
                               select = FALSE, partners = screened))
})

test_that("designs rebuilt on every pass give the fit of designs kept, whatever the blocks", {
  # One block of a few rows, none kept (cache of one byte), against the
  # default: the same sums in another order, so the same fit to rounding,
  # and to what rounding moves where REML is flat (an absent filter's
  # smoothing parameter): millionths of a standard error.
  rebuilt <- fit_network(small_trains, network_basis, 0.002, 0, 40,
                         select = FALSE, block = 777, cache = 1)
  for (k in seq_along(small_fit$curves)) {
    kept <- small_fit$curves[[k]]
    expect_lt(max(abs(rebuilt$curves[[k]]$estimate - kept$estimate) / kept$se),
              1e-5)
    expect_equal(rebuilt$curves[[k]]$se, kept$se, tolerance = 1e-6)
  }
})

test_that("the blocks are the rows in order, and the cache only saves rebuilding them", {
  for (case in list(c(0, 7), c(1, 7), c(7, 7), c(8, 7), c(200000, 65536),
                    c(131072, 65536))) {
    n <- case[1]
    size <- case[2]
    expect_identical(kelmora:::block_ranges(n, size),
                     split(seq_len(n), ceiling(seq_len(n) / size)))
  }
  # Same blocks kept or built anew on every pass, or the first few kept
  # (a unit's blocks of 777 rows take about 30 kB each here, its 26 blocks
  # about 0.75 MB): the same fit, bit for bit. The histories' rare rows
  # repeat at 2 ms bins and are kept as their distinct rows; a covariate's
  # are all distinct and kept as they are.
  drift <- data.frame(drift = sin(2 * pi * seq(0, 40 - 0.002, by = 0.002) / 17))
  for (inputs in list(list(), list(covariates = drift))) {
    fit <- function(...) {
      do.call(fit_network, c(list(small_trains, network_basis, 0.002, 0, 40,
                                  select = FALSE, block = 777),
                             inputs, list(...)))
    }
    kept <- fit()
    for (cache in c(1, 2e5)) {
      again <- fit(cache = cache)
      expect_identical(again$curves, kept$curves)
      expect_identical(lapply(again$fits, `[[`, "fitted.values"),
                       lapply(kept$fits, `[[`, "fitted.values"))
    }
  }
  # The default cache: half the available memory over the processes, less
  # what the session's result will hold, at least 256 MB, and 256 MB when
  # the memory cannot be read.
  meminfo <- tempfile()
  on.exit(unlink(meminfo))
  writeLines(c("MemTotal:       24000000 kB", "MemFree:         1000000 kB",
               "MemAvailable:   16000000 kB"), meminfo)
  expect_identical(kelmora:::design_cache_bytes(8, meminfo = meminfo),
                   floor(16000000 * 1024 / 2 / 8))
  expect_identical(kelmora:::design_cache_bytes(8, 2^33, meminfo),
                   floor((16000000 * 1024 - 2^33) / 2 / 8))
  expect_identical(kelmora:::design_cache_bytes(8, 2^34, meminfo), 2^28)
  expect_identical(kelmora:::design_cache_bytes(1000, meminfo = meminfo), 2^28)
  expect_identical(kelmora:::design_cache_bytes(1, meminfo = tempfile()), 2^28)
  # Counted out: the fitted means of every unit on every bin, the counts
  # by their non-zero bins, and each process's footprint.
  expect_identical(kelmora:::network_held_bytes(800L, 1e6, list(a = 1:3, b = 1:2), 15L),
                   8 * 800 * 1e6 + 8 * 5 + 15 * (2^28 + 40 * 1e6))
})

test_that("a block's X'WX, X'(y - mu) and linear predictor, its rows grouped by pattern or kept per history, are the dense ones", {
  # The rows of a block go to one cross-product per pattern of non-zero
  # histories when the pattern has `group_rows` rows, else to the products
  # per history and per pair; beyond 30 histories they all go to the
  # latter. Every split must give the dense sums.
  set.seed(35)
  left <- seq(0, 3, by = 0.002)[-1]
  check <- function(trains, group_rows) {
    rows <- seq_along(left)
    width <- network_basis$df
    index <- lapply(seq_along(trains), function(h) {
      1L + (h - 1L) * width + seq_len(width)
    })
    X <- unname(do.call(cbind, c(list(1), lapply(trains, function(train) {
      unclass(history_matrix(left, network_basis, train))[, seq_len(width)]
    }))))
    p <- ncol(X)
    beta <- c(-3, rnorm(p - 1L, 0, 0.3))
    y <- rpois(length(left), exp(drop(log(0.002) + X %*% beta)))
    block <- kelmora:::network_block_sparse(left, rows, y, network_basis,
                                            trains, group_rows = group_rows)
    eta <- kelmora:::network_block_eta(block, beta, log(0.002), index)
    expect_equal(eta, drop(log(0.002) + X %*% beta), tolerance = 1e-12)
    mu <- exp(eta)
    added <- kelmora:::network_block_accumulate(block, mu, y,
                                                matrix(0, p, p), numeric(p),
                                                index)
    H <- added$H0
    H[lower.tri(H)] <- t(H)[lower.tri(H)]
    expect_equal(H, crossprod(X, X * mu), tolerance = 1e-12)
    expect_equal(added$g, drop(crossprod(X, y - mu)), tolerance = 1e-12)
    # The rare rows kept as their distinct rows give the sums of the rows
    # themselves, in the same order: bit for bit.
    whole <- block
    whole$parts <- lapply(block$parts, function(part) {
      list(rows = part$rows, X = kelmora:::part_design(part), Xy = part$Xy)
    })
    expect_identical(kelmora:::network_block_eta(whole, beta, log(0.002), index),
                     eta)
    expect_identical(kelmora:::network_block_accumulate(whole, mu, y,
                                                        matrix(0, p, p),
                                                        numeric(p), index),
                     added)
    block
  }
  three <- lapply(c(10, 20, 5), function(rate) sort(runif(rate * 3, 0, 3)))
  compact <- function(block) {
    vapply(block$parts, function(part) !is.null(part$id), NA)
  }
  grouped <- check(three, 1L)
  expect_true(all(vapply(grouped$parts, function(part) !length(part$rows), NA)))
  rare <- check(three, .Machine$integer.max)
  expect_length(rare$groups, 0L)
  mixed <- check(three, 200L)
  expect_true(length(mixed$groups) > 0L && length(mixed$pairs) > 0L)
  many <- check(lapply(1:31, function(k) sort(runif(6, 0, 3))), 1L)
  expect_length(many$groups, 0L)
  # The rows of a history at 10 Hz repeat (a row with one event in reach is
  # that event's lag's), those of one at 150 Hz, with several events in reach
  # of most rows, rarely do: the rare rows kept as their distinct rows, and
  # as they are.
  expect_identical(compact(rare), rep(TRUE, 3))
  forms <- check(lapply(c(150, 10, 5), function(rate) {
    sort(runif(rate * 3, 0, 3))
  }), .Machine$integer.max)
  expect_identical(compact(forms), c(FALSE, TRUE, TRUE))
})

test_that("the screen keeps every true partner of a population of 20 units", {
  K <- 20
  units <- sprintf("u%02d", seq_len(K))
  truth <- matrix(list(NULL), K, K, dimnames = list(units, units))
  for (u in units) truth[[u, u]] <- function(lag) -2.5 * exp(-lag / 0.006)
  set.seed(7)
  pairs <- which(row(truth) != col(truth), arr.ind = TRUE)
  chosen <- pairs[sample(nrow(pairs), 19), ]
  for (k in seq_len(19)) {
    truth[[chosen[k, 1], chosen[k, 2]]] <- local({
      sign <- if (k %% 2) 1 else -1
      function(lag) sign * exp(-lag / 0.012)
    })
  }
  set.seed(8)
  trains <- simulate_network(300, stats::setNames(runif(K, log(5), log(20)), units),
                             truth, max_lag = 0.04)
  screened <- screen_partners(trains, max_lag = 0.04, from = 0, to = 300)
  expect_named(screened, units)
  for (i in seq_len(K)) {
    senders <- units[vapply(truth[i, ], Negate(is.null), NA)]
    expect_true(all(setdiff(senders, units[i]) %in% screened[[i]]),
                label = sprintf("the true senders of %s are kept", units[i]))
    expect_false(units[i] %in% screened[[i]])
  }
  scores <- attr(screened, "scores")
  expect_true(all(is.na(diag(scores))))
  # The screen is no call: it keeps only a few pairs besides the true ones.
  expect_lt(sum(lengths(screened)), 19 + 10)
  # The lists go to fit_network() as they are.
  expect_identical(kelmora:::network_partners(screened, units)[[3]],
                   c(units[3], screened[[3]]))
  # On a cluster, each worker a share of the senders: the same screen.
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster))
  expect_identical(screen_partners(trains, 0.04, 0, 300, cluster = cluster),
                   screened)
  # Under `max_partners` the strongest senders are the ones kept.
  capped <- screen_partners(trains, 0.04, 0, 300, max_partners = 1)
  for (i in seq_len(K)) {
    s <- scores[i, ]
    above <- units[which(!is.na(s) & s >= 3)]
    expect_identical(capped[[i]],
                     utils::head(above[order(-s[above])], 1L),
                     label = sprintf("the strongest sender of %s", units[i]))
  }
})

test_that("the screen's score is the Poisson z of the events that follow a sender's, counting only the windows within the recording", {
  # Recording [0, 10), one window of lags (0, 1]. The sender's event at 9.5
  # has its window run past `to` and does not count: its follower at 9.7
  # would otherwise add to the count.
  trains <- list(a = c(1, 2, 9.5), b = c(1.5, 3.5, 5, 7, 9.7))
  screened <- screen_partners(trains, max_lag = 1, from = 0, to = 10,
                              windows = 1L)
  scores <- attr(screened, "scores")
  # a -> b: 2 sending events, 1 follower (1.5), expected 2 * 0.5 * 1.
  expect_equal(scores["b", "a"], 0)
  # b -> a: 4 sending events (9.7 runs past `to`), 1 follower (2, after
  # 1.5), expected 4 * 0.3 * 1.
  expect_equal(scores["a", "b"], abs(1 - 1.2) / sqrt(1.2))
})

test_that("the screen's counts are those of every pair of events, at the windows' edges and ties too", {
  # Times on a grid of 1/8 s with reaches 1/2, 1/4 and 1/8: a following
  # event lies exactly on the edge of a window (within it), or at the same
  # time as the sending one (not within), and units share event times.
  set.seed(3)
  trains <- lapply(c(a = 40, b = 30, c = 25, d = 0), function(n) {
    sort(sample(0:79, n, replace = TRUE) / 8)
  })
  reach <- 0.5 / 2^(0:2)
  screened <- screen_partners(trains, max_lag = 0.5, from = 0, to = 10,
                              z = 1, windows = 3L)
  scores <- attr(screened, "scores")
  rates <- lengths(trains) / 10
  for (j in c("a", "b", "c")) for (i in setdiff(names(trains), j)) {
    sending <- trains[[j]][trains[[j]] + 0.5 < 10]
    follows <- vapply(reach, function(r) {
      sum(outer(trains[[i]], sending, function(s, t) s > t & s <= t + r))
    }, 0)
    expected <- length(sending) * rates[[i]] * reach
    want <- if (rates[[i]] == 0) 0 else max(abs(follows - expected) / sqrt(expected))
    expect_identical(scores[i, j], want, label = sprintf("%s -> %s", j, i))
  }
  # The sending events go in runs of pairs; runs of one pair give the
  # counts of one run.
  pooled <- unlist(trains, use.names = FALSE)
  unit <- rep.int(seq_along(trains), lengths(trains))[order(pooled)]
  pooled <- sort(pooled)
  expect_identical(
    kelmora:::screen_counts(trains$a, pooled, unit, 4L, reach, run_pairs = 1),
    kelmora:::screen_counts(trains$a, pooled, unit, 4L, reach))
})

test_that("a unit whose fit stops short of converging is named in a warning and by print()", {
  # Two independent units, a at 0.5 Hz: no event of one precedes the
  # other's within the lags often enough, and without selection the
  # unpenalised lines of the coupling filters head for minus infinity.
  sparse_pair <- function(seed, duration, rate_b) {
    set.seed(seed)
    list(a = simulate_point_process(duration, log(0.5)),
         b = simulate_point_process(duration, log(rate_b)))
  }
  # Stopped at the iteration limit; or where the penalised system lost rank
  # on the way (a filter heading for minus infinity underflows its means),
  # reported alike rather than failing the whole network.
  cases <- list(
    limit = list(seed = 12, duration = 60,
                 message = 'The fits of units "a", "b" stopped without converging \\(at `max_iterations`, 100,',
                 converged = c(a = FALSE, b = FALSE)),
    # Where rank is lost depends on rounding: this case loses it on the
    # rows themselves, not merged (on merged rows it runs to the limit).
    lost_rank = list(seed = 3, duration = 200,
                     message = 'The fit of unit "b" stopped without converging',
                     converged = c(a = TRUE, b = FALSE), merge_share = 1e-9))
  networks <- lapply(cases, function(case) {
    expect_warning(
      network <- fit_network(sparse_pair(case$seed, case$duration, 0.5),
                             network_basis, 0.002, 0, case$duration,
                             select = FALSE,
                             merge_share = if (is.null(case$merge_share)) 0.3 else case$merge_share),
      case$message, class = "kelmora_convergence_warning")
    expect_identical(vapply(network$fits, `[[`, NA, "converged"),
                     case$converged)
    network
  })
  expect_lt(networks$lost_rank$fits$b$iterations, 100L)
  expect_match(capture.output(print(networks$limit)),
               'Not converged: units "a", "b"\\.', all = FALSE)
  # A converged network prints no such line.
  expect_false(any(grepl("Not converged", capture.output(print(small_fit)))))
  # Of a start that converged and one that did not, the converged one is
  # kept, though the other stopped at a lower REML score. Here the shrunk
  # start converges at a higher optimum in 30 iterations, the unshrunk one
  # needs 36 to reach the lower one, and the limit falls between.
  trains <- sparse_pair(177, 200, 3)
  kept <- fit_network(trains, network_basis, 0.002, 0, 200,
                      select = FALSE, max_iterations = 33)$fits$a
  expect_true(kept$converged)
  expect_identical(kept$start, "shrunk")
  expect_lt(kept$reml_starts[["unshrunk"]], kept$reml_starts[["shrunk"]])
  # A sender whose one event falls in the last bin is history of no bin:
  # nothing determines the lines of its filter, and the error says so.
  expect_error(fit_network(list(a = trains$a, b = 199.999), network_basis,
                           0.002, 0, 200, select = FALSE),
               'Fitting unit "a" failed: with `select = FALSE` the unpenalised part of the filter of `b`',
               fixed = TRUE)
})

test_that("the whole-filter test is taken on the filter's grid values, also for a basis its grid cannot tell apart", {
  expect_warning(basis <- lag_basis(0.04, 0.001, df = 16, spacing = "log"),
                 "independent shapes", class = "kelmora_argument_warning")
  expect_lt(qr(basis$B)$rank, 16)
  network <- fit_network(small_trains[c("a", "b")], basis, 0.001, 0, 40)
  z <- network$couplings
  for (k in seq_len(nrow(z))) {
    fit <- network$fits[[z$to[k]]]
    index <- grep(paste0("^", z$from[k], "b"), names(coef(fit)))
    f <- drop(basis$B %*% coef(fit)[index])
    W <- basis$B %*% vcov(fit)[index, index] %*% t(basis$B)
    e <- eigen((W + t(W)) / 2, symmetric = TRUE)
    keep <- seq_len(z$rank[k])
    statistic <- sum(drop(crossprod(e$vectors[, keep], f))^2 / e$values[keep])
    expect_equal(z$statistic[k], statistic, tolerance = 1e-6,
                 label = paste(z$to[k], "from", z$from[k]))
  }
})

test_that("the test's rank is the edf rounded up, unless within 0.05 of the integer below, and its p-value of that rank", {
  # Distinct variances: the eigenvectors are the coordinates, largest
  # variance first, and the statistic is the sum of 1 / variance over the
  # rank kept.
  V <- diag(6:1)
  cases <- list(list(edf = 3.03, rank = 3L), list(edf = 3.06, rank = 4L),
                list(edf = 3, rank = 3L), list(edf = 0.02, rank = 1L),
                list(edf = 6.5, rank = 6L))
  for (case in cases) {
    test <- kelmora:::filter_wald(rep(1, 6), V, case$edf, diag(6))
    expect_identical(test$rank, case$rank, label = paste("edf", case$edf))
    expect_equal(test$statistic, sum(1 / (6:1)[seq_len(case$rank)]))
    # Against chi-squared of the rank, not of the filter's width.
    expect_equal(test$p_value, pchisq(test$statistic, case$rank,
                                      lower.tail = FALSE),
                 label = paste("p-value at edf", case$edf))
  }
})

test_that("a unit fit carries the mark of its basis: another basis is refused as for designs", {
  wrong <- lag_basis(max_lag = 0.08, delta = 0.002, df = 6)
  fit <- small_fit$fits$b
  expect_error(filter_curve(fit, wrong, "a"),
               "must be the basis the design `a` was built with",
               class = "kelmora_argument_error")
  expect_error(simulate_point_process(10, fit = fit, basis = wrong),
               "must be the basis the design `b` was built with",
               class = "kelmora_argument_error")
  expect_error(conditional_intensity(fit, 1:3, wrong, small_trains),
               "must be the basis the design",
               class = "kelmora_argument_error")
})

test_that("bad arguments to fit_network() and screen_partners() are errors that name them", {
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
                 message = error_message("to_after_from")),
    partners_not_list = list(args = list(trains, network_basis, 0.002, 0, 1,
                                         partners = c("a", "b")),
                             message = error_message("network_partners")),
    partners_unit = list(args = list(trains, network_basis, 0.002, 0, 1,
                                     partners = list(z = "a")),
                         message = error_message("network_partners_unit", "z")),
    partner_unknown = list(args = list(trains, network_basis, 0.002, 0, 1,
                                       partners = list(a = c("b", "x"))),
                           message = error_message("network_partner", "a", "x")),
    settings = list(args = list(trains, network_basis, 0.002, 0, 1,
                                method = "REML"),
                    message = error_message("network_settings")),
    setting_value = list(args = list(trains, network_basis, 0.002, 0, 1,
                                     block = -1),
                         message = error_message("positive_number", "block"))))
  expect_argument_errors(screen_partners, list(
    trains = list(args = list(list(1), 0.04, 0, 1),
                  message = error_message("network_trains")),
    max_lag = list(args = list(trains, 0, 0, 1),
                   message = error_message("positive_number", "max_lag")),
    z = list(args = list(trains, 0.04, 0, 1, z = -1),
             message = error_message("positive_number", "z")),
    # No sending event of a recording shorter than max_lag has its window
    # in it: every score would be NA.
    max_lag_beyond_recording = list(
      args = list(trains, 100, 0, 60),
      message = "`max_lag` must be shorter than the recording (`to - from` = 60): no sending event has its window of lags within it."),
    cluster = list(args = list(trains, 0.04, 0, 1, cluster = 2),
                   message = error_message("network_cluster"))))
})

test_that("an interrupt in any phase of a fit on a cluster leaves it in step: the next call says a worker is busy, then fits", {
  # Each phase is reached by a hook, and the interrupt is sent from there:
  # worker 1 sends it once worker 2 has started the work of the phase, and
  # both then hold until the test releases them, or the master's own hook
  # sends it. Nothing depends on how fast anything runs.
  phases <- list(
    # Worker 1 interrupts while kelmora loads for the package check.
    checking = list(arm = quote({
      parallel::clusterEvalQ(cluster, setHook(packageEvent("kelmora", "onLoad"),
                                              function(...) gate()))
    }), owing = 1:2),
    # The master takes an interrupt as it starts sending the second unit:
    # that message still goes whole.
    sending = list(arm = quote({
      parallel::clusterEvalQ(cluster, hold_fits(signal = FALSE))
      trace("serialize", print = FALSE, tracer = quote({
        if (identical(tryCatch(object$data$args[[1L]]$unit, error = function(e) NULL), "b")) {
          tools::pskill(Sys.getpid(), tools::SIGINT)
        }
      }), where = baseenv())
    }), owing = 1:2),
    # Worker 2's fit has arrived but is not read when the master, waiting
    # for worker 1, is interrupted: the fit is read and dropped then.
    collecting = list(arm = quote({
      parallel::clusterEvalQ(cluster[1], hold_fits(signal = FALSE))
      trace("serialize", print = FALSE, tracer = quote({
        if (identical(tryCatch(object$data$args[[1L]]$unit, error = function(e) NULL), "b")) units_sent <<- TRUE
      }), where = baseenv())
      trace("socketSelect", print = FALSE, tracer = quote({
        if (is.null(timeout) && units_sent && !nested) {
          nested <<- TRUE
          while (!isTRUE(socketSelect(list(cluster[[2]]$con)))) NULL
          tools::pskill(Sys.getpid(), tools::SIGINT)
        }
      }), where = baseenv())
    }), owing = 1L))
  for (phase in names(phases)) {
    child <- value_in_child(bquote({
      cluster <- parallel::makePSOCKcluster(2)
      dir <- tempfile()
      dir.create(dir)
      parallel::clusterApply(cluster, 1:2, function(w, master, dir) {
        # Writes that this worker has started, then (worker 1) interrupts
        # the master once worker 2 has started too, and holds until
        # released.
        gate <<- function(signal = TRUE) {
          file.create(file.path(dir, paste0("started-", w)))
          if (w == 1L && signal) {
            while (!file.exists(file.path(dir, "started-2"))) Sys.sleep(0.01)
            tools::pskill(master, tools::SIGINT)
          }
          while (!file.exists(file.path(dir, "release"))) Sys.sleep(0.01)
        }
        # Every unit fit of this worker waits at the gate first.
        hold_fits <<- function(signal = TRUE) {
          fit <- kelmora:::network_unit_fit
          utils::assignInNamespace("network_unit_fit", function(...) {
            gate(signal)
            fit(...)
          }, "kelmora")
        }
        NULL
      }, Sys.getpid(), dir)
      units_sent <- nested <- FALSE
      basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 6)
      set.seed(1)
      trains <- list(a = sort(runif(200, 0, 10)), b = sort(runif(200, 0, 10)))
      sequential <- fit_network(trains, basis, 0.002, 0, 10)
      .(phases[[phase]]$arm)
      outcome <- tryCatch({
        fit_network(trains, basis, 0.002, 0, 10, cluster = cluster)
        "finished"
      }, interrupt = function(e) "interrupted")
      untrace("serialize", where = baseenv())
      untrace("socketSelect", where = baseenv())
      free <- setdiff(1:2, .(phases[[phase]]$owing))
      mine <- as.character(unlist(parallel::clusterCall(cluster[free],
                                                        function() "mine")))
      busy <- tryCatch({
        fit_network(trains, basis, 0.002, 0, 10, cluster = cluster)
        "fitted"
      }, kelmora_argument_error = conditionMessage)
      file.create(file.path(dir, "release"))
      # The held workers' stale replies arrive; the next call drops them.
      for (w in .(phases[[phase]]$owing)) socketSelect(list(cluster[[w]]$con))
      again <- fit_network(trains, basis, 0.002, 0, 10, cluster = cluster)
      after <- unlist(parallel::clusterCall(cluster, function() "mine"))
      parallel::stopCluster(cluster)
      list(outcome = outcome, mine = mine, busy = busy,
           same = identical(again$curves, sequential$curves), after = after)
    }), time_limit = 120)
    expect_identical(child$outcome, "interrupted", label = phase)
    expect_identical(child$mine, rep("mine", 2L - length(phases[[phase]]$owing)),
                     label = phase)
    expect_match(child$busy, "`cluster` worker 1 is still busy", fixed = TRUE,
                 label = phase)
    expect_true(child$same, label = phase)
    expect_identical(child$after, c("mine", "mine"), label = phase)
  }
})
