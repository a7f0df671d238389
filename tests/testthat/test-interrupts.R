# Ctrl-C (SIGINT) stops a long call, leaves the session usable, and the next
# call gives the same bits as a fresh session. Each long call runs in a child
# R that sends itself SIGINT as the kernel starts: the signal is pending at
# the kernel's first look, whatever the speed of the machine. Uninterrupted,
# each long call of a filter kernel would run for hours, so that a kernel
# that missed the interrupt runs into the child's time limit and fails the
# test as a crash; a kernel that honours it ends in a fraction of a second.
# How soon a kernel looks is a matter of speed, measured by `make bench`.

skip_without_timeout <- function() {
  # Large problems are too much for R CMD check.
  skip_if(cores_limited(), "R CMD check limits the machine's use")
  skip_if(!nzchar(Sys.which("timeout")), "timeout (coreutils) is not installed")
}

# Makes the child send itself SIGINT once, as the next filter kernel starts:
# the compiled code asks threads_for_call() just before it, and the signal
# is the last thing that call does, so that no R code is left to take it.
arm_filter_kernel <- quote({
  threads <- kelmora:::threads_for_call
  armed <- TRUE
  utils::assignInNamespace("threads_for_call", function() {
    on.exit(if (armed) {
      armed <<- FALSE
      tools::pskill(Sys.getpid(), tools::SIGINT)
    })
    threads()
  }, "kelmora")
})

# Runs the quoted `setup` (defining `long_call()` and `small_call()`) in a
# child R, arms the interrupt with the quoted `arm`, then makes the long
# call, which must end with R's interrupt condition, and then the small
# call in the same session. A child still running after two minutes is
# killed. Returns the outcome and the small call's result.
interrupt_child <- function(setup, arm = arm_filter_kernel) {
  value_in_child(bquote({
    .(setup)
    .(arm)
    outcome <- tryCatch({
      long_call()
      "finished"
    }, interrupt = function(e) "interrupted")
    list(outcome = outcome, small = small_call())
  }), time_limit = 120)
}

expect_interrupted <- function(child, expected_small, label = "the call") {
  expect_identical(child$outcome, "interrupted", label = label)
  expect_bits(unlist(child$small), unlist(expected_small), label = label)
}

test_that("Ctrl-C stops the point-process kernel", {
  skip_without_timeout()
  setup <- quote({
    # 1e7 rows, each summing all 2e6 events: 2e13 additions.
    events <- seq(0, 1, length.out = 2e6)
    B <- matrix(1, 1e5 + 1, 1)
    points <- seq(1.00001, 1.0001, length.out = 1e7)
    long_call <- function() filter_matrix(points, B, 1e-5, events, threads = 2)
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
    # 1e7 rows, most summing 8e5 observations: 8e12 additions.
    B <- matrix(1, 8e5, 1)
    points <- (1:1e7) * 0.01
    values <- sin(1:1e7)
    long_call <- function() filter_matrix(points, B, 0.01, values,
                                          type = "continuous", threads = 2)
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
    # 1e5 rows each summing 1e7 events in 8 columns: hours of work in
    # blocks of seconds each.
    point = quote({
      events <- seq(0, 1, length.out = 1e7)
      B <- matrix(1, 1101, 8)
      points <- seq(1.0001, 1.0002, length.out = 1e5)
      function(threads) filter_matrix(points, B, 0.001, events,
                                      threads = threads)
    }),
    # 1e7 rows each summing up to 8e5 observations: once stopped, every
    # later block must stop at once too.
    continuous = quote({
      points <- seq(0, 12, length.out = 1e7)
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
  # The Gram routine calls no R code: the signal is sent just before
  # gram_bands() calls it, and the routine looks at its first interval.
  # Uninterrupted, the call would return and the long call finish.
  setup <- quote({
    knots <- c(0, 0, 0, (0:1e6) / 1e6, 1, 1, 1)
    long_call <- function() gram_bands(knots)
    small_call <- function() gram_bands(c(0, 0, 0, 0, 1:6, 7, 7, 7, 7))
  })
  arm <- quote(suppressMessages(trace(
    "gram_bands", where = globalenv(), print = FALSE,
    at = length(body(kelmora::gram_bands)),
    tracer = quote(tools::pskill(Sys.getpid(), tools::SIGINT)))))
  expect_interrupted(interrupt_child(setup, arm),
                     gram_bands(c(0, 0, 0, 0, 1:6, 7, 7, 7, 7)))
})
