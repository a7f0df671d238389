# The library's seven entry points, called by name as users call them: one
# wrapper for each routine the tests reach. The B-spline wrappers pass NAOK
# so that knots and points may hold NaN on purpose.

call_filter_matrix <- function(points, B, delta, history, shift = 0,
                               type = "p") {
  .Call("computeFilterMatrix", points, B, delta, history, shift, type,
        PACKAGE = "kelmora")
}

point_kernel <- function(points, B, delta, events, shift = 0) {
  .Call("computePointProcessFilterMatrix", points, B, delta, events, shift,
        PACKAGE = "kelmora")
}

continuous_kernel <- function(points, B, delta, values) {
  .Call("computeContinuousProcessFilterMatrix", points, B, delta, values,
        PACKAGE = "kelmora")
}

# An entry that a routine must leave alone.
untouched <- -99

# Returns basisValues as the routine left it.
bsplvb <- function(knots, targetOrder, mode, x, left, basisValues) {
  .Fortran("bsplvb", as.double(knots), length(knots),
           as.integer(targetOrder), as.integer(mode), as.double(x),
           as.integer(left), basisValues = as.double(basisValues),
           NAOK = TRUE, PACKAGE = "kelmora")$basisValues
}

# Returns work (order x order) and derivValues (order x columns) as matrices.
bsplvd <- function(knots, order, x, left, derivCount,
                   columns = max(derivCount, 1L),
                   work = rep(untouched, order * order),
                   derivValues = rep(untouched, order * columns)) {
  res <- .Fortran("bsplvd", as.double(knots), length(knots),
                  as.integer(order), as.double(x), as.integer(left),
                  work = as.double(work), derivValues = as.double(derivValues),
                  as.integer(derivCount), NAOK = TRUE, PACKAGE = "kelmora")
  rows <- max(order, 1L)
  list(work = matrix(res$work, rows),
       derivValues = matrix(res$derivValues, rows))
}

# The four bands as a list; `fill` is what the arrays hold before the call.
sgram <- function(knots, basisCount, fill = c(0, 0, 0, 0),
                  length = max(basisCount, 1L)) {
  res <- .Fortran("sgram", band0 = rep(fill[1], length),
                  band1 = rep(fill[2], length), band2 = rep(fill[3], length),
                  band3 = rep(fill[4], length), as.double(knots),
                  as.integer(basisCount), NAOK = TRUE, PACKAGE = "kelmora")
  res[c("band0", "band1", "band2", "band3")]
}
