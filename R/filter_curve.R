#' The fitted filter on the lag grid, with pointwise bands
#'
#' Maps the coefficients of one history term of a fitted model back to the
#' filter they stand for: the estimate `B %*% beta` on `basis$lags`, its
#' standard error `sqrt(diag(B %*% V %*% t(B)))` and the pointwise
#' normal-theory band at `level`. Works with any fit that has `coef()` and
#' `vcov()` methods, such as [glm()], `mgcv::gam()` and `mgcv::bam()`; for
#' mgcv fits `vcov()` is the Bayesian posterior covariance, whose bands
#' account for the smoothing penalty.
#'
#' With binned counts and the design at the bins' left edges (see
#' [bin_events()]), an event read at grid lag `delta * r` from a left edge
#' lies at lags from about `delta * r` to `(r + 1) * delta` over the bin
#' whose count it explains, so the estimate at grid lag `delta * r` stands
#' for the filter around `(r + 1/2) * delta`. Compare it with a true
#' filter there (as the vignette does), or use bins short against the
#' filter's features.
#'
#' The filter is on the scale of the linear predictor: for a Poisson model
#' with a log link, `exp(estimate)` is the factor by which an event at that
#' lag multiplies the intensity.
#'
#' @section Selecting the term:
#' `term` names a design matrix of the model formula, as `X` in
#' `count ~ X + ...`, or one history of a [history_matrix()] of several.
#' glm and mgcv name the coefficients of a matrix term `X` by its column
#' names: `Xb1`, `Xb2`, ... for one history, `Xself:b1`, ...,
#' `Xother:b1`, ... for a named list of them. Each coefficient belongs to
#' the longest term of the model's formula (from `terms(fit)`) whose name
#' it starts with, so `"X"` never takes the coefficients of a term `X2`.
#' The term `"X"` selects all the coefficients of `X`; the history `"self"`
#' (or `"Xself"`) selects the coefficients `Xself:b1`, `Xself:b2`, ....
#' The selection must hold exactly one coefficient per basis column: a
#' `term` that matches none, or a design of several histories, or a term
#' built with a basis of more or fewer functions than `basis`, is an error.
#' For a fit without `terms()`, `term` is taken as the name of a design.
#'
#' @param fit A fitted model with `coef()` and `vcov()` methods.
#' @param basis The [lag_basis()] the design of the term was built with.
#' @param term The name of the term (see Selecting the term).
#' @param level Confidence level of the pointwise band, between 0 and 1.
#' @return A data frame of class `kelmora_filter_curve` with the columns
#'   `lag`, `estimate`, `se`, `lower` and `upper`, one row per grid lag;
#'   its attribute `level` holds `level`.
#' @examples
#' set.seed(3)
#' spikes <- simulate_point_process(duration = 200, baseline = log(20))
#' bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 200)
#' basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 5)
#' X <- history_matrix(bins$left, basis, spikes)
#' fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'            data = bins)
#' curve <- filter_curve(fit, basis, "X")
#' head(curve)
#' plot(curve, truth = function(lag) 0 * lag)
#' @export
filter_curve <- function(fit, basis, term, level = 0.95) {
  check_lag_basis(basis)
  if (!is.character(term) || length(term) != 1L || is.na(term) ||
      term == "") {
    stop_arg("`term` must be a single non-empty string.")
  }
  if (!(is.numeric(level) && length(level) == 1L && is.finite(level) &&
        level > 0 && level < 1)) {
    stop_arg("`level` must be a single number between 0 and 1.")
  }
  beta <- tryCatch(stats::coef(fit), error = function(e) NULL)
  V <- tryCatch(stats::vcov(fit), error = function(e) NULL)
  coefficient_names <- names(beta)
  if (!is.numeric(beta) || !is.matrix(V) ||
      !identical(dim(V), rep(length(beta), 2L))) {
    stop_arg("`fit` must be a fitted model with coef() and vcov() methods.")
  }
  if (is.null(coefficient_names)) {
    stop_arg("`fit` must have named coefficients.")
  }
  basis_names <- colnames(basis$B)
  chosen <- term_coefficients(coefficient_names, term, basis_names,
                              model_designs(fit))
  V <- V[chosen, chosen, drop = FALSE]
  beta <- beta[chosen]
  if (anyNA(beta)) {
    stop_arg(sprintf("`fit` has NA coefficients in term `%s` (aliased columns).", term))
  }
  B <- basis$B
  estimate <- as.vector(B %*% beta)
  se <- sqrt(pmax(rowSums((B %*% V) * B), 0))
  z <- stats::qnorm((1 + level) / 2)
  structure(data.frame(lag = basis$lags, estimate = estimate, se = se,
                       lower = estimate - z * se, upper = estimate + z * se),
            class = c("kelmora_filter_curve", "data.frame"), level = level,
            term = term)
}

