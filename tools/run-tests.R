# Runs the test suite against the package installed in KELMORA_LIB (default
# .lib) and ends with the line "N passed, M failed" (", K skipped" when some
# were). A test fails on any failed expectation, error or warning.
#
# Arguments: --skip=REGEX leaves out the test files whose names match REGEX,
# --only=REGEX runs only those that match, --reporter=summary prints one
# character per expectation instead of the progress table (for slow runs
# such as the one under valgrind).
arguments <- commandArgs(trailingOnly = TRUE)
argument <- function(name) {
  given <- grep(paste0("^--", name, "="), arguments, value = TRUE)
  if (length(given)) sub("^[^=]*=", "", given[length(given)]) else ""
}
skip <- argument("skip")
only <- argument("only")
if (nzchar(skip) && nzchar(only)) stop("give --skip or --only, not both")
filter <- if (nzchar(skip)) skip else if (nzchar(only)) only

lib <- normalizePath(Sys.getenv("KELMORA_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(testthat))
# Count every failure, not just the first few.
options(testthat.progress.max_fails = Inf)
reporter <- if (argument("reporter") == "summary") {
  SummaryReporter$new(show_praise = FALSE)
} else {
  ProgressReporter$new(show_praise = FALSE)
}
results <- as.data.frame(test_dir(
  "tests/testthat", package = "kelmora", load_package = "installed",
  filter = filter, invert = nzchar(skip), reporter = reporter,
  stop_on_failure = FALSE, stop_on_warning = FALSE))
bad <- results$failed > 0 | results$error | results$warning > 0
skipped <- !bad & results$skipped
passed <- sum(!bad & !skipped)
line <- sprintf("%d passed, %d failed", passed, sum(bad))
if (any(skipped)) line <- paste0(line, sprintf(", %d skipped", sum(skipped)))
if (any(bad)) {
  cat("\nFailed tests:\n")
  cat(paste0("  ", results$file[bad], ": ", results$test[bad]), sep = "\n")
}
cat("\n", line, "\n", sep = "")
quit(status = if (any(bad)) 1L else 0L)
