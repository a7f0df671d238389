# The README points to the vignette: the installed package must have it,
# built, wherever it was installed as the README says (make install, or
# R CMD INSTALL of the tarball that R CMD build makes, as R CMD check does).

test_that("the vignette is installed, built", {
  skip_if(nzchar(Sys.getenv("KELMORA_SANITIZER")),
          "the sanitizer build installs the sources alone")
  found <- vignette(package = "kelmora")$results
  expect_true("history-filters" %in% found[, "Item"])
  v <- vignette("history-filters", package = "kelmora")
  expect_s3_class(v, "vignette")
  expect_true(file.exists(file.path(v$Dir, "doc", v$PDF)))
  expect_identical(tools::file_ext(v$PDF), "html")
})
