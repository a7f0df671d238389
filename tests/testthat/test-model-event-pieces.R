# Pieces of time on which a history design is constant: they must tile the
# range, end at every event, and carry the design of every time inside them.

# Times in [1, 2) have one spacing of doubles, 2^-52, so the first double
# after a piece's start is start + 2^-52.
pieces_fixture <- local({
  basis <- lag_basis(max_lag = 0.02, delta = 0.001, df = 5)
  set.seed(11)
  # Events on a 30 kHz clock, whose tick divides delta: cuts of different
  # events coincide in exact arithmetic and differ by a few units in the
  # last place in floating point.
  clock <- function(n) sort(unique(round(runif(n, 0.95, 1.9) * 30000))) / 30000
  self <- clock(60)
  other <- clock(40)
  list(basis = basis, self = self, other = other, from = 1, to = 1.875,
       history = list(self = self, other = other))
})

test_that("the pieces tile the range and end at every counted event", {
  f <- pieces_fixture
  events <- c(f$self, f$from, f$to, 1.5, 1.5, 2.5)
  pieces <- event_pieces(events, f$basis, f$history, f$from, f$to)
  n <- nrow(pieces)
  start <- c(f$from, pieces$end[-n])
  expect_true(isTRUE(attr(pieces, "kelmora_pieces")))
  expect_identical(names(pieces), c("point", "end", "exposure", "count"))
  expect_identical(pieces$end[n], f$to)
  expect_true(all(pieces$end > start))
  expect_identical(pieces$exposure, pieces$end - start)
  expect_true(all(pieces$point > start & pieces$point <= pieces$end))
  # Counted: the events after `from` up to and including `to`, a repeated
  # time twice; the one at `from` and the one after `to` are not.
  inside <- events[events > f$from & events <= f$to]
  expect_identical(sum(pieces$count), length(inside))
  expect_identical(pieces$end[pieces$count > 0], sort(unique(inside)))
  expect_identical(pieces$count[pieces$end == 1.5], 2L)
  # An event makes a cut even where no history changes.
  lone <- event_pieces(1.3, f$basis, double(0), 1, 2)
  expect_identical(lone$end, c(1.3, 2))
  expect_identical(lone$count, c(1L, 0L))
})

test_that("the design is the same at every time of a piece, to the bit", {
  f <- pieces_fixture
  pieces <- event_pieces(f$self, f$basis, f$history, f$from, f$to)
  n <- nrow(pieces)
  start <- c(f$from, pieces$end[-n])
  design <- function(t) history_matrix(t, f$basis, f$history)
  at_point <- design(pieces$point)
  # Pieces a few units in the last place long exist here.
  expect_lt(min(pieces$exposure), 1e-14)
  expect_identical(design(pieces$end), at_point)
  expect_identical(design(start + 2^-52), at_point)
  # Random times and the doubles around the midpoints, each against the
  # design at the point of its piece.
  set.seed(12)
  t <- sort(c(runif(5000, f$from, f$to), pieces$point - 2^-52,
              pieces$point + 2^-52))
  t <- t[t > f$from & t <= f$to]
  piece <- findInterval(t, pieces$end, left.open = TRUE) + 1L
  expect_identical(design(t), at_point[piece, ])
  # Cuts around 0, where doubles are far denser than the rounding of the
  # lags: an event 1.5 grid steps before 0 moves to its next grid row at a
  # double near -1e-19, many units in the last place from any estimate.
  h <- c(-0.5, -0.0015, -0.001, 0.0004)
  near <- event_pieces(h, f$basis, h, -0.002, 0.003)
  design0 <- function(t) history_matrix(t, f$basis, h)
  expect_identical(design0(near$end), design0(near$point))
  t0 <- sort(c(runif(2000, -0.002, 0.003), -1e-18, -1e-19, -1e-20, 0, 1e-20, 1e-19))
  expect_identical(design0(t0),
                   design0(near$point)[findInterval(t0, near$end, left.open = TRUE) + 1L, ])
  # On a basis whose grid rows all differ every cut changes the design,
  # unless the cut is an event's, so the pieces are no finer than needed.
  same <- rowSums(at_point[-1, ] != at_point[-n, ]) == 0
  expect_true(all(pieces$count[-n][same] > 0))
})

