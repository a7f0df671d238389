#' Count events in bins of equal width
#'
#' Counts the events in each bin `[left, left + binwidth)` of the range
#' `[from, to)`, for a Poisson regression of the counts with the offset
#' `log(binwidth)` (the model's linear predictor is then the log intensity
#' per unit time).
#'
#' **Evaluate the history design at the left edges.** A bin's count must
#' not be explained by its own events. [history_matrix()] counts an event
#' as history of a point only when it lies strictly before the point, so
#' the design evaluated at `left` sees exactly the events of the earlier
#' bins: the left edges returned here are the very numbers the events were
#' compared with. Evaluated at the bin centres, the events in the first
#' half of each bin would count as their own history, which biases the
#' filter at short lags (a refractory dip can turn into a peak).
#'
#' `(to - from) / binwidth` must be a whole number of bins (a ratio within
#' a relative `1e-9` of a whole number is taken as that number), at most
#' `2^31 - 1`. The left
#' edges are `from + (0:(n - 1)) * binwidth`; events outside `[from, to)`
#' are not counted.
#'
#' @section Trials (epochs):
#' With `epochs` (a data frame with columns `start` and `end`, and an
#' optional `id`; rows sorted by `start`, not overlapping, `start < end`),
#' the bins are those of every epoch, each binned as
#' `bin_events(events, binwidth, from = start, to = end)` would bin it;
#' each epoch's length must be a whole number of bins, and `from` and `to`
#' are not given. An event at the end of one epoch and the start of the
#' next is counted in the later. Two columns are added: `epoch` (the
#' epoch's `id`, or its row number) and `time` (the bin's left edge in time
#' since the epoch's start, `(0:(n - 1)) * binwidth`, for terms locked to
#' the trial such as `s(time)`). The bins keep their epochs (the attribute
#' `kelmora_epochs`, which `[` and new columns keep): [history_columns()]
#' builds its designs on them over the same trials, so that no event is
#' history across two trials; give [history_matrix()], which sees only the
#' points, the same `epochs`. [time_rescaling()] reads the `epoch` column.
#'
#' @param events Event times, finite (any order).
#' @param binwidth Width of the bins, a positive number.
#' @param from,to Start and end of the binned range, finite numbers with
#'   `from < to`. Not given with `epochs`.
#' @param epochs Optional independent trials: a data frame with columns
#'   `start` and `end` (and `id`); see Trials (epochs).
#' @return A data frame with one row per bin and the columns `left` (the
#'   bin's left edge), `count` (the number of events in the bin) and
#'   `binwidth`; with `epochs`, also `epoch` and `time`, the bins in the
#'   order of the epochs.
#' @examples
#' bins <- bin_events(c(0.1, 0.15, 0.42, 0.9), binwidth = 0.25, from = 0,
#'                    to = 1)
#' bins
#'
#' # A Poisson GLM of a history filter, the design at the left edges.
#' set.seed(2)
#' spikes <- simulate_point_process(duration = 100, baseline = log(20))
#' bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 100)
#' basis <- lag_basis(max_lag = 0.05, delta = 0.002, df = 5)
#' X <- history_matrix(bins$left, basis, spikes)
#' fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'            data = bins)
#' coef(fit)
#'
#' # Trials: 20 trials of 2 s, 1 s apart, each simulated on its own.
#' trials <- data.frame(start = (0:19) * 3, end = (0:19) * 3 + 2)
#' spikes <- simulate_point_process(baseline = log(20), epochs = trials)
#' bins <- bin_events(spikes, binwidth = 0.002, epochs = trials)
#' head(bins[bins$epoch == 2, ], 3)
#' @export
bin_events <- function(events, binwidth, from, to, epochs = NULL) {
  check_numeric_vector(events, "events")
  if (anyNA(events) || !all(is.finite(events))) {
    stop_arg("`events` must be finite.")
  }
  check_number(binwidth, "binwidth", positive = TRUE)
  if (!is.null(epochs)) {
    if (!missing(from) || !missing(to)) {
      stop_arg("`from` and `to` go without `epochs`: the epochs give the binned ranges.")
    }
    epochs <- check_epochs(epochs)
    n_bins <- vapply(seq_len(nrow(epochs)), function(k) {
      whole_steps(epochs$end[k] - epochs$start[k], binwidth, "epochs",
                  sprintf("`epochs` must each span a whole number of bins: row %d spans %.15g / %.15g.",
                          k, epochs$end[k] - epochs$start[k], binwidth))
    }, 0)
    if (sum(n_bins) > .Machine$integer.max) {
      stop_arg("`epochs` span more than 2^31 - 1 bins in all.")
    }
    # Each epoch binned as on its own, so that its rows are those of
    # bin_events(from = start, to = end) to the bit.
    ascending <- sort(as.double(events), method = "radix")
    per_epoch <- lapply(seq_len(nrow(epochs)), function(k) {
      range_bins(epoch_events(ascending, epochs, k), binwidth,
                 epochs$start[k], epochs$end[k], n_bins[k])
    })
    return(trial_rows(data.frame(
      stack_rows(per_epoch), binwidth = rep(binwidth, sum(n_bins)),
      epoch = rep(epochs$id, n_bins),
      time = unlist(lapply(n_bins, function(n) seq.int(0, n - 1) * binwidth)),
      stringsAsFactors = FALSE), epochs))
  }
  check_number(from, "from")
  check_number(to, "to")
  if (!(from < to)) stop_arg("`to` must be greater than `from`.")
  n_bins <- whole_steps(to - from, binwidth, "to",
                        "`(to - from) / binwidth` must be a whole number of bins.")
  data.frame(range_bins(events, binwidth, from, to, n_bins),
             binwidth = rep(binwidth, n_bins))
}

range_bins <- function(events, binwidth, from, to, n_bins,
                       left = from + seq.int(0, n_bins - 1) * binwidth) {
  # The same doubles bound the bins here and serve as evaluation points of
  # the design, so an event at a left edge belongs to that edge's bin and is
  # no history of it.
  bin <- findInterval(events, c(left, to))
  bin <- bin[bin >= 1L & bin <= n_bins]
  list(left = left, count = tabulate(bin, nbins = n_bins))
}
