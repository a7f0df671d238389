# The variables a fit reads to predict on new rows, so that one that new
# rows lack is named before glm or mgcv is asked to build the model frame
# (whose own error would be "object 'X' not found", naming neither the
# argument nor the term).

# The variables of the fit's linear predictor, its offset's apart (a fit's
# offset has a refusal of its own): mgcv keeps them in `pred.formula`, glm
# in its terms.
fit_variables <- function(fit) {
  needed <- if (inherits(fit, "gam") && !is.null(fit$pred.formula)) {
    all.vars(fit$pred.formula)
  } else {
    all.vars(stats::delete.response(stats::terms(fit)))
  }
  model_formula <- stats::formula(fit)
  rhs <- model_formula[[length(model_formula)]]
  offset_vars <- unlist(lapply(offset_calls(rhs), all.vars))
  if (!is.null(fit$call$offset)) {
    offset_vars <- c(offset_vars, all.vars(fit$call$offset))
  }
  setdiff(needed, offset_vars)
}

# Refuses `data` (named `arg` in the message) when it lacks variables of
# the fit other than those in `except`.
check_fit_variables <- function(fit, data, arg, except = character(0)) {
  missing_vars <- setdiff(fit_variables(fit), c(names(data), except))
  if (length(missing_vars)) {
    stop_arg(sprintf("`%s` must hold the fit's variable%s %s.", arg,
                     if (length(missing_vars) > 1L) "s" else "",
                     paste0("\"", missing_vars, "\"", collapse = ", ")))
  }
}
