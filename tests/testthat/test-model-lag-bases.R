# Filters on bases that end at zero and on raised cosines, designs that
# remember their basis and kind, and the lags no pair of events reaches.

# A refractory dip and a bump, 0 from 0.06 s on, fitted on a support of
# 0.1 s; with seed 26 the free B-spline end rises at the last lags.
edge_truth <- function(lag) {
  -2 * exp(-lag / 0.006) + 0.6 * exp(-((lag - 0.025) / 0.008)^2)
}
edge_train <- function(seed) {
  set.seed(seed)
  spikes <- simulate_point_process(60, log(20), edge_truth, max_lag = 0.06)
  list(spikes = spikes,
       bins = bin_events(spikes, binwidth = 0.002, from = 0, to = 60))
}
penalised_curve <- function(train, basis, engine = mgcv::gam) {
  bins <- train$bins
  bins$X <- history_matrix(bins$left, basis, train$spikes)
  args <- list(count ~ X + offset(log(binwidth)), family = poisson,
               data = bins, paraPen = list(X = list(basis$penalty)))
  args$method <- if (identical(engine, mgcv::bam)) "fREML" else "REML"
  filter_curve(do.call(engine, args), basis, "X")
}

test_that("a filter of a basis with end = \"zero\" is 0 at max_lag in every fit, and has no edge artefact", {
  train <- edge_train(26)
  free <- lag_basis(0.1, 0.002, df = 8)
  zero <- list(bspline = lag_basis(0.1, 0.002, df = 8, end = "zero"),
               raised_cosine = lag_basis(0.1, 0.002, df = 8, end = "zero",
                                         kind = "raised_cosine"))
  bins <- train$bins
  for (kind in names(zero)) {
    basis <- zero[[kind]]
    bins$X <- history_matrix(bins$left, basis, train$spikes)
    curves <- list(
      glm = filter_curve(glm(count ~ X + offset(log(binwidth)),
                             family = poisson, data = bins), basis, "X"),
      gam = penalised_curve(train, basis),
      bam = penalised_curve(train, basis, mgcv::bam))
    for (fit in names(curves)) {
      last <- curves[[fit]][51, ]
      expect_identical(c(last$estimate, last$se), c(0, 0),
                       label = paste(kind, fit))
    }
    # The band covers 0 over the last lags, beyond the true support.
    tail_rows <- 46:51
    expect_true(all(curves$gam$lower[tail_rows] <= 0 &
                      curves$gam$upper[tail_rows] >= 0), label = kind)
  }
  # The free end rises with a band that excludes 0 at the last lags.
  edge <- penalised_curve(train, free)[49:51, ]
  expect_true(all(edge$lower > 0))
})

test_that("raised cosines recover a known filter as well as B-splines", {
  bases <- list(bspline = lag_basis(0.1, 0.002, df = 8, end = "zero"),
                raised_cosine = lag_basis(0.1, 0.002, df = 8, end = "zero",
                                          kind = "raised_cosine"))
  for (seed in c(1, 8)) {
    train <- edge_train(seed)
    error <- vapply(bases, function(basis) {
      curve <- penalised_curve(train, basis)
      # Grid lag r * delta from a bin's left edge stands for the filter
      # half a bin later.
      within <- curve$lag < 0.06
      mean(abs(curve$estimate[within] - edge_truth(curve$lag[within] + 0.001)))
    }, 0)
    expect_lt(error[["raised_cosine"]], 1.5 * error[["bspline"]])
    expect_lt(error[["raised_cosine"]], 0.15)
  }
})

# A short train on a basis of 6 functions, its design marked, fitted by
# glm; and bases of the same size that differ from it in one respect.
mark_fixture <- local({
  set.seed(3)
  spikes <- simulate_point_process(20, log(20), edge_truth, max_lag = 0.06)
  bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 20)
  basis <- lag_basis(0.06, 0.002, df = 6, kind = "raised_cosine",
                     end = "zero")
  bins$X <- history_matrix(bins$left, basis, spikes)
  list(spikes = spikes, bins = bins, basis = basis,
       fit = glm(count ~ X + offset(log(binwidth)), family = poisson,
                 data = bins),
       others = list(
         max_lag = lag_basis(0.08, 0.002, df = 6, kind = "raised_cosine",
                             end = "zero"),
         kind = lag_basis(0.06, 0.002, df = 6, end = "zero"),
         end = lag_basis(0.06, 0.002, df = 6, kind = "raised_cosine"),
         offset = lag_basis(0.06, 0.002, df = 6, kind = "raised_cosine",
                            end = "zero", offset = 0.02)))
})

