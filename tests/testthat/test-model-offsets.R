# An offset is part of the model wherever the fitting call puts it: as
# offset() in the formula, as the `offset =` argument, or split between the
# two. mgcv's fitted and predicted means leave the argument out (bam on its
# own rows, gam and bam on new rows), and glm evaluates it in the call's
# environment, so every reader of a fit must give the numbers of the
# formula form for each.
offset_fixture <- local({
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
  set.seed(21)
  spikes <- simulate_point_process(30, log(25),
                                   function(lag) -2 * exp(-lag / 0.005),
                                   max_lag = 0.03)
  bins <- binned_self_history(spikes, basis, 0.002, 30)
  list(basis = basis, spikes = spikes, train = bins[bins$left < 20, ],
       test = bins[bins$left >= 20, ])
})

offset_fits <- function(fitter, data) {
  list(
    formula = fitter(count ~ X + offset(log(binwidth)), family = poisson,
                     data = data),
    argument = fitter(count ~ X, offset = log(binwidth), family = poisson,
                      data = data),
    split = fitter(count ~ X + offset(log(binwidth) / 2),
                   offset = log(binwidth) / 2, family = poisson, data = data))
}

# Everything the package reads from a fit's means, under fixed seeds.
fit_readings <- function(fit) {
  f <- offset_fixture
  set.seed(4)
  own <- time_rescaling(fit)
  set.seed(4)
  held_out <- time_rescaling(fit, data = f$test)
  set.seed(5)
  simulated <- simulate_point_process(4, fit = fit, basis = f$basis)
  list(score = unclass(held_out_score(fit, f$test)),
       own = own$intervals, held_out = held_out$intervals,
       intensity = conditional_intensity(fit, seq(20, 21, by = 0.001),
                                         f$basis, f$spikes),
       simulated = simulated)
}

test_that("an argument offset and a split one are read as the formula offset by every reader, for glm, gam and bam", {
  fitters <- list(glm = glm, gam = mgcv::gam, bam = mgcv::bam)
  for (name in names(fitters)) {
    fits <- offset_fits(fitters[[name]], offset_fixture$train)
    reference <- fit_readings(fits$formula)
    # The formula form reads the right means: the score's constant rate is
    # the held-out rate, and a correct model gains information.
    expect_equal(reference$score$constant,
                 sum(offset_fixture$test$count) / 10, tolerance = 1e-12)
    expect_gt(reference$score$bits_per_event, 0)
    expect_lt(reference$score$bits_per_event, 1)
    for (form in c("argument", "split")) {
      expect_equal(coef(fits[[form]]), coef(fits$formula), tolerance = 1e-9,
                   label = paste(name, form, "coefficients"))
      expect_equal(fit_readings(fits[[form]]), reference, tolerance = 1e-8,
                   label = paste(name, form))
    }
  }
})

test_that("a reader that needs the offset on new rows names it when they lack its variables", {
  fit <- glm(count ~ X, offset = log(binwidth), family = poisson,
             data = offset_fixture$train)
  rows <- offset_fixture$test[c("count", "X", "left")]
  expect_argument_errors(held_out_score, list(
    argument_offset = list(args = list(fit, rows),
                           message = error_message("newdata_offset"))))
  expect_argument_errors(time_rescaling, list(
    argument_offset = list(args = list(fit, data = rows),
                           message = error_message("data_offset"))))
})
