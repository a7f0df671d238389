# Helpers of the R-interface tests.

# Runs every case of a table: each case is a list holding the arguments of
# `fun` and the expected error message.
expect_argument_errors <- function(fun, cases) {
  for (label in names(cases)) {
    case <- cases[[label]]
    expect_error(do.call(fun, case$args), case$message, fixed = TRUE,
                 class = "kelmora_argument_error", label = label)
  }
}

# Direct call of the B-spline evaluation, returning all of derivValues.
native_bsplvd <- function(knots, x, left, order, derivCount) {
  .Fortran("bsplvd", as.double(knots), length(knots), as.integer(order),
           as.double(x), as.integer(left), double(order * order),
           values = double(order * max(1L, derivCount)),
           as.integer(derivCount), PACKAGE = "kelmora")$values
}
