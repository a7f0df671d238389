#' @export
vcov.kelmora_unit_fit <- function(object, ...) object$Vp

#' @export
predict.kelmora_unit_fit <- function(object, newdata = NULL,
                                     type = c("link", "response"), ...) {
  type <- check_choice(type, c("link", "response"), "type")
  eta <- if (is.null(newdata)) {
    log(object$fitted.values)
  } else {
    if (is.data.frame(newdata) && is.numeric(newdata$left)) {
      newdata <- with_unit_inputs(object, newdata, newdata$left)
    }
    parts <- fit_linear_parts(object, newdata, "newdata", "object")
    parts$eta + parts$offset
  }
  if (type == "response") exp(eta) else eta
}

#' @export
print.kelmora_unit_fit <- function(x, ...) {
  cat(sprintf("Penalised Poisson fit of one unit on %d histories (%s), %d rows; REML from the %s start%s.\n",
              length(x$partners), paste(x$partners, collapse = ", "),
              length(x$y), x$start,
              if (abs(diff(x$reml_starts)) > 1e-6 * (1 + abs(x$reml))) {
                sprintf(" (the other start reached a REML score %.3g worse)",
                        abs(diff(x$reml_starts)))
              } else ""))
  invisible(x)
}

#' @rdname fit_network
#' @param x A `kelmora_network`.
#' @param fdr The false-discovery rate of the couplings `print()` lists and
#'   `plot()` marks: those whose `q_value` is below it.
#' @param digits Significant digits of the printed table.
#' @param top The number of called couplings `print()` lists, those of
#'   smallest p-value (by default 20; `Inf` for all).
#' @details `print()` lists the couplings (filters between two units) whose
#'   Benjamini-Hochberg q-value is below `fdr`, smallest p-value first, at
#'   most `top` of them: the receiving and the sending unit, the
#'   whole-filter test, whether the filter's largest value is excitatory or
#'   inhibitory, its lag and its `factor`, the factor by which one event
#'   then multiplies the intensity. Its header counts the couplings fitted
#'   and those of the network, over which the q-values are taken (with
#'   `partners`, the couplings left out count with p-value 1); a summary
#'   line counts the called couplings by sign and names the units that
#'   receive and send most of them.
#' @export
print.kelmora_network <- function(x, fdr = 0.05, digits = 3, top = 20, ...) {
  check_fdr(fdr)
  if (!(is.numeric(top) && length(top) == 1L && !is.na(top) && top >= 0)) {
    stop_arg("`top` must be a single number of couplings, 0 or more (Inf for all).")
  }
  K <- length(x$units)
  cat(sprintf("Network of %d unit%s, %d filter%s fitted (penalised IRLS, REML)%s; %g%% pointwise bands.\n",
              K, if (K > 1L) "s" else "", nrow(x$couplings),
              if (nrow(x$couplings) > 1L) "s" else "",
              if (x$select) " with selection" else "", 100 * x$level))
  inputs <- x$inputs
  if (!is.null(inputs)) {
    shared <- c(if (!is.null(inputs$covariates)) {
      sprintf("covariates %s", paste(colnames(inputs$covariates), collapse = ", "))
    }, if (length(inputs$stimuli)) {
      sprintf("stimuli %s", paste(names(inputs$stimuli), collapse = ", "))
    }, if (!is.null(inputs$baseline)) {
      sprintf("a smooth baseline (%d df)", length(inputs$baseline$names))
    })
    cat(sprintf("Shared inputs in every unit's model: %s.\n",
                paste(shared, collapse = "; ")))
  }
  stuck <- unconverged_units(x$fits)
  if (length(stuck)) {
    cat(sprintf("Not converged: %s.\n", unit_list(stuck)))
  }
  couplings <- x$couplings
  coupling <- couplings$to != couplings$from
  called <- couplings[coupling & couplings$q_value < fdr, , drop = FALSE]
  called <- called[order(called$p_value), , drop = FALSE]
  fitted <- sum(coupling)
  possible <- K * (K - 1L)
  family <- if (fitted == possible) {
    sprintf("%d tested", fitted)
  } else {
    sprintf("%d fitted and tested; q-values over all %d couplings of the network, the %d not fitted at p-value 1",
            fitted, possible, possible - fitted)
  }
  if (!nrow(called)) {
    cat(sprintf("No coupling at a false-discovery rate of %g (%s).\n",
                fdr, family))
    return(invisible(x))
  }
  cat(sprintf("Couplings at a false-discovery rate of %g: %d called (%s).\n",
              fdr, nrow(called), family))
  signs <- table(factor(called$effect, c("excitatory", "inhibitory")))
  most <- function(units) {
    counts <- sort(table(units), decreasing = TRUE)
    counts <- counts[counts == counts[1L]]
    sprintf("%s (%d)", paste(utils::head(names(counts), 3L), collapse = ", "),
            counts[[1L]])
  }
  cat(sprintf("Summary: %d excitatory, %d inhibitory; most received by %s, most sent by %s.\n",
              signs[["excitatory"]], signs[["inhibitory"]], most(called$to),
              most(called$from)))
  shown <- utils::head(called, min(nrow(called), top))
  if (nrow(shown)) {
    print(shown[, c("to", "from", "statistic", "rank", "p_value", "q_value",
                    "effect", "peak_lag", "factor")],
          digits = digits, row.names = FALSE)
  }
  if (nrow(shown) < nrow(called)) {
    cat(sprintf("... and %d more (print(x, top = Inf) lists them all).\n",
                nrow(called) - nrow(shown)))
  }
  invisible(x)
}

