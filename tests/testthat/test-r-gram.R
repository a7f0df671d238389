test_that("gram_bands returns the bands of the native routine", {
  cases <- list(
    one_interval = list(knots = c(0, 0, 0, 0, 1, 1, 1, 1), n_basis = 4L),
    unit_spacing = list(knots = unit_knots, n_basis = 10L),
    integer_knots = list(knots = c(0L, 0L, 0L, 0L, 1:6, 7L, 7L, 7L, 7L),
                         n_basis = 10L),
    stops_early = list(knots = c(0, 0, 0, 0, 1:9), n_basis = 9L),
    spare_knots = list(knots = c(unit_knots, 8, 9), n_basis = 10))
  for (label in names(cases)) {
    case <- cases[[label]]
    expect_identical(gram_bands(case$knots, case$n_basis),
                     sgram(case$knots, case$n_basis), label = label)
  }
  expect_identical(gram_bands(unit_knots), sgram(unit_knots, 10L))
})

test_that("gram_bands gives the penalty with the weight 0.333", {
  bands <- gram_bands(c(0, 0, 0, 0, 1, 1, 1, 1))
  expect_equal(bands, list(band0 = c(11.988, 35.892, 35.892, 11.988),
                           band1 = c(-17.964, -17.892, -17.964, 0),
                           band2 = c(-0.036, -0.036, 0, 0),
                           band3 = c(6.012, 0, 0, 0)), tolerance = 1e-12)
})

test_that("the assembled Gram matrix maps constants and lines to zero", {
  for (knots in list(unit_knots, c(0, 0, 0, 0, 0.3, 1, 1, 2.5, 4, 4, 4, 4))) {
    G <- bands_to_matrix(gram_bands(knots))
    n <- nrow(G)
    averages <- (knots[2:(n + 1)] + knots[3:(n + 2)] + knots[4:(n + 3)]) / 3
    expect_lt(max(abs(G %*% rep(1, n))), 1e-12 * max(abs(G)))
    expect_lt(max(abs(G %*% averages)), 1e-12 * max(abs(G)))
  }
})

test_that("bands_to_matrix places every band on both sides of the diagonal", {
  bands <- list(1:6 + 0, c(11:15, 0), c(21:24, 0, 0), c(31:33, 0, 0, 0))
  G <- bands_to_matrix(bands)
  expected <- matrix(0, 6, 6)
  for (j in 1:6) for (k in 1:6) {
    offset <- abs(j - k)
    if (offset <= 3) expected[j, k] <- bands[[offset + 1]][min(j, k)]
  }
  expect_identical(G, expected)
  expect_identical(bands_to_matrix(list(2, 0, 0, 0)), matrix(2, 1, 1))
  expect_identical(bands_to_matrix(list(c(1, 2), c(5, 0), c(0, 0), c(0, 0))),
                   matrix(c(1, 5, 5, 2), 2))
})

test_that("gram_bands and bands_to_matrix name the argument they reject", {
  sorted <- error_message("ascending", "knots")
  four_leading <- error_message("four_leading_knots")
  n_basis_range <- error_message("whole_number", "n_basis", 1L,
                                 .Machine$integer.max - 4L)
  expect_argument_errors(gram_bands, list(
    knots_text = list(args = list(letters[1:8]),
                      message = error_message("numeric_vector", "knots")),
    knots_unsorted = list(args = list(c(0, 0, 0, 0, 2, 1, 3, 3, 3, 3)),
                          message = sorted),
    knots_na = list(args = list(c(0, 0, 0, 0, NA, 1, 1, 1, 1)),
                    message = sorted),
    n_basis_zero = list(args = list(unit_knots, 0), message = n_basis_range),
    n_basis_fraction = list(args = list(unit_knots, 9.5),
                            message = n_basis_range),
    too_few_knots = list(args = list(unit_knots, 11),
                         message = error_message("enough_knots")),
    two_leading = list(args = list(c(0, 0, 1:6, 7, 7, 7, 7)),
                       message = four_leading),
    three_leading = list(args = list(c(0, 0, 0, 1:6, 7, 7, 7, 7)),
                         message = four_leading),
    three_leading_short = list(args = list(c(0, 0, 0, 1, 2, 3, 4, 4, 4, 4)),
                               message = four_leading),
    three_leading_spare = list(args = list(c(0, 0, 0, 1:6, 7, 7, 7, 7), 8),
                               message = four_leading),
    four_knots = list(args = list(c(0, 0, 0, 0)),
                      message = error_message("gram_knot_count")),
    no_knots = list(args = list(numeric()),
                    message = error_message("gram_knot_count")),
    empty_last = list(args = list(c(0, 0, 0, 0, 1, 2, 2, 3, 3, 3, 3), 6),
                      message = error_message("last_interval"))))
  four_bands <- error_message("four_bands")
  expect_argument_errors(bands_to_matrix, list(
    not_list = list(args = list(matrix(0, 3, 4)), message = four_bands),
    three_bands = list(args = list(list(1, 0, 0)), message = four_bands),
    unequal = list(args = list(list(1:2, 0, 0, 0)), message = four_bands)))
})

