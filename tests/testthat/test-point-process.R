events3 <- c(0, 1, 2)
points6 <- c(0.5, 1, 2, 2.5, 3, 5)

# Each case: the arguments of the kernel and the expected matrix. Unless
# given, B is the 3 x 1 matrix (10, 20, 30), delta 1 and shift 0.
point_cases <- list(
  "events at a point do not count; lag = support still counts" = list(
    points = points6, events = events3,
    expected = matrix(c(20, 20, 50, 50, 50, 0))),
  "shift 1 moves the evaluation times one step on" = list(
    points = c(0.5, 1, 2), events = events3, shift = 1,
    expected = matrix(c(50, 50, 50))),
  "shift -1 moves them one step back" = list(
    points = c(2, 3), events = c(0, 1), shift = -1,
    expected = matrix(c(20, 50))),
  "grid rows round half up" = list(
    points = c(1.49, 1.5, 2.5), events = 1,
    expected = matrix(c(10, 20, 30))),
  "a lag just past the support counts nothing" = list(
    points = c(2, 2.0000001), events = 0,
    expected = matrix(c(30, 0))),
  "tied events both count" = list(
    points = 2, events = c(1, 1, 2), expected = matrix(40)),
  "a NaN point gives 0 and leaves the search in place" = list(
    points = c(NaN, 2), events = c(0, 1), expected = matrix(c(0, 50))),
  "the search stops before a NaN event" = list(
    points = c(2.5, 3.5), events = c(1, NaN, 2),
    expected = matrix(c(30, 0))),
  "descending points: the search does not move back" = list(
    points = c(2.5, 1.5), events = events3, expected = matrix(c(50, 0))),
  "ascending points for comparison" = list(
    points = c(1.5, 2.5), events = events3, expected = matrix(c(50, 50))),
  "two columns share the search" = list(
    points = c(1, 2, 2.2), events = c(0, 1),
    B = cbind(c(1, 2, 3), c(100, 200, 300)),
    expected = cbind(c(2, 5, 2), c(200, 500, 200))),
  "0.3 / 0.1 rounds to row 3" = list(
    points = c(0.3, 0.4), events = 0, delta = 0.1, B = matrix(1:5 + 0),
    expected = matrix(c(4, 5))),
  "support 3 * 0.1 lies just above 0.3" = list(
    points = c(0.3, 0.35), events = 0, delta = 0.1, B = matrix(1:4 + 0),
    expected = matrix(c(4, 0))),
  "a NaN element reaches only the entries that add it" = list(
    points = c(0.2, 1, 2, 2.6), events = 0, B = matrix(c(10, NaN, 30)),
    expected = matrix(c(10, NaN, 30, 0))),
  "one row of B: support 0" = list(
    points = points6, events = events3, B = matrix(10),
    expected = matrix(0, 6)),
  "delta 0" = list(points = points6, events = events3, delta = 0,
                   expected = matrix(0, 6)),
  "delta -1" = list(points = points6, events = events3, delta = -1,
                    expected = matrix(0, 6)),
  "NaN delta" = list(points = points6, events = events3, delta = NaN,
                     expected = matrix(0, 6)),
  "NaN shift" = list(points = points6, events = events3, shift = NaN,
                     expected = matrix(0, 6)),
  "no events" = list(points = points6, events = numeric(0),
                     expected = matrix(0, 6)),
  "B with no rows" = list(points = points6, events = events3,
                          B = matrix(numeric(0), 0, 2),
                          expected = matrix(0, 6, 2)),
  "B with no columns" = list(points = points6, events = events3,
                             B = matrix(numeric(0), 3, 0),
                             expected = matrix(numeric(0), 6, 0)),
  "no points" = list(points = numeric(0), events = events3,
                     B = cbind(B_10_20_30, B_10_20_30), expected = matrix(numeric(0), 0, 2)),
  "no points and no columns" = list(points = numeric(0), events = events3,
                                    B = matrix(numeric(0), 3, 0),
                                    expected = matrix(numeric(0), 0, 0)),
  "integer, logical and named arguments are coerced" = list(
    points = c(a = 1L, b = 2L, c = 3L), events = c(0L, 1L), delta = 1L,
    shift = TRUE, B = matrix(c(10L, 20L, 30L)),
    expected = matrix(c(50, 30, 0))),
  "a logical B" = list(points = c(1, 2), events = 0,
                       B = matrix(c(TRUE, FALSE, TRUE)),
                       expected = matrix(c(0, 1))),
  "only the first element of delta and shift is used" = list(
    points = points6, events = events3, delta = c(1, 0), shift = c(0, 5),
    expected = matrix(c(20, 20, 50, 50, 50, 0))))

