# The thread count: its default, its setting, and results that do not
# depend on it to the bit, on problems large enough to be split among
# threads and with windows of several hundred events or observations.

test_that("the default count comes from the environment at call time", {
  unset <- c(KELMORA_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA,
             OMP_NUM_THREADS = NA, "_R_CHECK_LIMIT_CORES_" = NA)
  cpus <- parallel::detectCores()
  with_env(unset, {
    expect_identical(kelmora_threads(), as.integer(cpus))
    with_env(c(KELMORA_NUM_THREADS = "3"),
             expect_identical(kelmora_threads(), 3L))
    # The variable wins over every cap.
    with_env(c(KELMORA_NUM_THREADS = "5", "_R_CHECK_LIMIT_CORES_" = "TRUE",
               OMP_NUM_THREADS = "1"),
             expect_identical(kelmora_threads(), 5L))
    with_env(c(OMP_THREAD_LIMIT = "1"), expect_identical(kelmora_threads(), 1L))
    with_env(c(OMP_NUM_THREADS = "1,4"), expect_identical(kelmora_threads(), 1L))
    with_env(c("_R_CHECK_LIMIT_CORES_" = "TRUE"),
             expect_identical(kelmora_threads(), min(2L, as.integer(cpus))))
    # "false" in any case lifts the check's limit; any other value sets it.
    for (lifted in c("false", "FALSE", "False"))
      with_env(c("_R_CHECK_LIMIT_CORES_" = lifted),
               expect_identical(kelmora_threads(), as.integer(cpus), label = lifted))
  })
})

test_that("a count set for the session holds until reset, and returns the old", {
  with_env(c(KELMORA_NUM_THREADS = "4"), {
    expect_invisible(previous <- kelmora_threads(2))
    expect_identical(previous, 4L)
    expect_identical(kelmora_threads(), 2L)
    expect_identical(kelmora_threads(NULL), 2L)
    expect_identical(kelmora_threads(), 4L)
  })
})

test_that("a bad KELMORA_NUM_THREADS can be overridden for the session", {
  with_env(c(KELMORA_NUM_THREADS = "abc"), {
    message <- error_message("threads_variable", 1024L, "abc")
    expect_error(kelmora_threads(), message, fixed = TRUE)
    # The default cannot be read, so the old count is NULL, the default.
    expect_invisible(old <- kelmora_threads(2))
    expect_null(old)
    expect_identical(kelmora_threads(), 2L)
    expect_bits(call_filter_matrix(c(1, 2.5, 3), matrix(c(10, 20, 30)), 1,
                                   c(0, 1, 2)), matrix(c(20, 50, 50)))
    expect_identical(kelmora_threads(old), 2L)
    expect_error(kelmora_threads(), message, fixed = TRUE)
    kelmora_threads(3)
    expect_identical(kelmora_threads(NULL), 3L)
    # A bad `n` is still refused first.
    expect_error(kelmora_threads(0),
                 error_message("whole_number", "n", 1L, 1024L), fixed = TRUE)
  })
})

test_that("a call never runs more threads than the machine has logical CPUs", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("KELMORA_SANITIZER")),
          "AddressSanitizer reserves more address space than the cap allows")
  skip_if(parallel::detectCores() > 64, "too many CPUs for 2 GB of stacks")
  skip_if(cores_limited(), "R CMD check limits the machine's use")
  # 256 threads' stacks do not fit in 2 GB of address space: the OpenMP
  # runtime ended the process when it could not create them.
  same <- value_in_child(quote({
    set.seed(37)
    events <- sort(runif(4000, 0, 40))
    points <- sort(runif(1e5, 0, 42))
    B <- matrix(rnorm(301 * 3), 301)
    identical(filter_matrix(points, B, 0.01, events, threads = 256),
              filter_matrix(points, B, 0.01, events, threads = 1))
  }), address_space_kib = 2e6)
  expect_true(same)
})

test_that("invalid counts are refused with a clear error", {
  refusal <- function(call) tryCatch({
    call
    NULL
  }, error = identity)
  for (n in list(0, -1, NA, NA_integer_, 1.5, "2", c(1, 2), Inf, 1e6)) {
    label <- deparse(n)
    expect_argument_error(refusal(kelmora_threads(n)),
                          error_message("whole_number", "n", 1L, 1024L),
                          label)
    expect_argument_error(
      refusal(filter_matrix(1, matrix(1), 1, 0, threads = n)),
      error_message("whole_number", "threads", 1L, 1024L), label)
  }
  expect_identical(kelmora_threads(), kelmora:::default_threads())
  # The raw entry points read the count at call time, as kelmora_threads()
  # gives it.
  with_env(c(KELMORA_NUM_THREADS = "zero"), {
    message <- error_message("threads_variable", 1024L, "zero")
    expect_argument_error(refusal(kelmora_threads()), message, "session")
    expect_identical(refusal(call_filter_matrix(1, matrix(1), 1, 0))$message,
                     message)
    expect_identical(refusal(continuous_kernel(0, matrix(1), 1, 0))$message,
                     message)
  })
})

