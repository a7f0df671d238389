# Calls of every entry point, each branch of the dispatch among them, on
# small and hostile inputs: arguments of the wrong kind, NULL and empty
# vectors, grid steps and shifts at the limits of a double, non-finite and
# unsorted times, and dim attributes that R itself would refuse. Any input
# that could bring R down if a routine read outside an array, cast a NaN or
# a huge double to an index, trusted a dim attribute or forgot a protection.
#
# One table for every run: the test suite evaluates it in a child R process
# (test-filter-bad-inputs.R), the sanitized run through that test, and
# tools/run-hostile-inputs.R in its own process under valgrind and, plain
# and under gctorture, for `make gctorture`.
#
# Each case holds a quoted call and what it must give: `value`, a result
# compared bit for bit; `dim`, the dim of a result whose values are left
# open; `error`, the exact message of the R error it must raise, or TRUE for
# an error of R's own (a coercion or an allocation that R refuses), whose
# text is not ours to fix. A case with none of them must return or raise an
# R error, and never read memory it does not own.
#
# Vectors of more than 16 doubles are allocated by R with malloc, not from
# its pools of small objects, so that AddressSanitizer and valgrind see an
# access past their end; the "long" cases exist for that.
hostile_input_cases <- function() {
  forged <- function(dim) with_forged_dim(c(1, 2, 3, 4), dim)
  zeros <- function(rows, cols = 1) matrix(0, rows, cols)
  B_long <- matrix(seq(0.25, by = 0.5, length.out = 60), 20, 3)
  points_long <- seq(-1, 30, length.out = 41)
  events_long <- c(-2, sort(c(seq(0, 28, by = 0.7), 3, 3, 10.5)))
  specials <- c(NaN, NA, Inf, -Inf, 0, -0, 1e308, -1e308, 5e-324, 2^31,
                -2^31)
  cubic_knots <- c(0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7)
  list(
    # The dispatch: each branch, and the selectors that choose neither
    # kernel (a 1 x 1 NA, whatever the other arguments are).
    "dispatch: p" = list(
      call = quote(call_filter_matrix(c(0.5, 1, 2, 2.5, 3, 5), B_10_20_30,
                                      1, c(0, 1, 2), 0, "p")),
      value = matrix(c(20, 20, 50, 50, 50, 0))),
    "dispatch: point, integers" = list(
      call = quote(call_filter_matrix(1:3, matrix(c(10L, 20L, 30L)), 1L, 0:1,
                                      1L, "point")),
      value = matrix(c(50, 30, 0))),
    "dispatch: the symbol p" = list(
      call = quote(call_filter_matrix(1:3, B_10_20_30, 1L, 0:1, 1L,
                                      as.name("p"))),
      value = matrix(c(50, 30, 0))),
    "dispatch: c, NULL shift" = list(
      call = quote(call_filter_matrix(0:2, B_1_2_4_8, 1, 1:3, NULL, "c")),
      value = matrix(c(15, 15, 16))),
    "dispatch: cont, integers" = list(
      call = quote(call_filter_matrix(0:2, matrix(c(1L, 2L, 4L, 8L)), 1L,
                                      1:3, 0, "cont")),
      value = matrix(c(15, 15, 16))),
    "dispatch: x" = list(
      call = quote(call_filter_matrix(1, B_10_20_30, 1, 0, 0, "x")),
      value = matrix(NA_real_)),
    "dispatch: no type" = list(
      call = quote(call_filter_matrix(1, B_10_20_30, 1, 0, 0, character(0))),
      value = matrix(NA_real_)),
    "dispatch: NA type" = list(
      call = quote(call_filter_matrix(1, B_10_20_30, 1, 0, 0,
                                      NA_character_)),
      value = matrix(NA_real_)),
    "dispatch: numeric type" = list(
      call = quote(call_filter_matrix(1, B_10_20_30, 1, 0, 0, 7)),
      value = matrix(NA_real_)),
    "dispatch: C, arguments no kernel accepts" = list(
      call = quote(call_filter_matrix(sum, "B", list(), sum, NULL, "C")),
      value = matrix(NA_real_)),
    "dispatch: a function as type" = list(
      call = quote(call_filter_matrix(1, B_10_20_30, 1, 0, 0, sum)),
      error = TRUE),
    "dispatch: an environment as type" = list(
      call = quote(call_filter_matrix(1, B_10_20_30, 1, 0, 0, new.env())),
      error = TRUE),
    "dispatch: p, B no matrix" = list(
      call = quote(call_filter_matrix(1, 1:3, 1, 0, 0, "p")),
      error = error_message("point_B")),
    "dispatch: c, B no matrix" = list(
      call = quote(call_filter_matrix(0:1, 1:4, 1, 1:2, 0, "c")),
      error = error_message("continuous_B")),
    "dispatch: everything NULL, type c" = list(
      call = quote(call_filter_matrix(NULL, NULL, NULL, NULL, NULL, "c")),
      error = error_message("continuous_B")),
    "dispatch: p, dim 4 x 4 over 4 elements" = list(
      call = bquote(call_filter_matrix(c(1, 2), .(forged(c(4L, 4L))), 1, 0,
                                       0, "p")),
      error = error_message("forged_dim")),
    "dispatch: c, dim 4 x 4 over 4 elements" = list(
      call = bquote(call_filter_matrix(c(0, 1), .(forged(c(4L, 4L))), 1,
                                       c(1, 2), 0, "c")),
      error = error_message("forged_dim")),

    # Point process: arguments of the wrong kind.
    "pp: character points read as NA" = list(
      call = quote(point_kernel("a", B_10_20_30, 1, 0)), value = zeros(1)),
    "pp: list points" = list(
      call = quote(point_kernel(list(1, 2), B_10_20_30, 1, 0)),
      value = matrix(c(20, 30))),
    "pp: list points with a long element" = list(
      call = quote(point_kernel(list(1, 1:2), B_10_20_30, 1, 0)),
      error = TRUE),
    "pp: a call as points" = list(
      call = quote(point_kernel(quote(f(1)), B_10_20_30, 1, 0)),
      error = TRUE),
    "pp: a symbol as points" = list(
      call = quote(point_kernel(quote(x), B_10_20_30, 1, 0)), error = TRUE),
    "pp: a symbol as events" = list(
      call = quote(point_kernel(1, B_10_20_30, 1, quote(x))), error = TRUE),
    "pp: a symbol as delta" = list(
      call = quote(point_kernel(1, B_10_20_30, quote(x), 0)), error = TRUE),
    "pp: a symbol as shift" = list(
      call = quote(point_kernel(1, B_10_20_30, 1, 0, quote(x))),
      error = TRUE),
    "pp: an environment as points" = list(
      call = quote(point_kernel(new.env(), B_10_20_30, 1, 0)), error = TRUE),
    "pp: a function as events" = list(
      call = quote(point_kernel(1, B_10_20_30, 1, sum)), error = TRUE),
    "pp: an external pointer as shift" = list(
      call = quote(point_kernel(1, B_10_20_30, 1, 0,
                                methods::new("externalptr"))),
      error = TRUE),
    "pp: a list matrix as B" = list(
      call = quote(point_kernel(c(1, 2), matrix(list(10, 20, 30)), 1, 0)),
      value = matrix(c(20, 30))),
    "pp: a list matrix with a long element" = list(
      call = quote(point_kernel(1, matrix(list(10, 1:2, 30)), 1, 0)),
      error = TRUE),
    "pp: a character matrix as B" = list(
      call = quote(point_kernel(c(1, 2), matrix(c("10", "20", "30")), 1, 0)),
      value = matrix(c(20, 30))),
    "pp: a character delta" = list(
      call = quote(point_kernel(c(1, 2), B_10_20_30, "1", 0)),
      value = matrix(c(20, 30))),
    "pp: logical and character arguments" = list(
      call = quote(point_kernel(c(TRUE, FALSE, NA), B_10_20_30, "1",
                                c("0", "1"), FALSE))),
    "pp: B no matrix" = list(
      call = quote(point_kernel(1, 1:3, 1, 0, 0)),
      error = error_message("point_B")),

    # Point process: NULL and empty vectors everywhere.
    "pp: NULL B" = list(call = quote(point_kernel(1, NULL, 1, 0)),
                        error = error_message("point_B")),
    "pp: NULL points" = list(
      call = quote(point_kernel(NULL, B_10_20_30, 1, 0)),
      value = matrix(numeric(0), 0, 1)),
    "pp: NULL events" = list(
      call = quote(point_kernel(c(1, 2), B_10_20_30, 1, NULL)),
      value = zeros(2)),
    "pp: NULL delta" = list(
      call = quote(point_kernel(1, B_10_20_30, NULL, 0)),
      error = error_message("delta_empty")),
    "pp: NULL shift" = list(
      call = quote(point_kernel(1, B_10_20_30, 1, 0, NULL)),
      error = error_message("shift_empty")),
    "pp: empty delta, integers" = list(
      call = quote(point_kernel(1L, matrix(c(10L, 20L, 30L)), numeric(0), 0L,
                                0L)),
      error = error_message("delta_empty")),
    "pp: empty shift, integers" = list(
      call = quote(point_kernel(1L, matrix(c(10L, 20L, 30L)), 1L, 0L,
                                integer(0))),
      error = error_message("shift_empty")),
    "pp: everything empty" = list(
      call = quote(point_kernel(numeric(0), matrix(numeric(0), 0, 0),
                                numeric(0), numeric(0), numeric(0))),
      error = error_message("delta_empty")),
    "pp: empty but for delta and shift" = list(
      call = quote(point_kernel(numeric(0), matrix(numeric(0), 0, 0), 1,
                                numeric(0), 0)),
      value = matrix(numeric(0), 0, 0)),
    "pp: no points, integers" = list(
      call = quote(point_kernel(integer(0), matrix(c(10L, 20L, 30L)), 1L, 0L,
                                0L)),
      value = matrix(numeric(0), 0, 1)),
    "pp: no rows, integers" = list(
      call = quote(point_kernel(1:2, matrix(0L, 0, 2), 1L, 0L, 0L)),
      value = zeros(2, 2)),
    "pp: no columns, integers" = list(
      call = quote(point_kernel(1:2, matrix(0L, 3, 0), 1L, 0L, 0L)),
      value = matrix(numeric(0), 2, 0)),
    "pp: long, no rows" = list(
      call = quote(point_kernel(1:20, matrix(0, 0, 3), -1, 0:19, 0)),
      value = zeros(20, 3)),
    "pp: long, no columns" = list(
      call = quote(point_kernel(1:20, matrix(0, 20, 0), 1, 0:19, 0)),
      value = matrix(numeric(0), 20, 0)),
    "pp: long, no points" = list(
      call = bquote(point_kernel(numeric(0), .(B_long), 1, 0:19, 0)),
      value = matrix(numeric(0), 0, 3)),
    "pp: long, no events" = list(
      call = bquote(point_kernel(1:20, .(B_long), 1, numeric(0), 0)),
      value = zeros(20, 3)),

    # Point process: grid steps.
    "pp: delta 0" = list(
      call = quote(point_kernel(c(0.5, 1, 2), B_10_20_30, 0, c(0, 1))),
      value = zeros(3)),
    "pp: delta -1" = list(
      call = quote(point_kernel(c(0.5, 1, 2), B_10_20_30, -1, c(0, 1))),
      value = zeros(3)),
    "pp: delta NaN" = list(
      call = quote(point_kernel(c(0.5, 1, 2), B_10_20_30, NaN, c(0, 1))),
      value = zeros(3)),
    "pp: delta 1e-300" = list(
      call = quote(point_kernel(c(1e-300, 2 * 1e-300, 1), B_10_20_30, 1e-300,
                                0)),
      value = matrix(c(20, 30, 0))),
    "pp: delta 1e300" = list(
      call = quote(point_kernel(c(1, 2, 3) * 1e300, B_10_20_30, 1e300, 0)),
      value = matrix(c(20, 30, 0))),
    "pp: the smallest subnormal delta" = list(
      call = quote(point_kernel(c(5e-324, 1e-323), B_10_20_30, 5e-324, 0)),
      value = matrix(c(20, 30))),
    "pp: infinite delta: the time shift 0 * Inf is NaN" = list(
      call = quote(point_kernel(c(1, 3), B_10_20_30, Inf, c(0, 2))),
      value = zeros(2)),
    "pp: no rows and delta -Inf (support Inf)" = list(
      call = quote(point_kernel(c(2, 3), matrix(numeric(0), 0, 2), -Inf,
                                c(0, 0.5, 1))),
      value = zeros(2, 2)),
    "pp: no rows and delta -1 (support 1)" = list(
      call = quote(point_kernel(1.5, matrix(numeric(0), 0, 2), -1,
                                c(0.6, 1, 1.2))),
      value = zeros(1, 2)),
    "pp: long, special deltas" = list(
      call = quote(lapply(c(0, -1, NaN, Inf, -Inf, 1e-300, 1e300, 5e-324),
                          function(delta) point_kernel(
                            seq(0, 20, by = 0.5), matrix(1:40, 20), delta,
                            seq(0, 19, by = 0.25), 0)))),

    # Point process: shifts.
    "pp: shift 1e300" = list(
      call = quote(point_kernel(c(0.5, 1, 2), B_10_20_30, 1, c(0, 1), 1e300)),
      value = zeros(3)),
    "pp: shift -1e300" = list(
      call = quote(point_kernel(c(0.5, 1, 2), B_10_20_30, 1, c(0, 1),
                                -1e300)),
      value = zeros(3)),
    "pp: shift Inf" = list(
      call = quote(point_kernel(c(0.5, 1, 2), B_10_20_30, 1, c(0, 1), Inf)),
      value = zeros(3)),
    "pp: shift -Inf" = list(
      call = quote(point_kernel(c(0.5, 1, 2), B_10_20_30, 1, c(0, 1), -Inf)),
      value = zeros(3)),
    "pp: shift past 2^31 steps" = list(
      call = quote(point_kernel(0.5, B_10_20_30, 1, c(0, 2^31), 2^31)),
      value = matrix(20)),
    "pp: long, shift -2.5" = list(
      call = bquote(point_kernel(.(points_long), .(B_long), 0.3,
                                 .(events_long), -2.5))),
    "pp: long, special shifts" = list(
      call = bquote(lapply(.(specials), function(shift) point_kernel(
        seq(0, 20, by = 0.5), matrix(1:40, 20), 1, seq(0, 19, by = 0.25),
        shift)))),

    # Point process: extreme, non-finite and unsorted times. A grid row
    # outside B adds nothing and the walk goes on to the next earlier event.
    "pp: long" = list(
      call = bquote(point_kernel(.(points_long), .(B_long), 0.3,
                                 .(events_long), 0))),
    "pp: long, unsorted" = list(
      call = bquote(point_kernel(.(rev(points_long)), .(B_long), 0.3,
                                 .(rev(events_long)), 1))),
    "pp: long, specials everywhere" = list(
      call = bquote(point_kernel(.(rep(specials, 2)), .(B_long), 0.5,
                                 .(c(specials, 1:10)), 0))),
    "pp: long, NaN in B" = list(
      call = quote(point_kernel(1:20, matrix(c(1, NaN, 3, NA, 5:20), 20), 1,
                                0:19, 0))),
    "pp: extreme and non-finite points" = list(
      call = quote(point_kernel(c(NaN, -Inf, Inf, 1e308, -1e308, NA),
                                B_10_20_30, 1, c(0, 1, 2))),
      value = zeros(6)),
    "pp: an infinite lag" = list(
      call = quote(point_kernel(1e308, B_10_20_30, 1, -1e308)),
      value = zeros(1)),
    "pp: infinite events" = list(
      call = quote(point_kernel(c(0, 1, Inf), B_10_20_30, 1,
                                c(-Inf, 0, Inf))),
      value = matrix(c(0, 20, 0))),
    "pp: only NaN events" = list(
      call = quote(point_kernel(c(1, 2), B_10_20_30, 1, c(NaN, NA))),
      value = zeros(2)),
    "pp: an event after the point at the start of the walk" = list(
      call = quote(point_kernel(2.5, B_10_20_30, 1, c(3.2, 1, 2))),
      value = matrix(50)),
    "pp: the walk passes an event after the point" = list(
      call = quote(point_kernel(c(6, 1.5), B_10_20_30, 1, c(0, 5, 1))),
      value = matrix(c(0, 50))),
    "pp: events in descending order" = list(
      call = quote(point_kernel(c(0.5, 1.5, 2.5, 3.5), B_10_20_30, 1,
                                c(3, 2, 1, 0))),
      dim = c(4L, 1L)),

    # Point process: dim attributes R itself would refuse.
    "pp: dim 3 x 3 over 4 elements" = list(
      call = bquote(point_kernel(c(1, 2), .(forged(c(3L, 3L))), 1, 0)),
      error = error_message("forged_dim")),
    "pp: dim 3 x 3 over 4 elements, integers" = list(
      call = bquote(point_kernel(1L, .(forged(c(3L, 3L))), 1L, 0L, 0L)),
      error = error_message("forged_dim")),
    "pp: dim 1 x 2 over 4 elements" = list(
      call = bquote(point_kernel(c(1, 2), .(forged(c(1L, 2L))), 1, 0)),
      error = error_message("forged_dim")),
    "pp: dim -2 x 2" = list(
      call = bquote(point_kernel(c(1, 2), .(forged(c(-2L, 2L))), 1, 0)),
      error = error_message("forged_dim")),
    "pp: dim -2 x -2 (product 4)" = list(
      call = bquote(point_kernel(c(1, 2), .(forged(c(-2L, -2L))), 1, 0)),
      error = TRUE),
    "pp: dim NA x 2" = list(
      call = bquote(point_kernel(c(1, 2), .(forged(c(NA, 2L))), 1, 0)),
      error = error_message("forged_dim")),
    "pp: dim 2^31 - 1 x 2^31 - 1 over 4 elements, no points" = list(
      call = bquote(point_kernel(numeric(0),
                                 .(forged(c(2147483647L, 2147483647L))), 1,
                                 0)),
      error = error_message("forged_dim")),
    # Allocating the 3 x (2^31 - 1) result first would ask for 48 GiB,
    # which R refuses with its own message; the claim is checked against
    # the length of B first.
    "pp: dim 1 x 2^31 - 1 over 4 elements" = list(
      call = bquote(point_kernel(c(1, 2, 3), .(forged(c(1L, 2147483647L))),
                                 1, 0)),
      error = error_message("forged_dim")),
    # 1073741825 * 4 is 2^32 + 4, which a product in 32 bits takes for 4.
    "pp: dim 2^30 + 1 x 4 over 4 elements" = list(
      call = bquote(point_kernel(c(1, 2), .(forged(c(1073741825L, 4L))), 1,
                                 0)),
      error = error_message("forged_dim")),
    "pp: dim stored as doubles is no matrix" = list(
      call = bquote(point_kernel(c(1, 2), .(forged(c(2, 2))), 1, 0)),
      error = error_message("point_B")),

    # Continuous process: arguments of the wrong kind.
    "cp: a symbol as values" = list(
      call = quote(continuous_kernel(1, B_1_2_4_8, 1, quote(x))),
      error = TRUE),
    "cp: a symbol as points" = list(
      call = quote(continuous_kernel(quote(x), B_1_2_4_8, 1, 1)),
      error = TRUE),
    "cp: character values read as NA" = list(
      call = quote(continuous_kernel(c(0, 1), B_1_2_4_8, 1, c("1", "a"))),
      value = matrix(c(15, 15))),
    "cp: list points" = list(
      call = quote(continuous_kernel(list(0, 1), B_1_2_4_8, 1, c(1, 2))),
      value = matrix(c(15, 15))),
    "cp: a function as values" = list(
      call = quote(continuous_kernel(0, B_1_2_4_8, 1, sum)), error = TRUE),
    "cp: B no matrix" = list(
      call = quote(continuous_kernel(0:1, 1:4, 1L, 1:2)),
      error = error_message("continuous_B")),

    # Continuous process: NULL and empty vectors.
    "cp: NULL B" = list(call = quote(continuous_kernel(1, NULL, 1, 1)),
                        error = error_message("continuous_B")),
    "cp: NULL points and values" = list(
      call = quote(continuous_kernel(NULL, B_1_2_4_8, 1, NULL)),
      value = matrix(numeric(0), 0, 1)),
    "cp: NULL values only" = list(
      call = quote(continuous_kernel(1, B_1_2_4_8, 1, NULL)),
      error = error_message("lengths_differ")),
    "cp: lengths differ, integers" = list(
      call = quote(continuous_kernel(0:1, matrix(c(1L, 2L, 4L, 8L)), 1L,
                                     1L)),
      error = error_message("lengths_differ")),
    "cp: NULL delta" = list(
      call = quote(continuous_kernel(1, B_1_2_4_8, NULL, 1)),
      error = error_message("delta_empty")),
    "cp: empty delta, integers" = list(
      call = quote(continuous_kernel(0:1, matrix(c(1L, 2L, 4L, 8L)), NULL,
                                     1:2)),
      error = error_message("delta_empty")),
    "cp: everything empty" = list(
      call = quote(continuous_kernel(numeric(0), matrix(numeric(0), 0, 0),
                                     numeric(0), numeric(0))),
      error = error_message("delta_empty")),
    "cp: empty but for delta" = list(
      call = quote(continuous_kernel(numeric(0), matrix(numeric(0), 0, 0), 1,
                                     numeric(0))),
      value = matrix(numeric(0), 0, 0)),
    "cp: no points, integers" = list(
      call = quote(continuous_kernel(integer(0), matrix(c(1L, 2L, 4L, 8L)),
                                     1L, integer(0))),
      value = matrix(numeric(0), 0, 1)),
    "cp: no rows, with values" = list(
      call = quote(continuous_kernel(c(0, 1), matrix(numeric(0), 0, 3), 1,
                                     c(1, 2))),
      value = zeros(2, 3)),
    "cp: long, no rows" = list(
      call = quote(continuous_kernel(0:20, matrix(0, 0, 2), 1, 0:20)),
      value = zeros(21, 2)),
    "cp: long, no columns" = list(
      call = quote(continuous_kernel(0:20, matrix(0, 20, 0), 1, 0:20)),
      value = matrix(numeric(0), 21, 0)),
    "cp: long, no points" = list(
      call = bquote(continuous_kernel(numeric(0), .(B_long), 1, numeric(0))),
      value = matrix(numeric(0), 0, 3)),

    # Continuous process: grid steps and the domain check.
    "cp: delta 0" = list(
      call = quote(continuous_kernel(c(0, 1), B_1_2_4_8, 0, c(1, 2))),
      error = error_message("continuous_domain")),
    "cp: delta -1" = list(
      call = quote(continuous_kernel(c(0, 1), B_1_2_4_8, -1, c(1, 2))),
      error = error_message("continuous_domain")),
    "cp: delta NaN" = list(
      call = quote(continuous_kernel(c(0, 1), B_1_2_4_8, NaN, c(1, 2))),
      error = error_message("continuous_domain")),
    "cp: delta Inf" = list(
      call = quote(continuous_kernel(0:2, B_1_2_4_8, Inf, 1:3)),
      error = error_message("continuous_domain")),
    "cp: delta -Inf" = list(
      call = quote(continuous_kernel(c(0, 1), B_1_2_4_8, -Inf, c(1, 2))),
      error = error_message("continuous_domain")),
    "cp: delta 1e-300: the next point lies beyond any grid" = list(
      call = quote(continuous_kernel(c(0, 1), matrix(c(1, 0, 0, 0)), 1e-300,
                                     c(1, 2))),
      value = matrix(c(1e-300, 0))),
    "cp: delta 1e300" = list(
      call = quote(continuous_kernel(c(0, 1e300), matrix(c(1, 0, 0, 0)),
                                     1e300, c(1, 2))),
      value = matrix(c(1e300, 1e300))),
    "cp: long, the smallest subnormal delta" = list(
      call = bquote(continuous_kernel(0:30, .(B_long), 5e-324, 0:30))),
    "cp: descending integers" = list(
      call = quote(continuous_kernel(1:0, matrix(c(1L, 2L, 4L, 8L)), 1L,
                                     1:2)),
      error = error_message("continuous_domain")),

    # Continuous process: extreme, non-finite and unsorted times.
    "cp: long" = list(
      call = bquote(continuous_kernel(.(points_long), .(B_long), 0.3,
                                      .(sin(points_long))))),
    "cp: long, ties" = list(
      call = bquote(continuous_kernel(.(sort(c(points_long,
                                               points_long[1:20]))),
                                      .(B_long), 0.7, .(cos(1:61))))),
    "cp: long, specials in values and B" = list(
      call = bquote(continuous_kernel(0:30, .(matrix(c(specials, 1:29), 20,
                                                     2)),
                                      0.5, .(c(specials, 1:20))))),
    "cp: long, points far apart" = list(
      call = bquote(continuous_kernel(c(-1e308, 0, 1e-300, 1, 1e308),
                                      .(B_long), 1e-300, 1:5))),
    "cp: long, descending points" = list(
      call = bquote(continuous_kernel(20:0, .(B_long), 1, 0:20)),
      error = error_message("continuous_domain")),
    "cp: points 2e308 apart" = list(
      call = quote(continuous_kernel(c(-1e308, 1e308), B_1_2_4_8, 1,
                                     c(1, 2))),
      value = matrix(c(15, 0))),
    "cp: points 7e307 apart" = list(
      call = quote(continuous_kernel(c(1e308, 1.7e308), B_1_2_4_8, 1,
                                     c(1, 2))),
      value = matrix(c(15, 0))),
    "cp: an infinite point" = list(
      call = quote(continuous_kernel(c(0, Inf), B_1_2_4_8, 1, c(1, 2))),
      error = error_message("continuous_domain")),
    "cp: a NaN point" = list(
      call = quote(continuous_kernel(c(0, NaN, 2), B_1_2_4_8, 1, 1:3)),
      error = error_message("continuous_domain")),

    # Continuous process: dim attributes R itself would refuse.
    "cp: dim 3 x 3 over 4 elements" = list(
      call = bquote(continuous_kernel(c(0, 1), .(forged(c(3L, 3L))), 1,
                                      c(1, 2))),
      error = error_message("forged_dim")),
    "cp: dim 2 x 1 over 4 elements" = list(
      call = bquote(continuous_kernel(c(0, 1), .(forged(c(2L, 1L))), 1,
                                      c(1, 2))),
      error = error_message("forged_dim")),
    "cp: dim -1 x 4" = list(
      call = bquote(continuous_kernel(c(0, 1), .(forged(c(-1L, 4L))), 1,
                                      c(1, 2))),
      error = error_message("forged_dim")),
    "cp: dim 1 x 2^31 - 1 over 4 elements" = list(
      call = bquote(continuous_kernel(c(0, 1, 2),
                                      .(forged(c(1L, 2147483647L))), 1,
                                      c(1, 2, 3))),
      error = error_message("forged_dim")),
    "cp: dim 2^30 + 1 x 4 over 4 elements" = list(
      call = bquote(continuous_kernel(c(0, 1), .(forged(c(1073741825L, 4L))),
                                      1, c(1, 2))),
      error = error_message("forged_dim")),
    "cp: dim stored as doubles is no matrix" = list(
      call = bquote(continuous_kernel(c(0, 1), .(forged(c(4, 1))), 1,
                                      c(1, 2))),
      error = error_message("continuous_B")),

    # B-spline values, derivatives and the Gram bands, within the sizes the
    # callers must provide, and on knots outside their contracts.
    "bsplvb: order 3" = list(
      call = quote(bsplvb(0:30, 3L, 1L, 10.5, 11L, numeric(3)))),
    "bsplvb: order 21" = list(
      call = quote(bsplvb(0:50, 21L, 1L, 25.5, 26L, numeric(21)))),
    "bsplvb: order 25 is refused" = list(
      call = quote(bsplvb(0:60, 25L, 1L, 30.5, 31L, numeric(25))),
      value = numeric(25)),
    "bsplvb: fresh start to order 0" = list(
      call = quote(bsplvb(0, 0L, 0L, 0, 1L, numeric(1))), value = 1),
    "bsplvb: repeated knots" = list(
      call = quote(bsplvb(c(0, 0, 0, 0, 1, 1, 1, 1), 4L, 1L, 1, 4L,
                          numeric(4)))),
    "bsplvd: cubic" = list(
      call = quote(bsplvd(0:30, 4L, 10.5, 11L, 3L))),
    "bsplvd: derivCount 5" = list(
      call = quote(bsplvd(0:30, 4L, 10.5, 11L, 5L))),
    "bsplvd: derivCount 0" = list(
      call = quote(bsplvd(0:30, 4L, 10.5, 11L, 0L))),
    "bsplvd: order 21" = list(
      call = quote(bsplvd(0:50, 21L, 25.5, 26L, 21L))),
    "bsplvd: order 25" = list(
      call = quote(bsplvd(0:60, 25L, 30.5, 31L, 3L))),
    "bsplvd: NaN knots" = list(
      call = quote(bsplvd(c(0, NaN, 2, 3, NaN, 5, 6, 7), 4L, 3.5, 4L, 3L))),
    "sgram: unit spacing" = list(
      call = bquote(sgram(.(cubic_knots), 10L))),
    "sgram: long" = list(
      call = quote(sgram(c(0, 0, 0, cumsum(1:41), 861, 861), 40L))),
    "sgram: basisCount 0" = list(
      call = bquote(sgram(.(cubic_knots), 0L, fill = c(1, 2, 3, 4))),
      value = list(band0 = 1, band1 = 2, band2 = 3, band3 = 4)),
    "sgram: unsorted knots" = list(
      call = bquote(sgram(.(rev(cubic_knots)), 10L))),
    "sgram: NaN knots" = list(
      call = bquote(sgram(.(replace(cubic_knots, c(2, 7), NaN)), 10L))),
    "sgram: three leading knots" = list(
      call = bquote(sgram(.(cubic_knots[-1]), 9L))))
}

# What is wrong with the outcome (from outcomes_of()) of a case of
# hostile_input_cases(), or character(0) when it gives what the case says.
hostile_input_problem <- function(case, outcome) {
  if (!is.null(case$error)) {
    if (is.null(outcome$error)) return("returned instead of an error")
    if (isTRUE(case$error) || identical(outcome$error, case$error))
      return(character(0))
    return(sprintf("raised \"%s\" instead of \"%s\"", outcome$error,
                   case$error))
  }
  if (!is.null(outcome$error)) {
    if (is.null(case$value) && is.null(case$dim)) return(character(0))
    return(sprintf("raised \"%s\"", outcome$error))
  }
  same_bits <- function(x, y) {
    identical(attributes(x), attributes(y)) &&
      identical(writeBin(as.double(unlist(x)), raw()),
                writeBin(as.double(unlist(y)), raw()))
  }
  if (!is.null(case$value) && !same_bits(outcome$value, case$value))
    return("returned another value")
  if (!is.null(case$dim) &&
      !identical(attributes(outcome$value), list(dim = case$dim)))
    return("returned another shape")
  character(0)
}
