# Inputs shared by several test files, each under a name of its own.

# Filter tables of one column. With delta 1, B_1_2_4_8 has the tail sums
# (15, 14, 12, 8, 0) that the continuous-process examples add up.
B_10_20_30 <- matrix(c(10, 20, 30))
B_1_2_4_8 <- matrix(c(1, 2, 4, 8))
B_1_2_4_8_16 <- matrix(c(1, 2, 4, 8, 16))

# Knots 0, 1, 2, ...: knots[i] = i - 1, so left = 11 is [10, 11).
integer_knots <- as.double(0:40)

# Cubic knots of ten B-splines with four equal knots at each end and unit
# spacing between them.
unit_knots <- c(0, 0, 0, 0, 1:6, 7, 7, 7, 7)

# Uneven cubic knots of ten B-splines, four-fold ends and one repeated
# interior knot (a zero-width interval inside the range).
uneven_knots_one_double <- c(0, 0, 0, 0, 0.3, 1.1, 1.1, 2.5, 4, 4.2,
                             6, 6, 6, 6)

# The same with 4 repeated as well.
uneven_knots_two_doubles <- c(0, 0, 0, 0, 0.3, 1.1, 1.1, 2.5, 4, 4, 4.2,
                              6, 6, 6, 6)

# Five-fold ends: every order up to 5 has all the knots it needs on each
# interval of positive length between the end knots.
uneven_knots_fivefold_ends <- c(0, 0, 0, 0, 0, 0.3, 1.1, 1.1, 2.5, 4, 4,
                                4.2, 6, 6, 6, 6, 6)
