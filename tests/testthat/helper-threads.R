# Helpers of the thread tests.

# R CMD check asks for no more than two threads.
cores_limited <- function() {
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  nzchar(check) && !identical(tolower(check), "false")
}

# Thread counts the results are compared at: one, a few that split rows
# unevenly, and every core of the machine; 1 and 2 under R CMD check.
test_thread_counts <- function() {
  if (cores_limited()) return(1:2)
  unique(as.integer(c(1, 2, 3, 7, parallel::detectCores())))
}

# Evaluates `expr` with the session's thread count set to `threads`, then
# goes back to the default.
with_threads <- function(threads, expr) {
  kelmora_threads(threads)
  on.exit(kelmora_threads(NULL))
  expr
}

# Evaluates `expr` with the environment variables of `vars` (a named
# character vector; NA unsets) and restores them afterwards.
with_env <- function(vars, expr) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  set_env <- function(values) {
    for (name in names(values)) {
      if (is.na(values[[name]])) Sys.unsetenv(name)
      else do.call(Sys.setenv, as.list(values[name]))
    }
  }
  set_env(vars)
  on.exit(set_env(old))
  expr
}
