# Builds the straightforward kernels into a shared library of their own and
# returns R functions that call them. The library's validity check for the
# continuous process is compiled in from its own source, so that both sides
# accept exactly the same input.
load_baseline <- function(root = ".") {
  build_dir <- file.path(tempfile("kelmora-baseline"))
  for (sub in c("bench", "src")) dir.create(file.path(build_dir, sub),
                                            recursive = TRUE)
  file.copy(list.files(file.path(root, "bench"), "^baseline_.*\\.(h|cpp)$",
                       full.names = TRUE), file.path(build_dir, "bench"))
  file.copy(list.files(file.path(root, "src"), "\\.(h|cpp)$",
                       full.names = TRUE), file.path(build_dir, "src"))
  writeLines(c("CXX_STD = CXX17", "PKG_CXXFLAGS = -ffp-contract=off"),
             file.path(build_dir, "bench", "Makevars"))
  old <- setwd(file.path(build_dir, "bench"))
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", "baseline.so",
                      "baseline_filters.cpp", "baseline_glue.cpp",
                      "../src/continuous_process_filter.cpp"),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not build the baseline kernels")
  dll <- dyn.load(file.path(build_dir, "bench", "baseline.so"))
  list(
    point = function(points, B, delta, events, shift = 0)
      .Call(dll$baselinePointProcessFilterMatrix, points, B, delta, events,
            shift),
    continuous = function(points, B, delta, values)
      .Call(dll$baselineContinuousProcessFilterMatrix, points, B, delta,
            values))
}
