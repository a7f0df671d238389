# The unit fitter reads the rows of identical designs as one row of summed
# count and multiplicity. The fits of a network on merged rows and on the
# rows themselves (`merge_share` below any share of distinct rows) must be
# one fit to rounding, in every quantity a fit reports per bin.

merged_basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5, end = "zero")

# Two units, `a` exciting `b` and `b` inhibiting `a` (no absent coupling,
# whose smoothing parameter REML leaves flat), on trials of 1 s with a
# stimulus 0.2 s into each: the stimulus's rows repeat from trial to trial.
merged_case <- local({
  units <- c("a", "b")
  self <- function(lag) -2.5 * exp(-lag / 0.005)
  filters <- matrix(list(self, function(lag) -1.5 * exp(-lag / 0.01),
                         function(lag) 1.5 * exp(-lag / 0.01), self),
                    2, 2, byrow = TRUE, dimnames = list(units, units))
  set.seed(11)
  trains <- simulate_network(60, c(a = log(20), b = log(15)), filters,
                             max_lag = 0.03)
  epochs <- data.frame(start = seq(0, 58.5, by = 1.5),
                       end = seq(1, 59.5, by = 1.5))
  list(trains = trains, epochs = epochs, onset = epochs$start + 0.2)
})

# Every quantity of two networks' unit fits that the uses of a network
# read, to `tolerance` relative to its size. Both fits stop within their
# convergence tolerance of one optimum, so they are fitted to tight
# tolerances here.
expect_same_fits <- function(mine, reference, tolerance = 1e-6) {
  for (unit in names(reference$fits)) {
    a <- mine$fits[[unit]]
    b <- reference$fits[[unit]]
    for (part in c("coefficients", "Vp", "edf", "fitted.values")) {
      expect_lt(max(abs(a[[part]] - b[[part]])) / max(abs(b[[part]])),
                tolerance, label = paste(unit, part))
    }
    # A smoothing parameter that shrinks its part away heads for infinity
    # on a flat REML: both are large there, and equal elsewhere.
    shrunk <- log(b$sp) > 12
    expect_equal(log(a$sp)[!shrunk], log(b$sp)[!shrunk], tolerance = 1e-6)
    expect_true(all(log(a$sp)[shrunk] > 10))
    expect_equal(a$loglik, b$loglik, tolerance = tolerance)
    expect_equal(a$reml, b$reml, tolerance = tolerance)
  }
  expect_identical(mine$couplings$q_value < 0.05,
                   reference$couplings$q_value < 0.05)
}

test_that("a network fitted on merged rows is the fit on the rows themselves, with epochs and with a stimulus", {
  case <- merged_case
  cases <- list(
    epochs = list(epochs = case$epochs, select = FALSE),
    stimulus = list(epochs = case$epochs, select = TRUE,
                    stimuli = list(onset = case$onset),
                    stimulus_basis = lag_basis(max_lag = 0.3, delta = 0.01,
                                               df = 6)))
  for (name in names(cases)) {
    arguments <- c(list(case$trains, merged_basis, 0.002), cases[[name]],
                   list(tolerance = 1e-12, sp_tolerance = 1e-13))
    merged <- do.call(fit_network, arguments)
    rows <- do.call(fit_network, c(arguments, list(merge_share = 1e-9)))
    expect_same_fits(merged, rows)
    # The per-bin uses: rescaled intervals (same draws of the correction)
    # and a simulation of the fitted model.
    set.seed(2)
    a <- time_rescaling(merged)$rescalings
    set.seed(2)
    b <- time_rescaling(rows)$rescalings
    for (unit in names(b)) {
      expect_equal(a[[unit]]$uniform, b[[unit]]$uniform, tolerance = 1e-7)
    }
  }
})

test_that("rows that differ in one design value are never merged", {
  # Two blocks of a two-part design: rows repeat within and across blocks,
  # the zero row among them; row 3 differs from row 1 by one ulp, and -0
  # is the value 0 (one linear predictor).
  tiny <- 2^-52
  first <- rbind(c(1, 2), c(0, 0), c(1, 2 + 2 * tiny), c(1, 2), c(0, 0),
                 c(-0, 0), c(0, 3), c(1, 2))
  second <- rbind(c(5), c(5), c(5), c(5), c(0), c(0), c(5), c(5))
  y <- c(1L, 0L, 2L, 1L, 0L, 1L, 0L, 3L)
  starts <- list(1:5, 6:8)
  designs_of <- function(rows) {
    list(first[rows, , drop = FALSE], second[rows, , drop = FALSE])
  }
  merged <- kelmora:::merge_design_rows(y, starts, designs_of, 0.9)
  # Rows 1, 4, 8 are one design; 2 and 3 each stand alone; 5 and 6 (zero
  # rows, -0 among them) are one; 7 alone.
  expect_identical(merged$group, c(1L, 2L, 3L, 1L, 4L, 4L, 5L, 1L))
  expect_identical(merged$multiplicity, c(3L, 1L, 1L, 2L, 1L))
  expect_identical(merged$counts, c(5L, 0L, 2L, 1L, 0L))
  back <- merged$designs(merged$group)
  expect_identical(back[[1L]] == first, matrix(TRUE, 8, 2))
  expect_identical(back[[2L]], second)
  # A part whose rows are mostly distinct (a continuous covariate) leaves
  # the rows as they are.
  continuous <- function(rows) list(first[rows, , drop = FALSE], cbind(rows / 7))
  expect_null(kelmora:::merge_design_rows(y, starts, continuous, 0.5))
})
