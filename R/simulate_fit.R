#' @name simulate_point_process
#' @rdname simulate_point_process
#' @section Simulating a fitted model:
#' With `fit` (a Poisson or negative binomial `glm()`, [MASS::glm.nb()],
#' `mgcv::gam()` or `mgcv::bam()` fit with a log link, or a binomial one of
#' 0/1 bins with a cloglog or logit link),
#' `basis` (the [lag_basis()] of its history designs; a design marked by
#' [history_matrix()] must have been built with `basis`) and, for a
#' fit of several histories, `term` (the simulated train's own history),
#' the function simulates the model that the fit describes, in the fit's
#' own convention; `baseline`, `filter`, `coefficients`, `max_lag`,
#' `stimulus`, `stimulus_step` and `filter_max` must then be left out.
#'
#' *A binned fit* (rows from [bin_events()], the offset `log(binwidth)`
#' in its formula or call, which is 0 for bins 1 unit wide: days in days)
#' describes a binned model: the count of each bin is Poisson with mean
#' `exp(eta) * binwidth`, where `eta` is the fit's linear predictor with the
#' design evaluated at the bin's left edge, from the events of the earlier
#' bins. That is what is simulated, bin by bin on `[0, duration)`
#' (`duration` a whole number of bins): each bin's count given the earlier
#' bins, its events placed uniformly within the bin. Each event adds the
#' fitted filter, tabulated on the lag grid as [history_matrix()] reads it
#' (grid row `floor(lag / delta + 0.5)` of the lag from a later bin's left
#' edge), to the linear predictor of the later bins it reaches: those whose
#' left edge lies within `(0, max_lag]` after it, exactly as the design
#' reads an event. Binned at
#' the same width and refitted with the design at the left edges, the
#' simulated trains thus recover the fitted coefficients, up to the
#' sampling error of the fit.
#'
#' *Which model each family simulates.* A Poisson fit describes counts, so
#' a bin may draw several events, as above. A negative binomial fit (from
#' [MASS::glm.nb()], or with the family [MASS::negative.binomial()],
#' [mgcv::nb()] or [mgcv::negbin()], log link) draws each bin's count from
#' the negative binomial of mean `exp(eta) * binwidth` and the fit's
#' `theta`, given the earlier bins; a quasi-Poisson fit, which has no
#' distribution of the counts, is refused. A binomial fit (0/1 response,
#' one trial per bin, cloglog or logit link) is the discrete-time model: a
#' bin has one event with the fitted probability `linkinv(eta + offset)`
#' and never more, the event at a uniformly drawn time within the bin. With
#' the cloglog link and the offset `log(binwidth)`, that probability is
#' `1 - exp(-exp(eta) * binwidth)`, the chance of at least one event of
#' the Poisson model; without an offset the bins' width is read from the
#' fit's data (its column `binwidth`). A refractory neuron fitted on 0/1
#' bins is thus simulated without the second events in a bin that a
#' Poisson count would draw.
#'
#' *A fit on event pieces* (data with the attribute `"kelmora_pieces"`) is
#' a continuous-time model, simulated by exact thinning with the tabulated
#' filter, as with `filter = basis, coefficients = ` the fitted
#' coefficients and `baseline` the intercept. Such a fit may hold only an
#' intercept and the one history term.
#'
#' *Why a binned fit's coefficients are shifted in continuous time.* Seen
#' from a bin's left edge, an event read at grid lag `delta * r` explains
#' the count of a bin that runs from that lag to `delta` further on, so the
#' fitted grid row `r` stands for the filter around `(r + 1/2) * delta`.
#' The continuous-time simulation (`filter = basis, coefficients = coef`)
#' reads row `r` at the lags around `delta * r`, half a bin earlier: a
#' refractory filter then recovers half a bin too soon, and refits of its
#' trains come back higher at short lags. Simulating with `fit = ` keeps
#' the binned convention and has no such shift.
#'
#' *Other terms.* The histories of the fit's other history terms (coupling
#' terms of other trains) are given, not simulated: `history` is a named
#' list with the event times of each (named as the term, or as the history
#' within a design of several histories). Other covariates come from
#' `data`, a data frame with one row per simulated bin, which must hold
#' every variable of the fit but the histories and the offset; they must
#' give a finite linear predictor in every bin. A design marked with
#' another basis (a stimulus-locked term on a basis of its own, whatever
#' its number of functions) is such a covariate, its rows given in `data`. Interactions of the
#' simulated history with covariates (`X + X:z`) are simulated, its filter
#' then differing from bin to bin; a term that is not linear in its design
#' (`I(X^2)`, a smooth of it) is refused by name. A fit whose one history
#' term is another train's (`count ~ other`) is simulated with that train's
#' events given as `history` and no history of its own; without them such
#' a fit is refused where its rows show that the term is not the history
#' of its own counts.
#'
#' *Cost.* The bins go in blocks of 65536: only a block's designs and
#' linear predictor are ever held, so memory beyond the events, `data` and
#' the fit stays about 100 MB whatever the duration (a self-history filter
#' and a covariate: 2e7 bins in 20 s, 110 MB of R's heap), and the events
#' do not depend on the block size. The time is about 1 s per 1e6 bins,
#' more for a filter that interacts with a covariate, which takes one
#' evaluation of the fit's design per basis function per block.
#' @param fit A fitted model to simulate (see Simulating a fitted model);
#'   `NULL` for the process given by `baseline` and `filter`.
#' @param basis With `fit`, the [lag_basis()] its history designs were built
#'   with.
#' @param term With `fit`, the name of the history term that the simulated
#'   train feeds (needed when the fit has several).
#' @param history With `fit`, a named list of the event times of the fit's
#'   other history terms, or one vector when there is one other term.
#' @param data With `fit`, an optional data frame of the fit's other
#'   covariates, one row per simulated bin.
#' @examples
#'
#' # The binned model of a fit, simulated and refitted.
#' bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 60)
#' coarse <- lag_basis(max_lag = 0.05, delta = 0.002, df = 5)
#' bins$X <- history_matrix(bins$left, coarse, spikes)
#' fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'            data = bins)
#' again <- simulate_point_process(60, fit = fit, basis = coarse)
#' rebinned <- bin_events(again, binwidth = 0.002, from = 0, to = 60)
#' rebinned$X <- history_matrix(rebinned$left, coarse, again)
#' refit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'              data = rebinned)
#' round(rbind(fit = coef(fit), refit = coef(refit)), 2)
NULL

