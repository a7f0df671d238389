# time_rescaling() knows a fit's own rows from the fit itself: their time
# order, whether they are merged rows or event pieces, their weights,
# whatever order the fit saw them in, whichever rows it dropped, and
# whether or not the data frame it was made on can still be found.
rows_fixture <- local({
  basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 4)
  set.seed(31)
  spikes <- simulate_point_process(20, log(30),
                                   function(lag) -2 * exp(-lag / 0.005),
                                   max_lag = 0.03)
  bins <- binned_self_history(spikes, basis, 0.002, 20)
  list(basis = basis, spikes = spikes, bins = bins)
})

rescaled <- function(fit, ...) {
  set.seed(8)
  time_rescaling(fit, ...)
}

test_that("a fit on shuffled rows, with rows dropped by NA or subset, is rescaled in time order", {
  bins <- rows_fixture$bins
  formula <- count ~ X + offset(log(binwidth))
  set.seed(2)
  shuffled <- bins[sample(nrow(bins)), ]
  holed <- bins
  holed$X[c(7, 500, 501, 4000), 2] <- NA
  set.seed(3)
  holed_shuffled <- holed[sample(nrow(holed)), ]
  late <- bins$left >= 3
  fitters <- list(glm = glm, gam = mgcv::gam)
  for (name in names(fitters)) {
    fitter <- fitters[[name]]
    sorted <- rescaled(fitter(formula, family = poisson, data = bins))
    cases <- list(
      shuffled = list(fit = fitter(formula, family = poisson, data = shuffled),
                      expected = sorted),
      na = list(fit = fitter(formula, family = poisson,
                             data = holed_shuffled),
                expected = rescaled(fitter(formula, family = poisson,
                                           data = holed[!is.na(holed$X[, 2]), ]))),
      subset = list(fit = fitter(formula, family = poisson, data = shuffled,
                                 subset = left >= 3),
                    expected = rescaled(fitter(formula, family = poisson,
                                               data = bins[late, ]))))
    for (case in names(cases)) {
      got <- rescaled(cases[[case]]$fit)
      expect_equal(got$intervals, cases[[case]]$expected$intervals,
                   tolerance = 1e-7, label = paste(name, case))
    }
  }
})

test_that("merged rows and pieces are known from the fit's rows when its data cannot be found again", {
  f <- rows_fixture
  merged <- compress_rows(f$bins[c("count", "binwidth", "X")])
  pieces <- event_pieces(f$spikes, f$basis, f$spikes, 0, 20)
  pieces$X <- history_matrix(pieces$point, f$basis, f$spikes)
  # Fits whose data is a temporary that no call can find again.
  in_lapply <- lapply(list(merged), function(d) {
    mgcv::gam(count ~ X + offset(log(binwidth)), family = poisson, data = d)
  })[[1]]
  transformed <- glm(count ~ X + offset(log(binwidth)), family = poisson,
                     data = transform(compress_rows(f$bins[c("count", "binwidth", "X")]),
                                      z = 1))
  expect_argument_errors(time_rescaling, list(
    gam_in_lapply = list(args = list(in_lapply),
                         message = error_message("merged_fit")),
    glm_on_transform = list(args = list(transformed),
                            message = error_message("merged_fit")),
    transformed_data = list(args = list(in_lapply, data = transform(merged)),
                            message = error_message("merged_data"))))
  # Pieces keep their mark and their order through `[` and a model frame:
  # shuffled, and fitted where no call can find them, they are rescaled as
  # the time-ordered pieces that glm keeps.
  late <- pieces[pieces$point > 1, ]
  set.seed(5)
  pieces_gam <- lapply(list(late[sample(nrow(late)), ]), function(d) {
    mgcv::gam(count ~ X + offset(log(exposure)), family = poisson, data = d)
  })[[1]]
  in_order <- glm(count ~ X + offset(log(exposure)), family = poisson,
                  data = late)
  expect_identical(rescaled(pieces_gam)$correction, "none")
  expect_equal(rescaled(pieces_gam)$intervals, rescaled(in_order)$intervals,
               tolerance = 1e-7)
  expect_argument_errors(time_rescaling, list(
    pieces = list(args = list(pieces_gam, correction = "discrete"),
                  message = error_message("discrete_on_pieces"))))
})