test_that("point-process worked examples hold to the bit", {
  for (name in names(point_cases)) {
    case <- modifyList(list(B = B_10_20_30, delta = 1, shift = 0), point_cases[[name]])
    direct <- point_kernel(case$points, case$B, case$delta, case$events,
                           case$shift)
    expect_bits(direct, case$expected, label = name)
    dispatched <- call_filter_matrix(case$points, case$B, case$delta,
                                     case$events, case$shift, "p")
    expect_bits(dispatched, case$expected,
                label = paste(name, "through dispatch"))
  }
})

test_that("the point-process kernel checks B first and delta and shift next", {
  cases <- list(
    B_vector = list(
      call = quote(point_kernel(points6, c(10, 20, 30), 1, events3)),
      message = "point_B"),
    # Whatever the other arguments are, nothing else is looked at first.
    B_before_anything = list(call = quote(point_kernel(sum, 1:3, NULL, sum,
                                                       NULL)),
                             message = "point_B"),
    B_list = list(call = quote(point_kernel(points6, list(1, 2), 1, events3)),
                  message = "point_B"),
    B_before_delta = list(
      call = quote(point_kernel(points6, NULL, numeric(0), events3, NULL)),
      message = "point_B"),
    delta_empty = list(
      call = quote(point_kernel(points6, B_10_20_30, numeric(0), events3, 0)),
      message = "delta_empty"),
    delta_before_shift = list(
      call = quote(point_kernel(points6, B_10_20_30, NULL, events3, NULL)),
      message = "delta_empty"),
    shift_empty = list(
      call = quote(point_kernel(points6, B_10_20_30, 1, events3, numeric(0))),
      message = "shift_empty"),
    forged_dim = list(
      call = quote(point_kernel(points6, with_forged_dim(1:4, c(3L, 3L)), 1,
                                events3)),
      message = "forged_dim"))
  for (name in names(cases)) {
    expect_error(eval(cases[[name]]$call), error_message(cases[[name]]$message),
                 fixed = TRUE, label = name)
  }
})

test_that("point-process entries equal the defining sum on random inputs", {
  set.seed(20240611)
  shapes <- list(c(n = 40, rows = 7, cols = 3, events = 25),
                 c(n = 200, rows = 30, cols = 5, events = 300),
                 c(n = 150, rows = 1, cols = 2, events = 10),
                 c(n = 90, rows = 12, cols = 1, events = 0))
  # Dyadic grid: lags hit halves, ties and the support bound exactly.
  # Decimal lattice: lags sit within a rounding of the half-grid points, so
  # the grid row depends on the exact order of the operations.
  draws <- list(
    random = list(delta = function() runif(1, 0.05, 0.5),
                  times = function(k) sort(runif(k, 0, 50)),
                  shift = function() rnorm(1)),
    dyadic = list(delta = function() 0.25,
                  times = function(k) sort(sample(0:400, k, TRUE) / 8),
                  shift = function() sample(-3:3, 1)),
    decimal = list(delta = function() 0.1,
                   times = function(k) sort(sample(0:600, k, TRUE) * 0.05),
                   shift = function() sample(c(-2.5, 0, 0.5, 3), 1)))
  for (shape in shapes) {
    for (draw in draws) {
      delta <- draw$delta()
      points <- draw$times(shape[["n"]])
      events <- draw$times(shape[["events"]])
      B <- matrix(rnorm(shape[["rows"]] * shape[["cols"]]), shape[["rows"]])
      shift <- draw$shift()
      expect_bits(point_kernel(points, B, delta, events, shift),
                  point_brute_force(points, B, delta, events, shift))
    }
  }
})
