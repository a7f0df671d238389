# Cumulative and overall effects of a covariate's history, and the effects
# of the covariate held at chosen levels.

# A covariate observed every half unit of time acting on Poisson counts over
# the 1 to 7 observations before each one; delta = 0.5, so that a missing
# factor delta shows.
covariate_fixture <- local({
  basis <- lag_basis(max_lag = 3, delta = 0.5, df = 5)
  set.seed(19)
  n <- 800
  points <- seq_len(n) * 0.5
  x <- as.vector(stats::filter(rnorm(n), 0.7, method = "recursive"))
  S <- history_matrix(points, basis, x, type = "continuous")
  counts <- rpois(n, exp(1 + drop(S %*% c(0.3, 0.2, 0.1, 0, -0.1))))
  data <- data.frame(counts = counts)
  data$S <- S
  fit <- glm(counts ~ S, family = poisson, data = data)
  # The same fit on the design without its mark, whose kind must be given.
  unmarked <- data.frame(counts = counts)
  unmarked$S <- plain(S)
  plain_fit <- glm(counts ~ S, family = poisson, data = unmarked)
  list(basis = basis, points = points, x = x, S = S, data = data, fit = fit,
       plain_fit = plain_fit)
})

# The character strings a plot drew (axis labels, legend), from its display
# list.
plot_strings <- function(draw) {
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  grDevices::dev.control("enable")
  draw()
  strings <- character()
  walk <- function(e) {
    if (is.character(e)) strings <<- c(strings, e)
    else if (is.list(e)) lapply(e, walk)
  }
  walk(grDevices::recordPlot()[[1]])
  strings
}

# The fitted linear predictor of every row with the term `S` replaced.
linear_predictor_with <- function(fit, data, S) {
  data$S <- S
  as.vector(predict(fit, newdata = data, type = "link"))
}