test_that("binomial rows are read on new rows as on the fit's own: several trials refused, a factor as 0/1", {
  bins <- rows_fixture$bins
  bins$spike <- as.integer(bins$count > 0)
  bins$trials <- 2
  bins$one <- 1
  several <- glm(spike / trials ~ X, family = binomial(link = "cloglog"),
                 weights = trials, data = bins)
  single <- glm(spike ~ X, family = binomial(link = "cloglog"),
                weights = one, data = bins)
  expect_argument_errors(time_rescaling, list(
    own_rows = list(args = list(several),
                    message = error_message("prior_weights")),
    new_rows = list(args = list(several, data = bins),
                    message = error_message("binomial_weights"))))
  # Weights of 1 are one trial per row.
  expect_equal(rescaled(single, data = bins)$intervals,
               rescaled(single)$intervals, tolerance = 1e-10)
  # A factor response: its first level is no event.
  bins$fired <- factor(ifelse(bins$spike == 1, "spike", "none"),
                       levels = c("none", "spike"))
  as_factor <- glm(fired ~ X, family = binomial(link = "cloglog"), data = bins)
  expect_equal(rescaled(as_factor, data = bins)$intervals,
               rescaled(single)$intervals, tolerance = 1e-10)
})

test_that("a row without a fitted mean is refused rather than dropped", {
  bins <- rows_fixture$bins
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
  holed <- bins
  holed$X[10, 1] <- NA
  no_count <- bins
  no_count$count[12] <- NA
  expect_argument_errors(time_rescaling, list(
    na_mean = list(args = list(fit, data = holed),
                   message = error_message("rescaling_na", " of `data`")),
    na_count = list(args = list(fit, data = no_count),
                    message = error_message("response_na", "`data`", 12L))))
})

test_that("bins of several events are counted as one event bin each, and reported", {
  counts <- list(none_multiple = c(0L, 1L, 0L, 1L, 1L, 0L),
                 two_multiple = c(0L, 2L, 1L, 0L, 3L, 1L),
                 all_multiple = c(2L, 0L, 5L, 0L, 0L, 2L))
  for (case in names(counts)) {
    rows <- data.frame(count = counts[[case]], binwidth = 1)
    fit <- glm(count ~ offset(log(binwidth)), family = poisson, data = rows)
    check <- rescaled(fit)
    expect_identical(check$events, sum(rows$count > 0), label = case)
    expect_identical(check$multiple, sum(rows$count > 1), label = case)
  }
})

test_that("a fit on merged pieces is simulated as pieces wherever it was made, one on merged bins never is", {
  f <- rows_fixture
  pieces <- event_pieces(f$spikes, f$basis, f$spikes, 0, 20)
  pieces$X <- history_matrix(pieces$point, f$basis, f$spikes)
  fit_apart <- function(d, formula) {
    lapply(list(d), function(d) {
      mgcv::gam(formula, family = poisson, data = d)
    })[[1]]
  }
  merged_pieces <- fit_apart(compress_rows(pieces[c("count", "exposure", "X")]),
                             count ~ X + offset(log(exposure)))
  beta <- coef(merged_pieces)
  set.seed(6)
  simulated <- simulate_point_process(5, fit = merged_pieces, basis = f$basis)
  set.seed(6)
  expect_identical(simulated,
                   simulate_point_process(5, beta[[1]], filter = f$basis,
                                          coefficients = unname(beta[-1])))
  merged_bins <- fit_apart(compress_rows(f$bins[c("count", "binwidth", "X")]),
                           count ~ X + offset(log(binwidth)))
  expect_error(simulate_point_process(5, fit = merged_bins, basis = f$basis),
               class = "kelmora_argument_error")
})
