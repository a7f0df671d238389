# Argument checks shared by the exported wrappers. Each one stops with a
# message that names the argument, and none copies a valid argument.

stop_arg <- function(message) {
  stop(errorCondition(message, class = "kelmora_argument_error", call = NULL))
}

# A warning about an argument that is accepted but likely not what was
# meant; classed, so that callers can catch it.
warn_arg <- function(message) {
  warning(warningCondition(message, class = "kelmora_argument_warning",
                           call = NULL))
}

# Evaluates `expr`; an argument error it raises is raised again with the
# argument `from` (in backticks) replaced by `to`, so that the message names
# the element at fault, as `history$self`.
renaming_argument <- function(expr, from, to) {
  withCallingHandlers(expr, kelmora_argument_error = function(e) {
    stop_arg(gsub(from, to, conditionMessage(e), fixed = TRUE))
  })
}

check_numeric_vector <- function(x, arg) {
  if (!is.numeric(x)) {
    stop_arg(sprintf("`%s` must be a numeric vector.", arg))
  }
}

# The native routines count elements in 32 bits. Only the length is looked
# at, so a long vector is refused before any of its data is touched.
check_native_length <- function(x, arg) {
  if (length(x) > .Machine$integer.max) {
    stop_arg(sprintf("`%s` must have fewer than 2^31 elements.", arg))
  }
}

# Sorted and free of NA means the first and last elements bound the rest,
# so finiteness needs only those two.
check_ascending <- function(x, arg) {
  n <- length(x)
  if (n == 0L) return(invisible())
  if (anyNA(x) || is.unsorted(x) || !is.finite(x[1L]) || !is.finite(x[n])) {
    stop_arg(sprintf("`%s` must be finite and sorted in ascending order.", arg))
  }
}

# A named list of event trains (of the units of a population): unique,
# non-empty names, each train numeric, finite and ascending.
check_trains <- function(trains) {
  units <- names(trains)
  if (!is.list(trains) || length(trains) == 0L || is.null(units) ||
      anyNA(units) || any(units == "") || anyDuplicated(units)) {
    stop_arg("`trains` must be a list of event-time vectors with unique, non-empty names.")
  }
  for (k in seq_along(trains)) {
    check_numeric_vector(trains[[k]], sprintf("trains$%s", units[k]))
    check_ascending(trains[[k]], sprintf("trains$%s", units[k]))
  }
}

check_number <- function(x, arg, positive = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) &&
    (!positive || x > 0)
  if (!ok) {
    stop_arg(sprintf("`%s` must be a single %sfinite number.", arg,
                     if (positive) "positive " else ""))
  }
}

# Returns `x` as an integer scalar; the native routines read 32-bit ints.
check_whole <- function(x, arg, lower, upper) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x == trunc(x) &&
    x >= lower && x <= upper
  if (!ok) {
    stop_arg(sprintf("`%s` must be a whole number from %d to %d.",
                     arg, as.integer(lower), as.integer(upper)))
  }
  if (is.integer(x)) x else as.integer(x)
}

# Knots as the B-spline routines read them: doubles, finite, non-decreasing.
check_knots <- function(knots) {
  if (!is.numeric(knots)) stop_arg("`knots` must be a numeric vector.")
  check_ascending(knots, "knots")
  if (is.double(knots)) knots else as.double(knots)
}

# A cluster argument: NULL or a cluster of the parallel package.
check_cluster <- function(cluster) {
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    stop_arg("`cluster` must be NULL or a cluster from parallel::makeCluster().")
  }
}

# One of `choices`, abbreviations allowed, as match.arg() but with an error
# that names the argument. The default (the whole vector) picks the first.
check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1L])
  hit <- if (is.character(x) && length(x) == 1L && !is.na(x)) {
    pmatch(x, choices)
  } else {
    NA_integer_
  }
  if (is.na(hit)) {
    stop_arg(sprintf("`%s` must be one of %s.", arg,
                     paste0("\"", choices, "\"", collapse = ", ")))
  }
  choices[hit]
}

# A file that cannot be read as the reader expects: the message names the
# file and the field (a dataset, column or setting) at fault, and both are
# kept in the condition for code that handles it.
stop_file <- function(path, field, problem) {
  where <- if (is.null(field)) sprintf("\"%s\"", path) else
    sprintf("\"%s\", field `%s`", path, field)
  stop(errorCondition(sprintf("%s: %s", where, problem),
                      path = path, field = field,
                      class = "kelmora_file_error", call = NULL))
}

# A suggested package that a function needs, or a classed error saying how
# to install it.
need_package <- function(package, purpose) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop(errorCondition(
      sprintf("%s needs the package '%s': install it with install.packages(\"%s\") (or the system's r-cran-%s).",
              purpose, package, package, tolower(package)),
      package = package, class = "kelmora_missing_package", call = NULL))
  }
}
