#' Effects of a covariate held at chosen levels, against a reference level
#'
#' For a continuous-process term (a covariate's history, built with
#' `history_matrix(..., type = "continuous")`), the change of the linear
#' predictor when the covariate is held at each value of `at` over the whole
#' support of the filter rather than at `reference`, with its standard error
#' and pointwise band from the fit's covariance, and, where the link makes
#' one, the ratio of the mean response it stands for.
#'
#' A term whose design carries its mark (see [history_matrix()]) must have
#' been built with `basis` and from a covariate (`type = "continuous"`).
#'
#' The design is linear in the covariate, so the change is
#' `(at - reference)` times the overall effect of [filter_curve()]
#' (`delta * sum(B %*% beta)` over the grid rows), and its standard error
#' `abs(at - reference)` times the overall effect's. "Held over the support"
#' means at every observation from 1 to `nrow(basis$B)` grid steps before
#' the point; it makes no difference where the covariate is outside that
#' window, nor what the rest of the model holds, as long as it is the same
#' at both levels. The ratio is
#' \describe{
#'   \item{log link}{`exp(change)`, the ratio of the mean responses (rate
#'     ratio, relative risk), with the band `exp(lower)` to `exp(upper)`;}
#'   \item{logit link}{`exp(change)`, the odds ratio, with its band
#'     likewise;}
#'   \item{other links}{absent: the ratio of two means then depends on the
#'     rest of the linear predictor, not on the change alone. With an
#'     identity link the change is itself the difference of the means.}
#' }
#' The link is read from `family(fit)`; a fit without a family gets no
#' ratio.
#'
#' @inheritParams filter_curve
#' @param at The levels of the covariate, finite numbers.
#' @param reference The reference level, a single finite number.
#' @return A data frame of class `kelmora_exposure_effect`, one row per
#'   value of `at`, with the columns `at`, `estimate` (the change of the
#'   linear predictor), `se`, `lower` and `upper`, and for a log or logit
#'   link `ratio`, `ratio_lower` and `ratio_upper`. Its attributes hold
#'   `term`, `reference`, `level`, `link` and `ratio` (`"ratio"`,
#'   `"odds ratio"` or `NULL`). `plot()` draws the ratio (or the change)
#'   with its band as curves of the level, on a fine grid from the smallest
#'   to the largest of `at` and `reference` (the change is linear in the
#'   level, the ratio its exponential), with the values at `at` marked.
#' @seealso [filter_curve()] for the lag-response and the cumulative effect.
#' @examples
#' set.seed(4)
#' day <- 1:400
#' x <- as.vector(stats::filter(rnorm(400), 0.8, method = "recursive"))
#' daily <- lag_basis(max_lag = 5, delta = 1, df = 4)
#' S <- history_matrix(day, daily, x, type = "continuous")
#' y <- rpois(400, exp(1 + drop(S %*% c(0.2, 0.1, 0.05, 0))))
#' keep <- day > nrow(daily$B)
#' daily_fit <- glm(y ~ S, family = poisson, subset = keep)
#' effects <- exposure_effect(daily_fit, daily, "S", at = seq(-2, 2, 0.5))
#' effects
#' plot(effects)
#' @export
exposure_effect <- function(fit, basis, term, at, reference = 0,
                            level = 0.95) {
  check_lag_basis(basis)
  if (!(is.numeric(at) && length(at) >= 1L && all(is.finite(at)))) {
    stop_arg("`at` must be a non-empty vector of finite numbers.")
  }
  check_number(reference, "reference")
  term_fit <- fit_term(fit, basis, term, level)
  if (design_type(fit, term_fit$design, basis, default = "continuous") !=
      "continuous") {
    stop_arg(sprintf("`term` \"%s\" must be a continuous-process term (a covariate's history), not a point-process one.",
                     term))
  }
  overall <- overall_effect(basis, term_fit)
  difference <- as.vector(at) - reference
  estimate <- difference * overall[["estimate"]]
  se <- abs(difference) * overall[["se"]]
  effects <- data.frame(at = as.vector(at), estimate = estimate, se = se,
                        lower = estimate - term_fit$z * se,
                        upper = estimate + term_fit$z * se)
  link <- tryCatch(stats::family(fit)$link, error = function(e) NULL)
  if (!(is.character(link) && length(link) == 1L)) link <- NULL
  ratio <- if (identical(link, "log")) {
    "ratio"
  } else if (identical(link, "logit")) {
    "odds ratio"
  }
  if (!is.null(ratio)) {
    effects$ratio <- exp(effects$estimate)
    effects$ratio_lower <- exp(effects$lower)
    effects$ratio_upper <- exp(effects$upper)
  }
  structure(effects, class = c("kelmora_exposure_effect", "data.frame"),
            term = term, reference = reference, level = level, link = link,
            ratio = ratio, overall = overall)
}

