# Inputs that could bring R down if a kernel read outside an array, cast a
# NaN or a huge double to an index, or trusted a dim attribute. Every call
# runs in a child R process; each must end in the result the kernels define
# or in an R error, and R must go on to the next call.

b3_text <- "matrix(c(10, 20, 30), 3)"
b4_text <- "matrix(c(1, 2, 4, 8))"

# Each case: a call and what it must give: a matrix (compared bit for bit),
# an error message (exact), NA for an error of R's own (a coercion or an
# allocation that R refuses), whose text is not ours to fix, or an integer
# dim for a result whose values are left open.
bad_input_cases <- function() {
  pp <- function(args) paste0("point_kernel(", args, ")")
  cp <- function(args) paste0("continuous_kernel(", args, ")")
  fm <- function(args) paste0("call_filter_matrix(", args, ")")
  b3 <- b3_text
  b4 <- b4_text
  forged <- function(dim) with_forged_dim(c(1, 2, 3, 4), dim)
  message_dim <- "the dim attribute of B does not match its length"
  message_pb <- "B must be a matrix when using computePointProcessFilterMatrix"
  message_cb <- "B must be a matrix when using computeModelMatrix."
  message_domain <-
    "delta must be positive and finite, and points finite and ascending"
  zeros <- function(n, cols = 1) matrix(0, n, cols)
  list(
    # Arguments of the wrong kind.
    "pp: character points read as NA" = list(
      pp(paste("'a'", b3, 1, 0, sep = ", ")), zeros(1)),
    "pp: list points" = list(pp(paste("list(1, 2)", b3, 1, 0, sep = ", ")),
                             matrix(c(20, 30))),
    "pp: list points with a long element" = list(
      pp(paste("list(1, 1:2)", b3, 1, 0, sep = ", ")), NA),
    "pp: a call as points" = list(pp(paste("quote(f(1))", b3, 1, 0,
                                           sep = ", ")), NA),
    "pp: a symbol as points" = list(pp(paste("quote(x)", b3, 1, 0,
                                             sep = ", ")), NA),
    "pp: a symbol as events" = list(pp(paste("1", b3, 1, "quote(x)",
                                             sep = ", ")), NA),
    "pp: a symbol as delta" = list(pp(paste("1", b3, "quote(x)", 0,
                                            sep = ", ")), NA),
    "pp: a symbol as shift" = list(pp(paste("1", b3, 1, 0, "quote(x)",
                                            sep = ", ")), NA),
    "pp: an environment as points" = list(
      pp(paste("new.env()", b3, 1, 0, sep = ", ")), NA),
    "pp: a function as events" = list(pp(paste("1", b3, 1, "sum",
                                               sep = ", ")), NA),
    "pp: an external pointer as shift" = list(
      pp(paste("1", b3, 1, 0, "methods::new('externalptr')", sep = ", ")),
      NA),
    "pp: a list matrix as B" = list(
      pp("c(1, 2), matrix(list(10, 20, 30)), 1, 0"), matrix(c(20, 30))),
    "pp: a list matrix with a long element" = list(
      pp("1, matrix(list(10, 1:2, 30)), 1, 0"), NA),
    "pp: a character matrix as B" = list(
      pp("c(1, 2), matrix(c('10', '20', '30')), 1, 0"), matrix(c(20, 30))),
    "pp: a character delta" = list(pp(paste("c(1, 2)", b3, "'1'", 0,
                                            sep = ", ")), matrix(c(20, 30))),
    "cp: a symbol as values" = list(cp(paste("1", b4, 1, "quote(x)",
                                             sep = ", ")), NA),
    "cp: a symbol as points" = list(cp(paste("quote(x)", b4, 1, 1,
                                             sep = ", ")), NA),
    "cp: character values read as NA" = list(
      cp(paste("c(0, 1)", b4, 1, "c('1', 'a')", sep = ", ")),
      matrix(c(15, 15))),
    "cp: list points" = list(cp(paste("list(0, 1)", b4, 1, "c(1, 2)",
                                      sep = ", ")), matrix(c(15, 15))),
    "cp: a function as values" = list(cp(paste("0", b4, 1, "sum",
                                               sep = ", ")), NA),
    "dispatch: a function as type" = list(
      fm(paste("1", b3, 1, 0, 0, "sum", sep = ", ")), NA),
    "dispatch: an environment as type" = list(
      fm(paste("1", b3, 1, 0, 0, "new.env()", sep = ", ")), NA),

    # NULL and empty vectors everywhere.
    "pp: NULL B" = list(pp("1, NULL, 1, 0"), message_pb),
    "pp: NULL points" = list(pp(paste("NULL", b3, 1, 0, sep = ", ")),
                             matrix(numeric(0), 0, 1)),
    "pp: NULL events" = list(pp(paste("c(1, 2)", b3, 1, "NULL", sep = ", ")),
                             zeros(2)),
    "pp: NULL delta" = list(pp(paste("1", b3, "NULL", 0, sep = ", ")),
                            "delta must have at least one element"),
    "pp: NULL shift" = list(pp(paste("1", b3, 1, 0, "NULL", sep = ", ")),
                            "shift must have at least one element"),
    "pp: everything empty" = list(
      pp(paste("numeric(0), matrix(numeric(0), 0, 0), numeric(0),",
               "numeric(0), numeric(0)")),
      "delta must have at least one element"),
    "pp: empty but for delta and shift" = list(
      pp("numeric(0), matrix(numeric(0), 0, 0), 1, numeric(0), 0"),
      matrix(numeric(0), 0, 0)),
    "cp: NULL B" = list(cp("1, NULL, 1, 1"), message_cb),
    "cp: NULL points and values" = list(cp(paste("NULL", b4, 1, "NULL",
                                                 sep = ", ")),
                                        matrix(numeric(0), 0, 1)),
    "cp: NULL values only" = list(
      cp(paste("1", b4, 1, "NULL", sep = ", ")),
      "Lengths of vectors of observed values and observation points differ."),
    "cp: NULL delta" = list(cp(paste("1", b4, "NULL", 1, sep = ", ")),
                            "delta must have at least one element"),
    "cp: everything empty" = list(
      cp("numeric(0), matrix(numeric(0), 0, 0), numeric(0), numeric(0)"),
      "delta must have at least one element"),
    "cp: empty but for delta" = list(
      cp("numeric(0), matrix(numeric(0), 0, 0), 1, numeric(0)"),
      matrix(numeric(0), 0, 0)),
    "cp: no rows, with values" = list(
      cp("c(0, 1), matrix(numeric(0), 0, 3), 1, c(1, 2)"), zeros(2, 3)),
    "dispatch: everything NULL, type c" = list(
      fm("NULL, NULL, NULL, NULL, NULL, 'c'"), message_cb),

    # Grid steps.
    "pp: delta 0" = list(pp(paste("c(0.5, 1, 2)", b3, 0, "c(0, 1)",
                                  sep = ", ")), zeros(3)),
    "pp: delta -1" = list(pp(paste("c(0.5, 1, 2)", b3, -1, "c(0, 1)",
                                   sep = ", ")), zeros(3)),
    "pp: delta NaN" = list(pp(paste("c(0.5, 1, 2)", b3, "NaN", "c(0, 1)",
                                    sep = ", ")), zeros(3)),
    "pp: delta 1e-300" = list(
      pp(paste("c(1e-300, 2 * 1e-300, 1)", b3, "1e-300", 0, sep = ", ")),
      matrix(c(20, 30, 0))),
    "pp: delta 1e300" = list(
      pp(paste("c(1, 2, 3) * 1e300", b3, "1e300", 0, sep = ", ")),
      matrix(c(20, 30, 0))),
    "pp: the smallest subnormal delta" = list(
      pp(paste("c(5e-324, 1e-323)", b3, "5e-324", 0, sep = ", ")),
      matrix(c(20, 30))),
    "pp: infinite delta: the time shift 0 * Inf is NaN" = list(
      pp(paste("c(1, 3)", b3, "Inf", "c(0, 2)", sep = ", ")), zeros(2)),
    "pp: no rows and delta -Inf (support Inf)" = list(
      pp("c(2, 3), matrix(numeric(0), 0, 2), -Inf, c(0, 0.5, 1)"),
      zeros(2, 2)),
    "pp: no rows and delta -1 (support 1)" = list(
      pp("1.5, matrix(numeric(0), 0, 2), -1, c(0.6, 1, 1.2)"), zeros(1, 2)),
    "cp: delta 0" = list(cp(paste("c(0, 1)", b4, 0, "c(1, 2)", sep = ", ")),
                         message_domain),
    "cp: delta -1" = list(cp(paste("c(0, 1)", b4, -1, "c(1, 2)",
                                   sep = ", ")), message_domain),
    "cp: delta NaN" = list(cp(paste("c(0, 1)", b4, "NaN", "c(1, 2)",
                                    sep = ", ")), message_domain),
    "cp: delta -Inf" = list(cp(paste("c(0, 1)", b4, "-Inf", "c(1, 2)",
                                     sep = ", ")), message_domain),
    "cp: delta 1e-300: the next point lies beyond any grid" = list(
      cp("c(0, 1), matrix(c(1, 0, 0, 0)), 1e-300, c(1, 2)"),
      matrix(c(1e-300, 0))),
    "cp: delta 1e300" = list(
      cp("c(0, 1e300), matrix(c(1, 0, 0, 0)), 1e300, c(1, 2)"),
      matrix(c(1e300, 1e300))),

    # Shifts.
    "pp: shift 1e300" = list(pp(paste("c(0.5, 1, 2)", b3, 1, "c(0, 1)",
                                      "1e300", sep = ", ")), zeros(3)),
    "pp: shift -1e300" = list(pp(paste("c(0.5, 1, 2)", b3, 1, "c(0, 1)",
                                       "-1e300", sep = ", ")), zeros(3)),
    "pp: shift Inf" = list(pp(paste("c(0.5, 1, 2)", b3, 1, "c(0, 1)", "Inf",
                                    sep = ", ")), zeros(3)),
    "pp: shift -Inf" = list(pp(paste("c(0.5, 1, 2)", b3, 1, "c(0, 1)",
                                     "-Inf", sep = ", ")), zeros(3)),
    "pp: shift past 2^31 steps" = list(
      pp(paste("0.5", b3, 1, "c(0, 2^31)", "2^31", sep = ", ")),
      matrix(20)),

    # Extreme and non-finite times.
    "pp: extreme and non-finite points" = list(
      pp(paste("c(NaN, -Inf, Inf, 1e308, -1e308, NA)", b3, 1, "c(0, 1, 2)",
               sep = ", ")), zeros(6)),
    "pp: an infinite lag" = list(pp(paste("1e308", b3, 1, "-1e308",
                                          sep = ", ")), zeros(1)),
    "pp: infinite events" = list(pp(paste("c(0, 1, Inf)", b3, 1,
                                          "c(-Inf, 0, Inf)", sep = ", ")),
                                 matrix(c(0, 20, 0))),
    "pp: only NaN events" = list(pp(paste("c(1, 2)", b3, 1, "c(NaN, NA)",
                                          sep = ", ")), zeros(2)),
    "cp: points 2e308 apart" = list(
      cp(paste("c(-1e308, 1e308)", b4, 1, "c(1, 2)", sep = ", ")),
      matrix(c(15, 0))),
    "cp: points 7e307 apart" = list(
      cp(paste("c(1e308, 1.7e308)", b4, 1, "c(1, 2)", sep = ", ")),
      matrix(c(15, 0))),
    "cp: an infinite point" = list(cp(paste("c(0, Inf)", b4, 1, "c(1, 2)",
                                            sep = ", ")), message_domain),
    "cp: a NaN point" = list(cp(paste("c(NaN, 0)", b4, 1, "c(1, 2)",
                                      sep = ", ")), message_domain),
    "cp: descending points" = list(cp(paste("c(1, 0)", b4, 1, "c(1, 2)",
                                            sep = ", ")), message_domain),

    # Events out of order: a grid row outside B adds nothing and the walk
    # goes on to the next earlier event.
    "pp: an event after the point at the start of the walk" = list(
      pp(paste("2.5", b3, 1, "c(3.2, 1, 2)", sep = ", ")), matrix(50)),
    "pp: the walk passes an event after the point" = list(
      pp(paste("c(6, 1.5)", b3, 1, "c(0, 5, 1)", sep = ", ")),
      matrix(c(0, 50))),
    "pp: events in descending order" = list(
      pp(paste("c(0.5, 1.5, 2.5, 3.5)", b3, 1, "c(3, 2, 1, 0)",
               sep = ", ")), c(4L, 1L)),

    # dim attributes R itself would refuse.
    "pp: dim 3 x 3 over 4 elements" = list(
      bquote(point_kernel(c(1, 2), .(forged(c(3L, 3L))), 1, 0)), message_dim),
    "pp: dim 1 x 2 over 4 elements" = list(
      bquote(point_kernel(c(1, 2), .(forged(c(1L, 2L))), 1, 0)), message_dim),
    "pp: dim -2 x 2" = list(
      bquote(point_kernel(c(1, 2), .(forged(c(-2L, 2L))), 1, 0)), message_dim),
    "pp: dim -2 x -2 (product 4)" = list(
      bquote(point_kernel(c(1, 2), .(forged(c(-2L, -2L))), 1, 0)), NA),
    "pp: dim NA x 2" = list(
      bquote(point_kernel(c(1, 2), .(forged(c(NA, 2L))), 1, 0)), message_dim),
    "pp: dim 2^31 - 1 x 2^31 - 1 over 4 elements, no points" = list(
      bquote(point_kernel(numeric(0), .(forged(c(2147483647L, 2147483647L))),
                          1, 0)), message_dim),
    "pp: dim stored as doubles is no matrix" = list(
      bquote(point_kernel(c(1, 2), .(forged(c(2, 2))), 1, 0)), message_pb),
    "cp: dim 3 x 3 over 4 elements" = list(
      bquote(continuous_kernel(c(0, 1), .(forged(c(3L, 3L))), 1, c(1, 2))),
      message_dim),
    "cp: dim 2 x 1 over 4 elements" = list(
      bquote(continuous_kernel(c(0, 1), .(forged(c(2L, 1L))), 1, c(1, 2))),
      message_dim),
    "cp: dim -1 x 4" = list(
      bquote(continuous_kernel(c(0, 1), .(forged(c(-1L, 4L))), 1, c(1, 2))),
      message_dim),
    "cp: dim stored as doubles is no matrix" = list(
      bquote(continuous_kernel(c(0, 1), .(forged(c(4, 1))), 1, c(1, 2))),
      message_cb),
    "dispatch p: dim 4 x 4 over 4 elements" = list(
      bquote(call_filter_matrix(c(1, 2), .(forged(c(4L, 4L))), 1, 0, 0, "p")),
      message_dim),
    "dispatch c: dim 4 x 4 over 4 elements" = list(
      bquote(call_filter_matrix(c(0, 1), .(forged(c(4L, 4L))), 1, c(1, 2), 0, "c")),
      message_dim))
}

