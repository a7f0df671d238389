#' The fitted filter on the lag grid, with pointwise bands
#'
#' Maps the coefficients of one history term of a fitted model back to the
#' filter they stand for: the estimate `B %*% beta` on `basis$lags`, its
#' standard error `sqrt(diag(B %*% V %*% t(B)))` and the pointwise
#' normal-theory band at `level`. Works with any fit that has `coef()` and
#' `vcov()` methods, such as [glm()], `mgcv::gam()` and `mgcv::bam()`; for
#' mgcv fits `vcov()` is the Bayesian posterior covariance, whose bands
#' account for the smoothing penalty.
#'
#' With binned counts and the design at the bins' left edges (see
#' [bin_events()]), an event read at grid lag `delta * r` from a left edge
#' lies at lags from about `delta * r` to `(r + 1) * delta` over the bin
#' whose count it explains, so the estimate at grid lag `delta * r` stands
#' for the filter around `(r + 1/2) * delta`. Compare it with a true
#' filter there (as the vignette does), or use bins short against the
#' filter's features.
#'
#' The filter is on the scale of the linear predictor: for a Poisson model
#' with a log link, `exp(estimate)` is the factor by which an event at that
#' lag multiplies the intensity.
#'
#' @section Continuous-process terms:
#' A term built with `history_matrix(..., type = "continuous")` is known as
#' such from its design's mark (see [history_matrix()]); where the mark is
#' lost (a design multiplied by a matrix, say), give `type = "continuous"`.
#' Each entry of such a design is the left-end
#' Riemann sum `delta * sum_r B[r, ] * x_r`, where `x_r` is the covariate
#' over the lag cell from `delta * r` to `(r + 1) * delta` before the point:
#' with observations every `delta`, the value observed `1 + r` steps before
#' it (a row never uses its own value). The estimate at grid lag
#' `delta * r` is therefore the filter, per unit of the covariate and per
#' unit of lag, and `delta * estimate` is the change of the linear
#' predictor when the covariate is one unit higher over that lag cell only
#' (with `delta = 1`, as for daily data on a scale of days, the two are the
#' same).
#'
#' @section Cumulative and overall effects:
#' With `cumulative = TRUE` (continuous-process terms only), row `r` holds
#' the cumulative effect up to grid lag `delta * r`:
#' `delta * sum(estimate[0..r])`, the change of the linear predictor when
#' the covariate is one unit higher over the lag cells `0, ..., r`, that is
#' over the lags from 0 to `(r + 1) * delta`. Its standard error is
#' `sqrt(diag(A %*% B %*% V %*% t(B) %*% t(A)))`, with `A` the matrix that
#' sums the grid rows up to each one and multiplies by `delta`. The last row
#' is the *overall effect*: the change of the linear predictor per unit of
#' the covariate sustained over the whole support (the observations 1 to
#' `nrow(basis$B)` grid steps before the point). It does not depend on
#' `cumulative`: every continuous-process curve carries it in its attribute
#' `overall`, and `print()` reports it with its band. The covariate's
#' effect is linear, so a change of `d` units shifts the linear predictor by
#' `d` times these; [exposure_effect()] gives them for chosen levels and, for
#' a log link, as ratios of the mean response.
#'
#' A point-process term refuses `cumulative = TRUE`. Its filter is already
#' the effect of one event at each lag, and events have no level that could
#' be held one unit higher over the lags, as a covariate's can: the running
#' sum of the filter over the grid rows would be the effect of a regular
#' train with one event in every grid cell, a quantity that grows as the
#' grid step shrinks. (The integral, `delta * sum(estimate)` with half
#' weights on the first and last grid rows, is the mean change of the
#' linear predictor per unit increase of a stationary event rate; compute
#' it from the curve if you need it.)
#'
#' @section Checking the basis:
#' A design from [history_matrix()] or [history_columns()] records its
#' basis. When the fit's design of `term` carries that mark (in the fit's
#' model frame, its data, or where its formula was written), a `basis`
#' that differs from it in kind, end, grid or functions is an error, since
#' the coefficients would be mapped to the wrong lags.
#'
#' @section Unsupported lags:
#' The data say something about the filter at grid lag `delta * r` only if
#' some event of the fitted train follows an event of the history at that
#' lag (as the design's kernel reads lags: `0 < t - e <= max_lag`, grid row
#' `floor((t - e) / delta + 0.5)`). Where no such pair exists the data show
#' only that the filter is low there, as with a hard refractory period, or
#' a gap the events never span (no eruption of a geyser within 40 minutes
#' of the last); the estimate there is driven by the penalty and its band
#' can reach 1e6. Given the history's event times, `filter_curve()` adds
#' the logical column `supported`, `FALSE` at those grid rows, found from
#' the fit's rows with a count above 0 at their `left` (bins) or `point`
#' (event pieces) times. On trials (rows of [bin_events()] or
#' [event_pieces()] with `epochs`, which carry the columns `epoch` and
#' `time`) a pair counts only within one epoch, from the epoch's start on,
#' as the design of trials reads the history: a lag reached only across the
#' boundary of two trials is unsupported. `print()` names the unsupported
#' lags and `plot()` shades them instead of drawing their band.
#'
#' @section Selecting the term:
#' `term` names a design matrix of the model formula, as `X` in
#' `count ~ X + ...`, or one history of a [history_matrix()] of several.
#' glm and mgcv name the coefficients of a matrix term `X` by its column
#' names: `Xb1`, `Xb2`, ... for one history, `Xself:b1`, ...,
#' `Xother:b1`, ... for a named list of them. Each coefficient belongs to
#' the longest term of the model's formula (from `terms(fit)`) whose name
#' it starts with, so `"X"` never takes the coefficients of a term `X2`.
#' The term `"X"` selects all the coefficients of `X`; the history `"self"`
#' (or `"Xself"`) selects the coefficients `Xself:b1`, `Xself:b2`, ....
#' The selection must hold exactly one coefficient per basis column: a
#' `term` that matches none, or a design of several histories, or a term
#' built with a basis of more or fewer functions than `basis`, is an error.
#' For a fit without `terms()`, `term` is taken as the name of a design.
#'
#' @param fit A fitted model with `coef()` and `vcov()` methods.
#' @param basis The [lag_basis()] the design of the term was built with.
#' @param term The name of the term (see Selecting the term).
#' @param level Confidence level of the pointwise band, between 0 and 1.
#' @param cumulative `FALSE` for the lag-response (the filter at each grid
#'   lag), `TRUE` for the cumulative effect up to each grid lag; see
#'   Cumulative and overall effects. Continuous-process terms only.
#' @param type The kind of history the term's design was built from, as in
#'   [history_matrix()]: `"point"` (event times) or `"continuous"` (a
#'   covariate). It sets what the curve means, the overall effect and the
#'   default label of its plot. By default it is taken from the design's
#'   mark, or is `"point"` for a design without one; a `type` given against
#'   the mark is an error.
#' @param history Optional: the event times of the term's history
#'   (point-process terms), to mark the lags the data cannot estimate (see
#'   Unsupported lags).
#' @return A data frame of class `kelmora_filter_curve` with the columns
#'   `lag`, `estimate`, `se`, `lower` and `upper`, and with `history` the
#'   column `supported`, one row per grid lag. Its
#'   attributes hold `level`, `term`, `type`, `cumulative`, the grid step
#'   `delta` and, for a continuous-process term, `overall`: the overall
#'   effect's `estimate`, `se`, `lower` and `upper`.
#' @examples
#' set.seed(3)
#' spikes <- simulate_point_process(duration = 200, baseline = log(20))
#' bins <- bin_events(spikes, binwidth = 0.002, from = 0, to = 200)
#' basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 5)
#' X <- history_matrix(bins$left, basis, spikes)
#' fit <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'            data = bins)
#' curve <- filter_curve(fit, basis, "X")
#' head(curve)
#' plot(curve, truth = function(lag) 0 * lag)
#'
#' # A covariate observed daily, acting over the 1 to 6 days before.
#' set.seed(4)
#' day <- 1:400
#' x <- as.vector(stats::filter(rnorm(400), 0.8, method = "recursive"))
#' daily <- lag_basis(max_lag = 5, delta = 1, df = 4)
#' S <- history_matrix(day, daily, x, type = "continuous")
#' y <- rpois(400, exp(1 + drop(S %*% c(0.2, 0.1, 0.05, 0))))
#' keep <- day > nrow(daily$B)    # rows whose window reaches before day 1
#' daily_fit <- glm(y ~ S, family = poisson, subset = keep)
#' cumulative <- filter_curve(daily_fit, daily, "S", cumulative = TRUE,
#'                            type = "continuous")
#' cumulative
#' plot(cumulative)
#' @export
filter_curve <- function(fit, basis, term, level = 0.95, cumulative = FALSE,
                         type = c("point", "continuous"), history = NULL) {
  check_lag_basis(basis)
  given_type <- if (missing(type)) {
    NULL
  } else {
    check_choice(type, c("point", "continuous"), "type")
  }
  check_flag(cumulative, "cumulative")
  term_fit <- fit_term(fit, basis, term, level)
  type <- design_type(fit, term_fit$design, basis, given_type)
  if (cumulative && type == "point") {
    stop_arg(paste(
      "`cumulative = TRUE` needs a continuous-process term",
      "(`type = \"continuous\"`): a point-process filter is the effect of",
      "one event, and a point process has no level held over the lags."))
  }
  curve <- term_curve(basis, term_fit, term, level, type, cumulative)
  if (!is.null(history)) {
    if (type != "point") {
      stop_arg("`history` goes with a point-process term only: it marks the lags that no pair of events reaches.")
    }
    check_numeric_vector(history, "history")
    check_ascending(history, "history")
    events <- fit_event_times(fit)
    curve$supported <- supported_lags(basis, events$times,
                                      as.double(history), events$starts)
  }
  curve
}

