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
#' second penalty, the projector onto the null space of `P` (the constant
#' and linear functions of the lag) with a smoothing parameter of its own,
#' as mgcv's double-penalty selection does for smooth terms: together the
#' two penalties can shrink a whole filter to zero. This is the REML
#' counterpart of a group lasso. With `select = FALSE` the linear part of
#' each filter is unpenalised. The penalties are those of
#' [history_penalties()] (with its `select`). Raised cosines leave no filter
#' free of their penalty, which can then shrink a whole filter on its own:
#' `select` makes no difference for them. For coupling filters use a basis
#' that ends at zero (`lag_basis(end = "zero")`): a basis free at `max_lag`
#' lets the last lags of absent couplings, which few pairs of events
#' inform, stray, and the intensity then jumps when an event leaves the
#' support.
#'
#' The fit is penalised iteratively re-weighted least squares on p x p
#' quantities only (p = 1 + partners x `basis$df`): each pass over the
#' bins accumulates X'WX and X'(y - mu) over blocks of `block` rows,
#' building each block's design from the event trains, so that the full
#' design is never held (unless it fits in `cache` bytes, when it is kept
#' to save rebuilding it on every pass). The design is kept sparse by rows:
#' a history is zero on the bins with none of its events within reach, and
#' each block of X'WX takes only the bins where both of its histories are
#' not. At the weights of each pass the
#' smoothing parameters minimise the REML criterion of the working model by
#' the generalised Fellner-Schall update (Wood and Fasiolo 2017); this is
#' the performance iteration of `bam(method = "fREML")`, with the same fixed
#' point. With many smoothing parameters the REML surface can have more
#' than one optimum (one where a weak coupling is shrunk away, one where it
#' is kept), so every unit is fitted from a shrunk start (all smoothing
#' parameters large) and an unshrunk one, and the fit with the better REML
#' score is kept: each fit records its `start` and both scores in
#' `reml_starts`. Arguments in `...` set the fitter: `block` (rows per
#' block, 65536), `cache` (bytes, 2^28), `tolerance` (the largest change of a coefficient, in standard
#' errors, 1e-8; changes below 1e-6 that stop shrinking, rounding in a
#' part shrunk away, also end the iteration), `sp_tolerance` (on the log smoothing parameters, 1e-9),
#' `max_iterations` (100) and `max_updates` (2000).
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
#' fails is named in the error; an interrupted call leaves its workers'
#' results to be collected by the next call on the cluster, which says so
#' if they are still busy, rather than waiting on them. Measured
#' (`bench/network.R`, reference BLAS): 100 units at 1e6 bins with screened
#' partners (7.9 a unit, at most 10) in 278 s on 14 workers, 0.45 to 0.59
#' GB a worker and 1.25 GB on the master (mostly the fits' fitted means);
#' a unit with 10 partners (89 columns) takes about 11 s at 1e6 bins.
#'
#' @section Epochs and recording spans:
#' With `epochs` (in place of `from` and `to`) the rows are the bins of
#' [bin_events()] with those `epochs`, and every history is built epoch by
#' epoch as [history_matrix()] builds it with `epochs`: an event is history
#' only within its own epoch, and each epoch starts from an empty history.
#'
#' With `spans`, each unit has its own recording span `[start, end)`, and
#' its events must lie in it. Unit `i` is fitted on the bins (of `from`,
#' `to` or of `epochs`) that lie whole within the intersection of the spans
#' of `i` and of every partner of its model, where all of them were
#' recorded: outside a sender's span its history is unknown, and a design
#' set to zero there would read the silence as information and bias the
#' filters. The histories use every recorded event, those before the
#' intersection starts included; a sender whose span starts within it is
#' taken to have had no events before its start, as at an epoch's start.
#' A unit whose intersection holds no whole bin is an error naming the
#' units; `partners` (a unit's own history alone, for instance) widen it.
#'
#' [time_rescaling()] of such a network rescales each unit on the bins it
#' was fitted on, its intervals restarting at every epoch;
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
#'   with one row per unit: `start` and `end` of the unit's recording span,
#'   the unit named by a column `unit` or by the row names.
#' @return An object of class `kelmora_network`, a list with
#'   \describe{
#'   \item{`fits`}{the fits, one per unit, named by unit, of class
#'     `kelmora_unit_fit`: [filter_curve()], [conditional_intensity()] and
#'     [time_rescaling()] read them as they read mgcv fits, with one term
#'     per partner named by `terms` (`filter_curve(fits$b, basis, "a")` is
#'     the coupling from `a` to `b`); they have `coef()`, `vcov()` (the
#'     Bayesian covariance), `predict()` and `fitted()`, their smoothing
#'     parameters `sp`, effective degrees of freedom `edf`, and keep the
#'     counts and fitted means but no design;}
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
#'   \item{`spans`}{`NULL`, or the spans in the order of the units, with
#'     `fitted_start` and `fitted_end`, the intersection each unit was
#'     fitted on.}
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
                        epochs = NULL, spans = NULL) {
  check_trains(trains)
  units <- names(trains)
  check_lag_basis(basis)
  if (!(isTRUE(select) || isFALSE(select))) {
    stop_arg("`select` must be TRUE or FALSE.")
  }
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    stop_arg("`cluster` must be NULL or a cluster from parallel::makeCluster().")
  }
  if (!(is.numeric(level) && length(level) == 1L && is.finite(level) &&
        level > 0 && level < 1)) {
    stop_arg("`level` must be a single number between 0 and 1.")
  }
  control <- network_control(list(...))
  K <- length(trains)
  train_arg <- sprintf("trains$%s", units)
  # The bins are checked here, once, rather than on every worker.
  if (!is.null(epochs)) {
    if (!missing(from) || !missing(to)) {
      stop_arg("`from` and `to` go without `epochs`: the epochs give the recording.")
    }
    epochs <- check_epochs(epochs)
    bin_events(numeric(0), binwidth, epochs = epochs)
    from <- to <- NULL
  } else {
    bin_events(numeric(0), binwidth, from, to)
  }
  spans <- network_spans(spans, trains)
  partners <- network_partners(partners, units)
  windows <- network_windows(spans, partners, units)
  if (!is.null(spans)) {
    spans$fitted_start <- vapply(windows, `[`, 0, 1L)
    spans$fitted_end <- vapply(windows, `[`, 0, 2L)
  }
  for (k in seq_len(K)) {
    train <- trains[[k]]
    silent <- if (is.null(epochs) && is.null(spans)) {
      !any(train >= from & train < to)
    } else {
      bins <- network_unit_bins(train, binwidth, from, to, epochs, windows[[k]])
      if (!nrow(bins)) {
        stop_arg(sprintf("`spans` must leave unit \"%s\" a bin where it and the partners of its model were all recorded: %s share no whole bin of the recording.",
                         units[k], unit_list(partners[[k]])))
      }
      !any(bins$count > 0)
    }
    if (silent) {
      # A Poisson fit of counts that are all 0 has no finite rate.
      stop_arg(sprintf(if (is.null(epochs) && is.null(spans)) {
        "`%s` must have events in [`from`, `to`) to be fitted."
      } else "`%s` must have events in the bins it is fitted on (within `epochs` and `spans`).",
      train_arg[k]))
    }
  }
  # Term names that neither collide with each other nor with the response
  # and the offset's variable, whatever the units are called.
  terms <- stats::setNames(
    make.names(c("count", "binwidth", units), unique = TRUE)[-(1:2)], units)
  tasks <- lapply(seq_len(K), function(k) {
    mine <- c(units[k], setdiff(partners[[k]], units[k]))
    list(unit = units[k], trains = trains[mine], terms = unname(terms[mine]),
         basis = basis, binwidth = binwidth, from = from, to = to,
         epochs = epochs, window = windows[[k]],
         select = select, control = control)
  })
  fits <- network_dispatch(tasks, cluster)
  names(fits) <- units
  network_result(fits, trains, basis, binwidth, from, to, select, level,
                 terms, epochs, spans)
}

