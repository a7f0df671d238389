#' Blocked cross-validation of a fit, and candidate fits side by side
#'
#' `cross_validate()` refits the fit's own call `folds` times, each time on
#' all its rows but one contiguous block of them in time order, and scores
#' each refit on the block left out with [held_out_score()]: the gain over
#' that block's constant rate, in bits per event. `compare_models()` scores
#' several candidate fits on the same folds (or the same held-out rows) and
#' ranks them, with the difference of each to the best and its standard
#' error.
#'
#' The rows are those of the fit (or `data`), put in time order as
#' [time_rescaling()] orders them (by their column `left` or `point`, epoch
#' by epoch), and cut into `folds`
#' contiguous blocks of (nearly) equal numbers of rows. The rows keep their
#' designs as built from the whole recording, so that no fold sees a
#' history truncated at a fold's edge: leaving a block out only removes its
#' rows from the likelihood. When the rows have a column `epoch` (trials),
#' the folds are made of whole epochs, contiguous in time order, and there
#' must be at least `folds` epochs.
#'
#' Each refit is the fit's call with `data` replaced by the rows kept,
#' evaluated in the environment that `cross_validate()` is called from
#' (where variables of the call, such as a `paraPen` list, and the fit's
#' data are looked up, as mgcv keeps only their names), so it works alike
#' for `glm()`, `mgcv::gam()` and `mgcv::bam()`; from elsewhere, give the
#' rows as `data`. A fit made on merged rows
#' ([compress_rows()]) has lost their time order: give the time-ordered
#' rows as `data` (its refits are then made on those rows). Prior weights
#' of the call (a column, or an expression of the whole rows such as
#' `weights = rep(2, n)`) are read on the whole rows and follow each row
#' into its fold. A unit of a network from [fit_network()] keeps no call and
#' is refused: score it with [held_out_score()].
#'
#' Blocks of time are the unit because the rows of a history model are
#' serially dependent (see [held_out_score()]): folds of scattered rows
#' would let each held-out row's neighbours, which share its history, into
#' the training rows.
#'
#' @param fit A Poisson or negative binomial (log link) or binomial
#'   `glm()`, [MASS::glm.nb()], `mgcv::gam()` or `mgcv::bam()` fit whose
#'   call can be evaluated again (a negative binomial refit estimates its
#'   own `theta` on the rows kept, and is scored with it).
#' @param folds The number of folds, a whole number from 2 to the number of
#'   rows (or of epochs).
#' @param data Optional data frame of the rows to cross-validate on, in
#'   place of the fit's own; it must hold every variable of the fit.
#' @return `cross_validate()`: an object of class `kelmora_cv`, a list with
#'   `folds` (a data frame with one row per fold: `fold`, `rows`, `events`,
#'   `bits_per_event` and `log_lik`), `mean` (the mean of the folds'
#'   `bits_per_event`) and `se` (their standard deviation over
#'   `sqrt(folds)`); `print()` shows it.
#' @examples
#' set.seed(7)
#' spikes <- simulate_point_process(60, log(20),
#'                                  filter = function(lag) -3 * exp(-lag / 0.005),
#'                                  max_lag = 0.03)
#' bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 60)
#' basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
#' bins$X <- history_matrix(bins$left, basis, spikes)
#' fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
#' flat <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
#' cross_validate(fit, folds = 4)
#' compare_models(history = fit, flat = flat, folds = 4)
#' @export
cross_validate <- function(fit, folds = 5, data = NULL) {
  refit_folds(fit, folds, data, parent.frame())
}

