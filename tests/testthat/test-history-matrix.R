basis <- lag_basis(max_lag = 0.02, delta = 0.001, df = 6, spacing = "log")

test_that("one history: the filter matrix of the basis, with column names", {
  set.seed(11)
  events <- sort(runif(300, 0, 2))
  points <- seq(0, 2, by = 0.001)
  X <- history_matrix(points, basis, events)
  expect_identical(colnames(X), paste0("b", 1:6))
  expect_bits(unname(plain(X)), filter_matrix(points, basis$B, basis$delta, events))
  # A basis of B-splines sums to 1 at every lag, so a row sums to the number
  # of earlier events within max_lag.
  reach <- drop(point_brute_force(points, matrix(1, nrow(basis$B)),
                                  basis$delta, events))
  expect_equal(rowSums(X), reach, tolerance = 1e-12)
  expect_bits(unname(plain(history_matrix(points, basis, events, shift = 2))),
              filter_matrix(points, basis$B, basis$delta, events, shift = 2))
})

test_that("a named list of histories: blocks side by side, each bit-identical", {
  set.seed(12)
  histories <- list(self = sort(runif(200, 0, 2)), other = sort(runif(50, 0, 2)),
                    none = numeric(0))
  points <- seq(0, 2, by = 0.002)
  X <- history_matrix(points, basis, histories, threads = 1)
  expect_identical(history_matrix(points, basis, histories, threads = 2), X)
  expect_identical(dim(X), c(length(points), 18L))
  expect_identical(colnames(X),
                   paste0(rep(c("self", "other", "none"), each = 6), ":b", 1:6))
  for (h in seq_along(histories)) {
    expect_bits(unname(X[, (h - 1) * 6 + 1:6]),
                filter_matrix(points, basis$B, basis$delta, histories[[h]]),
                label = names(histories)[h])
  }
  values <- list(x = sin(points * 7), y = cos(points * 3))
  Xc <- history_matrix(points, basis, values, type = "continuous")
  expect_identical(colnames(Xc)[c(1, 12)], c("x:b1", "y:b6"))
  expect_bits(unname(Xc[, 7:12]),
              filter_matrix(points, basis$B, basis$delta, values$y,
                            type = "continuous"))
})

test_that("histories and arguments are checked", {
  named <- error_message("named_histories")
  expect_argument_errors(history_matrix, list(
    not_a_basis = list(args = list(1:3, matrix(1, 2, 1), 1),
                       message = error_message("lag_basis", "basis")),
    unnamed_list = list(args = list(1:3, basis, list(1, 2)), message = named),
    partly_named = list(args = list(1:3, basis, list(a = 1, 2)),
                        message = named),
    duplicate_names = list(args = list(1:3, basis, list(a = 1, a = 2)),
                           message = named),
    empty_list = list(args = list(1:3, basis, list()), message = named),
    bad_type = list(args = list(1:3, basis, 1, type = "x"),
                    message = error_message("one_of", "type",
                                            '"point", "continuous"')),
    # The history at fault is named, not only `history`.
    unsorted_events = list(args = list(1:3, basis, list(a = 1, b = c(2, 1))),
                           message = error_message("ascending", "history$b")),
    text_events = list(args = list(1:3, basis, list(a = "1")),
                       message = error_message("numeric_vector", "history$a")),
    continuous_wrong_length = list(
      args = list(1:3, basis, list(x = 1:2), type = "continuous"),
      message = error_message("same_length", "history$x")),
    unsorted_points = list(args = list(3:1, basis, 1),
                           message = error_message("ascending", "points"))))
})

test_that("a design split into chunks of rows gives the same rows", {
  set.seed(13)
  events <- sort(runif(400, 0, 4))
  points <- seq(0, 4, by = 0.001)
  whole <- history_matrix(points, basis, events)
  chunks <- split(seq_along(points), cut(seq_along(points), 3, labels = FALSE))
  pieces <- lapply(chunks, function(rows) history_matrix(points[rows], basis, events))
  expect_identical(do.call(rbind, unname(pieces)), whole)

  # Continuous process at uneven observation points: each chunk needs the
  # first observation and those within max_lag + 2 * delta before it.
  obs <- cumsum(rexp(3000, 1 / 0.0007))
  values <- rnorm(3000)
  whole <- history_matrix(obs, basis, values, type = "continuous")
  for (rows in list(1:700, 701:1900, 1901:3000, 2500:2501)) {
    expect_identical(continuous_chunk(obs, values, basis, rows),
                     whole[rows, , drop = FALSE])
  }
  # Without the window before it, or without the first observation, a chunk
  # gets other rows.
  rows <- 1901:3000
  alone <- history_matrix(obs[rows], basis, values[rows], type = "continuous")
  expect_false(identical(alone, whole[rows, ]))
  # The first observation also stops the visit where a gap precedes the
  # window: here the window holds only observations within reach.
  gap_obs <- c(seq(0, 1, by = 0.001), seq(1.0235, 1.2, by = 0.001))
  gap_values <- rnorm(length(gap_obs))
  whole <- history_matrix(gap_obs, basis, gap_values, type = "continuous")
  late <- which(gap_obs >= 1.03)
  expect_identical(continuous_chunk(gap_obs, gap_values, basis, late),
                   whole[late, ])
  keep <- which(gap_obs > gap_obs[late[1]] - 0.022)
  no_first <- history_matrix(gap_obs[keep], basis, gap_values[keep],
                             type = "continuous")[match(late, keep), ]
  expect_false(identical(no_first, whole[late, ]))
})

