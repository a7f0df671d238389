# The mark of a history design (design_mark(), set by history_matrix()): the basis it was built with and the kind of
# history (point or continuous), so that the functions reading a fit's term
# can refuse another basis and need no `type`. The mark is an attribute of
# the matrix; the matrix's class keeps it through `[` on rows, which is how
# model.frame() applies `subset` and NA handling and how data frames take
# rows, while matrix products and column subsets give plain matrices.

design_mark <- function(basis, type) {
  list(type = type, basis = basis_fingerprint(basis))
}

design_class <- c("kelmora_design", "matrix", "array")

# What tells two bases apart: their kind and end, their grid and the
# functions tabulated on it.
basis_fingerprint <- function(basis) {
  list(kind = basis_kind(basis), end = basis_end(basis), delta = basis$delta,
       max_lag = basis$max_lag, df = ncol(basis$B), B = unname(basis$B))
}

# Bases made before they had a kind and an end were free B-splines.
basis_kind <- function(basis) if (is.null(basis$kind)) "bspline" else basis$kind
basis_end <- function(basis) if (is.null(basis$end)) "free" else basis$end

same_fingerprint <- function(a, b) {
  identical(a[c("kind", "end", "df")], b[c("kind", "end", "df")]) &&
    isTRUE(all.equal(c(a$delta, a$max_lag), c(b$delta, b$max_lag),
                     tolerance = 1e-12)) &&
    identical(dim(a$B), dim(b$B)) &&
    isTRUE(all.equal(a$B, b$B, tolerance = 1e-12))
}

describe_fingerprint <- function(f) {
  sprintf("%d %s functions, end \"%s\", lags 0 to %g by %g", f$df,
          if (f$kind == "raised_cosine") "raised-cosine" else "B-spline",
          f$end, f$max_lag, f$delta)
}

#' @export
`[.kelmora_design` <- function(x, i, j, ..., drop = TRUE) {
  out <- NextMethod()
  # Rows taken, every column kept: still the same design.
  if (is.matrix(out) && identical(colnames(out), colnames(x))) {
    attr(out, "kelmora_design") <- attr(x, "kelmora_design")
    class(out) <- class(x)
  }
  out
}

# Chunks of rows of one design, bound again, are that design (the chunked
# construction that history_matrix() documents). Designs of different
# bases or kinds are refused: no one mark would be true of every row, and
# a basis check of the result would pass rows it was not built with.
#' @export
rbind.kelmora_design <- function(..., deparse.level = 1) {
  # NULL, as the start of a loop that binds chunks, adds no rows.
  parts <- Filter(Negate(is.null), list(...))
  marks <- lapply(parts, attr, "kelmora_design")
  marked <- Filter(Negate(is.null), marks)
  for (mark in marked[-1L]) {
    if (!identical(mark$type, marked[[1L]]$type) ||
        !same_fingerprint(mark$basis, marked[[1L]]$basis)) {
      stop_arg(sprintf("`...` must be designs of one basis and kind to be bound by rows, not of %s (%s) and of %s (%s).",
                       describe_fingerprint(marked[[1L]]$basis),
                       marked[[1L]]$type, describe_fingerprint(mark$basis),
                       mark$type))
    }
  }
  parts <- lapply(parts, function(p) {
    if (inherits(p, "kelmora_design")) unmark_design(p) else p
  })
  out <- do.call(rbind, c(parts, list(deparse.level = deparse.level)))
  if (length(marks) && !is.null(marks[[1L]]) &&
      all(vapply(marks, Negate(is.null), NA))) {
    attr(out, "kelmora_design") <- marks[[1L]]
    class(out) <- design_class
  }
  out
}

#' @export
print.kelmora_design <- function(x, ...) {
  print(unmark_design(x), ...)
  invisible(x)
}

unmark_design <- function(X) {
  attr(X, "kelmora_design") <- NULL
  class(X) <- NULL
  X
}

# The mark of the design matrix `design` of `fit`: the marks a unit fit of
# fit_network() carries, or from its model frame
# (glm, gam and bam keep matrix columns there), else from the data it was
# fitted on, else from where its formula was written (a design that is no
# column of a data frame); NULL when none carries one.
fit_design_mark <- function(fit, design) {
  if (is.null(design) || is.na(design)) return(NULL)
  # A unit fit of fit_network() keeps no design: it carries their marks.
  if (inherits(fit, "kelmora_unit_fit")) return(fit$design_marks[[design]])
  frame <- if (is.list(fit)) fit$model else NULL
  X <- if (is.data.frame(frame)) frame[[design]]
  if (is.null(X)) X <- fit_data(fit)[[design]]
  if (is.null(X)) {
    env <- tryCatch(environment(stats::formula(fit)), error = function(e) NULL)
    if (is.environment(env)) X <- get0(design, envir = env, inherits = TRUE)
  }
  attr(X, "kelmora_design")
}

# The kind of history of the design `design` of `fit` (the design's name
# in the model formula), after checking that it was built with `basis` and
# that `type`, when given (not NULL), agrees with it. Without a mark the
# design's kind is unknown: `type` decides, or `default`.
design_type <- function(fit, design, basis, type = NULL, default = "point") {
  mark <- fit_design_mark(fit, design)
  if (is.null(mark)) return(if (is.null(type)) default else type)
  given <- basis_fingerprint(basis)
  if (!same_fingerprint(mark$basis, given)) {
    stop_arg(sprintf(
      "`basis` must be the basis the design `%s` was built with (%s), not one of %s.",
      design, describe_fingerprint(mark$basis), describe_fingerprint(given)))
  }
  if (!is.null(type) && !identical(type, mark$type)) {
    stop_arg(sprintf(
      "`type` \"%s\" contradicts the design `%s`, built from a %s history (`type = \"%s\"`).",
      type, design, if (mark$type == "point") "point-process" else "continuous",
      mark$type))
  }
  mark$type
}
