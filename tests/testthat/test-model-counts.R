# Count series (bins of several events) and negative binomial fits: the
# count check by the randomised PIT, scores with the fit's theta, refits,
# intensities and simulations.

counts_fixture <- local({
  set.seed(3)
  n <- 300
  x <- runif(n)
  # Overdispersed weekly counts: negative binomial, theta 4, mean about 30.
  nb_rows <- data.frame(left = seq_len(n), x = x, exposure = 1,
                        count = rnbinom(n, size = 4, mu = exp(3 + x)))
  poisson_rows <- data.frame(left = seq_len(n), exposure = 1,
                             count = rpois(n, 100))
  list(nb_rows = nb_rows, poisson_rows = poisson_rows,
       nb = MASS::glm.nb(count ~ x, data = nb_rows),
       poisson = glm(count ~ x, family = poisson, data = nb_rows))
})

test_that("the count check rejects a mean 10 times off and accepts the right one, where intervals could not tell", {
  rows <- counts_fixture$poisson_rows
  fit <- glm(count ~ offset(log(exposure)), family = poisson, data = rows)
  # The fit's offset read on `data` scales its mean by the exposure given.
  check <- function(scale, method = "auto") {
    set.seed(2)
    time_rescaling(fit, data = transform(rows, exposure = scale),
                   method = method)
  }
  right <- check(1)
  expect_identical(right$method, "counts")
  expect_identical(right$reason, "300 of the 300 event bins hold several events (more than 1 in 5), whose further events the intervals would not test")
  expect_gt(right$p_value, 0.1)
  for (off in c(10, 0.1)) {
    expect_lt(check(off)$p_value, 1e-10)
    # Intervals between event bins count each bin once: no power.
    expect_gt(check(off, "intervals")$p_value, 0.1)
  }
  # The PIT of each bin by hand, from the same uniforms.
  set.seed(2)
  v <- runif(nrow(rows))
  mu <- fitted(fit)
  expect_equal(right$uniform, ppois(rows$count - 1, mu) +
                 v * dpois(rows$count, mu))
  expect_null(right$intervals)
  expect_identical(right$rows, 300L)
  shown <- capture.output(print(right))
  expect_identical(shown[1], "Count check (randomised PIT) of 300 bins, 300 with events")
  expect_identical(shown[3], paste("each bin's count checked:", right$reason))
})

test_that("under the fitted law the count check's p-values are uniform", {
  # 100 series of 300 negative binomial counts, checked under their own
  # law (theta 4, the means as offset, nothing estimated): 7 fall below
  # 0.05, where 13 would be a 1 in 600 event, and the p-values' own KS
  # test gives 0.9. With the mean and theta estimated, the check is
  # conservative, as the KS test is with fitted parameters.
  p_values <- vapply(1:100, function(seed) {
    set.seed(seed)
    rows <- data.frame(left = 1:300, mu = exp(3 + runif(300)))
    rows$count <- rnbinom(300, size = 4, mu = rows$mu)
    exact <- glm(count ~ 0 + offset(log(mu)),
                 family = MASS::negative.binomial(4), data = rows)
    time_rescaling(exact)$p_value
  }, 0)
  expect_lte(sum(p_values < 0.05), 12)
  expect_gt(ks.test(p_values, "punif")$p.value, 0.01)
})

test_that("a negative binomial fit of negative binomial counts is accepted and a Poisson fit of them rejected", {
  f <- counts_fixture
  p_values <- vapply(1:5, function(seed) {
    set.seed(seed)
    c(nb = time_rescaling(f$nb)$p_value,
      poisson = time_rescaling(f$poisson)$p_value)
  }, c(nb = 0, poisson = 0))
  expect_true(all(p_values["nb", ] > 0.2))
  expect_true(all(p_values["poisson", ] < 1e-6))
  set.seed(1)
  check <- time_rescaling(f$nb)
  expect_identical(check$theta, f$nb$theta)
  line <- grep("theta", capture.output(print(check)), value = TRUE)
  expect_length(line, 1L)
  expect_equal(as.numeric(sub(".*theta ", "", line)), f$nb$theta,
               tolerance = 1e-3)
  set.seed(1)
  v <- runif(nrow(f$nb_rows))
  y <- f$nb_rows$count
  mu <- fitted(f$nb)
  expect_equal(check$uniform, pnbinom(y - 1, size = f$nb$theta, mu = mu) +
                 v * dnbinom(y, size = f$nb$theta, mu = mu))
  # On 0/1 bins the intervals use the negative binomial chance of an event:
  # without correction, an interval sums theta log(1 + mu / theta).
  sparse <- data.frame(left = 1:400, x = rep(0:1, 200))
  set.seed(4)
  sparse$count <- rbinom(400, 1, 0.1)
  sparse_fit <- suppressWarnings(MASS::glm.nb(count ~ x, data = sparse))
  q <- sparse_fit$theta * log1p(fitted(sparse_fit) / sparse_fit$theta)
  events <- which(sparse$count > 0)
  intervals <- time_rescaling(sparse_fit, correction = "none")
  expect_identical(intervals$method, "intervals")
  expect_equal(intervals$intervals, diff(c(0, unname(cumsum(q)[events]))))
})