describe_basis <- function(basis) {
  sprintf("%d %s functions, end \"%s\", lags 0 to %g by %g", basis$df,
          if (basis$kind == "raised_cosine") "raised-cosine" else "B-spline",
          basis$end, basis$max_lag, basis$delta)
}

test_that("every function that reads a term refuses a basis other than its design's", {
  fit <- mark_fixture$fit
  basis <- mark_fixture$basis
  spikes <- mark_fixture$spikes
  readers <- list(
    filter_curve = function(b) filter_curve(fit, b, "X"),
    conditional_intensity = function(b) {
      conditional_intensity(fit, c(1, 1.5), b, spikes)
    },
    simulate = function(b) simulate_point_process(2, fit = fit, basis = b))
  for (reader in names(readers)) {
    expect_no_error(readers[[reader]](basis))
    for (other in names(mark_fixture$others)) {
      wrong <- mark_fixture$others[[other]]
      expect_argument_error(
        tryCatch(readers[[reader]](wrong), error = identity),
        error_message("basis_of_design", "X", describe_basis(basis),
                      describe_basis(wrong)),
        paste(reader, other))
    }
  }
})

test_that("the mark survives model frames of glm, gam and bam, subsets, data frame rows and designs outside a data frame", {
  basis <- mark_fixture$basis
  wrong <- mark_fixture$others$end
  bins <- mark_fixture$bins
  refused <- function(fit, term = "X") {
    expect_error(filter_curve(fit, wrong, term), "^`basis` must be the basis",
                 class = "kelmora_argument_error")
  }
  late <- bins[bins$left >= 5, ]
  expect_s3_class(late$X, "kelmora_design")
  refused(glm(count ~ X + offset(log(binwidth)), family = poisson, data = late))
  fit <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins,
             subset = left >= 5)
  expect_s3_class(fit$model$X, "kelmora_design")
  refused(fit)
  refused(mgcv::gam(count ~ X + offset(log(binwidth)), family = poisson,
                    data = bins, paraPen = list(X = list(basis$penalty))))
  refused(mgcv::bam(count ~ X + offset(log(binwidth)), family = poisson,
                    data = bins, paraPen = list(X = list(basis$penalty))))
  # One term per history; a design of several histories in the caller's
  # environment.
  coupled <- history_columns(bins, bins$left, basis,
                             list(self = mark_fixture$spikes,
                                  other = mark_fixture$spikes / 2))
  refused(glm(count ~ self + other + offset(log(binwidth)), family = poisson,
              data = coupled), "other")
  Y <- history_matrix(bins$left, basis, list(self = mark_fixture$spikes))
  refused(glm(bins$count ~ Y, family = poisson), "self")
  # Chunks of rows bound again keep the mark; a product loses it.
  expect_identical(rbind(bins$X[1:10, ], bins$X[-(1:10), ]), bins$X)
  # Rows of another basis or kind bound to them have no one mark: refused,
  # so that the basis check of a fit on them cannot pass the wrong rows.
  other_end <- history_matrix(bins$left[1:10], wrong, mark_fixture$spikes)
  continuous <- history_matrix(bins$left[1:10], basis, bins$count[1:10],
                               type = "continuous")
  for (other in list(other_end, continuous)) {
    expect_error(rbind(bins$X[-(1:10), ], other),
                 "^`...` must be designs of one basis and kind",
                 class = "kelmora_argument_error")
  }
  # Rows of a plain matrix among them carry no mark, nor does the result.
  unmarked <- unclass(bins$X[1:10, ])
  attr(unmarked, "kelmora_design") <- NULL
  expect_null(attr(rbind(bins$X[-(1:10), ], unmarked), "kelmora_design"))
  expect_false(inherits(bins$X %*% diag(6), "kelmora_design"))
  expect_false(inherits(bins$X[, 1:3], "kelmora_design"))
})

