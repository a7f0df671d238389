# The whole-filter Wald test of one filter, as mgcv tests a smooth term
# (Wood 2013): the statistic beta' V_r^- beta with the rank-r pseudo-inverse
# of the covariance, r the filter's effective degrees of freedom rounded up
# unless within 0.05 of the integer below (at least 1), against chi-squared
# with r degrees of freedom. It is taken in the metric of the filter's values
# on the lag grid (B = QR with R in the coefficients' column order, so that
# R'R = B'B: the statistic of R beta under R V R' is that of B beta under
# B V B'), so it depends
# on the filter and not on how the basis is parametrised (`R` is that
# factor of the basis's `B`). The rank is what
# accounts for the penalty: a full-rank test of a shrunk filter would weigh
# the directions the penalty has all but removed as free.
filter_wald <- function(beta, V, edf, R) {
  f <- drop(R %*% beta)
  W <- R %*% V %*% t(R)
  e <- eigen((W + t(W)) / 2, symmetric = TRUE)
  rank <- max(1L, min(length(beta), as.integer(ceiling(edf - 0.05))))
  keep <- seq_len(rank)
  keep <- keep[e$values[keep] > max(e$values) * 1e-12]
  rank <- max(1L, length(keep))
  statistic <- if (length(keep)) {
    sum(drop(crossprod(e$vectors[, keep, drop = FALSE], f))^2 / e$values[keep])
  } else 0
  list(edf = edf, rank = rank, statistic = statistic,
       p_value = stats::pchisq(statistic, rank, lower.tail = FALSE))
}

# One row per fitted filter: the test, the Benjamini-Hochberg q-value over
# the couplings (the filters between two units; self filters get NA), and
# the peak: the estimate of largest size, its lag and sign.
coupling_table <- function(tests, curves) {
  out <- do.call(rbind, lapply(tests, function(test) {
    curve <- curves[[test$to, test$from]]
    peak <- which.max(abs(curve$estimate))
    data.frame(to = test$to, from = test$from, edf = test$edf,
               rank = test$rank, statistic = test$statistic,
               p_value = test$p_value, q_value = NA_real_,
               effect = if (curve$estimate[peak] >= 0) "excitatory" else "inhibitory",
               peak_lag = curve$lag[peak], peak = curve$estimate[peak],
               factor = exp(curve$estimate[peak]))
  }))
  coupling <- out$to != out$from
  # Every coupling of the network counts, those left out of the fits (not
  # among the partners) with p-value 1: a screen keeps the pairs that look
  # coupled, and a correction over those alone would be the laxer the
  # more true couplings they hold.
  K <- nrow(curves)
  out$q_value[coupling] <- stats::p.adjust(out$p_value[coupling], "BH",
                                           n = max(sum(coupling), K * (K - 1L)))
  out
}