# The times of the fit's rows with a count above 0: their `left` (bins) or
# `point` (event pieces), from the data the fit was made on, with the start
# of each one's epoch (-Inf for rows of one recording): the design reads,
# for a row of an epoch, only the history from that epoch's start on.
fit_event_times <- function(fit) {
  data <- fit_data_by_call(fit)
  y <- if (is.list(fit)) fit_own_response(fit) else NULL
  column <- intersect(c("left", "point"), names(data))
  if (is.null(data) || !length(column) || !is.numeric(y) ||
      !is.null(attr(data, "merged_rows"))) {
    stop_arg("`history` needs a fit on unmerged rows of bin_events() or event_pieces() (a column `left` or `point`) that keeps its response.")
  }
  times <- data[[column[1L]]]
  starts <- data_epoch_starts(data, times)
  if (length(y) != nrow(data)) {
    # A fit on some of the rows (`subset`, NA handling) names its responses
    # by the rows of the data.
    rows <- match(names(y), rownames(data))
    if (is.null(names(y)) || anyNA(rows)) {
      stop_arg("`history` needs the fit's rows: the data it was made on have other rows than its response.")
    }
    times <- times[rows]
    starts <- starts[rows]
  }
  event <- as.vector(y) > 0
  list(times = as.double(times[event]), starts = starts[event])
}