test_that("the kind comes from the mark: a contradicting type and a term of the wrong kind are refused", {
  fit <- mark_fixture$fit
  basis <- mark_fixture$basis
  expect_argument_error(
    tryCatch(filter_curve(fit, basis, "X", type = "continuous"),
             error = identity),
    error_message("type_of_design", "continuous", "X", "point-process", "point"),
    "type against the mark")
  expect_argument_error(
    tryCatch(exposure_effect(fit, basis, "X", at = 1), error = identity),
    error_message("exposure_of_point", "X"), "exposure of a point term")
  # A covariate's design: its kind without `type`, and functions that build
  # event histories refuse it.
  set.seed(4)
  t <- seq(0.5, 400, by = 0.5)
  daily <- lag_basis(3, 0.5, df = 4, kind = "raised_cosine", end = "zero")
  covariate <- data.frame(t = t)
  covariate$S <- history_matrix(t, daily, rnorm(800), type = "continuous")
  covariate$y <- rpois(800, 3)
  covariate_fit <- glm(y ~ S, family = poisson, data = covariate)
  curve <- filter_curve(covariate_fit, daily, "S")
  expect_identical(attr(curve, "type"), "continuous")
  expect_identical(curve, filter_curve(covariate_fit, daily, "S",
                                       type = "continuous"))
  expect_argument_error(
    tryCatch(filter_curve(covariate_fit, daily, "S", type = "point"),
             error = identity),
    error_message("type_of_design", "point", "S", "continuous", "continuous"),
    "point against a continuous mark")
  expect_argument_error(
    tryCatch(conditional_intensity(covariate_fit, t, daily, c(1, 2)),
             error = identity),
    error_message("continuous_from_data", "S"), "intensity of a covariate")
  expect_equal(conditional_intensity(covariate_fit, t, daily, NULL,
                                     data = covariate),
               fitted(covariate_fit), ignore_attr = TRUE, tolerance = 1e-12)
  expect_argument_error(
    tryCatch(simulate_point_process(2, fit = covariate_fit, basis = daily),
             error = identity),
    error_message("simulate_continuous", "S"), "simulating a covariate")
})

test_that("lags that no pair of events reaches are marked unsupported, printed and shaded", {
  # Eruption-like events: none within 0.045 of another.
  set.seed(11)
  events <- cumsum(runif(400, 0.045, 0.1))
  bins <- bin_events(events, binwidth = 0.002, from = 0, to = ceiling(max(events)))
  basis <- lag_basis(0.08, 0.002, df = 8, end = "zero")
  bins$X <- history_matrix(bins$left, basis, events)
  # The data frame itself in the call: gam() looks the call's data up in
  # the global environment, where a script's fit finds it.
  fit <- eval(bquote(mgcv::gam(count ~ X + offset(log(binwidth)),
                               family = poisson, data = .(bins),
                               paraPen = list(X = list(basis$penalty)),
                               method = "REML")))
  curve <- filter_curve(fit, basis, "X", history = events)
  # Every pair of (left edge of a bin with an event, earlier event) within
  # the support, read at its grid row.
  left <- bins$left[bins$count > 0]
  lags <- outer(left, events, "-")
  lags <- lags[lags > 0 & lags <= 0.08]
  expected <- seq_len(41) %in% (floor(lags / 0.002 + 0.5) + 1)
  expect_identical(curve$supported, expected)
  gap <- which(!curve$supported)
  expect_identical(gap, seq_len(max(gap)))
  expect_gte(curve$lag[max(gap)], 0.04)
  printed <- capture.output(print(curve))
  expect_true(any(grepl(sprintf("Not identified at the lags 0 to %s: no event follows an event of the history at those lags",
                                format(curve$lag[max(gap)], digits = 4)),
                        printed, fixed = TRUE)))
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) })
  plot(curve)
  # The axis is that of the supported lags' band, not of the unsupported.
  supported_range <- range(curve$lower[curve$supported],
                           curve$upper[curve$supported])
  expect_lt(diff(graphics::par("usr")[3:4]), 1.2 * diff(supported_range))
  expect_argument_errors(function(...) filter_curve(fit, basis, "X", ...), list(
    unsorted_history = list(args = list(history = rev(events)),
                            message = error_message("ascending", "history")),
    continuous_history = list(args = list(history = events,
                                          type = "continuous"),
                              message = error_message("type_of_design",
                                                      "continuous", "X",
                                                      "point-process",
                                                      "point"))))
  timeless <- bins[names(bins) != "left"]
  timeless_fit <- eval(bquote(mgcv::gam(count ~ X + offset(log(binwidth)),
                                        family = poisson, data = .(timeless),
                                        paraPen = list(X = list(basis$penalty)))))
  expect_argument_error(
    tryCatch(filter_curve(timeless_fit, basis, "X", history = events),
             error = identity),
    error_message("history_fit_rows"), "rows without times")
})

