#' Score a fit on held-out rows
#'
#' The log-likelihood of a fitted model on new rows (a held-out part of the
#' recording, with every variable of the fit, its offset included), against
#' that of a constant rate, as the information the model gains about each
#' event.
#'
#' For a Poisson fit (log link, offset `log(exposure)` of each row), the
#' constant is the maximum-likelihood constant rate *on the new rows*: their
#' total count divided by their total exposure (the exponential of the
#' offset), so the comparison asks what the model knows beyond the rate of
#' the held-out stretch itself; a model that only gets the mean rate wrong
#' scores below 0. For a binomial fit (0/1 response) the constant is the
#' share of rows with an event. With \eqn{\ell}{l} the model's and
#' \eqn{\ell_0}{l0} the constant's log-likelihood (full Poisson or Bernoulli
#' log-likelihoods, with `log(count!)`) and `n` the number of events:
#' \itemize{
#'   \item `bits_per_event` is \eqn{(\ell - \ell_0) / (n \log 2)}{(l - l0) / (n log 2)},
#'     the gain in bits per event (or per spike) that neuroscience papers
#'     report;
#'   \item `pseudo_r2` is McFadden's \eqn{1 - \ell / \ell_0}{1 - l / l0}.
#' }
#'
#' @param fit A Poisson (log link) or binomial `glm()`, `mgcv::gam()` or
#'   `mgcv::bam()` fit.
#' @param newdata A data frame of new rows holding every variable of the
#'   fit: response, covariates, designs and offset (an `offset()` term of the
#'   formula or the `offset =` argument of the fitting call, both read on
#'   these rows).
#' @return An object of class `kelmora_score`, a list with `log_lik`,
#'   `log_lik_constant`, `constant` (the constant rate per unit exposure, or
#'   probability per row), `events`, `exposure` (the total exposure, or the
#'   number of rows), `bits_per_event`, `pseudo_r2` and `rows`; `print()`
#'   shows it.
#' @examples
#' set.seed(7)
#' spikes <- simulate_point_process(120, log(20),
#'                                  filter = function(lag) -3 * exp(-lag / 0.005),
#'                                  max_lag = 0.03)
#' bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 120)
#' basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
#' bins$X <- history_matrix(bins$left, basis, spikes)
#' train <- bins[bins$left < 60, ]
#' test <- bins[bins$left >= 60, ]
#' fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'            data = train)
#' held_out_score(fit, test)
#' @export
held_out_score <- function(fit, newdata) {
  check_fit(fit)
  kind <- fit_kind(fit)
  if (is.na(kind) || (kind == "poisson" && fit$family$link != "log")) {
    stop_arg("`fit` must be a Poisson fit with a log link or a binomial fit.")
  }
  if (!is.data.frame(newdata) || nrow(newdata) == 0L) {
    stop_arg("`newdata` must be a data frame with at least one row.")
  }
  y <- tryCatch(fit_response(fit, newdata), kelmora_argument_error = function(e) {
    stop_arg("`newdata` must hold the response of `fit`, one value per row.")
  })
  parts <- fit_linear_parts(fit, newdata)
  if (is.null(parts$offset)) {
    stop_arg("`newdata` must hold the variables of the offset of `fit`.")
  }
  eta <- parts$eta + parts$offset
  events <- sum(y)
  if (anyNA(eta) || anyNA(y) || any(y < 0) || events == 0) {
    stop_arg("`newdata` must have a response and a linear predictor without NA, and at least one event.")
  }
  if (kind == "poisson") {
    mu <- exp(eta)
    exposure <- sum(exp(parts$offset))
    constant <- events / exposure
    log_lik <- sum(stats::dpois(y, mu, log = TRUE))
    log_lik_constant <- sum(stats::dpois(y, constant * exp(parts$offset),
                                         log = TRUE))
  } else {
    if (any(y > 1)) {
      stop_arg("`newdata` must have a 0/1 response for a binomial fit.")
    }
    p <- fit$family$linkinv(eta)
    exposure <- length(y)
    constant <- events / exposure
    log_lik <- sum(stats::dbinom(y, 1L, p, log = TRUE))
    log_lik_constant <- sum(stats::dbinom(y, 1L, constant, log = TRUE))
  }
  structure(list(log_lik = log_lik, log_lik_constant = log_lik_constant,
                 constant = constant, events = events, exposure = exposure,
                 bits_per_event = (log_lik - log_lik_constant) /
                   (events * log(2)),
                 pseudo_r2 = 1 - log_lik / log_lik_constant,
                 rows = length(y), kind = kind),
            class = "kelmora_score")
}

#' @rdname held_out_score
#' @param x A `kelmora_score`.
#' @param ... Ignored.
#' @export
print.kelmora_score <- function(x, ...) {
  cat(sprintf("Held-out score on %d rows with %g events\n", x$rows,
              x$events))
  cat(sprintf("log-likelihood %.2f; constant %s %.4g: %.2f\n", x$log_lik,
              if (x$kind == "poisson") "rate" else "probability",
              x$constant, x$log_lik_constant))
  cat(sprintf("gain %.4f bits per event; McFadden's pseudo-R^2 %.4f\n",
              x$bits_per_event, x$pseudo_r2))
  invisible(x)
}
