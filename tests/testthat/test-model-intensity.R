# The conditional intensity at any times and the held-out score, against
# the linear predictor and the log-likelihoods computed by hand.
intensity_fixture <- local({
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
  set.seed(6)
  self <- simulate_point_process(60, log(20),
                                 function(lag) -3 * exp(-lag / 0.005),
                                 max_lag = 0.03)
  other <- simulate_point_process(60, log(25))
  bins <- bin_events(self, 0.002, 0, 60)
  bins$self <- history_matrix(bins$left, basis, self)
  bins$other <- history_matrix(bins$left, basis, other)
  bins$X <- history_matrix(bins$left, basis, list(self = self, other = other))
  bins$z <- sin(bins$left)
  list(basis = basis, self = self, other = other, bins = bins)
})

test_that("the intensity is exp of the linear predictor built by hand, at any times, for each way of writing the terms", {
  skip_if_not_installed("mgcv")
  fx <- intensity_fixture
  basis <- fx$basis
  bins <- fx$bins
  penalty <- basis$penalty
  fits <- list(
    per_history = glm(count ~ self + other + z + offset(log(binwidth)),
                      family = poisson, data = bins),
    one_design = mgcv::bam(count ~ X + z + offset(log(binwidth)),
                           family = poisson, data = bins,
                           paraPen = list(X = list(rbind(
                             cbind(penalty, 0 * penalty),
                             cbind(0 * penalty, penalty))))),
    gam = mgcv::gam(count ~ self + other + z + offset(log(binwidth)),
                    family = poisson, data = bins,
                    paraPen = list(self = list(penalty),
                                   other = list(penalty)),
                    method = "REML"))
  # Times off the bins' edges, some at events, beyond the binned range too.
  times <- sort(c(runif(300, 0, 62), fx$self[1:20], fx$other[1:20]))
  S <- history_matrix(times, basis, fx$self)
  O <- history_matrix(times, basis, fx$other)
  for (name in names(fits)) {
    beta <- coef(fits[[name]])
    self_beta <- beta[grep("self.?b[0-9]$", names(beta))]
    other_beta <- beta[grep("other.?b[0-9]$", names(beta))]
    by_hand <- exp(beta[["(Intercept)"]] + drop(S %*% self_beta) +
                     drop(O %*% other_beta) + beta[["z"]] * sin(times))
    rate <- conditional_intensity(fits[[name]], times, basis,
                                  list(self = fx$self, other = fx$other),
                                  data = data.frame(z = sin(times)))
    expect_equal(rate, by_hand, tolerance = 1e-12, label = name)
    # At the bins' left edges: the fitted means per unit time.
    at_edges <- conditional_intensity(fits[[name]], bins$left, basis,
                                      list(other = fx$other, self = fx$self),
                                      data = data.frame(z = bins$z))
    expect_equal(at_edges * 0.002, unname(fitted(fits[[name]])),
                 tolerance = 1e-12, label = name)
  }
  # Every term of the linear predictor counts, an interaction of the
  # history with a covariate among them; an aliased coefficient (NA) adds
  # nothing, as in the fitted values.
  covariates <- data.frame(z = bins$z, z2 = 2 * bins$z)
  bins$z2 <- covariates$z2
  more <- list(
    interaction = glm(count ~ self + self:z + z + offset(log(binwidth)),
                      family = poisson, data = bins),
    aliased = glm(count ~ self + z + z2 + offset(log(binwidth)),
                  family = poisson, data = bins))
  expect_true(is.na(coef(more$aliased)[["z2"]]))
  for (name in names(more)) {
    at_edges <- conditional_intensity(more[[name]], bins$left, basis, fx$self,
                                      data = covariates)
    expect_equal(at_edges * 0.002, unname(fitted(more[[name]])),
                 tolerance = 1e-12, label = name)
  }
  # One history term takes a vector; a design given in `data` is used as it is.
  single <- glm(count ~ self + offset(log(binwidth)), family = poisson,
                data = bins)
  beta <- coef(single)
  expect_equal(conditional_intensity(single, times, basis, fx$self),
               exp(beta[[1]] + drop(S %*% beta[-1])), tolerance = 1e-12)
  expect_equal(conditional_intensity(fits$per_history, times, basis,
                                     list(self = fx$self),
                                     data = data.frame(z = sin(times),
                                                       other = I(O))),
               conditional_intensity(fits$per_history, times, basis,
                                     list(self = fx$self, other = fx$other),
                                     data = data.frame(z = sin(times))))
  # A design of several histories takes them as the help spells them too
  # (design and history together), and every design may come from `data`.
  expect_equal(conditional_intensity(fits$one_design, times, basis,
                                     list(Xself = fx$self, Xother = fx$other),
                                     data = data.frame(z = sin(times))),
               conditional_intensity(fits$one_design, times, basis,
                                     list(self = fx$self, other = fx$other),
                                     data = data.frame(z = sin(times))))
  expect_equal(conditional_intensity(fits$per_history, times, basis, NULL,
                                     data = data.frame(z = sin(times),
                                                       self = I(S),
                                                       other = I(O))),
               conditional_intensity(fits$per_history, times, basis,
                                     list(self = fx$self, other = fx$other),
                                     data = data.frame(z = sin(times))))
})

