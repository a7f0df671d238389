# Fits one unit from its task: the counts and every design built from the
# trains where this runs.
network_task <- function(task) {
  bins <- network_unit_bins(task$trains[[1L]], task$binwidth, task$from,
                            task$to, task$epochs, task$window)
  histories <- stats::setNames(task$trains, task$terms)
  inputs <- NULL
  if (!is.null(task$inputs)) {
    recording <- bins$row
    time <- input_time(task$inputs, bins)
    inputs <- function(rows) {
      input_parts(task$inputs, bins$left[rows], recording[rows], time[rows],
                  task$epochs, task$select)
    }
  }
  fit <- network_unit_fit(bins$count, bins$left, task$binwidth, histories,
                          task$terms, task$basis, task$select, task$control,
                          task$epochs, inputs)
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