#' @rdname exposure_effect
#' @param x A `kelmora_exposure_effect`.
#' @param digits Significant digits of the printed numbers.
#' @param ... Further arguments to [print.data.frame()] or
#'   [graphics::plot.default()].
#' @export
print.kelmora_exposure_effect <- function(x, digits = 4L, ...) {
  term <- attr(x, "term")
  if (is.null(term)) return(NextMethod())
  cat(sprintf("Effect of `%s` held at `at` over the support, against %g: change of the linear predictor%s, %g%% pointwise band:\n",
              term, attr(x, "reference"),
              if (is.null(attr(x, "ratio"))) "" else
                sprintf(" and %s of the mean response", attr(x, "ratio")),
              100 * attr(x, "level")))
  print(structure(x, class = "data.frame"), digits = digits, ...)
  invisible(x)
}

#' @rdname exposure_effect
#' @param ratio Draw the ratio (`TRUE`, the default when the fit's link
#'   gives one) or the change of the linear predictor (`FALSE`).
#' @param xlab,ylab,main Axis labels and title; by default they name the
#'   covariate, the reference level and what is drawn.
#' @param ylim Range of the vertical axis; by default the band's.
#' @export
plot.kelmora_exposure_effect <- function(x, ratio = !is.null(x$ratio),
                                         xlab = NULL, ylab = NULL,
                                         main = NULL, ylim = NULL, ...) {
  check_flag(ratio, "ratio")
  if (ratio && is.null(x$ratio)) {
    stop_arg("`ratio` must be FALSE: the fit's link gives no ratio.")
  }
  term <- attr(x, "term")
  reference <- attr(x, "reference")
  if (is.null(xlab)) xlab <- sprintf("%s held over the support", term)
  if (is.null(ylab)) {
    ylab <- if (ratio) {
      sprintf("%s against %s = %g", attr(x, "ratio"), term, reference)
    } else {
      sprintf("change of the linear predictor against %s = %g", term,
              reference)
    }
  }
  curve <- exposure_curve(x, ratio)
  marked <- if (ratio) x$ratio else x$estimate
  band_plot(curve$at, curve, xlab, ylab, main, ylim, NULL,
            if (ratio) 1 else 0, ...)
  graphics::abline(v = reference, col = "grey50", lty = 3)
  graphics::points(x$at, marked, pch = 19, cex = 0.6)
  invisible(x)
}

# The effect and its band on a fine grid over the range of `at` (and the
# reference, where the band closes): the change is linear in the level,
# so the ratio is exponential in it and its band is exp() of a band whose
# half-width grows as |at - reference|; straight lines between the `at`
# points would cross the reference away from a ratio of 1.
exposure_curve <- function(x, ratio, points = 201L) {
  reference <- attr(x, "reference")
  overall <- attr(x, "overall")
  z <- stats::qnorm((1 + attr(x, "level")) / 2)
  span <- range(x$at, reference)
  at <- sort(unique(c(seq(span[1L], span[2L], length.out = points),
                      x$at, reference)))
  estimate <- overall[["estimate"]] * (at - reference)
  se <- overall[["se"]] * abs(at - reference)
  curve <- data.frame(at = at, estimate = estimate,
                      lower = estimate - z * se, upper = estimate + z * se)
  if (ratio) curve[-1L] <- exp(curve[-1L])
  curve
}
