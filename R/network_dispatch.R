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
  # The unit's designs (its cache) are garbage now, but R collects them
  # only once allocations reach a threshold that they themselves raised,
  # and the next unit fitted in this process would build its designs
  # beside them: collected here, a process's peak is its largest unit's,
  # not two units' together.
  invisible(gc())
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

# Runs the tasks one after the other, on the cluster or on the workers of
# the user's `future` plan, reporting each unit done to `progressr`. A unit
# whose fit fails comes back with its error, which names it; a worker that
# dies takes the call down with a message that says what to do.
network_dispatch <- function(tasks, cluster) {
  units <- vapply(tasks, function(task) task$unit, "")
  # The costliest units (most partners) first, each to the next free
  # worker.
  by_cost <- order(-vapply(tasks, function(task) length(task$trains), 0L))
  done <- unit_progress(units)
  results <- vector("list", length(tasks))
  if (!is.null(cluster)) {
    results[by_cost] <- cluster_fits(cluster, tasks[by_cost], units[by_cost],
                                     done)
  } else if (future_plan_parallel()) {
    results[by_cost] <- network_futures(tasks[by_cost], units[by_cost], done)
  } else {
    results <- lapply(seq_along(tasks), function(k) {
      fit <- network_safe_task(tasks[[k]])
      done(units[k])
      fit
    })
  }
  failed <- which(vapply(results, inherits, NA, "kelmora_task_error"))
  if (length(failed)) {
    stop(sprintf("Fitting unit \"%s\" failed: %s", units[failed[1L]],
                 results[[failed[1L]]]$message), call. = FALSE)
  }
  results
}

# A function of a unit's name to call as each unit is done: a `progressr`
# step (units done, seconds so far) when progressr is installed, which
# reports only where the user asks it to (progressr::with_progress(),
# progressr::handlers(global = TRUE)); otherwise it does nothing. The
# progressor belongs to the caller's frame, which closes it on exit.
unit_progress <- function(units, envir = parent.frame()) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function(unit) NULL)
  step <- progressr::progressor(steps = length(units), envir = envir)
  started <- proc.time()[["elapsed"]]
  count <- 0L
  function(unit) {
    count <<- count + 1L
    step(message = sprintf("unit \"%s\" fitted: %d of %d, %.0f s", unit,
                           count, length(units),
                           proc.time()[["elapsed"]] - started))
  }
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
network_futures <- function(tasks, units, done) {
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
    done(units[k])
    value
  })
}

unit_list <- function(units) {
  shown <- paste0("\"", utils::head(units, 6L), "\"", collapse = ", ")
  sprintf("unit%s %s%s", if (length(units) > 1L) "s" else "", shown,
          if (length(units) > 6L) sprintf(" and %d more", length(units) - 6L) else "")
}

# The workers of a socket cluster (parallel::makePSOCKcluster(),
# makeForkCluster()) are driven here rather than by parallel's apply
# functions, so that an interrupt never cuts a message in two: each message
# is written, and each reply read, whole with interrupts held off, and an
# interrupt lands only between messages or while the master waits for a
# reply. A worker's connection then stays in step. The workers sent a call
# whose reply is not yet read are recorded, by connection, in
# `cluster_state`; when a call ends early (an interrupt, an error), the
# replies that have arrived are read and dropped, and the next call reads
# those that come later before it sends anything, or says that a worker is
# still busy. A reply carries the tag of its call and task, so that a stale
# one is never taken for a new one. Clusters of other kinds (nodes without
# a connection) go through parallel::clusterApplyLB().
cluster_state <- new.env(parent = emptyenv())

# The key of a node's connection: its id, unique in the session, as a
# connection number is not (a closed connection's number is reused).
node_key <- function(node) {
  con <- node$con
  if (!inherits(con, "connection")) return(NA_character_)
  format(attr(con, "conn_id"))
}

# Whether the node's connection is still the one it was made with: after
# parallel::stopCluster() its number is closed or belongs to another
# connection.
node_open <- function(node) {
  current <- tryCatch(getConnection(as.integer(node$con)),
                      error = function(e) NULL)
  !is.null(current) && identical(attr(current, "conn_id"),
                                 attr(node$con, "conn_id"))
}

