# Time rescaling of binned and continuous-time fits. A correctly specified
# binned model needs data drawn from a binned model: the train is simulated
# from a fit (simulate_point_process(fit = )), whose binned model holds
# exactly, at 5 ms bins and about 40 events a second, where a bin holds an
# event with probability near 0.2.
rescaling_fixture <- local({
  basis <- lag_basis(max_lag = 0.08, delta = 0.005, df = 5)
  fitted_bins <- function(events, duration) {
    binned_self_history(events, basis, 0.005, duration)
  }
  set.seed(11)
  original <- simulate_point_process(40, log(140),
                                     function(lag) -2 * exp(-lag / 0.02),
                                     max_lag = 0.08)
  truth <- glm(count ~ X + offset(log(binwidth)), family = poisson,
               data = fitted_bins(original, 40))
  set.seed(12)
  events <- simulate_point_process(100, fit = truth, basis = basis)
  list(basis = basis, truth = truth, events = events,
       bins = fitted_bins(events, 100), original_rate = length(original) / 40)
})

test_that("the corrected rescaling accepts the right binned model, the uncorrected one and a model without history fail", {
  bins <- rescaling_fixture$bins
  # The train simulated from the fit keeps the rate of the train fitted:
  # over 21 pairs of seeds their ratio lay between 1.01 and 1.04, while a
  # simulation that reads the filter one grid row late raises it by 12%.
  ratio <- length(rescaling_fixture$events) / 100 / rescaling_fixture$original_rate
  expect_gt(ratio, 0.98)
  expect_lt(ratio, 1.07)
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
  no_history <- glm(count ~ offset(log(binwidth)), family = poisson,
                    data = bins)
  set.seed(3)
  corrected <- time_rescaling(fit)
  expect_identical(corrected$correction, "discrete")
  expect_identical(corrected$events, sum(bins$count > 0))
  # Statistics in units of the 95% band: over 27 pairs of seeds (of the
  # fitted train and of the simulation) the corrected refit stayed below
  # 0.8 bands, the uncorrected one above 2.8 and the model without history
  # above 7.
  expect_lt(corrected$statistic, corrected$band)
  uncorrected <- time_rescaling(fit, correction = "none")
  expect_gt(uncorrected$statistic, 2 * uncorrected$band)
  expect_lt(uncorrected$p_value, 1e-6)
  set.seed(3)
  wrong <- time_rescaling(no_history)
  expect_gt(wrong$statistic, 5 * wrong$band)
  # The model that drew the train, on the train's rows: exactly uniform.
  set.seed(3)
  exact <- time_rescaling(rescaling_fixture$truth, data = bins)
  expect_gt(exact$p_value, 0.01)
  expect_equal(exact$uniform, 1 - exp(-exact$intervals))
})

test_that("independent counts of a constant rate are uniform after correction, Poisson or binomial", {
  set.seed(21)
  events <- sort(runif(rpois(1, 40 * 100), 0, 100))
  bins <- bin_events(events, 0.005, 0, 100)
  bins$any <- as.integer(bins$count > 0)
  fits <- list(
    poisson = glm(count ~ offset(log(binwidth)), family = poisson, data = bins),
    cloglog = glm(any ~ 1, family = binomial(link = "cloglog"), data = bins),
    logit = glm(any ~ 1, family = binomial, data = bins))
  for (name in names(fits)) {
    set.seed(4)
    corrected <- time_rescaling(fits[[name]])
    expect_lt(corrected$statistic, corrected$band, label = name)
    uncorrected <- time_rescaling(fits[[name]], correction = "none")
    expect_gt(uncorrected$statistic, 5 * uncorrected$band, label = name)
  }
  expect_gt(time_rescaling(fits$poisson)$multiple, 0L)
})

