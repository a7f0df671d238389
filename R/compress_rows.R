#' Merge the rows of a Poisson model that share every covariate
#'
#' Merges the rows of `data` that are identical in every column except
#' `count` and `exposure`, summing those two. A Poisson model with the
#' offset `log(exposure)` sees a row only through its covariates, its count
#' and its exposure, and rows with the same covariates share one mean per
#' unit exposure: the log-likelihood of the merged rows differs from that
#' of the original rows by a constant that does not depend on the
#' coefficients (see Details). The coefficients, their Hessian and
#' covariance, and the REML or ML smoothing parameters of a penalised fit
#' are therefore those of the full data, to rounding, while the fit reads
#' far fewer rows. The result keeps the columns of `data` with their names
#' and classes (matrix columns stay matrices with their column names,
#' factors keep their levels), so the formula that fits `data` fits the
#' result.
#'
#' @details
#' With rows `i` of count `y_i`, exposure `x_i` and mean `mu_i = x_i *
#' exp(eta_i)`, the Poisson log-likelihood is `sum(y_i * eta_i - x_i *
#' exp(eta_i)) + sum(y_i * log(x_i)) - sum(log(y_i!))`. The first sum sees a
#' group of rows with one `eta` only through the sums of their `y` and `x`,
#' so merging a group changes only the last two sums, which hold no
#' coefficient: `logLik()` and the deviance of a fit on merged rows differ
#' from those on the original rows, their maximisers, curvature and
#' smoothing parameters do not.
#'
#' **AIC across merges.** The constant depends on how the rows merged, so
#' `logLik()` and `AIC()` of fits on merged rows compare only fits on the
#' same merged rows. Two models whose rows merge differently (their designs
#' differ, as a basis with end `"zero"` against one with end `"free"`) get
#' constants of their own: their AIC difference on merged rows can be far
#' from the one on the original rows (-201.9 against -15.4 in one case).
#' Compare such models on the original rows, or by [held_out_score()],
#' which gives the log-likelihoods of the original rows.
#'
#' **Only the model's columns.** Every column but `count` and `exposure`
#' takes part in the comparison, so a column unique to each row, such as
#' the `left` edge of [bin_events()] or the `point` and `end` of
#' [event_pieces()], leaves nothing to merge: name the model's covariates
#' in `columns` (the other columns are dropped), or pass a data frame of the
#' response, the exposure and the covariates, such as
#' `data[c("count", "binwidth", "X")]`. With `columns`, the attribute
#' `kelmora_pieces` of the pieces is kept, which `[` would drop. How much is
#' merged depends on the design: a single history filter over 60 ms at 1 ms
#' bins has few distinct rows, while the rows of several coupled histories,
#' or of a continuous covariate, are mostly distinct (the README gives
#' measured ratios).
#'
#' **The comparison is exact.** The rows are ordered by a radix sort on all
#' their key columns (a matrix column counts as its columns, a factor as its
#' integer codes, a character column by its strings) and neighbours are
#' compared value by value, so two rows merge only when every value is
#' equal: no hash, no rounding. Doubles compare as numbers, so `-0` and `0`
#' are one value (they give one linear predictor); `NA` equals `NA` and a
#' `NaN` equals any `NaN`, but `NA` and `NaN` are distinct values, so such
#' rows are kept as they were given (a model fit drops them alike). The
#' counts and exposures themselves must hold no `NA`: a sum with one `NA`
#' is `NA`, so one missing count would make its whole group missing and
#' the fit would drop the group's good rows with it. They are refused
#' rather than left out of the merging, so that no row goes missing
#' unseen; drop them first (`data[!is.na(data$count), ]`). The
#' merged rows come in the order of their first row in `data`, and each
#' keeps the values of that first row.
#'
#' The cost is one radix sort and one pass over the key columns. Its memory
#' peaks at about three copies of the key columns besides `data` (measured
#' by `gc()`'s maximum used, at 1e6 and 4e6 rows of six key columns: 3.2 to
#' 3.8 copies, as a matrix column or as plain ones): the sort keys, the
#' sort's own working space and the neighbour comparisons. The README
#' gives timings at 1e6 and 1e7 rows.
#'
#' @param data A data frame: the response, the exposure and the covariates
#'   of a Poisson model. Its other columns must be atomic vectors (numeric,
#'   logical, character, factor, or a class built on one, such as `Date`)
#'   or matrices of them.
#' @param count The name of the column of counts, summed within each group.
#' @param exposure The name of the column of exposures, summed within each
#'   group. When it is not given and `data` has no column `binwidth` but one
#'   named `exposure` (as the pieces of [event_pieces()]), it is
#'   `"exposure"`.
#' @param columns Optional names of the covariate columns to compare; the
#'   result holds only them, `count` and `exposure`. By default every other
#'   column of `data`.
#' @return A data frame with the columns of `data`, one row per distinct
#'   combination of the other columns. Its attribute `merged_rows` is an
#'   integer vector with one element per row of `data`: the row of the
#'   result that holds it, so that `result[attr(result, "merged_rows"), ]`
#'   has the covariates of `data` row by row. Its attribute
#'   `merged_counts` holds `several`, the number of rows of `data` with a
#'   count above 1, and `log_factorials`, their sum of `log(count!)` (what
#'   the log-likelihood of the original rows holds and the merged counts no
#'   longer show). The attribute
#'   `kelmora_pieces` of [event_pieces()] is kept. The rows are named
#'   `"merged 1"`, `"merged 2"`, ... (`"merged piece 1"`, ... for merged
#'   pieces): the row names travel with the rows into a model frame, so
#'   that [time_rescaling()] knows a fit on merged rows even when it cannot
#'   see their data frame.
#' @seealso [bin_events()] and [event_pieces()], whose rows this merges.
#' @examples
#' set.seed(1)
#' spikes <- simulate_point_process(200, log(20), function(lag) -2 * exp(-lag / 0.005),
#'                                  max_lag = 0.03)
#' bins <- bin_events(spikes, binwidth = 0.001, from = 0, to = 200)
#' basis <- lag_basis(max_lag = 0.03, delta = 0.001, df = 6)
#' bins$X <- history_matrix(bins$left, basis, spikes)
#' merged <- compress_rows(bins, columns = "X")
#' c(rows = nrow(bins), merged = nrow(merged))
#' full <- glm(count ~ X + offset(log(binwidth)), family = poisson, data = bins)
#' small <- glm(count ~ X + offset(log(binwidth)), family = poisson,
#'              data = merged)
#' max(abs(coef(full) - coef(small)))
#' @export
compress_rows <- function(data, count = "count", exposure = "binwidth",
                          columns = NULL) {
  if (!is.data.frame(data)) stop_arg("`data` must be a data frame.")
  pieces <- is_pieces(data)
  if (missing(exposure) && !("binwidth" %in% names(data)) &&
      "exposure" %in% names(data)) {
    exposure <- "exposure"
  }
  check_column(data, count, "count")
  check_column(data, exposure, "exposure")
  if (identical(count, exposure)) {
    stop_arg("`count` and `exposure` must name different columns.")
  }
  # A sum with one NA is NA: the fit would then drop the whole merged
  # group, the good rows with the bad one.
  for (column in c(count, exposure)) {
    if (anyNA(data[[column]])) {
      stop_arg(sprintf("`data` column `%s` must hold no NA: a merged group with one NA is NA as a whole; drop the rows with NA first.",
                       column))
    }
  }
  if (!is.null(columns)) {
    if (!is.character(columns) || anyNA(columns) ||
        !all(columns %in% names(data)) || any(columns %in% c(count, exposure))) {
      stop_arg("`columns` must name columns of `data` other than `count` and `exposure`.")
    }
    data <- data[intersect(names(data), c(count, exposure, columns))]
  }
  n <- nrow(data)
  key_names <- setdiff(names(data), c(count, exposure))
  keys <- unlist(lapply(key_names, function(name) row_keys(data[[name]], name)),
                 recursive = FALSE)
  group <- if (n == 0L) integer(0) else exact_groups(keys, n)
  rm(keys)
  first <- attr(group, "first")
  result <- data[first, , drop = FALSE]
  result[[count]] <- group_sums(data[[count]], group)
  result[[exposure]] <- group_sums(data[[exposure]], group)
  row.names(result) <- merged_row_names(nrow(result), pieces)
  attr(group, "first") <- NULL
  attr(result, "merged_rows") <- group
  # What the merged counts no longer show, for the log-likelihood of the
  # original rows: how many held several events, and their sum log(count!).
  original <- data[[count]]
  attr(result, "merged_counts") <- c(several = sum(original > 1),
                                     log_factorials = sum(lgamma(original + 1)))
  if (pieces) attr(result, "kelmora_pieces") <- TRUE
  result
}