# The simulation of a fitted model, in the fit's own convention.
simulate_fit <- function(duration, fit, basis, term, history, data,
                         max_events, epochs = NULL,
                         block_bins = simulation_block_bins) {
  if (is.null(epochs)) check_number(duration, "duration", positive = TRUE)
  check_number(max_events, "max_events", positive = TRUE)
  check_fit(fit)
  bernoulli <- check_simulated_family(fit)
  check_lag_basis(basis)
  units <- history_units(fit, basis)
  if (!length(units)) {
    stop_arg("`fit` has no history term of `basis` (one coefficient per basis column).")
  }
  variables <- rownames(attr(if (inherits(fit, "gam")) fit$pterms else
    stats::terms(fit), "factors"))
  if (length(variables)) {
    # A design named by an interaction's label (`z:X`) is that
    # interaction, not a history term of its own.
    units <- units[vapply(units, function(u) u$design %in% variables, NA)]
  }
  if (!length(units)) {
    stop_arg("`fit` has no history term of `basis` (one coefficient per basis column).")
  }
  designs <- unique(vapply(units, function(u) u$design, ""))
  for (d in designs) {
    if (design_type(fit, d, basis) != "point") {
      stop_arg(sprintf("`fit` has the continuous-covariate design `%s`; only fits of event histories can be simulated.",
                       d))
    }
  }
  beta <- stats::coef(fit)
  if (length(units) == 1L && is.null(term) && !is.null(history)) {
    # The one history term is another train's, given: the simulated train
    # has no history term of its own.
    if (fit_marks(fit)$pieces) {
      stop_arg("`fit` on event pieces is simulated with its history term as the train's own: leave out `history`.")
    }
    histories <- given_histories(units, 0L, history)
    return(simulate_binned(duration, fit, units, 0L, basis, histories, data,
                           double(ncol(basis$B)), FALSE, max_events, epochs,
                           block_bins, bernoulli))
  }
  self <- simulated_unit(units, term)
  interacting <- self_interactions(fit, units[[self]])
  histories <- given_histories(units, self, history)
  if (length(units) == 1L) {
    check_own_history(fit, units[[1L]], basis, bernoulli)
  }
  own <- beta[units[[self]]$index]
  if (anyNA(own)) {
    stop_arg("`fit` has NA coefficients in the simulated term (aliased columns).")
  }
  if (!bernoulli && fit_marks(fit)$pieces) {
    if (identical(fit_kind(fit), "negbin")) {
      stop_arg("`fit` is a negative binomial fit on event pieces, whose 0/1 counts at the pieces' ends have no negative binomial law to simulate: fit the pieces with family = poisson.")
    }
    others <- setdiff(seq_along(beta), c(units[[self]]$index,
                                         which(names(beta) == "(Intercept)")))
    if (length(units) > 1L || length(others) || !is.null(data)) {
      stop_arg("`fit` on event pieces can be simulated with an intercept and one history term only.")
    }
    intercept <- if ("(Intercept)" %in% names(beta)) {
      unname(beta[["(Intercept)"]])
    } else {
      0
    }
    if (!is.null(epochs)) {
      return(simulate_point_process(baseline = intercept, filter = basis,
                                    coefficients = unname(own),
                                    max_events = max_events, epochs = epochs))
    }
    return(simulate_point_process(duration, intercept, filter = basis,
                                  coefficients = unname(own),
                                  max_events = max_events))
  }
  simulate_binned(duration, fit, units, self, basis, histories, data, own,
                  interacting, max_events, epochs, block_bins, bernoulli)
}