test_that("the intervals are the sums of the fitted means between event bins, for glm, gam and bam and for rows in any order", {
  skip_if_not_installed("mgcv")
  bins <- rescaling_fixture$bins[1:4000, ]
  basis <- rescaling_fixture$basis
  penalty <- list(X = list(basis$penalty))
  fits <- list(
    glm = glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins),
    glm_without_y = glm(count ~ X + offset(log(binwidth)), family = poisson,
                        data = bins, y = FALSE),
    gam = mgcv::gam(count ~ X + offset(log(binwidth)), family = poisson,
                    data = bins, paraPen = penalty, method = "REML"),
    bam = mgcv::bam(count ~ X + offset(log(binwidth)), family = poisson,
                    data = bins, paraPen = penalty))
  for (name in names(fits)) {
    mu <- unname(fitted(fits[[name]]))
    # Brute force: from each event bin back to the previous one.
    expected <- numeric(0)
    since <- 0
    for (k in seq_along(mu)) {
      since <- since + mu[k]
      if (bins$count[k] > 0) {
        expected <- c(expected, since)
        since <- 0
      }
    }
    none <- time_rescaling(fits[[name]], correction = "none")
    expect_equal(none$intervals, unname(expected), tolerance = 1e-10,
                 label = name)
    # The event bin's share is -log(1 - r p) with r uniform: between the
    # bins strictly before and the whole bin.
    set.seed(5)
    corrected <- time_rescaling(fits[[name]])
    p <- 1 - exp(-mu[bins$count > 0])
    r <- (1 - exp(-(corrected$intervals - (expected - mu[bins$count > 0])))) / p
    expect_equal(r, { set.seed(5); runif(length(r)) }, tolerance = 1e-8,
                 label = name)
  }
  shuffled <- bins[sample(nrow(bins)), ]
  set.seed(6)
  from_data <- time_rescaling(fits$gam, data = shuffled)
  set.seed(6)
  expect_equal(from_data$intervals, time_rescaling(fits$gam)$intervals,
               tolerance = 1e-10)
})

test_that("a fit on event pieces is rescaled exactly, without correction", {
  # A constant rate on the pieces between events: each interval is the
  # fitted rate times the time since the previous event.
  set.seed(7)
  events <- cumsum(rexp(300, 30))
  end <- events[300] + 0.02
  pieces <- data.frame(point = c(events - diff(c(0, events)) / 2, end - 0.01),
                       exposure = c(diff(c(0, events)), 0.02),
                       count = c(rep(1, 300), 0))
  attr(pieces, "kelmora_pieces") <- TRUE
  fit <- glm(count ~ offset(log(exposure)), family = poisson, data = pieces)
  check <- time_rescaling(fit)
  expect_identical(check$correction, "none")
  expect_true(check$pieces)
  expect_equal(check$intervals, exp(coef(fit)[[1]]) * diff(c(0, events)))
  expect_identical(time_rescaling(fit, data = pieces)$intervals,
                   check$intervals)
  expect_argument_error(
    tryCatch(time_rescaling(fit, correction = "discrete"), error = identity),
    error_message("discrete_on_pieces"), "discrete on pieces")
})

test_that("print() and plot() show the check, and bad arguments are named", {
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
             data = rescaling_fixture$bins[1:4000, ])
  check <- time_rescaling(fit)
  expect_output(print(check), "KS statistic .*95% band")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(check), check)
  expect_identical(plot(check, which = 1, main = "one panel"), check)
  weighted <- suppressWarnings(glm(count ~ 1, family = poisson,
                                   data = rescaling_fixture$bins[1:200, ],
                                   weights = rep(2, 200)))
  gaussian_fit <- glm(count ~ 1, data = rescaling_fixture$bins[1:200, ])
  empty <- glm(count ~ 1, family = poisson,
               data = data.frame(count = rep(0, 20)))
  expect_argument_errors(time_rescaling, list(
    not_a_fit = list(args = list(list(a = 1)),
                     message = error_message("glm_fit")),
    family = list(args = list(gaussian_fit),
                  message = error_message("family", "gaussian",
                                          "time rescaling",
                                          "Poisson, negative binomial or binomial",
                                          "")),
    correction = list(args = list(fit, correction = "exact"),
                      message = error_message("one_of", "correction",
                                              "\"discrete\", \"none\"")),
    weights = list(args = list(weighted),
                   message = error_message("prior_weights")),
    data = list(args = list(fit, data = 1:3),
                message = error_message("data_frame")),
    no_event = list(args = list(empty), message = error_message("no_event", "`fit`"))))
  expect_argument_errors(plot, list(
    which = list(args = list(check, which = 3),
                 message = error_message("which_panels"))))
})
