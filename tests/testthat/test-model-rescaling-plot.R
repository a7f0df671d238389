# What plot() of a time rescaling draws at any size, read back from the
# recorded display list, and print()'s counts.

# The arguments of the recorded graphics calls named `name` (as
# "C_plotXY"), in the order they were drawn.
recorded_calls <- function(draw, name) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  entries <- grDevices::recordPlot()[[1]]
  hits <- Filter(function(e) {
    routine <- e[[2]][[1]]
    is.list(routine) && identical(routine$name, name)
  }, entries)
  lapply(hits, function(e) as.list(e[[2]])[-1L])
}

rescaled_constant_rate <- function(events_per_second, duration, seed) {
  set.seed(seed)
  events <- sort(runif(rpois(1, events_per_second * duration), 0, duration))
  bins <- bin_events(events, 0.01, 0, duration)
  fit <- glm(count ~ offset(log(binwidth)), family = poisson, data = bins)
  time_rescaling(fit)
}

test_that("the KS difference plot draws every extreme of empirical minus uniform, with the band as two lines", {
  # 40000 values: the curve is thinned for drawing, its extremes kept.
  check <- rescaled_constant_rate(100, 450, 1)
  n <- length(check$uniform)
  expect_gt(n, 20000)
  gap <- sort(check$uniform) - (seq_len(n) - 0.5) / n
  lines <- recorded_calls(function() plot(check, which = 1), "C_plotXY")
  expect_length(lines, 1L)
  drawn <- lines[[1]][[1]]
  expect_lt(length(drawn$y), n)
  expect_identical(range(drawn$y), range(gap))
  levels <- unlist(lapply(recorded_calls(function() plot(check, which = 1),
                                         "C_abline"), function(a) a[[3]]))
  expect_setequal(levels, c(0, -check$band, check$band))
  # Asked for by name below the automatic size of 2000 values; refused when
  # not a flag.
  small <- rescaled_constant_rate(12, 100, 2)
  asked <- recorded_calls(function() plot(small, which = 1, difference = TRUE),
                          "C_plotXY")[[1]][[1]]
  m <- length(small$uniform)
  expect_true(m > 1000 && m <= 2000)
  expect_equal(asked$y, sort(small$uniform) - (seq_len(m) - 0.5) / m)
  plain <- recorded_calls(function() plot(small, which = 1), "C_plotXY")[[1]][[1]]
  expect_equal(plain$y, sort(small$uniform))
  expect_argument_errors(plot, list(
    difference = list(args = list(small, difference = "yes"),
                      message = error_message("difference_flag"))))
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
