# What plot() of a time rescaling draws at any size, read back from the
# recorded display list, and print()'s counts.

rescaled_constant_rate <- function(events_per_second, duration, seed) {
  set.seed(seed)
  events <- sort(runif(rpois(1, events_per_second * duration), 0, duration))
  bins <- bin_events(events, 0.01, 0, duration)
  fit <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
  time_rescaling(fit)
}

# A rescaling of a constant-rate fit on rows with exactly `events` event
# bins, one in every `every` rows.
rescaled_event_bins <- function(events, every = 5L, seed = 1) {
  bins <- data.frame(count = rep(c(1, integer(every - 1L)), events),
                     binwidth = 0.01)
  fit <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
  set.seed(seed)
  time_rescaling(fit)
}

# Sorted values whose KS statistic is `d` exactly (for d above 1 / (2n)):
# the midpoints (k - 0.5) / n shrunk by s, whose largest distance is
# 1 - s (n - 0.5) / n at the last.
values_at_statistic <- function(d, n) {
  (1 - d) * n / (n - 0.5) * (seq_len(n) - 0.5) / n
}

test_that("the KS plot draws the sorted values as the statistic measures them, in both forms", {
  # 40000 values: the curve is thinned for drawing, its extremes kept.
  large <- rescaled_constant_rate(100, 450, 1)
  small <- rescaled_constant_rate(2, 100, 2)
  for (case in list(list(check = large, difference = NULL, diagonal = FALSE),
                    list(check = small, difference = NULL, diagonal = TRUE),
                    list(check = small, difference = TRUE, diagonal = FALSE))) {
    check <- case$check
    n <- length(check$uniform)
    drawn <- drawn_lines(function() plot(check, which = 1,
                                         difference = case$difference))
    expect_length(drawn, 1L)
    # The staircase: the k-th smallest value over the quantiles (k - 1) / n
    # to k / n; its distance from the diagonal peaks at the statistic.
    expect_equal(distance_from(drawn[[1]], case$diagonal), check$statistic,
                 tolerance = 1e-12, label = n)
    u <- sort(check$uniform)
    statistic <- max(seq_len(n) / n - u, u - (seq_len(n) - 1) / n)
    expect_equal(check$statistic, statistic, tolerance = 1e-12)
    if (n < 5000L) {
      steps <- c(rbind((seq_len(n) - 1) / n, seq_len(n) / n))
      expect_equal(drawn[[1]]$x, steps)
      expect_equal(drawn[[1]]$y, rep(u, each = 2) - if (case$diagonal) 0 else steps)
    } else {
      # Thinned for drawing, the path keeps its lowest and highest points.
      expect_lt(length(drawn[[1]]$y), n)
      steps <- c(rbind((seq_len(n) - 1) / n, seq_len(n) / n))
      expect_equal(range(drawn[[1]]$y - if (case$diagonal) drawn[[1]]$x else 0),
                   range(rep(u, each = 2) - steps))
    }
    bands <- recorded_calls(function() plot(check, which = 1,
                                            difference = case$difference),
                            "C_abline")
    if (case$diagonal) {
      # a, b of the diagonal and of the two band lines.
      expect_setequal(vapply(bands, function(a) a[[1]], 0),
                      c(0, check$band, -check$band))
    } else {
      expect_setequal(unlist(lapply(bands, function(a) a[[3]])),
                      c(0, -check$band, check$band))
    }
  }
  expect_argument_errors(plot, list(
    difference = list(args = list(small, difference = "yes"),
                      message = error_message("difference_flag"))))
})

