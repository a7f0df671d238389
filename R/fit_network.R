#' Fit the self and coupling filters of a population of units
#'
#' Fits one penalised Poisson model per unit: the counts of the unit in
#' bins of `binwidth` on `[from, to)` against the histories of *every* unit
#' (its own and the others'), each history its own term with its own
#' roughness penalty and smoothing parameter, chosen by REML. The result
#' holds the filter curves of all pairs, `curves[[i, j]]` being the effect
#' of unit `j`'s events on unit `i`'s log intensity.
#'
#' @section Selecting the coupling partners:
#' With `select = TRUE` every filter carries a second penalty, on the
#' functions the roughness penalty leaves free (the constant and linear
#' ones in the lag), as mgcv's double-penalty selection does for smooth
#' terms: together the two penalties can shrink a whole filter to zero,
#' and REML chooses both smoothing parameters of each filter. This is the
#' REML counterpart of a group lasso: filters the data do not support are
#' shrunk to (nearly) zero, with bands that include 0, while supported ones
#' keep their shape. With `select = FALSE` the linear part of each filter
#' is unpenalised, as in a fit with `paraPen = list(X = list(basis$penalty))`.
#' Raised cosines leave no filter free of their penalty
#' ([penalty_null_space()] is empty), which can then shrink a whole filter
#' on its own: `select` makes no difference for them.
#'
#' @section The fitting call:
#' Each filter's design is split into two matrix terms with one penalty
#' each: its projection on the range of the roughness penalty, scaled so
#' that the penalty is the identity, and its projection on the penalty's
#' null space ([penalty_null_space()]: 2 columns for cubic B-splines, 1
#' with `end = "zero"`, none for raised cosines, whose penalty has full
#' rank), with an identity penalty when `select = TRUE` and none otherwise. The two penalties act on separate coefficients, so
#' this is the double-penalty model itself, and every unit is fitted by
#' `mgcv::bam(method = "fREML")`. That is the call that works and is
#' fastest (measured on 5 units, 8 basis functions each): `bam()` stops
#' with "NA/NaN argument" when one matrix term carries both penalties;
#' `gam(method = "REML")` fits the same model 20 times slower (36 s
#' against 1.8 s per unit at 1e5 bins) and did not finish at 1e6 bins,
#' where `bam()` takes 17 s per unit; `nthreads = 4` gained nothing there
#' (18 s); and `discrete = TRUE` has nothing to discretise in a model of
#' matrix terms (a smooth class carrying the precomputed design would not
#' change that, since discretisation needs covariate values, not a
#' design). Merging identical rows does not pay either: with several units
#' nearly every bin has some history (5 units at 20 to 45 Hz with a 60 ms
#' reach: 99.6% of the rows are distinct), so the rows are fitted as they
#' are. Arguments in `...` go to `bam()`.
#'
#' @section Parallel fits:
#' The design of all histories is built once; the units are then fitted
#' one by one, or on the workers of `cluster` (from
#' [parallel::makeCluster()], which may span hosts) with
#' [parallel::parLapply()]. The design and the counts are shipped to each
#' worker, which needs only mgcv installed; every fit is the same
#' computation wherever it runs, so the result does not depend on the
#' cluster (it is identical to the sequential one, given the same mgcv and
#' linear algebra on the workers). At 1e6 bins, 5 units took 27 s on 5
#' workers against 74 s one after the other; 20 units at 5e4 bins took
#' 36 s on 5 workers. Memory: the design holds
#' `length(trains) * basis$df` doubles per bin, on the master and on each
#' worker, plus what `bam()` needs for one fit; the fits returned keep no
#' model frame.
#'
#' @param trains A named list of event-time vectors, finite and ascending,
#'   one per unit; the names (unique, non-empty) name the units.
#' @param basis The [lag_basis()] of every filter.
#' @param binwidth,from,to The bins, as in [bin_events()]: `[from, to)` cut
#'   into bins of `binwidth`. The designs are evaluated at their left edges.
#' @param select `TRUE` or `FALSE`: whether each filter carries the second
#'   penalty that can shrink it to zero (see Selecting the coupling
#'   partners).
#' @param cluster `NULL` (fit the units one after the other) or a
#'   `parallel` cluster to fit them on.
#' @param ... Further arguments to `mgcv::bam()`.
#' @param level Confidence level of the curves' pointwise bands.
#' @return An object of class `kelmora_network`, a list with
#'   \describe{
#'   \item{`fits`}{the `bam()` fits, one per unit, named by unit, with the
#'     terms `h_<unit>` and `h_<unit>_null` of each history's two parts
#'     (`make.names()` of the unit's name), which `curves` maps back to the
#'     basis; their model frames are dropped to save memory;}
#'   \item{`curves`}{a list-matrix of [filter_curve()] data frames with the
#'     units' names as row and column names: `curves[[i, j]]` is the effect
#'     of unit `j` on unit `i`;}
#'   \item{`couplings`}{a data frame of the filters whose band excludes 0
#'     over a stretch of lags (see `print()`);}
#'   \item{`basis`, `units`, `select`, `level`}{what the fit was given;}
#'   \item{`trains`, `binwidth`, `from`, `to`}{the trains and bins fitted;}
#'   \item{`intercepts`}{each unit's intercept, named by unit;}
#'   \item{`coefficients`}{a list-matrix like `curves`: `coefficients[[i, j]]`
#'     holds the coefficients of the filter of unit `j` on unit `i` on the
#'     columns of `basis$B`.}
#'   }
#'   The model of unit `i` is thus: the count of a bin is Poisson with the
#'   log mean `intercepts[i] + log(binwidth)` plus, for every unit `j`, the
#'   design of `j`'s events at the bin's left edge ([history_matrix()])
#'   times `coefficients[[i, j]]`; [simulate_network()],
#'   [time_rescaling()] and [network_stability()] read the network through
#'   these fields.
#' @seealso [simulate_network()] to simulate a population.
#' @examples
#' \donttest{
#' units <- c("a", "b", "c")
#' refractory <- function(lag) -3 * exp(-lag / 0.005)
#' excite <- function(lag) 1.5 * exp(-lag / 0.01)
#' filters <- matrix(list(refractory, NULL, NULL,
#'                        excite, refractory, NULL,
#'                        NULL, NULL, refractory), 3, 3, byrow = TRUE,
#'                   dimnames = list(units, units))
#' set.seed(1)
#' trains <- simulate_network(100, c(a = log(20), b = log(10), c = log(10)),
#'                            filters, max_lag = 0.04)
#' # Filters that end at 0 at max_lag: a basis free there lets the last
#' # lags of absent couplings, which few pairs of events inform, stray.
#' basis <- lag_basis(max_lag = 0.04, delta = 0.002, df = 6, end = "zero")
#' network <- fit_network(trains, basis, binwidth = 0.002, from = 0,
#'                        to = 100)
#' network
#' plot(network)
#' }
#' @export
fit_network <- function(trains, basis, binwidth, from, to, select = TRUE,
                        cluster = NULL, ..., level = 0.95) {
  units <- names(trains)
  if (!is.list(trains) || length(trains) == 0L || is.null(units) ||
      anyNA(units) || any(units == "") || anyDuplicated(units)) {
    stop_arg("`trains` must be a list of event-time vectors with unique, non-empty names.")
  }
  check_lag_basis(basis)
  if (!(isTRUE(select) || isFALSE(select))) {
    stop_arg("`select` must be TRUE or FALSE.")
  }
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    stop_arg("`cluster` must be NULL or a cluster from parallel::makeCluster().")
  }
  if (!(is.numeric(level) && length(level) == 1L && is.finite(level) &&
        level > 0 && level < 1)) {
    stop_arg("`level` must be a single number between 0 and 1.")
  }
  if (!requireNamespace("mgcv", quietly = TRUE)) {
    stop("fit_network() needs the package 'mgcv'.", call. = FALSE)
  }
  K <- length(trains)
  train_arg <- sprintf("trains$%s", units)
  for (k in seq_len(K)) {
    check_numeric_vector(trains[[k]], train_arg[k])
    check_ascending(trains[[k]], train_arg[k])
  }
  bins <- bin_events(trains[[1L]], binwidth, from, to)
  counts <- vapply(trains, function(train) {
    bin_events(train, binwidth, from, to)$count
  }, integer(nrow(bins)))
  if (!is.matrix(counts)) counts <- matrix(counts, ncol = K)
  silent <- which(colSums(counts) == 0)
  if (length(silent)) {
    # A Poisson fit of counts that are all 0 has no finite rate (mgcv then
    # fails deep in its REML search).
    stop_arg(sprintf("`%s` must have events in [`from`, `to`) to be fitted.",
                     train_arg[silent[1L]]))
  }
  parts <- penalty_parts(basis)
  terms <- paste0("h_", make.names(units, unique = TRUE))
  # A penalty of full rank (raised cosines) leaves no null-space part.
  null_terms <- if (ncol(parts$null)) paste0(terms, "_null") else character(0)
  data <- data.frame(count = integer(nrow(bins)), binwidth = bins$binwidth)
  for (k in seq_len(K)) {
    X <- history_matrix(bins$left, basis, trains[[k]])
    data[[terms[k]]] <- X %*% parts$range
    if (length(null_terms)) data[[null_terms[k]]] <- X %*% parts$null
  }
  rm(X)
  penalties <- stats::setNames(rep(list(list(diag(ncol(parts$range)))), K),
                               terms)
  if (select && length(null_terms)) {
    penalties <- c(penalties, stats::setNames(
      rep(list(list(diag(ncol(parts$null)))), K), null_terms))
  }
  formula <- stats::as.formula(paste(
    "count ~", paste(c(terms, null_terms), collapse = " + "),
    "+ offset(log(binwidth))"), env = globalenv())
  bam_args <- list(...)
  # The function the workers run refers to nothing but its arguments and
  # mgcv, so shipping it ships no environment of this call.
  fit_unit <- function(k, data, counts, formula, penalties, bam_args) {
    data$count <- counts[, k]
    fit <- do.call(mgcv::bam, c(list(formula, family = stats::poisson(),
                                     data = data, paraPen = penalties,
                                     method = "fREML"), bam_args))
    fit$model <- NULL
    fit
  }
  environment(fit_unit) <- baseenv()
  fits <- if (is.null(cluster)) {
    lapply(seq_len(K), fit_unit, data = data, counts = counts,
           formula = formula, penalties = penalties, bam_args = bam_args)
  } else {
    parallel::parLapply(cluster, seq_len(K), fit_unit, data = data,
                        counts = counts, formula = formula,
                        penalties = penalties, bam_args = bam_args)
  }
  names(fits) <- units
  curves <- matrix(list(NULL), K, K, dimnames = list(units, units))
  coefficients <- matrix(list(NULL), K, K, dimnames = list(units, units))
  intercepts <- stats::setNames(double(K), units)
  transform <- cbind(parts$range, parts$null)
  for (i in seq_len(K)) {
    beta <- stats::coef(fits[[i]])
    V <- stats::vcov(fits[[i]])
    # Coefficients by the formula's terms they belong to, not by their
    # names, which units' names could make ambiguous.
    labels <- attr(fits[[i]]$pterms, "term.labels")
    owner <- c("(Intercept)", labels)[fits[[i]]$assign + 1L]
    for (j in seq_len(K)) {
      chosen <- c(which(owner == terms[j]),
                  which(owner == paste0(terms[j], "_null")))
      curves[[i, j]] <- mapped_curve(beta[chosen], V[chosen, chosen],
                                     transform, basis, level, units[j])
      coefficients[[i, j]] <- as.vector(transform %*% beta[chosen])
    }
    intercepts[i] <- beta[[which(owner == "(Intercept)")]]
  }
  structure(list(fits = fits, curves = curves,
                 couplings = network_couplings(curves), basis = basis,
                 units = units, select = select, level = level,
                 trains = trains, binwidth = binwidth, from = from, to = to,
                 intercepts = intercepts, coefficients = coefficients),
            class = "kelmora_network")
}

