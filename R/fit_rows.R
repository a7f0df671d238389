# What the functions that check and use a fit need to know about it: its
# family, its own rows, the linear predictor on new rows with the offset
# apart, and which of its terms are histories of a basis. glm, gam and bam
# fits keep these in different places; everything here reads them through
# the generics or the fields all three share (`fitted.values`, `y`,
# `prior.weights`, `offset`, `family`).

check_fit <- function(fit) {
  ok <- is.list(fit) && is.numeric(fit$fitted.values) &&
    inherits(fit$family, "family") &&
    !is.null(tryCatch(stats::coef(fit), error = function(e) NULL))
  if (!ok) {
    stop_arg("`fit` must be a fitted glm, gam or bam model.")
  }
}

# "poisson", "binomial" or "negbin" (a negative binomial fit, from
# MASS::glm.nb(), MASS::negative.binomial() or mgcv's nb() and negbin()),
# NA for any other family. Quasi families are NA: they give a mean and a
# variance but no distribution, so nothing here can score, check or
# simulate them.
fit_kind <- function(fit) {
  family <- fit$family$family
  if (!is.character(family) || length(family) != 1L) return(NA_character_)
  if (family == "poisson") return("poisson")
  if (family == "binomial") return("binomial")
  if (startsWith(family, "Negative Binomial")) return("negbin")
  NA_character_
}

# The kind of the fit (as fit_kind() gives it) when it is among `kinds`;
# otherwise an error that names the fit's family and says what `purpose`
# needs.
check_family <- function(fit, kinds, purpose) {
  kind <- fit_kind(fit)
  if (!is.na(kind) && kind %in% kinds) return(kind)
  family <- fit$family$family
  if (!is.character(family) || length(family) != 1L) family <- "unknown"
  names <- c(poisson = "Poisson", negbin = "negative binomial",
             binomial = "binomial")[kinds]
  wanted <- if (length(names) == 1L) names else
    paste(paste(names[-length(names)], collapse = ", "), "or",
          names[length(names)])
  why <- if (startsWith(family, "quasi")) {
    " A quasi family gives a mean and a variance but no distribution; refit with family = poisson, or with MASS::glm.nb() for overdispersed counts."
  } else ""
  stop_arg(sprintf("`fit` has the family %s, but %s needs a %s fit.%s",
                   family, purpose, wanted, why))
}

# The shape parameter theta of a negative binomial fit (variance
# mu + mu^2 / theta), as each fitter keeps it: mgcv's families behind
# getTheta() (nb() with the choice of scale, negbin() without), glm.nb() in
# the fit, MASS's negative.binomial() in its functions' environment.
fit_theta <- function(fit) {
  family <- fit$family
  theta <- if (is.function(family$getTheta)) {
    if ("trans" %in% names(formals(family$getTheta))) {
      family$getTheta(TRUE)
    } else {
      family$getTheta()
    }
  } else if (is.numeric(fit$theta)) {
    fit$theta
  } else {
    get0(".Theta", envir = environment(family$variance), inherits = FALSE)
  }
  theta <- as.vector(theta)
  if (!is.numeric(theta) || length(theta) != 1L || !is.finite(theta) ||
      theta <= 0) {
    stop_arg("`fit` is a negative binomial fit without a single positive theta.")
  }
  theta
}

check_log_link <- function(fit) {
  check_family(fit, c("poisson", "negbin"), "an intensity")
  if (fit$family$link != "log") {
    stop_arg("`fit` must be a Poisson or negative binomial fit with a log link.")
  }
}

# The data frame the fit was made on, where the fit keeps it (glm does; gam
# and bam keep only their model frame). Never found by evaluating the
# fit's call again, which may no longer mean what it did, and would re-run
# the data expression at every call.
fit_data <- function(fit) {
  if (is.data.frame(fit$data)) fit$data else NULL
}

# The same, or for gam and bam the data frame the call names, looked up in
# `env`, by default where the formula was written: only for details that
# the fit's rows do not hold and that cannot change what the model is (the
# exact doubles of the bins' width), or for rows that are checked against
# the fit before use (cross-validation's, looked up where the user calls).
fit_data_by_call <- function(fit, env = environment(stats::formula(fit))) {
  kept <- fit_data(fit)
  if (!is.null(kept)) return(kept)
  data_call <- fit$call$data
  if (is.null(data_call)) return(NULL)
  found <- tryCatch(eval(data_call, env), error = function(e) NULL)
  if (is.data.frame(found)) found else NULL
}