check_fdr <- function(fdr) {
  if (!(is.numeric(fdr) && length(fdr) == 1L && !is.na(fdr) && fdr > 0 &&
        fdr <= 1)) {
    stop_arg("`fdr` must be a single number in (0, 1].")
  }
}

#' @rdname fit_network
#' @param truth Optional true filters to overlay: a list-matrix of the
#'   shape of `curves` holding functions of the lag or `NULL`.
#' @param ylim Common range of the vertical axes; by default that of all
#'   the drawn panels' bands and of the truth.
#' @param units With `plot()`, the units to draw (names, by default all):
#'   the grid of the filters among them.
#' @details `plot()` draws the grid of filters, one panel per pair, rows
#'   the receiving unit and columns the sending one, all on one vertical
#'   scale so that the strong effects stand out: the estimate with its band,
#'   red for a coupling called at `fdr` whose largest value is excitatory,
#'   blue for one whose largest value is inhibitory (a filter with both
#'   parts takes the colour of the larger in size), grey elsewhere and for
#'   the self filters. It returns `x` invisibly.
#' @export
plot.kelmora_network <- function(x, truth = NULL, ylim = NULL, fdr = 0.05,
                                 units = x$units, ...) {
  check_fdr(fdr)
  K <- length(x$units)
  if (!is.null(truth) &&
      !(is.list(truth) && identical(dim(truth), c(K, K)) &&
        all(vapply(truth, function(f) is.null(f) || is.function(f), NA)))) {
    stop_arg("`truth` must be a list-matrix of the shape of `curves` holding functions of the lag or NULL.")
  }
  if (!is.character(units) || !length(units) || anyNA(units) ||
      anyDuplicated(units) || !all(units %in% x$units)) {
    stop_arg("`units` must name units of the network, each once.")
  }
  shown <- match(units, x$units)
  curves <- x$curves[shown, shown, drop = FALSE]
  truth_values <- function(i, j) {
    f <- if (!is.null(truth)) truth[[shown[i], shown[j]]]
    if (is.null(f)) NULL else f(curves[[i, j]]$lag)
  }
  n <- length(shown)
  if (is.null(ylim)) {
    ylim <- range(unlist(lapply(seq_len(n), function(i) {
      lapply(seq_len(n), function(j) {
        c(curves[[i, j]]$lower, curves[[i, j]]$upper, truth_values(i, j))
      })
    })), 0, finite = TRUE)
  }
  effect <- network_marks(x, fdr)[shown, shown, drop = FALSE]
  colours <- c(excitatory = "firebrick", inhibitory = "steelblue",
               none = "grey45")
  op <- graphics::par(mfrow = c(n, n), mar = c(0.4, 0.4, 0.4, 0.4),
                      oma = c(4, 6, 3, 1), mgp = c(2, 0.5, 0), tcl = -0.3)
  on.exit(graphics::par(op))
  for (i in seq_len(n)) for (j in seq_len(n)) {
    curve <- curves[[i, j]]
    colour <- colours[[effect[i, j]]]
    graphics::plot(curve$lag, curve$estimate, type = "n", ylim = ylim,
                   axes = FALSE, xlab = "", ylab = "", ...)
    graphics::polygon(c(curve$lag, rev(curve$lag)),
                      c(curve$lower, rev(curve$upper)),
                      col = grDevices::adjustcolor(colour, alpha.f = 0.25),
                      border = NA)
    graphics::abline(h = 0, col = "grey50", lty = 3)
    graphics::lines(curve$lag, curve$estimate, col = colour, lwd = 2)
    true_values <- truth_values(i, j)
    if (!is.null(true_values)) {
      graphics::lines(curve$lag, true_values, lty = 2)
    }
    graphics::box(col = if (effect[i, j] == "none") "grey80" else colour)
    if (i == n) graphics::axis(1)
    if (j == 1L) graphics::axis(2, las = 1)
    if (i == 1L) graphics::mtext(units[j], side = 3, line = 0.5, cex = 0.8)
    if (j == 1L) graphics::mtext(units[i], side = 2, line = 3, cex = 0.8)
  }
  graphics::mtext("lag (sending unit in columns)", side = 1, line = 2.5,
                  outer = TRUE)
  graphics::mtext("receiving unit (rows): filter, log intensity", side = 2,
                  line = 4.5, outer = TRUE)
  invisible(x)
}

# "excitatory" or "inhibitory" for each coupling called at `fdr` (by the sign
# of its largest value in size), "none" elsewhere.
network_marks <- function(x, fdr) {
  units <- x$units
  effect <- matrix("none", length(units), length(units),
                   dimnames = list(units, units))
  table <- x$couplings
  called <- table[table$to != table$from & table$q_value < fdr, ,
                  drop = FALSE]
  effect[cbind(called$to, called$from)] <- called$effect
  effect
}
