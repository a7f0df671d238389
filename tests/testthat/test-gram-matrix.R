test_that("worked knot sequences give their bands", {
  cases <- list(
    one_interval = list(
      knots = c(0, 0, 0, 0, 1, 1, 1, 1), basisCount = 4,
      bands = list(c(11.988, 35.892, 35.892, 11.988),
                   c(-17.964, -17.892, -17.964, 0),
                   c(-0.036, -0.036, 0, 0), c(6.012, 0, 0, 0))),
    unit_spacing = list(
      knots = unit_knots, basisCount = 10,
      bands = list(
        c(11.988, 23.9625, 4.4855, 2.66, 2.66, 2.66, 2.66, 4.4855, 23.9625,
          11.988),
        c(-16.479, -6.729, -1.327, -1.495, -1.495, -1.495, -1.327, -6.729,
          -16.479, 0),
        c(3.489, -1.005, -0.0855, -0.002, -0.002, -0.0855, -1.005, 3.489, 0,
          0),
        c(1.002, 0.2505, 0.167, 0.167, 0.167, 0.2505, 1.002, 0, 0, 0))),
    three_leading_knots = list(
      knots = c(0, 0, 0, 1:7, 7, 7, 7), basisCount = 9,
      bands = list(
        c(12.73725, 25.1255, 4.90025, 2.66, 2.66, 2.66, 4.4855, 23.9625,
          11.988),
        c(-17.47725, -6.72625, -1.495, -1.495, -1.495, -1.327, -6.729,
          -16.479, 0),
        c(3.4875, -0.0855, -0.002, -0.002, -0.0855, -1.005, 3.489, 0, 0),
        c(0.2505, 0.167, 0.167, 0.167, 0.2505, 1.002, 0, 0, 0))),
    # Integration stops at knots(basisCount + 1) = 6.
    stops_at_last_basis_knot = list(
      knots = c(0, 0, 0, 0, 1:9), basisCount = 9,
      bands = list(c(11.988, 23.9625, 4.4855, 2.66, 2.66, 2.66, 2.327, 1.33,
                     0.333), NULL, NULL, NULL)))
  for (name in names(cases)) {
    case <- cases[[name]]
    bands <- sgram(case$knots, case$basisCount, fill = c(1, 2, 3, 4))
    for (d in 1:4) {
      if (is.null(case$bands[[d]])) next
      expect_equal(bands[[d]], case$bands[[d]], tolerance = 1e-12,
                   label = sprintf("%s band%d", name, d - 1))
    }
    # The last d entries of band d are cleared and stay 0.
    n <- case$basisCount
    for (d in 1:3) expect_identical(bands[[d + 1]][(n - d + 1):n], rep(0, d))
  }
})

test_that("bands agree with exact integration of the recursion's second derivatives", {
  cases <- list(
    unit = list(knots = unit_knots, basisCount = 10),
    uneven = list(knots = uneven_knots_one_double, basisCount = 10),
    three_leading = list(knots = c(0, 0, 0, 0.5, 2, 2.25, 3, 5, 5, 5, 5),
                         basisCount = 7),
    open_end = list(knots = c(0, 0, 0, 0, 1, 3, 4, 7, 8, 10, 11),
                    basisCount = 7))
  for (name in names(cases)) {
    knots <- cases[[name]]$knots
    n <- cases[[name]]$basisCount
    actual <- sgram(knots, n)
    expect_lt(band_error(actual, gram_bands_brute(knots, n)), 1e-13,
              label = name)
    # The weight 0.333 is intended: with 1/3 the bands would differ.
    expect_gt(band_error(actual, gram_bands_brute(knots, n, weight = 1 / 3)),
              1e-6, label = name)
  }
})

test_that("the assembled matrix maps constants and linear functions to zero", {
  cases <- list(
    unit = list(knots = unit_knots, basisCount = 10),
    uneven = list(knots = uneven_knots_one_double, basisCount = 10),
    open_end = list(knots = c(0, 0, 0, 0, 1:9), basisCount = 9),
    wide_range = list(knots = c(0, 0, 0, 0, 0.001, 0.5, 0.5, 0.5, 3, 1e3,
                                1e3, 1e3, 1e3), basisCount = 9))
  for (name in names(cases)) {
    knots <- cases[[name]]$knots
    n <- cases[[name]]$basisCount
    gram <- gram_from_bands(sgram(knots, n))
    averages <- (knots[2:(n + 1)] + knots[3:(n + 2)] + knots[4:(n + 3)]) / 3
    scale <- max(abs(gram))
    expect_lt(max(abs(gram %*% rep(1, n))) / scale, 1e-13, label = name)
    expect_lt(max(abs(gram %*% averages)) / (scale * max(abs(averages))),
              1e-13, label = name)
  }
})

