#' Fit the self and coupling filters of a population of units
#'
#' Fits one penalised Poisson model per unit: the counts of the unit in
#' bins of `binwidth` on `[from, to)` against the histories of its
#' partners (by default every unit, its own included), each history its own
#' term with its own roughness penalty and smoothing parameter, chosen by
#' REML. The result holds the filter curves of all pairs, `curves[[i, j]]`
#' being the effect of unit `j`'s events on unit `i`'s log intensity, and a
#' whole-filter test of every coupling with its false-discovery q-value.
#'
#' @section The model and its fit:
#' Unit `i`'s model is `log E count = intercept + log(binwidth) + sum_j X_j
#' beta_j`, with `X_j` the [history_matrix()] of unit `j` at the bins' left
#' edges and one penalty `lambda_j beta_j' P beta_j` per filter, `P` being
#' `basis$penalty` on the basis coefficients as they are: the model of
#' `mgcv::bam()` with [history_columns()] and [history_penalties()], which
#' gives the same curves. With `select = TRUE` every filter carries a
#' second penalty, the projector onto the null space of `P` (for B-splines
#' the constant and linear functions of the lag) with a smoothing parameter of its own,
#' as mgcv's double-penalty selection does for smooth terms: together the
#' two penalties can shrink a whole filter to zero. This is the REML
#' counterpart of a group lasso. With `select = FALSE` the linear part of
#' each filter is unpenalised. The penalties are those of
#' [history_penalties()] (with its `select`). Raised cosines with `end =
#' "zero"` or an even `df` leave no filter free of their penalty, which can
#' then shrink a whole filter on its own: `select` makes no difference for
#' them; with `end = "free"` and an odd `df` the constant filter is free,
#' and `select` adds its penalty (see [penalty_null_space()]). For coupling
#' filters use a basis that ends at zero (`lag_basis(end = "zero")`): a basis free at `max_lag`
#' lets the last lags of absent couplings, which few pairs of events
#' inform, stray, and the intensity then jumps when an event leaves the
#' support.
#'
#' The fit is penalised iteratively re-weighted least squares on p x p
#' quantities only (p = 1 + partners x `basis$df`): each pass over the
#' bins accumulates X'WX and X'(y - mu) over blocks of `block` rows,
#' building each block's design from the event trains, so that the full
#' design is never held (the first blocks are kept while together they fit
#' in `cache` bytes, to save rebuilding them on every pass). The design is kept sparse by rows:
#' a history is zero on the bins with none of its events within reach, and
#' each block of X'WX takes only the bins where both of its histories are
#' not. The bins are grouped by the histories non-zero on them, and each
#' group's share of X'WX is one cross-product of those histories' columns
#' (the bins of rare groups, common with many partners, are taken history
#' by history and pair by pair, and a history's rows there are kept as its
#' distinct rows and the one of each bin where they repeat, as a history's
#' rows do at fine bins: a fifth or less of the memory of those rows, and
#' the same sums in the same order, so the same fit bit for bit). At the
#' weights of each pass the
#' smoothing parameters minimise the REML criterion of the working model by
#' the generalised Fellner-Schall update (Wood and Fasiolo 2017); this is
#' the performance iteration of `bam(method = "fREML")`, with the same fixed
#' point. With many smoothing parameters the REML surface can have more
#' than one optimum (one where a weak coupling is shrunk away, one where it
#' is kept), so every unit is fitted from a shrunk start (all smoothing
#' parameters large) and an unshrunk one, and the fit with the better REML
#' score is kept (a fit that converged before one that did not): each fit
#' records its `start` and both scores in `reml_starts`. Arguments in `...`
#' set the fitter: `block` (rows per block, 65536), `cache` (bytes; by
#' default, half of what the machine's available memory leaves once the
#' result the session will hold (the units' fitted means, 8 bytes a bin
#' and unit) and each fitting process's own footprint (256 MB and 40
#' bytes a bin) are counted out, shared among the processes fitting at
#' once, the workers and the session; at least 2^28; the memory is read as
#' the call starts),
#' `tolerance` (the largest change of a coefficient, in standard
#' errors, 1e-8; changes below 1e-6 that stop shrinking, rounding in a
#' part shrunk away, also end the iteration), `sp_tolerance` (on the log smoothing parameters, 1e-9),
#' `max_iterations` (100), `max_updates` (200, the Newton steps on the
#' smoothing parameters per working model) and `merge_share` (0.3: a unit's
#' bins with identical designs are fitted as one row of their summed count,
#' which changes no result beyond rounding, when at most this share of its
#' first block's rows are distinct; with many partners, or a continuous
#' covariate or smooth baseline, the rows are fitted as they are). A unit whose fit stops
#' without converging (at `max_iterations`, or where its penalised system
#' is no longer positive definite; the fit has `converged = FALSE`) is
#' named in a warning and by `print()`: its filters are not to be trusted.
#'
#' @section Shared inputs:
#' Units share inputs (a stimulus, the task's phase, running speed, a
#' season, slow drifts of excitability), and a model without them explains
#' the shared drive by coupling: independent units whose rates rise and
#' fall together excite each other in the fit. Three kinds of term enter
#' every unit's model beside the histories:
#' \describe{
#'   \item{`covariates`}{a data frame with one row per bin of the network,
#'     in the order of `bin_events(from = , to = )` (or of
#'     `bin_events(epochs = )`); each numeric column enters every unit's
#'     model as a linear term, unpenalised, its coefficient named as the
#'     column;}
#'   \item{`stimuli`}{a named list of event times shared by all units
#'     (stimulus onsets, rewards, licks), each a history term on
#'     `stimulus_basis` (a [lag_basis()]) with the penalties of
#'     [history_penalties()] and smoothing parameters of its own (the
#'     selection penalty too with `select = TRUE`); the term is named after
#'     the stimulus (`make.names()`, apart from the units' terms) and each
#'     unit's response to it is in `stimulus_curves`;}
#'   \item{`baseline = "smooth"`}{a penalised cubic spline of time (of time
#'     within the epoch with `epochs`) with `baseline_df` coefficients, for
#'     drifts no covariate describes: the cubic B-splines on `baseline_df -
#'     2` equal knot intervals of the recording (of the longest epoch), the
#'     first left out so that the intercept keeps the level, with the
#'     integrated squared second derivative as penalty (in `inputs$baseline`:
#'     `knots`, on the time from `origin` over `span`, and `penalty`); the
#'     term is `baseline`, its coefficients `baselinet1`, ....}
#' }
#' Each unit's fit is then the fit of `mgcv::bam()` with the covariates as
#' columns, the stimuli as [history_columns()] terms with
#' [history_penalties()], and the baseline's columns with its penalty in
#' `paraPen`. The screen of [screen_partners()] takes the stimuli into
#' account when given them, but no covariates nor drifts: it then keeps more
#' partners than are coupled, and the exact fits decide. The units' fits rebuild the baseline and the
#' stimuli's histories (from the recording's stimulus times) on new rows
#' themselves, in `predict()`, [held_out_score()] and
#' [conditional_intensity()], where the rows (with a column `left`) or
#' `data` give the covariates; rows that hold a stimulus's design (other
#' stimulus times) use it as it is. [time_rescaling()] rescales every unit
#' with its inputs, and [simulate_network()] and [network_stability()] need
#' the covariates and stimuli of the stretch they simulate.
#'
#' @section Testing couplings:
#' A pointwise band is no test of a coupling. At 95% it excludes 0 at a
#' given lag with probability 5% when the filter is 0; over the dozens of
#' lags of a filter (strongly correlated, but not one), and over the K(K -
#' 1) couplings of a population, some bands of absent couplings leave 0 over
#' a stretch of lags by chance, and the more units, the more of them. The
#' table `couplings` therefore tests each filter as a whole: the Wald
#' statistic of its coefficients under the fit's Bayesian covariance, with
#' the rank of the test set by the filter's effective degrees of freedom (as
#' mgcv tests smooth terms, Wood 2013: the penalty has removed the other
#' directions, which a full-rank test would count as free), taken in the
#' metric of the filter's values on the lag grid; its p-value against
#' chi-squared of that rank; and the Benjamini-Hochberg q-value across the
#' couplings of the network (`to != from`; couplings left out by `partners`
#' count with p-value 1). Calling the couplings with `q`
#' below `fdr` keeps the expected share of false calls among the calls at
#' most `fdr` (for independent or positively dependent tests). Self
#' filters are tested too, but take no part in the correction.
#'
#' @section Partners:
#' The cost of a unit grows as the square of its number of columns, so for
#' large populations give `partners`, the candidate senders of each unit,
#' for example from [screen_partners()]. Each unit's fit is then the exact
#' penalised fit on its own history and those partners; a filter from a unit
#' not among the partners is fixed at zero (its curve is 0 with standard
#' error 0, and it has no row in `couplings`). What a screen misses cannot be
#' found by the fit. A screen also chooses on the same data: the absent
#' pairs it keeps are those whose correlation is large by chance, and their
#' tests are then optimistic; the correction counts every coupling of the
#' network for that reason.
#'
#' @section Parallel fits:
#' The units are fitted one by one, or on the workers of `cluster` (from
#' [parallel::makeCluster()], which may span hosts), or, without `cluster`,
#' on those of the `future` plan the user has set (`future::plan()` with
#' more than one worker, for instance `multisession`), each unit to the
#' next free worker, those with most partners first. Each worker receives the event trains of the unit and its
#' partners, never a design: it bins the unit's events and builds the
#' designs itself, so memory is one unit's fit on each worker and the
#' master holds only the trains and the results. Workers need kelmora
#' installed (checked first). Every fit is the same computation wherever it
#' runs, so the result is identical to the sequential one. A unit that
#' fails is named in the error. A worker that has stopped, or a cluster
#' stopped with [parallel::stopCluster()], is an error that says to make a
#' new cluster.
#'
#' An interrupted call (Ctrl-C, in any phase: checking the workers for the
#' package, sending the units or collecting the fits) keeps every worker's
#' connection in step: messages are sent and read whole, and the fits that
#' have arrived when the interrupt is handled are read and dropped. Workers
#' still fitting a unit go on with it. The next `fit_network()` call on the
#' cluster first collects and drops their fits, or, when a worker is still
#' busy, says so rather than wait; it never takes a stale fit for its own.
#' Other code does not know about them: before using the cluster for other
#' work after an interrupted fit ([parallel::clusterCall()],
#' [parallel::parLapply()], ...), call `fit_network()` on it again until it
#' no longer says that a worker is busy (a small network will do), or
#' restart the cluster ([parallel::stopCluster()], then a new one);
#' otherwise that work may receive a stale unit's fit as its value. Clusters
#' whose nodes are not socket connections (parallel's socket and fork
#' clusters are) go through [parallel::clusterApplyLB()] without these
#' guarantees.
#'
#' A long fit reports its progress, each unit as it is done, with the
#' units done and the seconds so far, through the \pkg{progressr} package
#' when it is installed: wrap the call in `progressr::with_progress()`, or
#' set `progressr::handlers(global = TRUE)`, to see it. In a session that
#' is not interactive it is silent unless asked for with
#' `options(progressr.enable = TRUE)`. It works alike on a cluster and on
#' a `future` plan. Measured
#' (`bench/network.R`, reference BLAS): 100 units at 1e6 bins with screened
#' partners (7.8 a unit, at most 10) in 113 s on 14 workers, 0.52 to 0.61
#' GB a worker (mostly the cached designs and R's garbage beside them) and
#' 0.89 GB on the master (mostly the fits' fitted means), 8.79 GB
#' together; a unit with 10 partners (89 columns) takes 11 to 25 s at 1e6
#' bins. 800
#' units at 1e6 bins (9.0 partners a unit) in 1022 s on 14 workers, 0.62
#' to 0.69 GB a worker, the session holding 7.6 MB of fitted means a unit
#' (6.95 GB at its peak, with the simulation of the trains).
#'
#' @section Epochs and recording spans:
#' With `epochs` (in place of `from` and `to`) the rows are the bins of
#' [bin_events()] with those `epochs`, and every history is built epoch by
#' epoch as [history_matrix()] builds it with `epochs`: an event is history
#' only within its own epoch, and each epoch starts from an empty history.
#'
#' With `spans`, each unit has its own recording spans `[start, end)`, one
#' or several (a unit recorded in pieces, as the observation intervals of
#' an NWB file: see [read_nwb()]), and its events must lie in them. Unit
#' `i` is fitted on the bins (of `from`, `to` or of `epochs`) that lie
#' whole within the intersection of the spans of `i` and of every partner
#' of its model (a bin whose edge misses a span's by less than a relative
#' `1e-9` of a bin, as decimal times do, counts as within), where all of
#' them were recorded: outside a sender's span
#' its history is unknown, and a design set to zero there would read the
#' silence as information and bias the filters. The histories use every
#' recorded event, those before the intersection starts included; a sender
#' whose span starts within it is taken to have had no events before its
#' start, as at an epoch's start. A unit whose intersection holds no whole
#' bin is an error naming the units; `partners` (a unit's own history
#' alone, for instance) widen it.
#'
#' `invalid_times` (a data frame `start`, `end`) are taken out of every
#' unit's spans (of the whole recording without `spans`): no bin that
#' touches them is fitted, and the events in them are dropped, as events
#' of a time not recorded, from the histories too (the network's `trains`
#' are without them).
#'
#' [time_rescaling()] of such a network rescales each unit on the bins it
#' was fitted on, its intervals restarting at every epoch and after every
#' gap;
#' [simulate_network()] and [network_stability()], which simulate one
#' stretch with every unit present throughout, refuse it.
#'
#' @param trains A named list of event-time vectors, finite and ascending,
#'   one per unit; the names (unique, non-empty) name the units.
#' @param basis The [lag_basis()] of every filter.
#' @param binwidth,from,to The bins, as in [bin_events()]: `[from, to)` cut
#'   into bins of `binwidth`. The designs are evaluated at their left edges.
#'   With `epochs`, `from` and `to` are not given.
#' @param select `TRUE` or `FALSE`: whether each filter carries the second
#'   penalty that can shrink it to zero.
#' @param cluster `NULL` (fit the units one after the other, or on the
#'   workers of the `future` plan the user has set) or a `parallel` cluster
#'   to fit them on.
#' @param ... Settings of the fitter (see The model and its fit).
#' @param level Confidence level of the curves' pointwise bands.
#' @param partners `NULL` (every unit a candidate partner of every unit) or
#'   a list named by (some of the) units, each a character vector of the
#'   units whose histories enter that unit's model; the unit's own history
#'   always does.
#' @param epochs `NULL`, or a data frame of epochs (trials) with columns
#'   `start` and `end` (and optionally `id`), as in [bin_events()], in
#'   place of `from` and `to`.
#' @param spans `NULL` (every unit recorded throughout), or a data frame
#'   with one or more rows per unit: `start` and `end` of each of the
#'   unit's recording spans, the unit named by a column `unit` or by the
#'   row names (the `obs_intervals` of [read_nwb()]).
#' @param invalid_times `NULL`, or a data frame with columns `start` and
#'   `end` of stretches to leave out of every unit's fit (the
#'   `invalid_times` of [read_nwb()]).
#' @param covariates `NULL`, or a data frame of covariates, one row per bin
#'   (see Shared inputs), with syntactic column names that are neither units
#'   nor terms of the model; numeric, finite, and not collinear with the
#'   intercept.
#' @param stimuli `NULL`, or a named list of event times (finite,
#'   ascending) shared by all units, each a history term on
#'   `stimulus_basis`.
#' @param stimulus_basis The [lag_basis()] of the responses to `stimuli`.
#' @param baseline `"constant"` (the intercept) or `"smooth"` (a penalised
#'   spline of time added to it).
#' @param baseline_df The smooth baseline's number of coefficients, from 3
#'   to 1000.
#' @return An object of class `kelmora_network`, a list with
#'   \describe{
#'   \item{`fits`}{the fits, one per unit, named by unit, of class
#'     `kelmora_unit_fit`: [filter_curve()], [conditional_intensity()] and
#'     [time_rescaling()] read them as they read mgcv fits, with one term
#'     per partner named by `terms` (`filter_curve(fits$b, basis, "a")` is
#'     the coupling from `a` to `b`); they have `coef()`, `vcov()` (the
#'     Bayesian covariance), `predict()` and `fitted()`, their smoothing
#'     parameters `sp`, effective degrees of freedom `edf`, and keep the
#'     fitted means and the counts (by their non-zero bins; `fit$y` gives
#'     them whole) but no design;}
#'   \item{`curves`}{a list-matrix of [filter_curve()] data frames with the
#'     units' names as row and column names: `curves[[i, j]]` is the effect
#'     of unit `j` on unit `i`;}
#'   \item{`couplings`}{a data frame with one row per fitted filter: `to`
#'     and `from` (the receiving and the sending unit), `edf`, the `rank`
#'     and `statistic` of the whole-filter Wald test, `p_value`, `q_value`
#'     (Benjamini-Hochberg over the couplings, NA for self filters), and the
#'     filter's largest value in size: its sign (`effect`), lag
#'     (`peak_lag`), value (`peak`) and `factor` (`exp(peak)`);}
#'   \item{`coefficients`}{a list-matrix of the filters' coefficients on
#'     `basis$B`'s columns, `basis$B %*% coefficients[[i, j]]` being the
#'     filter of `j` on `i` on the lag grid;}
#'   \item{`intercepts`}{each unit's intercept, on the log scale of the
#'     model above;}
#'   \item{`terms`}{the term name of each unit's history in the fits
#'     (`make.names()` of the units' names, made unique);}
#'   \item{`basis`, `units`, `select`, `level`, `trains`, `binwidth`,
#'     `from`, `to`, `epochs`}{what the fit was given (`from` and `to`
#'     `NULL` with `epochs`, the epochs as checked);}
#'   \item{`inputs`, `input_coefficients`, `stimulus_curves`}{`NULL`
#'     without shared inputs; else the inputs as checked (`covariates` as a
#'     matrix, `stimuli`, their `stimulus_terms` and `stimulus_basis`, the
#'     `baseline` spline); the inputs' coefficients, one row per unit; and a
#'     list-matrix of [filter_curve()] data frames, `stimulus_curves[[i,
#'     s]]` the response of unit `i` to stimulus `s`;}
#'   \item{`spans`}{`NULL`, or the spans in the order of the units (a
#'     unit's rows by start), with `fitted_start` and `fitted_end`, the
#'     first and last time of the stretch each unit was fitted on;}
#'   \item{`fitted_spans`}{`NULL` (without `spans` and `invalid_times`),
#'     or a data frame `unit`, `start`, `end` of the pieces each unit was
#'     fitted on: the intersection of its partners' spans without the
#'     invalid times, within the recording (`from` to `to`, or the first
#'     epoch's start to the last one's end);}
#'   \item{`invalid_times`}{`NULL`, or the invalid times, overlapping
#'     rows joined.}
#'   }
#' @references Wood SN (2013). On p-values for smooth components of an
#'   extended generalized additive model. *Biometrika* 100, 221-228.
#'
#'   Wood SN, Fasiolo M (2017). A generalized Fellner-Schall method for
#'   smoothing parameter optimization with application to Tweedie location,
#'   scale and shape models. *Biometrics* 73, 1071-1081.
#' @seealso [simulate_network()] to simulate a population,
#'   [screen_partners()] to choose partners.
#' @examples
#' \donttest{
#' units <- c("a", "b", "c")
#' refractory <- function(lag) -3 * exp(-lag / 0.005)
#' excite <- function(lag) 1.5 * exp(-lag / 0.01)
#' filters <- matrix(list(refractory, NULL, NULL,
#'                        excite, refractory, NULL,
#'                        NULL, NULL, refractory), 3, 3, byrow = TRUE,
#'                   dimnames = list(units, units))
#' set.seed(1)
#' trains <- simulate_network(100, c(a = log(20), b = log(10), c = log(10)),
#'                            filters, max_lag = 0.04)
#' # Filters that end at 0 at max_lag, as coupling filters should.
#' basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 6, end = "zero")
#' network <- fit_network(trains, basis, binwidth = 0.002, from = 0,
#'                        to = 100)
#' network
#' network$couplings[, c("to", "from", "p_value", "q_value")]
#' plot(network)
#' }
#' @export
fit_network <- function(trains, basis, binwidth, from, to, select = TRUE,
                        cluster = NULL, ..., level = 0.95, partners = NULL,
                        epochs = NULL, spans = NULL, invalid_times = NULL,
                        covariates = NULL, stimuli = NULL,
                        stimulus_basis = NULL,
                        baseline = c("constant", "smooth"),
                        baseline_df = 10L) {
  check_trains(trains)
  units <- names(trains)
  check_lag_basis(basis)
  if (!(isTRUE(select) || isFALSE(select))) {
    stop_arg("`select` must be TRUE or FALSE.")
  }
  check_cluster(cluster)
  if (!(is.numeric(level) && length(level) == 1L && is.finite(level) &&
        level > 0 && level < 1)) {
    stop_arg("`level` must be a single number between 0 and 1.")
  }
  K <- length(trains)
  train_arg <- sprintf("trains$%s", units)
  # The bins are checked here, once, rather than on every worker.
  if (!is.null(epochs)) {
    if (!missing(from) || !missing(to)) {
      stop_arg("`from` and `to` go without `epochs`: the epochs give the recording.")
    }
    epochs <- check_epochs(epochs)
    recording_bins <- bin_events(numeric(0), binwidth, epochs = epochs)
    from <- to <- NULL
  } else {
    recording_bins <- bin_events(numeric(0), binwidth, from, to)
  }
  processes <- network_processes(cluster)
  control <- network_control(list(...), processes,
                             network_held_bytes(K, nrow(recording_bins),
                                                trains, processes))
  spans <- network_spans(spans, trains)
  invalid <- network_invalid_times(invalid_times)
  if (!is.null(invalid)) {
    trains <- lapply(trains, function(train) {
      train[!in_interval_set(train, invalid)]
    })
  }
  partners <- network_partners(partners, units)
  recording <- if (is.null(epochs)) c(from, to) else
    c(epochs$start[1L], epochs$end[nrow(epochs)])
  windows <- network_windows(spans, partners, units, invalid, recording)
  if (!is.null(spans)) {
    at <- match(spans$unit, units)
    spans$fitted_start <- vapply(windows, function(window) {
      if (nrow(window)) window[1L, 1L] else NA_real_
    }, 0)[at]
    spans$fitted_end <- vapply(windows, function(window) {
      if (nrow(window)) window[nrow(window), 2L] else NA_real_
    }, 0)[at]
  }
  for (k in seq_len(K)) {
    train <- trains[[k]]
    silent <- if (is.null(epochs) && is.null(windows[[k]])) {
      !any(train >= from & train < to)
    } else {
      bins <- network_unit_bins(train, binwidth, from, to, epochs, windows[[k]])
      if (!nrow(bins)) {
        stop_arg(sprintf("`%s` must leave unit \"%s\" a bin where it and the partners of its model were all recorded: %s share no whole bin of the recording.",
                         if (is.null(spans)) "invalid_times" else "spans",
                         units[k], unit_list(partners[[k]])))
      }
      !any(bins$count > 0)
    }
    if (silent) {
      # A Poisson fit of counts that are all 0 has no finite rate.
      stop_arg(sprintf(if (is.null(epochs) && is.null(windows[[k]])) {
        "`%s` must have events in [`from`, `to`) to be fitted."
      } else "`%s` must have events in the bins it is fitted on (within `epochs` and `spans`).",
      train_arg[k]))
    }
  }
  # Term names that neither collide with each other nor with the response
  # and the offset's variable, whatever the units are called.
  # (A smooth baseline takes the term `baseline`.)
  smooth <- identical(check_choice(baseline, c("constant", "smooth"),
                                   "baseline"), "smooth")
  own <- c("count", "binwidth", if (smooth) "baseline")
  terms <- stats::setNames(
    make.names(c(own, units), unique = TRUE)[-seq_along(own)], units)
  coefficient_names <- paste0(rep(terms, each = basis$df), colnames(basis$B))
  inputs <- network_inputs(covariates, stimuli, stimulus_basis, baseline,
                           baseline_df, recording_bins$left, units,
                           c(own, unname(terms), coefficient_names,
                             "(Intercept)"),
                           from, to, epochs)
  tasks <- lapply(seq_len(K), function(k) {
    mine <- c(units[k], setdiff(partners[[k]], units[k]))
    list(unit = units[k], trains = trains[mine], terms = unname(terms[mine]),
         basis = basis, binwidth = binwidth, from = from, to = to,
         epochs = epochs, window = windows[[k]],
         select = select, control = control, inputs = inputs)
  })
  fits <- network_dispatch(tasks, cluster)
  names(fits) <- units
  warn_unconverged(fits, control)
  network <- network_result(fits, trains, basis, binwidth, from, to, select,
                            level, terms, epochs, spans, inputs)
  if (!is.null(windows[[1L]])) {
    network$fitted_spans <- data.frame(
      unit = rep(units, vapply(windows, nrow, 0L)),
      start = unlist(lapply(windows, function(window) window[, 1L])),
      end = unlist(lapply(windows, function(window) window[, 2L])),
      stringsAsFactors = FALSE)
    if (!is.null(invalid)) {
      network$invalid_times <- data.frame(start = invalid[, 1L],
                                          end = invalid[, 2L])
    }
  }
  network
}

