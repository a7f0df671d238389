# Ctrl-C (SIGINT) stops a long call within about a second, leaves the
# session usable, and the next call gives the same bits as a fresh session.
# Each long call runs in a child R that sends itself SIGINT one second into
# the call; the child sizes its call to about 30 s from a short
# calibration, so that the interrupt always lands inside it.

skip_without_timeout <- function() {
  # Seconds of work and a large basis are too much for R CMD check.
  skip_if(cores_limited(), "R CMD check limits the machine's use")
  skip_if(!nzchar(Sys.which("timeout")), "timeout (coreutils) is not installed")
  skip_if(nzchar(Sys.getenv("KELMORA_SANITIZER")),
          "the sanitizers slow the calibration down too much")
}

# Runs the quoted `setup` (defining `long_call()` and `small_call()`) in a
# child R, then the long call, which must end with R's interrupt condition,
# and then the small call in the same session. The signal comes from a
# process of the child's own, one second into the long call, however long
# the child took to start and set up (a signal timed from the child's
# start can land in the set-up on a loaded machine, outside the handler).
# In parentheses, so that system() returns at once: it ignores SIGINT while
# it waits for its command. A child still running after two minutes is
# killed, so that a missed interrupt fails as a crash. Returns the outcome,
# the seconds from the start of the long call to its end, and the small
# call's result.
interrupt_child <- function(setup) {
  value_in_child(bquote({
    .(setup)
    started <- proc.time()[["elapsed"]]
    outcome <- tryCatch({
      system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
      long_call()
      "finished"
    }, interrupt = function(e) "interrupted")
    list(outcome = outcome, seconds = proc.time()[["elapsed"]] - started,
         small = small_call())
  }), time_limit = 120)
}

expect_interrupted <- function(child, expected_small, label = "the call") {
  expect_identical(child$outcome, "interrupted", label = label)
  expect_lt(child$seconds, 2.5, label = label)
  expect_bits(unlist(child$small), unlist(expected_small), label = label)
}

test_that("Ctrl-C stops the point-process kernel", {
  skip_without_timeout()
  setup <- quote({
    set.seed(1)
    events <- sort(runif(2e5, 0, 200))  # 1000 per unit: 8000 in reach
    B <- matrix(1, 801, 1)
    make <- function(n) seq(9, 199, length.out = n)
    run <- function(points) filter_matrix(points, B, 0.01, events, threads = 2)
    points <- sized(make, run, 2e4, largest = 2e7)
    long_call <- function() run(points)
    small_call <- function() filter_matrix(c(1, 2.5, 3), matrix(c(10, 20, 30)),
                                           1, c(0, 1, 2), threads = 2)
  })
  expect_interrupted(interrupt_child(setup),
                     filter_matrix(c(1, 2.5, 3), matrix(c(10, 20, 30)), 1,
                                   c(0, 1, 2)))
})

test_that("Ctrl-C stops the continuous-process kernel", {
  skip_without_timeout()
  setup <- quote({
    B <- matrix(1, 8000, 1)  # 8000 observations in reach
    make <- function(n) list(points = (1:n) * 0.01, values = sin(1:n))
    run <- function(x) filter_matrix(x$points, B, 0.01, x$values,
                                     type = "continuous", threads = 2)
    x <- sized(make, run, 2e4, largest = 2e7)
    long_call <- function() run(x)
    small_call <- function() filter_matrix(0:5, matrix(c(1, 2, 4, 8)), 1, 1:6,
                                           type = "continuous", threads = 2)
  })
  expect_interrupted(interrupt_child(setup),
                     filter_matrix(0:5, matrix(c(1, 2, 4, 8)), 1, 1:6,
                                   type = "continuous"))
})

test_that("Ctrl-C stops heavy rows inside their windows, at one thread and at many", {
  skip_without_timeout()
  calls <- list(
    # 1024 rows each summing 1e7 events: 16 blocks of rows, several
    # seconds each at one thread, so that only a look inside the windows
    # sees the signal in time.
    point = quote({
      events <- seq(0, 1, length.out = 1e7)
      B <- matrix(1, 1101, 8)
      points <- seq(1.0001, 1.0002, length.out = 1024)
      function(threads) filter_matrix(points, B, 0.001, events,
                                      threads = threads)
    }),
    # 1e6 rows each summing up to 8e4 observations in one chunk at one
    # thread: once stopped, every later block must stop at once too.
    continuous = quote({
      points <- seq(0, 12, length.out = 1e6)
      values <- sin(points)
      B <- matrix(1, 1e6, 1)
      function(threads) filter_matrix(points, B, 1e-6, values,
                                      type = "continuous", threads = threads)
    }))
  for (kind in names(calls)) for (threads in unique(c(1L, max(test_thread_counts())))) {
    child <- interrupt_child(bquote({
      long_call <- function() (.(calls[[kind]]))(.(threads))
      small_call <- function() filter_matrix(c(1, 2.5, 3), matrix(c(10, 20, 30)),
                                             1, c(0, 1, 2), threads = .(threads))
    }))
    expect_interrupted(child, matrix(c(20, 50, 50)),
                       label = paste(kind, "at", threads, "threads"))
  }
})

test_that("Ctrl-C stops the Gram matrix of a large basis", {
  skip_without_timeout()
  # About 0.3 microseconds per knot interval; 1.2e7 intervals stay within
  # about 1.5 GB and run for several seconds.
  setup <- quote({
    knots <- c(0, 0, 0, (0:1.2e7) / 1.2e7, 1, 1, 1)
    long_call <- function() gram_bands(knots)
    small_call <- function() gram_bands(c(0, 0, 0, 0, 1:6, 7, 7, 7, 7))
  })
  expect_interrupted(interrupt_child(setup),
                     gram_bands(c(0, 0, 0, 0, 1:6, 7, 7, 7, 7)))
})
