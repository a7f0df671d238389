# Calls of every entry point of the package, each branch of the dispatch
# among them, on small and hostile inputs, for the runs under gctorture and
# valgrind and after the sanitized test suite. Each case is a quoted call;
# it must return or raise an R error, and never read memory it does not own.
#
# Vectors of more than 16 doubles are allocated by R with malloc, not from
# its pools of small objects, so AddressSanitizer and valgrind see an access
# past their end; the "long" cases exist for that.
#
# The 1 x 1 matrix of an unknown type is left uninitialised by design: its
# cases look at its attributes only.

hardening_cases <- function() {
  b3 <- matrix(c(10, 20, 30), 3)
  b4 <- matrix(c(1, 2, 4, 8))
  b_long <- matrix(seq(0.25, by = 0.5, length.out = 60), 20, 3)
  points_long <- seq(-1, 30, length.out = 41)
  events_long <- c(-2, sort(c(seq(0, 28, by = 0.7), 3, 3, 10.5)))
  specials <- c(NaN, NA, Inf, -Inf, 0, -0, 1e308, -1e308, 5e-324, 2^31, -2^31)
  knots <- c(0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7)
  routine_call <- function(interface, name, args)
    as.call(c(as.name(interface), name, args, PACKAGE = "kelmora"))
  fm <- function(...) routine_call(".Call", "computeFilterMatrix", list(...))
  pp <- function(...)
    routine_call(".Call", "computePointProcessFilterMatrix", list(...))
  cp <- function(...)
    routine_call(".Call", "computeContinuousProcessFilterMatrix", list(...))
  # NAOK: the knots of some cases hold NaN on purpose.
  fortran <- function(name, ...)
    routine_call(".Fortran", name, c(list(...), NAOK = TRUE))
  attributes_of <- function(call) call("attributes", call)

  list(
    # Dispatch: each branch, and the selectors that choose neither kernel.
    "dispatch p" = fm(c(0.5, 1, 2, 2.5, 3, 5), b3, 1, c(0, 1, 2), 0, "p"),
    "dispatch point" = fm(1:3, matrix(1:3), 1L, 0:1, 1L, "point"),
    "dispatch c" = fm(c(0, 1, 2, 3), b4, 1, c(1, 2, 3, 4), NULL, "c"),
    "dispatch cont, integers" = fm(0:3, matrix(1:4), 1L, 1:4, 0, "cont"),
    "dispatch x" = attributes_of(fm(1, b3, 1, 0, 0, "x")),
    "dispatch no type" = attributes_of(fm(1, b3, 1, 0, 0, character(0))),
    "dispatch NA type" = attributes_of(fm(1, b3, 1, 0, 0, NA_character_)),
    "dispatch numeric type" = attributes_of(fm(1, b3, 1, 0, 0, 7)),
    "dispatch p error" = fm(1, 1:3, 1, 0, 0, "p"),
    "dispatch c error" = fm(0:1, 1:4, 1, 1:2, 0, "c"),

    # Point process, by symbol.
    "pp long" = pp(points_long, b_long, 0.3, events_long, 0),
    "pp long, shift -2.5" = pp(points_long, b_long, 0.3, events_long, -2.5),
    "pp long, unsorted" = pp(rev(points_long), b_long, 0.3,
                             rev(events_long), 1),
    "pp specials" = pp(rep(specials, 2), b_long, 0.5, c(specials, 1:10), 0),
    "pp special deltas" = as.call(c(quote(lapply), list(
      c(0, -1, NaN, Inf, -Inf, 1e-300, 1e300, 5e-324),
      function(delta) .Call("computePointProcessFilterMatrix",
                            seq(0, 20, by = 0.5), matrix(1:40, 20), delta,
                            seq(0, 19, by = 0.25), 0, PACKAGE = "kelmora")))),
    "pp special shifts" = as.call(c(quote(lapply), list(
      specials,
      function(shift) .Call("computePointProcessFilterMatrix",
                            seq(0, 20, by = 0.5), matrix(1:40, 20), 1,
                            seq(0, 19, by = 0.25), shift,
                            PACKAGE = "kelmora")))),
    "pp NaN in B" = pp(1:20, matrix(c(1, NaN, 3, NA, 5:20), 20), 1, 0:19, 0),
    "pp no rows" = pp(1:20, matrix(0, 0, 3), -1, 0:19, 0),
    "pp no columns" = pp(1:20, matrix(0, 20, 0), 1, 0:19, 0),
    "pp no points" = pp(numeric(0), b_long, 1, 0:19, 0),
    "pp no events" = pp(1:20, b_long, 1, numeric(0), 0),
    "pp empty delta" = pp(1, b3, numeric(0), 0, 0),
    "pp empty shift" = pp(1, b3, 1, 0, numeric(0)),
    "pp logical and character" = pp(c(TRUE, FALSE, NA), b3, "1",
                                    c("0", "1"), FALSE),

    # Continuous process, by symbol.
    "cp long" = cp(points_long, b_long, 0.3, sin(points_long)),
    "cp long, ties" = cp(sort(c(points_long, points_long[1:20])), b_long, 0.7,
                         cos(1:61)),
    "cp specials in values and B" = cp(0:30, matrix(c(specials, 1:29), 20, 2),
                                       0.5, c(specials, 1:20)),
    "cp far apart points" = cp(c(-1e308, 0, 1e-300, 1, 1e308), b_long, 1e-300,
                               1:5),
    "cp tiny delta" = cp(0:30, b_long, 5e-324, 0:30),
    "cp no rows" = cp(0:20, matrix(0, 0, 2), 1, 0:20),
    "cp no columns" = cp(0:20, matrix(0, 20, 0), 1, 0:20),
    "cp no points" = cp(numeric(0), b_long, 1, numeric(0)),
    "cp unsorted points" = cp(20:0, b_long, 1, 0:20),
    "cp NaN point" = cp(c(0, NaN, 2), b4, 1, 1:3),
    "cp delta 0" = cp(0:2, b4, 0, 1:3),
    "cp infinite delta" = cp(0:2, b4, Inf, 1:3),
    "cp lengths differ" = cp(0:2, b4, 1, 1:2),
    "cp empty delta" = cp(0:2, b4, NULL, 1:3),

    # B-spline values, derivatives and the Gram bands, within the sizes the
    # callers must provide, and on knots outside their contracts.
    "bsplvb order 3" = fortran("bsplvb", as.double(0:30), 31L, 3L, 1L, 10.5,
                               11L, numeric(3)),
    "bsplvb order 21" = fortran("bsplvb", as.double(0:50), 51L, 21L, 1L, 25.5,
                                26L, numeric(21)),
    "bsplvb order 25" = fortran("bsplvb", as.double(0:60), 61L, 25L, 1L, 30.5,
                                31L, numeric(25)),
    "bsplvb fresh start to order 0" = fortran("bsplvb", 0, 1L, 0L, 0L, 0, 1L,
                                              numeric(1)),
    "bsplvb repeated knots" = fortran("bsplvb", c(0, 0, 0, 0, 1, 1, 1, 1), 8L,
                                      4L, 1L, 1, 4L, numeric(4)),
    "bsplvd cubic" = fortran("bsplvd", as.double(0:30), 31L, 4L, 10.5, 11L,
                             numeric(16), numeric(12), 3L),
    "bsplvd derivCount 5" = fortran("bsplvd", as.double(0:30), 31L, 4L, 10.5,
                                    11L, numeric(16), numeric(20), 5L),
    "bsplvd derivCount 0" = fortran("bsplvd", as.double(0:30), 31L, 4L, 10.5,
                                    11L, numeric(16), numeric(4), 0L),
    "bsplvd order 21" = fortran("bsplvd", as.double(0:50), 51L, 21L, 25.5,
                                26L, numeric(441), numeric(21 * 21), 21L),
    "bsplvd order 25" = fortran("bsplvd", as.double(0:60), 61L, 25L, 30.5,
                                31L, numeric(625), numeric(25 * 3), 3L),
    "bsplvd NaN knots" = fortran("bsplvd", c(0, NaN, 2, 3, NaN, 5, 6, 7), 8L,
                                 4L, 3.5, 4L, numeric(16), numeric(12), 3L),
    "sgram unit spacing" = fortran("sgram", numeric(10), numeric(10),
                                   numeric(10), numeric(10), knots, 10L),
    "sgram long" = fortran("sgram", numeric(40), numeric(40), numeric(40),
                           numeric(40), c(0, 0, 0, cumsum(1:41), 861, 861),
                           40L),
    "sgram basisCount 0" = fortran("sgram", 1, 2, 3, 4, knots, 0L),
    "sgram unsorted knots" = fortran("sgram", numeric(10), numeric(10),
                                     numeric(10), numeric(10), rev(knots),
                                     10L),
    "sgram NaN knots" = fortran("sgram", numeric(10), numeric(10),
                                numeric(10), numeric(10),
                                replace(knots, c(2, 7), NaN), 10L),
    "sgram three leading knots" = fortran("sgram", numeric(9), numeric(9),
                                          numeric(9), numeric(9), knots[-1],
                                          9L)
  )
}

# The value of a case, or the message of the R error it raised.
run_hardening_case <- function(case) {
  tryCatch(list(value = eval(case, globalenv()), error = NULL),
           error = function(e) list(value = NULL,
                                    error = conditionMessage(e)))
}