check_outcome <- function(name, outcome, expected) {
  if (is.integer(expected)) {
    expect_identical(outcome$error, NULL, label = name)
    expect_identical(attributes(outcome$value), list(dim = expected),
                     label = name)
  } else if (is.matrix(expected)) {
    expect_identical(outcome$error, NULL, label = name)
    expect_bits(outcome$value, expected, label = name)
  } else if (is.na(expected)) {
    expect_true(is.character(outcome$error) && nzchar(outcome$error),
                label = paste(name, "raises an error"))
  } else {
    expect_identical(outcome$error, expected, label = name)
  }
}

test_that("bad inputs give a defined result or an R error, never a crash", {
  cases <- bad_input_cases()
  run <- run_cases_in_child(lapply(cases, `[[`, 1L), filter_child_preamble)
  skip_if(is.null(run))
  for (name in names(cases)) {
    check_outcome(name, run$results[[name]], cases[[name]][[2]])
  }
})

test_that("no bad input makes a kernel read or write outside its arrays", {
  # A read past the end of a small array rarely crashes; valgrind sees it.
  skip_if(!nzchar(Sys.which("valgrind")), "valgrind is not installed")
  # make sanitize: valgrind cannot run a library built with AddressSanitizer.
  skip_if(nzchar(Sys.getenv("KELMORA_SANITIZER")), "sanitized build")
  cases <- lapply(bad_input_cases(), function(case) {
    if (is.character(case[[1]])) str2lang(case[[1]]) else case[[1]]
  })
  cases_file <- tempfile(fileext = ".rds")
  on.exit(unlink(cases_file))
  saveRDS(cases, cases_file)
  run <- run_under_valgrind(c(
    filter_child_preamble,
    sprintf("cases <- readRDS(%s)", deparse(cases_file)),
    "for (name in names(cases)) {",
    "  cat('case', name, '\\n')",
    "  try(suppressWarnings(eval(cases[[name]], globalenv())), silent = TRUE)",
    "}",
    "cat('all cases survived\\n')"))
  report <- paste(utils::tail(run$output, 40), collapse = "\n")
  expect_identical(run$status, 0L, label = report)
  expect_true("all cases survived" %in% run$output, label = report)
  expect_false(any(grepl("^==[0-9]+==", run$output)), label = report)
})

