# Builds the reference kernels into a shared library of their own and
# returns R functions that call them. The library's validity check for the
# continuous process is compiled in from its own source, so that both sides
# accept exactly the same input.
load_reference <- function(root = ".") {
  build_dir <- file.path(tempfile("kelmora-reference"))
  for (sub in c("reference", "src")) dir.create(file.path(build_dir, sub),
                                                recursive = TRUE)
  file.copy(list.files(file.path(root, "reference"), "^reference_.*\\.(h|cpp)$",
                       full.names = TRUE), file.path(build_dir, "reference"))
  file.copy(list.files(file.path(root, "src"), "\\.(h|cpp)$",
                       full.names = TRUE), file.path(build_dir, "src"))
  writeLines(c("CXX_STD = CXX17", "PKG_CXXFLAGS = -ffp-contract=off"),
             file.path(build_dir, "reference", "Makevars"))
  old <- setwd(file.path(build_dir, "reference"))
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", "reference.so",
                      "reference_filters.cpp", "reference_glue.cpp",
                      "../src/continuous_process_filter.cpp",
                      "../src/grid_rows_avx2.cpp", "../src/row_chunks.cpp"),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not build the reference kernels")
  dll <- dyn.load(file.path(build_dir, "reference", "reference.so"))
  list(
    point = function(points, B, delta, events, shift = 0)
      .Call(dll$referencePointProcessFilterMatrix, points, B, delta, events,
            shift),
    continuous = function(points, B, delta, values)
      .Call(dll$referenceContinuousProcessFilterMatrix, points, B, delta,
            values))
}
