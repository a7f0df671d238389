#' kelmora: fast filter matrices and spline roughness penalties
#'
#' kelmora does two jobs for regression models of processes observed over
#' time. Both are done by compiled routines; the R functions listed below
#' check their arguments and then call the routine once.
#'
#' @section Filter matrices:
#' A filter matrix has one row per evaluation point and one column per
#' filter function. Each entry is the filter convolved with the part of the
#' process history that comes before the point. Use [filter_matrix()].
#'
#' *The lag grid.* The filter functions are given as a table `B`: row `r`
#' (counting from 1) holds the value of every filter function at the lag
#' \eqn{(r - 1)\delta}{(r - 1) * delta}, and column `c` is filter function
#' `c`. A lag that falls between grid points is rounded to the nearest grid
#' point, halves going up, so that a lag of \eqn{0.5\delta}{0.5 * delta}
#' reads row 2. The filters' support ends at the last row, at the lag
#' \eqn{(nrow(B) - 1)\delta}{(nrow(B) - 1) * delta}.
#'
#' *Point process.* The history is an ascending vector of event times
#' \eqn{t_i}. The evaluation time of point \eqn{x_j} is
#' \eqn{h_j = x_j + shift \cdot \delta}{h_j = x_j + shift * delta}, and the
#' entry in row `j` and column `c` is the sum of `B[r, c]` over all events
#' with \eqn{0 < h_j - t_i \le (nrow(B) - 1)\delta}{0 < h_j - t_i <=
#' (nrow(B) - 1) * delta}, where `r` is the grid row of the lag
#' \eqn{h_j - t_i}. An event at exactly the evaluation time does not count:
#' only the strict past enters.
#'
#' *Continuous process.* The history is one observed value per point, the
#' points being ascending observation times. Between two observation points
#' the process is taken to be constant at the earlier observation's value,
#' and before the first point at the first value. The entry in row `j` and
#' column `c` is the Riemann sum
#' \eqn{\delta \sum_r B[r, c] \, y_j(r)}{delta * sum_r B[r, c] * y_j(r)}
#' over the rows of `B`, where \eqn{y_j(r)} is the value the process held
#' over the lags from \eqn{(r - 1)\delta}{(r - 1) * delta} to
#' \eqn{r\delta}{r * delta} before point `j`: the value of the latest
#' observation at least `r` grid steps before it, the lag of an observation
#' being rounded to the grid (or the first value, when there is none). On a
#' series observed every \eqn{\delta}{delta}, row `r` therefore multiplies
#' the observation `r` steps back, row 1 (lag 0) the previous one: a row
#' never uses its own observed value, so the last value never affects the
#' result. [filter_matrix()] shows it on an example, and how to include the
#' current observation.
#'
#' @section Spline roughness penalty:
#' For a cubic B-spline basis on a knot sequence, [gram_bands()] returns the
#' matrix \eqn{G} of integrals of products of second derivatives,
#' \eqn{G_{jk} = \int B_j''(t) B_k''(t) \, dt}{G[j, k] = integral of
#' B_j''(t) * B_k''(t) dt}, the usual roughness penalty of a penalised
#' spline fit. Basis functions more than three apart do not overlap, so
#' \eqn{G} is stored as its diagonal and three super-diagonals;
#' [bands_to_matrix()] assembles the full symmetric matrix.
#' [bspline_values()], [bspline_derivatives()] and [bspline_basis()]
#' evaluate the basis and its derivatives.
#'
#' *The weight 0.333.* On each knot interval the second derivatives are
#' straight lines, so each integral is that of a product of two linear
#' functions. Written with the second derivatives \eqn{a} at the interval's
#' left end, their changes \eqn{s} across it and its width \eqn{w}, the
#' exact integral is
#' \eqn{w (a_j a_k + (s_j a_k + s_k a_j)/2 + s_j s_k/3)}{w * (a_j * a_k +
#' (s_j * a_k + s_k * a_j) / 2 + s_j * s_k / 3)}.
#' The routine weighs the product of the slopes by 0.333 instead of 1/3, so
#' each entry differs from the exact integral by
#' \eqn{-(1/3 - 0.333) \sum w \, s_j s_k}{-(1/3 - 0.333) * sum(w * s_j * s_k)},
#' summed over the knot intervals. That is 0.1 percent of the slope term
#' \eqn{\sum w \, s_j s_k / 3}{sum(w * s_j * s_k) / 3}, but not of the
#' entry: the other terms of the integral partly cancel the slope term,
#' and the entry can be much smaller than it. What holds for every knot
#' sequence:
#'
#' * a diagonal entry is low by at most 0.4 percent of itself (the exact
#'   diagonal entry is at least \eqn{\sum w \, s_j^2 / 12}{sum(w * s_j^2) / 12});
#' * any entry \eqn{G_{jk}}{G[j, k]} is within 0.4 percent of
#'   \eqn{\sqrt{G_{jj} G_{kk}}}{sqrt(G[j, j] * G[k, k])} of its exact value.
#'
#' Relative to the entry itself there is no such bound. Measured against
#' exact integration, with four equal knots at each end: on evenly spaced
#' knots the largest difference of an entry whose exact value is not 0 is
#' 0.6 percent with one interval (knots 0, 0, 0, 0, 1, 1, 1, 1:
#' \eqn{G_{23}}{G[2, 3]} is -17.892 where exact integration gives -18),
#' 1.4 percent with four intervals (knots 0, 0, 0, 0, 1, 2, 3, 4, 4, 4, 4)
#' and 2.6 percent with five or more (\eqn{G_{j, j+2}}{G[j, j + 2]} next to
#' either end is -0.0855 where it is -1/12); from six intervals on, the
#' entries \eqn{G_{j, j+2}}{G[j, j + 2]} away from the ends, which are 0,
#' come out as -0.002 (with one interval \eqn{G_{13}}{G[1, 3]} and
#' \eqn{G_{24}}{G[2, 4]} come out as -0.036). On uneven knots the differences are
#' larger: 4.8 percent on the knots 0, 0, 0, 0, 1, 1.8, 3, 3.6, 4.5, 6, 7,
#' 7.6, 8.8, 10, 10, 10, 10, and an entry whose exact value is close to 0
#' can be off by several times its size. This is intended and kept for
#' compatibility with existing fits.
#'
#' @section Reproducibility:
#' All arithmetic is in double precision in a fixed order of operations,
#' without fused multiply-add, so results are the same to the bit on every
#' compiler and processor. The B-spline routines keep a small state between
#' calls and must not be called from several threads at once; R code
#' always calls them from one thread.
#'
#' @useDynLib kelmora
#' @keywords internal
"_PACKAGE"
