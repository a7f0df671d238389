#' Read spike trains, trials and recorded spans from an NWB file
#'
#' Reads a Neurodata Without Borders (NWB 2) file, through the `hdf5r`
#' package, into what [fit_network()] and the other functions of the
#' package take: the units' spike trains, the trials as `epochs`, each
#' unit's observation intervals as `spans`, and the invalid times.
#'
#' @section What is read:
#' NWB keeps tables as HDF5 groups of columns of equal length, with an
#' `id` column; a ragged column (a list per row) is its concatenated data
#' and an `_index` companion holding the cumulative end of each row: row
#' `k` holds the elements `index[k - 1] + 1` to `index[k]` (an index that
#' repeats its previous value gives an empty row). The units table (at
#' `/units` unless `units` says where) gives
#' \itemize{
#'   \item `spike_times` with `spike_times_index`: the trains, seconds;
#'   \item `obs_intervals` with `obs_intervals_index` (optional): the
#'     intervals, rows of `start` and `end`, in which each unit was
#'     observed;
#'   \item the other columns (those the group's `colnames` attribute
#'     lists): ragged ones become list columns, columns of two dimensions
#'     matrix columns; columns of object references (such as
#'     `electrode_group`) or compound types are left out.
#' }
#' Time-interval tables (`start_time`, `stop_time` and other columns) are
#' read from `/intervals/trials` and `/intervals/invalid_times`. Times are
#' read as stored, to the bit.
#'
#' @param path The NWB file.
#' @param units The path of the units table within the file: `"units"`
#'   (the standard place, `/units`) or, for a file that keeps it elsewhere,
#'   for instance `"processing/ecephys/units"`.
#' @return A list with
#'   \describe{
#'   \item{`trains`}{the spike trains, a list named by unit id (as
#'     character), each sorted: the `trains` of [fit_network()];}
#'   \item{`units`}{a data frame with one row per unit: `unit` (the name in
#'     `trains`) and the table's other columns;}
#'   \item{`trials`}{`NULL`, or a data frame with `start`, `end`, `id` and
#'     the trials table's other columns, sorted by `start`: the `epochs` of
#'     [fit_network()] or [bin_events()];}
#'   \item{`obs_intervals`}{`NULL`, or a data frame `unit`, `start`, `end`
#'     with a row per observation interval (several per unit where the file
#'     has them): the `spans` of [fit_network()];}
#'   \item{`invalid_times`}{`NULL`, or a data frame with `start`, `end` and
#'     the table's other columns: the `invalid_times` of [fit_network()].}
#'   }
#'   A file that cannot be read is an error of class `kelmora_file_error`
#'   naming the file and the field (dataset) at fault; without `hdf5r`, an
#'   error of class `kelmora_missing_package`.
#' @seealso [read_phy()] for a spike sorter's folder; the vignette's
#'   section on recordings for a fit of a file's units on its trials.
#' @examples
#' if (requireNamespace("hdf5r", quietly = TRUE)) {
#'   recording <- read_nwb(system.file("extdata", "trials.nwb",
#'                                     package = "kelmora"))
#'   lengths(recording$trains)
#'   head(recording$trials)
#'   recording$obs_intervals
#' }
#' @export
read_nwb <- function(path, units = "units") {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop_arg("`path` must be the path of a file, a single string.")
  }
  if (!is.character(units) || length(units) != 1L || is.na(units) ||
      !nzchar(units)) {
    stop_arg("`units` must be the path of the units table in the file, a single string.")
  }
  need_package("hdf5r", "read_nwb()")
  if (!file.exists(path) || dir.exists(path)) {
    stop_file(path, NULL, "the file does not exist.")
  }
  if (!isTRUE(hdf5r::is.h5file(path))) {
    stop_file(path, NULL, "not an HDF5 file, which an NWB file is.")
  }
  file <- tryCatch(hdf5r::H5File$new(path, mode = "r"), error = function(e) {
    stop_file(path, NULL, sprintf("the HDF5 file cannot be opened (%s).",
                                  conditionMessage(e)))
  })
  on.exit(file$close_all())
  nwb <- list(file = file, path = path)
  table <- paste0("/", sub("^/+", "", sub("/+$", "", units)))
  if (!nwb_is(nwb, table, "H5Group")) {
    stop_file(path, table, "the file has no units table there (give `units` the path of the table).")
  }
  ids <- nwb_ids(nwb, table)
  names <- format(ids, scientific = FALSE, trim = TRUE)
  if (anyDuplicated(names)) {
    stop_file(path, paste0(table, "/id"), "the units' ids are not unique.")
  }
  n <- length(ids)
  times <- nwb_required(nwb, table, "spike_times")
  spikes <- nwb_ragged(nwb, table, "spike_times", n)
  if (!is.double(spikes[[1L]]) || !all(is.finite(spikes[[1L]]))) {
    stop_file(path, times, "the spike times must be finite numbers.")
  }
  trains <- stats::setNames(lapply(spikes[[2L]], sort, method = "radix"),
                            names)
  intervals <- nwb_observed(nwb, table, names)
  columns <- nwb_columns(nwb, table, n, c("spike_times", "obs_intervals"))
  list(trains = trains,
       units = nwb_frame(c(list(unit = names), columns)),
       trials = nwb_intervals(nwb, "/intervals/trials"),
       obs_intervals = intervals,
       invalid_times = nwb_intervals(nwb, "/intervals/invalid_times"))
}

