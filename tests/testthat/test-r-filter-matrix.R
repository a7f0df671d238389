native_filter <- function(points, B, delta, history, shift, type) {
  .Call("computeFilterMatrix", points, B, delta, history, shift, type,
        PACKAGE = "kelmora")
}

test_that("filter_matrix returns the native result unchanged", {
  set.seed(1)
  events <- sort(runif(40, 0, 20))
  points <- seq(0, 20, by = 0.25)
  B <- cbind(exp(-seq(0, 3, by = 0.1)), cos(seq(0, 3, by = 0.1)))
  cases <- list(
    point = list(points, B, 0.1, events, 0, "point"),
    point_shifted = list(points, B, 0.1, events, -2, "point"),
    point_integer_inputs = list(0:20, matrix(1:12, 4), 1L, c(1L, 3L, 3L), 1L,
                                "point"),
    continuous = list(points, B, 0.1, sin(points), 0, "continuous"),
    continuous_with_na = list(points, B, 0.25, replace(sin(points), 7, NA),
                              0, "continuous"))
  for (label in names(cases)) {
    args <- cases[[label]]
    expected <- do.call(native_filter, args)
    expect_identical(do.call(kelmora::filter_matrix, args), expected,
                     label = label)
  }
  expect_identical(kelmora::filter_matrix(points, B, 0.1, events),
                   native_filter(points, B, 0.1, events, 0, "p"))
  expect_identical(
    kelmora::filter_matrix(points, B, 0.1, sin(points), type = "cont"),
    native_filter(points, B, 0.1, sin(points), 0, "c"))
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
  B <- matrix(c(10, 20, 30), 3)
  p <- c(0, 1, 2)
  expect_argument_errors(kelmora::filter_matrix, list(
    points_text = list(args = list("a", B, 1, p),
                       message = "`points` must be a numeric vector."),
    points_unsorted = list(args = list(c(2, 1), B, 1, p),
                           message = "`points` must be finite and sorted"),
    points_na = list(args = list(c(1, NA), B, 1, p),
                     message = "`points` must be finite and sorted"),
    points_infinite = list(args = list(c(1, Inf), B, 1, p),
                           message = "`points` must be finite and sorted"),
    B_vector = list(args = list(p, c(10, 20), 1, p),
                    message = "`B` must be a numeric matrix."),
    B_text = list(args = list(p, matrix("a"), 1, p),
                  message = "`B` must be a numeric matrix."),
    delta_zero = list(args = list(p, B, 0, p),
                      message = "`delta` must be a single positive finite number."),
    delta_empty = list(args = list(p, B, numeric(), p),
                       message = "`delta` must be a single positive finite number."),
    delta_two = list(args = list(p, B, c(1, 2), p),
                     message = "`delta` must be a single positive finite number."),
    delta_nan = list(args = list(p, B, NaN, p),
                     message = "`delta` must be a single positive finite number."),
    history_text = list(args = list(p, B, 1, "a"),
                        message = "`history` must be a numeric vector."),
    events_unsorted = list(args = list(p, B, 1, c(1, 0)),
                           message = "`history` must be finite and sorted"),
    values_length = list(args = list(p, B, 1, c(1, 2), type = "continuous"),
                         message = "`history` must have the same length as `points`."),
    shift_na = list(args = list(p, B, 1, p, NA_real_),
                    message = "`shift` must be a single finite number."),
    shift_empty = list(args = list(p, B, 1, p, numeric()),
                       message = "`shift` must be a single finite number.")))
  expect_error(kelmora::filter_matrix(p, B, 1, p, type = "x"),
               "'arg' should be one of")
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
