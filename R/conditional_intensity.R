#' The fitted conditional intensity at any times
#'
#' The intensity per unit time that a fitted Poisson or negative binomial
#' model (log link) gives at `times`, from the histories given: `exp(eta)`, where `eta` is the
#' fit's linear predictor *without its offset*, with each history design
#' built by [history_matrix()] at `times` (with `epochs`, if given) under
#' the name the fit gives it.
#' For a binned fit with the offset `log(binwidth)` this is the rate of a
#' bin starting at each time, so at the bins' left edges it is the fitted
#' mean of each bin divided by its width.
#'
#' @section Which history goes where:
#' The fit's history terms are the designs whose coefficients are one per
#' column of `basis` (`Xb1`, `Xb2`, ..., as [filter_curve()] finds them).
#' A single vector `history` goes to the fit's only history term. For a fit
#' of several history terms, `history` is a list named by term: with one
#' term per history (`count ~ self + other + ...`), by the terms' names
#' (`list(self = , other = )`); with one design of several histories
#' (`X <- history_matrix(t, basis, list(self = , other = ))`), by the
#' histories' names. A column of `data` named as a history term is used as
#' it is and not built (a design of another kind, say): a design marked
#' as a continuous covariate's (see [history_matrix()]) must come from
#' `data`. A marked design must have been built with `basis`; terms on
#' bases of their own each take theirs from a list of bases named by term.
#'
#' @param fit A Poisson or negative binomial `glm()`, [MASS::glm.nb()],
#'   `mgcv::gam()` or `mgcv::bam()` fit with a log link. A negative binomial
#'   fit's intensity is its mean per unit time; its `theta` describes the
#'   spread of the counts about it. A quasi-Poisson fit is refused: its
#'   mean model is the Poisson fit's, which is the fit to give.
#' @param times The times, finite and ascending.
#' @param basis The [lag_basis()] the fit's history designs were built
#'   with, or, for terms built on different bases (a self history and a
#'   stimulus, say), a list of them named by the fit's terms (the design
#'   matrices' names in the formula): `list(self = self_basis, stim =
#'   onset_basis)`. With one basis, a term marked with another is no
#'   history term of it and comes from `data`.
#' @param history The event times of the history, ascending, or a named list
#'   of them, one per history term of the fit (see Which history goes
#'   where).
#' @param data Optional data frame of the fit's other covariates, one row
#'   per time; variables of the offset need not be in it.
#' @param epochs Optional independent trials, as in [bin_events()]: each
#'   time sees only the events of its own epoch, and every time must lie in
#'   an epoch. Give the epochs of the fit's designs.
#' @return The intensity at each time, a double vector.
#' @examples
#' set.seed(6)
#' spikes <- simulate_point_process(60, log(20),
#'                                  filter = function(lag) -3 * exp(-lag / 0.005),
#'                                  max_lag = 0.03)
#' bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 60)
#' basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
#' bins$X <- history_matrix(bins$left, basis, spikes)
#' fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'            data = bins)
#' times <- seq(1, 1.2, by = 0.0005)
#' rate <- conditional_intensity(fit, times, basis, spikes)
#' plot(times, rate, type = "l", ylab = "intensity (per s)")
#' rug(spikes[spikes >= 1 & spikes <= 1.2])
#' @export
conditional_intensity <- function(fit, times, basis, history, data = NULL,
                                  epochs = NULL) {
  check_fit(fit)
  check_log_link(fit)
  check_numeric_vector(times, "times")
  check_ascending(times, "times")
  groups <- intensity_groups(fit, basis)
  if (!is.null(epochs)) {
    epochs <- check_epochs(epochs)
    epoch_of_points(times, epochs, "times")
  }
  if (!is.null(data) &&
      (!is.data.frame(data) || nrow(data) != length(times))) {
    stop_arg("`data` must be a data frame with one row per time.")
  }
  if (inherits(fit, "kelmora_unit_fit") && !is.null(fit$inputs)) {
    # A unit of a network: its baseline and its responses to the stimuli
    # are built at the times, the covariates come from `data`.
    data <- with_unit_inputs(fit, if (is.null(data)) {
      data.frame(.time = times)
    } else data, times)
  }
  any_design <- FALSE
  for (g in seq_along(groups)) {
    units <- groups[[g]]$units
    designs <- unique(vapply(units, function(u) u$design, ""))
    any_design <- any_design || length(designs) > 0L
    types <- vapply(designs, function(d) design_type(fit, d, groups[[g]]$basis),
                    "")
    # Designs that `data` holds are taken from it.
    units <- Filter(function(u) is.null(data) || !(u$design %in% names(data)),
                    units)
    built_types <- types[unique(vapply(units, function(u) u$design, ""))]
    if (any(built_types != "point")) {
      stop_arg(sprintf("`data` must hold the design `%s`, of a continuous covariate: only event histories are built from `history`.",
                       names(built_types)[built_types != "point"][1L]))
    }
    groups[[g]]$units <- units
  }
  if (!any_design) {
    stop_arg("`fit` has no history term of `basis` (one coefficient per basis column).")
  }
  newdata <- if (is.null(data)) data.frame(.time = times) else data
  units <- unlist(lapply(groups, `[[`, "units"), recursive = FALSE)
  if (length(units)) {
    histories <- intensity_histories(units, history)
    first <- 0L
    for (g in groups) {
      mine <- first + seq_along(g$units)
      first <- first + length(g$units)
      if (!length(mine)) next
      built <- history_designs(g$units, g$basis, times, histories[mine],
                               epochs)
      for (d in names(built)) newdata[[d]] <- built[[d]]
    }
  }
  # A term neither built here nor in `data` (a history of another basis,
  # a covariate) is named before the model frame is built without it.
  missing_vars <- setdiff(fit_variables(fit), names(newdata))
  if (length(missing_vars)) {
    stop_arg(sprintf("`fit` has the term%s %s, neither a history term of `basis` nor a column of `data`; give %s in `data`.",
                     if (length(missing_vars) > 1L) "s" else "",
                     paste0("\"", missing_vars, "\"", collapse = ", "),
                     if (length(missing_vars) > 1L) "them" else "it"))
  }
  exp(fit_linear_parts(fit, newdata)$eta)
}

