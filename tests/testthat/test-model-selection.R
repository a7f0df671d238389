# Choosing models: held-out scores with standard errors by blocks of time,
# blocked cross-validation refits, candidate fits side by side, and the
# selection penalty that can remove a filter. Expected values are computed
# here from the per-row log-likelihoods and hand-made refits.
selection_fixture <- local({
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5)
  set.seed(6)
  self <- simulate_point_process(60, log(20),
                                 function(lag) -3 * exp(-lag / 0.005),
                                 max_lag = 0.03)
  bins <- binned_self_history(self, basis, 0.002, 60)
  list(basis = basis, bins = bins)
})

# The gain of block sums as a ratio of sums over blocks: the standard error
# of sum(value) / (sum(y) log 2) when the blocks are taken as independent.
ratio_se_by_hand <- function(value, y, block) {
  d <- tapply(value, block, sum)
  k <- tapply(y, block, sum)
  B <- length(d)
  residual <- d - sum(d) / sum(k) * k
  sqrt(B / (B - 1) * sum(residual^2)) / (sum(k) * log(2))
}

test_that("the held-out score's standard errors are those of its blocks of time, alone and paired", {
  bins <- selection_fixture$bins
  train <- bins[bins$left < 40, ]
  test <- bins[bins$left >= 40, ]
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = train)
  flat <- glm(count ~ offset(log(binwidth)), family = poisson, data = train)
  # 10000 rows in 8 blocks of 1250 consecutive bins.
  block <- rep(1:8, each = 1250)
  rate <- sum(test$count) / (0.002 * nrow(test))
  model <- dpois(test$count, predict(fit, test, type = "response"), log = TRUE)
  constant <- dpois(test$count, rate * 0.002, log = TRUE)
  against <- dpois(test$count, predict(flat, test, type = "response"),
                   log = TRUE)
  # Shuffled rows are put back in time order before the blocks are cut.
  shuffled <- test[sample(nrow(test)), ]
  score <- held_out_score(fit, shuffled, against = flat, blocks = 8)
  expect_equal(score$bits_per_event,
               sum(model - constant) / (sum(test$count) * log(2)))
  expect_equal(score$se, ratio_se_by_hand(model - constant, test$count, block))
  expect_equal(score$difference,
               sum(model - against) / (sum(test$count) * log(2)))
  expect_equal(score$difference,
               score$bits_per_event - held_out_score(flat, test)$bits_per_event)
  expect_equal(score$difference_se,
               ratio_se_by_hand(model - against, test$count, block))
  t_value <- score$difference / score$difference_se
  expect_equal(score$p_value, 2 * pt(-abs(t_value), 7))
  expect_equal(held_out_score(fit, test, blocks = 8)$se, score$se)
  # The refractory history is clearly better than a constant rate.
  expect_lt(score$p_value, 0.01)
  expect_output(print(score), "se .*8 blocks.*\n.*against.*paired p-value")

  # A fit against itself: no difference, by any block.
  self_score <- held_out_score(fit, test, against = fit)
  expect_identical(c(self_score$difference, self_score$difference_se), c(0, 0))

  # Blocks of equal exposure would leave blocks empty beside one long row:
  # blocks of equal numbers of rows instead.
  uneven <- test[1:800, ]
  uneven$binwidth[1] <- 10
  mean_uneven <- predict(fit, uneven, type = "response")
  rate_uneven <- sum(uneven$count) / sum(uneven$binwidth)
  gain <- dpois(uneven$count, mean_uneven, log = TRUE) -
    dpois(uneven$count, rate_uneven * uneven$binwidth, log = TRUE)
  expect_equal(held_out_score(fit, uneven, blocks = 8)$se,
               ratio_se_by_hand(gain, uneven$count, rep(1:8, each = 100)))
})

