# The inputs every unit of a network shares beside the units' histories:
# covariates (numeric columns, one row per bin of the recording, linear and
# unpenalised), stimuli (event times shared by all units, each a history on
# its own basis with its own penalties) and a slow baseline (a penalised
# cubic spline of time, or of time within the epoch). One description of
# them, checked once, serves every unit's design: the fit, the rescaling,
# the simulation and the predictions of unit fits all build the inputs'
# columns with input_parts() from it.

# The checked inputs of fit_network(): NULL when there are none, else a
# list with `covariates` (a numeric matrix, one row per bin of the
# recording, or NULL), `stimuli` (the event times by stimulus, or NULL),
# `stimulus_terms` (their term names), `stimulus_basis`, and `baseline`
# (NULL, or the spline's `knots` on [0, 1], `origin` and `span` of the
# time it is read on, whether that is time within the epoch, and its
# `penalty`). `left` are the left edges of the recording's bins, `taken` the
# names the units' terms and the fit's own variables already use.
network_inputs <- function(covariates, stimuli, stimulus_basis, baseline,
                           baseline_df, left, units, taken, from, to,
                           epochs) {
  n_bins <- length(left)
  baseline <- check_choice(baseline, c("constant", "smooth"), "baseline")
  stimulus_terms <- NULL
  if (!is.null(stimuli)) {
    if (is.null(stimulus_basis)) {
      stop_arg("`stimulus_basis` must be given with `stimuli`: the lag_basis() of the stimuli's responses.")
    }
    check_lag_basis(stimulus_basis)
    if (!is.list(stimuli) || !length(stimuli) || is.null(names(stimuli)) ||
        anyNA(names(stimuli)) || any(names(stimuli) == "") ||
        anyDuplicated(names(stimuli))) {
      stop_arg("`stimuli` must be a list of event-time vectors with unique, non-empty names.")
    }
    stimuli <- checked_stimuli(stimuli)
    clash <- intersect(names(stimuli), units)
    if (length(clash)) {
      stop_arg(sprintf("`stimuli` names \"%s\", which is a unit of `trains`: name stimuli and units apart.",
                       clash[1L]))
    }
    # Term names apart from the units', the response's and each other's,
    # whatever the stimuli are called.
    stimulus_terms <- stats::setNames(
      make.names(c(taken, names(stimuli)), unique = TRUE)[-seq_along(taken)],
      names(stimuli))
    taken <- c(taken, stimulus_terms)
  } else if (!is.null(stimulus_basis)) {
    stop_arg("`stimulus_basis` goes with `stimuli` only.")
  }
  if (baseline == "smooth") {
    baseline_df <- check_whole(baseline_df, "baseline_df", 3L, 1000L)
  }
  if (!is.null(covariates)) {
    covariates <- check_covariates(covariates, n_bins, units, taken,
                                   baseline == "smooth")
  }
  if (is.null(covariates) && is.null(stimuli) && baseline == "constant") {
    return(NULL)
  }
  for (name in names(stimuli)) {
    if (!stimulus_reaches(stimuli[[name]], stimulus_basis, left, epochs)) {
      # Its history would be zero on every bin: no response to estimate.
      stop_arg(sprintf("`stimuli$%s` must have events within `stimulus_basis$max_lag` before some bin of the recording (in the bin's epoch).",
                       name))
    }
  }
  list(covariates = covariates, stimuli = stimuli,
       stimulus_terms = stimulus_terms, stimulus_basis = stimulus_basis,
       epochs = epochs,
       baseline = if (baseline == "smooth") {
         baseline_spline(baseline_df, from, to, epochs)
       })
}

# Whether a stimulus's history is non-zero on some bin of left edges
# `left`: the bins with an event within reach, checked by their design.
stimulus_reaches <- function(events, basis, left, epochs) {
  reach <- (nrow(basis$B) - 1) * basis$delta
  near <- findInterval(left, events, left.open = TRUE) >
    findInterval(left - reach, events, left.open = TRUE)
  any(near) && any(history_matrix(left[near], basis, events, threads = 1L,
                                  epochs = epochs) != 0)
}