# TRUE for a binomial fit of 0/1 bins (cloglog or logit link), simulated
# with at most one event per bin; FALSE for a Poisson or negative binomial
# fit with a log link.
check_simulated_family <- function(fit) {
  kind <- fit_kind(fit)
  if (identical(kind, "binomial") && fit$family$link %in% c("cloglog", "logit")) {
    weights <- fit$prior.weights
    if (!is.null(weights) && any(weights != 1)) {
      stop_arg("`fit` must be a binomial fit of one trial per bin (0/1 response, no prior weights).")
    }
    return(TRUE)
  }
  kind <- check_family(fit, c("poisson", "negbin", "binomial"),
                       "a simulation")
  if (kind == "binomial" || fit$family$link != "log") {
    stop_arg("`fit` must be a Poisson or negative binomial fit with a log link, or a binomial fit with a cloglog or logit link.")
  }
  FALSE
}

# The binned model of a fit, stretch by stretch on one stream of random
# numbers; `max_events` bounds them together. `self` is 0 for a train
# without a history term of its own (`own` then 0).
simulate_binned <- function(duration, fit, units, self, basis, histories,
                            data, own, interacting, max_events, epochs,
                            block_bins, bernoulli) {
  binwidth <- fit_binwidth(fit, bernoulli)
  # The fit's offset, if any, is the constant log(binwidth) of its bins;
  # a binomial fit draws one event at most per bin.
  link <- NULL
  offset <- 0
  theta <- if (identical(fit_kind(fit), "negbin")) fit_theta(fit)
  if (bernoulli) {
    link <- fit$family
    if (length(fit$offset) && any(fit$offset != 0)) offset <- fit$offset[1L]
  }
  stretches <- simulated_stretches(duration, binwidth, epochs, "fit")
  n_bins <- sum(vapply(stretches, function(s) s$n, 0))
  if (!is.null(data) && (!is.data.frame(data) || nrow(data) != n_bins)) {
    stop_arg(sprintf("`data` must be a data frame with one row per simulated bin (%d).",
                     as.integer(n_bins)))
  }
  predictor <- bin_predictor(fit, units, self, basis, histories, data,
                             interacting, epochs)
  trains <- vector("list", length(stretches))
  drawn <- 0
  for (k in seq_along(stretches)) {
    stretch <- stretches[[k]]
    rows_of <- if (is.null(stretch$rows)) {
      function(i) i
    } else {
      function(i) stretch$rows[i]
    }
    trains[[k]] <- simulate_bins(
      stretch$n, binwidth, stretch$end,
      function(i) predictor(rows_of(i), stretch$left(i)), basis, own,
      max_events - drawn, block_bins, stretch$left, link, offset, theta)
    drawn <- drawn + length(trains[[k]])
  }
  unlist(trains, use.names = FALSE)
}

