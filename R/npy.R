# A reader of NumPy's .npy files (format versions 1.0, 2.0 and 3.0): the
# magic string "\x93NUMPY", the major and minor version bytes, the header's
# length (2 bytes little-endian in version 1, 4 bytes in 2 and 3), the
# header (a Python dict literal with `descr`, `fortran_order` and `shape`),
# then the data. Only little-endian integers and floats are read; any other
# type is refused by name.

# The element types read, by their `descr` code: what readBin() reads and
# the size in bytes. 8-byte integers are read as two 4-byte halves.
npy_types <- list(
  i1 = list(what = "integer", size = 1L, signed = TRUE),
  u1 = list(what = "integer", size = 1L, signed = FALSE),
  i2 = list(what = "integer", size = 2L, signed = TRUE),
  u2 = list(what = "integer", size = 2L, signed = FALSE),
  i4 = list(what = "integer", size = 4L, signed = TRUE),
  u4 = list(what = "integer", size = 4L, signed = FALSE),
  i8 = list(what = "integer", size = 8L, signed = TRUE),
  u8 = list(what = "integer", size = 8L, signed = FALSE),
  f4 = list(what = "double", size = 4L),
  f8 = list(what = "double", size = 8L))

# Reads the array in `path`: a numeric vector (1 dimension or none), or a
# matrix or array with the file's shape, in R's order whatever the file's.
# Integers come back as doubles (exact below 2^53) unless they fit R's
# integers and are at most 4 bytes wide. `field` names the array in errors.
read_npy <- function(path, field = NULL) {
  fail <- function(problem) stop_file(path, field, problem)
  if (!file.exists(path) || dir.exists(path)) fail("the file does not exist.")
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con))
  magic <- readBin(con, "raw", 8L)
  if (length(magic) < 8L ||
      !identical(magic[1:6], as.raw(c(0x93, 0x4e, 0x55, 0x4d, 0x50, 0x59)))) {
    fail("not a NumPy .npy file (no \\x93NUMPY magic string).")
  }
  major <- as.integer(magic[7L])
  if (!major %in% 1:3) {
    fail(sprintf("format version %d.%d is not read (versions 1 to 3 are).",
                 major, as.integer(magic[8L])))
  }
  width <- if (major == 1L) 2L else 4L
  length_bytes <- readBin(con, "raw", width)
  if (length(length_bytes) < width) fail("the header is cut short.")
  header_length <- sum(as.double(length_bytes) * 256^(seq_len(width) - 1L))
  if (8 + width + header_length > size) fail("the header is cut short.")
  header_raw <- readBin(con, "raw", header_length)
  # Versions 1 and 2 write the header in latin-1, version 3 in UTF-8; the
  # keys and values read here are ASCII in either.
  header <- rawToChar(header_raw[header_raw != as.raw(0)])
  Encoding(header) <- if (major == 3L) "UTF-8" else "latin1"
  descr <- npy_header_value(header, "descr", "'([^']*)'|\"([^\"]*)\"")
  order <- npy_header_value(header, "fortran_order", "(True|False)")
  shape_text <- npy_header_value(header, "shape", "\\(([^)]*)\\)")
  if (is.na(descr) || is.na(order) || is.na(shape_text)) {
    fail("the header lacks `descr`, `fortran_order` or `shape` (or the dtype is structured, which is not read).")
  }
  code <- sub("^[<|=]", "", descr)
  type <- npy_types[[code]]
  big_endian <- startsWith(descr, ">") && !grepl("1$", code)
  if (is.null(type) || big_endian || (startsWith(descr, "=") &&
                                      .Platform$endian != "little")) {
    fail(sprintf("the element type '%s' is not read: only little-endian integers ('<i1' to '<i8', '<u1' to '<u8') and floats ('<f4', '<f8') are.",
                 descr))
  }
  dims <- trimws(strsplit(shape_text, ",", fixed = TRUE)[[1L]])
  dims <- dims[nzchar(dims)]
  if (!all(grepl("^[0-9]+$", dims))) {
    fail(sprintf("the shape (%s) is not a tuple of whole numbers.", shape_text))
  }
  dims <- as.double(dims)
  n <- prod(dims)
  if (n * type$size != size - 8 - width - header_length) {
    fail(sprintf("the data hold %.0f bytes where the shape (%s) of '%s' needs %.0f.",
                 size - 8 - width - header_length, shape_text, descr,
                 n * type$size))
  }
  values <- npy_values(con, type, n)
  if (anyNA(values)) {
    fail(sprintf("holds integers of '%s' beyond 2^53, which a double cannot hold exactly.",
                 descr))
  }
  if (length(dims) <= 1L) return(values)
  # C order stores the last index fastest, R the first: the C-ordered
  # data are R's array with the dimensions reversed, transposed back.
  if (order == "True") return(array(values, dims))
  aperm(array(values, rev(dims)))
}

# The value of `key` in the header's dict, by the pattern of its value (the
# first group that matched), or NA.
npy_header_value <- function(header, key, pattern) {
  found <- regmatches(header, regexec(
    sprintf("['\"]%s['\"][[:space:]]*:[[:space:]]*(%s)", key, pattern),
    header))[[1L]]
  if (!length(found)) return(NA_character_)
  value <- found[-(1:2)]
  value <- value[nzchar(value)]
  # An empty group is an empty value: the shape () of a scalar.
  if (length(value)) value[1L] else ""
}

npy_values <- function(con, type, n) {
  if (type$what == "double") {
    return(readBin(con, "double", n, size = type$size, endian = "little"))
  }
  if (type$size == 8L) {
    # Two 4-byte halves: the low one unsigned, the high one signed or not.
    halves <- readBin(con, "integer", 2 * n, size = 4L, endian = "little")
    halves <- as.double(halves)
    low <- halves[seq.int(1, by = 2, length.out = n)]
    high <- halves[seq.int(2, by = 2, length.out = n)]
    low[low < 0] <- low[low < 0] + 2^32
    if (!type$signed) high[high < 0] <- high[high < 0] + 2^32
    values <- high * 2^32 + low
    # Exact only while |value| < 2^53; beyond, NA rather than a rounded
    # number.
    values[high >= 2^21 | high < -2^21] <- NA
    return(values)
  }
  if (type$size == 4L && !type$signed) {
    values <- as.double(readBin(con, "integer", n, size = 4L,
                                endian = "little"))
    values[values < 0] <- values[values < 0] + 2^32
    return(values)
  }
  readBin(con, "integer", n, size = type$size, signed = type$signed,
          endian = "little")
}
