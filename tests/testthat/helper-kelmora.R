# Shared helpers of the test suite.

call_filter_matrix <- function(points, B, delta, history, shift = 0, type = "p") {
  .Call("computeFilterMatrix", points, B, delta, history, shift, type,
        PACKAGE = "kelmora")
}

# Runs R code in a child R process with the same libraries, so that a crash
# fails the calling test instead of ending the run. Returns the exit status
# and everything the child printed (stdout and stderr). `lib_loc` loads the
# package from another library (another build of it).
run_in_child <- function(code, lib_loc = NULL) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  load <- if (is.null(lib_loc)) {
    "suppressPackageStartupMessages(library(kelmora))"
  } else {
    sprintf("suppressPackageStartupMessages(library(kelmora, lib.loc = %s))",
            deparse(lib_loc))
  }
  writeLines(c(load, code), script)
  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(),
                                          collapse = .Platform$path.sep)))))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = output)
}

# Bitwise equality of two double arrays, signed zeros and NaN payloads
# included, plus equal attributes. `label` names the case in a failure.
expect_bits <- function(actual, expected, label = NULL) {
  expect_identical(attributes(actual), attributes(expected), label = label)
  expect_identical(writeBin(as.vector(actual), raw()),
                   writeBin(as.vector(expected), raw()), label = label)
}
