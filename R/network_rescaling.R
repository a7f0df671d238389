#' @name time_rescaling
#' @rdname time_rescaling
#' @section A fitted network:
#' Given a network from [fit_network()] as `fit`, every unit is rescaled
#' by its own binned model: its fitted mean in each bin of the network's
#' recording, `exp(intercepts[i] + log(binwidth) + eta)` with `eta` the
#' filters of all units' events in the earlier bins (the designs rebuilt
#' with [history_matrix()] from the network's trains at the bins' left
#' edges, one unit at a time: no matrix of all the units' bins is made),
#' with the discrete-time correction by default, trials (epochs) joined
#' end to end and the counts checked instead where more than 1 in 5
#' event bins hold several events, as for a single fit. The result, of
#' class `kelmora_network_rescaling`, holds `rescalings`, each unit's
#' `kelmora_rescaling`; `units`, a data frame with the columns `unit`,
#' `statistic` and `p_value` of each unit's KS test, its number of
#' `events` (event bins) and the `method` of its check (`"intervals"` or
#' `"counts"`); the `method` asked for; and the combined test of all
#' units, `p_value`: the smallest
#' unit p-value times the number of units (at most 1), a Bonferroni test
#' of the hypothesis that every unit's model is right. Unlike Fisher's
#' combination, it needs no independence between the units' tests, which
#' coupled units do not have. `plot()` draws one small KS panel per unit
#' (see the details of `plot()`).
#' @examples
#'
#' # A network: every unit rescaled by its own fitted model.
#' \donttest{
#' pair <- c("a", "b")
#' filters <- matrix(list(function(lag) -3 * exp(-lag / 0.005), NULL,
#'                        function(lag) 1.2 * exp(-lag / 0.01),
#'                        function(lag) -3 * exp(-lag / 0.005)), 2, 2,
#'                   byrow = TRUE, dimnames = list(pair, pair))
#' set.seed(3)
#' trains <- simulate_network(60, c(a = log(20), b = log(10)), filters,
#'                            max_lag = 0.04)
#' network <- fit_network(trains, lag_basis(max_lag = 0.04, delta = 0.002,
#'                                          df = 5),
#'                        binwidth = 0.002, from = 0, to = 60)
#' checks <- time_rescaling(network)
#' checks
#' plot(checks)
#' }
NULL

# time_rescaling() of a kelmora_network, one unit at a time: a unit's log
# intensity over the recording is built from its own senders' designs, one
# at a time, and dropped once the unit is rescaled, so that no matrix of
# all the units' bins is made: the memory is one unit's bins and one
# design beside the result.
network_rescaling <- function(network, correction, method = "auto") {
  model <- network_model(network, pieces = TRUE)
  correction <- check_choice(correction, c("discrete", "none"), "correction")
  pieces <- !is.null(model$epochs) || !is.null(model$fitted_spans)
  if (pieces) {
    # Every unit's bins are among the recording's: its log intensity is
    # built on those.
    recording <- network_unit_bins(numeric(0), model$binwidth, model$from,
                                   model$to, model$epochs, NULL)
    left <- recording$left
    time <- recording$time
  } else {
    bins <- recording_bins(model)
    left <- bins$left
    time <- NULL
  }
  drive <- network_input_design(model, left, time)
  rescalings <- lapply(seq_len(model$K), function(i) {
    eta <- unit_linear_predictor(model, i, left, drive)
    if (pieces) {
      return(piecewise_rescaling(model, i, correction, left, eta, method))
    }
    count <- recording_counts(model$trains[[i]], model, bins)
    if (!any(count > 0)) {
      stop_arg(sprintf("`fit$trains$%s` holds no event in [`from`, `to`) to rescale.",
                       model$units[i]))
    }
    rescaled_counts(exp(eta) * model$binwidth, count, correction,
                    method = method)
  })
  network_result_rescaling(rescalings, model, correction, method)
}

# The network's rescaling from those of its units, with the `method`
# asked for.
network_result_rescaling <- function(rescalings, model, correction, method) {
  names(rescalings) <- model$units
  units <- data.frame(
    unit = model$units,
    statistic = vapply(rescalings, function(r) r$statistic, 0),
    p_value = vapply(rescalings, function(r) r$p_value, 0),
    events = vapply(rescalings, function(r) r$events, 0L),
    method = vapply(rescalings, function(r) r$method, ""),
    row.names = NULL, stringsAsFactors = FALSE)
  structure(list(units = units, rescalings = rescalings,
                 p_value = min(1, model$K * min(units$p_value)),
                 combination = "Bonferroni", correction = correction,
                 method = method),
            class = "kelmora_network_rescaling")
}