test_that("on merged rows the score and pseudo-R^2 are those of the rows merged, and the standard errors NA", {
  bins <- selection_fixture$bins
  train <- bins[bins$left < 40, ]
  test <- bins[bins$left >= 40, ]
  # 0/1 bins: the rows merging is for.
  test$count <- pmin(test$count, 1)
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = train)
  full <- held_out_score(fit, test)
  merged_rows <- compress_rows(test, columns = "X")
  expect_lt(nrow(merged_rows), nrow(test) / 5)
  merged <- held_out_score(fit, merged_rows)
  for (field in c("log_lik", "log_lik_constant", "constant", "events",
                  "exposure", "bits_per_event", "pseudo_r2")) {
    expect_equal(merged[[field]], full[[field]], tolerance = 1e-10,
                 label = field)
  }
  expect_identical(merged$se, NA_real_)
  # A merged row with more events than rows: the original rows cannot be
  # known, so neither can the pseudo-R^2; the gain still can.
  alone <- which(tabulate(attr(merged_rows, "merged_rows")) == 1L)[1L]
  crowded <- merged_rows
  crowded$count[alone] <- 2
  expect_identical(held_out_score(fit, crowded)$pseudo_r2, NA_real_)
  expect_false(is.na(held_out_score(fit, crowded)$bits_per_event))
})

test_that("on merged rows print() says what was computed on what, and rows of several events take pseudo-R^2 away", {
  bins <- selection_fixture$bins
  train <- bins[bins$left < 40, ]
  test <- bins[bins$left >= 40, ]
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = train)
  # Three bins of 2 events and one of 3 among the original rows.
  test$count <- pmin(test$count, 1)
  test$count[which(test$count == 1)[1:4]] <- c(2, 2, 2, 3)
  factorials <- sum(lgamma(test$count + 1))
  expect_equal(factorials, 3 * log(2) + log(6))
  full <- held_out_score(fit, test)
  merged_rows <- compress_rows(test, columns = "X")
  merged <- held_out_score(fit, merged_rows)
  # Taken as rows of at most one event, the log-likelihoods exceed the
  # original rows' by sum(log(count!)); the gain is the same.
  expect_equal(merged$log_lik - full$log_lik, factorials, tolerance = 1e-10)
  expect_equal(merged$log_lik_constant - full$log_lik_constant, factorials,
               tolerance = 1e-10)
  expect_equal(merged$bits_per_event, full$bits_per_event, tolerance = 1e-10)
  expect_identical(merged$pseudo_r2, NA_real_)
  expect_identical(c(merged$several, merged$original_rows),
                   c(4, nrow(test)))
  shown <- capture.output(print(merged))
  expect_identical(shown[1], sprintf(
    "Held-out score on %d merged rows (compress_rows() of %d rows) with %g events",
    nrow(merged_rows), nrow(test), sum(test$count)))
  expect_match(shown[2], sprintf("(of the %d original rows, each taken with at most one event)",
                                 nrow(test)), fixed = TRUE)
  expect_match(shown[3], sprintf(
    "4 original rows held several events: both log-likelihoods exceed the original rows' by their sum of log(count!), %.4g, and McFadden's pseudo-R^2 is not given",
    factorials), fixed = TRUE)
  expect_identical(shown[4], sprintf(
    "gain %.4f bits per event (no standard error: merged rows have no time order to cut into blocks)",
    merged$bits_per_event))
  expect_match(shown[5], "AIC() of fits made on merged rows", fixed = TRUE)
  expect_false(any(grepl("NA", shown)))
  # On 0/1 rows the pseudo-R^2 of the original rows is shown.
  test$count <- pmin(test$count, 1)
  ones <- held_out_score(fit, compress_rows(test, columns = "X"))
  expect_false(is.na(ones$pseudo_r2))
  expect_true(endsWith(capture.output(print(ones))[3],
                       sprintf("; McFadden's pseudo-R^2 %.4f", ones$pseudo_r2)))
})

test_that("held_out_score() names the variable, block count or comparison it rejects", {
  bins <- selection_fixture$bins
  train <- bins[bins$left < 40, ]
  test <- bins[bins$left >= 40, ]
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = train)
  train$any <- as.integer(train$count > 0)
  test$any <- as.integer(test$count > 0)
  other_response <- glm(any ~ X, family = binomial(link = "cloglog"),
                        data = train)
  # Fewer rows than the default 20 blocks: one block per row.
  few <- test[which(test$count > 0)[1] + 0:4, ]
  expect_identical(held_out_score(fit, few)$blocks, 5L)
  expect_argument_errors(held_out_score, list(
    design = list(args = list(fit, test[c("count", "binwidth")]),
                  message = error_message("fit_variables", "newdata", "",
                                          "\"X\"")),
    blocks = list(args = list(fit, test, blocks = 1),
                  message = error_message("whole_number", "blocks", 2,
                                          nrow(test))),
    too_many_blocks = list(args = list(fit, test[1:3, ], blocks = 4),
                           message = error_message("whole_number", "blocks",
                                                   2, 3)),
    against = list(args = list(fit, test, against = other_response),
                   message = error_message("against_rows")),
    against_fit = list(args = list(fit, test, against = list(1)),
                       message = sub("`fit`", "`against`",
                                     error_message("glm_fit"), fixed = TRUE)),
    # A count of 2 is no outcome of one Bernoulli trial.
    binomial_count = list(args = list(other_response,
                                      transform(test, any = 2L * any)),
                          message = error_message("binary_newdata"))))
})

