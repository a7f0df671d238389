#' @name simulate_point_process
#' @rdname simulate_point_process
#' @section Simulating a fitted model:
#' With `fit` (a Poisson `glm()`, `mgcv::gam()` or `mgcv::bam()` fit with a
#' log link, or a binomial one of 0/1 bins with a cloglog or logit link),
#' `basis` (the [lag_basis()] of its history designs; a design marked by
#' [history_matrix()] must have been built with `basis`) and, for a
#' fit of several histories, `term` (the simulated train's own history),
#' the function simulates the model that the fit describes, in the fit's
#' own convention; `baseline`, `filter`, `coefficients`, `max_lag`,
#' `stimulus`, `stimulus_step` and `filter_max` must then be left out.
#'
#' *A binned fit* (rows from [bin_events()], the offset `log(binwidth)`)
#' describes a binned model: the count of each bin is Poisson with mean
#' `exp(eta) * binwidth`, where `eta` is the fit's linear predictor with the
#' design evaluated at the bin's left edge, from the events of the earlier
#' bins. That is what is simulated, bin by bin on `[0, duration)`
#' (`duration` a whole number of bins): each bin's count given the earlier
#' bins, its events placed uniformly within the bin. Each event adds the
#' fitted filter, tabulated on the lag grid as [history_matrix()] reads it
#' (grid row `floor(lag / delta + 0.5)` of the lag from a later bin's left
#' edge), to the linear predictor of the later bins it reaches. Binned at
#' the same width and refitted with the design at the left edges, the
#' simulated trains thus recover the fitted coefficients, up to the
#' sampling error of the fit.
#'
#' *Which model each family simulates.* A Poisson fit describes counts, so
#' a bin may draw several events, as above. A binomial fit (0/1 response,
#' one trial per bin, cloglog or logit link) is the discrete-time model: a
#' bin has one event with the fitted probability `linkinv(eta + offset)`
#' and never more, the event at a uniformly drawn time within the bin. With
#' the cloglog link and the offset `log(binwidth)`, that probability is
#' `1 - exp(-exp(eta) * binwidth)`, the chance of at least one event of
#' the Poisson model; without an offset the bins' width is read from the
#' fit's data (its column `binwidth`). A refractory neuron fitted on 0/1
#' bins is thus simulated without the second events in a bin that a
#' Poisson count would draw.
#'
#' *A fit on event pieces* (data with the attribute `"kelmora_pieces"`) is
#' a continuous-time model, simulated by exact thinning with the tabulated
#' filter, as with `filter = basis, coefficients = ` the fitted
#' coefficients and `baseline` the intercept. Such a fit may hold only an
#' intercept and the one history term.
#'
#' *Why a binned fit's coefficients are shifted in continuous time.* Seen
#' from a bin's left edge, an event read at grid lag `delta * r` explains
#' the count of a bin that runs from that lag to `delta` further on, so the
#' fitted grid row `r` stands for the filter around `(r + 1/2) * delta`.
#' The continuous-time simulation (`filter = basis, coefficients = coef`)
#' reads row `r` at the lags around `delta * r`, half a bin earlier: a
#' refractory filter then recovers half a bin too soon, and refits of its
#' trains come back higher at short lags. Simulating with `fit = ` keeps
#' the binned convention and has no such shift.
#'
#' *Other terms.* The histories of the fit's other history terms (coupling
#' terms of other trains) are given, not simulated: `history` is a named
#' list with the event times of each (named as the term, or as the history
#' within a design of several histories). Other covariates come from
#' `data`, a data frame with one row per simulated bin, which must hold
#' every variable of the fit but the histories and the offset.
#' @param fit A fitted model to simulate (see Simulating a fitted model);
#'   `NULL` for the process given by `baseline` and `filter`.
#' @param basis With `fit`, the [lag_basis()] its history designs were built
#'   with.
#' @param term With `fit`, the name of the history term that the simulated
#'   train feeds (needed when the fit has several).
#' @param history With `fit`, a named list of the event times of the fit's
#'   other history terms, or one vector when there is one other term.
#' @param data With `fit`, an optional data frame of the fit's other
#'   covariates, one row per simulated bin.
#' @examples
#'
#' # The binned model of a fit, simulated and refitted.
#' bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 60)
#' coarse <- lag_basis(max_lag = 0.05, delta = 0.002, df = 5)
#' bins$X <- history_matrix(bins$left, coarse, spikes)
#' fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'            data = bins)
#' again <- simulate_point_process(60, fit = fit, basis = coarse)
#' rebinned <- bin_events(again, binwidth = 0.002, from = 0, to = 60)
#' rebinned$X <- history_matrix(rebinned$left, coarse, again)
#' refit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'              data = rebinned)
#' round(rbind(fit = coef(fit), refit = coef(refit)), 2)
NULL