# The fit's history terms in groups of one basis each (`basis`, `units` as
# history_units() gives them): one group for a single basis, one per term
# for a list of bases named by the fit's terms (a self history and a
# stimulus on bases of their own), each of which must be that term's.
intensity_groups <- function(fit, basis) {
  if (inherits(basis, "kelmora_lag_basis")) {
    return(list(list(basis = basis, units = history_units(fit, basis))))
  }
  terms <- names(basis)
  if (!is.list(basis) || !length(basis) || is.null(terms) || anyNA(terms) ||
      any(terms == "") || anyDuplicated(terms)) {
    stop_arg("`basis` must be a lag basis from lag_basis(), or a list of them named by the fit's history terms.")
  }
  lapply(terms, function(term) {
    one <- basis[[term]]
    check_lag_basis(one, sprintf("basis$%s", term))
    units <- Filter(function(u) u$design == term, history_units(fit, one))
    if (!length(units)) {
      stop_arg(sprintf("`basis$%s` must be the basis of the fit's history term `%s` (one coefficient per basis column).",
                       term, term))
    }
    list(basis = one, units = units)
  })
}

# The event times of each unit, by unit index, from a vector (one unit) or
# a list named by the units' labels.
intensity_histories <- function(units, history) {
  labels <- unit_labels(units)
  list_message <- sprintf("`history` must be a list named by the fit's history terms (%s).",
                          paste0("\"", labels, "\"", collapse = ", "))
  if (is.list(history)) {
    return(named_histories(units, history, seq_along(units), list_message))
  }
  if (length(units) != 1L) stop_arg(list_message)
  check_numeric_vector(history, "history")
  check_ascending(history, "history")
  list(history)
}