test_that("held_out_score() of a negative binomial fit is the sum of dnbinom() with each fitter's theta", {
  f <- counts_fixture
  train <- f$nb_rows[1:200, ]
  test <- f$nb_rows[201:300, ]
  fits <- list(
    glm.nb = MASS::glm.nb(count ~ x, data = train),
    negative.binomial = glm(count ~ x, family = MASS::negative.binomial(3),
                            data = train),
    nb = mgcv::gam(count ~ x, family = mgcv::nb(), data = train),
    negbin = mgcv::gam(count ~ x, family = mgcv::negbin(3), data = train))
  thetas <- c(glm.nb = fits$glm.nb$theta, negative.binomial = 3,
              nb = exp(fits$nb$family$getTheta()), negbin = 3)
  for (name in names(fits)) {
    fit <- fits[[name]]
    score <- held_out_score(fit, test)
    mu <- exp(predict(fit, test))
    expect_equal(score$theta, unname(thetas[name]), label = name)
    expect_equal(score$log_lik,
                 sum(dnbinom(test$count, size = thetas[name], mu = mu,
                             log = TRUE)), label = name)
    # The constant: the rows' mean count, with the theta of greatest
    # likelihood.
    expect_equal(score$constant, mean(test$count), label = name)
    null_lik <- function(theta) {
      sum(dnbinom(test$count, size = theta, mu = mean(test$count),
                  log = TRUE))
    }
    expect_equal(score$log_lik_constant, null_lik(score$theta_constant),
                 label = name)
    expect_gt(score$log_lik_constant, null_lik(score$theta_constant * 1.05))
    expect_gt(score$log_lik_constant, null_lik(score$theta_constant / 1.05))
    expect_equal(score$bits_per_event,
                 (score$log_lik - score$log_lik_constant) /
                   (sum(test$count) * log(2)), label = name)
  }
  # A Poisson fit may be compared with a negative binomial one.
  poisson_fit <- glm(count ~ x, family = poisson, data = train)
  paired <- held_out_score(fits$glm.nb, test, against = poisson_fit)
  expect_equal(paired$difference,
               (paired$log_lik - held_out_score(poisson_fit, test)$log_lik) /
                 (sum(test$count) * log(2)))
  expect_gt(paired$difference, 0)
})

test_that("print() of a negative binomial score shows the fit's theta and the constant's", {
  f <- counts_fixture
  train <- f$nb_rows[1:200, ]
  test <- f$nb_rows[201:300, ]
  fit <- MASS::glm.nb(count ~ x, data = train)
  shown <- capture.output(print(held_out_score(fit, test)))
  line <- grep("theta", shown, value = TRUE)
  expect_length(line, 1L)
  thetas <- as.numeric(regmatches(line, gregexpr("(?<=theta )[0-9.e+-]+", line,
                                                 perl = TRUE))[[1]])
  # The constant's theta by an independent maximisation: MASS's own
  # estimate of theta at the constant mean.
  by_hand <- MASS::theta.ml(test$count, rep(mean(test$count), nrow(test)))
  expect_equal(thetas, c(fit$theta, by_hand), tolerance = 1e-3)
  poisson_fit <- glm(count ~ x, family = poisson, data = train)
  expect_false(any(grepl("theta", capture.output(print(
    held_out_score(poisson_fit, test))))))
})