# The simulation of a fitted model, in the fit's own convention.
simulate_fit <- function(duration, fit, basis, term, history, data,
                         max_events, epochs = NULL) {
  if (is.null(epochs)) check_number(duration, "duration", positive = TRUE)
  check_number(max_events, "max_events", positive = TRUE)
  check_fit(fit)
  bernoulli <- check_simulated_family(fit)
  check_lag_basis(basis)
  units <- history_units(fit, basis)
  if (!length(units)) {
    stop_arg("`fit` has no history term of `basis` (one coefficient per basis column).")
  }
  designs <- unique(vapply(units, function(u) u$design, ""))
  for (d in designs) {
    if (design_type(fit, d, basis) != "point") {
      stop_arg(sprintf("`fit` has the continuous-covariate design `%s`; only fits of event histories can be simulated.",
                       d))
    }
  }
  self <- simulated_unit(units, term)
  histories <- given_histories(units, self, history)
  beta <- stats::coef(fit)
  own <- beta[units[[self]]$index]
  if (anyNA(own)) {
    stop_arg("`fit` has NA coefficients in the simulated term (aliased columns).")
  }
  filter_values <- as.vector(basis$B %*% own)
  if (!bernoulli && fit_marks(fit)$pieces) {
    others <- setdiff(seq_along(beta), c(units[[self]]$index,
                                         which(names(beta) == "(Intercept)")))
    if (length(units) > 1L || length(others) || !is.null(data)) {
      stop_arg("`fit` on event pieces can be simulated with an intercept and one history term only.")
    }
    intercept <- if ("(Intercept)" %in% names(beta)) {
      unname(beta[["(Intercept)"]])
    } else {
      0
    }
    if (!is.null(epochs)) {
      return(simulate_point_process(baseline = intercept, filter = basis,
                                    coefficients = unname(own),
                                    max_events = max_events, epochs = epochs))
    }
    return(simulate_point_process(duration, intercept, filter = basis,
                                  coefficients = unname(own),
                                  max_events = max_events))
  }
  binwidth <- fit_binwidth(fit, bernoulli)
  if (is.null(epochs)) {
    n_bins <- whole_steps(duration, binwidth, "duration",
                          sprintf("`duration` must be a whole number of the fit's bins (width %g).",
                                  binwidth))
    # The left edges exactly as bin_events(from = 0) has them, so that the
    # simulated train binned again has the same bins and designs.
    left <- seq.int(0, n_bins - 1) * binwidth
    ends <- duration
    bins_of <- list(seq_len(n_bins))
  } else {
    # The bins of every epoch exactly as bin_events(epochs = ) has them.
    epoch_bins <- bin_events(numeric(0), binwidth, epochs = epochs)
    left <- epoch_bins$left
    n_bins <- length(left)
    ends <- epochs$end
    bins_of <- unname(split(seq_len(n_bins),
                            factor(epoch_bins$epoch, levels = epochs$id)))
  }
  if (is.null(data)) {
    newdata <- data.frame(.bin = seq_len(n_bins))
  } else {
    if (!is.data.frame(data) || nrow(data) != n_bins) {
      stop_arg(sprintf("`data` must be a data frame with one row per simulated bin (%d).",
                       as.integer(n_bins)))
    }
    newdata <- data
  }
  designs <- history_designs(units, basis, left, histories, epochs)
  for (d in names(designs)) newdata[[d]] <- designs[[d]]
  eta <- tryCatch(fit_linear_parts(fit, newdata)$eta, error = function(e) {
    stop_arg(sprintf("`data` must hold every covariate of `fit`, one row per simulated bin (%d): %s",
                     as.integer(n_bins), conditionMessage(e)))
  })
  # The fit's offset, if any, is the constant log(binwidth) of its bins;
  # a binomial fit draws one event at most per bin.
  link <- NULL
  offset <- 0
  if (bernoulli) {
    link <- fit$family
    if (length(fit$offset) && any(fit$offset != 0)) offset <- fit$offset[1L]
  }
  # Epoch by epoch, each from an empty history of its own train, on one
  # stream of random numbers; `max_events` bounds them together.
  trains <- vector("list", length(bins_of))
  drawn <- 0
  for (k in seq_along(bins_of)) {
    rows <- bins_of[[k]]
    trains[[k]] <- simulate_bins(eta[rows], left[rows], binwidth, ends[k],
                                 filter_values, basis$delta,
                                 max_events - drawn, link = link,
                                 offset = offset)
    drawn <- drawn + length(trains[[k]])
  }
  unlist(trains, use.names = FALSE)
}

