# Every error message the tests expect, in one table. The kernels' messages
# are fixed texts; the exported functions' messages are templates wherever
# they name an argument or a bound (%s, %d), fixed texts elsewhere.
error_messages <- c(
  point_B = "B must be a matrix when using computePointProcessFilterMatrix",
  continuous_B = "B must be a matrix when using computeModelMatrix.",
  forged_dim = "the dim attribute of B does not match its length",
  delta_empty = "delta must have at least one element",
  shift_empty = "shift must have at least one element",
  lengths_differ =
    "Lengths of vectors of observed values and observation points differ.",
  continuous_domain =
    "delta must be positive and finite, and points finite and ascending",

  numeric_vector = "`%s` must be a numeric vector.",
  numeric_matrix = "`%s` must be a numeric matrix.",
  ascending = "`%s` must be finite and sorted in ascending order.",
  finite_number = "`%s` must be a single finite number.",
  positive_number = "`%s` must be a single positive finite number.",
  whole_number = "`%s` must be a whole number from %d to %d.",
  threads_variable =
    "`KELMORA_NUM_THREADS` must be a whole number from 1 to %d, not \"%s\".",
  same_length = "`%s` must have the same length as `points`.",
  left_interval = "`left` must pick an interval of positive length: `knots[left]` < `knots[left + 1]`.",
  more_knots_than_order = "`knots` must have more than `order` elements.",
  nonempty_range = "`knots` must have `knots[order]` < `knots[length(knots) - order + 1]`.",
  x_in_range = "`x` must lie within `knots[order]` and `knots[length(knots) - order + 1]`.",
  enough_knots = "`knots` must have at least `n_basis` + 4 elements.",
  four_leading_knots = "`knots` must start with four equal knots.",
  gram_knot_count = "`knots` must have at least 5 elements.",
  knots_for_order = "`knots` must have at least %d elements for `order` %d.",
  native_length = "`%s` must have fewer than 2^31 elements.",
  last_interval = "`knots[n_basis]` must be less than `knots[n_basis + 1]`.",
  four_bands = "`bands` must be a list of four numeric vectors of one length.",

  # The model layer's.
  finite = "`%s` must be finite.",
  one_of = "`%s` must be one of %s.",
  whole_steps = "`max_lag` must be a whole number of steps `delta`.",
  whole_bins = "`(to - from) / binwidth` must be a whole number of bins.",
  too_many_steps = "`%s` spans more than 2^31 - 1 steps.",
  to_after_from = "`to` must be greater than `from`.",
  lag_knots = "`knots` must start with four 0s and end with four `max_lag`s, with interior knots strictly between them, none repeated more than three times.",
  df_of_knots = "`df` must equal `length(knots) - 4` when `knots` is given.",
  lag_basis = "`%s` must be a lag basis from lag_basis().",
  named_histories = "`history` must be a numeric vector or a list of them with unique, non-empty names.",
  term_string = "`term` must be a single non-empty string.",
  term_match = "`term` \"%s\" must match one coefficient per basis column (%d: %s), but matches %d; the coefficients are %s.",
  level = "`level` must be a single number between 0 and 1.",
  fitted_model = "`fit` must be a fitted model with coef() and vcov() methods.",
  truth = "`truth` must be a function of the lag or a numeric vector with one value per lag.",
  basis_coefficients = "`coefficients` must be finite numbers, one per basis function.",
  filter_kind = "`filter` must be NULL, a lag basis from lag_basis() or a function of the lag.",
  filter_values = "`filter` must return one number per lag, finite or -Inf.",
  filter_nan = "`filter` returned NA or NaN at a lag within `max_lag`.",
  coefficients_with_basis = "`coefficients` go with a `filter` from lag_basis() only.",
  max_lag_with_function = "`max_lag` goes with a function `filter` only; a basis reaches its own `max_lag`.",
  filter_max_with_function = "`filter_max` goes with a function `filter` only.",
  step_with_stimulus = "`stimulus_step` goes with a `stimulus` only.",
  stimulus_values = "`stimulus` must be a non-empty vector of finite numbers.",
  filter_max_exceeded = "The filter exceeds its bound `filter_max`; give a larger `filter_max`.",
  unresolvable_intensity = "The intensity grew beyond what the event times can resolve; is the filter explosive (see `max_events`)?",
  max_events_exceeded = "The process drew more than `max_events` events; is the filter explosive?",

  # Networks: simulate_network() and fit_network().
  network_baseline = "`baseline` must be a vector of finite numbers with unique, non-empty names.",
  network_filters = "`filters` must be a square list-matrix of functions or NULL, with `names(baseline)` as row and column names.",
  network_matrix = "`%s` must be %sa numeric matrix of the shape of `filters`.",
  network_filter_nan = "`filters[[\"%s\", \"%s\"]]` returned NA or NaN at a lag within `max_lag`.",
  network_filter_values = "`filters[[\"%s\", \"%s\"]]` must return one number per lag, finite or -Inf.",
  network_trains = "`trains` must be a list of event-time vectors with unique, non-empty names.",
  network_silent = "`%s` must have events in [`from`, `to`) to be fitted.",
  network_select = "`select` must be TRUE or FALSE.",
  network_cluster = "`cluster` must be NULL or a cluster from parallel::makeCluster().",
  network_truth = "`truth` must be a list-matrix of the shape of `curves` holding functions of the lag or NULL.",
  network_partners = "`partners` must be NULL or a list of unit names, named by unit.",
  network_partners_unit = "`partners` names \"%s\", which is not a unit of `trains`.",
  network_partner = "`partners$%s` names \"%s\", which is not a unit of `trains`.",
  network_settings = "`...` takes only the fitter's settings `block`, `cache`, `tolerance`, `sp_tolerance`, `max_iterations`, `max_updates`, `merge_share`.",
  network_fdr = "`fdr` must be a single number in (0, 1].",
  network_top = "`top` must be a single number of couplings, 0 or more (Inf for all).",
  network_plot_units = "`units` must name units of the network, each once.",
  network_cluster_package = "`cluster` worker %d must have the package kelmora installed.",

  # Using a fitted network: simulate_network(fit = ), time_rescaling(),
  # network_stability().
  network_object = "`%s` must be a network from fit_network(), with its trains, intercepts and filter coefficients.",
  network_fit_replaces = "`fit` gives the whole model: leave out `baseline`, `filters`, `max_lag` and `filter_max`.",
  network_rate_with_fit = "`rate_limit` and `rate_window` go with a `fit` only.",
  network_bins = "`duration` must be a whole number of the network's bins (width %g).",
  rate_limit = "`rate_limit` must be a single number greater than 1.",
  rate_window = "`rate_window` must be a whole number of the network's bins (width %g).",
  rate_window_length = "`rate_window` must not be longer than the network's recording (`to - from`).",
  network_rescaling_data = "`data` goes with a model fit; a network is rescaled on its own recording.",
  stability_units = "`units` must name units of the network.",
  network_max_events = "The network drew more than `max_events` events; is it explosive?",

  # Epochs (independent trials).
  epochs_rule = "`epochs` must %s.",
  epochs_bins = "`epochs` must each span a whole number of bins: row %d spans %.15g / %.15g.",
  epochs_bin_range = "`from` and `to` go without `epochs`: the epochs give the binned ranges.",
  epochs_too_many_bins = "`epochs` span more than 2^31 - 1 bins in all.",
  epochs_piece_range = "`from` and `to` go without `epochs`: the epochs give the ranges of the pieces.",
  epochs_duration = "`duration` goes without `epochs`: the epochs give the simulated stretches.",
  outside_epochs = "`%s` must lie within the epochs: %s is outside every epoch of `epochs`.",
  interleaved_rows = "The rows of %s repeat times in `%s` and have no `epoch` column: they are rows of several trials, which cannot be put in one time order. Give each row its epoch (bin_events(epochs = ) adds the column `epoch`).",
  epochs_unknown = "`%s` has an `epoch` column (trials) but no epochs of its own: give them as `epochs` (one epoch over a continuous recording), so that no trial's events are history of the next.",
  epoch_repeats = "The rows of %s repeat a time in `%s` within one epoch.",

  # Checking and using a fit.
  glm_fit = "`fit` must be a fitted glm, gam or bam model.",
  family = "`fit` has the family %s, but %s needs a %s fit.%s",
  quasi = " A quasi family gives a mean and a variance but no distribution; refit with family = poisson, or with MASS::glm.nb() for overdispersed counts.",
  log_link = "`fit` must be a Poisson or negative binomial fit with a log link.",
  discrete_on_pieces = "`correction` \"discrete\" is for binned fits; a fit on event pieces is rescaled exactly without it.",
  prior_weights = "`fit` has prior weights other than 1 (merged rows?); give its time-ordered rows as `data`.",
  data_frame = "`data` must be a data frame.",
  no_event = "The rows of %s hold no event to rescale.",
  response_na = "The response of %s has NA in row %d; drop such rows (or give the count) before the check.",
  one_bin_trial = "The rows of %s have a trial (epoch) of one bin, the %d-th in time order: a trial needs several bins; is the column `epoch` the trials' ids?",
  which_panels = "`which` must hold 1 (the KS plot), 2 (consecutive values) or both.",
  no_history_term = "`fit` has no history term of `basis` (one coefficient per basis column).",
  history_list = "`history` must be a list named by the fit's history terms (%s).",
  history_unknown = "`history` names \"%s\", which is not one of the fit's %shistory terms (%s).",
  history_missing = "`history` must give the event times of %s.",
  basis_list = "`basis` must be a lag basis from lag_basis(), or a list of them named by the fit's history terms.",
  basis_of_term = "`basis$%s` must be the basis of the fit's history term `%s` (one coefficient per basis column).",
  data_per_time = "`data` must be a data frame with one row per time.",
  score_family = "`fit` must be a Poisson or negative binomial fit with a log link, or a binomial fit.",
  fit_variables = "`%s` must hold the fit's variable%s %s.",
  against_rows = "`against` must be a fit of the same family and response as `fit`, scored on the same rows.",
  no_fits = "`...` must hold at least one fit.",
  same_rows = "`...` must be fits made on the same rows, to be refitted on the same folds.",
  cv_subset = "`fit` was made with `subset`, which cannot be applied to a fold's rows; fit the rows it keeps without it.",
  empty_fold = "`folds` must leave an event in every fold; fold %d of %d has none.",
  intensity_term = "`fit` has the term%s %s, neither a history term of `basis` nor a column of `data`; give %s in `data`.",
  simulated_family = "`fit` must be a Poisson or negative binomial fit with a log link, or a binomial fit with a cloglog or logit link.",
  one_trial = "`fit` must be a binomial fit of one trial per bin (0/1 response, no prior weights).",
  bernoulli_width = "`fit` must have the offset log(binwidth) of its bins, or data with their column `binwidth`.",
  difference_flag = "`difference` must be TRUE, FALSE or NULL.",
  newdata_rows = "`newdata` must be a data frame with at least one row.",
  newdata_response = "`newdata` must hold the response of `fit`, one value per row.",
  newdata_offset = "`newdata` must hold the variables of the offset of `fit`.",
  data_offset = "`data` must hold the variables of the offset of `fit`.",
  binomial_weights = "`fit` is binomial with prior weights (several trials per row); time rescaling needs rows of one trial each.",
  binary_newdata = "`newdata` must have a 0/1 response for a binomial fit, or whole numbers of successes out of trials (cbind(successes, failures), or proportions with the trials as `weights`).",
  whole_successes = "`newdata` must have whole numbers of successes out of trials for a binomial fit: each proportion times its prior weight a whole number of events.",
  cv_unit_fit = "`fit` is a unit of a network from fit_network(), which keeps no call to refit on folds: score it on held-out rows with held_out_score(), or fit the network on part of the recording (`from`, `to`) and score the rest.",
  newdata_weights = "`newdata` must hold the prior weights of `fit` (`%s`, the trials of each row), one value per row.",
  gam_epochs = "`fit` keeps no `epoch` column of its rows (a gam or bam keeps only its model frame); give its rows, with their epochs, as `data`.",
  rescaling_na = "`fit` must give a fitted mean on every row%s, and a response of counts; binomial fits need a 0/1 response.",
  fit_replaces = "`fit` gives the whole model: leave out `baseline`, `filter`, `coefficients`, `max_lag`, `stimulus`, `stimulus_step` and `filter_max`.",
  with_fit_only = "`basis`, `term`, `history` and `data` go with a `fit` only.",
  term_needed = "`term` must name the simulated history among %s.",
  term_unknown = "`term` \"%s\" is none of the fit's history terms (%s).",
  history_named = "`history` must be a named list of the event times of %s.",
  history_without_others = "`history` goes with a fit of several history terms only.",
  fit_bins = "`duration` must be a whole number of the fit's bins (width %g).",
  data_per_bin = "`data` must be a data frame with one row per simulated bin (%d).",
  binned_offset = "`fit` must have the offset log(binwidth) of its bins.",
  pieces_terms = "`fit` on event pieces can be simulated with an intercept and one history term only.",
  nonlinear_history = "`fit` has the term `%s` of the history \"%s\", which cannot be simulated: only terms linear in the history's design can.",
  finite_covariates = "`data` must give `fit` finite covariates, but its linear predictor is %s in bin %d (row %d of `data`).",
  one_width = "`fit` must be made on bins of one width to be simulated bin by bin, but its offset varies (rows merged by compress_rows(), or of several widths): refit it on the rows of bin_events().",
  not_own_history = "`fit`'s one history term \"%s\" is not the history of its own counts (a bin after an event has a design row of 0): give that train's events as `history`, or a fit of the train's own history.",
  syntactic_history = "`history` must have syntactic names (as make.names() gives them), since each names a model term: \"%s\" is not.",
  network_names = "`%s` must have `names(baseline)` as its row and column names, or no names.",

  # Merged rows and pieces.
  merged_fit = "`fit` was made on merged rows (compress_rows()); give its time-ordered rows as `data`.",
  merged_data = "`data` holds merged rows (compress_rows()); give the time-ordered rows they were merged from.",
  numeric_column = "`%s` must name a numeric column of `data`.",
  count_exposure = "`count` and `exposure` must name different columns.",
  key_column = "`data` column `%s` must be an atomic vector or matrix (numeric, logical, character or factor).",
  key_columns = "`columns` must name columns of `data` other than `count` and `exposure`.",
  merged_na = "`data` column `%s` must hold no NA: a merged group with one NA is NA as a whole; drop the rows with NA first.",
  history_columns_list = "`history` must be a list of histories with unique, non-empty names.",
  points_per_row = "`points` must have one element per row of `data`.",
  term_names = "`history` must be the unique, non-empty names of the terms, or a named list.",

  # Cumulative and overall effects of a covariate's history.
  flag = "`%s` must be TRUE or FALSE.",
  cumulative_point = "`cumulative = TRUE` needs a continuous-process term (`type = \"continuous\"`): a point-process filter is the effect of one event, and a point process has no level held over the lags.",
  at_values = "`at` must be a non-empty vector of finite numbers.",
  no_ratio = "`ratio` must be FALSE: the fit's link gives no ratio.",

  # Lag bases and the designs' marks of them.
  df_rows = "`%s` must give at most as many functions as grid lags at which the basis can be non-zero (%d).",
  knots_of_bsplines = "`knots` go with `kind = \"bspline\"` only.",
  narrow_cosines = "`offset` must be large enough that every raised cosine reaches a grid lag; raise it or lower `df`.",
  df_of_knots_zero = "`df` must equal `length(knots) - 5` when `knots` is given.",
  basis_of_design = "`basis` must be the basis the design `%s` was built with (%s), not one of %s.",
  type_of_design = "`type` \"%s\" contradicts the design `%s`, built from a %s history (`type = \"%s\"`).",
  exposure_of_point = "`term` \"%s\" must be a continuous-process term (a covariate's history), not a point-process one.",
  continuous_from_data = "`data` must hold the design `%s`, of a continuous covariate: only event histories are built from `history`.",
  simulate_continuous = "`fit` has the continuous-covariate design `%s`; only fits of event histories can be simulated.",
  history_of_points = "`history` goes with a point-process term only: it marks the lags that no pair of events reaches.",
  history_fit_rows = "`history` needs a fit on unmerged rows of bin_events() or event_pieces() (a column `left` or `point`) that keeps its response.")

# The expected message of `kind`, its template filled in with `...`.
error_message <- function(kind, ...) {
  template <- error_messages[[kind]]
  if (...length()) sprintf(template, ...) else template
}

# Runs every case of a table: each case holds the arguments of `fun` and the
# expected message, which must be the whole message of an argument error.
expect_argument_errors <- function(fun, cases) {
  for (label in names(cases)) {
    case <- cases[[label]]
    condition <- tryCatch({
      do.call(fun, case$args)
      NULL
    }, error = function(e) e)
    expect_argument_error(condition, case$message, label)
  }
}

# `condition` (NULL where no error was raised) is an argument error whose
# whole message is `message`.
expect_argument_error <- function(condition, message, label) {
  expect_true(inherits(condition, "kelmora_argument_error"),
              label = paste(label, "raises an argument error"))
  raised <- if (is.null(condition)) "(no error)" else
    conditionMessage(condition)
  expect_identical(raised, message, label = label)
}
