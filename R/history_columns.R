#' One model term per history, for coupled fits
#'
#' `history_columns()` adds to `data` one design matrix column per history
#' of the named list `history`, each the [history_matrix()] of that history
#' alone at `points` (columns `b1`, `b2`, ...), and `history_penalties()`
#' gives the matching `paraPen` list of `mgcv::gam()` and `mgcv::bam()`: one
#' roughness penalty per history, so each filter gets its own smoothing
#' parameter. This is the way to fit several histories (a neuron's own and
#' those of the neurons coupled to it) that works with `glm()`, `gam()`,
#' `bam(method = "fREML")` and `bam(discrete = TRUE)` alike:
#'
#' ```
#' bins <- history_columns(bins, bins$left, basis, list(self = a, other = b))
#' fit <- bam(count ~ self + other + offset(log(binwidth)), family = poisson,
#'            data = bins, paraPen = history_penalties(basis, c("self", "other")),
#'            method = "fREML")
#' filter_curve(fit, basis, "other")
#' ```
#'
#' The coefficients are named `selfb1`, ..., `otherb1`, ..., and
#' [filter_curve()] picks each term by its name.
#'
#' @section Shrinking a filter to zero:
#' The roughness penalty of B-splines leaves the filters that are linear in
#' the lag unpenalised (and that of raised cosines with `end = "free"` and
#' an odd `df` the constant filter), so REML can smooth a filter to a
#' straight line but never remove it: a history with no effect comes out as
#' a tilted line. With `select = TRUE` each such term gets a second
#' penalty, the projector \eqn{U_0 U_0^T}{U0 t(U0)} onto the null space of
#' `basis$penalty` (the columns `U0` of [penalty_null_space()]), with a
#' smoothing parameter of its own: REML can then shrink the whole filter to
#' zero, as mgcv's double-penalty selection (`gam(select = TRUE)`) does for
#' smooths. A penalty of full rank (raised cosines otherwise) has no null
#' space and gets no second penalty: it can shrink the filter on its own.
#' This is the one way kelmora selects filters: [fit_network()] with
#' `select = TRUE` gives each filter the same second penalty.
#'
#' The penalties work with `gam()`, `bam(method = "REML")` and, with
#' `select = FALSE`, `bam(method = "fREML")`; `glm()` ignores them. With
#' `select = TRUE` and more than one term, `bam(method = "fREML")` fails in
#' mgcv's own set-up (mgcv 1.8-41 looks up the start of a term that has
#' several penalties by the position of its first penalty among all
#' penalties rather than by the term's position, which for the last term
#' lies past the end of the list): fit such models with `gam()` or `bam(method = "REML")`, or with
#' [fit_network()], which fits the same model.
#'
#' @section Why not one matrix of all histories:
#' The single term `X <- history_matrix(t, basis, list(self = a, other =
#' b))` with one block penalty per history (a list of penalties of the
#' size of the whole term, each zero outside its history's block) fits with
#' `gam()` and `bam(method = "REML")`, but `bam(method = "fREML")` fails on
#' it with "non-conformable arguments" (mgcv 1.8-41). Its fast REML
#' set-up keeps a term's several penalties unreparametrised, at the full
#' size of the term, yet marks only as many coefficients as the rank of
#' their sum as penalised; the roughness penalty leaves constant and linear
#' filters unpenalised (rank `df - 2` per history), so the rank falls short
#' of the term's size and a full-size penalty meets a shorter coefficient
#' vector. A term with one penalty is reparametrised consistently, which is
#' why one term per history works everywhere.
#'
#' With `select = TRUE` the roughness and the null-space penalty of each
#' history together have full rank, so that single term is the way to a
#' selection fit with `bam(method = "fREML")`: bind the histories' columns
#' into one matrix and give it every history's two penalties, each placed
#' in its history's block of the whole term:
#' ```
#' pens <- history_penalties(basis, history, select = TRUE)
#' k <- basis$df
#' whole <- function(P, h) {
#'   Z <- matrix(0, k * length(pens), k * length(pens))
#'   Z[(h - 1) * k + 1:k, (h - 1) * k + 1:k] <- P
#'   Z
#' }
#' bins$X <- do.call(cbind, unname(as.list(bins[names(pens)])))
#' penalties <- unlist(lapply(seq_along(pens), function(h) {
#'   lapply(pens[[h]], whole, h = h)
#' }), recursive = FALSE)
#' bam(count ~ X + offset(log(binwidth)), family = poisson, data = bins,
#'     paraPen = list(X = penalties), method = "fREML")
#' ```
#'
#' `bam(discrete = TRUE)` discretises the covariates of smooth terms only:
#' with history terms alone it warns that it ignores `discrete` and fits as
#' `fREML`; it pays when the model also has smooths, such as a slow drift
#' `s(left)`.
#'
#' @param data A data frame, such as [bin_events()] or [event_pieces()].
#' @param points The evaluation points of the design, one per row of
#'   `data` (`data$left` for bins, `data$point` for pieces).
#' @param basis A [lag_basis()].
#' @param history A named list of histories (event times, finite and
#'   ascending, or for `type = "continuous"` observed values), one term
#'   each, with syntactic names (`unit_1`, not `"unit 1"`); for `history_penalties()`, the names of the terms (or such a
#'   list).
#' @param ... Passed to [history_matrix()]: `type`, `shift` and `threads`.
#' @param epochs Independent trials (each row sees only the events of its
#'   own epoch), as in [history_matrix()]. By default those of `data` when
#'   it comes from [bin_events()] or [event_pieces()] with `epochs` (its
#'   rows keep them, through `[` and new columns): the designs follow the
#'   bins' trials. Rows with an `epoch` column whose epochs are not known
#'   so (rebuilt by hand, or through `subset()` or `rbind()`, which drop
#'   them) are refused without `epochs`.
#' @param select `TRUE` or `FALSE`: whether each term also gets the penalty
#'   on the null space of the roughness penalty that lets REML shrink its
#'   filter to zero (see Shrinking a filter to zero).
#' @return `history_columns()`: `data` with one matrix column per history,
#'   named as the history (an existing column of that name is replaced),
#'   its other columns and attributes kept. `history_penalties()`: a named
#'   list with `list(basis$penalty)` for each term, or with `select = TRUE`
#'   `list(basis$penalty, projector)` (`list(basis$penalty)` when the
#'   penalty has full rank).
#' @examples
#' set.seed(4)
#' driver <- simulate_point_process(60, log(20))
#' follower <- simulate_point_process(60, log(15),
#'                                    function(lag) -3 * exp(-lag / 0.005),
#'                                    max_lag = 0.03)
#' basis <- lag_basis(max_lag = 0.03, delta = 0.001, df = 6)
#' bins <- bin_events(follower, binwidth = 0.001, from = 0, to = 60)
#' histories <- list(self = follower, other = driver)
#' bins <- history_columns(bins, bins$left, basis, histories)
#' fit <- glm(count ~ self + other + offset(log(binwidth)), family = poisson,
#'            data = bins)
#' names(coef(fit))[1:3]
#' history_penalties(basis, names(histories))$self[[1]][1:3, 1:3]
#' @export
history_columns <- function(data, points, basis, history, ...,
                            epochs = NULL) {
  if (!is.data.frame(data)) stop_arg("`data` must be a data frame.")
  epochs <- trial_epochs(data, epochs)
  check_history_names(history, list_only = TRUE)
  # Each name becomes a term of the model formula, which gam() and bam()
  # cannot read unless it is syntactic.
  odd <- names(history)[make.names(names(history)) != names(history)]
  if (length(odd)) {
    stop_arg(sprintf("`history` must have syntactic names (as make.names() gives them), since each names a model term: \"%s\" is not.",
                     odd[1L]))
  }
  check_numeric_vector(points, "points")
  if (length(points) != nrow(data)) {
    stop_arg("`points` must have one element per row of `data`.")
  }
  for (name in names(history)) {
    data[[name]] <- renaming_argument(
      history_matrix(points, basis, history[[name]], ..., epochs = epochs),
      "`history`",
      sprintf("`history$%s`", name))
  }
  data
}