# The start of the epoch of each row of `data` (rows of bin_events() or
# event_pieces() with `epochs`: a column `epoch`, and `time`, the time since
# the epoch's start), -Inf without epochs. A bin's left edge less its
# `time` is the epoch's start exactly at the epoch's first bin (time 0,
# the epoch's start itself); pieces have no row at the start, and the
# smallest difference over the epoch's rows stands for it, to rounding. All
# the rows of the data are read, so a fit on a subset of them still sees
# where its epochs start.
data_epoch_starts <- function(data, times) {
  epoch <- data[["epoch"]]
  since <- data[["time"]]
  if (is.null(epoch) || !is.numeric(since) || anyNA(epoch)) {
    return(rep(-Inf, length(times)))
  }
  group <- match(epoch, unique(epoch))
  start <- as.double(times) - since
  at_start <- since == 0
  first <- vapply(split(seq_along(times), group), function(rows) {
    exact <- rows[at_start[rows]]
    if (length(exact)) min(times[exact]) else min(start[rows])
  }, 0)
  unname(first[group])
}

# For each grid row of `basis`, whether some pair of an event time and an
# earlier event of `history` reaches it, with the lag and its grid row
# computed as the filter kernel computes them: lags 0 < t - e <= max_lag,
# grid row floor((t - e) / delta + 0.5). With `starts`, the start of each
# time's epoch, only the history events from that start on pair with it,
# as the design of trials reads them.
supported_lags <- function(basis, times, history,
                           starts = rep(-Inf, length(times))) {
  rows <- nrow(basis$B)
  reached <- logical(rows)
  support <- (rows - 1L) * basis$delta
  # The latest history event before each time, then those before it, one
  # step back at a time until every time's lags exceed the support or its
  # history leaves the time's epoch.
  last <- findInterval(times, history, left.open = TRUE)
  in_epoch <- function(open) {
    open <- open[last[open] > 0L]
    open[history[last[open]] >= starts[open]]
  }
  open <- in_epoch(seq_along(times))
  while (length(open)) {
    lag <- times[open] - history[last[open]]
    within <- lag <= support
    row <- floor(lag[within] / basis$delta + 0.5)
    reached[unique(row[row < rows]) + 1L] <- TRUE
    last[open] <- last[open] - 1L
    open <- in_epoch(open[within])
  }
  reached
}