# The covariates as a numeric matrix with their names as column names.
check_covariates <- function(covariates, n_bins, units, taken, smooth) {
  if (!is.data.frame(covariates) || !ncol(covariates)) {
    stop_arg("`covariates` must be a data frame with a column per covariate.")
  }
  if (nrow(covariates) != n_bins) {
    stop_arg(sprintf("`covariates` must have one row per bin of the network, %.0f, in the order of bin_events(); it has %d.",
                     n_bins, nrow(covariates)))
  }
  columns <- names(covariates)
  odd <- columns[is.na(columns) | make.names(columns) != columns |
                   duplicated(columns)]
  if (length(odd)) {
    stop_arg(sprintf("`covariates` must have unique syntactic column names (as make.names() gives them), since each names a model term: \"%s\" is not.",
                     odd[1L]))
  }
  reserved <- c(units, taken, "left", "time", "epoch",
                if (smooth) "baseline")
  clash <- columns[columns %in% reserved]
  if (length(clash)) {
    stop_arg(sprintf("`covariates` has a column \"%s\", named like a unit or a term of the model: rename it.",
                     clash[1L]))
  }
  X <- covariate_matrix(covariates, columns)
  # The intercept and the covariates must be identifiable: the fit leaves
  # them unpenalised.
  if (qr(cbind(1, X))$rank < ncol(X) + 1L) {
    stop_arg("`covariates` must have columns that are not constant nor linear combinations of each other (the model has an intercept).")
  }
  X
}

# The columns `columns` of the data frame `covariates` as a numeric matrix,
# each checked to be a numeric vector with finite values, for the fit and
# for a simulated stretch alike.
covariate_matrix <- function(covariates, columns) {
  for (name in columns) {
    x <- covariates[[name]]
    if (!is.numeric(x) || !is.null(dim(x))) {
      stop_arg(sprintf("`covariates$%s` must be numeric (convert factors and logicals with model.matrix() or as.numeric()).",
                       name))
    }
    if (!all(is.finite(x))) {
      stop_arg(sprintf("`covariates$%s` must be finite: it has NA, NaN or Inf in row %d.",
                       name, which(!is.finite(x))[1L]))
    }
  }
  matrix(as.double(unlist(covariates[columns], use.names = FALSE)),
         nrow(covariates), dimnames = list(NULL, columns))
}

# The named list of stimuli's event times, each checked to be finite and
# ascending, as doubles.
checked_stimuli <- function(stimuli) {
  for (name in names(stimuli)) {
    arg <- sprintf("stimuli$%s", name)
    check_numeric_vector(stimuli[[name]], arg)
    check_ascending(stimuli[[name]], arg)
  }
  lapply(stimuli, as.double)
}

# A cubic B-spline of time on [0, 1], the time of each bin from `origin`
# over `span` (the recording, or the longest epoch with time within the
# epoch). Its first B-spline is left out, the spline is then 0 at the
# start and the intercept keeps the level; the roughness penalty
# (integrated squared second derivative) leaves the lines through 0 free.
baseline_spline <- function(df, from, to, epochs) {
  n <- df + 1L
  knots <- c(0, 0, 0, seq(0, 1, length.out = n - 2L), 1, 1, 1)
  penalty <- bands_to_matrix(gram_bands(knots))[-1L, -1L, drop = FALSE]
  names <- paste0("t", seq_len(df))
  dimnames(penalty) <- list(names, names)
  within <- !is.null(epochs)
  list(knots = knots, penalty = penalty, names = names, within = within,
       origin = if (within) 0 else from,
       span = if (within) max(epochs$end - epochs$start) else to - from,
       term = "baseline")
}

# The baseline's columns at times `time` (from the recording's start, or
# within the epoch, as the spline was set up); a time beyond the fitted
# stretch is an error naming `arg`.
baseline_columns <- function(spline, time, arg) {
  u <- (time - spline$origin) / spline$span
  if (any(u < 0 | u > 1 + 1e-12)) {
    stop_arg(sprintf("`%s` must keep to the time the smooth baseline was fitted on (%s).",
                     arg, if (spline$within) "time within the epoch, up to the longest epoch" else "[`from`, `to`)"))
  }
  X <- bspline_basis(spline$knots, pmin(u, 1))[, -1L, drop = FALSE]
  colnames(X) <- spline$names
  X
}

# The inputs' parts of the design at the bins of left edges `left`: each a
# list with the matrix `X`, its coefficient names `names` and its
# `penalties` (none for the covariates). `rows` picks the covariates' rows
# (those of the recording's bins), `time` the baseline's time of each bin
# (within the epoch with epochs). Order: covariates, baseline, stimuli.
input_parts <- function(inputs, left, rows, time, epochs = NULL,
                        select = FALSE) {
  if (is.null(inputs)) return(list())
  parts <- list()
  if (!is.null(inputs$covariates)) {
    X <- inputs$covariates[rows, , drop = FALSE]
    parts$covariates <- list(X = X, names = colnames(X), penalties = list())
  }
  if (!is.null(inputs$baseline)) {
    spline <- inputs$baseline
    parts$baseline <- list(
      X = baseline_columns(spline, time, "time"),
      names = paste0(spline$term, spline$names),
      penalties = penalty_set(spline$penalty, select, spline$term))
  }
  for (s in names(inputs$stimuli)) {
    term <- inputs$stimulus_terms[[s]]
    X <- history_matrix(left, inputs$stimulus_basis, inputs$stimuli[[s]],
                        threads = 1L, epochs = epochs)
    attributes(X) <- list(dim = dim(X))
    parts[[term]] <- list(
      X = X, names = paste0(term, colnames(inputs$stimulus_basis$B)),
      penalties = penalty_set(inputs$stimulus_basis$penalty, select, term))
  }
  parts
}