test_that("the cumulative curve is delta times the running sum of the filter, with se from the covariance", {
  basis <- covariate_fixture$basis
  fit <- covariate_fixture$fit
  curve <- filter_curve(fit, basis, "S", type = "continuous")
  cumulative <- filter_curve(fit, basis, "S", level = 0.9, cumulative = TRUE,
                             type = "continuous")
  expect_s3_class(cumulative, "kelmora_filter_curve")
  expect_identical(names(cumulative), names(curve))
  expect_identical(cumulative$lag, basis$lags)
  expect_equal(cumulative$estimate, 0.5 * cumsum(curve$estimate),
               tolerance = 1e-12)
  # By hand: A sums the grid rows up to each one and multiplies by delta.
  rows <- nrow(basis$B)
  A <- 0.5 * lower.tri(diag(rows), diag = TRUE)
  chosen <- paste0("Sb", 1:5)
  V <- vcov(fit)[chosen, chosen]
  covariance <- A %*% basis$B %*% V %*% t(basis$B) %*% t(A)
  expect_equal(cumulative$se, sqrt(diag(covariance)), tolerance = 1e-10)
  expect_equal(cumulative$upper - cumulative$estimate,
               qnorm(0.95) * cumulative$se)
  expect_equal(cumulative$estimate - cumulative$lower,
               qnorm(0.95) * cumulative$se)
  # The overall effect is the last row, whichever curve carries it.
  overall <- attr(cumulative, "overall")
  expect_equal(unname(overall), unlist(cumulative[rows, -1]),
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(attr(curve, "overall")[c("estimate", "se")],
               overall[c("estimate", "se")], tolerance = 1e-12)
  expect_identical(attr(cumulative, "cumulative"), TRUE)
  expect_identical(attr(cumulative, "type"), "continuous")
  # The design's mark makes it a covariate's; without the mark the default
  # is a point process, which has no overall effect.
  expect_identical(filter_curve(fit, basis, "S"), curve)
  expect_null(attr(filter_curve(covariate_fixture$plain_fit, basis, "S"),
                   "overall"))
})

test_that("the overall effect is the change of the fitted linear predictor with the covariate one higher (design built twice)", {
  basis <- covariate_fixture$basis
  points <- covariate_fixture$points
  x <- covariate_fixture$x
  data <- covariate_fixture$data
  raised <- history_matrix(points, basis, x + 1, type = "continuous")
  glm_fit <- covariate_fixture$fit
  gam_fit <- mgcv::gam(counts ~ S, family = poisson, data = data,
                       paraPen = list(S = list(basis$penalty)),
                       method = "REML")
  for (fit in list(glm = glm_fit, gam = gam_fit)) {
    overall <- attr(filter_curve(fit, basis, "S", type = "continuous"),
                    "overall")[["estimate"]]
    change <- linear_predictor_with(fit, data, raised) -
      linear_predictor_with(fit, data, covariate_fixture$S)
    # Every row, the start-up rows too: before the first observation the
    # process holds the first value, which is raised with the rest.
    expect_equal(change, rep(overall, length(points)), tolerance = 1e-10)
  }
  # Up to lag r: the covariate one higher at the r + 1 observations before
  # a row only (the lag cells 0..r) changes that row by the cumulative
  # effect at lag r.
  cumulative <- filter_curve(glm_fit, basis, "S", cumulative = TRUE,
                             type = "continuous")
  row <- 400
  for (r in c(0, 3, 6)) {
    window <- x
    before <- row - seq_len(r + 1)
    window[before] <- window[before] + 1
    S_window <- history_matrix(points, basis, window, type = "continuous")
    change <- linear_predictor_with(glm_fit, data, S_window)[row] -
      linear_predictor_with(glm_fit, data, covariate_fixture$S)[row]
    expect_equal(change, cumulative$estimate[r + 1], tolerance = 1e-10,
                 label = sprintf("change with lag cells 0..%d raised", r))
  }
})

test_that("exposure_effect() is linear in at - reference with the overall effect as its slope", {
  basis <- covariate_fixture$basis
  fit <- covariate_fixture$fit
  overall <- attr(filter_curve(fit, basis, "S", type = "continuous"),
                  "overall")
  at <- c(-2, 0.5, 1.5, 3, 4)
  effects <- exposure_effect(fit, basis, "S", at = at, reference = 1.5,
                             level = 0.8)
  expect_s3_class(effects, "kelmora_exposure_effect")
  expect_identical(effects$at, at)
  expect_equal(effects$estimate, (at - 1.5) * overall[["estimate"]])
  expect_equal(effects$se, abs(at - 1.5) * overall[["se"]])
  expect_equal(effects$upper - effects$estimate, qnorm(0.9) * effects$se)
  expect_equal(effects$estimate - effects$lower, qnorm(0.9) * effects$se)
  expect_identical(effects$estimate[at == 1.5], 0)
  # The default reference is a covariate of 0.
  expect_equal(exposure_effect(fit, basis, "S", at = at)$estimate,
               at * overall[["estimate"]])
  expect_equal(effects$ratio, exp(effects$estimate))
  expect_equal(effects$ratio_lower, exp(effects$lower))
  expect_equal(effects$ratio_upper, exp(effects$upper))
  expect_identical(attr(effects, "ratio"), "ratio")

  # The change is that of the fitted linear predictor with the covariate
  # held at `at` over the support against held at `reference`.
  data <- covariate_fixture$data
  held <- function(level) {
    history_matrix(covariate_fixture$points, basis,
                   rep(level, length(covariate_fixture$points)),
                   type = "continuous")
  }
  change <- linear_predictor_with(fit, data, held(4))[500] -
    linear_predictor_with(fit, data, held(1.5))[500]
  expect_equal(effects$estimate[5], change, tolerance = 1e-10)

  # Logit: odds ratios; identity: no ratio at all.
  set.seed(5)
  binary <- data.frame(y = rbinom(800, 1, 0.4))
  binary$S <- covariate_fixture$S
  logit_fit <- glm(y ~ S, family = binomial, data = binary)
  odds <- exposure_effect(logit_fit, basis, "S", at = 2)
  expect_identical(attr(odds, "ratio"), "odds ratio")
  expect_equal(odds$ratio, exp(odds$estimate))
  # A design without its mark (a matrix built by hand) is a covariate's.
  S <- covariate_fixture$S
  binary$S <- matrix(as.vector(S), nrow(S), dimnames = dimnames(S))
  plain_fit <- glm(y ~ S, family = binomial, data = binary)
  expect_equal(exposure_effect(plain_fit, basis, "S", at = 2), odds)
  gaussian_fit <- glm(y ~ S, data = binary)
  differences <- exposure_effect(gaussian_fit, basis, "S", at = 2)
  expect_identical(names(differences), c("at", "estimate", "se", "lower", "upper"))
  expect_null(attr(differences, "ratio"))
  expect_identical(attr(differences, "link"), "identity")
})

test_that("print() reports the overall effect with its band", {
  basis <- covariate_fixture$basis
  cumulative <- filter_curve(covariate_fixture$fit, basis, "S",
                             cumulative = TRUE, type = "continuous")
  overall <- attr(cumulative, "overall")
  printed <- capture.output(print(cumulative))
  expect_match(printed[1], "Cumulative effect of `S` over the lags from 0 up to `up_to`",
               fixed = TRUE)
  # Row r covers the lags up to (r + 1) delta, as its column `up_to` says.
  table <- read.table(text = printed[2:(nrow(basis$B) + 2L)], header = TRUE)
  expect_equal(table$up_to, basis$lags + basis$delta)
  expect_equal(table$estimate, signif(cumulative$estimate, 4), tolerance = 1e-3)
  expect_identical(printed[length(printed)], sprintf(
    "Overall effect of one unit of `S` over the whole support: %s (95%% band %s to %s)",
    format(overall[["estimate"]], digits = 4), format(overall[["lower"]], digits = 4),
    format(overall[["upper"]], digits = 4)))
  expect_length(printed, nrow(basis$B) + 3L)
  point <- capture.output(print(filter_curve(covariate_fixture$plain_fit,
                                             basis, "S")))
  expect_false(any(grepl("Overall", point)))
})

test_that("plots say what they show", {
  basis <- covariate_fixture$basis
  fit <- covariate_fixture$fit
  ylabs <- list(
    list(curve = filter_curve(covariate_fixture$plain_fit, basis, "S"),
         ylab = "filter (log intensity)"),
    list(curve = filter_curve(fit, basis, "S", type = "continuous"),
         ylab = "effect on the linear predictor per unit of S"),
    list(curve = filter_curve(fit, basis, "S", cumulative = TRUE,
                              type = "continuous"),
         ylab = "cumulative effect on the linear predictor per unit of S"))
  for (case in ylabs) {
    strings <- plot_strings(function() plot(case$curve))
    expect_true(case$ylab %in% strings, label = case$ylab)
  }
  expect_true("my label" %in%
                plot_strings(function() plot(ylabs[[3]]$curve, ylab = "my label")))

  effects <- exposure_effect(fit, basis, "S", at = c(3, -1, 1), reference = 1)
  expect_true("ratio against S = 1" %in%
                plot_strings(function() expect_identical(plot(effects), effects)))
  expect_true("change of the linear predictor against S = 1" %in%
                plot_strings(function() plot(effects, ratio = FALSE)))
  set.seed(6)
  gaussian <- data.frame(y = rnorm(800))
  gaussian$S <- covariate_fixture$S
  no_ratio <- exposure_effect(glm(y ~ S, data = gaussian), basis, "S", at = 1:2)
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  expect_argument_errors(function(...) plot(no_ratio, ...), list(
    ratio_without_link = list(args = list(ratio = TRUE),
                              message = error_message("no_ratio")),
    ratio_not_a_flag = list(args = list(ratio = NA),
                            message = error_message("flag", "ratio"))))
})

test_that("the cumulative curve is drawn at the ends of the lags it covers, and the exposure ratio on a grid through the reference", {
  basis <- covariate_fixture$basis
  fit <- covariate_fixture$fit
  cumulative <- filter_curve(fit, basis, "S", cumulative = TRUE,
                             type = "continuous")
  line <- drawn_lines(function() plot(cumulative))[[2]]
  # From no lag (no effect) to the end of each row's last lag cell.
  expect_equal(line$x, c(0, basis$lags + basis$delta))
  expect_equal(line$y, c(0, cumulative$estimate))
  # A log-linear ratio: exp(overall * (level - reference)) on a grid, 1 at
  # the reference, never the straight lines between the `at` points.
  effects <- exposure_effect(fit, basis, "S", at = c(-1, 0, 2), reference = 1)
  overall <- attr(effects, "overall")
  lines <- drawn_lines(function() plot(effects))
  drawn <- lines[[2]]
  expect_gt(length(drawn$x), 100)
  expect_identical(range(drawn$x), c(-1, 2))
  expect_equal(drawn$y, exp(overall[["estimate"]] * (drawn$x - 1)),
               tolerance = 1e-12)
  expect_identical(drawn$y[drawn$x == 1], 1)
  band <- recorded_calls(function() plot(effects), "C_polygon")[[1]]
  z <- qnorm(0.975)
  expect_equal(band[[2]], exp(c(
    overall[["estimate"]] * (drawn$x - 1) - z * overall[["se"]] * abs(drawn$x - 1),
    rev(overall[["estimate"]] * (drawn$x - 1) + z * overall[["se"]] * abs(drawn$x - 1)))),
    tolerance = 1e-12)
  marked <- lines[[3]]
  expect_identical(marked$x, effects$at)
  expect_equal(marked$y, effects$ratio)
})

test_that("cumulative, type, at and reference are checked by name", {
  basis <- covariate_fixture$basis
  fit <- covariate_fixture$fit
  expect_argument_errors(function(...) {
    filter_curve(covariate_fixture$plain_fit, basis, "S", ...)
  }, list(cumulative_of_a_point_process = list(
    args = list(cumulative = TRUE),
    message = error_message("cumulative_point"))))
  expect_argument_errors(function(...) filter_curve(fit, basis, "S", ...), list(
    cumulative_not_a_flag = list(args = list(cumulative = "yes"),
                                 message = error_message("flag", "cumulative")),
    cumulative_NA = list(args = list(cumulative = NA),
                         message = error_message("flag", "cumulative")),
    unknown_type = list(args = list(type = "count"),
                        message = error_message("one_of", "type",
                                                "\"point\", \"continuous\""))))
  expect_argument_errors(function(...) exposure_effect(fit, basis, "S", ...), list(
    at_missing_values = list(args = list(at = c(1, NA)),
                             message = error_message("at_values")),
    at_empty = list(args = list(at = numeric(0)),
                    message = error_message("at_values")),
    at_text = list(args = list(at = "1"), message = error_message("at_values")),
    reference_two = list(args = list(at = 1, reference = 1:2),
                         message = error_message("finite_number", "reference")),
    level_0 = list(args = list(at = 1, level = 0),
                   message = error_message("level"))))
  expect_argument_errors(function(...) exposure_effect(...), list(
    no_such_term = list(
      args = list(fit, basis, "Z", at = 1),
      message = error_message("term_match", "Z", 5L, "Zb1, Zb2", 0L,
                              "(Intercept), Sb1, Sb2, Sb3, Sb4, Sb5")),
    not_a_basis = list(args = list(fit, basis$B, "S", at = 1),
                       message = error_message("lag_basis", "basis"))))
})