# Units whose fit stopped without converging: typically a
# filter that heads for minus infinity (a sender whose events never precede
# the unit's within the lags), whose curve and test mean nothing.
warn_unconverged <- function(fits, control) {
  stuck <- unconverged_units(fits)
  if (!length(stuck)) return(invisible())
  warning(warningCondition(sprintf(
    "The %s of %s stopped without converging (at `max_iterations`, %d, or where the penalised system lost rank): %s filters and tests are not to be trusted. A filter heading for minus infinity (a sender whose events seldom precede the unit's within the lags) is the usual cause; `select = TRUE` or `partners` that leave such senders out help.",
    if (length(stuck) > 1L) "fits" else "fit", unit_list(stuck),
    as.integer(control$max_iterations),
    if (length(stuck) > 1L) "their" else "its"),
    class = "kelmora_convergence_warning", call = NULL))
}

# The recording spans of the units, checked: NULL, or a data frame with
# the `unit`, `start` and `end` of every span, the units in the order of
# `trains` and each unit's spans by start. Every event of a unit lies in
# one of its spans, [start, end).
network_spans <- function(spans, trains) {
  if (is.null(spans)) return(NULL)
  units <- names(trains)
  if (!is.data.frame(spans) || !all(c("start", "end") %in% names(spans))) {
    stop_arg("`spans` must be NULL or a data frame with columns `start` and `end`, one or more rows per unit, named by a `unit` column or by its row names.")
  }
  named <- if ("unit" %in% names(spans)) spans$unit else row.names(spans)
  if (is.factor(named)) named <- as.character(named)
  start <- spans$start
  end <- spans$end
  check_interval_rows(start, end, "spans")
  if (!is.character(named) || anyNA(named)) {
    stop_arg("`spans` must name its units in a `unit` column or by its row names.")
  }
  stray <- setdiff(named, units)
  if (length(stray)) {
    stop_arg(sprintf("`spans` names \"%s\", which is not a unit of `trains`.",
                     stray[1L]))
  }
  count <- tabulate(match(named, units), length(units))
  if (any(count == 0L)) {
    stop_arg(sprintf("`spans` must have a row for unit \"%s\".",
                     units[which(count == 0L)[1L]]))
  }
  at <- order(match(named, units), start, method = "radix")
  out <- data.frame(unit = named[at], start = as.double(start[at]),
                    end = as.double(end[at]), stringsAsFactors = FALSE)
  for (k in seq_along(units)) {
    train <- trains[[k]]
    mine <- out[out$unit == units[k], , drop = FALSE]
    outside <- !in_interval_set(train, interval_set(mine$start, mine$end))
    if (any(outside)) {
      stop_arg(sprintf("`trains$%s` has an event at %s, outside its span%s %s in `spans`.",
                       units[k], format(train[which(outside)[1L]], digits = 15L),
                       if (nrow(mine) > 1L) "s" else "",
                       paste(sprintf("[%.15g, %.15g)", mine$start, mine$end),
                             collapse = ", ")))
    }
  }
  row.names(out) <- NULL
  out
}

