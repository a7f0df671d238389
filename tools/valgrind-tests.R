# The test suite as tools/run-tests.R runs it, for the run under valgrind:
# test files whose names match KELMORA_VALGRIND_SKIP (a regular expression)
# are left out. Ends with "N passed, M failed".
lib <- normalizePath(Sys.getenv("KELMORA_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(testthat))
skip <- Sys.getenv("KELMORA_VALGRIND_SKIP")
results <- as.data.frame(test_dir(
  "tests/testthat", package = "kelmora", load_package = "installed",
  filter = if (nzchar(skip)) skip, invert = nzchar(skip),
  reporter = SummaryReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE))
bad <- results$failed > 0 | results$error | results$warning > 0
if (any(bad)) {
  cat("\nFailed tests:\n")
  cat(paste0("  ", results$file[bad], ": ", results$test[bad]), sep = "\n")
}
cat(sprintf("\n%d passed, %d failed\n", sum(!bad), sum(bad)))
quit(status = if (any(bad)) 1L else 0L)
