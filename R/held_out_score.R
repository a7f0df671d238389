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
#' scores below 0. A binomial fit is scored on whole events, successes out
#' of trials: a 0/1 response (one trial a row), a proportion with the
#' trials as the prior `weights` of its call (read on `newdata`), or
#' `cbind(successes, failures)`; the constant is the share of trials with
#' an event, and `n` below counts successes. (The prior weights of a
#' Poisson fit change its estimate, not the events: the counts are scored
#' as they are.) For a negative binomial fit (from
#' [MASS::glm.nb()], or with the family [MASS::negative.binomial()],
#' [mgcv::nb()] or [mgcv::negbin()]; log link, the offset of the
#' exposure) the log-likelihood is that of the negative binomial with the
#' fit's means and its `theta`, and the constant is of the same family: the
#' same constant rate, with the `theta` that maximises its likelihood on
#' the new rows (`theta_constant`; with rows of equal exposure the pair is
#' the maximum-likelihood constant negative binomial), so that a model's
#' gain is not the mere modelling of overdispersion. A Poisson `against`
#' may be compared with a negative binomial `fit`, and the reverse: both
#' are likelihoods of the same counts. Quasi families have no likelihood,
#' and are refused. With \eqn{\ell}{l} the model's and
#' \eqn{\ell_0}{l0} the constant's log-likelihood (full Poisson or Bernoulli
#' log-likelihoods, with `log(count!)`) and `n` the number of events:
#' \itemize{
#'   \item `bits_per_event` is \eqn{(\ell - \ell_0) / (n \log 2)}{(l - l0) / (n log 2)},
#'     the gain in bits per event (or per spike) that neuroscience papers
#'     report;
#'   \item `pseudo_r2` is McFadden's \eqn{1 - \ell / \ell_0}{1 - l / l0}.
#' }
#'
#' @section Standard errors by blocks of time:
#' The rows are put in time order (by their column `left` or `point`, when
#' they have one, epoch by epoch when they have a column `epoch`, as
#' [time_rescaling()] orders them) and cut into `blocks` contiguous stretches of equal
#' exposure (equal numbers of trials for a binomial fit). With \eqn{D_b}{D_b}
#' the gain \eqn{\ell - \ell_0}{l - l0} of block `b`, \eqn{n_b}{n_b} its
#' events and \eqn{R} = `bits_per_event` \eqn{\times \log 2}{* log 2}, the
#' standard error is that of a ratio of block sums,
#' \deqn{se = \frac{1}{n \log 2} \sqrt{\frac{B}{B - 1} \sum_b (D_b - R n_b)^2},}{se = sqrt(B / (B - 1) * sum((D_b - R n_b)^2)) / (n log 2),}
#' with `B` blocks and the constant rate held at that of all the rows.
#' Blocks of time, not single rows, are the unit of resampling because the
#' rows of a history model are serially dependent: a bin's event shapes the
#' design of the bins after it, and a misfit (a slow drift of the rate, a
#' burst) spans many neighbouring rows, so row-wise errors would treat
#' thousands of correlated terms as independent and understate the error.
#' Blocks much longer than the filters' reach are nearly independent; 20
#' blocks leave 19 degrees of freedom.
#'
#' With `against`, another fit of the same response scored on the same
#' rows, `difference` is the gain of `fit` over `against` in bits per event
#' (its `bits_per_event` minus theirs), `difference_se` its standard error
#' by the same blocks (paired: the blocks' differences), and `p_value` the
#' two-sided p-value of that paired comparison, `difference /
#' difference_se` against a t distribution on `B - 1` degrees of freedom.
#'
#' @section Merged rows:
#' On rows merged by [compress_rows()] (recognised by their attribute
#' `merged_rows`), `bits_per_event` and `difference` are those of the rows
#' they were merged from, as merging changes only a constant of the
#' log-likelihood that cancels in the gain. The log-likelihoods and
#' `pseudo_r2` are given for the original rows, taken as rows of one
#' exposure per merged group with at most one event each (the 0/1 bins of
#' [bin_events()] at short widths): each merged row of `k` events over `m`
#' rows adds `log(k!) - k log(m)`. Where original rows held several events
#' (as [compress_rows()] records in its attribute `merged_counts`, or a
#' merged row holds more events than rows), that premise fails: both
#' log-likelihoods then exceed those of the original rows by the original
#' rows' sum of `log(count!)`, `pseudo_r2` is `NA`, and `print()` says so
#' (the gain is unaffected, the sum cancelling in it). Merged rows have
#' lost their time order, so `se`, `difference_se` and `p_value` are `NA`,
#' and `blocks` is `NA`: none was used. `logLik()` and `AIC()` of fits
#' made on merged rows compare only fits on the same merged rows (see
#' [compress_rows()]); these log-likelihoods, of the original rows, compare
#' across merges.
#'
#' @param fit A Poisson or negative binomial (log link) or binomial
#'   `glm()`, [MASS::glm.nb()], `mgcv::gam()` or `mgcv::bam()` fit.
#' @param newdata A data frame of new rows holding every variable of the
#'   fit: response, covariates, designs and offset (an `offset()` term of the
#'   formula or the `offset =` argument of the fitting call, both read on
#'   these rows).
#' @param against Optional: another fit of the same response, scored on the
#'   same rows, to compare `fit` with.
#' @param blocks The number of contiguous blocks of time for the standard
#'   errors, a whole number from 2 to the number of rows (by default 20, or
#'   the number of rows if fewer).
#' @return An object of class `kelmora_score`, a list with `log_lik`,
#'   `log_lik_constant`, `constant` (the constant rate per unit exposure, or
#'   probability per trial), `events`, `exposure` (the total exposure, or the
#'   number of trials), `bits_per_event`, `se`, `pseudo_r2`, `rows`,
#'   `blocks` and `merged` (whether `newdata` held merged rows); on merged
#'   rows also `original_rows` (the rows they were merged from), `several`
#'   (of those, the rows with several events) and `log_factorials` (their
#'   sum of `log(count!)`); for a negative binomial fit, also `theta` (the
#'   fit's) and `theta_constant` (the constant's); with `against`, also
#'   `difference`, `difference_se` and `p_value`. `print()` shows it.
#' @seealso [cross_validate()] and [compare_models()], which score fits on
#'   folds of their own rows.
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
#' flat <- glm(count ~ offset(log(binwidth)), family = poisson, data = train)
#' held_out_score(fit, test, against = flat)
#' @export
held_out_score <- function(fit, newdata, against = NULL, blocks = 20) {
  if (is.data.frame(newdata) && nrow(newdata) > 1L) {
    # The default asks for no more blocks than there are rows.
    if (missing(blocks)) blocks <- min(blocks, nrow(newdata))
    blocks <- check_whole(blocks, "blocks", 2, nrow(newdata))
  }
  rows <- score_rows(fit, newdata)
  if (rows$rows < 2L) {
    stop_arg("`newdata` must have at least two rows, to be cut into blocks.")
  }
  gain <- rows$log_lik - rows$log_lik_constant
  events <- sum(rows$y)
  score <- list(log_lik = sum(rows$log_lik) + rows$merged_constant,
                log_lik_constant = sum(rows$log_lik_constant) +
                  rows$merged_constant,
                constant = rows$constant, events = events,
                exposure = rows$exposure,
                bits_per_event = sum(gain) / (events * log(2)))
  score$pseudo_r2 <- 1 - score$log_lik / score$log_lik_constant
  block <- if (rows$merged) NULL else time_blocks(rows$weight, blocks)
  score$se <- block_ratio_se(gain, rows$y, block, blocks)
  if (!is.null(against)) {
    other <- tryCatch(score_rows(against, newdata),
                      kelmora_argument_error = function(e) {
                        stop_arg(gsub("`fit`", "`against`", conditionMessage(e),
                                      fixed = TRUE))
                      })
    # Poisson and negative binomial likelihoods are of the same counts.
    counts <- c("poisson", "negbin")
    if (!identical(other$y, rows$y) ||
        (other$kind != rows$kind &&
         !(other$kind %in% counts && rows$kind %in% counts))) {
      stop_arg("`against` must be a fit of the same family and response as `fit`, scored on the same rows.")
    }
    paired <- rows$log_lik - other$log_lik
    score$difference <- sum(paired) / (events * log(2))
    score$difference_se <- block_ratio_se(paired, rows$y, block, blocks)
    score$p_value <- 2 * stats::pt(-abs(score$difference / score$difference_se),
                                   blocks - 1)
  }
  score$rows <- rows$rows
  score$blocks <- if (rows$merged) NA_integer_ else blocks
  score$kind <- rows$kind
  score$merged <- rows$merged
  if (rows$merged) {
    score$original_rows <- rows$original_rows
    score$several <- rows$several
    score$log_factorials <- rows$log_factorials
    if (!rows$premise) score$pseudo_r2 <- NA_real_
  }
  if (!is.null(rows$nb)) {
    score$theta <- rows$nb$theta
    score$theta_constant <- rows$nb$theta_constant
  }
  structure(score, class = "kelmora_score")
}

