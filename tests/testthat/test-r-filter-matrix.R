test_that("filter_matrix returns the native result unchanged", {
  set.seed(1)
  events <- sort(runif(40, 0, 20))
  points <- seq(0, 20, by = 0.25)
  B <- cbind(exp(-seq(0, 3, by = 0.1)), cos(seq(0, 3, by = 0.1)))
  cases <- list(
    point = list(points = points, B = B, delta = 0.1, history = events,
                 shift = 0, type = "point"),
    point_shifted = list(points = points, B = B, delta = 0.1,
                         history = events, shift = -2, type = "point"),
    point_integer_inputs = list(points = 0:20, B = matrix(1:12, 4),
                                delta = 1L, history = c(1L, 3L, 3L),
                                shift = 1L, type = "point"),
    continuous = list(points = points, B = B, delta = 0.1,
                      history = sin(points), shift = 0, type = "continuous"),
    continuous_with_na = list(points = points, B = B, delta = 0.25,
                              history = replace(sin(points), 7, NA),
                              shift = 0, type = "continuous"))
  for (label in names(cases)) {
    args <- cases[[label]]
    expected <- do.call(call_filter_matrix, args)
    expect_identical(do.call(kelmora::filter_matrix, args), expected,
                     label = label)
  }
  expect_identical(kelmora::filter_matrix(points, B, 0.1, events),
                   call_filter_matrix(points, B, 0.1, events, 0, "p"))
  expect_identical(
    kelmora::filter_matrix(points, B, 0.1, sin(points), type = "cont"),
    call_filter_matrix(points, B, 0.1, sin(points), 0, "c"))
})

test_that("filter_matrix copies no valid double argument", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  points <- c(0.5, 1, 2, 2.5)
  B <- matrix(c(10, 20, 30), 3)
  events <- c(0, 1, 2)
  values <- c(1, 2, 3, 4)
  traced <- capture.output({
    tracemem(points); tracemem(B); tracemem(events); tracemem(values)
    kelmora::filter_matrix(points, B, 1, events)
    kelmora::filter_matrix(points, B, 1, values, type = "continuous")
    untracemem(points); untracemem(B); untracemem(events); untracemem(values)
  })
  expect_false(any(grepl("^tracemem\\[.*->", traced)))
})

test_that("filter_matrix names the argument it rejects", {
  times <- c(0, 1, 2)
  # Out of order in the middle only: a check of the ends alone passes them.
  unsorted <- c(0, 2, 1, 3)
  sorted <- function(arg) error_message("ascending", arg)
  delta_positive <- error_message("positive_number", "delta")
  shift_finite <- error_message("finite_number", "shift")
  type_choice <- error_message("one_of", "type", "\"point\", \"continuous\"")
  expect_argument_errors(kelmora::filter_matrix, list(
    points_text = list(args = list("a", B_10_20_30, 1, times),
                       message = error_message("numeric_vector", "points")),
    points_unsorted = list(args = list(unsorted, B_10_20_30, 1, times),
                           message = sorted("points")),
    points_na = list(args = list(c(0, NA, 2), B_10_20_30, 1, times),
                     message = sorted("points")),
    points_infinite = list(args = list(c(1, Inf), B_10_20_30, 1, times),
                           message = sorted("points")),
    B_vector = list(args = list(times, c(10, 20), 1, times),
                    message = error_message("numeric_matrix", "B")),
    B_text = list(args = list(times, matrix("a"), 1, times),
                  message = error_message("numeric_matrix", "B")),
    delta_zero = list(args = list(times, B_10_20_30, 0, times),
                      message = delta_positive),
    delta_empty = list(args = list(times, B_10_20_30, numeric(), times),
                       message = delta_positive),
    delta_two = list(args = list(times, B_10_20_30, c(1, 2), times),
                     message = delta_positive),
    delta_nan = list(args = list(times, B_10_20_30, NaN, times),
                     message = delta_positive),
    history_text = list(args = list(times, B_10_20_30, 1, "a"),
                        message = error_message("numeric_vector", "history")),
    events_unsorted = list(args = list(times, B_10_20_30, 1, unsorted),
                           message = sorted("history")),
    events_na = list(args = list(times, B_10_20_30, 1, c(0, NA, 2)),
                     message = sorted("history")),
    values_length = list(args = list(times, B_10_20_30, 1, c(1, 2),
                                     type = "continuous"),
                         message = error_message("same_length", "history")),
    shift_na = list(args = list(times, B_10_20_30, 1, times, NA_real_),
                    message = shift_finite),
    shift_empty = list(args = list(times, B_10_20_30, 1, times, numeric()),
                       message = shift_finite),
    type_unknown = list(args = list(times, B_10_20_30, 1, times, type = "x"),
                        message = type_choice),
    type_factor = list(args = list(times, B_10_20_30, 1, times,
                                   type = factor("point")),
                       message = type_choice)))
})