test_that("the band is the 0.95 quantile of the law the printed p-value comes from", {
  # 16 values: the exact law (the asymptotic 1.36 / 4 = 0.34 would hold a
  # curve that the test rejects); 150: Kolmogorov's limit.
  for (n in c(16L, 150L)) {
    check <- rescaled_event_bins(n)
    expect_identical(check$events, n)
    p_at <- function(d) ks.test(values_at_statistic(d, n), "punif")$p.value
    expect_gt(p_at(check$band * (1 - 1e-6)), 0.05, label = n)
    expect_lt(p_at(check$band * (1 + 1e-6)), 0.05, label = n)
  }
  expect_equal(rescaled_event_bins(16L)$band, 0.32733, tolerance = 1e-4)
  expect_equal(rescaled_event_bins(150L)$band * sqrt(150), 1.358099,
               tolerance = 1e-6)
  shown <- capture.output(print(rescaled_event_bins(16L)))
  expect_match(shown[2], "95% band +-0.3273", fixed = TRUE)
})

test_that("the KS plot switches to the difference form above 2000 values", {
  for (case in list(list(n = 2000L, main = "KS plot"),
                    list(n = 2001L, main = "KS plot (difference)"))) {
    check <- rescaled_event_bins(case$n)
    titles <- unlist(recorded_calls(function() plot(check, which = 1),
                                    "C_title"))
    expect_true(case$main %in% titles, label = case$n)
  }
})

test_that("the KS plot's axis names the values the check drew", {
  # Counts of mean 100: every bin has several events, and each bin's count
  # is checked by its randomised PIT value.
  set.seed(4)
  weekly <- data.frame(count = rpois(60, 100), binwidth = 1)
  counts <- time_rescaling(glm(count ~ offset(log(binwidth)),
                               family = poisson, data = weekly))
  expect_identical(counts$method, "counts")
  intervals <- rescaled_event_bins(30L)
  expect_identical(intervals$method, "intervals")
  cases <- list(
    list(check = counts, difference = FALSE, label = "randomised PIT value"),
    list(check = counts, difference = TRUE,
         label = "randomised PIT value minus quantile"),
    list(check = intervals, difference = FALSE, label = "rescaled value"),
    list(check = intervals, difference = TRUE,
         label = "rescaled value minus quantile"))
  for (case in cases) {
    shown <- drawn_strings(function() plot(case$check, which = 1,
                                           difference = case$difference))
    expect_true(case$label %in% shown, label = case$label)
    expect_false(any(grepl(if (case$check$method == "counts") "rescaled" else
      "PIT", shown)), label = case$label)
  }
})

test_that("consecutive values are points up to `dense` pairs and a density above", {
  check <- rescaled_constant_rate(20, 200, 3)
  n <- length(check$uniform)
  points <- recorded_calls(function() plot(check, which = 2, dense = n),
                           "C_plotXY")
  expect_identical(points[[1]][[1]]$x, check$uniform[-n])
  expect_identical(points[[1]][[1]]$y, check$uniform[-1L])
  density <- function() plot(check, which = 2, dense = n - 2)
  drawn <- recorded_calls(density, "C_plotXY")
  expect_false(any(vapply(drawn, function(a) length(a[[1]]$x) >= n - 1, NA)))
  expect_length(recorded_calls(density, "C_raster"), 1L)
})

test_that("print() counts the bins with several events in the right number", {
  # Up to 1 in 5 event bins with several events are rescaled by intervals;
  # more, and each bin's count is checked.
  cases <- list(one = list(counts = c(0, 2, 1, 1, 0, 1, 1, 1),
                           text = "1 bin held several events"),
                two = list(counts = c(2, 3, rep(1, 8), 0, 0),
                           text = "2 bins held several events"),
                none = list(counts = c(0, 1, 0, 1, 0, 1), text = NA),
                counts = list(counts = c(0, 2, 0, 3, 0, 1),
                              text = "each bin's count checked: 2 of the 3 event bins hold several events"))
  for (name in names(cases)) {
    bins <- data.frame(count = cases[[name]]$counts, binwidth = 0.01)
    fit <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
    shown <- capture.output(print(time_rescaling(fit)))
    if (is.na(cases[[name]]$text)) {
      expect_false(any(grepl("several", shown)), label = name)
    } else {
      expect_true(any(startsWith(shown, cases[[name]]$text)), label = name)
    }
  }
})