# A fit of one history term simulates that term as the train's own history,
# which it is only if the fit's rows say so: the bin after one with an
# event then sees that event, a lag of at most one bin, so its design row is
# not 0. A row of 0 there means the term is another train's, whose events
# the simulation needs. Rows whose data cannot be found are not checked.
check_own_history <- function(fit, unit, basis, bernoulli) {
  rows <- fit_data_by_call(fit)
  if (is.null(rows) || !is.numeric(rows$left) || is_pieces(rows)) return()
  design <- rows[[unit$design]]
  y <- tryCatch(fit_response(fit, rows), error = function(e) NULL)
  binwidth <- tryCatch(fit_binwidth(fit, bernoulli), error = function(e) NULL)
  if (!is.matrix(design) || is.null(y) || is.null(binwidth) ||
      binwidth > basis$max_lag) return()
  columns <- if (unit$history == "") {
    colnames(basis$B)
  } else {
    paste0(unit$history, ":", colnames(basis$B))
  }
  design <- design[, columns, drop = FALSE]
  ordered <- order(rows$left)
  left <- rows$left[ordered]
  step <- which(abs(diff(left) - binwidth) <= 1e-9 * binwidth)
  # Epochs that touch: the first bin of an epoch sees none of the last's.
  if (!is.null(rows$epoch)) {
    step <- step[rows$epoch[ordered[step]] == rows$epoch[ordered[step + 1L]]]
  }
  after_event <- step[!is.na(y[ordered[step]]) & y[ordered[step]] > 0]
  next_row <- ordered[after_event + 1L]
  if (any(rowSums(abs(design[next_row, , drop = FALSE])) == 0)) {
    stop_arg(sprintf("`fit`'s one history term \"%s\" is not the history of its own counts (a bin after an event has a design row of 0): give that train's events as `history`, or a fit of the train's own history.",
                     unit$label))
  }
}

# Whether the simulated history enters the fit through other terms than its
# own (interactions with covariates, as `X + X:z`), which make its effect
# differ from bin to bin. A term that is not linear in the history's design
# (`I(X^2)`, a smooth of it) is refused by name: the simulation adds each
# event's effect to the linear predictor, which only a linear term allows.
self_interactions <- function(fit, unit) {
  design <- unit$design
  label <- unit$label
  model_terms <- if (inherits(fit, "gam")) fit$pterms else stats::terms(fit)
  factors <- attr(model_terms, "factors")
  for (smooth in fit$smooth) {
    if (design %in% c(smooth$term, smooth$by)) {
      stop_arg(sprintf("`fit` has the smooth `%s` of the history \"%s\", which cannot be simulated: only terms linear in the history's design can.",
                       smooth$label, label))
    }
  }
  if (!length(factors)) return(FALSE)
  variables <- rownames(factors)
  for (v in variables) {
    if (v != design && design %in% all.vars(str2lang(v))) {
      stop_arg(sprintf("`fit` has the term `%s` of the history \"%s\", which cannot be simulated: only terms linear in the history's design can.",
                       v, label))
    }
  }
  if (!(design %in% variables)) return(FALSE)
  with_design <- colnames(factors)[factors[design, ] > 0]
  !identical(with_design, design)
}

