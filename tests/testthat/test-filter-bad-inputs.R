# Every hostile input (helper-hostile-inputs.R) in one child R process:
# each call must end in the result it defines or in an R error, and R must
# go on to the next call.

test_that("hostile inputs give their defined result or an R error, never a crash", {
  cases <- hostile_input_cases()
  calls <- lapply(cases, `[[`, "call")
  outcomes <- value_in_child(bquote(outcomes_of(.(calls))))
  expect_identical(names(outcomes), names(cases))
  problems <- unlist(Map(function(name, case, outcome) {
    problem <- hostile_input_problem(case, outcome)
    if (length(problem)) paste0(name, ": ", problem)
  }, names(cases), cases, outcomes[names(cases)]))
  expect_identical(as.character(problems), character(0))
})

# Child code that fills an n x cols filter matrix from each kernel, where
# every entry (j, c) equals c, and checks the far corners: an index formed
# in 32 bits would wrap once n * cols passes 2^31.
wide_result_corners <- function(n, cols) {
  bquote({
    n <- .(n)
    cols <- .(cols)
    corners <- function(result) c(
      last_row = identical(result[n, ], as.double(seq_len(cols))),
      last_column = all(result[, cols] == cols),
      first_row = all(result[1, ] == seq_len(cols)))
    point <- corners(point_kernel(rep(1, n), rbind(0, seq_len(cols)), 1, 0))
    invisible(gc())
    continuous <- corners(continuous_kernel(seq_len(n) - 1,
                                            matrix(seq_len(cols), 1), 1,
                                            rep(1, n)))
    list(point = point, continuous = continuous)
  })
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
  corners <- value_in_child(wide_result_corners(2^16 + 1, 2^15))
  all_true <- c(last_row = TRUE, last_column = TRUE, first_row = TRUE)
  expect_identical(corners, list(point = all_true, continuous = all_true))
})