# Marks that travel with the rows themselves: their row names, which `[`,
# subset(), transform(), na.omit() and every model frame keep, where the
# attributes of a data frame are lost. Event pieces are numbered -1, -2,
# ... (integers: the mark costs no more than a row number, and keeps their
# order); merged rows, which are few, are named "merged 1", "merged 2", ...
# and merged pieces "merged piece 1", ....
piece_row_names <- function(n) -seq_len(n)
merged_row_names <- function(n, pieces) {
  sprintf(if (pieces) "merged piece %d" else "merged %d", seq_len(n))
}

# Whether rows named `rows` (the row names as the data frame stores them,
# .row_names_info(x, 0L), which is c(NA, -n) for automatic names) are
# merged rows or event pieces.
row_marks <- function(rows) {
  if (is.character(rows)) {
    return(list(merged = any(startsWith(rows, "merged ")),
                pieces = length(rows) > 0L &&
                  all(startsWith(rows, "merged piece "))))
  }
  list(merged = FALSE,
       pieces = is.numeric(rows) && length(rows) > 0L && !anyNA(rows) &&
         all(rows < 0))
}

# Data from event_pieces() (continuous-time pieces, each event at the right
# end of its piece) rather than bins: by the attribute event_pieces() sets
# or by the row names that mark pieces.
is_pieces <- function(data) {
  isTRUE(attr(data, "kelmora_pieces")) ||
    (is.data.frame(data) && row_marks(.row_names_info(data, 0L))$pieces)
}

# Rows merged by compress_rows(), by its attribute or by their row names.
is_merged <- function(data) {
  !is.null(attr(data, "merged_rows")) ||
    (is.data.frame(data) && row_marks(.row_names_info(data, 0L))$merged)
}

# Whether the fit's own rows are merged rows or event pieces, from the rows
# the fit keeps: its model frame, or the data glm keeps.
fit_marks <- function(fit) {
  rows <- if (is.data.frame(fit$model)) fit$model else fit_data(fit)
  list(merged = is_merged(rows) || is_merged(fit_data(fit)),
       pieces = is_pieces(rows) || is_pieces(fit_data(fit)))
}

# The calls offset(...) anywhere in a formula's right-hand side.
offset_calls <- function(expr) {
  if (!is.call(expr)) return(list())
  if (identical(expr[[1L]], as.name("offset"))) return(list(expr))
  unlist(lapply(as.list(expr)[-1L], offset_calls), recursive = FALSE)
}

# The offset of the fit on the rows of `newdata`, wherever the fitting call
# put it: offset() terms of the formula and the `offset =` argument, summed,
# as glm, gam and bam sum them when fitting. mgcv's predictions leave the
# argument out, and glm evaluates it in the call's environment, so both
# parts are evaluated here, on `newdata` first and then where the formula
# was written. NULL when `newdata` lacks a variable of the offset.
fit_offset <- function(fit, newdata) {
  model_formula <- stats::formula(fit)
  rhs <- model_formula[[length(model_formula)]]
  parts <- lapply(offset_calls(rhs), function(e) e[[2L]])
  if (!is.null(fit$call$offset)) parts <- c(parts, list(fit$call$offset))
  needed <- unique(unlist(lapply(parts, all.vars)))
  if (!all(needed %in% names(newdata))) return(NULL)
  n <- nrow(newdata)
  total <- rep(0, n)
  for (e in parts) {
    value <- eval(e, newdata, environment(model_formula))
    if (!is.numeric(value) || !(length(value) %in% c(1L, n))) return(NULL)
    total <- total + as.vector(value)
  }
  total
}

