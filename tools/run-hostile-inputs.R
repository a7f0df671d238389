# Runs every case of tests/testthat/helper-hostile-inputs.R in this process,
# against the package in KELMORA_LIB (default .lib), and checks that each
# gives what the case says. A memory fault ends the process (or, under
# valgrind, is reported in its log), before the count line is printed.
#
# With --gctorture each case runs a second time under gctorture(TRUE),
# which collects garbage at every allocation, so that an object the library
# forgot to protect is reclaimed while still in use: both runs must give
# identical outcomes, and R must report no stack imbalance. R reports an
# unbalanced PROTECT/UNPROTECT only by printing a line on its message
# stream, not as a condition, so that stream is read back from a file.
#
# Ends with "N passed, M failed", counting cases, plus one check of the
# stack balance with --gctorture.
torture <- "--gctorture" %in% commandArgs(trailingOnly = TRUE)
# The byte compiler stays off: compiling the test helpers under gctorture
# took three quarters of the run and tests nothing of the library.
invisible(compiler::enableJIT(0))
lib <- normalizePath(Sys.getenv("KELMORA_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(kelmora))
for (helper in list.files("tests/testthat", "^helper.*[.]R$",
                          full.names = TRUE)) {
  sys.source(helper, envir = globalenv())
}

cases <- hostile_input_cases()
messages_file <- tempfile(fileext = ".txt")
messages <- file(messages_file, open = "wt")
sink(messages, type = "message")
started <- proc.time()[["elapsed"]]
failed <- character(0)
for (name in names(cases)) {
  call <- list(cases[[name]]$call)
  names(call) <- name
  plain <- outcomes_of(call)[[1]]
  problem <- hostile_input_problem(cases[[name]], plain)
  if (torture) {
    gctorture(TRUE)
    tortured <- outcomes_of(call)[[1]]
    gctorture(FALSE)
    if (!identical(tortured, plain))
      problem <- c(problem, "differs under gctorture")
  }
  if (length(problem)) {
    failed <- c(failed, name)
    cat(sprintf("FAILED %s: %s\n", name, paste(problem, collapse = "; ")))
  }
}
sink(type = "message")
close(messages)
reported <- readLines(messages_file)
cat(reported, sep = "\n")
passed <- length(cases) - length(failed)
if (torture) {
  imbalance <- grep("imbalance", reported, value = TRUE)
  if (length(imbalance)) {
    failed <- c(failed, "stack balance")
  } else {
    passed <- passed + 1L
  }
}
cat(sprintf("\n%d cases%s in %.1f s\n", length(cases),
            if (torture) ", plain and under gctorture" else "",
            proc.time()[["elapsed"]] - started))
if (length(failed)) cat("Failed:", paste(failed, collapse = ", "), "\n")
cat(sprintf("%d passed, %d failed\n", passed, length(failed)))
quit(status = if (length(failed)) 1L else 0L)