test_that("conditional_intensity() names the argument it rejects", {
  fx <- intensity_fixture
  fit <- glm(count ~ self + other + offset(log(binwidth)), family = poisson,
             data = fx$bins)
  identity_link <- glm(count ~ 1, family = poisson(link = "sqrt"),
                       data = fx$bins)
  coarse <- lag_basis(max_lag = 0.03, delta = 0.002, df = 4)
  both <- list(self = fx$self, other = fx$other)
  labels <- "\"self\", \"other\""
  expect_argument_errors(conditional_intensity, list(
    link = list(args = list(identity_link, 1, fx$basis, fx$self),
                message = error_message("log_link")),
    times = list(args = list(fit, c(2, 1), fx$basis, both),
                 message = error_message("ascending", "times")),
    basis = list(args = list(fit, 1, coarse, both),
                 message = error_message("no_history_term")),
    vector = list(args = list(fit, 1, fx$basis, fx$self),
                  message = error_message("history_list", labels)),
    unknown = list(args = list(fit, 1, fx$basis,
                               list(self = fx$self, another = fx$other)),
                   message = error_message("history_unknown", "another", "",
                                           labels)),
    missing = list(args = list(fit, 1, fx$basis, list(self = fx$self)),
                   message = error_message("history_missing", "\"other\"")),
    unsorted = list(args = list(fit, 1, fx$basis,
                                list(self = fx$self, other = rev(fx$other))),
                    message = error_message("ascending", "history$other")),
    data = list(args = list(fit, 1:2, fx$basis, both,
                            data = data.frame(z = 1)),
                message = error_message("data_per_time"))))
})

test_that("the held-out score is the log-likelihood gain over the held-out constant rate", {
  fx <- intensity_fixture
  train <- fx$bins[fx$bins$left < 40, ]
  test <- fx$bins[fx$bins$left >= 40, ]
  fit <- glm(count ~ self + offset(log(binwidth)), family = poisson,
             data = train)
  score <- held_out_score(fit, test)
  mu <- predict(fit, newdata = test, type = "response")
  rate <- sum(test$count) / (0.002 * nrow(test))
  log_lik <- sum(dpois(test$count, mu, log = TRUE))
  constant <- sum(dpois(test$count, rate * 0.002, log = TRUE))
  expect_equal(score$log_lik, log_lik)
  expect_equal(score$log_lik_constant, constant)
  expect_equal(score$constant, rate)
  expect_equal(score$bits_per_event,
               (log_lik - constant) / (sum(test$count) * log(2)))
  expect_equal(score$pseudo_r2, 1 - log_lik / constant)
  # The refractory history is worth a clear gain; a constant rate from
  # the training rows can only lose against the held-out rows' own rate,
  # and equals it on its own rows.
  expect_gt(score$bits_per_event, 0.05)
  flat <- glm(count ~ offset(log(binwidth)), family = poisson, data = train)
  expect_lt(held_out_score(flat, test)$bits_per_event, 0)
  expect_equal(held_out_score(flat, train)$bits_per_event, 0)
  expect_output(print(score), "bits per event.*pseudo-R\\^2")

  # Binomial: Bernoulli log-likelihoods against the held-out share.
  train$any <- as.integer(train$count > 0)
  test$any <- as.integer(test$count > 0)
  bernoulli <- glm(any ~ self, family = binomial(link = "cloglog"),
                   data = train)
  p <- predict(bernoulli, newdata = test, type = "response")
  share <- mean(test$any)
  binomial_score <- held_out_score(bernoulli, test)
  expect_equal(binomial_score$log_lik, sum(dbinom(test$any, 1, p, log = TRUE)))
  expect_equal(binomial_score$log_lik_constant,
               sum(dbinom(test$any, 1, share, log = TRUE)))

  gaussian_fit <- glm(count ~ self, data = train)
  quasi_fit <- glm(count ~ self + offset(log(binwidth)),
                   family = quasipoisson, data = train)
  sqrt_fit <- glm(count ~ 1, family = poisson(link = "sqrt"), data = train)
  expect_argument_errors(held_out_score, list(
    family = list(args = list(gaussian_fit, test),
                  message = error_message("family", "gaussian",
                                          "a held-out score",
                                          "Poisson, negative binomial or binomial",
                                          "")),
    quasi = list(args = list(quasi_fit, test),
                 message = error_message("family", "quasipoisson",
                                         "a held-out score",
                                         "Poisson, negative binomial or binomial",
                                         error_message("quasi"))),
    sqrt_link = list(args = list(sqrt_fit, test),
                     message = error_message("score_family")),
    newdata = list(args = list(fit, test[0, ]),
                   message = error_message("newdata_rows")),
    response = list(args = list(fit, test[, c("left", "binwidth", "self")]),
                    message = error_message("newdata_response")),
    offset = list(args = list(fit, test[, c("left", "count", "self")]),
                  message = error_message("newdata_offset"))))
})