# The linear predictor of the fit on the rows of `newdata`, without any
# offset (`eta`), and the offset there (`offset`, from fit_offset(), NULL
# when `newdata` lacks the offset's variables; with `rows_arg`, the name of
# the argument that gave `newdata`, that is an error naming it and
# `fit_arg`). Aliased (NA) coefficients count as 0, as in predict().
fit_linear_parts <- function(fit, newdata, rows_arg = NULL, fit_arg = "fit") {
  beta <- stats::coef(fit)
  beta[is.na(beta)] <- 0
  model_formula <- stats::formula(fit)
  rhs <- model_formula[[length(model_formula)]]
  offset_vars <- unique(unlist(lapply(offset_calls(rhs), all.vars)))
  missing_vars <- setdiff(offset_vars, names(newdata))
  offset <- fit_offset(fit, newdata)
  # Offsets need their variables even where only the rest is wanted; a
  # placeholder lets the model frame be built, and the offset is not read.
  for (v in missing_vars) newdata[[v]] <- rep(1, nrow(newdata))
  if (inherits(fit, "gam")) {
    X <- stats::predict(fit, newdata = newdata, type = "lpmatrix")
  } else {
    model_terms <- stats::delete.response(stats::terms(fit))
    frame <- stats::model.frame(model_terms, newdata, na.action = stats::na.pass,
                                xlev = fit$xlevels)
    X <- stats::model.matrix(model_terms, frame, contrasts.arg = fit$contrasts)
  }
  if (!all(colnames(X) %in% names(beta)) || ncol(X) != length(beta)) {
    stop_arg("`fit` has coefficients that its design on the new rows does not match.")
  }
  eta <- as.vector(X %*% beta[colnames(X)])
  if (is.null(offset) && !is.null(rows_arg)) {
    stop_arg(sprintf("`%s` must hold the variables of the offset of `%s`.",
                     rows_arg, fit_arg))
  }
  list(eta = eta, offset = offset)
}

# The response the fit was made on, as it keeps it (named by its rows).
# glm(y = FALSE) drops `y`; the model frame still holds the response.
fit_own_response <- function(fit) {
  y <- fit$y
  if (is.null(y) && is.data.frame(fit$model)) {
    y <- stats::model.response(fit$model)
  }
  y
}

# The fit's own rows as it fitted them, read from the fit alone (never by
# evaluating its call again): the linear predictor with the offset
# (`eta`), the mean (`mu`), the response (`y`), the prior weights and the
# row names of its model frame. bam's fitted values leave an `offset =`
# argument out, so where the model frame is kept the linear predictor is
# rebuilt from the design and the fit's whole offset (`fit$offset`, which
# all three fitters keep with both parts).
fit_own_rows <- function(fit) {
  frame <- fit$model
  y <- as.vector(fit_own_response(fit))
  mu <- as.vector(fit$fitted.values)
  if (is.data.frame(frame) && nrow(frame) == length(mu)) {
    beta <- stats::coef(fit)
    beta[is.na(beta)] <- 0
    X <- if (inherits(fit, "gam")) {
      stats::predict(fit, type = "lpmatrix")
    } else {
      stats::model.matrix(fit)
    }
    offset <- fit$offset
    if (is.null(offset) || !length(offset)) offset <- 0
    eta <- as.vector(X %*% beta[colnames(X)]) + as.vector(offset)
    mu <- as.vector(fit$family$linkinv(eta))
  }
  list(mu = mu, y = y, weights = as.vector(fit$prior.weights),
       rows = if (is.data.frame(frame)) row.names(frame) else NULL)
}

# The response of the fit evaluated on `data`.
fit_response <- function(fit, data) {
  model_formula <- stats::formula(fit)
  if (length(model_formula) < 3L) stop_arg("`fit` must have a response.")
  y <- tryCatch(eval(model_formula[[2L]], data, environment(model_formula)),
                error = function(e) NULL)
  if (is.factor(y)) y <- as.integer(y != levels(y)[1L])
  if (is.logical(y)) y <- as.integer(y)
  if (!is.numeric(y) || is.matrix(y) || length(y) != nrow(data)) {
    stop_arg("`data` must hold the response of `fit`, one value per row.")
  }
  as.vector(y)
}