# The curve of a term from its coefficients and their covariance
# (`term_fit`, as fit_term() gives them): the filter, or its cumulative
# effect, on the lag grid with standard errors and the band.
term_curve <- function(basis, term_fit, term, level, type = "point",
                       cumulative = FALSE) {
  B <- basis$B
  weights <- if (cumulative) {
    # Row r: delta times the sum of the grid rows 0..r, the weights a
    # covariate raised by one over the lag cells 0..r receives.
    matrix(basis$delta * apply(B, 2L, cumsum), nrow(B))
  } else {
    B
  }
  curve <- combination_band(weights, term_fit)
  structure(data.frame(lag = basis$lags, curve),
            class = c("kelmora_filter_curve", "data.frame"), level = level,
            term = term, type = type, cumulative = cumulative,
            delta = basis$delta,
            overall = if (type == "continuous") overall_effect(basis, term_fit))
}

# The coefficients of `term` in `fit` and their covariance, in the order of
# the basis columns, with the normal quantile of the band at `level`.
fit_term <- function(fit, basis, term, level) {
  if (!is.character(term) || length(term) != 1L || is.na(term) ||
      term == "") {
    stop_arg("`term` must be a single non-empty string.")
  }
  if (!(is.numeric(level) && length(level) == 1L && is.finite(level) &&
        level > 0 && level < 1)) {
    stop_arg("`level` must be a single number between 0 and 1.")
  }
  beta <- tryCatch(stats::coef(fit), error = function(e) NULL)
  V <- tryCatch(stats::vcov(fit), error = function(e) NULL)
  coefficient_names <- names(beta)
  if (!is.numeric(beta) || !is.matrix(V) ||
      !identical(dim(V), rep(length(beta), 2L))) {
    stop_arg("`fit` must be a fitted model with coef() and vcov() methods.")
  }
  if (is.null(coefficient_names)) {
    stop_arg("`fit` must have named coefficients.")
  }
  basis_names <- colnames(basis$B)
  designs <- model_designs(fit)
  chosen <- term_coefficients(coefficient_names, term, basis_names, designs)
  design <- coefficient_owners(coefficient_names[chosen],
                               union(designs, term))$design[1L]
  V <- V[chosen, chosen, drop = FALSE]
  beta <- beta[chosen]
  if (anyNA(beta)) {
    stop_arg(sprintf("`fit` has NA coefficients in term `%s` (aliased columns).", term))
  }
  list(beta = beta, V = V, z = stats::qnorm((1 + level) / 2),
       design = design)
}

# Each row of `weights` times the term's coefficients, with its standard
# error from their covariance, sqrt(diag(W %*% V %*% t(W))), and the band.
combination_band <- function(weights, term_fit) {
  estimate <- as.vector(weights %*% term_fit$beta)
  se <- sqrt(pmax(rowSums((weights %*% term_fit$V) * weights), 0))
  data.frame(estimate = estimate, se = se,
             lower = estimate - term_fit$z * se,
             upper = estimate + term_fit$z * se)
}

