# The 95% band of a KS plot: the 0.95 quantile of the one-sample KS
# statistic D_n under the model, from the same distribution that
# stats::ks.test() takes its p-value from, so that the drawn curve leaves
# the band exactly when the printed test rejects at 0.05: the exact law of
# D_n for fewer than 100 values without ties, Kolmogorov's limit law of
# sqrt(n) D_n beyond.
ks_band <- function(n, ties = FALSE, level = 0.95) {
  if (n < 100L && !ties) {
    # The exact quantile costs some 0.1 s; it depends on n alone.
    key <- paste(n, level)
    if (is.null(exact_bands[[key]])) {
      exact_bands[[key]] <- stats::uniroot(
        function(d) ks_exact_cdf(d, n) - level, c(0.5 / n, 1),
        tol = 1e-12)$root
    }
    return(exact_bands[[key]])
  }
  stats::uniroot(function(x) kolmogorov_cdf(x) - level, c(0.5, 3),
                 tol = 1e-12)$root / sqrt(n)
}

exact_bands <- new.env(parent = emptyenv())

# P(D_n < d) for n uniform values (Marsaglia, Tsang and Wang 2003): with
# k = floor(n d) + 1, m = 2k - 1 and h = k - n d, it is n! / n^n times
# the (k, k) entry of H^n, H the m x m matrix of 1 / (i - j + 1)! on and
# below the superdiagonal with its first column and last row corrected by
# powers of h. The factor n! / n^n is taken one s / n per product, which
# keeps the entries within range.
ks_exact_cdf <- function(d, n) {
  if (d <= 0.5 / n) return(0)
  if (d >= 1) return(1)
  k <- floor(n * d) + 1
  m <- 2 * k - 1
  h <- k - n * d
  steps <- outer(seq_len(m), seq_len(m), function(i, j) i - j + 1)
  H <- ifelse(steps >= 0, 1 / factorial(pmax(steps, 0)), 0)
  powers <- h^seq_len(m)
  H[, 1] <- H[, 1] - powers / factorial(seq_len(m))
  H[m, ] <- H[m, ] - rev(powers) / factorial(rev(seq_len(m)))
  H[m, 1] <- H[m, 1] + (if (2 * h > 1) (2 * h - 1)^m else 0) / factorial(m)
  Q <- diag(m)
  for (s in seq_len(n)) Q <- (Q %*% H) * (s / n)
  Q[k, k]
}

# Kolmogorov's limit law, P(sqrt(n) D_n <= x) as n grows:
# 1 - 2 sum_{j >= 1} (-1)^(j - 1) exp(-2 j^2 x^2).
kolmogorov_cdf <- function(x) {
  j <- seq_len(100)
  1 - 2 * sum((-1)^(j - 1) * exp(-2 * j^2 * x^2))
}