# Index of the coefficient of each basis column in `coefficient_names`.
# Every coefficient is first assigned to the longest design matrix of the
# model whose name it starts with, so that term "X" never takes the
# columns of a design "X2" nor leaves some of its own columns out; the
# term's coefficients must then be exactly one per basis column.
term_coefficients <- function(coefficient_names, term, basis_names,
                              designs) {
  owned <- coefficient_owners(coefficient_names, designs)
  by_history <- which(owned$history == term |
                        paste0(owned$design, owned$history) == term)
  chosen <- if (term %in% designs || !length(by_history)) {
    # A design the model does not name (a fit without terms()) is found by
    # its name as a prefix.
    which(coefficient_owners(coefficient_names,
                             union(designs, term))$design == term)
  } else {
    by_history
  }
  columns <- owned$column[chosen]
  if (length(chosen) == length(basis_names) &&
      setequal(columns, basis_names) && !anyDuplicated(columns)) {
    return(chosen[match(basis_names, columns)])
  }
  stop_arg(sprintf(
    "`term` \"%s\" must match one coefficient per basis column (%d: %s), but matches %d; the coefficients are %s.",
    term, length(basis_names),
    paste0(term, utils::head(basis_names, 2L), collapse = ", "),
    length(chosen), paste(utils::head(coefficient_names, 6L), collapse = ", ")))
}

# For each coefficient name, the design it belongs to (the longest of
# `designs` it starts with, followed by a column name `bk` or by
# `<history>:bk`), the history within it ("" for none) and the column.
coefficient_owners <- function(coefficient_names, designs) {
  n <- length(coefficient_names)
  design <- history <- rep(NA_character_, n)
  column <- rep(NA_character_, n)
  has_column <- grepl("b[0-9]+$", coefficient_names, perl = TRUE)
  column[has_column] <- sub("^.*?(b[0-9]+)$", "\\1",
                            coefficient_names[has_column], perl = TRUE)
  for (d in designs[order(nchar(designs))]) {
    rest <- substring(coefficient_names, nchar(d) + 1L)
    plain <- has_column & rest == column
    named <- has_column & endsWith(rest, paste0(":", column)) &
      nchar(rest) > nchar(column) + 1L
    mine <- startsWith(coefficient_names, d) & (plain | named)
    design[mine] <- d
    history[mine & plain] <- ""
    history[mine & named] <- substr(rest, 1L, nchar(rest) - nchar(column) - 1L)[mine & named]
  }
  list(design = design, history = history, column = column)
}

# The names of the model's terms, which name its design matrices; none for
# a fit without terms().
model_designs <- function(fit) {
  model_terms <- tryCatch(stats::terms(fit), error = function(e) NULL)
  labels <- attr(model_terms, "term.labels")
  if (is.character(labels)) labels else character(0)
}

#' @rdname filter_curve
#' @param x A `kelmora_filter_curve`.
#' @param truth Optional true filter to overlay: a function of the lag, or
#'   a numeric vector with one value per lag.
#' @param xlab,ylab,main Axis labels and title.
#' @param legend_position Where the legend goes, as in [graphics::legend()], or
#'   `NULL` for none.
#' @param ylim Range of the vertical axis; by default the band's and the
#'   truth's.
#' @param ... Further arguments to [graphics::plot.default()].
#' @export
plot.kelmora_filter_curve <- function(x, truth = NULL, xlab = "lag",
                                      ylab = "filter (log intensity)",
                                      main = NULL,
                                      legend_position = "bottomright",
                                      ylim = NULL, ...) {
  true_values <- NULL
  if (is.function(truth)) {
    true_values <- truth(x$lag)
  } else if (!is.null(truth)) {
    true_values <- truth
  }
  if (!is.null(true_values) &&
      !(is.numeric(true_values) && length(true_values) == nrow(x))) {
    stop_arg("`truth` must be a function of the lag or a numeric vector with one value per lag.")
  }
  level <- attr(x, "level")
  graphics::plot(x$lag, x$estimate, type = "n", xlab = xlab, ylab = ylab,
                 main = main,
                 ylim = if (is.null(ylim)) {
                   range(x$lower, x$upper, true_values, finite = TRUE)
                 } else {
                   ylim
                 },
                 ...)
  graphics::polygon(c(x$lag, rev(x$lag)), c(x$lower, rev(x$upper)),
                    col = "grey85", border = NA)
  graphics::abline(h = 0, col = "grey50", lty = 3)
  graphics::lines(x$lag, x$estimate, lwd = 2)
  legend_text <- c("estimate", sprintf("%g%% pointwise band", 100 * level))
  legend_style <- list(lty = c(1, NA), lwd = c(2, NA), pch = c(NA, 15),
                       col = c("black", "grey85"))
  if (!is.null(true_values)) {
    graphics::lines(x$lag, true_values, lwd = 2, lty = 2, col = "firebrick")
    legend_text <- c(legend_text, "truth")
    legend_style <- Map(c, legend_style,
                        list(2, 2, NA, "firebrick"))
  }
  if (!is.null(legend_position)) {
    graphics::legend(legend_position, legend = legend_text,
                     lty = legend_style$lty, lwd = legend_style$lwd,
                     pch = legend_style$pch, col = legend_style$col,
                     pt.cex = 2, bty = "n")
  }
  invisible(x)
}
