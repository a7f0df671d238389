# Helpers of the model-layer tests.

# Rows `rows` of a continuous-process design computed on a chunk of the
# observations only: the first observation, the observations less than
# max_lag + 2 * delta before the chunk's first point, and the chunk.
continuous_chunk <- function(points, values, basis, rows) {
  start <- points[rows[1L]] - (basis$max_lag + 2 * basis$delta)
  window <- which(points > start & seq_along(points) < rows[1L])
  keep <- unique(c(1L, window, rows))
  X <- history_matrix(points[keep], basis, values[keep], type = "continuous")
  X[match(rows, keep), , drop = FALSE]
}

# A refractory dip followed by a mild excitation, smooth on the scale of a
# few milliseconds: the true history filter of the simulated trains.
true_filter <- function(lag) {
  -3 * exp(-lag / 0.008) + 0.5 * (lag / 0.02) * exp(1 - lag / 0.02)
}

# Fraction of the lags at which `truth` lies within the curve's band.
band_coverage <- function(curve, truth) {
  mean(truth >= curve$lower & truth <= curve$upper)
}

# Root mean square, over the lags, of the curve's error in its standard
# errors: about 1 for a curve that is right within its bands.
standardised_error <- function(curve, truth) {
  sqrt(mean(((curve$estimate - truth) / curve$se)^2))
}

# Time rescaling: for events of a process with the intensity exp(eta(t)),
# the integrals of the intensity between successive events are independent
# standard exponentials. `log_intensity(t, events)` gives eta at the times
# `t` (vectorised); `breaks` are the times where eta may jump, so that eta
# is constant between successive breaks and the integral is exact.
rescaled_intervals <- function(events, duration, log_intensity, breaks) {
  cuts <- sort(unique(c(0, events, breaks[breaks > 0 & breaks < duration],
                        duration)))
  mid <- (cuts[-1] + cuts[-length(cuts)]) / 2
  piece <- exp(log_intensity(mid, events)) * diff(cuts)
  compensator <- c(0, cumsum(piece))
  diff(c(0, compensator[match(events, cuts)]))
}

# eta at times `t` for a filter given on lags, brute force over all events.
history_log_intensity <- function(baseline, filter, reach) {
  function(t, events) {
    vapply(t, function(s) {
      lags <- s - events
      lags <- lags[lags > 0 & lags <= reach]
      baseline + sum(filter(lags))
    }, 0)
  }
}

# Bins of `binwidth` on [0, duration) with the design `X` of the events' own
# history at their left edges: the rows of a binned self-history fit.
binned_self_history <- function(events, basis, binwidth, duration) {
  bins <- bin_events(events, binwidth, 0, duration)
  bins$X <- history_matrix(bins$left, basis, events)
  bins
}