# Each row's log-likelihood under the fit and under the constant rate of
# all the rows, in time order, with what the score needs besides.
score_rows <- function(fit, newdata) {
  check_fit(fit)
  kind <- check_family(fit, c("poisson", "negbin", "binomial"),
                       "a held-out score")
  if (kind != "binomial" && fit$family$link != "log") {
    stop_arg("`fit` must be a Poisson or negative binomial fit with a log link, or a binomial fit.")
  }
  if (!is.data.frame(newdata) || nrow(newdata) == 0L) {
    stop_arg("`newdata` must be a data frame with at least one row.")
  }
  merged_rows <- attr(newdata, "merged_rows")
  time_order <- epoch_time_order(newdata, "`newdata`")$order
  newdata <- newdata[time_order, , drop = FALSE]
  if (kind == "binomial") {
    outcome <- binomial_outcome(fit, newdata)
    y <- outcome$successes
  } else {
    y <- tryCatch(fit_response(fit, newdata), kelmora_argument_error = function(e) {
      stop_arg("`newdata` must hold the response of `fit`, one value per row.")
    })
  }
  if (is.numeric(newdata$left)) {
    newdata <- with_unit_inputs(fit, newdata, newdata$left)
  }
  check_fit_variables(fit, newdata, "newdata")
  parts <- fit_linear_parts(fit, newdata, "newdata")
  eta <- parts$eta + parts$offset
  events <- sum(y)
  if (anyNA(eta) || anyNA(y) || any(y < 0) || events == 0) {
    stop_arg("`newdata` must have a response and a linear predictor without NA, and at least one event.")
  }
  if (kind == "poisson") {
    weight <- exp(parts$offset)
    exposure <- sum(weight)
    constant <- events / exposure
    log_lik <- stats::dpois(y, exp(eta), log = TRUE)
    log_lik_constant <- stats::dpois(y, constant * weight, log = TRUE)
  } else if (kind == "negbin") {
    weight <- exp(parts$offset)
    exposure <- sum(weight)
    constant <- events / exposure
    theta <- fit_theta(fit)
    log_lik <- stats::dnbinom(y, size = theta, mu = exp(eta), log = TRUE)
    null_theta <- constant_theta(y, constant * weight)
    log_lik_constant <- stats::dnbinom(y, size = null_theta,
                                       mu = constant * weight, log = TRUE)
  } else {
    # Whole events: `y` successes out of `weight` trials in each row.
    weight <- outcome$trials
    exposure <- sum(weight)
    constant <- events / exposure
    log_lik <- stats::dbinom(y, weight, fit$family$linkinv(eta), log = TRUE)
    log_lik_constant <- stats::dbinom(y, weight, constant, log = TRUE)
  }
  # Merging k events of m rows of one exposure replaced their terms
  # k log(x / m) - sum(log(y_i!)) = k log(x / m) by k log(x) - log(k!);
  # adding log(k!) - k log(m) gives back the original rows' values.
  merged <- !is.null(merged_rows)
  merged_constant <- 0
  premise <- TRUE
  if (merged) {
    if (kind != "poisson" || !is.numeric(merged_rows) ||
        max(merged_rows) != length(y)) {
      stop_arg("`newdata` holds merged rows (compress_rows()) that a score cannot read; give the rows as compress_rows() returned them.")
    }
    m <- tabulate(merged_rows, nbins = length(y))[time_order]
    counts <- attr(newdata, "merged_counts")
    several <- if (is.null(counts)) NA_real_ else counts[["several"]]
    # Rows of several events each are known from compress_rows()'s record;
    # without it, only where a merged row holds more events than rows.
    premise <- all(y <= m) && !isTRUE(several > 0)
    merged_constant <- sum(lgamma(y + 1) - y * log(m))
  }
  if (kind == "negbin") {
    nb <- list(theta = theta, theta_constant = null_theta)
  } else {
    nb <- NULL
  }
  list(y = y, log_lik = log_lik, log_lik_constant = log_lik_constant,
       nb = nb,
       weight = weight, exposure = exposure, constant = constant,
       rows = length(y), kind = kind, merged = merged,
       merged_constant = merged_constant, premise = premise,
       original_rows = if (merged) length(merged_rows),
       several = if (merged) several,
       log_factorials = if (merged && !is.null(counts)) counts[["log_factorials"]])
}