test_that("a forged dim is refused before the result is allocated", {
  # Allocating the 3 x (2^31 - 1) result first would ask for 48 GiB, which
  # R refuses with its own message; the claim is checked against the length
  # of B first.
  forged <- with_forged_dim(c(1, 2, 3, 4), c(1L, 2147483647L))
  run <- run_cases_in_child(list(
    pp = bquote(point_kernel(c(1, 2, 3), .(forged), 1, 0)),
    cp = bquote(continuous_kernel(c(0, 1, 2), .(forged), 1, c(1, 2, 3)))),
    filter_child_preamble)
  skip_if(is.null(run))
  for (name in names(run$results)) {
    expect_identical(run$results[[name]]$error,
                     "the dim attribute of B does not match its length",
                     label = name)
  }
})

# Child code that fills an n x cols filter matrix from each kernel, where
# every entry (j, c) equals c, and checks the far corners: an index formed
# in 32 bits would wrap once n * cols passes 2^31.
wide_result_code <- function(n, cols) {
  c(filter_child_preamble,
    sprintf("n <- %d; cols <- %d", n, cols),
    "r <- point_kernel(rep(1, n), rbind(0, seq_len(cols)), 1, 0)",
    "cat('point', identical(r[n, ], as.double(seq_len(cols))),",
    "    all(r[, cols] == cols), all(r[1, ] == seq_len(cols)), '\\n')",
    "rm(r); invisible(gc())",
    "r <- continuous_kernel(seq_len(n) - 1, matrix(seq_len(cols), 1), 1,",
    "                       rep(1, n))",
    "cat('continuous', identical(r[n, ], as.double(seq_len(cols))),",
    "    all(r[, cols] == cols), all(r[1, ] == seq_len(cols)), '\\n')")
}

test_that("results of more than 2^31 elements are indexed in 64 bits", {
  # The smallest such result takes 16 GiB, beyond what an ordinary test
  # run may claim; run it on request on a machine with room to spare.
  skip_if(Sys.getenv("KELMORA_HUGE_MEMORY_TESTS") != "1",
          "set KELMORA_HUGE_MEMORY_TESTS=1 to allocate a 16 GiB result")
  meminfo <- readLines("/proc/meminfo")
  available_kib <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                                  grep("^MemAvailable:", meminfo,
                                       value = TRUE)))
  skip_if(!isTRUE(available_kib > 20 * 2^20), "less than 20 GiB available")
  child <- run_in_child(wide_result_code(2^16 + 1, 2^15))
  expect_identical(child$status, 0L)
  expect_true("point TRUE TRUE TRUE " %in% child$output)
  expect_true("continuous TRUE TRUE TRUE " %in% child$output)
})