# The recording spans of the units, checked: NULL, or a data frame with
# the `unit`, `start` and `end` of every unit in the order of `trains`.
# Every event of a unit lies in its span, [start, end).
network_spans <- function(spans, trains) {
  if (is.null(spans)) return(NULL)
  units <- names(trains)
  if (!is.data.frame(spans) || !all(c("start", "end") %in% names(spans))) {
    stop_arg("`spans` must be NULL or a data frame with columns `start` and `end`, one row per unit, named by a `unit` column or by its row names.")
  }
  named <- if ("unit" %in% names(spans)) spans$unit else row.names(spans)
  if (is.factor(named)) named <- as.character(named)
  start <- spans$start
  end <- spans$end
  if (!is.numeric(start) || !is.numeric(end) || is.matrix(start) ||
      is.matrix(end) || !all(is.finite(start)) || !all(is.finite(end)) ||
      !all(start < end)) {
    stop_arg("`spans` must have finite numbers with `start < end` in every row.")
  }
  if (!is.character(named) || anyNA(named)) {
    stop_arg("`spans` must name its units in a `unit` column or by its row names.")
  }
  stray <- setdiff(named, units)
  if (length(stray)) {
    stop_arg(sprintf("`spans` names \"%s\", which is not a unit of `trains`.",
                     stray[1L]))
  }
  count <- tabulate(match(named, units), length(units))
  if (any(count != 1L)) {
    stop_arg(sprintf("`spans` must have one row for unit \"%s\".",
                     units[which(count != 1L)[1L]]))
  }
  at <- match(units, named)
  out <- data.frame(unit = units, start = as.double(start[at]),
                    end = as.double(end[at]), stringsAsFactors = FALSE)
  for (k in seq_along(units)) {
    train <- trains[[k]]
    outside <- train < out$start[k] | train >= out$end[k]
    if (any(outside)) {
      stop_arg(sprintf("`trains$%s` has an event at %s, outside its span [%.15g, %.15g) in `spans`.",
                       units[k], format(train[which(outside)[1L]], digits = 15L),
                       out$start[k], out$end[k]))
    }
  }
  out
}