test_that("a binomial fit of successes out of trials is scored on whole events, in every form of its response", {
  set.seed(17)
  rows <- data.frame(x = rnorm(120), trials = rep(1:4, 30))
  rows$successes <- rbinom(120, rows$trials, plogis(-0.3 + rows$x))
  rows$prop <- rows$successes / rows$trials
  train <- rows[1:80, ]
  test <- rows[81:120, ]
  # Each row's trials as 0/1 rows of their own: the same likelihood up to
  # the binomial coefficients, which cancel in the gain.
  expand <- function(r) {
    data.frame(x = rep(r$x, r$trials),
               y = unlist(Map(function(k, n) rep(1:0, c(k, n - k)),
                              r$successes, r$trials)))
  }
  fits <- list(
    weights = glm(prop ~ x, family = binomial, weights = trials, data = train),
    matrix = glm(cbind(successes, trials - successes) ~ x, family = binomial,
                 data = train))
  single <- held_out_score(glm(y ~ x, family = binomial, data = expand(train)),
                           expand(test))
  p <- plogis(predict(fits$weights, test))
  constant <- sum(test$successes) / sum(test$trials)
  for (form in names(fits)) {
    score <- expect_silent(held_out_score(fits[[form]], test, blocks = 4))
    expect_equal(score$log_lik,
                 sum(dbinom(test$successes, test$trials, p, log = TRUE)),
                 label = form)
    expect_equal(score$log_lik_constant,
                 sum(dbinom(test$successes, test$trials, constant, log = TRUE)),
                 label = form)
    expect_equal(c(score$events, score$exposure),
                 c(sum(test$successes), sum(test$trials)), label = form)
    expect_equal(score$bits_per_event, single$bits_per_event, label = form)
  }
  # Weights that the rows do not hold, and proportions that are no whole
  # number of events of their trials.
  expect_argument_errors(held_out_score, list(
    no_weights = list(args = list(fits$weights, test[c("x", "prop")]),
                      message = error_message("newdata_weights", "trials")),
    part_events = list(args = list(fits$weights,
                                   transform(test, prop = prop + 0.1 / trials)),
                       message = error_message("whole_successes"))))
})

# Folds of the time-ordered rows, as the help states them: contiguous
# blocks of rows, or of whole epochs.
folds_by_hand <- function(rows, folds) {
  units <- if (is.null(rows$epoch)) seq_len(nrow(rows)) else
    match(rows$epoch, unique(rows$epoch))
  n <- max(units)
  floor((units - 1) * folds / n) + 1
}