check_column <- function(data, name, arg) {
  if (!(is.character(name) && length(name) == 1L && !is.na(name) &&
        name %in% names(data) && is.numeric(data[[name]]) &&
        is.null(dim(data[[name]])))) {
    stop_arg(sprintf("`%s` must name a numeric column of `data`.", arg))
  }
}

# The sort keys of one column: plain atomic vectors, one per matrix column.
# Factors and other classes built on an atomic vector sort by their
# underlying values.
row_keys <- function(column, name) {
  if (!(is.atomic(column) &&
        typeof(column) %in% c("logical", "integer", "double", "character")) ||
      length(dim(column)) > 2L) {
    stop_arg(sprintf("`data` column `%s` must be an atomic vector or matrix (numeric, logical, character or factor).", name))
  }
  if (is.matrix(column)) {
    return(lapply(seq_len(ncol(column)), function(j) as.vector(column[, j])))
  }
  list(as.vector(unclass(column)))
}

# The group of each of the n rows, numbered by first appearance, with the
# first row of each group as the attribute "first".
exact_groups <- function(keys, n) {
  # The radix sort ties NA with NaN; a key that holds both gets a class key
  # before it, so that NA and NaN each form runs of their own.
  keys <- unlist(lapply(keys, function(k) {
    if (is.double(k) && anyNA(k) && any(is.nan(k)) && !all(is.nan(k))) {
      list(is.na(k) + is.nan(k), k)
    } else {
      list(k)
    }
  }), recursive = FALSE)
  o <- if (length(keys)) {
    do.call(order, c(unname(keys), list(method = "radix")))
  } else {
    seq_len(n)
  }
  # A new run starts where any key differs from the row sorted before it.
  # Only the neighbours that no earlier key has told apart are compared, so
  # with mostly distinct rows the later keys cost little.
  same <- seq_len(n - 1L)
  for (k in keys) {
    if (!length(same)) break
    same <- same[!differs(k[o[same + 1L]], k[o[same]])]
  }
  rm(keys)
  starts <- rep(TRUE, n)
  starts[same + 1L] <- FALSE
  # The sort is stable, so a run's first sorted row is its first row in
  # the data; runs are renumbered in that order.
  first <- o[starts]
  by_first <- order(first, method = "radix")
  renumber <- integer(length(first))
  renumber[by_first] <- seq_along(first)
  group <- integer(n)
  group[o] <- renumber[cumsum(starts)]
  structure(group, first = first[by_first])
}

# Element-wise "a is not the same value as b": exact equality of numbers
# (so -0 equals 0), NA equals NA and NaN equals NaN.
differs <- function(a, b) {
  d <- a != b
  missing <- is.na(d)
  if (any(missing)) {
    if (is.double(a)) {
      d[missing] <- (is.na(a[missing]) + is.nan(a[missing])) !=
        (is.na(b[missing]) + is.nan(b[missing]))
    } else {
      d[missing] <- is.na(a[missing]) != is.na(b[missing])
    }
  }
  d
}

# Sums of `x` within groups 1, 2, ..., each present, added in the order of
# the rows.
group_sums <- function(x, group) {
  if (!length(x)) return(x)
  sums <- rowsum(as.double(x), group, reorder = TRUE)
  sums <- as.vector(sums)
  if (is.integer(x) && all(is.na(sums) | abs(sums) <= .Machine$integer.max)) {
    sums <- as.integer(sums)
  }
  sums
}