# Whether `at` is an object of `class` ("H5Group" or "H5D"), looked up
# one link at a time, so that a missing group on the way is an answer and
# not an error.
nwb_is <- function(nwb, at, class) {
  parts <- strsplit(sub("^/", "", at), "/", fixed = TRUE)[[1L]]
  here <- ""
  for (part in parts) {
    parent <- if (nzchar(here)) here else "/"
    if (!inherits(nwb$file[[parent]], "H5Group") ||
        !nwb$file[[parent]]$exists(part)) {
      return(FALSE)
    }
    here <- paste0(here, "/", part)
  }
  inherits(nwb$file[[at]], class)
}

# The dataset `name` of table `table`, or an error naming it.
nwb_required <- function(nwb, table, name) {
  at <- paste0(table, "/", name)
  if (!nwb_is(nwb, at, "H5D")) {
    stop_file(nwb$path, at, "the dataset is missing.")
  }
  at
}

# The values of dataset `at`, with its first dimension (the table's rows)
# first: a vector, a matrix of rows, or for more dimensions an array with
# the rows first. NULL for what is no atomic data (object references,
# compound types). Unsigned 64-bit integers come back as doubles.
nwb_read <- function(nwb, at) {
  dataset <- nwb$file[[at]]
  values <- tryCatch(dataset$read(), error = function(e) {
    stop_file(nwb$path, at, sprintf("the dataset cannot be read (%s).",
                                    conditionMessage(e)))
  })
  if (inherits(values, "integer64")) values <- as.double(values)
  if (is.factor(values)) values <- as.character(values)
  if (!is.atomic(values)) return(NULL)
  # hdf5r gives HDF5's dimensions reversed (the data in HDF5's C order
  # are R's column-major array of the reversed dimensions).
  dims <- rev(dataset$dims)
  attributes(values) <- NULL
  if (length(dims) <= 1L) return(values)
  aperm(array(values, rev(dims)))
}

# The table's ids: its `id` dataset.
nwb_ids <- function(nwb, table) {
  at <- nwb_required(nwb, table, "id")
  ids <- nwb_read(nwb, at)
  if (is.null(ids) || !is.null(dim(ids)) || anyNA(ids)) {
    stop_file(nwb$path, at, "the ids must be a vector without missing values.")
  }
  ids
}

# The number of rows of `values`: its length, or its first dimension.
nwb_rows <- function(values) {
  if (is.null(dim(values))) length(values) else dim(values)[1L]
}

# The rows `rows` of `values` (vector, matrix or array, rows first).
nwb_slice <- function(values, rows) {
  if (is.null(dim(values))) return(values[rows])
  dims <- dim(values)
  array(values[rows + rep(seq(0, prod(dims[-1L]) - 1) * dims[1L],
                         each = length(rows))],
        c(length(rows), dims[-1L]))
}

# Column `name` of the table, split by its `_index` companion (and that
# one's own, for a column ragged twice) into a list of `n` rows: the data
# (as read) and the list.
nwb_ragged <- function(nwb, table, name, n) {
  data <- nwb_read(nwb, paste0(table, "/", name))
  index_name <- paste0(name, "_index")
  at <- paste0(table, "/", index_name)
  if (!nwb_is(nwb, at, "H5D")) {
    stop_file(nwb$path, at, "the dataset is missing.")
  }
  list(data, nwb_split(nwb, table, index_name, data, n))
}

# `data` split into `n` rows by the index `index_name` of the table: each
# row runs from the previous end plus one to its own end. An index may be
# itself indexed (a column ragged twice): then it is split first, and the
# rows are lists.
nwb_split <- function(nwb, table, index_name, data, n) {
  at <- paste0(table, "/", index_name)
  index <- nwb_read(nwb, at)
  nested <- nwb_is(nwb, paste0(at, "_index"), "H5D")
  entries <- if (nested) length(index) else n
  if (!is.numeric(index) || !is.null(dim(index)) ||
      length(index) != entries) {
    stop_file(nwb$path, at, sprintf(
      "the index must be a vector of %d cumulative ends, one per row, but has %d values.",
      entries, length(index)))
  }
  index <- as.double(index)
  count <- nwb_rows(data)
  problem <- if (anyNA(index) || any(index != trunc(index)) ||
                 any(index < 0)) {
    "its ends must be whole numbers, at least 0"
  } else if (is.unsorted(index)) {
    "its ends must not decrease"
  } else if (entries > 0L && index[entries] != count) {
    sprintf("its last end is %.0f", index[entries])
  } else if (entries == 0L && count != 0L) {
    "it has no rows"
  }
  if (!is.null(problem)) {
    stop_file(nwb$path, at, sprintf(
      "the index does not match its data: %s, and `%s` has %.0f elements.",
      problem, sub("_index$", "", at), count))
  }
  starts <- c(0, index[-entries]) + 1
  rows <- lapply(seq_len(entries), function(k) {
    if (index[k] < starts[k]) nwb_slice(data, integer(0)) else
      nwb_slice(data, seq.int(starts[k], index[k]))
  })
  if (nested) nwb_split(nwb, table, paste0(index_name, "_index"), rows, n) else rows
}