test_that("cross_validate() refits equal hand-made fits on the same blocks, for glm, gam and bam, on bins and epochs", {
  skip_if_not_installed("mgcv")
  basis <- selection_fixture$basis
  bins <- selection_fixture$bins[1:12000, ]
  penalties <- history_penalties(basis, "X")
  epochs <- bins
  epochs$epoch <- floor(epochs$left / 2.4) + 1
  cases <- list(
    glm = list(fit = glm(count ~ X + offset(log(binwidth)), family = poisson,
                         data = bins[sample(nrow(bins)), ]),
               refit = function(rows) glm(count ~ X + offset(log(binwidth)),
                                          family = poisson, data = rows),
               rows = bins, folds = 4),
    gam = list(fit = mgcv::gam(count ~ X + offset(log(binwidth)),
                               family = poisson, data = bins,
                               paraPen = penalties, method = "REML"),
               refit = function(rows) mgcv::gam(count ~ X + offset(log(binwidth)),
                                                family = poisson, data = rows,
                                                paraPen = penalties,
                                                method = "REML"),
               rows = bins, folds = 3),
    bam = list(fit = mgcv::bam(count ~ X + offset(log(binwidth)),
                               family = poisson, data = bins,
                               paraPen = penalties, method = "fREML"),
               refit = function(rows) mgcv::bam(count ~ X + offset(log(binwidth)),
                                                family = poisson, data = rows,
                                                paraPen = penalties,
                                                method = "fREML"),
               rows = bins, folds = 3),
    epochs = list(fit = glm(count ~ X + offset(log(binwidth)),
                            family = poisson, data = epochs),
                  refit = function(rows) glm(count ~ X + offset(log(binwidth)),
                                             family = poisson, data = rows),
                  rows = epochs, folds = 3))
  for (name in names(cases)) {
    case <- cases[[name]]
    cv <- cross_validate(case$fit, folds = case$folds)
    fold <- folds_by_hand(case$rows, case$folds)
    by_hand <- vapply(seq_len(case$folds), function(k) {
      held_out_score(case$refit(case$rows[fold != k, ]),
                     case$rows[fold == k, ])$bits_per_event
    }, 0)
    expect_equal(cv$folds$bits_per_event, by_hand, tolerance = 1e-10,
                 label = name)
    expect_identical(cv$folds$rows, as.vector(table(fold)), label = name)
    expect_equal(cv$mean, mean(by_hand), label = name)
    expect_equal(cv$se, sd(by_hand) / sqrt(case$folds), label = name)
  }
  # Whole epochs: 10 epochs of 1200 rows in 3 folds of 4, 3 and 3.
  expect_identical(cv$folds$rows, c(4800L, 3600L, 3600L))
  # `data` replaces the fit's own rows.
  expect_equal(cross_validate(cases$glm$fit, folds = 4,
                              data = bins[1:6000, ])$folds$rows,
               rep(1500L, 4))
  expect_output(print(cv), "3 blocked folds .*\n.*bits per event")
})

test_that("folds of two rows are scored, each against the rate of the other rows", {
  # A constant rate: each fold's refit is the mean count of the other rows.
  rows <- data.frame(left = 0:9, binwidth = 1,
                     count = c(1, 0, 2, 0, 0, 1, 1, 0, 0, 1))
  fit <- glm(count ~ offset(log(binwidth)), family = poisson, data = rows)
  cv <- cross_validate(fit, folds = 5)
  fold <- rep(1:5, each = 2)
  by_hand <- vapply(1:5, function(k) {
    sum(dpois(rows$count[fold == k], mean(rows$count[fold != k]), log = TRUE))
  }, 0)
  expect_identical(cv$folds$rows, rep(2L, 5))
  expect_equal(cv$folds$log_lik, by_hand, tolerance = 1e-10)
})

test_that("compare_models() ranks fits best first, with paired differences by folds or by blocks", {
  bins <- selection_fixture$bins[1:12000, ]
  history <- glm(count ~ X + offset(log(binwidth)), family = poisson,
                 data = bins)
  flat <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
  table <- compare_models(flat = flat, history, folds = 3)
  expect_identical(table$model, c("history", "flat"))
  runs <- list(history = cross_validate(history, folds = 3),
               flat = cross_validate(flat, folds = 3))
  paired <- runs$flat$folds$bits_per_event - runs$history$folds$bits_per_event
  expect_equal(table$bits_per_event, c(runs$history$mean, runs$flat$mean))
  expect_equal(table$se, c(runs$history$se, runs$flat$se))
  expect_equal(table$difference, c(0, mean(paired)))
  expect_equal(table$difference_se, c(0, sd(paired) / sqrt(3)))

  train <- bins[bins$left < 16, ]
  test <- bins[bins$left >= 16, ]
  history <- update(history, data = train)
  flat <- update(flat, data = train)
  held_out <- compare_models(flat, history, newdata = test, blocks = 5)
  versus <- held_out_score(flat, test, against = history, blocks = 5)
  expect_identical(held_out$model, c("history", "flat"))
  expect_equal(held_out$difference, c(0, versus$difference))
  expect_equal(held_out$difference_se, c(0, versus$difference_se))

  other_rows <- update(flat, data = bins[1:6000, ])
  expect_argument_errors(compare_models, list(
    none = list(args = list(), message = error_message("no_fits")),
    not_fit = list(args = list(history, bad = 1),
                   message = sub("`fit`", "`bad`", error_message("glm_fit"),
                                 fixed = TRUE)),
    rows = list(args = list(history, other_rows, folds = 3),
                message = error_message("same_rows"))))
  expect_argument_errors(cross_validate, list(
    folds = list(args = list(history, folds = 1),
                 message = error_message("whole_number", "folds", 2,
                                         nrow(train))),
    empty_fold = list(args = list(flat, folds = 3,
                                  data = transform(bins[1:3000, ],
                                                   count = c(1, rep(0, 2999)))),
                      message = error_message("empty_fold", 2, 3)),
    merged = list(args = list(history, data = compress_rows(train, columns = "X")),
                  message = error_message("merged_data")),
    subset = list(args = list(update(history, subset = left > 1)),
                  message = error_message("cv_subset")),
    # Refused for what it is, before any rows are asked for.
    unit_fit = list(args = list(fit_network(list(a = bins$left[bins$count > 0]),
                                            selection_fixture$basis, 0.002,
                                            0, 24)$fits$a),
                    message = error_message("cv_unit_fit"))))
})

