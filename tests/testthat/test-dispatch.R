# One set of arguments on which the two kernels differ: as events, the
# history gives (0, 0, 2); as observed values, (15, 15, 16).
dispatch_points <- c(0, 1, 2)
dispatch_B <- B_1_2_4_8
dispatch_history <- c(1, 2, 3)

# A type that selects neither kernel gives a 1 x 1 matrix holding R's NA
# (the NA_real_ bit pattern, not any other NaN).
expect_unselected <- function(result, label) {
  expect_bits(result, matrix(NA_real_), label = label)
}

test_that("the first byte of the first element of type selects the kernel", {
  point <- point_kernel(dispatch_points, dispatch_B, 1, dispatch_history, 0)
  continuous <- continuous_kernel(dispatch_points, dispatch_B, 1,
                                  dispatch_history)
  expect_bits(point, matrix(c(0, 0, 2)))
  expect_bits(continuous, matrix(c(15, 15, 16)))
  # Each case: the type argument and the kernel it selects.
  cases <- list(
    "c" = list(type = "c", kernel = "continuous"),
    "continuous" = list(type = "continuous", kernel = "continuous"),
    "cont" = list(type = "cont", kernel = "continuous"),
    "c, then p" = list(type = c("c", "p"), kernel = "continuous"),
    "list('c')" = list(type = list("c"), kernel = "continuous"),
    "p" = list(type = "p", kernel = "point"),
    "point" = list(type = "point", kernel = "point"),
    "pp" = list(type = "pp", kernel = "point"),
    "p, then c" = list(type = c("p", "c"), kernel = "point"),
    "the symbol p" = list(type = as.name("p"), kernel = "point"),
    "C" = list(type = "C", kernel = "neither"),
    "P" = list(type = "P", kernel = "neither"),
    "empty string" = list(type = "", kernel = "neither"),
    "NA string" = list(type = NA_character_, kernel = "neither"),
    "logical NA" = list(type = NA, kernel = "neither"),
    "character(0)" = list(type = character(0), kernel = "neither"),
    "NULL" = list(type = NULL, kernel = "neither"),
    "x, then p" = list(type = c("x", "p"), kernel = "neither"),
    "space, then p" = list(type = " p", kernel = "neither"),
    "the number 1" = list(type = 1, kernel = "neither"),
    "TRUE" = list(type = TRUE, kernel = "neither"))
  for (name in names(cases)) {
    result <- call_filter_matrix(dispatch_points, dispatch_B, 1,
                                 dispatch_history, 0, cases[[name]]$type)
    switch(cases[[name]]$kernel,
           point = expect_bits(result, point, label = name),
           continuous = expect_bits(result, continuous, label = name),
           neither = expect_unselected(result, name))
  }
})

test_that("a type that selects neither kernel looks at no other argument", {
  expect_unselected(call_filter_matrix(NULL, NULL, NULL, NULL, NULL, "x"),
                    "NULLs")
  expect_unselected(call_filter_matrix(sum, "B", list(), sum, NULL, "C"),
                    "arguments no kernel accepts")
})

test_that("the 1 x 1 result of an unknown type is NA on every call", {
  # Fresh allocations between the calls, so that an element left as
  # allocated would show what earlier objects left behind.
  results <- lapply(1:20, function(i) {
    garbage <- rnorm(i)
    call_filter_matrix(1, dispatch_B, 1, 0, 0, "x")
  })
  for (result in results) expect_unselected(result, "repeated calls")
  # `make gctorture` makes such calls again under gctorture.
})

test_that("kernel errors pass through the dispatch unchanged", {
  message_of <- function(expr) {
    tryCatch({
      expr
      NA_character_
    }, error = conditionMessage)
  }
  B <- dispatch_B
  cases <- list(
    "p, B no matrix" = list(type = "p", B = c(1, 2, 4), delta = 1,
                            history = c(0, 1), shift = 0,
                            message = "point_B"),
    "p, empty delta" = list(type = "p", B = B, delta = numeric(0),
                            history = c(0, 1), shift = 0,
                            message = "delta_empty"),
    "p, NULL shift" = list(type = "p", B = B, delta = 1, history = c(0, 1),
                           shift = NULL, message = "shift_empty"),
    "p, forged dim" = list(type = "p", B = with_forged_dim(1:4, c(5L, 1L)),
                           delta = 1, history = c(0, 1), shift = 0,
                           message = "forged_dim"),
    "c, B no matrix" = list(type = "c", B = c(1, 2, 4), delta = 1,
                            history = c(0, 1), shift = 0,
                            message = "continuous_B"),
    "c, B no matrix, lengths differ" = list(
      type = "c", B = c(1, 2, 4), delta = 1, history = 0, shift = 0,
      message = "continuous_B"),
    "c, lengths differ" = list(type = "c", B = B, delta = 1, history = 0,
                               shift = 0, message = "lengths_differ"),
    "c, NULL delta" = list(type = "c", B = B, delta = NULL,
                           history = c(0, 1), shift = 0,
                           message = "delta_empty"),
    "c, negative delta" = list(type = "c", B = B, delta = -1,
                               history = c(0, 1), shift = 0,
                               message = "continuous_domain"),
    "c, forged dim" = list(type = "c", B = with_forged_dim(1:4, c(1L, 1L)),
                           delta = 1, history = c(0, 1), shift = 0,
                           message = "forged_dim"))
  points <- c(0, 1)
  for (name in names(cases)) {
    case <- cases[[name]]
    direct <- if (case$type == "p") {
      message_of(point_kernel(points, case$B, case$delta, case$history,
                              case$shift))
    } else {
      message_of(continuous_kernel(points, case$B, case$delta, case$history))
    }
    dispatched <- message_of(call_filter_matrix(points, case$B, case$delta,
                                                case$history, case$shift,
                                                case$type))
    expect_identical(direct, error_message(case$message), label = name)
    expect_identical(dispatched, error_message(case$message), label = name)
  }
})