worker_lost <- function(w, doing = "") {
  stop_arg(sprintf("`cluster` must have working workers: worker %d has stopped%s (its connection closed). Restart the cluster: parallel::stopCluster(cluster), then a new one from parallel::makeCluster().",
                   w, doing))
}

# Runs transfer(con) on the connection of worker `w`, a whole message
# sent or read. R takes an interrupt that is pending when a transfer waits
# on its socket, even with interrupts suspended, and would cut the message:
# such an interrupt is resumed here and raised again once the message is
# whole, at the next wait for a reply. One that arrives during such a wait
# cannot be resumed (R makes it an error, or offers no restart); the worker
# is then left "cut", out of step, and the interrupt is raised at once. A
# transfer that fails otherwise has lost its worker.
node_transfer <- function(cluster, w, doing, transfer, whole) {
  key <- node_key(cluster[[w]])
  assign(key, "cut", envir = cluster_state)
  interrupted <- FALSE
  value <- tryCatch(
    withCallingHandlers(transfer(cluster[[w]]$con), interrupt = function(e) {
      # Raised again by a signal to this process, which Windows lacks.
      resume <- findRestart("resume")
      if (!is.null(resume) && .Platform$OS.type == "unix") {
        interrupted <<- TRUE
        invokeRestart(resume)
      }
    }),
    error = function(e) e)
  if (inherits(value, "error")) {
    if (interrupted) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(0)  # takes the interrupt
    }
    assign(key, "lost", envir = cluster_state)
    worker_lost(w, doing)
  }
  # The worker's state once the message is whole (`whole`: "owed" after a
  # call sent, NULL after a reply read), recorded before a held interrupt
  # is raised again: R takes it at its next check, which may come before
  # any later line of the caller would have recorded it.
  if (is.null(whole)) {
    rm(list = key, envir = cluster_state)
  } else {
    assign(key, whole, envir = cluster_state)
  }
  if (interrupted) tools::pskill(Sys.getpid(), tools::SIGINT)
  value
}

# Sends worker `w` the call fun(arg), tagged; its reply is then owed.
node_send <- function(cluster, w, fun, arg, tag, doing) {
  message <- list(type = "EXEC",
                  data = list(fun = fun, args = list(arg), return = TRUE,
                              tag = tag),
                  tag = NULL)
  node_transfer(cluster, w, doing, function(con) serialize(message, con),
                "owed")
}

# Reads the reply that worker `w` owes.
node_receive <- function(cluster, w, doing) {
  node_transfer(cluster, w, doing, unserialize, NULL)
}

# Which of the workers `ws` have a reply (or an end of connection) to read,
# waiting until one has; an interrupt may land here.
nodes_ready <- function(cluster, ws, wait = TRUE) {
  cons <- lapply(cluster[ws], function(node) node$con)
  ws[socketSelect(cons, timeout = if (wait) NULL else 0)]
}

# Reads and drops the replies that have arrived for calls nobody waits on
# any longer. With `strict`, then stops unless every worker can take a
# call: its connection is open and in step, and it owes nothing.
cluster_settle <- function(cluster, strict = FALSE) {
  for (w in seq_along(cluster)) {
    state <- get0(node_key(cluster[[w]]), envir = cluster_state,
                  inherits = FALSE)
    if (identical(state, "owed") && node_open(cluster[[w]]) &&
        length(nodes_ready(cluster, w, wait = FALSE))) {
      tryCatch(node_receive(cluster, w, ""), error = function(e) NULL)
    }
  }
  if (!strict) return(invisible())
  for (w in seq_along(cluster)) {
    if (!node_open(cluster[[w]])) {
      stop_arg("`cluster` has been stopped (parallel::stopCluster()): make a new one with parallel::makeCluster().")
    }
    state <- get0(node_key(cluster[[w]]), envir = cluster_state,
                  inherits = FALSE)
    if (identical(state, "cut")) {
      stop_arg(sprintf("`cluster` worker %d was interrupted in the middle of a message and is out of step: restart the cluster (parallel::stopCluster(cluster), then a new one from parallel::makeCluster()).", w))
    }
    if (identical(state, "lost")) worker_lost(w)
    if (identical(state, "owed")) {
      stop_arg(sprintf("`cluster` worker %d is still busy with the work of an interrupted fit_network() or screen_partners() call: call again once it has finished, or restart the cluster.", w))
    }
  }
}