# A function of a block of bins (their rows of `data` and left edges) that
# gives the linear
# predictor there without the simulated history (`eta`) and, when that
# history interacts with other terms, its coefficients in each bin (`G`, a
# row per bin, a column per basis function): the change of the linear
# predictor when its design column rises by one, the rest held. Only the
# block's rows of `data` and designs are ever built, so memory is bounded by
# the block, not the simulation.
bin_predictor <- function(fit, units, self, basis, histories, data,
                          interacting, epochs) {
  basis_names <- colnames(basis$B)
  if (interacting) {
    unit <- units[[self]]
    own_columns <- if (unit$history == "") {
      basis_names
    } else {
      paste0(unit$history, ":", basis_names)
    }
  }
  linear_predictor <- function(newdata, bins) {
    eta <- tryCatch(fit_linear_parts(fit, newdata)$eta, error = function(e) {
      stop_arg(sprintf("`data` must hold every covariate of `fit`, one row per simulated bin: %s",
                       conditionMessage(e)))
    })
    bad <- which(is.na(eta) | eta == Inf)
    if (length(bad)) {
      stop_arg(sprintf("`data` must give `fit` finite covariates, but its linear predictor is %s in bin %d (row %d of `data`).",
                       format(eta[bad[1L]]), as.integer(bins[bad[1L]]),
                       as.integer(bins[bad[1L]])))
    }
    eta
  }
  function(bins, left) {
    newdata <- if (is.null(data)) {
      data.frame(.bin = bins)
    } else {
      block_rows(data, bins)
    }
    designs <- history_designs(units, basis, left, histories, epochs)
    for (d in names(designs)) newdata[[d]] <- designs[[d]]
    eta <- linear_predictor(newdata, bins)
    G <- NULL
    if (interacting) {
      G <- matrix(0, length(bins), length(basis_names))
      column <- match(own_columns, colnames(designs[[unit$design]]))
      for (j in seq_along(basis_names)) {
        probe <- newdata
        probe[[unit$design]][, column[j]] <- 1
        G[, j] <- linear_predictor(probe, bins) - eta
      }
    }
    list(eta = eta, G = G)
  }
}

# The rows `bins` of a data frame, column by column: `[.data.frame` would
# expand the row names of the whole frame at every block.
block_rows <- function(data, bins) {
  columns <- lapply(data, function(column) {
    if (length(dim(column)) == 2L) column[bins, , drop = FALSE] else column[bins]
  })
  structure(columns, names = names(data), class = "data.frame",
            row.names = c(NA_integer_, -length(bins)))
}

# Bins per block: the designs and the linear predictor of one block at a
# time, a few hundred bytes a bin, whatever the duration.
simulation_block_bins <- 65536L

# Threshold uniforms are drawn for this many bins at a time, a schedule
# fixed apart from the blocks so that the events do not depend on the block
# size.
uniform_chunk_bins <- 4096L

