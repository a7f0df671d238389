# A small Poisson regression on a history design, fitted once for the tests.
curve_fixture <- local({
  basis <- lag_basis(max_lag = 0.02, delta = 0.002, df = 5)
  set.seed(21)
  self <- sort(runif(300, 0, 20))
  other <- sort(runif(200, 0, 20))
  bins <- bin_events(self, 0.002, 0, 20)
  X <- history_matrix(bins$left, basis, list(self = self, other = other))
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
  list(basis = basis, bins = bins, X = X, fit = fit)
})

# Cases of filter_curve() on `fit` refusing each term of `terms` (fields
# term, basis and the number of coefficients it matches); `shown` is the
# start of the fit's coefficient names, as the message lists them.
term_mismatch_cases <- function(fit, shown, terms) {
  lapply(terms, function(case) list(
    args = list(fit, case$basis, case$term),
    message = error_message("term_match", case$term, ncol(case$basis$B),
                            paste0(case$term, c("b1", "b2"), collapse = ", "),
                            case$matches, shown)))
}

test_that("the curve is B %*% beta with its pointwise standard error and band", {
  basis <- curve_fixture$basis
  fit <- curve_fixture$fit
  curve <- filter_curve(fit, basis, "other", level = 0.9)
  expect_s3_class(curve, "kelmora_filter_curve")
  expect_identical(names(curve), c("lag", "estimate", "se", "lower", "upper"))
  expect_identical(curve$lag, basis$lags)
  chosen <- paste0("Xother:b", 1:5)
  beta <- coef(fit)[chosen]
  V <- vcov(fit)[chosen, chosen]
  # Brute force, one lag at a time.
  for (r in seq_along(basis$lags)) {
    b <- basis$B[r, ]
    expect_equal(curve$estimate[r], sum(b * beta), tolerance = 1e-12)
    expect_equal(curve$se[r], sqrt(drop(t(b) %*% V %*% b)), tolerance = 1e-10)
  }
  expect_equal(curve$upper - curve$estimate, qnorm(0.95) * curve$se)
  expect_equal(curve$estimate - curve$lower, qnorm(0.95) * curve$se)
  expect_identical(attr(curve, "level"), 0.9)
  expect_false(identical(filter_curve(fit, basis, "self")$estimate,
                         curve$estimate))
})

test_that("term finds the coefficients whatever names glm and mgcv give them", {
  skip_if_not_installed("mgcv")
  basis <- curve_fixture$basis
  bins <- curve_fixture$bins
  Xself <- curve_fixture$X[, 1:5]
  colnames(Xself) <- colnames(basis$B)
  Xother <- curve_fixture$X[, 6:10]
  fit <- glm(count ~ Xself + Xother + offset(log(binwidth)), family = poisson,
             data = bins)
  expect_identical(names(coef(fit))[2:3], c("Xselfb1", "Xselfb2"))
  by_name <- filter_curve(fit, basis, "Xself")
  both <- filter_curve(curve_fixture$fit, basis, "self")
  expect_equal(by_name$estimate, both$estimate, tolerance = 1e-8)
  expect_equal(filter_curve(fit, basis, "Xother")$estimate,
               filter_curve(fit, basis, "other")$estimate)
  gam_fit <- mgcv::gam(count ~ Xself + offset(log(binwidth)), family = poisson,
                       data = bins, paraPen = list(Xself = list(basis$penalty)),
                       method = "REML")
  curve <- filter_curve(gam_fit, basis, "Xself")
  expect_equal(curve$estimate,
               drop(basis$B %*% coef(gam_fit)[paste0("Xself", colnames(basis$B))]))
})

test_that("a term matching none or the wrong number of coefficients is an error", {
  basis <- curve_fixture$basis
  fit <- curve_fixture$fit
  wider <- lag_basis(max_lag = 0.02, delta = 0.002, df = 6)
  mismatches <- term_mismatch_cases(
    fit, "(Intercept), Xself:b1, Xself:b2, Xself:b3, Xself:b4, Xself:b5",
    list(no_such_term = list(term = "Z", basis = basis, matches = 0L),
         whole_design_of_two_histories = list(term = "X", basis = basis,
                                              matches = 10L),
         basis_with_more_functions = list(term = "self", basis = wider,
                                          matches = 5L)))
  expect_argument_errors(function(...) filter_curve(...), c(mismatches, list(
    term_not_a_string = list(args = list(fit, basis, 1),
                             message = error_message("term_string")),
    level_1 = list(args = list(fit, basis, "self", level = 1),
                   message = error_message("level")),
    not_a_basis = list(args = list(fit, basis$B, "self"),
                       message = error_message("lag_basis", "basis")))))
})

