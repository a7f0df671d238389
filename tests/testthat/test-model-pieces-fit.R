# A continuous-time fit on event pieces of a train simulated from the
# tabulated model: it recovers the model, passes time rescaling, and the
# model it describes simulates trains like the original.
pieces_fit_fixture <- local({
  basis <- lag_basis(max_lag = 0.05, delta = 0.001, df = 6, spacing = "log")
  beta <- c(-5, -2.5, -0.8, 0.6, 0.2, 0)
  set.seed(31)
  spikes <- simulate_point_process(150, log(20), filter = basis,
                                   coefficients = beta)
  pieces <- event_pieces(spikes, basis, spikes, from = 0, to = 150)
  pieces$X <- history_matrix(pieces$point, basis, spikes)
  # Converged tightly, so that fits on merged and full rows agree to far
  # better than the default tolerance of the deviance leaves them.
  fit <- glm(count ~ X + offset(log(exposure)), family = poisson,
             data = pieces, control = glm.control(epsilon = 1e-12, maxit = 50))
  list(basis = basis, beta = beta, spikes = spikes, pieces = pieces,
       fit = fit)
})

test_that("a fit on pieces recovers the tabulated model and passes time rescaling", {
  f <- pieces_fit_fixture
  truth <- c(log(20), f$beta)
  # The coefficients jointly: a Wald statistic of 6 + 1 degrees of freedom,
  # below its 99.9% point (24.3) here and for seeds 31 to 36.
  error <- coef(f$fit) - truth
  expect_lt(drop(error %*% solve(vcov(f$fit), error)), 24.3)
  rescaled <- time_rescaling(f$fit)
  expect_identical(rescaled$correction, "none")
  expect_identical(rescaled$events, length(f$spikes))
  expect_gt(rescaled$p_value, 0.01)
  # Without the history the same check rejects the model.
  plain <- glm(count ~ offset(log(exposure)), family = poisson,
               data = f$pieces)
  expect_lt(time_rescaling(plain)$p_value, 1e-6)
  # Merged pieces give the same fit.
  merged <- compress_rows(f$pieces[c("count", "exposure", "X")])
  expect_lt(nrow(merged), nrow(f$pieces) / 3)
  small <- update(f$fit, data = merged)
  expect_equal(coef(small), coef(f$fit), tolerance = 1e-6)
  # Merged rows lie apart in time: their rescaling needs the rows they were
  # merged from, and then equals the full fit's.
  expect_argument_errors(time_rescaling, list(
    "merged fit" = list(args = list(small),
                        message = error_message("merged_fit")),
    "merged data" = list(args = list(f$fit, data = merged),
                         message = error_message("merged_data"))))
  expect_equal(time_rescaling(small, data = f$pieces)$intervals,
               rescaled$intervals, tolerance = 1e-6)
  skip_if_not_installed("mgcv")
  penalised <- function(data) {
    mgcv::gam(count ~ X + offset(log(exposure)), family = poisson, data = data,
              paraPen = list(X = list(f$basis$penalty)), method = "REML",
              control = mgcv::gam.control(newton = list(conv.tol = 1e-10)))
  }
  full <- penalised(f$pieces)
  small <- penalised(merged)
  expect_equal(log(small$sp), log(full$sp), tolerance = 1e-6)
  expect_equal(coef(small), coef(full), tolerance = 1e-6)
})

test_that("the rescaled intervals of a pieces fit are the exact ones", {
  f <- pieces_fit_fixture
  # The compensator between events by brute force over every event, with
  # the fitted filter read on the grid as the design reads it.
  values <- drop(f$basis$B %*% coef(f$fit)[-1])
  tabulated <- function(lag) values[floor(lag / f$basis$delta + 0.5) + 1]
  log_intensity <- history_log_intensity(coef(f$fit)[[1]], tabulated,
                                         f$basis$max_lag)
  first <- f$spikes[f$spikes < 10]
  pieces <- f$pieces[c(f$pieces$end <= max(first)), ]
  brute <- rescaled_intervals(first, max(first) + 1e-9, log_intensity,
                              pieces$end)
  expect_equal(time_rescaling(f$fit)$intervals[seq_along(first)], brute,
               tolerance = 1e-9)
})

test_that("simulating a pieces fit gives trains that refit to it", {
  f <- pieces_fit_fixture
  set.seed(32)
  again <- simulate_point_process(150, fit = f$fit, basis = f$basis)
  pieces <- event_pieces(again, f$basis, again, 0, 150)
  pieces$X <- history_matrix(pieces$point, f$basis, again)
  refit <- glm(count ~ X + offset(log(exposure)), family = poisson,
               data = pieces)
  error <- coef(refit) - coef(f$fit)
  # Two fits' errors: the covariance of the difference is about twice one
  # fit's.
  expect_lt(drop(error %*% solve(2 * vcov(f$fit), error)), 24.3)
})