test_that("filter_matrix accepts empty points, events and filter tables", {
  B <- matrix(c(10, 20, 30), 3)
  expect_identical(dim(kelmora::filter_matrix(numeric(), B, 1, c(0, 1))),
                   c(0L, 1L))
  expect_identical(kelmora::filter_matrix(c(1, 2), B, 1, numeric()),
                   matrix(0, 2, 1))
  expect_identical(dim(kelmora::filter_matrix(c(1, 2), B[, 0, drop = FALSE],
                                              1, c(0, 1))), c(2L, 0L))
})

test_that("filter_matrix refuses 2^31 elements before touching them", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("KELMORA_SANITIZER")),
          "AddressSanitizer reserves more address space than the cap allows")
  # Compact sequences: R holds them without allocating their elements. The
  # child runs with its address space capped at 4 GiB, so that a check that
  # did touch them fails there instead of claiming 16 GiB of the machine.
  too_long <- function(arg) error_message("native_length", arg)
  cases <- list(
    points = list(call = quote(filter_matrix(huge, B_10_20_30, 1, p)),
                  message = too_long("points")),
    points_continuous = list(
      call = quote(filter_matrix(huge, B_10_20_30, 1, huge,
                                 type = "continuous")),
      message = too_long("points")),
    B = list(call = quote(filter_matrix(p, huge_matrix, 1, p)),
             message = too_long("B")),
    history = list(call = quote(filter_matrix(p, B_10_20_30, 1, huge)),
                   message = too_long("history")))
  calls <- lapply(cases, `[[`, "call")
  conditions <- value_in_child(bquote({
    huge <- 0:(2^31)
    huge_matrix <- 1:(2^31)
    dim(huge_matrix) <- c(2^16, 2^15)
    p <- c(0, 1, 2)
    lapply(.(calls), function(call) tryCatch({
      eval(call)
      NULL
    }, error = identity))
  }), address_space_kib = 4194304)
  for (label in names(cases)) {
    expect_argument_error(conditions[[label]], cases[[label]]$message, label)
  }
})

test_that("the continuous process keeps its documented gaps and NaN", {
  cases <- list(
    gap_longer_than_support = list(points = c(0, 1, 10, 11),
                                   values = c(1, 2, 3, 4),
                                   expected = c(15, 15, 0, 3)),
    gap_after_first = list(points = c(0, 5), values = c(7, 7),
                           B = matrix(1, 4, 1), expected = c(28, 0)),
    nan_through_empty_interval = list(points = c(0, 1, 1),
                                      values = c(1, NaN, 3),
                                      expected = c(15, 15, NaN)),
    infinite_last_value = list(points = c(0, 1, 2), values = c(1, 2, Inf),
                               expected = c(15, 15, 16)))
  for (label in names(cases)) {
    case <- cases[[label]]
    B_case <- if (is.null(case$B)) B_1_2_4_8 else case$B
    for (shift in c(0, 3.5)) {
      expect_identical(
        kelmora::filter_matrix(case$points, B_case, 1, case$values, shift,
                               type = "continuous"),
        matrix(case$expected), label = sprintf("%s, shift %g", label, shift))
    }
  }
})

test_that("a factor type reaches the raw routine as its codes", {
  p <- c(0.5, 1, 2)
  expect_identical(dim(call_filter_matrix(p, B_10_20_30, 1, p, 0,
                                          factor("point"))), c(1L, 1L))
  expect_identical(dim(call_filter_matrix(p, B_10_20_30, 1, p, 0, "point")),
                   c(3L, 1L))
})
