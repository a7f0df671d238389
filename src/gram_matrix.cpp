// Second-derivative Gram matrix of a cubic B-spline basis, as four bands.
// RS.h first: Utils.h declares the Fortran-style knot-interval search only
// when RS.h has been seen.
#include <R_ext/RS.h>
#include <R_ext/Utils.h>

#include <climits>
#include <cstdint>

#include "bspline.h"

namespace kelmora {

namespace {

// The search takes its two flags as Rboolean*; the library passes 0 for
// both through an object of the size of an int.
static_assert(sizeof(Rboolean) == sizeof(int), "Rboolean is not int-sized");

// Weight of the product of the two slopes in the per-interval integral.
// Exact integration of two linear functions would weigh it with 1/3; the
// penalty is defined with 0.333 on purpose, and its results are kept to the
// bit, so this is not to be "corrected".
constexpr double kSlopeWeight = 0.333;

// Knot intervals between two checks for an interrupt: about a millisecond.
constexpr std::int64_t kIntervalsPerInterruptCheck = 4096;

}  // namespace

// Per knot interval i = 1..basisCount: the search gives left, the second
// derivatives of the four cubic B-splines of interval left come from both
// ends of [knots(i), knots(i+1)], and the integral of each product of two of
// them (linear on the interval) is added to the band entries of the pair.
//
// Intervals outside the evaluation's reach are skipped: a search result
// below 3 would read knots before knots(1), one above basisCount would add
// to band0(left) past the end, and a point at or beyond knots(basisCount+1)
// lies outside the integration range. Knot sequences within the routine's
// limits never produce them, so their results do not change.
void secondDerivativeGram(double* band0, double* band1, double* band2,
                          double* band3, const double* knots, int basisCount,
                          void (*checkInterrupt)()) {
  // The search count basisCount + 1 and the knot count basisCount + 4 must
  // stay 32-bit counts; beyond that the call is refused like an empty one.
  if (basisCount <= 0 || basisCount > INT_MAX - 4) return;
  const std::int64_t n = basisCount;
  for (std::int64_t j = 0; j < n; ++j) {
    band0[j] = 0.0;
    band1[j] = 0.0;
    band2[j] = 0.0;
    band3[j] = 0.0;
  }
  double* const bands[4] = {band0, band1, band2, band3};
  const double end = knots[n];  // knots(basisCount + 1)

  Rboolean rightmostClosed = FALSE;
  Rboolean allInside = FALSE;
  int left = 1;
  double work[16];
  double derivValues[12];
  double startSecond[4];
  double secondChange[4];
  for (std::int64_t i = 1; i <= n; ++i) {
    if (checkInterrupt != nullptr && i % kIntervalsPerInterruptCheck == 0)
      checkInterrupt();
    int searchCount = basisCount + 1;
    double point = knots[i - 1];
    int status;
    // The result replaces whatever the search left in its in/out argument.
    left = F77_CALL(interv)(const_cast<double*>(knots), &searchCount, &point,
                            &rightmostClosed, &allInside, &left, &status);
    if (left < 3 || left > basisCount || !(point < end)) continue;

    // Both ends are evaluated on the pieces of interval left, so the right
    // end gives the limits from inside the interval.
    bsplineDerivatives(knots, 4, knots[i - 1], left, work, derivValues, 3);
    for (int ii = 0; ii < 4; ++ii) startSecond[ii] = derivValues[8 + ii];
    bsplineDerivatives(knots, 4, knots[i], left, work, derivValues, 3);
    for (int ii = 0; ii < 4; ++ii)
      secondChange[ii] = derivValues[8 + ii] - startSecond[ii];
    const double width = knots[i] - knots[i - 1];

    // Rows 1..rowCount of the evaluation go to entries left-rowCount+1 ..
    // left; pair (ii, jj) goes to band jj-ii, in the row order of ii.
    const int rowCount = left < 4 ? left : 4;
    const std::int64_t firstEntry = static_cast<std::int64_t>(left) - rowCount;
    for (int ii = 0; ii < rowCount; ++ii) {
      for (int jj = ii; jj < rowCount; ++jj) {
        const double* a = startSecond;
        const double* s = secondChange;
        const double term =
            width * ((a[ii] * a[jj] + (s[ii] * a[jj] + s[jj] * a[ii]) * 0.5) +
                     s[ii] * s[jj] * kSlopeWeight);
        bands[jj - ii][firstEntry + ii] += term;
      }
    }
  }
}

}  // namespace kelmora

extern "C" void sgram_(double* band0, double* band1, double* band2,
                       double* band3, const double* knots,
                       const int* basisCount) {
  // R's check may jump out of this call on an interrupt: nothing here or in
  // the kernel has a destructor, the bands belong to .Fortran's copies, and
  // the next call starts the B-spline recurrence afresh at every interval.
  kelmora::secondDerivativeGram(band0, band1, band2, band3, knots,
                                *basisCount, &R_CheckUserInterrupt);
}