# The history terms of a fit built with `basis`: one unit per history, with
# the design it belongs to, the history's name within a design of several
# ("" for a design of one), the name the user gives it (the design's name,
# or the history's) and the coefficients in the order of the basis
# columns. Found from the coefficient names as filter_curve() finds a term;
# a design marked with another basis is no history term of `basis`.
history_units <- function(fit, basis) {
  coefficient_names <- names(stats::coef(fit))
  basis_names <- colnames(basis$B)
  owned <- coefficient_owners(coefficient_names, model_designs(fit))
  owned <- as.data.frame(owned, stringsAsFactors = FALSE)
  keys <- unique(owned[!is.na(owned$design), c("design", "history"),
                       drop = FALSE])
  units <- list()
  for (i in seq_len(nrow(keys))) {
    mine <- which(owned$design == keys$design[i] &
                    owned$history == keys$history[i])
    columns <- owned$column[mine]
    if (length(mine) != length(basis_names) ||
        !setequal(columns, basis_names) || anyDuplicated(columns)) next
    history <- keys$history[i]
    units[[length(units) + 1L]] <- list(
      design = keys$design[i], history = history,
      label = if (history == "") keys$design[i] else history,
      index = mine[match(basis_names, columns)], first = min(mine))
  }
  basis_units(fit, units, basis)
}

# The units of `basis` among `units` (from history_units()): those whose
# design carries its mark, or none. A design marked with another basis of
# the same size (a stimulus term on a basis of its own) is another term,
# told apart by its mark, not by its number of columns. When no design
# carries the mark of `basis`, all are kept, so that the check of the
# design against `basis` names the basis it was built with.
basis_units <- function(fit, units, basis) {
  given <- basis_fingerprint(basis)
  own <- vapply(units, function(u) {
    mark <- fit_design_mark(fit, u$design)
    is.null(mark) || same_fingerprint(mark$basis, given)
  }, NA)
  if (any(own)) units[own] else units
}

# The unit that `name` picks: its label, or design and history written
# together as filter_curve() accepts them ("Xself").
find_unit <- function(units, name) {
  for (u in seq_along(units)) {
    if (name == units[[u]]$label ||
        name == paste0(units[[u]]$design, units[[u]]$history)) return(u)
  }
  0L
}

unit_labels <- function(units) {
  vapply(units, function(u) u$label, "")
}

# The event times of the units `needed` (by unit index, NULL for the others)
# from a list named by their labels. `list_message` refuses anything that is
# not such a list; `others` ("" or "other ") says which terms a name may
# take in the refusal of an unknown one.
named_histories <- function(units, history, needed, list_message,
                            others = "") {
  labels <- unit_labels(units)
  if (!is.list(history) || is.null(names(history)) ||
      anyNA(names(history))) {
    stop_arg(list_message)
  }
  out <- vector("list", length(units))
  for (name in names(history)) {
    hit <- find_unit(units, name)
    if (!(hit %in% needed)) {
      stop_arg(sprintf("`history` names \"%s\", which is not one of the fit's %shistory terms (%s).",
                       name, others,
                       paste0("\"", labels[needed], "\"", collapse = ", ")))
    }
    events <- history[[name]]
    check_numeric_vector(events, sprintf("history$%s", name))
    check_ascending(events, sprintf("history$%s", name))
    out[[hit]] <- events
  }
  missing_units <- needed[vapply(out[needed], is.null, TRUE)]
  if (length(missing_units)) {
    stop_arg(sprintf("`history` must give the event times of %s.",
                     paste0("\"", labels[missing_units], "\"", collapse = ", ")))
  }
  out
}

# The design matrices of the history terms at `points`, one per design, in
# the columns the fit has them: `histories` holds the event times of each
# unit (by unit index), NULL for a unit whose block is to be zero.
history_designs <- function(units, basis, points, histories,
                            epochs = NULL) {
  designs <- unique(vapply(units, function(u) u$design, ""))
  width <- ncol(basis$B)
  basis_names <- colnames(basis$B)
  out <- list()
  for (d in designs) {
    mine <- which(vapply(units, function(u) u$design == d, TRUE))
    mine <- mine[order(vapply(units[mine], function(u) u$first, 0))]
    several <- units[[mine[1L]]]$history != ""
    X <- matrix(0, length(points), width * length(mine),
                dimnames = list(NULL, if (several) {
                  paste0(rep(vapply(units[mine], function(u) u$history, ""),
                             each = width), ":", basis_names)
                } else basis_names))
    for (j in seq_along(mine)) {
      events <- histories[[mine[j]]]
      if (!is.null(events) && length(events)) {
        X[, (j - 1L) * width + seq_len(width)] <-
          history_matrix(points, basis, events, epochs = epochs)
      }
    }
    out[[d]] <- X
  }
  out
}
