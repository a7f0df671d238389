# Runs the whole test suite against the package installed in .lib and ends
# with the line "N passed, M failed". A test fails on any failed expectation,
# error or warning.
lib <- normalizePath(Sys.getenv("KELMORA_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages(library(testthat))
# Count every failure, not just the first few.
options(testthat.progress.max_fails = Inf)
results <- as.data.frame(test_dir(
  "tests/testthat", package = "kelmora", load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE),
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