# The invalid times, checked: NULL, or their set of pieces.
network_invalid_times <- function(invalid_times) {
  if (is.null(invalid_times)) return(NULL)
  if (!is.data.frame(invalid_times) ||
      !all(c("start", "end") %in% names(invalid_times))) {
    stop_arg("`invalid_times` must be NULL or a data frame with columns `start` and `end`.")
  }
  start <- invalid_times$start
  end <- invalid_times$end
  check_interval_rows(start, end, "invalid_times")
  interval_set(start, end)
}

# The stretches each unit is fitted on, a set of intervals: where it and
# every partner of its model were recorded, the intersection of their
# spans, without the invalid times, within the `recording`'s first and
# last times (NULL without spans and invalid times: the whole recording).
network_windows <- function(spans, partners, units, invalid, recording) {
  lapply(seq_along(units), function(k) {
    if (is.null(spans) && is.null(invalid)) return(NULL)
    window <- matrix(recording, 1L)
    if (!is.null(spans)) {
      for (unit in partners[[k]]) {
        mine <- spans$unit == unit
        window <- interval_intersect(window, interval_set(spans$start[mine],
                                                          spans$end[mine]))
      }
    }
    if (is.null(invalid)) window else interval_subtract(window, invalid)
  })
}

# The bins a unit is fitted on: those of the recording (`from`, `to` or
# `epochs`) that lie whole within a piece of its window, with `row`, their
# rows among the recording's bins (a gap between pieces is where `row`
# skips).
network_unit_bins <- function(train, binwidth, from, to, epochs, window) {
  bins <- if (is.null(epochs)) {
    bin_events(train, binwidth, from, to)
  } else {
    bin_events(train, binwidth, epochs = epochs)
  }
  bins$row <- seq_len(nrow(bins))
  if (!is.null(window)) {
    keep <- bins_in_interval_set(bins$left, binwidth, window)
    bins <- bins[keep, , drop = FALSE]
    row.names(bins) <- NULL
  }
  bins
}