#' @rdname history_columns
#' @export
history_penalties <- function(basis, history, select = FALSE) {
  check_lag_basis(basis)
  if (!(isTRUE(select) || isFALSE(select))) {
    stop_arg("`select` must be TRUE or FALSE.")
  }
  terms <- if (is.list(history)) names(history) else history
  if (!is.character(terms) || !length(terms) || anyNA(terms) ||
      any(terms == "") || anyDuplicated(terms)) {
    stop_arg("`history` must be the unique, non-empty names of the terms, or a named list.")
  }
  # A penalty of full rank leaves no null space for a second penalty.
  null <- if (select) null_space_penalty(basis$penalty)
  penalties <- c(list(basis$penalty), if (!is.null(null)) list(null))
  stats::setNames(rep(list(penalties), length(terms)), terms)
}

# The projector U0 t(U0) onto the null space of a penalty (that of
# null_space_basis(), the one definition every fit uses), or NULL when the
# penalty has full rank: an all-zero penalty would leave its smoothing
# parameter undetermined, and mgcv fails on it. Added to the roughness
# penalty with a smoothing parameter of its own, it penalises exactly what
# the first leaves free.
null_space_penalty <- function(penalty) {
  U0 <- null_space_basis(penalty)
  if (!ncol(U0)) return(NULL)
  projector <- U0 %*% t(U0)
  dimnames(projector) <- dimnames(penalty)
  projector
}