# The cross-validation of `fit`, whose call is evaluated again in a child
# of `env`, the frame of the user's call.
refit_folds <- function(fit, folds, data, env) {
  check_fit(fit)
  # Before any refit: the folds are scored by their likelihood.
  check_family(fit, c("poisson", "negbin", "binomial"), "cross-validation")
  if (inherits(fit, "kelmora_unit_fit")) {
    stop_arg("`fit` is a unit of a network from fit_network(), which keeps no call to refit on folds: score it on held-out rows with held_out_score(), or fit the network on part of the recording (`from`, `to`) and score the rest.")
  }
  refit_call <- fit$call
  if (is.null(refit_call)) stop_arg("`fit` must keep its call to be refitted.")
  rows <- cv_rows(fit, data, env)
  fold <- cv_folds(rows, folds)
  folds <- max(fold)
  y <- if (identical(fit_kind(fit), "binomial")) {
    weights_call <- if (!is.null(fit$call$weights)) as.name(cv_weights_column)
    renaming_argument(binomial_outcome(fit, rows, weights_call)$successes,
                      "`newdata`", "`data`")
  } else {
    fit_response(fit, rows)
  }
  empty <- which(as.vector(rowsum(as.double(y), fold, reorder = TRUE)) == 0)
  if (length(empty)) {
    stop_arg(sprintf("`folds` must leave an event in every fold; fold %d of %d has none.",
                     empty[1L], folds))
  }
  env <- new.env(parent = env)
  # A subset indexes the whole rows, not a fold's.
  if (!is.null(refit_call$subset)) {
    stop_arg("`fit` was made with `subset`, which cannot be applied to a fold's rows; fit the rows it keeps without it.")
  }
  refit_call$data <- quote(.kelmora_rows)
  # The prior weights travel with their rows (see cv_rows()).
  if (!is.null(refit_call$weights)) {
    refit_call$weights <- as.name(cv_weights_column)
  }
  table <- data.frame(fold = seq_len(folds), rows = 0L, events = 0,
                      bits_per_event = 0, log_lik = 0)
  for (k in seq_len(folds)) {
    kept <- fold != k
    assign(".kelmora_rows", rows[kept, , drop = FALSE], envir = env)
    refit <- eval(refit_call, env)
    score <- held_out_score(refit, rows[!kept, , drop = FALSE], blocks = 2)
    table$rows[k] <- score$rows
    table$events[k] <- score$events
    table$bits_per_event[k] <- score$bits_per_event
    table$log_lik[k] <- score$log_lik
  }
  structure(list(folds = table, mean = mean(table$bits_per_event),
                 se = stats::sd(table$bits_per_event) / sqrt(folds)),
            class = "kelmora_cv")
}

# The fit's rows (or `data`) in time order.
cv_rows <- function(fit, data, env) {
  if (is.null(data)) {
    # mgcv keeps the name of the data, not the data, and gives its formula
    # the global environment: the name is looked up where the user calls.
    data <- fit_data_by_call(fit, env)
    if (is.null(data)) {
      stop_arg("`fit` keeps no data that can be found again; give its rows as `data`.")
    }
    if (!is.null(attr(data, "merged_rows"))) {
      stop_arg("`fit` was made on merged rows (compress_rows()); give its time-ordered rows as `data`.")
    }
  } else {
    if (!is.data.frame(data)) stop_arg("`data` must be a data frame.")
    if (!is.null(attr(data, "merged_rows"))) {
      stop_arg("`data` holds merged rows (compress_rows()); give the time-ordered rows they were merged from.")
    }
    check_fit_variables(fit, data, "data")
  }
  # Prior weights given as an expression of the whole rows (weights =
  # rep(2, n), or a vector beside the data) are read on them, in their
  # order, and kept as a column, so that each fold's refit and score take
  # the weights of its own rows.
  weights_call <- fit$call$weights
  if (!is.null(weights_call)) {
    weights <- tryCatch(eval(weights_call, data, env), error = function(e) NULL)
    if (!is.numeric(weights) || !(length(weights) %in% c(1L, nrow(data)))) {
      stop_arg(sprintf("`fit`'s prior weights (`%s`) must give one value per row of its data to be cross-validated.",
                       paste(deparse(weights_call), collapse = " ")))
    }
    data[[cv_weights_column]] <- rep_len(as.vector(weights), nrow(data))
  }
  data[epoch_time_order(data, "`data`")$order, , drop = FALSE]
}

cv_weights_column <- ".kelmora_weights"

# The fold of each time-ordered row: contiguous blocks of rows, or of whole
# epochs when the rows have a column `epoch`. This is the one place where
# folds are made, for cross_validate() and compare_models() alike.
cv_folds <- function(rows, folds) {
  epoch <- rows[["epoch"]]
  if (!is.null(epoch) && is.null(dim(epoch))) {
    units <- match(epoch, unique(epoch))
    what <- "epochs"
  } else {
    units <- seq_len(nrow(rows))
    what <- "rows"
  }
  n <- max(c(0L, units))
  if (n < 2L) stop_arg(sprintf("`data` must have at least 2 %s to cross-validate.", what))
  folds <- check_whole(folds, "folds", 2, n)
  as.integer(floor((units - 1) * folds / n) + 1)
}