# The bytes of design each unit's fit may keep between passes: half of
# what the machine's available memory leaves once `held` bytes are counted
# out (see network_held_bytes()), shared among the processes fitting at
# once (the workers, and the session), at least 256 MB; 256 MB where the
# available memory cannot be read. The other half is left to the blocks
# being built beside the cache and the garbage not yet collected (a fit's
# peak runs to about 1.6 times its cache above its footprint) and to the
# rest of the machine. The memory is read once, before any fit, while the
# result grows as the fits come back: it is counted in advance.
design_cache_bytes <- function(processes, held = 0, meminfo = "/proc/meminfo") {
  floor_bytes <- 2^28
  lines <- tryCatch(suppressWarnings(readLines(meminfo)),
                    error = function(e) character(0))
  line <- grep("^MemAvailable:", lines, value = TRUE)
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable:[[:space:]]*([0-9]+).*",
                                        "\\1", line)))
  if (length(kb) != 1L || !is.finite(kb)) return(floor_bytes)
  max(floor_bytes, floor((kb * 1024 - held) / 2 / processes))
}

# The bytes a fit of K units on `bins` bins needs besides the designs'
# caches: the result the session will hold, each unit's fitted means (8
# bytes a bin) and counts (kept as the non-zero bins, two integers for
# each, at most one an event), and the footprint of each of the
# `processes` fitting (R with the package, about 256 MB, and a unit's
# vectors over the bins, about 40 bytes a bin).
network_held_bytes <- function(K, bins, trains, processes) {
  bins <- as.double(bins)
  8 * K * bins + 8 * sum(as.double(lengths(trains))) +
    processes * (2^28 + 40 * bins)
}