test_that("the pieces are exact at a lag equal to the support and at cuts just below a power of two", {
  # Every double within a few units in the last place of `near` has the
  # design of the point of its piece.
  exact_near <- function(basis, history, near) {
    pieces <- event_pieces(history, basis, history, 0.25, 1.75)
    design <- function(t) history_matrix(t, basis, history)
    t <- unique(near + (-12:12) * 2^-53)
    piece <- findInterval(t, pieces$end, left.open = TRUE) + 1L
    identical(design(t), design(pieces$point)[piece, , drop = FALSE])
  }
  # On a dyadic grid the lag t - e meets the support exactly; 1 is where
  # the step down from a cut's estimate is half the step up.
  dyadic <- lag_basis(max_lag = 2^-5, delta = 2^-8, df = 4)
  decimal <- lag_basis(max_lag = 0.03, delta = 0.002, df = 4)
  cases <- list(
    lag_at_support = list(dyadic, 0.5, 0.5 + 2^-5),
    leaves_below_one = list(dyadic, 1 - 2^-5, 1),
    moves_below_one = list(dyadic, 1 - 3.5 * 2^-8, 1),
    decimal_leaves_below_one = list(decimal, 1 - 0.03, 1),
    decimal_moves_below_one = list(decimal, 1 - 3.5 * 0.002, 1))
  for (j in -2:2) {
    cases[[paste0("decimal_event_", j, "_ulps_off")]] <-
      list(decimal, 1 - 0.03 + j * 2^-53, 1)
  }
  for (case in names(cases)) {
    expect_true(do.call(exact_near, unname(cases[[case]])), label = case)
  }
})

test_that("the pieces give the exact compensator and the design at the events", {
  f <- pieces_fixture
  b <- log(30)
  beta <- c(-4, -1, 0.8, 0.3, 0)
  filter <- f$basis$B %*% beta
  pieces <- event_pieces(f$self, f$basis, f$self, f$from, f$to)
  eta <- b + drop(history_matrix(pieces$point, f$basis, f$self) %*% beta)
  compensator <- sum(exp(eta) * pieces$exposure)
  # A midpoint sum on a grid of 1e-6 s of the intensity, which jumps about
  # 2000 times: an error far below 1e-4 of the integral.
  step <- 1e-6
  grid <- f$from + (seq_len(round((f$to - f$from) / step)) - 0.5) * step
  fine <- sum(exp(b + filter_matrix(grid, filter, f$basis$delta, f$self))) * step
  expect_equal(compensator, fine, tolerance = 1e-4)
  # The event terms: the design at each counted event is that of the piece
  # that ends at it.
  events <- f$self[f$self > f$from & f$self <= f$to]
  expect_identical(history_matrix(events, f$basis, f$self),
                   history_matrix(pieces$point[pieces$count > 0], f$basis, f$self))
  # The Poisson log-likelihood is the exact one plus the constant of the
  # help.
  exact <- sum(b + filter_matrix(events, filter, f$basis$delta, f$self)) - fine
  poisson <- sum(dpois(pieces$count, exp(eta) * pieces$exposure, log = TRUE))
  constant <- sum(pieces$count * log(pieces$exposure) - lfactorial(pieces$count))
  expect_equal(poisson - constant, exact, tolerance = 1e-4)
  # Merged pieces keep the marker and the exposure.
  pieces$X <- history_matrix(pieces$point, f$basis, f$self)
  merged <- compress_rows(pieces[c("count", "exposure", "X")])
  expect_equal(sum(merged$exposure), f$to - f$from, tolerance = 1e-12)
  kept <- compress_rows(pieces, columns = "X")
  expect_true(isTRUE(attr(kept, "kelmora_pieces")))
  expect_identical(names(kept), c("exposure", "count", "X"))
  expect_identical(kept$X, merged$X)
})

test_that("event_pieces() names the argument it rejects", {
  basis <- pieces_fixture$basis
  expect_argument_errors(event_pieces, list(
    events = list(args = list(c(1, NA), basis, 1, 0, 2),
                  message = error_message("finite", "events")),
    basis = list(args = list(1, list(), 1, 0, 2),
                 message = error_message("lag_basis", "basis")),
    unsorted = list(args = list(1, basis, c(2, 1), 0, 2),
                    message = error_message("ascending", "history")),
    named = list(args = list(1, basis, list(a = 1, c(2, 1)), 0, 2),
                 message = error_message("named_histories")),
    one_history = list(args = list(1, basis, list(a = 1, b = c(2, 1)), 0, 2),
                       message = error_message("ascending", "history$b")),
    range = list(args = list(1, basis, 1, 2, 2),
                 message = error_message("to_after_from"))))
})