# The rescaling of unit i of a network fitted on epochs or spans, on the
# bins it was fitted on, given its log intensity `eta` on all the bins of
# the recording (left edges `left`), with the designs built epoch by
# epoch, as the fit built them: the intervals restart at each epoch's
# first bin and after each gap between the pieces the unit was fitted on
# (the pieces are then joined end to end, as a single fit's trials are).
piecewise_rescaling <- function(model, i, correction, left, eta, method) {
  unit <- model$units[i]
  window <- if (!is.null(model$fitted_spans)) {
    mine <- model$fitted_spans$unit == unit
    cbind(model$fitted_spans$start[mine], model$fitted_spans$end[mine])
  }
  bins <- network_unit_bins(model$trains[[i]], model$binwidth, model$from,
                            model$to, model$epochs, window)
  if (!any(bins$count > 0)) {
    stop_arg(sprintf("`fit$trains$%s` holds no event in the bins it was fitted on to rescale.",
                     unit))
  }
  eta <- eta[match(bins$left, left)]
  n <- nrow(bins)
  first <- c(TRUE, diff(bins$row) != 1L)
  if (!is.null(bins$epoch)) first <- first | c(TRUE, bins$epoch[-1L] != bins$epoch[-n])
  rescaled_counts(exp(eta) * model$binwidth, bins$count, correction, first,
                  method)
}

# The shared inputs' parts of the design on the bins of left edges `left`
# (the baseline read at `time` within the epoch when it was fitted so):
# built once, each unit reads its own coefficients on them.
network_input_design <- function(model, left, time) {
  if (is.null(model$inputs)) return(NULL)
  input_parts(model$inputs, left, seq_along(left),
              if (isTRUE(model$inputs$baseline$within)) time else left,
              model$epochs)
}

# The log intensity of unit i in every bin of the network's recording
# (left edges `left`), the histories epoch by epoch for a network with
# epochs, given the inputs' parts `parts` (network_input_design()). The
# doubles are those of the whole network's matrix product, column i: the
# intercept, plus the inputs' drive (from 0, part by part), plus each
# sender's history in the order of the units. A sender with no filter on
# the unit is skipped: its term is a sum of zeros, which leaves every sum
# as it is.
unit_linear_predictor <- function(model, i, left, parts = NULL) {
  eta <- rep(model$intercepts[i], length(left))
  if (length(parts)) {
    drive <- numeric(length(left))
    for (part in parts) {
      drive <- drive + drop(part$X %*% model$input_coefficients[i, part$names])
    }
    eta <- eta + drive
  }
  for (j in seq_len(model$K)) {
    betas <- model$senders[[j]][, i]
    if (!any(betas != 0)) next
    X <- history_matrix(left, model$basis, model$trains[[j]],
                        epochs = model$epochs)
    eta <- eta + drop(X %*% betas)
  }
  eta
}

# Time rescaling of the Poisson means `mu` of time-ordered bins with the
# counts `y`, as time_rescaling() does for a binned Poisson fit, the trials
# starting at the bins marked `first` (by default one recording's: its
# first bin).
rescaled_counts <- function(mu, y, correction,
                            first = c(TRUE, logical(length(y) - 1L)),
                            method = "auto") {
  rescale_rows(count_law(NULL, "poisson", mu), y, first, correction, method,
               pieces = FALSE)
}

#' @rdname time_rescaling
#' @export
print.kelmora_network_rescaling <- function(x, ...) {
  K <- nrow(x$units)
  methods <- intersect(c("intervals", "counts"), x$units$method)
  used <- vapply(methods, function(m) {
    sprintf("%s%s", if (length(methods) > 1L) sprintf("%d ", sum(x$units$method == m)) else "",
            rescaling_method_label(m, x$correction))
  }, "")
  cat(sprintf("Time rescaling of %d unit%s%s%s\n", K, if (K > 1L) "s" else "",
              if (length(methods) > 1L) ": " else " ",
              paste(used, collapse = ", ")))
  table <- x$units
  table$p_value <- format.pval(table$p_value, digits = 3)
  table$statistic <- round(table$statistic, 4)
  # The event bins of several events decide the method: shown beside it.
  several <- vapply(x$rescalings, function(r) r$multiple, 0L)
  table <- cbind(table[c("unit", "statistic", "p_value", "events")],
                 several = unname(several), method = table$method)
  print(table, row.names = FALSE)
  for (m in methods) {
    cat(sprintf("%s: %s\n", m, rescaling_method_reason(
      m, x$method, several[x$units$method == m])))
  }
  trials <- vapply(x$rescalings, function(r) r$trials, 0L)
  if (any(trials > 1L)) {
    cat(if (all(trials == trials[1L])) {
      sprintf("%d trials joined end to end in each unit\n", trials[1L])
    } else {
      sprintf("%d to %d trials or pieces joined end to end per unit\n",
              min(trials), max(trials))
    })
  }
  cat(sprintf("All units (Bonferroni): p-value %s\n",
              format.pval(x$p_value, digits = 3)))
  invisible(x)
}