# The processes that hold a fit's data at once: the workers of `cluster`
# or of the user's `future` plan and the session, or the session alone.
network_processes <- function(cluster) {
  if (!is.null(cluster)) return(length(cluster) + 1L)
  if (future_plan_parallel()) return(future::nbrOfWorkers() + 1L)
  1L
}

# The fitter's settings from the `...` of fit_network().
network_control <- function(given, processes = 1L, held = 0) {
  defaults <- list(block = 65536L, cache = design_cache_bytes(processes, held),
                   tolerance = 1e-8,
                   sp_tolerance = 1e-9, max_iterations = 100L,
                   max_updates = 200L, merge_share = 0.3)
  unknown <- setdiff(names(given), names(defaults))
  if (length(given) && (is.null(names(given)) || any(names(given) == "") ||
                        length(unknown))) {
    stop_arg(sprintf("`...` takes only the fitter's settings %s.",
                     paste0("`", names(defaults), "`", collapse = ", ")))
  }
  for (name in names(given)) {
    value <- given[[name]]
    if (!(is.numeric(value) && length(value) == 1L && is.finite(value) &&
          value > 0)) {
      stop_arg(sprintf("`%s` must be a single positive finite number.", name))
    }
    defaults[[name]] <- value
  }
  defaults$block <- max(1L, as.integer(defaults$block))
  defaults
}

# The candidate partners of every unit, by unit: all units by default, or
# the named list the user gave (each unit's own history is always in).
network_partners <- function(partners, units) {
  if (is.null(partners)) return(rep(list(units), length(units)))
  if (!is.list(partners) || is.null(names(partners)) ||
      anyNA(names(partners)) || anyDuplicated(names(partners)) ||
      !all(vapply(partners, function(p) is.null(p) || is.character(p), NA))) {
    stop_arg("`partners` must be NULL or a list of unit names, named by unit.")
  }
  stray <- setdiff(names(partners), units)
  if (length(stray)) {
    stop_arg(sprintf("`partners` names \"%s\", which is not a unit of `trains`.",
                     stray[1L]))
  }
  for (name in names(partners)) {
    unknown <- setdiff(partners[[name]], units)
    if (length(unknown) || anyNA(partners[[name]])) {
      stop_arg(sprintf("`partners$%s` names \"%s\", which is not a unit of `trains`.",
                       name, if (length(unknown)) unknown[1L] else NA))
    }
  }
  lapply(units, function(u) {
    if (u %in% names(partners)) unique(c(u, partners[[u]])) else units
  })
}