# The theta of the constant-rate negative binomial of the counts `y` with
# the means `mu`: its maximum-likelihood value, on a log scale bounded
# where the law is Poisson to the precision of a double's likelihood
# (theta 1e8) or overdispersed beyond any count series (1e-4).
constant_theta <- function(y, mu) {
  minus_log_lik <- function(log_theta) {
    -sum(stats::dnbinom(y, size = exp(log_theta), mu = mu, log = TRUE))
  }
  exp(stats::optimize(minus_log_lik, c(log(1e-4), log(1e8)),
                      tol = 1e-10)$minimum)
}

# The events of a binomial fit on the rows of `data`, as whole numbers of
# successes out of trials: a 0/1 response (one trial a row), a proportion
# with the prior weights of the fitting call as its trials, or the matrix
# cbind(successes, failures). The weights are read on `data`, as the
# fitting call read them on its rows. A proportion that is no whole number
# of successes out of its trials has no binomial likelihood, and is refused.
binomial_outcome <- function(fit, data, weights_call = fit$call$weights) {
  model_formula <- stats::formula(fit)
  env <- environment(model_formula)
  y <- tryCatch(eval(model_formula[[2L]], data, env), error = function(e) NULL)
  n <- nrow(data)
  if (is.factor(y)) y <- as.integer(y != levels(y)[1L])
  if (is.logical(y)) y <- as.integer(y)
  if (is.matrix(y) && is.numeric(y) && ncol(y) == 2L && nrow(y) == n) {
    successes <- as.vector(y[, 1L])
    trials <- as.vector(rowSums(y))
  } else if (is.numeric(y) && is.null(dim(y)) && length(y) == n) {
    trials <- rep(1, n)
    if (!is.null(weights_call)) {
      trials <- tryCatch(eval(weights_call, data, env), error = function(e) NULL)
      if (!is.numeric(trials) || length(trials) != n) {
        stop_arg(sprintf("`newdata` must hold the prior weights of `fit` (`%s`, the trials of each row), one value per row.",
                         paste(deparse(weights_call), collapse = " ")))
      }
      trials <- as.vector(trials)
    }
    successes <- y * trials
  } else {
    stop_arg("`newdata` must hold the response of `fit`: one value per row, or the two columns of cbind(successes, failures).")
  }
  whole <- function(x) all(abs(x - round(x)) <= 1e-8 * pmax(1, abs(x)))
  if (anyNA(successes) || anyNA(trials) || any(trials < 0) ||
      any(successes < 0) || any(successes > trials) ||
      !whole(trials) || !whole(successes)) {
    stop_arg(if (is.null(weights_call)) {
      "`newdata` must have a 0/1 response for a binomial fit, or whole numbers of successes out of trials (cbind(successes, failures), or proportions with the trials as `weights`)."
    } else {
      "`newdata` must have whole numbers of successes out of trials for a binomial fit: each proportion times its prior weight a whole number of events."
    })
  }
  # One trial a row: the response as it is, and a whole number of rows.
  if (is.null(dim(y)) && is.null(weights_call)) {
    return(list(successes = as.vector(y), trials = rep(1L, n)))
  }
  list(successes = round(successes), trials = round(trials))
}