test_that("cross_validate() refits prior weights on each fold's own rows", {
  bins <- selection_fixture$bins[1:12000, ]
  # Weights of 2 double the likelihood and move no estimate: the folds'
  # scores are those of the unweighted fit.
  n <- nrow(bins)
  doubled <- glm(count ~ X + offset(log(binwidth)), family = poisson,
                 data = bins, weights = rep(2, n))
  plain <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
  expect_equal(cross_validate(doubled, folds = 3)$folds,
               cross_validate(plain, folds = 3)$folds, tolerance = 1e-8)
  # Successes out of trials, as proportions with weights and as
  # cbind(successes, failures): one likelihood, one score.
  set.seed(19)
  grouped <- data.frame(left = 1:90, x = rnorm(90), trials = rep(1:3, 30))
  grouped$successes <- rbinom(90, grouped$trials, plogis(grouped$x))
  grouped$prop <- grouped$successes / grouped$trials
  proportions <- glm(prop ~ x, family = binomial, weights = trials,
                     data = grouped)
  counts <- glm(cbind(successes, trials - successes) ~ x, family = binomial,
                data = grouped)
  expect_equal(cross_validate(proportions, folds = 3)$folds,
               cross_validate(counts, folds = 3)$folds, tolerance = 1e-8)
})

test_that("the penalties of select = TRUE fit with gam() and bam(method = \"REML\") for every kind of basis, and with fast REML as one term", {
  skip_if_not_installed("mgcv")
  set.seed(5)
  driver <- simulate_point_process(30, log(20))
  follower <- simulate_point_process(30, log(20),
                                     function(lag) -3 * exp(-lag / 0.005),
                                     max_lag = 0.03)
  bases <- list(
    bspline = lag_basis(0.03, 0.002, df = 6),
    cosines_even = lag_basis(0.03, 0.002, df = 6, kind = "raised_cosine"),
    # The one kind of cosines whose penalty leaves a filter (the constant)
    # free.
    cosines_odd = lag_basis(0.03, 0.002, df = 5, kind = "raised_cosine"))
  for (label in names(bases)) {
    basis <- bases[[label]]
    bins <- bin_events(follower, 0.002, 0, 30)
    bins <- history_columns(bins, bins$left, basis,
                            list(self = follower, other = driver))
    penalties <- history_penalties(basis, c("self", "other"), select = TRUE)
    expect_false(any(vapply(unlist(penalties, recursive = FALSE),
                            function(S) all(S == 0), NA)), label = label)
    formula <- count ~ self + other + offset(log(binwidth))
    fits <- list(
      gam = mgcv::gam(formula, family = poisson, data = bins,
                      paraPen = penalties, method = "REML"),
      bam = mgcv::bam(formula, family = poisson, data = bins,
                      paraPen = penalties, method = "REML"))
    for (fitter in names(fits)) {
      sp <- fits[[fitter]]$sp
      expect_length(sp, length(unlist(penalties, recursive = FALSE)))
      expect_true(all(is.finite(sp) & sp > 0),
                  label = paste(label, fitter))
    }
    # Fast REML through the one term of both histories that the help shows,
    # each history's two penalties placed in its block: the same model.
    k <- basis$df
    whole <- function(S, h) {
      Z <- matrix(0, 2 * k, 2 * k)
      Z[(h - 1) * k + 1:k, (h - 1) * k + 1:k] <- S
      Z
    }
    bins$X <- cbind(bins$self, bins$other)
    fast <- mgcv::bam(count ~ X + offset(log(binwidth)), family = poisson,
                      data = bins, method = "fREML",
                      paraPen = list(X = c(lapply(penalties$self, whole, h = 1),
                                           lapply(penalties$other, whole, h = 2))))
    # Its smoothing parameters are those of the separate terms in order:
    # gam() at them gives the same fit.
    per_term <- length(penalties$self)
    expect_length(fast$sp, 2L * per_term)
    expect_true(all(is.finite(fast$sp) & fast$sp > 0), label = label)
    at_fast <- penalties
    at_fast$self$sp <- unname(fast$sp[seq_len(per_term)])
    at_fast$other$sp <- unname(fast$sp[per_term + seq_len(per_term)])
    fixed <- mgcv::gam(formula, family = poisson, data = bins,
                       paraPen = at_fast)
    expect_equal(unname(fitted(fast)), unname(fitted(fixed)),
                 tolerance = 1e-6, label = paste(label, "fREML"))
  }
})