# TRUE for a binomial fit of 0/1 bins (cloglog or logit link), simulated
# with at most one event per bin; FALSE for a Poisson fit with a log link.
check_simulated_family <- function(fit) {
  kind <- fit_kind(fit)
  if (identical(kind, "binomial") && fit$family$link %in% c("cloglog", "logit")) {
    weights <- fit$prior.weights
    if (!is.null(weights) && any(weights != 1)) {
      stop_arg("`fit` must be a binomial fit of one trial per bin (0/1 response, no prior weights).")
    }
    return(TRUE)
  }
  if (!identical(kind, "poisson") || fit$family$link != "log") {
    stop_arg("`fit` must be a Poisson fit with a log link or a binomial fit with a cloglog or logit link.")
  }
  FALSE
}

# Counts bin by bin, Poisson with mean exp(eta[k]) * binwidth, where each
# event adds the tabulated filter to the linear predictor of the later
# bins it reaches. A bin has an event when its mean exceeds a standard
# exponential, that is when eta[k] exceeds a threshold drawn beforehand,
# so the loop over the bins is one comparison for most of them; the count
# is then the inverse of the Poisson distribution at the same uniform.
#
# With `link` (a binomial family), a bin has one event with probability
# linkinv(eta[k] + offset) and never more: the event happens when that
# probability exceeds a uniform, that is when eta[k] exceeds
# linkfun(uniform) - offset, as the link is increasing.
simulate_bins <- function(eta, left, binwidth, duration, filter_values,
                          delta, max_events, link = NULL, offset = 0) {
  n_bins <- length(left)
  uniform <- stats::runif(n_bins)
  threshold <- if (is.null(link)) {
    log(-log(uniform)) - log(binwidth)
  } else {
    link$linkfun(uniform) - offset
  }
  rows <- length(filter_values)
  # Bins after an event's bin that its filter may reach: lags up to
  # (rows - 1/2) * delta read a grid row.
  ahead <- as.integer(ceiling(rows * delta / binwidth)) + 1L
  events <- double(1024L)
  n <- 0L
  for (k in seq_len(n_bins)) {
    if (!(eta[k] > threshold[k])) next
    count <- if (is.null(link)) {
      max(1, stats::qpois(uniform[k], exp(eta[k]) * binwidth))
    } else {
      1
    }
    if (!is.finite(count) || n + count > max_events) {
      stop_arg("The process drew more than `max_events` events; is the filter explosive?")
    }
    upper <- if (k < n_bins) left[k + 1L] else duration
    times <- left[k] + binwidth * stats::runif(count)
    # Rounding may carry a time to the next bin's edge.
    times[times >= upper] <- left[k]
    if (count > 1) times <- sort.int(times, method = "radix")
    while (n + count > length(events)) events <- c(events, double(length(events)))
    events[n + seq_len(count)] <- times
    n <- n + count
    last <- min(n_bins, k + ahead)
    if (last > k) {
      later <- (k + 1L):last
      for (t in times) {
        # The lag and its grid row as the design's kernel computes them.
        position <- (left[later] - t) / delta + 0.5
        reached <- later[position < rows]
        eta[reached] <- eta[reached] +
          filter_values[floor(position[position < rows]) + 1]
      }
    }
  }
  events[seq_len(n)]
}