test_that("halving every knot multiplies every entry by 8 exactly", {
  for (knots in list(unit_knots, uneven_knots_one_double)) {
    full <- sgram(knots, 10)
    expect_identical(sgram(knots / 2, 10), lapply(full, `*`, 8))
  }
  expect_equal(sgram(unit_knots / 2, 10)$band0[5], 21.28, tolerance = 1e-12)
})

test_that("a basis count of 0 or less leaves the arrays untouched", {
  for (basisCount in c(0L, -1L, NA)) {
    bands <- sgram(unit_knots, basisCount, fill = c(1, 2, 3, 4), length = 5)
    expect_identical(bands, list(band0 = rep(1, 5), band1 = rep(2, 5),
                                 band2 = rep(3, 5), band3 = rep(4, 5)))
  }
})

test_that("intervals beyond the evaluation's reach are skipped in bounds", {
  # R checks the guard bytes around every array after the call, so a write
  # past the end of a band is an error here.
  old <- options(CBoundsCheck = TRUE)
  on.exit(options(old))
  cases <- list(
    # Searches give 1, then 2: the evaluation would read before knots(1).
    one_leading_knot = list(knots = c(0, 1:7, 7, 7, 7), basisCount = 7),
    two_leading_knots = list(knots = c(0, 0, 1:7, 7, 7, 7), basisCount = 8),
    # knots(basisCount) = knots(basisCount + 1): the last search passes the
    # basis count and band0(left) would lie past the end.
    repeated_last_basis_knot = list(knots = c(0, 0, 0, 0, 1, 2, 3, 3, 3, 3),
                                    basisCount = 7),
    points_past_the_range = list(knots = c(0, 0, 0, 0, 1, 1, 1, 1, 1, 1),
                                 basisCount = 6))
  for (name in names(cases)) {
    knots <- cases[[name]]$knots
    n <- cases[[name]]$basisCount
    actual <- sgram(knots, n, fill = c(1, 2, 3, 4))
    expect_true(all(is.finite(unlist(actual))), label = name)
    expect_lt(band_error(actual, gram_bands_brute(knots, n)), 1e-13,
              label = name)
  }
  # Past the end of the range only zeros are added: the single interval
  # gives the four-spline bands, and the two extra entries stay cleared.
  bands <- sgram(c(0, 0, 0, 0, 1, 1, 1, 1, 1, 1), 6)
  expect_identical(bands$band0[5:6], c(0, 0))
  expect_bits(bands$band0[1:4], sgram(c(0, 0, 0, 0, 1, 1, 1, 1), 4)$band0)
})

test_that("the optimised build gives the same bits", {
  native <- Sys.getenv("KELMORA_NATIVE_LIB")
  skip_if(!nzchar(native), "no optimised build given")
  # Knots and points that are not dyadic, so that every step rounds.
  calls <- quote({
    knots <- uneven_knots_one_double * pi
    list(gram = sgram(knots, 10),
         cubic = bsplvd(knots, 4, 1.7, 7, 4),
         order_21 = bsplvd(sqrt(0:60), 21, 5.55, 31, 3))
  })
  expect_bits(unlist(value_in_child(calls, library = native)),
              unlist(eval(calls)))
})

test_that("internal calls bypass the exported B-spline symbols", {
  nm <- Sys.which("nm")
  readelf <- Sys.which("readelf")
  skip_if(!nzchar(nm) || !nzchar(readelf), "binutils are not installed")
  library_file <- getLoadedDLLs()[["kelmora"]][["path"]]
  undefined <- system2(nm, c("-D", "--undefined-only", shQuote(library_file)),
                       stdout = TRUE)
  undefined <- vapply(strsplit(trimws(undefined), "[[:space:]]+"),
                      function(fields) fields[length(fields)], "")
  exported <- c("bsplvb_", "bsplvd_", "sgram_")
  expect_false(any(exported %in% undefined))
  # The knot-interval search is R's own.
  expect_true("interv_" %in% undefined)
  # No call goes through a PLT slot of an exported B-spline routine, where
  # another library's symbol of the same name could be bound.
  relocations <- system2(readelf, c("-r", "-W", shQuote(library_file)),
                         stdout = TRUE)
  slots <- grep("JUMP_SLOT", relocations, value = TRUE)
  for (symbol in exported)
    expect_false(any(grepl(paste0("\\b", symbol, "\\b"), slots)),
                 label = symbol)
})
