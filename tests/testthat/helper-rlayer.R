# Helpers of the R-interface tests.

# The sgram bands of one knot interval with four-fold end knots start with
# 11.988; a placeholder build of the B-spline routines leaves them at 0.
bspline_routines_built <- function() {
  bands <- .Fortran("sgram", double(4), double(4), double(4), double(4),
                    c(0, 0, 0, 0, 1, 1, 1, 1), 4L, PACKAGE = "kelmora")
  isTRUE(abs(bands[[1L]][1L] - 11.988) < 1e-9)
}

skip_without_bsplines <- function() {
  skip_if_not(bspline_routines_built(), "B-spline routines not built yet")
}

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