# The width of the fit's bins, from its offset log(binwidth); the data's
# own `binwidth` column when it agrees, so that the bins' edges are the
# very doubles bin_events() gave.
#
# A binomial fit needs no offset: without one, the width is its data's
# `binwidth` column.
fit_binwidth <- function(fit, bernoulli = FALSE) {
  offset <- fit$offset
  if (!is.numeric(offset) || !length(offset) || all(offset == 0)) {
    column <- fit_data_by_call(fit)$binwidth
    if (bernoulli && is.numeric(column) && length(column) &&
        all(column == column[1L]) && is.finite(column[1L]) &&
        column[1L] > 0) {
      return(column[1L])
    }
    stop_arg(if (bernoulli) {
      "`fit` must have the offset log(binwidth) of its bins, or data with their column `binwidth`."
    } else {
      "`fit` must have the offset log(binwidth) of its bins."
    })
  }
  width <- exp(offset)
  if (max(width) - min(width) > 1e-9 * max(width)) {
    stop_arg("`fit` must have bins of one width (its offset log(binwidth) varies).")
  }
  column <- fit_data_by_call(fit)$binwidth
  if (is.numeric(column) && length(column) &&
      all(abs(column - width[1L]) <= 1e-9 * width[1L])) {
    return(column[1L])
  }
  # exp(log(w)) may differ from w in the last bit.
  as.numeric(format(width[1L], digits = 15L))
}

# Index of the simulated unit.
simulated_unit <- function(units, term) {
  labels <- unit_labels(units)
  if (is.null(term)) {
    if (length(units) == 1L) return(1L)
    stop_arg(sprintf("`term` must name the simulated history among %s.",
                     paste0("\"", labels, "\"", collapse = ", ")))
  }
  if (!is.character(term) || length(term) != 1L || is.na(term)) {
    stop_arg("`term` must be a single non-empty string.")
  }
  hit <- find_unit(units, term)
  if (hit == 0L) {
    stop_arg(sprintf("`term` \"%s\" is none of the fit's history terms (%s).",
                     term, paste0("\"", labels, "\"", collapse = ", ")))
  }
  hit
}

# The event times of every unit but `self`, by unit index, from `history`:
# a named list (or a single vector when one other unit needs it).
given_histories <- function(units, self, history) {
  needed <- setdiff(seq_along(units), self)
  if (!length(needed)) {
    if (!is.null(history)) {
      stop_arg("`history` goes with a fit of several history terms only.")
    }
    return(vector("list", length(units)))
  }
  labels <- unit_labels(units)
  if (is.numeric(history) && length(needed) == 1L) {
    history <- stats::setNames(list(history), labels[needed])
  }
  named_histories(units, history, needed,
                  sprintf("`history` must be a named list of the event times of %s.",
                          paste0("\"", labels[needed], "\"", collapse = ", ")),
                  others = "other ")
}
