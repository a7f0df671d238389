# The benchmark script being run, and a runner of it once per value in its
# own R process (so that each run's peak memory is its own), with the
# environment variable `variable` set to the value; `failed` (a format of
# the value) names a run that fails.
bench_script <- function() {
  sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
}

bench_in_processes <- function(variable, values, failed) {
  for (value in values) {
    status <- system2(file.path(R.home("bin"), "Rscript"), bench_script(),
                      env = sprintf("%s=%s", variable, value))
    if (status != 0) stop(sprintf(failed, value))
  }
}