# The block (1 to `blocks`) of each time-ordered row: contiguous stretches
# of equal shares of the total weight (exposure), each row in the block
# where its stretch starts, and every block holding a row.
time_blocks <- function(weight, blocks) {
  n <- length(weight)
  start <- c(0, cumsum(weight)[-n]) / sum(weight)
  block <- pmin(floor(start * blocks) + 1, blocks)
  # Uneven exposures could leave a block empty; equal rows then.
  if (length(unique(block)) < blocks) {
    block <- floor((seq_len(n) - 1) * blocks / n) + 1
  }
  block
}

# The standard error of sum(value) / (sum(y) log 2) from the sums of
# `value` and `y` over the blocks, as a ratio estimator; NA without blocks.
block_ratio_se <- function(value, y, block, blocks) {
  if (is.null(block)) return(NA_real_)
  d <- as.vector(rowsum(value, block, reorder = TRUE))
  k <- as.vector(rowsum(as.double(y), block, reorder = TRUE))
  ratio <- sum(d) / sum(k)
  sqrt(blocks / (blocks - 1) * sum((d - ratio * k)^2)) / (sum(k) * log(2))
}

#' @rdname held_out_score
#' @param x A `kelmora_score`.
#' @param ... Ignored.
#' @export
print.kelmora_score <- function(x, ...) {
  merged <- isTRUE(x$merged)
  cat(if (merged) {
    sprintf("Held-out score on %d merged rows (compress_rows() of %d rows) with %g events\n",
            x$rows, x$original_rows, x$events)
  } else {
    sprintf("Held-out score on %d rows with %g events\n", x$rows, x$events)
  })
  cat(sprintf("log-likelihood %.2f; constant %s %.4g: %.2f%s\n", x$log_lik,
              if (x$kind == "binomial") "probability" else "rate",
              x$constant, x$log_lik_constant,
              if (merged) sprintf(" (of the %d original rows, each taken with at most one event)",
                                  x$original_rows) else ""))
  if (!is.null(x$theta)) {
    cat(sprintf("negative binomial: theta %.4g (the fit's); the constant's theta %.4g (of greatest likelihood on these rows)\n",
                x$theta, x$theta_constant))
  }
  several <- merged && isTRUE(x$several > 0)
  if (several) {
    cat(sprintf("%d original rows held several events: both log-likelihoods exceed the original rows' by their sum of log(count!)%s, and McFadden's pseudo-R^2 is not given\n",
                x$several,
                if (is.null(x$log_factorials)) "" else
                  sprintf(", %.4g", x$log_factorials)))
  }
  cat(sprintf("gain %.4f bits per event (%s)%s\n", x$bits_per_event,
              if (merged) "no standard error: merged rows have no time order to cut into blocks" else
                sprintf("se %.4f, %d blocks", x$se, x$blocks),
              if (is.na(x$pseudo_r2)) "" else
                sprintf("; McFadden's pseudo-R^2 %.4f", x$pseudo_r2)))
  if (!is.null(x$difference)) {
    cat(sprintf("over `against`: %+.4f bits per event%s\n", x$difference,
                if (merged) "" else sprintf(" (se %.4f), paired p-value %s",
                                            x$difference_se,
                                            format.pval(x$p_value, digits = 3))))
  }
  if (merged) {
    cat("logLik() and AIC() of fits made on merged rows hold a constant of how the rows merged: compare those only between fits on the same merged rows (the gain here is that of the original rows).\n")
  }
  invisible(x)
}