# The stretch each unit is fitted on: where it and every partner of its
# model were recorded, the intersection of their spans (NULL without
# spans: the whole recording).
network_windows <- function(spans, partners, units) {
  lapply(seq_along(units), function(k) {
    if (is.null(spans)) return(NULL)
    mine <- match(partners[[k]], units)
    c(max(spans$start[mine]), min(spans$end[mine]))
  })
}

# The bins a unit is fitted on: those of the recording (`from`, `to` or
# `epochs`) that lie whole within its window.
network_unit_bins <- function(train, binwidth, from, to, epochs, window) {
  bins <- if (is.null(epochs)) {
    bin_events(train, binwidth, from, to)
  } else {
    bin_events(train, binwidth, epochs = epochs)
  }
  if (!is.null(window)) {
    keep <- bins$left >= window[1L] & bins$left + binwidth <= window[2L]
    bins <- bins[keep, , drop = FALSE]
    row.names(bins) <- NULL
  }
  bins
}

# The fitter's settings from the `...` of fit_network().
network_control <- function(given) {
  defaults <- list(block = 65536L, cache = 2^28, tolerance = 1e-8,
                   sp_tolerance = 1e-9, max_iterations = 100L,
                   max_updates = 200L)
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

# Fits one unit from its task: the counts and every design built from the
# trains where this runs.
network_task <- function(task) {
  bins <- network_unit_bins(task$trains[[1L]], task$binwidth, task$from,
                            task$to, task$epochs, task$window)
  histories <- stats::setNames(task$trains, task$terms)
  fit <- network_unit_fit(bins$count, bins$left, task$binwidth, histories,
                          task$terms, task$basis, task$select, task$control,
                          task$epochs)
  unit_fit_object(fit, bins, task)
}

# The same task with its error caught, so that a failure comes back with
# the unit it belongs to.
network_safe_task <- function(task) {
  tryCatch(network_task(task), error = function(e) {
    structure(list(message = conditionMessage(e)),
              class = "kelmora_task_error")
  })
}

# Runs the tasks one after the other or on the cluster. A unit whose fit
# fails comes back with its error, which names it; a worker that dies
# takes the call down, and the error then names the units of the call. A
# call cut short (by an interrupt) leaves the workers marked busy: the next
# call on the cluster collects their stale results first, or says a worker
# is still busy, rather than read a stale result as its own or wait for
# ever. (Each worker has at most one task in flight.)
network_dispatch <- function(tasks, cluster) {
  units <- vapply(tasks, function(task) task$unit, "")
  # The costliest units (most partners) first, each to the next free
  # worker.
  by_cost <- order(-vapply(tasks, function(task) length(task$trains), 0L))
  results <- vector("list", length(tasks))
  if (!is.null(cluster)) {
    cluster_ready(cluster)
    mark_busy(cluster, TRUE)
    out <- tryCatch(parallel::clusterApplyLB(cluster, tasks[by_cost],
                                             network_safe_task),
                    error = function(e) e)
    if (inherits(out, "error")) {
      stop(sprintf("A worker of `cluster` failed while fitting %s: %s",
                   unit_list(units[by_cost]), conditionMessage(out)),
           call. = FALSE)
    }
    mark_busy(cluster, FALSE)
    results[by_cost] <- out
  } else if (future_plan_parallel()) {
    results[by_cost] <- network_futures(tasks[by_cost], units[by_cost])
  } else {
    results <- lapply(tasks, network_safe_task)
  }
  failed <- which(vapply(results, inherits, NA, "kelmora_task_error"))
  if (length(failed)) {
    stop(sprintf("Fitting unit \"%s\" failed: %s", units[failed[1L]],
                 results[[failed[1L]]]$message), call. = FALSE)
  }
  results
}

# Whether the user has set a `future` plan with more than one worker (the
# package is then loaded: a plan is never looked for otherwise).
future_plan_parallel <- function() {
  isNamespaceLoaded("future") && future::nbrOfWorkers() > 1
}

# The tasks as futures of the user's plan, created in order: creating one
# waits while every worker is busy, so each unit goes to the next free
# worker, as on a cluster. A future that fails (its worker died, or lacks
# the package) names the unit.
network_futures <- function(tasks, units) {
  run <- network_safe_task
  futures <- vector("list", length(tasks))
  for (k in seq_along(tasks)) {
    task <- tasks[[k]]
    futures[[k]] <- tryCatch(
      future::future(run(task), globals = list(run = run, task = task),
                     packages = "kelmora", seed = NULL),
      error = function(e) e)
    if (inherits(futures[[k]], "error")) {
      stop(sprintf("The `future` plan failed to start the fit of unit \"%s\": %s",
                   units[k], conditionMessage(futures[[k]])), call. = FALSE)
    }
  }
  lapply(seq_along(futures), function(k) {
    value <- tryCatch(future::value(futures[[k]]), error = function(e) e)
    if (inherits(value, "error")) {
      stop(sprintf("A worker of the `future` plan failed while fitting unit \"%s\": %s",
                   units[k], conditionMessage(value)), call. = FALSE)
    }
    value
  })
}

unit_list <- function(units) {
  shown <- paste0("\"", utils::head(units, 6L), "\"", collapse = ", ")
  sprintf("unit%s %s%s", if (length(units) > 1L) "s" else "", shown,
          if (length(units) > 6L) sprintf(" and %d more", length(units) - 6L) else "")
}

# Workers of clusters that an interrupted call left mid-task, by the
# description of their connections.
busy_nodes <- new.env(parent = emptyenv())

node_key <- function(node) {
  con <- node$con
  if (!inherits(con, "connection")) return(NA_character_)
  paste(as.integer(con), summary(con)$description)
}

mark_busy <- function(nodes, busy) {
  for (node in nodes) {
    key <- node_key(node)
    if (is.na(key)) next
    if (busy) assign(key, TRUE, envir = busy_nodes)
    else if (exists(key, envir = busy_nodes, inherits = FALSE)) {
      rm(list = key, envir = busy_nodes)
    }
  }
}

# Collects what the workers of an interrupted call have sent back since;
# a worker still computing is an error, and so is a worker without the
# package.
cluster_ready <- function(cluster) {
  for (w in seq_along(cluster)) {
    key <- node_key(cluster[[w]])
    if (is.na(key) || !exists(key, envir = busy_nodes, inherits = FALSE)) next
    con <- cluster[[w]]$con
    if (isTRUE(socketSelect(list(con), timeout = 0))) {
      unserialize(con)
      mark_busy(cluster[w], FALSE)
    } else {
      stop_arg(sprintf("`cluster` worker %d is still busy with a unit of an interrupted fit_network() call: call again once it has finished, or restart the cluster.", w))
    }
  }
  has_package <- function() requireNamespace("kelmora", quietly = TRUE)
  environment(has_package) <- baseenv()
  found <- tryCatch(unlist(parallel::clusterCall(cluster, has_package)),
                    error = function(e) e)
  if (inherits(found, "error")) {
    stop_arg(sprintf("`cluster` must have working workers: %s",
                     conditionMessage(found)))
  }
  if (!all(found)) {
    stop_arg(sprintf("`cluster` worker %d must have the package kelmora installed.",
                     which(!found)[1L]))
  }
}

# The returned fit of one unit: what filter_curve(), conditional_intensity()
# and time_rescaling() read of a glm or an mgcv fit (coefficients, their
# covariance, terms, family, fitted means and response), and no design.
unit_fit_object <- function(fit, bins, task) {
  formula <- stats::as.formula(paste(
    "count ~", paste(task$terms, collapse = " + "),
    "+ offset(log(binwidth))"), env = globalenv())
  beta <- stats::setNames(fit$beta, fit$names)
  structure(list(
    coefficients = beta,
    Vp = matrix(fit$Vp, dimnames = list(fit$names, fit$names),
                nrow = length(beta)),
    edf = stats::setNames(fit$edf, fit$names),
    sp = stats::setNames(fit$lambda, fit$sp_names),
    fitted.values = fit$fitted, y = bins$count, offset = log(task$binwidth),
    family = stats::poisson(), formula = formula,
    terms = stats::terms(formula), partners = names(task$trains),
    reml = fit$reml, reml_starts = fit$reml_starts, start = fit$start,
    converged = fit$converged, iterations = fit$iterations,
    loglik = fit$ll),
    class = "kelmora_unit_fit")
}

# The network from the units' fits: curves, coefficients on the basis,
# intercepts and the table of couplings.
network_result <- function(fits, trains, basis, binwidth, from, to, select,
                           level, terms, epochs = NULL, spans = NULL) {
  units <- names(trains)
  K <- length(units)
  width <- basis$df
  curves <- coefficients <- matrix(list(NULL), K, K,
                                   dimnames = list(units, units))
  tests <- list()
  z <- stats::qnorm((1 + level) / 2)
  # The metric of the filters' values on the lag grid, shared by every test.
  metric <- qr.R(qr(basis$B))
  for (i in seq_len(K)) {
    fit <- fits[[i]]
    for (j in seq_len(K)) {
      h <- match(units[j], fit$partners)
      if (is.na(h)) {
        beta <- stats::setNames(numeric(width), colnames(basis$B))
        V <- matrix(0, width, width)
      } else {
        index <- 1L + (h - 1L) * width + seq_len(width)
        beta <- stats::setNames(fit$coefficients[index], colnames(basis$B))
        V <- fit$Vp[index, index]
        tests[[length(tests) + 1L]] <- c(
          list(to = units[i], from = units[j]),
          filter_wald(beta, V, sum(fit$edf[index]), metric))
      }
      coefficients[[i, j]] <- beta
      curves[[i, j]] <- term_curve(basis, list(beta = beta, V = V, z = z),
                                   units[j], level)
    }
  }
  intercepts <- vapply(fits, function(fit) fit$coefficients[[1L]], 0)
  structure(list(fits = fits, curves = curves,
                 couplings = coupling_table(tests, curves),
                 basis = basis, units = units, select = select,
                 level = level, trains = trains, binwidth = binwidth,
                 from = from, to = to, intercepts = intercepts,
                 coefficients = coefficients, terms = terms,
                 epochs = epochs, spans = spans),
            class = "kelmora_network")
}

# The whole-filter Wald test of one filter, as mgcv tests a smooth term
# (Wood 2013): the statistic beta' V_r^- beta with the rank-r pseudo-inverse
# of the covariance, r the filter's effective degrees of freedom rounded up
# unless within 0.05 of the integer below (at least 1), against chi-squared
# with r degrees of freedom. It is taken in the metric of the filter's values
# on the lag grid (B = QR, statistic of R beta under R V R'), so it depends
# on the filter and not on how the basis is parametrised (`R` is that
# factor of the basis's `B`). The rank is what
# accounts for the penalty: a full-rank test of a shrunk filter would weigh
# the directions the penalty has all but removed as free.
filter_wald <- function(beta, V, edf, R) {
  f <- drop(R %*% beta)
  W <- R %*% V %*% t(R)
  e <- eigen((W + t(W)) / 2, symmetric = TRUE)
  rank <- max(1L, min(length(beta), as.integer(ceiling(edf - 0.05))))
  keep <- seq_len(rank)
  keep <- keep[e$values[keep] > max(e$values) * 1e-12]
  rank <- max(1L, length(keep))
  statistic <- if (length(keep)) {
    sum(drop(crossprod(e$vectors[, keep, drop = FALSE], f))^2 / e$values[keep])
  } else 0
  list(edf = edf, rank = rank, statistic = statistic,
       p_value = stats::pchisq(statistic, rank, lower.tail = FALSE))
}

# One row per fitted filter: the test, the Benjamini-Hochberg q-value over
# the couplings (the filters between two units; self filters get NA), and
# the peak: the estimate of largest size, its lag and sign.
coupling_table <- function(tests, curves) {
  out <- do.call(rbind, lapply(tests, function(test) {
    curve <- curves[[test$to, test$from]]
    peak <- which.max(abs(curve$estimate))
    data.frame(to = test$to, from = test$from, edf = test$edf,
               rank = test$rank, statistic = test$statistic,
               p_value = test$p_value, q_value = NA_real_,
               effect = if (curve$estimate[peak] >= 0) "excitatory" else "inhibitory",
               peak_lag = curve$lag[peak], peak = curve$estimate[peak],
               factor = exp(curve$estimate[peak]))
  }))
  coupling <- out$to != out$from
  # Every coupling of the network counts, those left out of the fits (not
  # among the partners) with p-value 1: a screen keeps the pairs that look
  # coupled, and a correction over those alone would be the laxer the
  # more true couplings they hold.
  K <- nrow(curves)
  out$q_value[coupling] <- stats::p.adjust(out$p_value[coupling], "BH",
                                           n = max(sum(coupling), K * (K - 1L)))
  out
}

#' @export
vcov.kelmora_unit_fit <- function(object, ...) object$Vp

#' @export
predict.kelmora_unit_fit <- function(object, newdata = NULL,
                                     type = c("link", "response"), ...) {
  type <- check_choice(type, c("link", "response"), "type")
  eta <- if (is.null(newdata)) {
    log(object$fitted.values)
  } else {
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
#' @details `print()` lists the couplings (filters between two units) whose
#'   Benjamini-Hochberg q-value is below `fdr`, smallest p-value first: the
#'   receiving and the sending unit, the whole-filter test, whether the
#'   filter's largest value is excitatory or inhibitory, its lag and its
#'   `factor`, the factor by which one event then multiplies the intensity.
#' @export
print.kelmora_network <- function(x, fdr = 0.05, digits = 3, ...) {
  check_fdr(fdr)
  K <- length(x$units)
  cat(sprintf("Network of %d unit%s, %d filter%s fitted (penalised IRLS, REML)%s; %g%% pointwise bands.\n",
              K, if (K > 1L) "s" else "", nrow(x$couplings),
              if (nrow(x$couplings) > 1L) "s" else "",
              if (x$select) " with selection" else "", 100 * x$level))
  table <- x$couplings
  coupling <- table$to != table$from
  called <- table[coupling & table$q_value < fdr, , drop = FALSE]
  called <- called[order(called$p_value), , drop = FALSE]
  if (!nrow(called)) {
    cat(sprintf("No coupling at a false-discovery rate of %g (%d tested).\n",
                fdr, sum(coupling)))
  } else {
    cat(sprintf("Couplings at a false-discovery rate of %g (%d of %d tested):\n",
                fdr, nrow(called), sum(coupling)))
    print(called[, c("to", "from", "statistic", "rank", "p_value", "q_value",
                     "effect", "peak_lag", "factor")],
          digits = digits, row.names = FALSE)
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
#' @param ylim Common range of the vertical axes; by default all bands'.
#' @details `plot()` draws the grid of filters, one panel per pair, rows
#'   the receiving unit and columns the sending one, all on one vertical
#'   scale so that the strong effects stand out: the estimate with its band,
#'   red for a coupling called at `fdr` whose largest value is excitatory,
#'   blue for one whose largest value is inhibitory (a filter with both
#'   parts takes the colour of the larger in size), grey elsewhere and for
#'   the self filters.
#' @export
plot.kelmora_network <- function(x, truth = NULL, ylim = NULL, fdr = 0.05,
                                 ...) {
  check_fdr(fdr)
  units <- x$units
  K <- length(units)
  if (!is.null(truth) &&
      !(is.list(truth) && identical(dim(truth), c(K, K)) &&
        all(vapply(truth, function(f) is.null(f) || is.function(f), NA)))) {
    stop_arg("`truth` must be a list-matrix of the shape of `curves` holding functions of the lag or NULL.")
  }
  curves <- x$curves
  if (is.null(ylim)) {
    ylim <- range(unlist(lapply(curves, function(curve) {
      c(curve$lower, curve$upper)
    })), 0, finite = TRUE)
  }
  effect <- network_marks(x, fdr)
  colours <- c(excitatory = "firebrick", inhibitory = "steelblue",
               none = "grey45")
  op <- graphics::par(mfrow = c(K, K), mar = c(0.4, 0.4, 0.4, 0.4),
                      oma = c(4, 6, 3, 1), mgp = c(2, 0.5, 0), tcl = -0.3)
  on.exit(graphics::par(op))
  for (i in seq_len(K)) for (j in seq_len(K)) {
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
    if (!is.null(truth) && !is.null(truth[[i, j]])) {
      graphics::lines(curve$lag, truth[[i, j]](curve$lag), lty = 2)
    }
    graphics::box(col = if (effect[i, j] == "none") "grey80" else colour)
    if (i == K) graphics::axis(1)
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
