# The number of threads of the filter kernels. Its one home: the session's
# setting lives here, and the compiled code asks threads_for_call() at every
# call, so nothing is read when the package is loaded.
thread_state <- new.env(parent = emptyenv())
thread_state$session <- NULL
thread_state$call <- NULL

#' Number of threads of the filter kernels
#'
#' [filter_matrix()] shares the rows of its result out among threads; the
#' result is the same to the bit for every number of threads.
#' `kelmora_threads()` gives the number in use, `kelmora_threads(n)` sets it
#' for the rest of the session, and `kelmora_threads(NULL)` goes back to
#' the default.
#'
#' The default is read at every call: the environment variable
#' `KELMORA_NUM_THREADS` when it is set; otherwise the number of logical
#' CPUs, no more than `OMP_THREAD_LIMIT` and the first number of
#' `OMP_NUM_THREADS` when these are set, and no more than 2 under
#' `R CMD check` (when `_R_CHECK_LIMIT_CORES_` is set and not `"false"`).
#' Whatever the count, a call never runs more threads than the logical CPUs
#' the process may run on (as the OpenMP runtime counts them, within the
#' process's CPU affinity): more would only cost memory, a stack per
#' thread, and the OpenMP runtime ends the whole R process when it cannot
#' create one. So `kelmora_threads(256)` on a machine with 16 CPUs computes
#' on 16 threads.
#'
#' A child process forked after the package was loaded (as by
#' `parallel::mclapply()`) computes on one thread, since the OpenMP
#' runtime's threads are not copied into it and a parallel region there
#' can wait for them forever. The guard that notices the fork is set when
#' the package is loaded, so this holds also when only another package
#' (say `mgcv::bam(nthreads = )`) used OpenMP threads before the fork.
#' What stays unsafe is a child forked *before* the package was loaded in
#' its parent, which then loads it itself (a function run by `mclapply()`
#' that calls `kelmora::filter_matrix()` when the parent never loaded
#' kelmora) from a parent that had used OpenMP threads: load kelmora
#' before forking, or use `threads = 1` in such children.
#'
#' `KELMORA_AVX2=0` in the environment, read at every call, turns the
#' AVX2 instructions of the kernels' grid rows off; it is a switch for
#' tests, which then run the other path on a processor that has AVX2. Both
#' give the same bits.
#'
#' @param n A whole number of threads, at least 1, or `NULL` for the
#'   default. Leave it out to query.
#' @return Without `n`, the number of threads in use. With `n`, the number
#'   in use before the call, invisibly; `NULL` when that was the default and
#'   `KELMORA_NUM_THREADS` does not hold a valid count (so that
#'   `kelmora_threads(old)` restores it, and a bad environment variable can
#'   be overridden for the session).
#' @examples
#' kelmora_threads()
#' old <- kelmora_threads(1)
#' kelmora_threads()
#' kelmora_threads(old)
#' @export
kelmora_threads <- function(n) {
  if (missing(n)) {
    if (!is.null(thread_state$session)) return(thread_state$session)
    return(default_threads())
  }
  n <- if (is.null(n)) NULL else check_threads(n, "n")
  # A bad KELMORA_NUM_THREADS must not stand in the way of the setting that
  # overrides it: the default that cannot be read is returned as NULL, which
  # restores it.
  previous <- if (!is.null(thread_state$session)) {
    thread_state$session
  } else {
    tryCatch(default_threads(), kelmora_argument_error = function(e) NULL)
  }
  thread_state$session <- n
  invisible(previous)
}

# Threads are OpenMP threads; more than this many is a mistake, not a plan.
max_threads <- 1024L

check_threads <- function(n, arg) {
  check_whole(n, arg, 1L, max_threads)
}

default_threads <- function() {
  setting <- Sys.getenv("KELMORA_NUM_THREADS")
  if (nzchar(setting)) {
    n <- suppressWarnings(as.numeric(setting))
    if (is.na(n) || n != trunc(n) || n < 1 || n > max_threads) {
      stop_arg(sprintf(
        "`KELMORA_NUM_THREADS` must be a whole number from 1 to %d, not \"%s\".",
        max_threads, setting))
    }
    return(as.integer(n))
  }
  n <- logical_cpus()
  for (limit in c(env_count("OMP_THREAD_LIMIT"), env_count("OMP_NUM_THREADS")))
    n <- min(n, limit)
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) n <- min(n, 2L)
  as.integer(max(1L, min(n, max_threads)))
}

# The count at the start of an environment variable such as OMP_NUM_THREADS
# ("8" or "8,2"), or Inf when it is unset or holds none.
env_count <- function(name) {
  n <- suppressWarnings(as.numeric(sub(",.*$", "", Sys.getenv(name))))
  if (is.na(n) || n < 1) Inf else floor(n)
}

# Counted once per session, at the first call that needs it: detectCores()
# may start a process.
#' @importFrom parallel detectCores
#' @noRd
logical_cpus <- function() {
  if (is.null(thread_state$cpus)) {
    cpus <- detectCores(logical = TRUE)
    thread_state$cpus <- if (is.na(cpus) || cpus < 1) 1L else as.integer(cpus)
  }
  thread_state$cpus
}

# The count a filter kernel uses, asked by the compiled code at each call:
# the `threads` of the filter_matrix() call under way, else the session's.
threads_for_call <- function() {
  if (!is.null(thread_state$call)) thread_state$call else kelmora_threads()
}

# Evaluates `expr` with `threads` as the count of the compiled calls in it.
with_call_threads <- function(threads, expr) {
  previous <- thread_state$call
  thread_state$call <- threads
  on.exit(thread_state$call <- previous)
  expr
}