test_that("a term that conditional_intensity() can neither build nor find is named before the model frame is built", {
  skip_if_not_installed("mgcv")
  fx <- intensity_fixture
  bins <- fx$bins
  coarse <- lag_basis(max_lag = 0.03, delta = 0.002, df = 4)
  # A second history of another basis, which the fit's `basis` cannot build.
  bins$S <- history_matrix(bins$left, coarse, fx$other)
  fits <- list(
    glm = glm(count ~ self + S + z + offset(log(binwidth)), family = poisson,
              data = bins),
    gam = mgcv::gam(count ~ self + S + z + offset(log(binwidth)),
                    family = poisson, data = bins,
                    paraPen = list(self = list(fx$basis$penalty))))
  for (name in names(fits)) {
    expect_argument_errors(conditional_intensity, stats::setNames(list(
      list(args = list(fits[[name]], 1, fx$basis, fx$self),
           message = error_message("intensity_term", "s", "\"S\", \"z\"",
                                   "them")),
      list(args = list(fits[[name]], 1, fx$basis, fx$self,
                       data = data.frame(z = 0)),
           message = error_message("intensity_term", "", "\"S\"", "it"))),
      paste(name, c("two missing", "one missing"))))
  }
  # Given in `data`, the term is read: at unit exposure, predict()'s mean.
  S <- history_matrix(1, coarse, fx$other)
  rows <- data.frame(z = 0, S = I(S), binwidth = 1,
                     self = I(history_matrix(1, fx$basis, fx$self)))
  expect_equal(conditional_intensity(fits$gam, 1, fx$basis, fx$self,
                                     data = data.frame(z = 0, S = I(S))),
               as.vector(predict(fits$gam, rows, type = "response")),
               tolerance = 1e-12)
})

test_that("terms on different bases are built each on its own basis, named by term", {
  fx <- intensity_fixture
  bins <- fx$bins
  # A coupling on a wider basis of as many functions as the self basis: its
  # design's mark, not its number of columns, tells the two apart.
  wide <- lag_basis(max_lag = 0.05, delta = 0.002, df = 5)
  coarse <- lag_basis(max_lag = 0.03, delta = 0.002, df = 4)
  bins$W <- history_matrix(bins$left, wide, fx$other)
  fit <- glm(count ~ self + W + z + offset(log(binwidth)), family = poisson,
             data = bins)
  histories <- list(self = fx$self, W = fx$other)
  # The offset's variable in `data` does not enter the intensity.
  at_edges <- conditional_intensity(fit, bins$left,
                                    list(self = fx$basis, W = wide), histories,
                                    data = bins[c("z", "binwidth")])
  expect_equal(at_edges * 0.002, unname(fitted(fit)), tolerance = 1e-12)
  # Designs that carry no mark (made by hand) are told apart by the names
  # of the list of bases.
  plain <- function(X) {
    attr(X, "kelmora_design") <- NULL
    unclass(X)
  }
  bins$self <- plain(bins$self)
  bins$W <- plain(bins$W)
  unmarked <- glm(count ~ self + W + z + offset(log(binwidth)),
                  family = poisson, data = bins)
  expect_equal(conditional_intensity(unmarked, bins$left,
                                     list(self = fx$basis, W = wide),
                                     histories, data = data.frame(z = bins$z)),
               at_edges, tolerance = 1e-12)
  # With the one self basis, the wider term comes from `data`.
  expect_equal(conditional_intensity(fit, bins$left, fx$basis, fx$self,
                                     data = bins[c("z", "W")]),
               at_edges, tolerance = 1e-12)
  expect_argument_errors(conditional_intensity, list(
    unnamed = list(args = list(fit, 1, list(fx$basis, wide), histories),
                   message = error_message("basis_list")),
    not_a_basis = list(args = list(fit, 1, list(self = fx$basis, W = 1),
                                   histories),
                       message = error_message("lag_basis", "basis$W")),
    wrong_term = list(args = list(fit, 1, list(self = fx$basis, W = coarse),
                                  histories),
                      message = error_message("basis_of_term", "W", "W"))))
})
