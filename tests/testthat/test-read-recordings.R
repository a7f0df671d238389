# The readers of recordings on fixtures that h5py and NumPy wrote
# (fixtures/write-fixtures.py): what the files hold is written out here
# by hand, in the same literals and IEEE arithmetic as the script.

fixture <- function(...) test_path("fixtures", ...)

# The error a reader raises on `expr`: a file error naming `path` and
# `field` (NULL for the file itself), its message containing `problem`.
expect_file_error <- function(expr, path, field, problem) {
  condition <- tryCatch({
    force(expr)
    NULL
  }, error = function(e) e)
  label <- paste(path, if (is.null(field)) "" else field)
  expect_s3_class(condition, "kelmora_file_error")
  if (is.null(condition)) return(invisible())
  expect_identical(condition$path, path, label = label)
  expect_identical(condition$field, field, label = label)
  expect_true(grepl(path, conditionMessage(condition), fixed = TRUE),
              label = paste(label, "names the path"))
  if (!is.null(field)) {
    expect_true(grepl(field, conditionMessage(condition), fixed = TRUE),
                label = paste(label, "names the field"))
  }
  expect_true(grepl(problem, conditionMessage(condition), fixed = TRUE),
              label = paste(label, "says", problem))
}

test_that("read_nwb() reads the units' trains bit for bit, ragged index edges included", {
  skip_if_not_installed("hdf5r")
  recording <- read_nwb(fixture("units.nwb"))
  # Index 4, 4, 5, 8: unit 7 holds nothing (its end repeats 3's), unit 11
  # the one fifth time, unit 12's three times come back sorted.
  # Decimal literals that no double holds are written in hexadecimal (the
  # doubles the script's 0.1 + 0.2, 123.456789012345678 and
  # 5.000000000000001 are): R's reading of a decimal literal goes through
  # long double, which valgrind carries as double, one unit in the last
  # place off; a hexadecimal literal is exact either way.
  expected <- list(`3` = c(0x1.3333333333334p-2, 1 / 3, 2.5,
                           0x1.edd3c07fb4c99p+6),
                   `7` = numeric(0), `11` = 7 / 3,
                   `12` = c(2^-30, 0x1.4000000000001p+2, 10))
  expect_identical(names(recording$trains), names(expected))
  for (unit in names(expected)) {
    expect_bits(recording$trains[[unit]], expected[[unit]], label = unit)
  }
  expect_identical(recording$obs_intervals, data.frame(
    unit = c("3", "3", "7", "11", "12"), start = c(0, 2, 0, 0, 1.5),
    end = c(1, 200, 50, 50, 60.25)))
  units <- recording$units
  expect_identical(names(units),
                   c("unit", "quality", "depth", "electrodes", "waveform_mean"))
  expect_identical(units$unit, names(expected))
  expect_identical(units$quality, c("good", "noise", "good", "mua"))
  expect_identical(units$depth, c(10.5, 20, 30.25, 40))
  # A ragged column with an empty row, and a column of rows of three in
  # the file's order (HDF5's rows are C order, R's columns are not).
  expect_identical(unclass(units$electrodes),
                   list(0:1, 1L, integer(0), 2:3))
  expect_identical(units$waveform_mean, matrix(as.double(0:11), 4, 3,
                                               byrow = TRUE))
})

test_that("read_nwb() reads the trials and invalid times as epochs and spans use them", {
  skip_if_not_installed("hdf5r")
  recording <- read_nwb(fixture("units.nwb"))
  # Stored out of order; returned by start, each row with its id.
  expect_identical(recording$trials, data.frame(
    start = c(0, 10, 20), end = c(2, 12, 22), id = c(1L, 0L, 2L),
    condition = c("right", "left", "left"), correct = c(FALSE, TRUE, TRUE)))
  bins <- bin_events(recording$trains$`3`, 0.5, epochs = recording$trials)
  expect_identical(unique(bins$epoch), c(1L, 0L, 2L))
  invalid <- recording$invalid_times
  expect_identical(invalid[c("start", "end", "id")],
                   data.frame(start = 30, end = 30.5, id = 0L))
  expect_identical(unclass(invalid$tags), list(c("artifact", "movement")))
  # A table kept elsewhere; what the file does not have is NULL.
  processed <- read_nwb(fixture("processed.nwb"),
                        units = "/processing/ecephys/units")
  expect_identical(processed$trains, list(`0` = c(0.5, 0.75), `1` = 1 / 7))
  expect_identical(processed$units, data.frame(unit = c("0", "1")))
  expect_null(processed$trials)
  expect_null(processed$obs_intervals)
  expect_null(processed$invalid_times)
})

test_that("read_nwb() names the file and the field it cannot read", {
  skip_if_not_installed("hdf5r")
  broken <- fixture("broken.nwb")
  not_hdf5 <- fixture("write-fixtures.py")
  expect_file_error(read_nwb(fixture("absent.nwb")), fixture("absent.nwb"),
                    NULL, "does not exist")
  expect_file_error(read_nwb(not_hdf5), not_hdf5, NULL, "not an HDF5 file")
  expect_file_error(read_nwb(broken), broken, "/units", "no units table")
  cases <- list(
    long_index = c("spike_times_index", "its last end is 4, and `/broken/long_index/spike_times` has 3 elements"),
    short_index = c("spike_times_index", "2 cumulative ends, one per row, but has 1"),
    decreasing = c("spike_times_index", "its ends must not decrease"),
    no_index = c("spike_times_index", "the dataset is missing"),
    nan_times = c("spike_times", "must be finite"))
  for (table in names(cases)) {
    expect_file_error(read_nwb(broken, units = paste0("broken/", table)),
                      broken, sprintf("/broken/%s/%s", table, cases[[table]][1]),
                      cases[[table]][2])
  }
})