# fun(args[[k]]) for every k on the workers, each call to the next free
# worker; `describe(k)` names the work of call k in messages, and
# `done(k)` is called as each result comes in. Returns the values in the
# order of `args`.
cluster_apply <- function(cluster, fun, args, describe, done = function(k) NULL) {
  cluster_settle(cluster, strict = TRUE)
  call_id <- (get0("calls", envir = cluster_state, inherits = FALSE,
                   ifnotfound = 0) + 1)
  assign("calls", call_id, envir = cluster_state)
  on.exit(cluster_settle(cluster))
  results <- vector("list", length(args))
  holding <- integer(length(cluster))  # the call each worker runs, or 0
  next_call <- 1L
  send_next <- function(w) {
    node_send(cluster, w, fun, args[[next_call]], c(call_id, next_call),
              describe(next_call))
    holding[w] <<- next_call
    next_call <<- next_call + 1L
  }
  for (w in seq_along(cluster)) if (next_call <= length(args)) send_next(w)
  while (any(holding > 0L)) {
    for (w in nodes_ready(cluster, which(holding > 0L))) {
      k <- holding[w]
      reply <- node_receive(cluster, w, describe(k))
      holding[w] <- 0L
      if (!identical(reply$tag, c(call_id, k))) {
        assign(node_key(cluster[[w]]), "cut", envir = cluster_state)
        stop_arg(sprintf("`cluster` worker %d answered another call than the one it was sent: restart the cluster.", w))
      }
      if (!isTRUE(reply$success)) {
        stop(sprintf("A worker of `cluster` failed%s: %s", describe(k),
                     paste(reply$value, collapse = "")), call. = FALSE)
      }
      results[k] <- list(reply$value)
      done(k)
      if (next_call <= length(args)) send_next(w)
    }
  }
  results
}

# Whether the worker it runs on has the package, sent to each worker with
# the base environment so that nothing of this session travels with it;
# and the refusal of a cluster some of whose workers (`found`, in order)
# lack it.
worker_has_package <- function(...) requireNamespace("kelmora", quietly = TRUE)
environment(worker_has_package) <- baseenv()

require_package <- function(found) {
  if (!all(found)) {
    stop_arg(sprintf("`cluster` worker %d must have the package kelmora installed.",
                     which(!found)[1L]))
  }
}

# fun(args[[k]]) for every k on the workers of the cluster, once every
# worker is known to have the package (a worker without it could not even
# read a call): `describe(k)` names the work of call k in messages, and
# `whole` all of it; `done(k)` is called as each result comes in.
cluster_run <- function(cluster, fun, args, describe, whole,
                        done = function(k) NULL) {
  if (anyNA(vapply(cluster, node_key, ""))) {
    return(cluster_run_other(cluster, fun, args, whole, done))
  }
  require_package(unlist(cluster_apply(
    cluster, worker_has_package, vector("list", length(cluster)),
    function(k) " while checking for the package")))
  cluster_apply(cluster, fun, args, describe, done)
}

# Fits the tasks on the cluster.
cluster_fits <- function(cluster, tasks, units, done) {
  cluster_run(cluster, network_safe_task, tasks,
              function(k) sprintf(" while fitting unit \"%s\"", units[k]),
              sprintf(" while fitting %s", unit_list(units)),
              function(k) done(units[k]))
}

# A cluster whose nodes are not sockets, through parallel's own apply.
cluster_run_other <- function(cluster, fun, args, whole, done) {
  found <- tryCatch(unlist(parallel::clusterCall(cluster, worker_has_package)),
                    error = function(e) e)
  if (inherits(found, "error")) {
    stop_arg(sprintf("`cluster` must have working workers: %s",
                     conditionMessage(found)))
  }
  require_package(found)
  out <- tryCatch(parallel::clusterApplyLB(cluster, args, fun),
                  error = function(e) e)
  if (inherits(out, "error")) {
    stop(sprintf("A worker of `cluster` failed%s: %s", whole,
                 conditionMessage(out)), call. = FALSE)
  }
  for (k in seq_along(args)) done(k)
  out
}
