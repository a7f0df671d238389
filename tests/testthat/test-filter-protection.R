# R reports a routine that releases the wrong number of protections only as
# "Warning: stack imbalance in '.Call'" on stderr, not as a condition, and an
# object released too early only shows when the collector runs at the wrong
# moment. So every path runs in a child R process, once as it is and once
# under gctorture (a collection at every allocation), and the child's output
# must be free of imbalance reports.

protection_cases <- function() {
  forged <- with_forged_dim(c(1, 2, 3, 4), c(3L, 3L))
  b3 <- quote(matrix(c(10, 20, 30), 3))
  b3_int <- quote(matrix(c(10L, 20L, 30L), 3))
  b4 <- quote(matrix(c(1, 2, 4, 8)))
  b4_int <- quote(matrix(c(1L, 2L, 4L, 8L)))
  list(
    # Arguments already double (no new object) and integer (a coerced copy).
    "pp, doubles" = bquote(point_kernel(c(0.5, 1, 2), .(b3), 1, c(0, 1), 0)),
    "pp, integers" = bquote(point_kernel(1:3, .(b3_int), 1L, 0:1, 1L)),
    "pp, no points" = bquote(point_kernel(integer(0), .(b3_int), 1L, 0L, 0L)),
    "pp, no rows" = quote(point_kernel(1:2, matrix(0L, 0, 2), 1L, 0L, 0L)),
    "pp, no columns" = quote(point_kernel(1:2, matrix(0L, 3, 0), 1L, 0L, 0L)),
    "pp, B no matrix" = quote(point_kernel(1, 1:3, 1, 0, 0)),
    "pp, empty delta" = bquote(point_kernel(1L, .(b3_int), NULL, 0L, 0L)),
    "pp, empty shift" = bquote(point_kernel(1L, .(b3_int), 1L, 0L, NULL)),
    "pp, forged dim" = bquote(point_kernel(1L, .(forged), 1L, 0L, 0L)),
    "cp, doubles" = bquote(continuous_kernel(c(0, 1, 2), .(b4), 1,
                                             c(1, 2, 3))),
    "cp, integers" = bquote(continuous_kernel(0:2, .(b4_int), 1L, 1:3)),
    "cp, no points" = bquote(continuous_kernel(integer(0), .(b4_int), 1L,
                                               integer(0))),
    "cp, no rows" = quote(continuous_kernel(0:2, matrix(0L, 0, 2), 1L, 1:3)),
    "cp, B no matrix" = quote(continuous_kernel(0:1, 1:4, 1L, 1:2)),
    "cp, lengths differ" = bquote(continuous_kernel(0:1, .(b4_int), 1L, 1L)),
    "cp, empty delta" = bquote(continuous_kernel(0:1, .(b4_int), NULL, 1:2)),
    "cp, bad domain" = bquote(continuous_kernel(1:0, .(b4_int), 1L, 1:2)),
    "cp, forged dim" = bquote(continuous_kernel(0:1, .(forged), 1L, 1:2)),
    "dispatch p" = bquote(call_filter_matrix(1:3, .(b3_int), 1L, 0:1, 1L, "p")),
    "dispatch c" = bquote(call_filter_matrix(0:2, .(b4_int), 1L, 1:3, NULL, "c")),
    "dispatch symbol p" = bquote(call_filter_matrix(1:3, .(b3_int), 1L, 0:1, 1L,
                                               as.name("p"))),
    "dispatch neither" = bquote(attributes(
      call_filter_matrix(1:3, .(b3_int), 1L, 0:1, 1L, "x"))),
    "dispatch no type" = bquote(attributes(
      call_filter_matrix(1:3, .(b3_int), 1L, 0:1, 1L, character(0)))),
    "dispatch numeric type" = bquote(attributes(
      call_filter_matrix(1:3, .(b3_int), 1L, 0:1, 1L, 7))),
    "dispatch p error" = quote(call_filter_matrix(1, 1:3, 1, 0, 0, "p")),
    "dispatch c error" = quote(call_filter_matrix(0:1, 1:4, 1, 1:2, 0, "c")))
}

under_gctorture <- function(call) {
  bquote((function() {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
    .(call)
  })())
}

test_that("every filter path balances its protections, also under gctorture", {
  cases <- protection_cases()
  tortured <- lapply(cases, under_gctorture)
  names(tortured) <- paste(names(cases), "under gctorture")
  run <- run_cases_in_child(c(cases, tortured), filter_child_preamble)
  skip_if(is.null(run))
  expect_false(any(grepl("imbalance", run$output)),
               label = paste(grep("imbalance", run$output, value = TRUE),
                             collapse = "\n"))
  for (name in names(cases)) {
    plain <- run$results[[name]]
    torture <- run$results[[paste(name, "under gctorture")]]
    expect_identical(torture$error, plain$error, label = name)
    expect_identical(torture$value, plain$value, label = name)
  }
  # The cases meant to succeed did succeed.
  expect_bits(run$results[["pp, integers"]]$value, matrix(c(50, 30, 0)))
  expect_bits(run$results[["cp, integers"]]$value, matrix(c(15, 15, 16)))
  expect_identical(run$results[["dispatch neither"]]$value,
                   list(dim = c(1L, 1L)))
})