test_that("cross_validate() and compare_models() refit negative binomial fits and rank families by log-likelihood", {
  f <- counts_fixture
  # glm.nb() keeps no data: the rows are given.
  cv <- cross_validate(f$nb, folds = 3, data = f$nb_rows)
  # Fold 1 by hand: the refit on folds 2 and 3, scored on fold 1.
  refit <- MASS::glm.nb(count ~ x, data = f$nb_rows[101:300, ])
  expect_equal(cv$folds$log_lik[1],
               sum(dnbinom(f$nb_rows$count[1:100], size = refit$theta,
                           mu = exp(predict(refit, f$nb_rows[1:100, ])),
                           log = TRUE)), tolerance = 1e-6)
  # Each family's gain is over its own constant; the Poisson gains more
  # over a Poisson constant but loses on log-likelihood, which ranks them.
  table <- compare_models(nb = f$nb, poisson = f$poisson, folds = 3,
                          data = f$nb_rows)
  expect_identical(table$model, c("nb", "poisson"))
  expect_lt(table$difference[2], -5 * table$difference_se[2])
  held_out <- compare_models(nb = MASS::glm.nb(count ~ x, data = f$nb_rows[1:200, ]),
                             poisson = glm(count ~ x, family = poisson,
                                           data = f$nb_rows[1:200, ]),
                             newdata = f$nb_rows[201:300, ])
  expect_identical(held_out$model, c("nb", "poisson"))
  expect_lt(held_out$difference[2], 0)
})

test_that("a negative binomial fit gives its intensity and simulates negative binomial counts per bin", {
  # Bins of 0.5 s at 10 per second: counts of mean 5, theta 2.
  basis <- lag_basis(max_lag = 2, delta = 0.5, df = 4)
  set.seed(8)
  bins <- bin_events(numeric(0), 0.5, 0, 1000)
  bins$count <- rnbinom(nrow(bins), size = 2, mu = 5)
  events <- bins$left[rep(seq_len(nrow(bins)), bins$count)] + 0.25
  bins$X <- history_matrix(bins$left, basis, events)
  fit <- glm(count ~ X + offset(log(binwidth)),
             family = MASS::negative.binomial(2), data = bins)
  rate <- conditional_intensity(fit, bins$left[1:50], basis, events)
  expect_equal(rate, unname(fitted(fit)[1:50]) / 0.5)
  # The history's coefficients set to 0: bins of independent counts of
  # the intercept's mean, negative binomial with theta 2.
  fit$coefficients[-1] <- 0
  mean_count <- exp(coef(fit)[[1]]) * 0.5
  set.seed(9)
  drawn <- simulate_point_process(5000, fit = fit, basis = basis)
  expect_true(all(drawn >= 0 & drawn < 5000))
  counts <- bin_events(drawn, 0.5, 0, 5000)$count
  expect_equal(mean(counts), mean_count, tolerance = 0.05)
  # The shares of 0 to 8 events in a bin, each within 0.015 (4 standard
  # errors) of the negative binomial's; a Poisson count, or a Poisson
  # chance of an event, leaves 1 bin in 100 empty rather than 9.
  shares <- tabulate(counts + 1, nbins = 9) / length(counts)
  expect_lt(max(abs(shares - dnbinom(0:8, size = 2, mu = mean_count))),
            0.015)
})

test_that("families without a distribution or a likelihood are refused by name", {
  f <- counts_fixture
  quasi <- glm(count ~ x, family = quasipoisson, data = f$nb_rows)
  gaussian_fit <- glm(count ~ x, data = f$nb_rows)
  counts <- "Poisson, negative binomial or binomial"
  expect_argument_errors(time_rescaling, list(
    quasi = list(args = list(quasi),
                 message = error_message("family", "quasipoisson",
                                         "time rescaling", counts,
                                         error_message("quasi"))),
    method = list(args = list(f$nb, method = "pit"),
                  message = error_message("one_of", "method",
                                          "\"auto\", \"intervals\", \"counts\""))))
  expect_argument_errors(held_out_score, list(
    gaussian = list(args = list(gaussian_fit, f$nb_rows),
                    message = error_message("family", "gaussian",
                                            "a held-out score", counts, ""))))
  expect_argument_errors(cross_validate, list(
    quasi = list(args = list(quasi, folds = 3),
                 message = error_message("family", "quasipoisson",
                                         "cross-validation", counts,
                                         error_message("quasi")))))
  basis <- lag_basis(max_lag = 2, delta = 0.5, df = 4)
  # Event pieces end each in one event or none, in continuous time.
  set.seed(5)
  events <- sort(runif(200, 0, 100))
  pieces <- event_pieces(events, basis, events, 0, 100)
  pieces$X <- history_matrix(pieces$point, basis, events)
  nb_pieces <- suppressWarnings(
    glm(count ~ X + offset(log(exposure)),
        family = MASS::negative.binomial(5), data = pieces))
  expect_argument_errors(time_rescaling, list(
    pieces = list(args = list(nb_pieces),
                  message = "`fit` is a negative binomial fit on event pieces, whose 0/1 counts at the pieces' ends have no negative binomial law: fit the pieces with family = poisson.")))
  expect_argument_errors(simulate_point_process, list(
    pieces = list(args = list(10, fit = nb_pieces, basis = basis),
                  message = "`fit` is a negative binomial fit on event pieces, whose 0/1 counts at the pieces' ends have no negative binomial law to simulate: fit the pieces with family = poisson.")))
  expect_argument_errors(conditional_intensity, list(
    quasi = list(args = list(quasi, 1, basis, 0.5),
                 message = error_message("family", "quasipoisson",
                                         "an intensity",
                                         "Poisson or negative binomial",
                                         error_message("quasi")))))
})