# The change of the linear predictor when a continuous covariate is raised
# by one over the whole support: every grid row weighs the covariate over
# one lag cell with the factor delta.
overall_effect <- function(basis, term_fit) {
  weights <- matrix(basis$delta * colSums(basis$B), 1L)
  unlist(combination_band(weights, term_fit))
}

check_flag <- function(x, arg) {
  if (!(is.logical(x) && length(x) == 1L && !is.na(x))) {
    stop_arg(sprintf("`%s` must be TRUE or FALSE.", arg))
  }
}

# Index of the coefficient of each basis column in `coefficient_names`.
# Every coefficient is first assigned to the longest design matrix of the
# model whose name it starts with, so that term "X" never takes the
# columns of a design "X2" nor leaves some of its own columns out; the
# term's coefficients must then be exactly one per basis column.
term_coefficients <- function(coefficient_names, term, basis_names,
                              designs) {
  owned <- coefficient_owners(coefficient_names, designs)
  by_history <- which(owned$history == term |
                        paste0(owned$design, owned$history) == term)
  chosen <- if (term %in% designs || !length(by_history)) {
    # A design the model does not name (a fit without terms()) is found by
    # its name as a prefix.
    which(coefficient_owners(coefficient_names,
                             union(designs, term))$design == term)
  } else {
    by_history
  }
  columns <- owned$column[chosen]
  if (length(chosen) == length(basis_names) &&
      setequal(columns, basis_names) && !anyDuplicated(columns)) {
    return(chosen[match(basis_names, columns)])
  }
  stop_arg(sprintf(
    "`term` \"%s\" must match one coefficient per basis column (%d: %s), but matches %d; the coefficients are %s.",
    term, length(basis_names),
    paste0(term, utils::head(basis_names, 2L), collapse = ", "),
    length(chosen), paste(utils::head(coefficient_names, 6L), collapse = ", ")))
}

# For each coefficient name, the design it belongs to (the longest of
# `designs` it starts with, followed by a column name `bk` or by
# `<history>:bk`), the history within it ("" for none) and the column.
coefficient_owners <- function(coefficient_names, designs) {
  n <- length(coefficient_names)
  design <- history <- rep(NA_character_, n)
  column <- rep(NA_character_, n)
  has_column <- grepl("b[0-9]+$", coefficient_names, perl = TRUE)
  column[has_column] <- sub("^.*?(b[0-9]+)$", "\\1",
                            coefficient_names[has_column], perl = TRUE)
  for (d in designs[order(nchar(designs))]) {
    rest <- substring(coefficient_names, nchar(d) + 1L)
    plain <- has_column & rest == column
    named <- has_column & endsWith(rest, paste0(":", column)) &
      nchar(rest) > nchar(column) + 1L
    mine <- startsWith(coefficient_names, d) & (plain | named)
    design[mine] <- d
    history[mine & plain] <- ""
    history[mine & named] <- substr(rest, 1L, nchar(rest) - nchar(column) - 1L)[mine & named]
  }
  list(design = design, history = history, column = column)
}

# The names of the model's terms, which name its design matrices; none for
# a fit without terms().
model_designs <- function(fit) {
  model_terms <- tryCatch(stats::terms(fit), error = function(e) NULL)
  labels <- attr(model_terms, "term.labels")
  if (is.character(labels)) labels else character(0)
}