# The time the baseline reads at bins of left edges `left`: from the
# recording's start, or within the epoch (the bins' `time` column of
# bin_events(epochs = )).
input_time <- function(inputs, bins) {
  if (is.null(inputs$baseline)) return(NULL)
  if (inputs$baseline$within) bins$time else bins$left
}

# The inputs' share of every unit's log intensity, a matrix with one row
# per bin (left edges `left`) and one column per unit, from the network's
# inputs with `covariates` (a numeric matrix, one row per bin) and
# `stimuli` in place of the recording's, the baseline read at `time`.
input_drive <- function(model, left, time, covariates = NULL,
                        stimuli = NULL, epochs = NULL) {
  spec <- model$inputs
  spec$covariates <- covariates
  spec$stimuli <- stimuli
  parts <- input_parts(spec, left, seq_along(left), time, epochs)
  drive <- matrix(0, length(left), model$K)
  for (part in parts) {
    drive <- drive + part$X %*% t(model$input_coefficients[, part$names,
                                                           drop = FALSE])
  }
  drive
}

# The network's inputs for a simulated stretch: its covariates (a data
# frame with the fitted columns, one row per simulated bin, `n` in all) and
# its stimuli (the fitted ones, by name), refused with a message naming
# the argument when the network needs them and they are missing.
simulation_inputs <- function(model, covariates, stimuli, n) {
  inputs <- model$inputs
  wanted <- model$covariate_names
  if (!length(wanted)) {
    if (!is.null(covariates)) {
      stop_arg("`covariates` goes with a network fitted with covariates.")
    }
  } else {
    if (is.null(covariates)) {
      stop_arg(sprintf("`covariates` must give the covariates of the simulated stretch (%s), one row per simulated bin: the network was fitted with them.",
                       paste0("\"", wanted, "\"", collapse = ", ")))
    }
    if (!is.data.frame(covariates) || !all(wanted %in% names(covariates))) {
      stop_arg(sprintf("`covariates` must be a data frame with the columns %s.",
                       paste0("\"", wanted, "\"", collapse = ", ")))
    }
    if (nrow(covariates) != n) {
      stop_arg(sprintf("`covariates` must have one row per simulated bin, %.0f; it has %d.",
                       n, nrow(covariates)))
    }
    covariates <- covariate_matrix(covariates, wanted)
  }
  wanted <- names(inputs$stimuli)
  if (!length(wanted)) {
    if (!is.null(stimuli)) {
      stop_arg("`stimuli` goes with a network fitted with stimuli.")
    }
  } else {
    if (is.null(stimuli)) {
      stop_arg(sprintf("`stimuli` must give the stimuli of the simulated stretch (%s): the network was fitted with them.",
                       paste0("\"", wanted, "\"", collapse = ", ")))
    }
    if (!is.list(stimuli) || !all(wanted %in% names(stimuli))) {
      stop_arg(sprintf("`stimuli` must be a list with the event times of %s.",
                       paste0("\"", wanted, "\"", collapse = ", ")))
    }
    stimuli <- checked_stimuli(stimuli[wanted])
  }
  list(covariates = covariates, stimuli = stimuli)
}

# New rows of a unit of a network (`newdata`, at the times `times`: the
# bins' left edges, or the times of conditional_intensity()) with the
# columns of the unit's smooth baseline and its responses to the stimuli
# added where the rows lack them, built as the fit built them: the
# baseline at the time from the recording's start (within the epoch, for a
# network on epochs), the stimuli's histories from the recording's
# stimulus times (epoch by epoch). Other fits' rows are returned as they
# are; the covariates are the rows' own.
with_unit_inputs <- function(fit, newdata, times) {
  inputs <- if (inherits(fit, "kelmora_unit_fit")) fit$inputs
  if (is.null(inputs)) return(newdata)
  spline <- inputs$baseline
  if (!is.null(spline) && !(spline$term %in% names(newdata))) {
    time <- times
    if (spline$within) {
      epochs <- inputs$epochs
      time <- times - epochs$start[pmax(1L, findInterval(times, epochs$start))]
    }
    newdata[[spline$term]] <- renaming_argument(
      baseline_columns(spline, time, "time"), "`time`",
      "the rows' time")
  }
  for (s in names(inputs$stimuli)) {
    term <- inputs$stimulus_terms[[s]]
    if (term %in% names(newdata)) next
    newdata[[term]] <- history_matrix(times, inputs$stimulus_basis,
                                      inputs$stimuli[[s]],
                                      epochs = inputs$epochs)
  }
  newdata
}