# Elements agree to the bit, except that NaNs agree only as NaN: which
# operand's payload an addition of two NaNs keeps is up to the compiler.
expect_same_as_reference <- function(actual, expected, label) {
  expect_identical(dim(actual), dim(expected), label = label)
  expect_identical(is.na(actual), is.na(expected), label = label)
  expect_identical(writeBin(actual[!is.na(expected)], raw()),
                   writeBin(expected[!is.na(expected)], raw()), label = label)
}

# Rows around the chunk boundaries of every thread count tried: the split
# gives chunks of max(64, ceiling(n / (8 * threads))) rows.
boundary_row_counts <- function() {
  counts <- c(63, 64, 65, 129, 700)
  for (threads in test_thread_counts()) counts <- c(counts, 512 * threads + -1:1)
  sort(unique(counts))
}

# About 300 events within one row's reach: rate 100 events per unit of time,
# support 3.
long_window_point_problem <- function(n, cols, order = "sorted") {
  events <- sort(runif(4000, 0, 40))
  points <- sort(runif(n, -1, 43))
  B <- matrix(rnorm(301 * cols), 301)
  if (order == "unsorted points") points <- sample(points)
  if (order == "unsorted events") events <- sample(events)
  if (order == "NaN") {
    points[sample(n, 3)] <- NaN
    events[2000] <- NaN
    B[sample(length(B), 2)] <- NaN
  }
  list(points = points, B = B, delta = 0.01, events = events, shift = 0.5)
}

# About 500 observations within the grid's reach, with tied points.
long_window_continuous_problem <- function(n, cols, nan = FALSE) {
  gaps <- ifelse(runif(n) < 0.1, 0, rexp(n, 100))
  values <- rnorm(n)
  if (nan) values[sample(n, 3)] <- c(NaN, NA, Inf)
  list(points = cumsum(gaps), B = matrix(rnorm(500 * cols), 500),
       delta = 0.01, values = values)
}

test_that("the point-process kernel gives the same bits at every thread count", {
  reference <- tryCatch(reference_kernels_or_skip(), skip = function(e) NULL)
  set.seed(31)
  cases <- list()
  for (n in boundary_row_counts()) cases[[length(cases) + 1]] <-
    list(n = n, cols = sample(c(1, 3, 8), 1), order = "sorted")
  for (order in c("unsorted points", "unsorted events", "NaN"))
    cases[[length(cases) + 1]] <- list(n = 3000, cols = 3, order = order)
  for (case in cases) {
    x <- long_window_point_problem(case$n, case$cols, case$order)
    label <- sprintf("n = %d, %d columns, %s", case$n, case$cols, case$order)
    one <- with_threads(1, point_kernel(x$points, x$B, x$delta, x$events,
                                        x$shift))
    if (!is.null(reference))
      expect_same_as_reference(one, reference$point(x$points, x$B, x$delta,
                                                    x$events, x$shift), label)
    for (threads in test_thread_counts()[-1]) {
      expect_bits(with_threads(threads, point_kernel(x$points, x$B, x$delta,
                                                     x$events, x$shift)),
                  one, label = paste(label, "at", threads, "threads"))
    }
  }
})

test_that("the continuous-process kernel gives the same bits at every thread count", {
  reference <- tryCatch(reference_kernels_or_skip(), skip = function(e) NULL)
  set.seed(32)
  for (n in c(boundary_row_counts(), 3000)) {
    x <- long_window_continuous_problem(n, sample(c(1, 3, 8), 1),
                                        nan = n == 3000)
    label <- sprintf("n = %d, %d columns", n, ncol(x$B))
    one <- with_threads(1, continuous_kernel(x$points, x$B, x$delta, x$values))
    if (!is.null(reference))
      expect_same_as_reference(one, reference$continuous(
        x$points, x$B, x$delta, x$values), label)
    for (threads in test_thread_counts()[-1]) {
      expect_bits(with_threads(threads, continuous_kernel(x$points, x$B,
                                                          x$delta, x$values)),
                  one, label = paste(label, "at", threads, "threads"))
    }
  }
})

# Windows longer than the kernels' internal chunks: 150 to 300 events, or
# observations, within one row's reach, with the sums in the defining order
# written in R, so that no reference build is needed.
long_windows <- function(seed, n_points, point_columns) {
  set.seed(seed)
  events <- sort(runif(1500, 0, 10))
  points <- sort(runif(n_points, 2, 11))
  B <- matrix(rnorm(201 * point_columns), 201)
  observed <- cumsum(rexp(400, 60))
  values <- rnorm(400)
  Bc <- matrix(rnorm(400 * 2), 400)
  list(events = events, points = points, B = B,
       expected = point_brute_force(points, B, 0.01, events),
       observed = observed, values = values, Bc = Bc,
       expected_c = continuous_in_defining_order(observed, Bc, 0.01, values))
}

