# A child forked (parallel::mclapply) after another library's OpenMP region
# in the parent, here mgcv's, computes on one thread instead of waiting
# forever for OpenMP threads it does not have: the guard is in place from
# the moment the package is loaded, before this library's first threaded
# call.

test_that("children forked after another library's OpenMP region do not hang", {
  skip_on_os("windows")
  skip_if_not_installed("mgcv")
  skip_if(!nzchar(Sys.which("timeout")), "timeout (coreutils) is not installed")
  threads <- max(2L, test_thread_counts())
  same <- value_in_child(bquote({
    set.seed(36)
    n <- 5000
    d <- data.frame(x = runif(n), z = runif(n))
    d$y <- sin(2 * pi * d$x) + d$z + rnorm(n, sd = 0.1)
    # Only mgcv has used threads in this process when it forks.
    invisible(mgcv::bam(y ~ s(x) + s(z), data = d, nthreads = 2))
    events <- sort(runif(4000, 0, 40))
    points <- sort(runif(5000, 0, 42))
    B <- matrix(rnorm(301 * 3), 301)
    observed <- cumsum(rexp(5000, 100))
    values <- rnorm(5000)
    compute <- function(threads) list(
      filter_matrix(points, B, 0.01, events, threads = threads),
      filter_matrix(observed, B, 0.01, values, type = "continuous",
                    threads = threads))
    children <- parallel::mclapply(1:2, function(i) compute(.(threads)),
                                   mc.cores = 2)
    vapply(children, identical, TRUE, compute(1L))
  }), time_limit = 300)
  expect_identical(same, c(TRUE, TRUE))
})
