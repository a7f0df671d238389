# One set of arguments on which the two kernels differ: as events, the
# history gives (0, 0, 2); as observed values, (15, 15, 16).
dispatch_points <- c(0, 1, 2)
dispatch_B <- matrix(c(1, 2, 4, 8))
dispatch_history <- c(1, 2, 3)

# The 1 x 1 result of a type that selects neither kernel is left as
# allocated, so only its shape and type are checked, never its value.
expect_unselected <- function(result, label) {
  expect_identical(typeof(result), "double", label = label)
  expect_identical(attributes(result), list(dim = c(1L, 1L)), label = label)
}

test_that("the first byte of the first element of type selects the kernel", {
  point <- point_kernel(dispatch_points, dispatch_B, 1, dispatch_history, 0)
  continuous <- continuous_kernel(dispatch_points, dispatch_B, 1,
                                  dispatch_history)
  expect_bits(point, matrix(c(0, 0, 2)))
  expect_bits(continuous, matrix(c(15, 15, 16)))
  # Each case: the type argument and the kernel it selects.
  cases <- list(
    "c" = list("c", "continuous"),
    "continuous" = list("continuous", "continuous"),
    "cont" = list("cont", "continuous"),
    "c, then p" = list(c("c", "p"), "continuous"),
    "list('c')" = list(list("c"), "continuous"),
    "p" = list("p", "point"),
    "point" = list("point", "point"),
    "pp" = list("pp", "point"),
    "p, then c" = list(c("p", "c"), "point"),
    "the symbol p" = list(as.name("p"), "point"),
    "C" = list("C", "neither"),
    "P" = list("P", "neither"),
    "empty string" = list("", "neither"),
    "NA string" = list(NA_character_, "neither"),
    "logical NA" = list(NA, "neither"),
    "character(0)" = list(character(0), "neither"),
    "NULL" = list(NULL, "neither"),
    "x, then p" = list(c("x", "p"), "neither"),
    "space, then p" = list(" p", "neither"),
    "the number 1" = list(1, "neither"),
    "TRUE" = list(TRUE, "neither"))
  for (name in names(cases)) {
    result <- call_filter_matrix(dispatch_points, dispatch_B, 1, dispatch_history,
                            0, cases[[name]][[1]])
    switch(cases[[name]][[2]],
           point = expect_bits(result, point, label = name),
           continuous = expect_bits(result, continuous, label = name),
           neither = expect_unselected(result, name))
  }
})

test_that("a type that selects neither kernel looks at no other argument", {
  expect_unselected(call_filter_matrix(NULL, NULL, NULL, NULL, NULL, "x"), "NULLs")
  expect_unselected(call_filter_matrix(sum, "B", list(), sum, NULL, "C"),
                    "arguments no kernel accepts")
})

test_that("kernel errors pass through the dispatch unchanged", {
  message_of <- function(expr) {
    tryCatch({
      expr
      NA_character_
    }, error = conditionMessage)
  }
  b <- dispatch_B
  cases <- list(
    list("p", c(1, 2, 4), 1, c(0, 1), 0,
         "B must be a matrix when using computePointProcessFilterMatrix"),
    list("p", b, numeric(0), c(0, 1), 0,
         "delta must have at least one element"),
    list("p", b, 1, c(0, 1), NULL, "shift must have at least one element"),
    list("p", with_forged_dim(1:4, c(5L, 1L)), 1, c(0, 1), 0,
         "the dim attribute of B does not match its length"),
    list("c", c(1, 2, 4), 1, c(0, 1), 0,
         "B must be a matrix when using computeModelMatrix."),
    list("c", c(1, 2, 4), 1, 0, 0,
         "B must be a matrix when using computeModelMatrix."),
    list("c", b, 1, 0, 0,
         "Lengths of vectors of observed values and observation points differ."),
    list("c", b, NULL, c(0, 1), 0, "delta must have at least one element"),
    list("c", b, -1, c(0, 1), 0,
         "delta must be positive and finite, and points finite and ascending"),
    list("c", with_forged_dim(1:4, c(1L, 1L)), 1, c(0, 1), 0,
         "the dim attribute of B does not match its length"))
  points <- c(0, 1)
  for (case in cases) {
    type <- case[[1]]
    B <- case[[2]]
    delta <- case[[3]]
    history <- case[[4]]
    shift <- case[[5]]
    direct <- if (type == "p") {
      message_of(point_kernel(points, B, delta, history, shift))
    } else {
      message_of(continuous_kernel(points, B, delta, history))
    }
    dispatched <- message_of(call_filter_matrix(points, B, delta, history, shift,
                                           type))
    expect_identical(direct, case[[6]])
    expect_identical(dispatched, case[[6]])
  }
})
