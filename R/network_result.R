# The returned fit of one unit: what filter_curve(), conditional_intensity()
# and time_rescaling() read of a glm or an mgcv fit (coefficients, their
# covariance, terms, family, fitted means and response), and no design.
unit_fit_object <- function(fit, bins, task) {
  inputs <- task$inputs
  formula <- stats::as.formula(paste(
    "count ~", paste(c(task$terms, colnames(inputs$covariates),
                       inputs$baseline$term, inputs$stimulus_terms),
                     collapse = " + "),
    "+ offset(log(binwidth))"), env = globalenv())
  beta <- stats::setNames(fit$beta, fit$names)
  structure(list(
    coefficients = beta,
    Vp = matrix(fit$Vp, dimnames = list(fit$names, fit$names),
                nrow = length(beta)),
    edf = stats::setNames(fit$edf, fit$names),
    sp = stats::setNames(fit$lambda, fit$sp_names),
    fitted.values = fit$fitted, y = sparse_counts(bins$count),
    offset = log(task$binwidth),
    family = stats::poisson(), formula = formula,
    terms = stats::terms(formula), partners = names(task$trains),
    reml = fit$reml, reml_starts = fit$reml_starts, start = fit$start,
    converged = fit$converged, iterations = fit$iterations,
    loglik = fit$ll,
    # What the shared inputs' columns are rebuilt from on new rows (the
    # covariates themselves are the rows' own).
    inputs = if (!is.null(inputs)) {
      inputs$covariates <- NULL
      inputs
    },
    # The marks its designs had, one per term (the stimuli's of their own
    # basis), for the functions that refuse a basis other than the
    # designs'.
    design_marks = c(
      stats::setNames(
        rep(list(design_mark(task$basis, "point")), length(task$terms)),
        task$terms),
      if (length(inputs$stimulus_terms)) {
        stats::setNames(
          rep(list(design_mark(inputs$stimulus_basis, "point")),
              length(inputs$stimulus_terms)),
          unname(inputs$stimulus_terms))
      })),
    class = "kelmora_unit_fit")
}

# A unit's counts as its non-zero bins: at 1 ms bins a unit at 10 Hz has
# a count in one bin of a hundred, and a network's session holds the
# counts of every unit. `fit$y` and `fit[["y"]]` give them whole (below),
# so that every reader of a fit's response sees the integer vector.
sparse_counts <- function(count) {
  at <- which(count != 0L)
  structure(list(n = length(count), at = at, count = count[at]),
            class = "kelmora_sparse_counts")
}

whole_counts <- function(counts) {
  y <- integer(counts$n)
  y[counts$at] <- counts$count
  y
}

#' @export
`$.kelmora_unit_fit` <- function(x, name) {
  value <- NextMethod()
  if (inherits(value, "kelmora_sparse_counts")) whole_counts(value) else value
}

#' @export
`[[.kelmora_unit_fit` <- function(x, ...) {
  value <- NextMethod()
  if (inherits(value, "kelmora_sparse_counts")) whole_counts(value) else value
}

# The units, by name, whose fits stopped without converging.
unconverged_units <- function(fits) {
  names(fits)[!vapply(fits, function(fit) isTRUE(fit$converged), NA)]
}

# The network from the units' fits: curves, coefficients on the basis,
# intercepts and the table of couplings.
network_result <- function(fits, trains, basis, binwidth, from, to, select,
                           level, terms, epochs = NULL, spans = NULL,
                           inputs = NULL) {
  units <- names(trains)
  K <- length(units)
  width <- basis$df
  curves <- coefficients <- matrix(list(NULL), K, K,
                                   dimnames = list(units, units))
  tests <- list()
  z <- stats::qnorm((1 + level) / 2)
  # The metric of the filters' values on the lag grid, shared by every test.
  # qr() pivots the columns of a B that is rank-deficient on its grid; the
  # factor is put back in the coefficients' order, so that R'R = B'B.
  decomposition <- qr(basis$B)
  metric <- qr.R(decomposition)[, order(decomposition$pivot), drop = FALSE]
  # A filter fixed at zero (a sender outside the unit's partners) has the
  # same coefficients and curve in every row: one object per sender,
  # shared by all the rows it is absent from, so that a large population
  # with few partners a unit holds K of them rather than K^2 (and the
  # master builds K curves, not K^2).
  zero_beta <- stats::setNames(numeric(width), colnames(basis$B))
  zero_fit <- list(beta = zero_beta, V = matrix(0, width, width), z = z)
  zero_curves <- vector("list", K)
  for (i in seq_len(K)) {
    fit <- fits[[i]]
    at <- match(units, fit$partners)
    for (j in seq_len(K)) {
      h <- at[j]
      if (is.na(h)) {
        if (is.null(zero_curves[[j]])) {
          zero_curves[[j]] <- term_curve(basis, zero_fit, units[j], level)
        }
        coefficients[[i, j]] <- zero_beta
        curves[[i, j]] <- zero_curves[[j]]
        next
      }
      index <- 1L + (h - 1L) * width + seq_len(width)
      beta <- stats::setNames(fit$coefficients[index], colnames(basis$B))
      V <- fit$Vp[index, index]
      tests[[length(tests) + 1L]] <- c(
        list(to = units[i], from = units[j]),
        filter_wald(beta, V, sum(fit$edf[index]), metric))
      coefficients[[i, j]] <- beta
      curves[[i, j]] <- term_curve(basis, list(beta = beta, V = V, z = z),
                                   units[j], level)
    }
  }
  intercepts <- vapply(fits, function(fit) fit$coefficients[[1L]], 0)
  # Each unit's response to each stimulus, as its couplings.
  stimuli <- names(inputs$stimuli)
  stimulus_curves <- if (length(stimuli)) {
    out <- matrix(list(NULL), K, length(stimuli),
                  dimnames = list(units, stimuli))
    for (i in seq_len(K)) for (s in stimuli) {
      term <- inputs$stimulus_terms[[s]]
      out[[i, s]] <- term_curve(inputs$stimulus_basis,
                                fit_term(fits[[i]], inputs$stimulus_basis,
                                         term, level), s, level)
    }
    out
  }
  structure(list(fits = fits, curves = curves,
                 couplings = coupling_table(tests, curves),
                 basis = basis, units = units, select = select,
                 level = level, trains = trains, binwidth = binwidth,
                 from = from, to = to, intercepts = intercepts,
                 coefficients = coefficients, terms = terms,
                 epochs = epochs, spans = spans, inputs = inputs,
                 stimulus_curves = stimulus_curves,
                 input_coefficients = input_coefficients(fits, inputs)),
            class = "kelmora_network")
}

# The inputs' coefficients of every unit: a matrix, one row per unit, named
# as the units' fits name them (covariates by their columns, the baseline
# and the stimuli by term and column); NULL without inputs.
input_coefficients <- function(fits, inputs) {
  if (is.null(inputs)) return(NULL)
  names <- c(colnames(inputs$covariates),
             if (!is.null(inputs$baseline)) {
               paste0(inputs$baseline$term, inputs$baseline$names)
             },
             unlist(lapply(inputs$stimulus_terms, function(term) {
               paste0(term, colnames(inputs$stimulus_basis$B))
             }), use.names = FALSE))
  do.call(rbind, lapply(fits, function(fit) fit$coefficients[names]))
}