# A fit on whole-unit bins, which make every lag exact: its events are in
# the bins with the left edges 10, 60, 70, ..., 390, so history events
# before 10 set the lags.
whole_unit_basis <- lag_basis(max_lag = 5, delta = 1, df = 4)
whole_unit_fit <- local({
  bins <- bin_events(c(10.5, seq(60.5, 390.5, by = 10)), binwidth = 1,
                     from = 0, to = 400)
  set.seed(1)
  bins$X <- history_matrix(bins$left, whole_unit_basis,
                           sort(runif(100, 0, 400)))
  glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
})

test_that("a lag reaches a grid row exactly as the design's kernel reads it, at the support's and the rounding's edges", {
  # One history event before 10 sets one lag.
  basis <- whole_unit_basis
  fit <- whole_unit_fit
  cases <- list(
    at_support = list(history = 5, reached = 6L),
    beyond_support = list(history = 4.75, reached = integer(0)),
    half_a_step = list(history = 9.5, reached = 2L),
    lag_zero = list(history = 10, reached = integer(0)))
  for (label in names(cases)) {
    case <- cases[[label]]
    supported <- filter_curve(fit, basis, "X", history = case$history)$supported
    expect_identical(which(supported), case$reached, label = label)
  }
})

test_that("on trials a lag is supported only by a pair of events within one epoch", {
  # 500 back-to-back trials of 20 ms at 40 Hz, a basis reaching 40 ms:
  # within a trial no lag reaches 20 ms; across the trials' boundaries,
  # which the design never reads, every lag does.
  trials <- data.frame(start = 0.02 * (0:499), end = 0.02 * (1:500))
  set.seed(12)
  spikes <- simulate_point_process(baseline = log(40), epochs = trials)
  bins <- bin_events(spikes, 0.002, epochs = trials)
  basis <- lag_basis(0.04, 0.002, df = 6)
  bins$X <- history_matrix(bins$left, basis, spikes, epochs = trials)
  # The penalty carries the coefficients that no pair informs.
  fit <- eval(bquote(mgcv::gam(count ~ X + offset(log(binwidth)),
                               family = poisson, data = .(bins),
                               paraPen = list(X = list(basis$penalty)))))
  curve <- filter_curve(fit, basis, "X", history = spikes)
  # Every pair (left edge of a bin with an event, earlier event), read at its
  # grid row, within one trial and over the whole recording.
  reached <- function(same_trial) {
    event_bins <- bins[bins$count > 0, ]
    trial_of <- findInterval(spikes, trials$start)
    rows <- unlist(lapply(seq_len(nrow(event_bins)), function(k) {
      t <- event_bins$left[k]
      lags <- t - spikes
      keep <- lags > 0 & lags <= 0.04
      if (same_trial) keep <- keep & trial_of == event_bins$epoch[k]
      floor(lags[keep] / 0.002 + 0.5)
    }))
    seq_len(21) %in% (rows + 1)
  }
  expect_identical(curve$supported, reached(same_trial = TRUE))
  expect_identical(which(curve$supported), 1:10)
  expect_true(all(reached(same_trial = FALSE)))
  printed <- capture.output(print(curve))
  expect_true(any(startsWith(printed, "Not identified at the lags 0.02 to 0.04: ")))
})

# With a history at 6, 7 and 9, the lags 1, 3 and 4 are reached from the
# event at 10, lag 1 alone between unsupported lags.
isolated_curve <- filter_curve(whole_unit_fit, whole_unit_basis, "X",
                               history = c(6, 7, 9))