#' @rdname cross_validate
#' @param x A `kelmora_cv`.
#' @param ... For `compare_models()`, the candidate fits, named (or named
#'   after the expressions given); ignored by `print()`.
#' @export
print.kelmora_cv <- function(x, ...) {
  cat(sprintf("Cross-validation on %d blocked folds of %d rows with %g events\n",
              nrow(x$folds), sum(x$folds$rows), sum(x$folds$events)))
  cat(sprintf("held-out gain %.4f bits per event (se %.4f over folds)\n",
              x$mean, x$se))
  invisible(x)
}

#' @rdname cross_validate
#' @param newdata For `compare_models()`: held-out rows to score every fit
#'   on with [held_out_score()] instead of cross-validating.
#' @param blocks For `compare_models()` with `newdata`: the blocks of time
#'   of the standard errors (see [held_out_score()]).
#' @return `compare_models()`: a data frame with one row per fit, best
#'   first: `model`, `bits_per_event` (the mean over the folds, or the
#'   held-out score), `se`, `difference` (to the best, 0 or below) and
#'   `difference_se` (paired: from the folds' differences, or the blocks'
#'   of the held-out rows). The best fit is the one of the highest
#'   held-out log-likelihood, and `difference` is the difference of
#'   log-likelihoods in bits per event: for fits of one family, the
#'   difference of their `bits_per_event`. Fits of different families
#'   (Poisson and negative binomial) are each scored against the constant
#'   of their own family (see [held_out_score()]), so their
#'   `bits_per_event` do not rank them: `difference` does. With folds, every fit is refitted on the same
#'   folds, so all the fits must be made on the same rows.
#' @export
compare_models <- function(..., folds = 5, data = NULL, newdata = NULL,
                           blocks = 20) {
  fits <- list(...)
  if (!length(fits)) stop_arg("`...` must hold at least one fit.")
  labels <- names(fits)
  expressions <- vapply(as.list(substitute(list(...)))[-1L],
                        function(e) paste(deparse(e, width.cutoff = 500L), collapse = " "), "")
  if (is.null(labels)) labels <- expressions
  labels[labels == ""] <- expressions[labels == ""]
  for (i in seq_along(fits)) {
    renaming_argument(check_fit(fits[[i]]), "`fit`",
                      sprintf("`%s`", labels[i]))
  }
  if (!is.null(newdata)) {
    if (missing(blocks) && is.data.frame(newdata)) {
      blocks <- min(blocks, max(2L, nrow(newdata)))
    }
    scores <- lapply(fits, held_out_score, newdata = newdata, blocks = blocks)
    bits <- vapply(scores, function(s) s$bits_per_event, 0)
    se <- vapply(scores, function(s) s$se, 0)
    log_lik <- vapply(scores, function(s) s$log_lik, 0)
    best <- which.max(log_lik)
    difference <- (log_lik - log_lik[best]) /
      (scores[[best]]$events * log(2))
    difference_se <- vapply(seq_along(fits), function(i) {
      if (i == best) return(0)
      held_out_score(fits[[i]], newdata, against = fits[[best]],
                     blocks = blocks)$difference_se
    }, 0)
  } else {
    env <- parent.frame()
    runs <- lapply(fits, refit_folds, folds = folds, data = data, env = env)
    sizes <- lapply(runs, function(r) r$folds$rows)
    if (length(unique(sizes)) > 1L) {
      stop_arg("`...` must be fits made on the same rows, to be refitted on the same folds.")
    }
    per_fold <- function(field) {
      matrix(vapply(runs, function(r) r$folds[[field]],
                    double(nrow(runs[[1L]]$folds))), ncol = length(fits))
    }
    bits <- colMeans(per_fold("bits_per_event"))
    se <- vapply(runs, function(r) r$se, 0)
    # Each fold's log-likelihood in bits per event of the fold: fits of one
    # family differ by it as by their gains; fits of different families
    # (whose constants differ) only by it.
    fold_bits <- per_fold("log_lik") / (runs[[1L]]$folds$events * log(2))
    score <- colMeans(fold_bits)
    best <- which.max(score)
    difference <- score - score[best]
    difference_se <- apply(fold_bits - fold_bits[, best], 2L, stats::sd) /
      sqrt(nrow(fold_bits))
  }
  table <- data.frame(model = labels, bits_per_event = unname(bits),
                      se = unname(se), difference = unname(difference),
                      difference_se = unname(difference_se),
                      stringsAsFactors = FALSE)
  table <- table[order(-table$difference), , drop = FALSE]
  row.names(table) <- NULL
  table
}