#' @rdname filter_curve
#' @param x A `kelmora_filter_curve`.
#' @param truth Optional true filter to overlay: a function of the lag, or
#'   a numeric vector with one value per lag.
#' @param xlab,ylab,main Axis labels and title. By default `ylab` follows
#'   the term: `"filter (log intensity)"` for a point-process term,
#'   `"effect on the linear predictor per unit of <term>"` for a
#'   continuous-process one, prefixed by `"cumulative"` for a cumulative
#'   curve; `xlab` is `"lag"`, and for a cumulative curve
#'   `"lags from 0 up to"`.
#' @param legend_position Where the legend goes: `"auto"` (the default), a
#'   corner of the panel that no part of the curve, its band or the truth
#'   reaches, the vertical axis raised to make room at the top when every
#'   corner is taken (unless `ylim` is given); a position as in
#'   [graphics::legend()]; or `NULL` for none.
#' @param ylim Range of the vertical axis; by default that of what is
#'   drawn: the band and estimate of the supported lags and the truth.
#' @param ... Further arguments to [graphics::plot.default()] (`plot()`) or
#'   [print.data.frame()] (`print()`).
#' @details `plot()` draws the estimate with its band against the lags;
#'   a supported lag between unsupported ones is drawn as a point with its
#'   interval. A cumulative curve is drawn against the end of the lags it
#'   covers, `(r + 1) * delta` for row `r`, from 0 (no lag, no effect) on.
#'   It returns `x` invisibly.
#' @export
plot.kelmora_filter_curve <- function(x, truth = NULL,
                                      xlab = if (cumulative) "lags from 0 up to" else "lag",
                                      ylab = curve_label(x),
                                      main = NULL,
                                      legend_position = "auto",
                                      ylim = NULL, ...) {
  cumulative <- isTRUE(attr(x, "cumulative"))
  true_values <- NULL
  if (is.function(truth)) {
    true_values <- truth(x$lag)
  } else if (!is.null(truth)) {
    true_values <- truth
  }
  if (!is.null(true_values) &&
      !(is.numeric(true_values) && length(true_values) == nrow(x))) {
    stop_arg("`truth` must be a function of the lag or a numeric vector with one value per lag.")
  }
  level <- attr(x, "level")
  delta <- attr(x, "delta")
  if (!is.numeric(delta) || length(delta) != 1L) delta <- 0
  unsupported <- if (is.logical(x$supported)) !x$supported else
    logical(nrow(x))
  # The band and estimate of the lags the data do not reach are not drawn
  # (nor do they set the axis), their stretch of lags is shaded instead.
  bands <- x[c("estimate", "lower", "upper")]
  bands[unsupported, ] <- NA
  at <- x$lag
  if (cumulative) {
    # Row r covers the lags 0 to (r + 1) delta; over no lag the effect is
    # 0 exactly.
    at <- c(0, x$lag + delta)
    bands <- rbind(data.frame(estimate = 0, lower = 0, upper = 0), bands)
    if (!is.null(true_values)) true_values <- c(0, true_values)
    unsupported <- c(FALSE, unsupported)
  }
  legend_text <- c("estimate", sprintf("%g%% pointwise band", 100 * level))
  legend_style <- list(lty = c(1, NA), lwd = c(2, NA), pch = c(NA, 15),
                       col = c("black", "grey85"))
  if (any(unsupported)) {
    legend_text <- c(legend_text, "not identified (no pair of events)")
    legend_style <- Map(c, legend_style, list(NA, NA, 15, "mistyrose"))
  }
  if (!is.null(true_values)) {
    legend_text <- c(legend_text, "truth")
    legend_style <- Map(c, legend_style, list(2, 2, NA, "firebrick"))
  }
  legend <- if (!is.null(legend_position)) {
    list(position = legend_position, text = legend_text, style = legend_style)
  }
  shade <- if (any(unsupported)) function() {
    usr <- graphics::par("usr")
    graphics::rect(at[unsupported] - delta / 2, usr[3L],
                   at[unsupported] + delta / 2, usr[4L], col = "mistyrose",
                   border = NA)
  }
  placed <- band_plot(at, bands, xlab, ylab, main, ylim, true_values, 0,
                      legend = legend, underlay = shade, ...)
  if (!is.null(true_values)) {
    graphics::lines(at, true_values, lwd = 2, lty = 2, col = "firebrick")
  }
  if (!is.null(legend)) {
    graphics::legend(placed, legend = legend_text,
                     lty = legend_style$lty, lwd = legend_style$lwd,
                     pch = legend_style$pch, col = legend_style$col,
                     pt.cex = 2, bty = "o", box.col = NA,
                     bg = grDevices::adjustcolor("white", alpha.f = 0.85))
    # The legend's background covers the frame where it meets it.
    graphics::box()
  }
  invisible(x)
}