# The range and null spaces of a roughness penalty: `range` maps
# coefficients with an identity penalty onto the basis' coefficients (the
# eigenvectors of the penalty's positive eigenvalues, scaled by their
# inverse square roots), `null` spans the functions it leaves free, as
# penalty_null_space() finds them (the linear functions of the lag for
# cubic B-splines, one with `end = "zero"`, none for raised cosines).
penalty_parts <- function(basis) {
  penalty <- basis$penalty
  null <- penalty_null_space(basis)
  rank <- ncol(penalty) - ncol(null)
  # The eigenvectors of the penalty within the complement of its null space:
  # on short knot intervals its smallest positive eigenvalues can lie below
  # the rounding of its null ones, so those of the whole penalty could mix.
  Q <- qr.Q(qr(cbind(null, diag(ncol(penalty)))))[, ncol(null) + seq_len(rank),
                                                   drop = FALSE]
  e <- eigen(crossprod(Q, penalty %*% Q), symmetric = TRUE)
  list(range = Q %*% e$vectors %*% diag(1 / sqrt(e$values), rank),
       null = null)
}

# The filter curve of one history from the coefficients `gamma` of its
# transformed design and their covariance: beta = transform %*% gamma.
mapped_curve <- function(gamma, V, transform, basis, level, term) {
  term_curve(basis, list(beta = transform %*% gamma,
                         V = transform %*% V %*% t(transform),
                         z = stats::qnorm((1 + level) / 2)),
             term, level)
}