# The units' observation intervals, a data frame `unit`, `start`, `end`,
# or NULL without them.
nwb_observed <- function(nwb, table, names) {
  at <- paste0(table, "/obs_intervals")
  if (!nwb_is(nwb, at, "H5D")) return(NULL)
  rows <- nwb_ragged(nwb, table, "obs_intervals", length(names))
  data <- rows[[1L]]
  if (!is.numeric(data) || length(dim(data)) != 2L || dim(data)[2L] != 2L) {
    stop_file(nwb$path, at, "the intervals must be an n x 2 array of start and end times.")
  }
  per_unit <- vapply(rows[[2L]], nrow, 0L)
  data.frame(unit = rep(names, per_unit),
             start = as.double(data[, 1L]), end = as.double(data[, 2L]),
             stringsAsFactors = FALSE)
}

# The table's other columns (those its `colnames` attribute lists, or
# every dataset but the ids and indexes), without those in `skip`: a
# named list of vectors, matrices or lists of `n` rows. Columns that are
# no atomic data are left out.
nwb_columns <- function(nwb, table, n, skip) {
  group <- nwb$file[[table]]
  listed <- if ("colnames" %in% hdf5r::h5attr_names(group)) {
    as.character(hdf5r::h5attr(group, "colnames"))
  } else {
    present <- group$ls()$name
    present[!grepl("_index$", present) & present != "id"]
  }
  columns <- list()
  for (name in setdiff(listed, skip)) {
    at <- paste0(table, "/", name)
    if (!nwb_is(nwb, at, "H5D")) {
      stop_file(nwb$path, at, "the column is listed in `colnames` but missing.")
    }
    values <- nwb_read(nwb, at)
    if (is.null(values)) next
    if (nwb_is(nwb, paste0(at, "_index"), "H5D")) {
      values <- nwb_split(nwb, table, paste0(name, "_index"), values, n)
    } else if (nwb_rows(values) != n) {
      stop_file(nwb$path, at, sprintf("the column has %.0f rows where the table has %d.",
                                      nwb_rows(values), n))
    } else if (length(dim(values)) > 2L) {
      values <- lapply(seq_len(n), function(k) {
        row <- nwb_slice(values, k)
        array(row, dim(row)[-1L])
      })
    }
    columns[[name]] <- values
  }
  columns
}

# A data frame from columns of one length: list columns and matrix
# columns kept as they are.
nwb_frame <- function(columns) {
  n <- nwb_rows(columns[[1L]])
  frame <- structure(list(), names = character(0), row.names = seq_len(n),
                     class = "data.frame")
  for (name in names(columns)) {
    values <- columns[[name]]
    frame[[name]] <- if (is.list(values)) I(values) else values
  }
  frame
}

# A time-interval table (`start_time`, `stop_time`, `id` and others) as a
# data frame `start`, `end`, `id` and the others, sorted by start; NULL
# where the file has none.
nwb_intervals <- function(nwb, table) {
  if (!nwb_is(nwb, table, "H5Group")) return(NULL)
  start <- nwb_read(nwb, nwb_required(nwb, table, "start_time"))
  end <- nwb_read(nwb, nwb_required(nwb, table, "stop_time"))
  n <- length(start)
  for (field in list(list("start_time", start), list("stop_time", end))) {
    values <- field[[2L]]
    if (!is.numeric(values) || !is.null(dim(values)) || length(values) != n ||
        !all(is.finite(values))) {
      stop_file(nwb$path, paste0(table, "/", field[[1L]]),
                sprintf("the times must be %d finite numbers, one per row.", n))
    }
  }
  ids <- if (nwb_is(nwb, paste0(table, "/id"), "H5D")) nwb_ids(nwb, table) else
    seq_len(n) - 1L
  if (length(ids) != n) {
    stop_file(nwb$path, paste0(table, "/id"),
              sprintf("the table has %d ids for %d rows.", length(ids), n))
  }
  columns <- nwb_columns(nwb, table, n, c("start_time", "stop_time"))
  frame <- nwb_frame(c(list(start = as.double(start), end = as.double(end),
                            id = ids), columns))
  frame <- frame[order(frame$start, method = "radix"), , drop = FALSE]
  row.names(frame) <- NULL
  frame
}