test_that("read_nwb() without hdf5r says which package to install", {
  skip_if_not_installed("hdf5r")
  # A child R whose library path holds only kelmora's library and R's
  # own, which have no hdf5r (the site library is named by R_LIBS_SITE).
  kelmora_lib <- dirname(find.package("kelmora"))
  if (nzchar(system.file(package = "hdf5r",
                         lib.loc = c(kelmora_lib, .Library)))) {
    skip("hdf5r is installed beside kelmora or in R's own library")
  }
  condition <- value_in_child(quote({
    tryCatch(read_nwb("any.nwb"), error = function(e) {
      list(class = class(e), message = conditionMessage(e))
    })
  }), env = c(R_LIBS = kelmora_lib, R_LIBS_SITE = tempfile()))
  expect_true("kelmora_missing_package" %in% condition$class)
  expect_match(condition$message, "read_nwb() needs the package 'hdf5r'",
               fixed = TRUE)
})

test_that("the npy reader reads headers of versions 1 to 3, C and Fortran order", {
  npy <- function(name) kelmora:::read_npy(fixture("npy", name))
  matrix <- rbind(c(1.5, -2, 3.25), c(4, 5.5, -6.75))
  expect_identical(npy("v1-f8-c.npy"), matrix)
  expect_identical(npy("v2-f4-fortran.npy"), matrix)
  expect_identical(npy("v3-i2.npy"), c(-32768L, 0L, 32767L))
  # 8-byte integers exactly, to 2^53 - 1, an n x 1 array as a matrix.
  expect_identical(npy("v1-u8-column.npy"),
                   matrix(c(0, 2^40 + 3, 2^53 - 1), 3, 1))
  expect_identical(npy("v1-i8.npy"), c(-2^52 - 1, -1, 7))
  expect_identical(npy("v1-u4.npy"), c(0, 2^32 - 1))
  expect_identical(npy("v1-scalar.npy"), 2.5)
  expect_identical(npy("v1-empty.npy"), numeric(0))
  refused <- list(
    `v1-big-endian.npy` = "the element type '>i4' is not read",
    `v1-complex.npy` = "the element type '<c16' is not read",
    `v1-bool.npy` = "the element type '|b1' is not read",
    `v1-u8-huge.npy` = "beyond 2^53",
    `truncated.npy` = "the data hold 24 bytes where the shape (4,) of '<i8' needs 32",
    `../units.nwb` = "not a NumPy .npy file")
  for (name in names(refused)) {
    path <- fixture("npy", name)
    expect_file_error(kelmora:::read_npy(path, "x"), path, "x", refused[[name]])
  }
})

test_that("read_phy() reads the clusters of the chosen groups in seconds", {
  # Samples 3, 30001 in cluster 0; 10, 45000, 2^40 in cluster 5 (stored
  # out of order); 30000 in 2 (mua), 60000 in 4 (no label); 9 labelled
  # good without spikes. 30 kHz.
  good <- read_phy(fixture("phy"))
  expect_identical(good, list(`0` = c(3, 30001) / 30000,
                              `5` = c(10, 45000, 2^40) / 30000,
                              `9` = numeric(0)))
  every <- read_phy(fixture("phy"), groups = NULL)
  expect_identical(names(every), c("0", "2", "4", "5", "9"))
  expect_identical(every$`4`, 2)
  # Kilosort's labels without phy's, n x 1 arrays of formats 2 and 3.
  expect_identical(read_phy(fixture("kilosort"), c("good", "mua")),
                   list(`1` = c(7, 25000) / 25000, `3` = 50001 / 25000))
  expect_identical(read_phy(fixture("kilosort")),
                   list(`1` = c(7, 25000) / 25000))
})

test_that("read_phy() names the file and the field it cannot read", {
  expect_file_error(read_phy(fixture("absent")), fixture("absent"), NULL,
                    "the folder does not exist")
  params <- file.path(fixture("no-rate"), "params.py")
  expect_file_error(read_phy(fixture("no-rate")), params, "sample_rate",
                    "is not set")
  # A copy of a good folder with one file replaced or removed.
  folder <- file.path(tempfile(), "phy")
  dir.create(folder, recursive = TRUE)
  on.exit(unlink(dirname(folder), recursive = TRUE))
  file.copy(list.files(fixture("phy"), full.names = TRUE), folder)
  times <- file.path(folder, "spike_times.npy")
  file.copy(fixture("npy", "v1-complex.npy"), times, overwrite = TRUE)
  expect_file_error(read_phy(folder), times, "spike_times",
                    "the element type '<c16' is not read")
  file.copy(fixture("npy", "v1-f8-c.npy"), times, overwrite = TRUE)
  expect_file_error(read_phy(folder), times, "spike_times",
                    "has the shape (2, 3)")
  file.copy(fixture("kilosort", "spike_times.npy"), times, overwrite = TRUE)
  clusters <- file.path(folder, "spike_clusters.npy")
  expect_file_error(read_phy(folder), clusters, "spike_clusters",
                    "holds 7 clusters for the 3 spikes")
  file.copy(fixture("kilosort", "spike_clusters.npy"), clusters,
            overwrite = TRUE)
  labels <- file.path(folder, "cluster_group.tsv")
  writeLines(c("cluster_id\tlabel", "1\tgood"), labels)
  expect_file_error(read_phy(folder), labels, "group", "the column is missing")
  unlink(labels)
  expect_file_error(read_phy(folder), labels, NULL,
                    "nor cluster_KSLabel.tsv beside it")
  # Without labels every cluster can still be read.
  expect_identical(read_phy(folder, groups = NULL),
                   list(`1` = c(7, 25000) / 30000, `3` = 50001 / 30000))
})