# The longest run of consecutive lags at which the band excludes 0 on one
# side, for every filter; those whose run covers at least a tenth of the
# lags (and two of them) make the table of couplings.
network_couplings <- function(curves) {
  units <- rownames(curves)
  rows <- list()
  for (i in seq_along(units)) for (j in seq_along(units)) {
    curve <- curves[[i, j]]
    needed <- max(2L, ceiling(nrow(curve) / 10))
    for (side in c(1, -1)) {
      away <- if (side > 0) curve$lower > 0 else curve$upper < 0
      runs <- rle(away)
      ends <- cumsum(runs$lengths)
      long <- which(runs$values & runs$lengths >= needed)
      if (!length(long)) next
      best <- long[which.max(runs$lengths[long])]
      span <- (ends[best] - runs$lengths[best] + 1L):ends[best]
      peak <- span[which.max(side * curve$estimate[span])]
      rows[[length(rows) + 1L]] <- data.frame(
        to = units[i], from = units[j],
        effect = if (side > 0) "excitatory" else "inhibitory",
        from_lag = curve$lag[span[1L]], to_lag = curve$lag[span[length(span)]],
        peak_lag = curve$lag[peak], peak = curve$estimate[peak],
        factor = exp(curve$estimate[peak]))
    }
  }
  if (!length(rows)) {
    return(data.frame(to = character(0), from = character(0),
                      effect = character(0), from_lag = double(0),
                      to_lag = double(0), peak_lag = double(0),
                      peak = double(0), factor = double(0)))
  }
  out <- do.call(rbind, rows)
  out[order(-abs(out$peak)), , drop = FALSE]
}

