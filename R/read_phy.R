#' Read the spike trains of a spike sorter's phy folder
#'
#' Reads the folder that a spike sorter (Kilosort and others) writes for
#' phy: `spike_times.npy`, the time of every spike in samples (integers),
#' `spike_clusters.npy`, the cluster of every spike, `params.py` for
#' `sample_rate`, and the clusters' labels from `cluster_group.tsv`
#' (columns `cluster_id` and `group`, the labels set by hand in phy) or,
#' without it, `cluster_KSLabel.tsv` (`cluster_id` and `KSLabel`, the
#' sorter's own). The `.npy` files are read by a reader of the package's
#' own (NumPy format versions 1 to 3, little-endian integers); an array may
#' be a vector or an n x 1 matrix.
#'
#' @param folder The folder.
#' @param groups The labels whose clusters are read (`"good"` by default;
#'   phy's other labels are `"mua"`, `"noise"` and `"unsorted"`), or `NULL`
#'   for every cluster that has spikes or a label.
#' @return A named list of spike trains in seconds (samples divided by
#'   `sample_rate`), one per cluster with one of `groups`, named by cluster
#'   id and in ascending order of it, each sorted; a labelled cluster
#'   without spikes has an empty train. It is ready for [fit_network()].
#'   An unreadable file is an error of class `kelmora_file_error` that
#'   names the file and the field at fault.
#' @seealso [read_nwb()] for NWB files.
#' @examples
#' \dontrun{
#' trains <- read_phy("path/to/kilosort_output")
#' lengths(trains)
#' }
#' @export
read_phy <- function(folder, groups = "good") {
  if (!is.character(folder) || length(folder) != 1L || is.na(folder)) {
    stop_arg("`folder` must be the path of a folder, a single string.")
  }
  if (!is.null(groups) && (!is.character(groups) || anyNA(groups))) {
    stop_arg("`groups` must be NULL or a character vector of cluster labels.")
  }
  if (!dir.exists(folder)) stop_file(folder, NULL, "the folder does not exist.")
  in_folder <- function(name) file.path(folder, name)
  times <- phy_column(in_folder("spike_times.npy"), "spike_times")
  clusters <- phy_column(in_folder("spike_clusters.npy"), "spike_clusters")
  if (length(clusters) != length(times)) {
    stop_file(in_folder("spike_clusters.npy"), "spike_clusters",
              sprintf("holds %.0f clusters for the %.0f spikes of spike_times.npy.",
                      length(clusters), length(times)))
  }
  rate <- phy_sample_rate(in_folder("params.py"))
  labels <- phy_labels(folder, required = !is.null(groups))
  ids <- sort(unique(c(clusters, labels$cluster_id)))
  if (!is.null(groups)) {
    ids <- ids[ids %in% labels$cluster_id[labels$group %in% groups]]
  }
  # Seconds from samples by one division, so that each time is the double
  # nearest samples / sample_rate.
  seconds <- times / rate
  by_cluster <- split(seconds, factor(clusters, levels = ids))
  stats::setNames(lapply(by_cluster, sort, method = "radix"),
                  format(ids, scientific = FALSE, trim = TRUE))
}

# A .npy array of whole numbers, one per spike: a vector or n x 1 matrix.
phy_column <- function(path, field) {
  values <- read_npy(path, field)
  dims <- dim(values)
  if (!is.null(dims) && !(length(dims) == 2L && dims[2L] == 1L)) {
    stop_file(path, field, sprintf("has the shape (%s), where a vector or an n x 1 array is read.",
                                   paste(dims, collapse = ", ")))
  }
  values <- as.vector(values)
  if (!all(values == trunc(values))) {
    stop_file(path, field, "holds numbers that are not whole; it must hold integers.")
  }
  as.double(values)
}

# `sample_rate` from params.py, the Python assignments phy reads.
phy_sample_rate <- function(path) {
  if (!file.exists(path)) stop_file(path, NULL, "the file does not exist.")
  lines <- readLines(path, warn = FALSE)
  pattern <- "^[[:space:]]*sample_rate[[:space:]]*=[[:space:]]*([^#]*)"
  found <- regmatches(lines, regexec(pattern, lines))
  found <- Filter(length, found)
  if (!length(found)) {
    stop_file(path, "sample_rate", "is not set (no line `sample_rate = ...`).")
  }
  text <- trimws(found[[length(found)]][2L])
  rate <- suppressWarnings(as.numeric(sub("^float\\((.*)\\)$", "\\1", text)))
  if (!isTRUE(is.finite(rate) && rate > 0)) {
    stop_file(path, "sample_rate", sprintf("is `%s`, not a positive number.",
                                           text))
  }
  rate
}

# The clusters' labels: `cluster_id` and `group` from cluster_group.tsv,
# or from cluster_KSLabel.tsv's `KSLabel` where the folder has no labels
# set in phy. NULL for a folder without either, unless `required`.
phy_labels <- function(folder, required) {
  for (source in list(c("cluster_group.tsv", "group"),
                      c("cluster_KSLabel.tsv", "KSLabel"))) {
    path <- file.path(folder, source[1L])
    if (!file.exists(path)) next
    table <- tryCatch(
      utils::read.delim(path, colClasses = "character", check.names = FALSE),
      error = function(e) stop_file(path, NULL, sprintf(
        "not a table of tab-separated values (%s).", conditionMessage(e))))
    for (column in c("cluster_id", source[2L])) {
      if (!column %in% names(table)) {
        stop_file(path, column, "the column is missing.")
      }
    }
    id <- suppressWarnings(as.numeric(table$cluster_id))
    if (anyNA(id) || any(id != trunc(id))) {
      stop_file(path, "cluster_id", "holds values that are not whole numbers.")
    }
    return(data.frame(cluster_id = id, group = trimws(table[[source[2L]]]),
                      stringsAsFactors = FALSE))
  }
  if (!required) return(NULL)
  stop_file(file.path(folder, "cluster_group.tsv"), NULL,
            "the file does not exist, nor cluster_KSLabel.tsv beside it: the folder has no cluster labels.")
}