# The box of the legend's text drawn by `draw`, and the plot's axes, from
# the recorded text calls (the legend's labels, left-aligned at their x).
legend_text_box <- function(draw, labels) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  texts <- Filter(function(e) {
    routine <- e[[2]][[1]]
    is.list(routine) && identical(routine$name, "C_text") &&
      any(unlist(e[[2]][[3]]) %in% labels)
  }, grDevices::recordPlot()[[1]])
  xy <- as.list(texts[[1]][[2]])[[2]]
  line <- graphics::strheight("M")
  list(left = min(xy$x) - 3 * graphics::strwidth("M"),
       right = max(xy$x + graphics::strwidth(labels)),
       bottom = min(xy$y) - line, top = max(xy$y) + line,
       usr = graphics::par("usr"))
}

test_that("plot() of a filter curve draws an isolated supported lag, takes its axis from what it draws and keeps the legend off it", {
  curve <- isolated_curve
  expect_identical(which(curve$supported), c(2L, 4L, 5L))
  draw <- function() plot(curve, legend_position = NULL)
  segments <- recorded_calls(draw, "C_segments")
  expect_length(segments, 1L)
  expect_identical(unname(unlist(segments[[1]][1:4])),
                   c(1, curve$lower[2], 1, curve$upper[2]))
  points <- Filter(function(a) identical(a[[2]], "p"),
                   recorded_calls(draw, "C_plotXY"))
  expect_identical(unlist(points[[length(points)]][[1]][c("x", "y")]),
                   c(x = 1, y = curve$estimate[2]))
  polygons <- recorded_calls(draw, "C_polygon")
  expect_identical(polygons[[1]][[1]], c(3, 4, 4, 3))
  shown <- unlist(curve[curve$supported, c("lower", "upper", "estimate")])
  grDevices::pdf(NULL)
  draw()
  usr <- graphics::par("usr")
  grDevices::dev.off()
  expect_equal(usr[3:4], range(shown) + c(-1, 1) * 0.04 * diff(range(shown)))

  # The legend meets no drawn value, where a corner is free and where a
  # truth zigzagging over the whole range takes every corner (the axis is
  # then raised above what is drawn).
  lags <- curve$lag
  zigzag <- rep(range(shown), length.out = nrow(curve))
  for (truth in list(NULL, zigzag)) {
    labels <- c("estimate", "95% pointwise band",
                "not identified (no pair of events)", if (!is.null(truth)) "truth")
    box <- legend_text_box(function() plot(curve, truth = truth), labels)
    at <- lags >= box$left & lags <= box$right
    values <- cbind(curve$lower, curve$upper, curve$estimate, truth)
    values[!curve$supported, 1:3] <- NA
    low <- do.call(pmin, c(as.data.frame(values), na.rm = TRUE))
    high <- do.call(pmax, c(as.data.frame(values), na.rm = TRUE))
    expect_false(any(at & low <= box$top & high >= box$bottom, na.rm = TRUE))
    if (!is.null(truth)) expect_gt(box$usr[4], max(shown) + 0.04 * diff(range(shown)))
  }
})

test_that("fit_network() fits bases that end at zero and raised cosines, whose penalty leaves nothing free", {
  units <- c("a", "b")
  refractory <- function(lag) -3 * exp(-lag / 0.005)
  excite <- function(lag) 1.2 * exp(-lag / 0.01)
  filters <- matrix(list(refractory, NULL, excite, refractory), 2, 2,
                    byrow = TRUE, dimnames = list(units, units))
  set.seed(1)
  trains <- simulate_network(40, c(a = log(20), b = log(15)), filters,
                             max_lag = 0.04)
  for (kind in c("bspline", "raised_cosine")) {
    basis <- lag_basis(0.04, 0.002, df = 6, kind = kind, end = "zero")
    network <- fit_network(trains, basis, binwidth = 0.002, from = 0, to = 40)
    ends <- vapply(network$curves, function(curve) curve$estimate[21], 0)
    expect_identical(ends, rep(0, 4), label = kind)
    table <- network$couplings
    listed <- table[table$to == table$from | table$q_value < 0.05, ]
    found <- paste(listed$to, listed$from, listed$effect)
    expect_setequal(found, c("a a inhibitory", "b b inhibitory",
                             "b a excitatory"))
  }
})
