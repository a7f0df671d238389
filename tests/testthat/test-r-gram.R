native_sgram <- function(knots, n_basis) {
  .Fortran("sgram", band0 = double(n_basis), band1 = double(n_basis),
           band2 = double(n_basis), band3 = double(n_basis),
           as.double(knots), as.integer(n_basis), PACKAGE = "kelmora")[1:4]
}

unit_knots <- c(0, 0, 0, 0, 1:6, 7, 7, 7, 7)

test_that("gram_bands returns the bands of the native routine", {
  cases <- list(
    one_interval = list(knots = c(0, 0, 0, 0, 1, 1, 1, 1), n_basis = 4L),
    unit_spacing = list(knots = unit_knots, n_basis = 10L),
    integer_knots = list(knots = c(0L, 0L, 0L, 0L, 1:6, 7L, 7L, 7L, 7L),
                         n_basis = 10L),
    stops_early = list(knots = c(0, 0, 0, 0, 1:9), n_basis = 9L),
    three_leading = list(knots = c(0, 0, 0, 1:6, 7, 7, 7, 7), n_basis = 9L),
    spare_knots = list(knots = c(unit_knots, 8, 9), n_basis = 10))
  for (label in names(cases)) {
    case <- cases[[label]]
    expect_identical(gram_bands(case$knots, case$n_basis),
                     native_sgram(case$knots, case$n_basis), label = label)
  }
  expect_identical(gram_bands(unit_knots), native_sgram(unit_knots, 10L))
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
    d <- abs(j - k)
    if (d <= 3) expected[j, k] <- bands[[d + 1]][min(j, k)]
  }
  expect_identical(G, expected)
  expect_identical(bands_to_matrix(list(2, 0, 0, 0)), matrix(2, 1, 1))
  expect_identical(bands_to_matrix(list(c(1, 2), c(5, 0), c(0, 0), c(0, 0))),
                   matrix(c(1, 5, 5, 2), 2))
})

test_that("gram_bands and bands_to_matrix name the argument they reject", {
  expect_argument_errors(gram_bands, list(
    knots_text = list(args = list(letters[1:8]),
                      message = "`knots` must be a numeric vector."),
    knots_unsorted = list(args = list(c(0, 0, 0, 0, 2, 1, 3, 3, 3, 3)),
                          message = "`knots` must be finite and sorted"),
    knots_na = list(args = list(c(0, 0, 0, 0, NA, 1, 1, 1, 1)),
                    message = "`knots` must be finite and sorted"),
    n_basis_zero = list(args = list(unit_knots, 0),
                        message = "`n_basis` must be a whole number from 1"),
    n_basis_fraction = list(args = list(unit_knots, 9.5),
                            message = "`n_basis` must be a whole number"),
    too_few_knots = list(args = list(unit_knots, 11),
                         message = "`knots` must have at least `n_basis` + 4 elements."),
    two_leading = list(args = list(c(0, 0, 1:6, 7, 7, 7, 7)),
                       message = "`knots` must start with three equal knots."),
    empty_last = list(args = list(c(0, 0, 0, 0, 1, 2, 2, 3, 3, 3, 3), 6),
                      message = "`knots[n_basis]` must be less than `knots[n_basis + 1]`.")))
  expect_argument_errors(bands_to_matrix, list(
    not_list = list(args = list(matrix(0, 3, 4)),
                    message = "`bands` must be a list of four numeric vectors"),
    three_bands = list(args = list(list(1, 0, 0)),
                       message = "`bands` must be a list of four numeric vectors"),
    unequal = list(args = list(list(1:2, 0, 0, 0)),
                   message = "`bands` must be a list of four numeric vectors")))
})