test_that("windows longer than the kernels' internal chunks sum every term", {
  w <- long_windows(33, 40, 2)
  events <- w$events; points <- w$points; B <- w$B; expected <- w$expected
  observed <- w$observed; values <- w$values; Bc <- w$Bc
  expected_c <- w$expected_c
  for (threads in test_thread_counts()) {
    expect_bits(with_threads(threads, point_kernel(points, B, 0.01, events)),
                expected, label = paste(threads, "threads"))
    # One column takes the path that sums eight rows at a time.
    expect_bits(with_threads(threads, point_kernel(points, B[, 1, drop = FALSE],
                                                   0.01, events)),
                expected[, 1, drop = FALSE], label = paste(threads, "threads"))
    expect_bits(filter_matrix(observed, Bc, 0.01, values, type = "continuous",
                              threads = threads),
                expected_c, label = paste(threads, "threads"))
  }
})

test_that("both grid-row paths give the same bits", {
  # KELMORA_AVX2=0 turns the AVX2 grid rows off at the next call, so that
  # the other path runs on a processor that has AVX2 too. Windows of 150 to
  # 300 events or observations, so that the AVX2 path is taken where it can
  # be; both kernels, one column and several.
  w <- long_windows(39, 60, 3)
  events <- w$events; points <- w$points; B <- w$B; expected <- w$expected
  observed <- w$observed; values <- w$values; Bc <- w$Bc
  expected_c <- w$expected_c
  for (avx2 in c("0", "1")) {
    label <- paste0("KELMORA_AVX2=", avx2)
    with_env(c(KELMORA_AVX2 = avx2), {
      expect_bits(point_kernel(points, B, 0.01, events), expected,
                  label = label)
      expect_bits(point_kernel(points, B[, 1, drop = FALSE], 0.01, events),
                  expected[, 1, drop = FALSE], label = label)
      expect_bits(continuous_kernel(observed, Bc, 0.01, values), expected_c,
                  label = label)
      expect_bits(continuous_kernel(observed, Bc[, 1, drop = FALSE], 0.01,
                                    values),
                  expected_c[, 1, drop = FALSE], label = label)
    })
  }
})

test_that("one column sums neighbouring rows of very different reach alike", {
  # A burst of 300 events, then sparse ones: consecutive rows reach from no
  # event to several hundred, windows start at the first event, end inside
  # and past the kernel's chunks of events, and some lags sit exactly on
  # the support or half a step.
  set.seed(35)
  events <- sort(c(runif(300, 0, 0.5), runif(40, 0.5, 10), 2, 4))
  points <- sort(c(runif(300, 0, 12), events[c(1, 150, 300)] + 1e-9, 4, 6,
                   2.005, 2.015))
  B <- matrix(rnorm(201), 201)
  cases <- list(
    list(label = "finite support", delta = 0.01, B = B),
    # (rows - 1) * delta overflows, so every lag is within the support and
    # the grid rows are clamped to the basis.
    list(label = "infinite support", delta = 1e306, B = B[1:1000 %% 201 + 1,
                                                          , drop = FALSE]))
  for (case in cases) {
    expected <- point_brute_force(points, case$B, case$delta, events)
    for (threads in test_thread_counts())
      expect_bits(with_threads(threads, point_kernel(points, case$B,
                                                     case$delta, events)),
                  expected, label = paste(case$label, "at", threads, "threads"))
  }
  # Huge lags with an infinite support: lags 1e308 read row 1 (1.5 rounds
  # down), tiny ones row 0, and the infinite lag of 1e308 - (-1e308) falls
  # outside the basis and adds nothing.
  expect_bits(point_kernel(c(1e308, 1), matrix(c(1, 2, 3, 4), 4), 1e308,
                           c(-1e308, -1e300, 0)),
              matrix(c(2 + 2, 1 + 1 + 2), 2))
})

test_that("filter_matrix() computes with its own count and leaves the session's", {
  set.seed(34)
  x <- long_window_point_problem(2000, 4)
  expected <- with_threads(1, point_kernel(x$points, x$B, x$delta, x$events,
                                           x$shift))
  with_threads(1, {
    for (threads in test_thread_counts())
      expect_bits(filter_matrix(x$points, x$B, x$delta, x$events, x$shift,
                                threads = threads), expected)
    expect_identical(kelmora_threads(), 1L)
  })
})

test_that("children forked after a threaded call compute the same, without hanging", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("timeout")), "timeout (coreutils) is not installed")
  threads <- max(test_thread_counts())
  same <- value_in_child(bquote({
    set.seed(35)
    events <- sort(runif(4000, 0, 40))
    points <- sort(runif(5000, 0, 42))
    B <- matrix(rnorm(301 * 3), 301)
    observed <- cumsum(rexp(5000, 100))
    values <- rnorm(5000)
    compute <- function() list(
      filter_matrix(points, B, 0.01, events, threads = .(threads)),
      filter_matrix(observed, B, 0.01, values, type = "continuous",
                    threads = .(threads)))
    parent <- compute()
    children <- parallel::mclapply(1:2, function(i) compute(), mc.cores = 2)
    vapply(children, identical, TRUE, parent)
  }), time_limit = 300)
  expect_identical(same, c(TRUE, TRUE))
})