test_that("plot() draws the band, the estimate and an optional truth", {
  curve <- filter_curve(curve_fixture$fit, curve_fixture$basis, "self")
  file <- tempfile(fileext = ".pdf")
  pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  expect_identical(plot(curve), curve)
  expect_silent(plot(curve, truth = function(lag) 0 * lag))
  expect_silent(plot(curve, truth = rep(0, nrow(curve))))
  expect_argument_errors(function(...) plot(curve, ...), list(
    truth_of_another_length = list(args = list(truth = 1:3),
                                   message = error_message("truth"))))
})

test_that("a term takes all its own coefficients and none of a longer-named term", {
  basis <- curve_fixture$basis
  bins <- curve_fixture$bins
  self <- curve_fixture$X[, 1:5]
  colnames(self) <- colnames(basis$B)
  wide <- lag_basis(max_lag = 0.02, delta = 0.002, df = 10)
  W <- history_matrix(bins$left, wide, seq(0.001, 19.9, by = 0.05))
  # One named history (XSself:bk), beside two (XS2self:bk, XS2other:bk).
  XS <- history_matrix(bins$left, basis,
                       list(self = seq(0.013, 19.9, by = 0.07)))
  XS2 <- curve_fixture$X
  fit <- glm(count ~ 0 + self + W + XS + XS2 + offset(log(binwidth)),
             family = poisson, data = bins)
  coefs <- coef(fit)
  by_hand <- function(names) drop(basis$B %*% coefs[names])
  # The term `self` wins over the histories named self.
  expect_equal(filter_curve(fit, basis, "self")$estimate,
               by_hand(paste0("selfb", 1:5)))
  expect_equal(filter_curve(fit, basis, "XS")$estimate,
               by_hand(paste0("XSself:b", 1:5)))
  expect_equal(filter_curve(fit, basis, "other")$estimate,
               by_hand(paste0("XS2other:b", 1:5)))
  expect_equal(filter_curve(fit, wide, "W")$estimate,
               drop(wide$B %*% coefs[paste0("Wb", 1:10)]))
  # A history of a design of several, spelt as design and history together.
  expect_equal(filter_curve(fit, basis, "XS2other")$estimate,
               by_hand(paste0("XS2other:b", 1:5)))
  # The order of the terms in the formula does not change which is which.
  swapped <- glm(count ~ 0 + self + W + XS2 + XS + offset(log(binwidth)),
                 family = poisson, data = bins)
  for (term in c("XS", "XSself", "other", "XS2other")) {
    expect_equal(filter_curve(swapped, basis, term)$estimate,
                 filter_curve(fit, basis, term)$estimate, tolerance = 1e-8,
                 label = paste("swapped", term))
  }
  mismatches <- term_mismatch_cases(
    fit, "selfb1, selfb2, selfb3, selfb4, selfb5, Wb1",
    # A basis of 5 functions against a term of 10 used to take b1 to b5.
    list(term_of_a_wider_basis = list(term = "W", basis = basis,
                                      matches = 10L),
         part_of_a_history_name = list(term = "ther", basis = basis,
                                       matches = 0L),
         design_of_two_histories = list(term = "XS2", basis = basis,
                                        matches = 10L)))
  expect_argument_errors(function(...) filter_curve(...), c(mismatches, list(
    not_a_fitted_model = list(args = list(1:3, basis, "self"),
                              message = error_message("fitted_model")),
    # "" is the history name of every plain design's coefficients.
    empty_term = list(args = list(fit, basis, ""),
                      message = error_message("term_string")))))
})

test_that("plot() takes the axis range of the user", {
  curve <- filter_curve(curve_fixture$fit, curve_fixture$basis, "self")
  file <- tempfile(fileext = ".pdf")
  pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  # ylim used to collide with the range the method sets itself.
  expect_silent(plot(curve, ylim = c(-5, 5), xlim = c(0, 0.01)))
  expect_identical(graphics::par("usr")[3:4], c(-5, 5) + c(-0.4, 0.4))
})
