// Values and derivatives of the B-splines that are non-zero on one knot
// interval: lower-order values from the recurrence, combined with the
// B-spline coefficients differenced once per derivative.
#include <algorithm>
#include <cstdint>

#include "bspline.h"

namespace kelmora {

namespace {

// Entry (row, col), both counted from 1, of a column-major matrix with
// `rows` rows; 64-bit so that k*k never overflows.
inline double& at(double* matrix, std::int64_t rows, std::int64_t row,
                  std::int64_t col) {
  return matrix[(row - 1) + (col - 1) * rows];
}

}  // namespace

// Layout on return, k = order, M = columns below:
//   derivValues(i, m), i = 1..k, m = 1..M: (m-1)-th derivative at x of the
//     B-spline on knots(left-k+i) .. knots(left+i); columns > M untouched.
//   work(r, i): coefficients of the last derivative of B-spline i in the
//     B-splines of order k+1-M; entries (r, i) with r <= i-2 untouched.
void bsplineDerivatives(const double* knots, int order, double x, int left,
                        double* work, double* derivValues, int derivCount) {
  // Same refusal as the recurrence: nothing is touched, rather than
  // combining values of an order the recurrence could not reach.
  if (order > kMaxBsplineOrder) return;
  const int k = order;
  const int columns = std::max(std::min(derivCount, k), 1);

  // Values of order k+1-M first (k itself when M = 1, also for k <= 0).
  bsplineValues(knots, k + 1 - columns, 1, x, left, derivValues);
  if (columns == 1) return;

  // Raise to order k one step at a time, parking the values of order k+1-c
  // in rows c..k of column c before the step that overwrites them.
  const std::int64_t rows = k;
  for (int c = columns; c >= 2; --c) {
    for (int r = 1; r <= k + 1 - c; ++r)
      at(derivValues, rows, r + c - 1, c) = at(derivValues, rows, r, 1);
    bsplineValues(knots, k + 2 - c, 2, x, left, derivValues);
  }

  // Column i starts as the i-th unit vector as far as the rounds read it:
  // the diagonal, everything below it, and the entry just above it.
  for (int i = 1; i <= k; ++i) {
    const int firstRow = i == 1 ? 1 : i - 1;
    for (int r = firstRow; r <= k; ++r) at(work, rows, r, i) = 0.0;
    at(work, rows, i, i) = 1.0;
  }

  // knots(left + j) is knotAt[j]: 1-based indexing, in 64 bits.
  const double* knotAt = knots + (static_cast<std::int64_t>(left) - 1);
  for (int m = 2; m <= columns; ++m) {
    // Differencing round for derivative m-1, rows from the bottom up so that
    // row i-1 still holds the previous round when row i is differenced. The
    // knot difference spans [knots(left), knots(left+1)], so it is positive
    // on an interval of positive length.
    const int p = k + 1 - m;
    const double f = static_cast<double>(p);
    for (int s = 1; s <= p; ++s) {
      const int i = k + 1 - s;
      const std::int64_t il = 1 - s;  // knot index left+1-s, as knotAt[il]
      const double factor = f / (knotAt[il + p] - knotAt[il]);
      for (int j = 1; j <= i; ++j)
        at(work, rows, i, j) =
            (at(work, rows, i, j) - at(work, rows, i - 1, j)) * factor;
    }
    // Combination in place: row i is overwritten after its own sum, and
    // later rows read only rows below theirs.
    for (int i = 1; i <= k; ++i) {
      double sum = 0.0;
      for (int r = std::max(i, m); r <= k; ++r)
        sum = sum + at(work, rows, r, i) * at(derivValues, rows, r, m);
      at(derivValues, rows, i, m) = sum;
    }
  }
}

}  // namespace kelmora

// knotCount is the declared length of knots and is never read.
extern "C" void bsplvd_(const double* knots, const int* /*knotCount*/,
                        const int* order, const double* x, const int* left,
                        double* work, double* derivValues,
                        const int* derivCount) {
  kelmora::bsplineDerivatives(knots, *order, *x, *left, work, derivValues,
                              *derivCount);
}
