test_that("loading registers exactly the .Call and .Fortran routines", {
  routines <- getDLLRegisteredRoutines("kelmora")
  expect_identical(names(routines$.Call), "computeFilterMatrix")
  expect_identical(routines$.Call$computeFilterMatrix$numParameters, 6L)
  expect_identical(names(routines$.Fortran), "sgram")
  expect_identical(routines$.Fortran$sgram$numParameters, 6L)
  expect_length(routines$.C, 0L)
  expect_length(routines$.External, 0L)
})

test_that("unregistered entry points stay reachable by symbol name", {
  dll <- getLoadedDLLs()[["kelmora"]]
  expect_true(dll[["dynamicLookup"]])
  for (symbol in c("computePointProcessFilterMatrix",
                   "computeContinuousProcessFilterMatrix")) {
    expect_true(is.loaded(symbol, PACKAGE = "kelmora"), label = symbol)
  }
  for (symbol in c("bsplvb", "bsplvd", "sgram")) {
    expect_true(is.loaded(symbol, PACKAGE = "kelmora", type = "Fortran"),
                label = symbol)
  }
})

test_that("the shared library exports exactly its seven entry points", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  library_file <- getLoadedDLLs()[["kelmora"]][["path"]]
  lines <- system2(nm, c("-D", "--defined-only", shQuote(library_file)),
                   stdout = TRUE)
  symbols <- sort(vapply(strsplit(trimws(lines), "[[:space:]]+"),
                         function(fields) fields[length(fields)], ""))
  expect_identical(symbols, sort(c(
    "R_init_kelmora", "computeFilterMatrix", "computePointProcessFilterMatrix",
    "computeContinuousProcessFilterMatrix", "bsplvb_", "bsplvd_", "sgram_")))
})
