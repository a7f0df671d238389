# Three epochs of 1, 1 and 1.5 s in bins of 0.5 s: the third bin is
# reached by one epoch only.
psth_epochs <- data.frame(start = c(0, 2, 5), end = c(1, 3, 6.5))

test_that("psth() is the count per bin over the epochs that reach it, by hand", {
  # Counted: 0 and 0.2 (bin 1 of epoch 1), 2.5 (bin 2 of epoch 2), 5.1 and
  # 5.4 (bin 1 of epoch 3), 6.2 (bin 3 of epoch 3). Not counted: 1 (the
  # first epoch's end), 1.5 and 4 (between epochs), 7 (after them).
  events <- c(0, 0.2, 1, 1.5, 2.5, 4, 5.1, 5.4, 6.2, 7)
  histogram <- psth(events, psth_epochs, 0.5)
  expect_s3_class(histogram, "kelmora_psth")
  expect_identical(histogram$time, c(0, 0.5, 1))
  # Bin 1: 4 events over 3 epochs; bin 2: 1 over 3; bin 3: 1 over 1.
  expect_equal(histogram$rate, c(4 / 3, 1 / 3, 1) / 0.5, tolerance = 1e-15)
  expect_named(histogram, c("time", "rate"))

  # Simulations: the band is the pointwise quantiles of their rates.
  simulations <- list(c(0.1, 2.1, 5.2), c(0.6, 6.3, 6.4), numeric(0),
                      c(0.7, 2.7, 5.9))
  banded <- psth(events, psth_epochs, 0.5, simulations = simulations,
                 level = 0.5)
  rates <- rbind(c(3 / 3, 0, 0), c(0, 1 / 3, 2), c(0, 0, 0),
                 c(0, 3 / 3, 0)) / 0.5
  expect_equal(banded$lower, apply(rates, 2, quantile, 0.25, names = FALSE))
  expect_equal(banded$median, apply(rates, 2, median))
  expect_equal(banded$upper, apply(rates, 2, quantile, 0.75, names = FALSE))
  expect_identical(banded$rate, histogram$rate)

  # A population by name: each unit's rows as its own PSTH.
  trains <- list(a = c(0.1, 5.6), b = events)
  both <- psth(trains, psth_epochs, 0.5,
               simulations = list(list(a = 0.1, b = 0.2), list(b = 0.3, a = 2.2)),
               units = c("b", "a"))
  expect_identical(both$unit, rep(c("b", "a"), each = 3))
  expect_equal(both$rate[1:3], histogram$rate)
  expect_equal(both$rate[4:6], c(1 / 3, 1 / 3, 0) / 0.5)
  expect_equal(both$median[4:6], c(1 / 3, 0, 0) / 0.5)
  expect_equal(both$median[1:3], c(1 / 3, 0, 0) / 0.5)
})

test_that("psth() refuses simulations on other epochs and what it cannot read", {
  run <- function(...) psth(c(0.1, 2.2), psth_epochs, 0.5, ...)
  expect_argument_errors(run, list(
    other_epochs = list(
      args = list(simulations = list(c(0.1, 0.2), c(0.3, 1.5))),
      message = "`simulations[[2]]` has an event at 1.5 outside every epoch of `epochs`: `simulations` must be simulated on the data's epochs."),
    not_a_list = list(args = list(simulations = c(0.1, 0.2)),
                      message = "`simulations` must be NULL or a list of simulated event sets."),
    wrong_kind = list(args = list(simulations = list(list(a = 0.1))),
                      message = "`simulations[[1]]` must be a numeric vector of event times, as `events` is."),
    units_alone = list(args = list(units = "a"),
                       message = "`units` goes with a population: `events` as a list of trains named by unit."),
    level = list(args = list(level = 1),
                 message = "`level` must be a single number between 0 and 1.")))
  population <- list(a = 0.1, b = 2.2)
  runs <- function(...) psth(population, psth_epochs, 0.5, ...)
  expect_argument_errors(runs, list(
    stray_unit = list(args = list(units = "z"),
                      message = "`units` names \"z\", which is not a unit of `events`."),
    missing_unit = list(args = list(simulations = list(list(a = 0.2))),
                        message = "`simulations[[1]]` must hold unit \"b\"."),
    unit_outside = list(args = list(simulations = list(list(a = 0.2, b = 4))),
                        message = "`simulations[[1]]$b` has an event at 4 outside every epoch of `epochs`: `simulations` must be simulated on the data's epochs.")))
  expect_error(psth(1, data.frame(start = 0, end = 1), 0.3),
               class = "kelmora_argument_error")
})

test_that("plot() of a psth keeps its legend clear of the rates it draws", {
  # One event in every bin of every trial: the data at 4 a second across
  # the panel, the band from near 0 to near 4, so that no corner of the
  # axes is free until the axis is raised.
  trials <- data.frame(start = 0:9 * 2, end = 0:9 * 2 + 1)
  events <- c(outer(c(0.1, 0.35, 0.6, 0.85), trials$start, "+"))
  histogram <- psth(events, trials, 0.25,
                    simulations = list(numeric(0), events))
  expect_equal(histogram$rate, rep(4, 4))
  expect_true(all(histogram$lower < 0.2 & histogram$upper > 3.8))
  draw <- function() plot(histogram)
  labels <- Filter(function(a) "data" %in% a[[2]],
                   recorded_calls(draw, "C_text"))[[1]]
  y <- labels[[1]]$y
  # The legend's box reaches half a line below its last label.
  bottom <- min(y) - abs(diff(y))[1] / 2
  # The steps and the band (the legend's own symbol is a point).
  steps <- Filter(function(a) identical(a[[2]], "l"),
                  recorded_calls(draw, "C_plotXY"))
  drawn <- c(unlist(lapply(steps, function(a) a[[1]]$y)),
             unlist(lapply(recorded_calls(draw, "C_polygon"), `[[`, 2L)))
  expect_equal(max(drawn), 4)
  expect_lt(max(drawn), bottom)
})

test_that("plot() of a psth draws the data over the band, one panel per unit", {
  trains <- list(a = c(0.1, 5.6), b = c(0.2, 2.6))
  histogram <- psth(trains, psth_epochs, 0.5,
                    simulations = list(trains, list(a = 0.3, b = 6.1)))
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit(unlink(path))
  expect_identical(plot(histogram), histogram)
  expect_identical(plot(histogram, units = "b"), histogram)
  expect_error(plot(histogram, units = "z"), "`units` names \"z\"",
               class = "kelmora_argument_error")
  grDevices::dev.off()
})