# The estimate of `bands` (columns estimate, lower, upper) against `x`, on
# its band, with a dotted line at `null`; the vertical axis spans what is
# drawn (the band and estimate where not NA, and `extra`) unless `ylim` is
# given; `underlay` draws under the band. With `legend` (its position,
# text and style), the position it takes is returned: for "auto", a corner
# where no drawn value lies, the axis raised beforehand when no corner is
# free.
band_plot <- function(x, bands, xlab, ylab, main, ylim, extra, null,
                      legend = NULL, underlay = NULL, ...) {
  own_axis <- is.null(ylim)
  if (own_axis) {
    ylim <- range(bands$lower, bands$upper, bands$estimate, extra,
                  finite = TRUE)
    if (!all(is.finite(ylim))) ylim <- c(-1, 1)
  }
  xlim <- list(...)$xlim
  if (is.null(xlim)) xlim <- range(x, finite = TRUE)
  # What is drawn, as vertical stretches at each x: the band from its lower
  # to its upper value, and the points of the estimate and of `extra`.
  drawn <- list(x = c(x, x, if (length(extra)) x),
                low = c(bands$lower, bands$estimate, extra),
                high = c(bands$upper, bands$estimate, extra))
  auto <- !is.null(legend) && identical(legend$position, "auto")
  # The axis the user gives is kept: the legend then takes the best corner.
  if (auto && own_axis) ylim <- legend_room(legend, drawn, xlim, ylim)
  graphics::plot(x, bands$estimate, type = "n", xlab = xlab, ylab = ylab,
                 main = main, ylim = ylim, ...)
  if (!is.null(underlay)) underlay()
  graphics::abline(h = null, col = "grey50", lty = 3)
  band_layers(x, bands)
  if (is.null(legend)) return(invisible(NULL))
  if (!auto) return(legend$position)
  free_corner(legend, drawn)
}

# The band and the estimate: one polygon and one line per stretch of
# values without NA, a point with its interval where a stretch is one
# value long (neither a polygon nor a line would show it).
band_layers <- function(x, bands) {
  shown <- !is.na(bands$lower) & !is.na(bands$upper)
  runs <- rle(shown)
  ends <- cumsum(runs$lengths)
  for (r in which(runs$values)) {
    i <- (ends[r] - runs$lengths[r] + 1L):ends[r]
    if (length(i) == 1L) {
      graphics::segments(x[i], bands$lower[i], x[i], bands$upper[i],
                         col = "grey70", lwd = 6, lend = "butt")
      graphics::points(x[i], bands$estimate[i], pch = 19, cex = 0.9)
    } else {
      graphics::polygon(c(x[i], rev(x[i])),
                        c(bands$lower[i], rev(bands$upper[i])),
                        col = "grey85", border = NA)
    }
  }
  graphics::lines(x, bands$estimate, lwd = 2)
}

legend_corners <- c("topright", "topleft", "bottomright", "bottomleft")

# The legend's box at each corner of the current plot, in user coordinates
# (as graphics::legend() places it).
legend_boxes <- function(legend) {
  lapply(stats::setNames(legend_corners, legend_corners), function(corner) {
    graphics::legend(corner, legend = legend$text, lty = legend$style$lty,
                     lwd = legend$style$lwd, pch = legend$style$pch,
                     pt.cex = 2, bty = "n", plot = FALSE)$rect
  })
}

# Whether anything drawn meets `box` (a legend's rect), with a margin of a
# hundredth of the axes: a drawn stretch from `low` to `high` at an x
# within the box's width that overlaps its height.
box_hits <- function(box, drawn) {
  usr <- graphics::par("usr")
  pad_x <- 0.01 * diff(usr[1:2])
  pad_y <- 0.01 * diff(usr[3:4])
  ok <- is.finite(drawn$x) & is.finite(drawn$low) & is.finite(drawn$high)
  any(ok & drawn$x >= box$left - pad_x & drawn$x <= box$left + box$w + pad_x &
        drawn$low <= box$top + pad_y & drawn$high >= box$top - box$h - pad_y)
}

# The first corner of the current plot whose legend box holds no drawn
# value; the top right one when every corner is taken.
free_corner <- function(legend, drawn) {
  boxes <- legend_boxes(legend)
  for (corner in legend_corners) {
    if (!box_hits(boxes[[corner]], drawn)) return(corner)
  }
  "topright"
}