test_that("gram_bands is the exact Gram matrix but for the weight 0.333", {
  # Largest difference relative to the entry among entries whose exact
  # value is not 0, and largest entry whose exact value is 0.
  cases <- list(
    one_interval = list(knots = c(0, 0, 0, 0, 1, 1, 1, 1),
                        relative = 0.006, at_zero = 0.036),
    four_intervals = list(knots = c(0, 0, 0, 0, 1, 2, 3, 4, 4, 4, 4),
                          relative = 0.014, at_zero = 0),
    seven_intervals = list(knots = unit_knots, relative = 0.026,
                           at_zero = 0.002),
    uneven = list(knots = c(0, 0, 0, 0, 1, 1.8, 3, 3.6, 4.5, 6, 7, 7.6, 8.8,
                            10, 10, 10, 10), relative = 0.048, at_zero = 0))
  set.seed(7)
  for (r in 1:20) {
    cases[[paste0("random_", r)]] <- list(
      knots = c(0, 0, 0, 0, sort(runif(sample(1:8, 1))), 1, 1, 1, 1))
  }
  for (label in names(cases)) {
    case <- cases[[label]]
    G <- bands_to_matrix(gram_bands(case$knots))
    E <- exact_gram(case$knots, nrow(G))
    # The bounds that hold for every sequence: diagonal entries are low by
    # at most 0.4 percent, any entry is within 0.4 percent of the
    # geometric mean of its two diagonal entries.
    expect_true(all(diag(G) < diag(E)), label = label)
    expect_lte(max(abs(G - E) / sqrt(outer(diag(E), diag(E)))), 0.004 + 1e-12,
               label = label)
    if (!is.null(case$relative)) {
      zero <- abs(E) < 1e-9 * max(abs(E))
      expect_equal(max(abs(G - E)[!zero] / abs(E)[!zero]), case$relative,
                   tolerance = 1e-9, label = label)
      expect_equal(max(0, abs(G[zero])), case$at_zero, tolerance = 1e-9,
                   label = label)
    }
  }
})

test_that("three equal first knots give the routine's result, not the Gram matrix", {
  # Why gram_bands() asks for four: the routine's own result stays as it is
  # defined, and differs from the integral it would stand for.
  knots <- c(0, 0, 0, 1, 2, 3, 4, 4, 4, 4)
  G <- bands_to_matrix(sgram(knots, 6L))
  E <- exact_gram(knots, 6L)
  expect_equal(G[1, 1], 12.73725, tolerance = 1e-12)
  expect_equal(E[1, 1], 24, tolerance = 1e-12)
  expect_equal(as.vector(G %*% rep(1, 6)),
               c(-1.002, 1.0035, 0.3315, 0, 0, 0), tolerance = 1e-12)
})

test_that("bands_to_matrix turns four empty bands into a 0 x 0 matrix", {
  expect_identical(bands_to_matrix(list(numeric(), numeric(), numeric(),
                                        numeric())), matrix(0, 0, 0))
})