test_that("a list of histories peaks at the result plus one history's block", {
  # In a fresh process, so that R's count of the largest memory in use
  # measures this call alone. Blocks of 128 MB: smaller ones were collected
  # in time even when the loop held on to them.
  memory <- value_in_child(quote({
    set.seed(40)
    points <- (0:1999999) * 0.001
    basis <- lag_basis(0.06, 0.001, df = 8)
    histories <- lapply(c(a = 1, b = 2, c = 3),
                        function(i) sort(runif(2e5, 0, 2000)))
    invisible(gc(reset = TRUE, full = TRUE))
    before <- sum(gc(FALSE)[, 2])
    X <- history_matrix(points, basis, histories)
    c(peak = sum(gc(FALSE)[, 6]) - before,
      result = as.numeric(object.size(X)) / 2^20)
  }))
  block <- memory[["result"]] / 3
  expect_lt(memory[["peak"]], memory[["result"]] + 1.5 * block)
})

test_that("bins count the events of [left, left + binwidth) within [from, to)", {
  bins <- bin_events(c(0.5, 0, 0.25, 0.2499, 0.99, 1, -0.1, 0.75),
                     binwidth = 0.25, from = 0, to = 1)
  expect_s3_class(bins, "data.frame")
  expect_identical(names(bins), c("left", "count", "binwidth"))
  expect_identical(bins$left, c(0, 0.25, 0.5, 0.75))
  expect_identical(bins$count, c(2L, 1L, 1L, 2L))
  expect_identical(bins$binwidth, rep(0.25, 4))
  # An event on an inner edge opens the bin to its right.
  expect_identical(bin_events(0.25, 0.25, 0, 1)$count, c(0L, 1L, 0L, 0L))
  # 1 / 0.001 is taken as 1000 bins; decimal edges are from + k * binwidth.
  fine <- bin_events(numeric(0), 0.001, 2, 3)
  expect_identical(nrow(fine), 1000L)
  expect_identical(fine$left, 2 + (0:999) * 0.001)
  expect_identical(sum(bin_events(runif(100, 2, 3), 0.001, 2, 3)$count), 100L)
  expect_argument_errors(bin_events, list(
    events_na = list(args = list(c(1, NA), 1, 0, 2),
                     message = error_message("finite", "events")),
    events_text = list(args = list("1", 1, 0, 2),
                       message = error_message("numeric_vector", "events")),
    binwidth_zero = list(args = list(1, 0, 0, 2),
                         message = error_message("positive_number",
                                                 "binwidth")),
    from_na = list(args = list(1, 1, NA, 2),
                   message = error_message("finite_number", "from")),
    to_before_from = list(args = list(1, 1, 2, 2),
                          message = error_message("to_after_from")),
    partial_bin = list(args = list(1, 0.3, 0, 1),
                       message = error_message("whole_bins")),
    # A whole number of bins, but more than 32 bits count; it was called
    # not whole.
    too_many_bins = list(args = list(1, 0.5, 0, 2^31),
                         message = error_message("too_many_steps", "to")),
    # to - from overflows to Inf.
    range_overflow = list(args = list(1, 1, -1e308, 1e308),
                          message = error_message("too_many_steps", "to"))))
})

test_that("the design at left edges excludes a bin's own events; at centres it does not", {
  basis <- lag_basis(max_lag = 0.005, delta = 0.001, df = 4)
  # Two events in the bin [0.010, 0.011): one in each half.
  events <- c(0.0102, 0.0107)
  bins <- bin_events(events, binwidth = 0.001, from = 0, to = 0.02)
  own <- which(bins$count > 0)
  expect_identical(bins$left[own], 0.01)
  at_left <- history_matrix(bins$left, basis, events)
  at_centre <- history_matrix(bins$left + 0.0005, basis, events)
  expect_identical(sum(at_left[own, ]), 0)
  expect_equal(sum(at_centre[own, ]), 1)      # the event at 0.0102
  # The next bin sees both events as history either way.
  expect_equal(sum(at_left[own + 1, ]), 2)
  # Across a whole train: at the left edges a row's events within reach all
  # come before its bin, so none of them lies in the bin itself.
  set.seed(14)
  train <- sort(runif(500, 0, 10))
  bins <- bin_events(train, 0.001, 0, 10)
  seen <- rowSums(history_matrix(bins$left, basis, train))
  before <- drop(point_brute_force(bins$left, matrix(1, nrow(basis$B)),
                                   basis$delta, train))
  expect_equal(seen, before, tolerance = 1e-12)
  centre_seen <- rowSums(history_matrix(bins$left + 0.0005, basis, train))
  own_first_half <- vapply(bins$left, function(p) sum(train >= p & train < p + 0.0005), 0)
  expect_true(all(centre_seen >= own_first_half - 1e-12))
  expect_true(sum(own_first_half) > 0)
})