# The vertical range that leaves a corner free for the legend: `ylim` when
# a corner is free on it, else raised at the top by the legend's height.
# The legend is measured on a panel of these axes, opened and discarded
# before anything is drawn (its size in user units follows the axes).
legend_room <- function(legend, drawn, xlim, ylim) {
  measure <- function(ylim) {
    graphics::plot.window(xlim, ylim)
    boxes <- legend_boxes(legend)
    list(free = !all(vapply(boxes, box_hits, NA, drawn)),
         share = boxes$topright$h / diff(graphics::par("usr")[3:4]))
  }
  # plot.window() on the frame that plot() will open: measured on the
  # panel's own size, then that frame is left for plot() to use.
  graphics::plot.new()
  on.exit(graphics::par(new = TRUE))
  first <- measure(ylim)
  if (first$free) return(ylim)
  # A legend of height h in a range of R + extra must leave the top
  # h * (R + extra) / R' free, R' the axis range with its 4% margins:
  # raise the top by share / (1 - share) of the range, and a little more.
  share <- min(first$share * 1.1, 0.6)
  ylim + c(0, diff(ylim) * 1.08 * share / (1 - share))
}

# The stretches of `lag` where `which` holds, as "a to b, c".
lag_ranges <- function(lag, which, digits) {
  runs <- rle(which)
  ends <- cumsum(runs$lengths)
  pieces <- vapply(which(runs$values), function(r) {
    first <- lag[ends[r] - runs$lengths[r] + 1L]
    last <- lag[ends[r]]
    if (runs$lengths[r] == 1L) format(first, digits = digits) else
      paste(format(first, digits = digits), "to", format(last, digits = digits))
  }, "")
  paste(pieces, collapse = ", ")
}

# What a curve's estimate measures, as the label of its axis.
curve_label <- function(x) {
  if (!identical(attr(x, "type"), "continuous")) {
    return("filter (log intensity)")
  }
  paste0(if (isTRUE(attr(x, "cumulative"))) "cumulative ",
         "effect on the linear predictor per unit of ", attr(x, "term"))
}

#' @rdname filter_curve
#' @param digits Significant digits of the printed numbers.
#' @export
print.kelmora_filter_curve <- function(x, digits = 4L, ...) {
  level <- attr(x, "level")
  term <- attr(x, "term")
  if (is.null(level) || is.null(term)) return(NextMethod())
  band <- sprintf("%g%% pointwise band", 100 * level)
  continuous <- identical(attr(x, "type"), "continuous")
  cat(if (!continuous) {
    sprintf("Filter of the point-process term `%s` (linear predictor, log intensity for a log link), %s:\n",
            term, band)
  } else if (isTRUE(attr(x, "cumulative"))) {
    sprintf("Cumulative effect of `%s` over the lags from 0 up to `up_to` (the row at grid lag `lag` sums the lag cells up to it, each one `delta` long), on the linear predictor per unit of `%s`, %s:\n",
            term, term, band)
  } else {
    sprintf("Lag-response of `%s`, on the linear predictor per unit of `%s` and of lag, %s:\n",
            term, term, band)
  })
  table <- structure(x, class = "data.frame")
  if (isTRUE(attr(x, "cumulative"))) {
    table <- data.frame(table["lag"], up_to = x$lag + attr(x, "delta"),
                        table[setdiff(names(table), "lag")])
  }
  print(table, digits = digits, ...)
  if (is.logical(x$supported) && !all(x$supported)) {
    cat(sprintf("Not identified at the lags %s: no event follows an event of the history at those lags, so the estimate and band there come from the penalty and the basis (where such pairs could occur, their absence says only that the filter is low).\n",
                lag_ranges(x$lag, !x$supported, digits)))
  }
  overall <- attr(x, "overall")
  if (continuous && !is.null(overall)) {
    cat(sprintf("Overall effect of one unit of `%s` over the whole support: %s (%g%% band %s to %s)\n",
                term, format(overall[["estimate"]], digits = digits),
                100 * level, format(overall[["lower"]], digits = digits),
                format(overall[["upper"]], digits = digits)))
  }
  invisible(x)
}
