# A binomial fit of 0/1 bins simulates its own discrete-time model: at most
# one event per bin, with the fitted probability.
bernoulli_fixture <- local({
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
  set.seed(31)
  events <- simulate_point_process(100, log(60),
                                   function(lag) -3 * exp(-lag / 0.006),
                                   max_lag = 0.03)
  bins <- binned_self_history(events, basis, 0.002, 100)
  bins$any <- as.integer(bins$count > 0)
  list(basis = basis, bins = bins)
})

test_that("a binomial fit simulates at most one event per bin, and its refits recover the fit", {
  basis <- bernoulli_fixture$basis
  bins <- bernoulli_fixture$bins
  fits <- list(
    cloglog = glm(any ~ X + offset(log(binwidth)),
                  family = binomial(link = "cloglog"), data = bins),
    # No offset: the bins' width comes from the data's column.
    logit = glm(any ~ X, family = binomial, data = bins))
  for (name in names(fits)) {
    fit <- fits[[name]]
    set.seed(32)
    events <- simulate_point_process(200, fit = fit, basis = basis)
    again <- binned_self_history(events, basis, 0.002, 200)
    expect_lte(max(again$count), 1, label = name)
    expect_true(all(events >= 0 & events < 200), label = name)
    again$any <- again$count
    refit <- update(fit, data = again)
    # The simulated model is the fit: every coefficient within 4 standard
    # errors of the refit (at most 3.3 over seeds 32 to 51).
    z <- (coef(refit) - coef(fit)) / sqrt(diag(vcov(refit)))
    expect_lt(max(abs(z)), 4, label = name)
  }
  # The Poisson fit of the same bins draws several events in some bins
  # (295 to 367 over the same seeds).
  poisson_fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
                     data = bins)
  set.seed(32)
  counts <- bin_events(simulate_point_process(200, fit = poisson_fit,
                                              basis = basis),
                       0.002, 0, 200)$count
  expect_gt(sum(counts > 1), 200)
})

test_that("simulating a binomial fit refuses other links, several trials and unknown bins", {
  basis <- bernoulli_fixture$basis
  bins <- bernoulli_fixture$bins[1:5000, ]
  probit <- glm(any ~ X, family = binomial(link = "probit"), data = bins)
  bins$trials <- 2
  two_trials <- glm(cbind(count, trials - count) ~ X, family = binomial,
                    data = bins)
  no_width <- glm(any ~ X, family = binomial,
                  data = bins[c("any", "X")])
  simulate_fit <- function(fit) {
    simulate_point_process(10, fit = fit, basis = basis)
  }
  expect_argument_errors(simulate_fit, list(
    probit = list(args = list(probit),
                  message = error_message("simulated_family")),
    trials = list(args = list(two_trials),
                  message = error_message("one_trial")),
    width = list(args = list(no_width),
                 message = error_message("bernoulli_width"))))
})