# The kind of each filter in the table of couplings, "none" for those not
# in it; a filter listed both ways (inhibitory at short lags, excitatory
# later) takes the kind of its larger absolute peak.
network_effects <- function(couplings, units) {
  K <- length(units)
  effect <- matrix("none", K, K, dimnames = list(units, units))
  strength <- matrix(-Inf, K, K, dimnames = list(units, units))
  for (r in seq_len(nrow(couplings))) {
    pair <- couplings[r, ]
    if (abs(pair$peak) > strength[pair$to, pair$from]) {
      effect[pair$to, pair$from] <- pair$effect
      strength[pair$to, pair$from] <- abs(pair$peak)
    }
  }
  effect
}

#' @rdname fit_network
#' @param x A `kelmora_network`.
#' @param digits Significant digits of the printed table.
#' @details `print()` gives the table of filters whose band excludes 0 on
#'   one side over at least a tenth of the lags in a row (self filters
#'   included, marked by `to == from`): the receiving and the sending unit,
#'   whether the effect is excitatory or inhibitory, the stretch of lags,
#'   and the estimate where it is strongest with `factor`, the factor by
#'   which one event then multiplies the intensity. The strongest come
#'   first.
#' @export
print.kelmora_network <- function(x, digits = 3, ...) {
  K <- length(x$units)
  cat(sprintf("Network of %d unit%s, %d filter%s fitted by bam(fREML)%s; %g%% pointwise bands.\n",
              K, if (K > 1L) "s" else "", K * K, if (K > 1L) "s" else "",
              if (x$select) " with selection" else "", 100 * x$level))
  couplings <- x$couplings
  if (!nrow(couplings)) {
    cat("No filter's band excludes 0 over a stretch of lags.\n")
  } else {
    cat("Filters whose band excludes 0 over a stretch of lags:\n")
    print(couplings, digits = digits, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname fit_network
#' @param truth Optional true filters to overlay: a list-matrix of the
#'   shape of `curves` holding functions of the lag or `NULL`.
#' @param ylim Common range of the vertical axes; by default all bands'.
#' @details `plot()` draws the grid of filters, one panel per pair, rows
#'   the receiving unit and columns the sending one, all on one vertical
#'   scale so that the strong effects stand out: the estimate with its band,
#'   drawn red where the filter is in the table of excitatory effects,
#'   blue where inhibitory, grey elsewhere.
#' @export
plot.kelmora_network <- function(x, truth = NULL, ylim = NULL, ...) {
  units <- x$units
  K <- length(units)
  if (!is.null(truth) &&
      !(is.list(truth) && identical(dim(truth), c(K, K)) &&
        all(vapply(truth, function(f) is.null(f) || is.function(f), NA)))) {
    stop_arg("`truth` must be a list-matrix of the shape of `curves` holding functions of the lag or NULL.")
  }
  curves <- x$curves
  if (is.null(ylim)) {
    ylim <- range(unlist(lapply(curves, function(curve) {
      c(curve$lower, curve$upper)
    })), 0, finite = TRUE)
  }
  effect <- network_effects(x$couplings, units)
  colours <- c(excitatory = "firebrick", inhibitory = "steelblue",
               none = "grey45")
  op <- graphics::par(mfrow = c(K, K), mar = c(0.4, 0.4, 0.4, 0.4),
                      oma = c(4, 6, 3, 1), mgp = c(2, 0.5, 0), tcl = -0.3)
  on.exit(graphics::par(op))
  for (i in seq_len(K)) for (j in seq_len(K)) {
    curve <- curves[[i, j]]
    colour <- colours[[effect[i, j]]]
    graphics::plot(curve$lag, curve$estimate, type = "n", ylim = ylim,
                   axes = FALSE, xlab = "", ylab = "", ...)
    graphics::polygon(c(curve$lag, rev(curve$lag)),
                      c(curve$lower, rev(curve$upper)),
                      col = grDevices::adjustcolor(colour, alpha.f = 0.25),
                      border = NA)
    graphics::abline(h = 0, col = "grey50", lty = 3)
    graphics::lines(curve$lag, curve$estimate, col = colour, lwd = 2)
    if (!is.null(truth) && !is.null(truth[[i, j]])) {
      graphics::lines(curve$lag, truth[[i, j]](curve$lag), lty = 2)
    }
    graphics::box(col = if (effect[i, j] == "none") "grey80" else colour)
    if (i == K) graphics::axis(1)
    if (j == 1L) graphics::axis(2, las = 1)
    if (i == 1L) graphics::mtext(units[j], side = 3, line = 0.5, cex = 0.8)
    if (j == 1L) graphics::mtext(units[i], side = 2, line = 3, cex = 0.8)
  }
  graphics::mtext("lag (sending unit in columns)", side = 1, line = 2.5,
                  outer = TRUE)
  graphics::mtext("receiving unit (rows): filter, log intensity", side = 2,
                  line = 4.5, outer = TRUE)
  invisible(x)
}
