# The results must not depend on how the compiler optimises: a second build
# with -O3 -march=native (vector units, FMA instructions available) must
# give the same bits as the ordinary build. The native build runs in a child
# R process, since one process loads only one copy of the library.

native_lib <- Sys.getenv("KELMORA_NATIVE_LIB")

skip_without_native_build <- function() {
  skip_if(!nzchar(native_lib), "KELMORA_NATIVE_LIB is not set")
  skip_if(!dir.exists(file.path(native_lib, "kelmora")),
          paste("no kelmora installed in", native_lib))
}

# Random problems, with delta and shifts that are not dyadic so that every
# product and sum rounds; the lattice case puts lags on the half-grid points,
# where one rounding of the evaluation time flips a grid row.
native_filter_inputs <- function() {
  set.seed(99)
  random_point <- function(n, rows, cols, events) {
    list(kernel = "p", points = sort(runif(n, 0, 30)),
         B = matrix(rnorm(rows * cols), rows), delta = runif(1, 0.05, 0.7),
         history = sort(runif(events, 0, 30)), shift = rnorm(1))
  }
  random_continuous <- function(n, rows, cols) {
    list(kernel = "c", points = cumsum(rexp(n, 2)),
         B = matrix(rnorm(rows * cols), rows), delta = runif(1, 0.05, 0.7),
         history = rnorm(n), shift = 0)
  }
  list(
    random_point(300, 25, 4, 200), random_point(70, 3, 1, 500),
    random_point(129, 64, 7, 129), random_point(5, 10, 9, 3),
    list(kernel = "p", points = (0:600) * 0.05, B = matrix(rnorm(31 * 3), 31),
         delta = 0.1, history = (0:300) * 0.1, shift = 3),
    random_continuous(300, 25, 4), random_continuous(65, 1, 3),
    random_continuous(129, 64, 7), random_continuous(4, 10, 9),
    list(kernel = "c", points = (0:300) * 0.05, B = matrix(rnorm(40 * 2), 40),
         delta = 0.1, history = rnorm(301), shift = 0))
}

# Every problem through the dispatch and by symbol.
compute_filters <- function(inputs) {
  lapply(inputs, function(x) {
    symbol <- if (x$kernel == "p") {
      point_kernel(x$points, x$B, x$delta, x$history, x$shift)
    } else {
      continuous_kernel(x$points, x$B, x$delta, x$history)
    }
    list(symbol = symbol,
         dispatch = call_filter_matrix(x$points, x$B, x$delta, x$history,
                                       x$shift, x$kernel))
  })
}

# Cubic knot sequences with four equal knots at each end and random
# interior knots, and points inside random non-empty intervals.
native_spline_inputs <- function() {
  set.seed(5)
  lapply(c(6, 11, 30), function(basis_count) {
    knots <- c(rep(0, 4), sort(runif(basis_count - 4, 0, 3)), rep(3, 4))
    lefts <- sample(4:basis_count, 5, replace = TRUE)
    list(knots = knots, basis_count = as.integer(basis_count),
         lefts = lefts,
         x = knots[lefts] + runif(5) * (knots[lefts + 1] - knots[lefts]))
  })
}

# Every output array starts filled with `sentinel`, so that an entry that a
# routine should have written and did not is recognised.
compute_splines <- function(inputs, sentinel) {
  lapply(inputs, function(s) {
    values <- lapply(seq_along(s$x), function(i) {
      bsplvb(s$knots, 4L, 1L, s$x[i], s$lefts[i], rep(sentinel, 4))
    })
    derivatives <- lapply(seq_along(s$x), function(i) {
      bsplvd(s$knots, 4L, s$x[i], s$lefts[i], 3L, work = rep(sentinel, 16),
             derivValues = rep(sentinel, 12))$derivValues
    })
    bands <- sgram(s$knots, s$basis_count, fill = rep(sentinel, 4))
    list(values = values, derivatives = derivatives, bands = bands)
  })
}

# Runs `compute` with the arguments `...` in a child R process that loads
# the native build, and returns its results. `compute` may refer to its
# arguments and the test helpers only.
native_build_results <- function(compute, ...) {
  environment(compute) <- globalenv()
  native <- value_in_child(bquote(list(
    results = .(compute)(..(list(...))),
    path = getLoadedDLLs()[["kelmora"]][["path"]]), splice = TRUE),
    library = native_lib)
  expect_true(startsWith(normalizePath(native$path),
                         normalizePath(native_lib)),
              label = paste("the child loaded", native$path))
  native$results
}

test_that("the native build is a different build of the library", {
  skip_without_native_build()
  # Identical files mean the optimisation flags never reached the compiler,
  # and the comparisons below would prove nothing.
  library_file <- function(lib) {
    file.path(lib, "kelmora", "libs", paste0("kelmora", .Platform$dynlib.ext))
  }
  ordinary <- getLoadedDLLs()[["kelmora"]][["path"]]
  native <- library_file(native_lib)
  expect_true(file.exists(native))
  expect_false(identical(unname(tools::md5sum(ordinary)),
                         unname(tools::md5sum(native))),
               label = "the native library file is a copy of the ordinary one")
})

test_that("the native build gives the same filter matrices to the bit", {
  skip_without_native_build()
  inputs <- native_filter_inputs()
  native <- native_build_results(compute_filters, inputs)
  for (threads in test_thread_counts()) {
    ordinary <- with_threads(threads, compute_filters(inputs))
    for (i in seq_along(inputs)) {
      label <- sprintf("problem %d (%s), %d threads", i, inputs[[i]]$kernel,
                       threads)
      expect_bits(ordinary[[i]]$dispatch, ordinary[[i]]$symbol, label = label)
      expect_bits(native[[i]]$symbol, ordinary[[i]]$symbol, label = label)
      expect_bits(native[[i]]$dispatch, ordinary[[i]]$symbol, label = label)
    }
  }
})

test_that("the native build gives the same B-spline values and Gram bands", {
  skip_without_native_build()
  inputs <- native_spline_inputs()
  unwritten <- -1234.5
  ordinary <- compute_splines(inputs, unwritten)
  native <- native_build_results(compute_splines, inputs, unwritten)
  # Every entry of these outputs is written, so a routine that stops writing
  # fails here instead of giving the same untouched arrays in both builds.
  for (part in c("values", "derivatives", "bands")) {
    entries <- unlist(lapply(ordinary, `[[`, part))
    expect_identical(sum(entries %in% unwritten), 0L,
                     label = paste("entries of the", part, "left unwritten"))
  }
  for (i in seq_along(inputs)) {
    for (part in c("values", "derivatives", "bands")) {
      expect_bits(unlist(native[[i]][[part]]), unlist(ordinary[[i]][[part]]),
                  label = sprintf("%s of knot set %d", part, i))
    }
  }
})