# Counts bin by bin, Poisson with mean exp(eta[k]) * binwidth, where each
# event adds the tabulated filter to the linear predictor of the later
# bins it reaches. A bin has an event when its mean exceeds a standard
# exponential, that is when eta[k] exceeds a threshold drawn beforehand,
# so the loop over the bins is one comparison for most of them; the count
# is then the inverse of the Poisson distribution at the same uniform.
#
# The bins go in blocks of `block_bins`: `predictor(bins)` gives a block's
# linear predictor (and the history's coefficients there when they vary),
# to which the events of earlier blocks still in reach are added first, in
# the order they happened, then the block's own events as they are drawn.
# Every bin thus receives the same additions in the same order as in one
# block, so the events are identical whatever the block size. `left_of(i)`
# gives the left edges of bins `i`, the very doubles the design was read at.
#
# With `link` (a binomial family), a bin has one event with probability
# linkinv(eta[k] + offset) and never more: the event happens when that
# probability exceeds a uniform, that is when eta[k] exceeds
# linkfun(uniform) - offset, as the link is increasing.
#
# With `theta`, the counts are negative binomial with mean
# exp(eta[k]) * binwidth and that theta: a bin has an event when its
# chance of none, (theta / (theta + mean))^theta, is below the uniform,
# that is when the mean exceeds theta * (uniform^(-1 / theta) - 1), and the
# count is the inverse of the negative binomial at the same uniform.
simulate_bins <- function(n_bins, binwidth, duration, predictor, basis, own,
                          max_events, block_bins = simulation_block_bins,
                          left_of = function(i) (i - 1) * binwidth,
                          link = NULL, offset = 0, theta = NULL) {
  B <- basis$B
  delta <- basis$delta
  filter_values <- as.vector(B %*% own)
  rows <- length(filter_values)
  # An event reaches the lags (0, support] with the grid row
  # floor(lag / delta + 0.5), the very doubles the design's kernel
  # compares and rounds.
  support <- (rows - 1) * delta
  # Bins after an event's bin that its filter may reach.
  ahead <- as.integer(ceiling(support / binwidth)) + 1L
  events <- double(1024L)
  n <- 0L
  drawn <- 0L
  chunk_first <- 1L
  chunk_uniform <- double(0)
  # The effect of an event at `t` on those of the bins `later` (global
  # indices; the block starts at bin `first`) that it reaches: their
  # positions in the block (`at`) and what it adds to their linear
  # predictor (`value`). The caller adds it in place.
  event_effect <- function(G, first, later, t) {
    lag <- left_of(later) - t
    inside <- lag <= support
    at <- later[inside] - first + 1L
    grid_row <- floor(lag[inside] / delta + 0.5) + 1
    list(at = at, value = if (is.null(G)) {
      filter_values[grid_row]
    } else {
      rowSums(B[grid_row, , drop = FALSE] * G[at, , drop = FALSE])
    })
  }
  for (first in seq.int(1L, n_bins, by = block_bins)) {
    last_bin <- min(n_bins, first + block_bins - 1L)
    part <- predictor(first:last_bin)
    eta <- part$eta
    G <- part$G
    # Earlier events whose reach extends into this block, oldest first.
    if (n > 0L) {
      carried <- n
      while (carried > 0L &&
             left_of(first) - events[carried] <= support) {
        carried <- carried - 1L
      }
      for (e in seq.int(carried + 1L, length.out = n - carried)) {
        t <- events[e]
        effect <- event_effect(G, first,
                               seq.int(first, min(last_bin, first + ahead)), t)
        eta[effect$at] <- eta[effect$at] + effect$value
      }
    }
    # The block's thresholds, a chunk's worth at a time: a chunk is drawn
    # when the loop reaches its first bin, as in one block.
    size <- last_bin - first + 1L
    threshold <- uniform <- double(size)
    i <- 1L
    while (i <= size) {
      if (first + i - 1L > drawn) {
        chunk_first <- drawn + 1L
        chunk_uniform <- stats::runif(min(uniform_chunk_bins, n_bins - drawn))
        drawn <- drawn + length(chunk_uniform)
      }
      segment <- i:min(size, drawn - first + 1L)
      from_chunk <- segment + (first - chunk_first)
      uniform[segment] <- chunk_uniform[from_chunk]
      threshold[segment] <- if (!is.null(theta)) {
        log(theta * expm1(-log(chunk_uniform[from_chunk]) / theta)) -
          log(binwidth)
      } else if (is.null(link)) {
        log(-log(chunk_uniform[from_chunk])) - log(binwidth)
      } else {
        link$linkfun(chunk_uniform[from_chunk]) - offset
      }
      for (j in segment) {
        if (!(eta[j] > threshold[j])) next
        k <- first + j - 1L
        count <- if (is.null(link)) {
          bin_count(uniform[j], exp(eta[j]) * binwidth, theta)
        } else {
          1
        }
        if (!is.finite(count) || n + count > max_events) {
          stop_arg("The process drew more than `max_events` events; is the filter explosive?")
        }
        left_k <- left_of(k)
        upper <- if (k < n_bins) left_of(k + 1L) else duration
        times <- left_k + binwidth * stats::runif(count)
        # Rounding may carry a time to the next bin's edge.
        times[times >= upper] <- left_k
        if (count > 1) times <- sort.int(times, method = "radix")
        while (n + count > length(events)) events <- c(events, double(length(events)))
        events[n + seq_len(count)] <- times
        n <- n + count
        last <- min(last_bin, k + ahead)
        if (last > k) {
          for (t in times) {
            effect <- event_effect(G, first, (k + 1L):last, t)
            eta[effect$at] <- eta[effect$at] + effect$value
          }
        }
      }
      i <- segment[length(segment)] + 1L
    }
  }
  events[seq_len(n)]
}