test_that("a network in wide bins is checked by its units' counts", {
  # Refractory units in 50 ms bins, a quarter of the event bins with
  # several events. The binned fit misses the refractoriness within a bin
  # (its counts are less spread than Poisson), which the counts show; the
  # binned model's own simulation, refitted, passes.
  pair <- c("a", "b")
  self <- function(lag) -exp(-lag / 0.05)
  filters <- matrix(list(self, NULL, NULL, self), 2, 2,
                    dimnames = list(pair, pair))
  basis <- lag_basis(max_lag = 0.4, delta = 0.05, df = 4)
  set.seed(3)
  trains <- simulate_network(200, c(a = log(30), b = log(40)), filters,
                             max_lag = 0.4)
  network <- fit_network(trains, basis, binwidth = 0.05, from = 0, to = 200,
                         select = FALSE)
  set.seed(1)
  continuous <- time_rescaling(network)
  expect_identical(continuous$units$method, c("counts", "counts"))
  expect_lt(continuous$p_value, 1e-6)
  set.seed(2)
  binned <- simulate_network(200, fit = network)
  refit <- fit_network(binned, basis, binwidth = 0.05, from = 0, to = 200,
                       select = FALSE)
  set.seed(1)
  check <- time_rescaling(refit)
  expect_gt(check$p_value, 0.05)
  # The count check of unit a by hand, from its fitted means.
  counts <- bin_events(binned$a, 0.05, 0, 200)$count
  mu <- refit$fits$a$fitted.values
  set.seed(1)
  v <- runif(length(counts))
  expect_equal(check$rescalings$a$uniform,
               ppois(counts - 1, mu) + v * dpois(counts, mu))
})

test_that("a network's check says which method each unit got and why, in its print and its plot", {
  # Unit a at 1 event a bin: some 4 in 10 event bins hold several events,
  # and its counts are checked; unit b at 1 in 20 bins: by its intervals.
  set.seed(9)
  trains <- list(a = sort(runif(3000, 0, 30)), b = sort(runif(150, 0, 30)))
  basis <- lag_basis(max_lag = 0.05, delta = 0.01, df = 4)
  network <- fit_network(trains, basis, binwidth = 0.01, from = 0, to = 30)
  bins <- lapply(trains, function(train) bin_events(train, 0.01, 0, 30)$count)
  events <- vapply(bins, function(y) sum(y > 0), 0)
  several <- vapply(bins, function(y) sum(y > 1), 0)
  expect_identical(unname(several > events / 5), c(TRUE, FALSE))
  set.seed(1)
  checks <- time_rescaling(network)
  expect_identical(checks$units$method, c("counts", "intervals"))
  shown <- capture.output(print(checks))
  expect_identical(shown[1], "Time rescaling of 2 units: 1 by the intervals between event bins (discrete-time correction), 1 by each bin's count (randomised PIT)")
  table <- read.table(text = shown[2:4], header = TRUE,
                      stringsAsFactors = FALSE)
  expect_identical(table$several, unname(as.integer(several)))
  expect_identical(table$events, unname(as.integer(events)))
  expect_identical(shown[5], "intervals: at most 1 in 5 of the unit's event bins hold several events, each counted as one event bin")
  expect_identical(shown[6], "counts: more than 1 in 5 of the unit's event bins hold several events, whose further events the intervals would not test")
  # One method for every unit: named once, with its reason.
  asked <- capture.output(print(time_rescaling(network, method = "intervals",
                                               correction = "none")))
  expect_identical(asked[1], "Time rescaling of 2 units by the intervals between event bins (no correction)")
  expect_identical(asked[5], "intervals: asked for (`method`)")
  # The plot: each panel titled with its method, the axis naming both.
  p <- signif(checks$units$p_value, 2)
  drawn <- drawn_strings(function() plot(checks))
  expect_true(all(c(sprintf("a (counts, p %g)", p[1]),
                    sprintf("b (intervals, p %g)", p[2]),
                    "rescaled or PIT value minus quantile") %in% drawn))
  alone <- drawn_strings(function() plot(checks, units = "a"))
  expect_true(all(c(sprintf("a (p %g)", p[1]),
                    "randomised PIT value minus quantile") %in% alone))
})
