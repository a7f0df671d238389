# Shared expectations of the test suite and the one way to run code in a
# child R process.

# Bitwise equality of two double arrays, signed zeros and NaN payloads
# included, plus equal attributes. `label` names the case in a failure.
expect_bits <- function(actual, expected, label = NULL) {
  expect_identical(attributes(actual), attributes(expected), label = label)
  expect_identical(writeBin(as.vector(actual), raw()),
                   writeBin(as.vector(expected), raw()), label = label)
}

# Evaluates the quoted expression `expr` in a new R process and returns its
# value, so that a crash fails the calling test instead of ending the run.
# The child loads the package (from `library` first, when given: another
# build of it) and every test helper, and has the environment variables of
# `env` (a named character vector) set. An R error in the child is raised
# here with the child's message (class kelmora_child_error) and its warnings
# are signalled here again. A child that dies raises an error of class
# kelmora_child_crash, holding its exit status and output and naming the
# last case that outcomes_of() announced. With `address_space_kib`, the
# child's address space is capped (ulimit -v) so that a fault that would
# claim memory fails there instead of taking the machine's. With
# `time_limit`, a child still running after that many seconds is killed, so
# that a hang fails the test as a crash (a limit far beyond what the child
# needs: it guards against hangs, it does not time anything).
value_in_child <- function(expr, library = NULL, env = character(),
                           address_space_kib = NULL, time_limit = NULL) {
  request <- tempfile(fileext = ".rds")
  reply <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(request, reply, script)))
  helpers <- list.files(testthat::test_path(), "^helper.*[.]R$",
                        full.names = TRUE)
  saveRDS(list(expr = expr, library = library, reply = reply,
               helpers = normalizePath(helpers)), request)
  writeLines(c(paste("serve <-", paste(deparse(serve_child_request),
                                       collapse = "\n")),
               sprintf("serve(%s)", deparse(request))), script)
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  variables <- c(R_LIBS = libraries, env)
  command <- file.path(R.home("bin"), "Rscript")
  arguments <- c("--vanilla", shQuote(script))
  if (!is.null(address_space_kib)) {
    arguments <- c("-c", shQuote(paste(
      "ulimit -v", format(address_space_kib, scientific = FALSE), "&& exec",
      shQuote(command), paste(arguments, collapse = " "))))
    command <- "sh"
  }
  if (!is.null(time_limit)) {
    arguments <- c("-s", "KILL", time_limit, command, arguments)
    command <- "timeout"
  }
  output <- suppressWarnings(system2(
    command, arguments, stdout = TRUE, stderr = TRUE,
    env = paste0(names(variables), "=", shQuote(variables))))
  status <- attr(output, "status")
  if (is.null(status)) status <- 0L
  if (status != 0L || !file.exists(reply)) {
    announced <- grep("^case: ", output, value = TRUE)
    during <- if (length(announced))
      sprintf(" during case '%s'",
              trimws(sub("^case: ", "", announced[length(announced)])))
    else ""
    stop(errorCondition(
      sprintf("the child R process died (status %d)%s:\n%s", status, during,
              paste(utils::tail(output, 30), collapse = "\n")),
      class = "kelmora_child_crash", status = status, output = output,
      call = NULL))
  }
  outcome <- readRDS(reply)
  for (message in outcome$warnings) warning(message, call. = FALSE)
  if (!is.null(outcome$error)) {
    stop(errorCondition(outcome$error, class = "kelmora_child_error",
                        call = NULL))
  }
  outcome$value
}

# The child's side of value_in_child(); it runs in a fresh process, so it
# refers to nothing but its request.
serve_child_request <- function(request_file) {
  request <- readRDS(request_file)
  if (!is.null(request$library)) .libPaths(c(request$library, .libPaths()))
  suppressPackageStartupMessages(library(kelmora))
  for (helper in request$helpers) sys.source(helper, envir = globalenv())
  warnings <- character()
  outcome <- withCallingHandlers(
    tryCatch(list(value = eval(request$expr, globalenv())),
             error = function(e) list(error = conditionMessage(e))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  outcome$warnings <- warnings
  saveRDS(outcome, request$reply)
}

# Evaluates each named quoted call of `calls` in `envir` and returns, by
# name, list(value = ) or list(error = ) with the message of the R error it
# raised, each with the messages of its warnings. Announces each call by
# name on the output before making it, so that the last name printed by a
# process that dies is the call that killed it.
outcomes_of <- function(calls, envir = globalenv()) {
  outcomes <- list()
  for (name in names(calls)) {
    cat("case:", name, "\n")
    flush(stdout())
    warnings <- character()
    outcome <- withCallingHandlers(
      tryCatch(list(value = eval(calls[[name]], envir)),
               error = function(e) list(error = conditionMessage(e))),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    outcome$warnings <- warnings
    outcomes[[name]] <- outcome
  }
  outcomes
}

# A design of history_matrix() without its mark of basis and kind: the plain
# matrix the kernel wrote.
plain <- function(X) {
  attr(X, "kelmora_design") <- NULL
  unclass(X)
}