# What a unit's check of the method `method` rescales, as print() names it.
rescaling_method_label <- function(method, correction) {
  if (method == "counts") return("by each bin's count (randomised PIT)")
  sprintf("by the intervals between event bins (%s)",
          if (correction == "none") "no correction" else
            "discrete-time correction")
}

# Why units were checked by `method`, given the method asked for and their
# numbers of event bins with several events: the rule of a single fit's
# check, applied to each unit.
rescaling_method_reason <- function(method, asked, several) {
  share <- as.integer(round(1 / several_events_share))
  if (asked != "auto") return("asked for (`method`)")
  if (method == "counts") {
    return(sprintf("more than 1 in %d of the unit's event bins hold several events, whose further events the intervals would not test",
                   share))
  }
  if (all(several == 0L)) return("no bin holds several events")
  sprintf("at most 1 in %d of the unit's event bins hold several events, each counted as one event bin",
          share)
}

#' @rdname time_rescaling
#' @param col With a network, the colours of the units' curves.
#' @param units With a network, the units to draw (names), by default all.
#' @details `plot()` of a network draws one small KS panel per unit, in
#'   the difference form by default (`difference = TRUE`: the staircase of
#'   the sorted values minus the uniform quantiles, with the unit's 95%
#'   band as two lines), all on one vertical scale, each titled with its
#'   unit and p-value (and its method, when units of both methods are
#'   drawn); with `difference = FALSE`, the KS plots themselves.
#' @export
plot.kelmora_network_rescaling <- function(x, main = "KS plots of the units",
                                           col = NULL, units = x$units$unit,
                                           difference = TRUE, ...) {
  if (!is.character(units) || !length(units) || anyNA(units) ||
      !all(units %in% x$units$unit)) {
    stop_arg("`units` must name units of the network.")
  }
  if (!(isTRUE(difference) || isFALSE(difference))) {
    stop_arg("`difference` must be TRUE or FALSE.")
  }
  K <- length(units)
  if (is.null(col)) {
    col <- if (K <= 8L) {
      unname(grDevices::palette.colors(K + 1L, "Okabe-Ito")[-1L])
    } else {
      grDevices::hcl.colors(K, "Dark 3")
    }
  }
  col <- rep_len(col, K)
  chosen <- match(units, x$units$unit)
  limit <- max(vapply(x$rescalings[chosen], ks_limit, 0))
  op <- graphics::par(mfrow = grDevices::n2mfrow(K),
                      mar = c(2, 2.5, 1.6, 0.5), oma = c(2.5, 2, 2.5, 0),
                      mgp = c(1.6, 0.5, 0), tcl = -0.3)
  on.exit(graphics::par(op))
  methods <- x$units$method[chosen]
  # Panels of both methods: each title says what its values are.
  mixed <- length(unique(methods)) > 1L
  for (k in seq_len(K)) {
    i <- chosen[k]
    r <- x$rescalings[[i]]
    ks_panel(r, length(r$uniform), difference,
             sprintf("%s (%sp %s)", units[k],
                     if (mixed) paste0(methods[k], ", ") else "",
                     format.pval(x$units$p_value[i], digits = 2)),
             limit = limit, xlab = "", ylab = "", col = col[k],
             cex.main = 0.9, ...)
  }
  graphics::mtext("uniform quantile", side = 1, line = 1, outer = TRUE)
  graphics::mtext(ks_value_label(methods, difference), side = 2, line = 0.5,
                  outer = TRUE)
  graphics::mtext(main, side = 3, line = 0.8, outer = TRUE, font = 2)
  invisible(x)
}