test_that("with select = TRUE, REML shrinks a filter of no effect so that its band holds 0 at every lag; the roughness penalty alone tilts it", {
  skip_if_not_installed("mgcv")
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 6)
  # A seed where the plain fit's band misses 0 (5 of 30 seeds do); with
  # select = TRUE, all 30 held 0 at every lag.
  set.seed(18)
  driver <- simulate_point_process(60, log(20))
  follower <- simulate_point_process(60, log(20),
                                     function(lag) -3 * exp(-lag / 0.005),
                                     max_lag = 0.03)
  bins <- bin_events(follower, 0.002, 0, 60)
  bins <- history_columns(bins, bins$left, basis,
                          list(self = follower, other = driver))
  curves <- lapply(c(plain = FALSE, select = TRUE), function(select) {
    fit <- mgcv::gam(count ~ self + other + offset(log(binwidth)),
                     family = poisson, data = bins, method = "REML",
                     paraPen = history_penalties(basis, c("self", "other"),
                                                 select = select))
    filter_curve(fit, basis, "other")
  })
  expect_false(all(curves$plain$lower <= 0 & curves$plain$upper >= 0))
  expect_true(all(curves$select$lower <= 0 & curves$select$upper >= 0))
  expect_lt(max(abs(curves$select$estimate)),
            0.6 * max(abs(curves$plain$estimate)))

  # The second penalty is the projector onto the null space of the first,
  # found numerically: for this basis, the linear functions of the lag.
  penalties <- history_penalties(basis, c("a", "b"), select = TRUE)
  expect_identical(names(penalties), c("a", "b"))
  projector <- penalties$a[[2]]
  expect_identical(penalties$a[[1]], basis$penalty)
  expect_equal(projector %*% projector, projector, tolerance = 1e-10)
  expect_equal(sum(diag(projector)), 2, tolerance = 1e-10)
  expect_lt(max(abs(projector %*% basis$penalty)), 1e-8 * max(basis$penalty))
  # Many functions, or log spacing, bring the smallest eigenvalues that are
  # not null down to 2e-5 and 1e-6 of the largest: the null space stays two.
  wide <- list(many = lag_basis(0.1, 0.001, df = 30),
               log = lag_basis(0.1, 0.002, df = 12, spacing = "log"))
  for (label in names(wide)) {
    wide_projector <- history_penalties(wide[[label]], "a", select = TRUE)$a[[2]]
    expect_equal(sum(diag(wide_projector)), 2, tolerance = 1e-10,
                 label = label)
  }
  # A penalty of another null space: that space's projector.
  third <- basis
  third$penalty <- diag(c(0, 0, 0, 1, 2, 3))
  expect_equal(history_penalties(third, "a", select = TRUE)$a[[2]],
               diag(c(1, 1, 1, 0, 0, 0)), ignore_attr = TRUE)
  expect_identical(history_penalties(basis, "a"), list(a = list(basis$penalty)))
  # A penalty of full rank has no null space: no second (all-zero) penalty.
  cosines <- lag_basis(0.03, 0.002, df = 6, kind = "raised_cosine")
  expect_identical(history_penalties(cosines, "a", select = TRUE),
                   list(a = list(cosines$penalty)))
  expect_argument_errors(history_penalties, list(
    select = list(args = list(basis, "a", select = NA),
                  message = error_message("flag", "select"))))
})
