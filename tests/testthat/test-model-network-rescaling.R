# time_rescaling() of a network works one unit at a time; its results are
# the doubles of the whole network's log intensities built as one bins x
# units matrix, sender after sender, as written out here.

# Three refractory units, a exciting b, b inhibiting c, on 30 s of 2 ms
# bins; c sends to nobody.
rescaling_units <- c("a", "b", "c")
rescaling_basis <- lag_basis(max_lag = 0.03, delta = 0.002, df = 5,
                             end = "zero")
rescaling_trains <- local({
  self <- function(lag) -2.5 * exp(-lag / 0.005)
  filters <- matrix(list(NULL), 3, 3,
                    dimnames = list(rescaling_units, rescaling_units))
  for (k in 1:3) filters[[k, k]] <- self
  filters[["b", "a"]] <- function(lag) 1.5 * exp(-lag / 0.01)
  filters[["c", "b"]] <- function(lag) -1 * exp(-lag / 0.01)
  set.seed(11)
  simulate_network(30, c(a = log(20), b = log(15), c = log(25)), filters,
                   max_lag = 0.03)
})
# Each unit with its true senders only: most sender-receiver pairs have no
# filter, whose terms the one-unit path leaves out.
rescaling_partners <- list(a = "a", b = c("a", "b"), c = c("b", "c"))

# The rescaling of every unit from the whole matrix of log intensities:
# intercepts, plus the inputs' drive, plus each sender's design times its
# coefficients on all the units, then each column rescaled in turn.
whole_matrix_rescaling <- function(network, correction = "discrete") {
  model <- kelmora:::network_model(network, pieces = TRUE)
  bins <- if (is.null(model$epochs)) {
    bin_events(numeric(0), model$binwidth, model$from, model$to)
  } else {
    bin_events(numeric(0), model$binwidth, epochs = model$epochs)
  }
  left <- bins$left
  eta <- matrix(model$intercepts, length(left), model$K, byrow = TRUE)
  if (!is.null(model$inputs)) {
    time <- if (isTRUE(model$inputs$baseline$within)) bins$time else left
    eta <- eta + kelmora:::input_drive(model, left, time,
                                       model$inputs$covariates,
                                       model$inputs$stimuli, model$epochs)
  }
  for (j in seq_len(model$K)) {
    eta <- eta + history_matrix(left, model$basis, model$trains[[j]],
                                epochs = model$epochs) %*% model$senders[[j]]
  }
  pieces <- !is.null(model$epochs) || !is.null(model$fitted_spans)
  lapply(stats::setNames(seq_len(model$K), model$units), function(i) {
    if (pieces) {
      return(kelmora:::piecewise_rescaling(model, i, correction, left,
                                           eta[, i], "auto"))
    }
    count <- bin_events(model$trains[[i]], model$binwidth, model$from,
                        model$to)$count
    kelmora:::rescaled_counts(exp(eta[, i]) * model$binwidth, count,
                              correction)
  })
}

test_that("a network's rescaling is the whole matrix's, with epochs, inputs and pieces", {
  epochs <- data.frame(start = seq(0, 27, by = 3), end = seq(2, 29, by = 3))
  onset <- seq(0.4, 29, by = 1.1)
  drift <- data.frame(drift = sin(pi * seq(0, 30 - 0.002, by = 0.002) / 30))
  fit <- function(..., trains = rescaling_trains) {
    fit_network(trains, rescaling_basis, 0.002, select = FALSE,
                partners = rescaling_partners, ...)
  }
  spans <- data.frame(unit = rescaling_units, start = c(0, 4, 0),
                      end = c(30, 30, 22))
  recorded <- Map(function(train, start, end) {
    train[train >= start & train < end]
  }, rescaling_trains, spans$start, spans$end)
  networks <- list(
    plain = fit(from = 0, to = 30),
    epochs = fit(epochs = epochs),
    # The baseline read within the epoch, the stimulus epoch by epoch.
    epochs_inputs = fit(epochs = epochs, stimuli = list(onset = onset),
                        stimulus_basis = rescaling_basis,
                        baseline = "smooth", baseline_df = 4),
    covariates_stimulus = fit(from = 0, to = 30, covariates = drift,
                              stimuli = list(onset = onset),
                              stimulus_basis = rescaling_basis),
    # Units recorded over parts of the recording: each rescaled on its own
    # pieces.
    spans = fit(from = 0, to = 30, covariates = drift, spans = spans,
                trains = recorded)
  )
  for (name in names(networks)) {
    for (correction in c("discrete", "none")) {
      set.seed(2)
      mine <- time_rescaling(networks[[name]], correction = correction)
      set.seed(2)
      expect_identical(mine$rescalings,
                       whole_matrix_rescaling(networks[[name]], correction),
                       label = sprintf("%s, correction %s", name, correction))
    }
  }
  # The pieces of a unit recorded from 4 s restart there.
  expect_identical(mine$rescalings$b$rows,
                   as.integer(nrow(bin_events(numeric(0), 0.002, 4, 30))))
})