# The count of a bin that has an event: the inverse of the Poisson
# distribution at the bin's uniform (of the negative binomial with `theta`,
# when given), at least 1. A mean past every double (a rate that ran away)
# gives Inf, where qpois() would warn and give NaN.
bin_count <- function(uniform, mean, theta = NULL) {
  if (!(mean < Inf)) return(Inf)
  if (!is.null(theta)) {
    return(max(1, stats::qnbinom(uniform, size = theta, mu = mean)))
  }
  max(1, stats::qpois(uniform, mean))
}

# The width of the fit's bins, from its offset log(binwidth); the data's
# own `binwidth` column when it agrees, so that the bins' edges are the
# very doubles bin_events() gave.
#
# A binomial fit needs no offset: without one, the width is its data's
# `binwidth` column.
fit_binwidth <- function(fit, bernoulli = FALSE) {
  offset <- fit$offset
  # Whether the fit has an offset is read from its formula and call, not
  # from its values: bins 1 unit wide (days in days) have log(1) = 0 in
  # every row, and gam keeps an offset of 0s for a fit without one.
  if (!fit_has_offset(fit) || !is.numeric(offset) || !length(offset)) {
    column <- fit_data_by_call(fit)$binwidth
    if (bernoulli && is.numeric(column) && length(column) &&
        all(column == column[1L]) && is.finite(column[1L]) &&
        column[1L] > 0) {
      return(column[1L])
    }
    stop_arg(if (bernoulli) {
      "`fit` must have the offset log(binwidth) of its bins, or data with their column `binwidth`."
    } else {
      "`fit` must have the offset log(binwidth) of its bins."
    })
  }
  width <- exp(offset)
  if (max(width) - min(width) > 1e-9 * max(width)) {
    stop_arg("`fit` must be made on bins of one width to be simulated bin by bin, but its offset varies (rows merged by compress_rows(), or of several widths): refit it on the rows of bin_events().")
  }
  column <- fit_data_by_call(fit)$binwidth
  if (is.numeric(column) && length(column) &&
      all(abs(column - width[1L]) <= 1e-9 * width[1L])) {
    return(column[1L])
  }
  # exp(log(w)) may differ from w in the last bit.
  as.numeric(format(width[1L], digits = 15L))
}

fit_has_offset <- function(fit) {
  model_formula <- stats::formula(fit)
  length(offset_calls(model_formula[[length(model_formula)]])) > 0L ||
    !is.null(fit$call$offset)
}

# Index of the simulated unit.
simulated_unit <- function(units, term) {
  labels <- unit_labels(units)
  if (is.null(term)) {
    if (length(units) == 1L) return(1L)
    stop_arg(sprintf("`term` must name the simulated history among %s.",
                     paste0("\"", labels, "\"", collapse = ", ")))
  }
  if (!is.character(term) || length(term) != 1L || is.na(term)) {
    stop_arg("`term` must be a single non-empty string.")
  }
  hit <- find_unit(units, term)
  if (hit == 0L) {
    stop_arg(sprintf("`term` \"%s\" is none of the fit's history terms (%s).",
                     term, paste0("\"", labels, "\"", collapse = ", ")))
  }
  hit
}

# The event times of every unit but `self`, by unit index, from `history`:
# a named list (or a single vector when one other unit needs it).
given_histories <- function(units, self, history) {
  needed <- setdiff(seq_along(units), self)
  if (!length(needed)) {
    if (!is.null(history)) {
      stop_arg("`history` goes with a fit of several history terms only.")
    }
    return(vector("list", length(units)))
  }
  labels <- unit_labels(units)
  if (is.numeric(history) && length(needed) == 1L) {
    history <- stats::setNames(list(history), labels[needed])
  }
  named_histories(units, history, needed,
                  sprintf("`history` must be a named list of the event times of %s.",
                          paste0("\"", labels[needed], "\"", collapse = ", ")),
                  others = if (self == 0L) "" else "other ")
}
