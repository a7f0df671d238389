// Values of the B-splines that are non-zero on one knot interval, by the
// Cox-de Boor recurrence in place, raised in stages over several calls.
#include <cstdint>

#include "bspline.h"

namespace kelmora {

namespace {

// State carried from one call to the next: the order of the values the last
// call left in its array, and the knot differences of every raising step so
// far (entry j, counted from 1, written by the step from order j). The zeros
// at load are never read: the step from order j reads entries 1..j and has
// written entry j itself.
int savedOrder = 1;
double rightDiffs[kKnotDifferenceCapacity] = {};
double leftDiffs[kKnotDifferenceCapacity] = {};

}  // namespace

void bsplineValues(const double* knots, int targetOrder, int mode, double x,
                   int left, double* basisValues) {
  // A request beyond the capacity of the difference arrays is refused as a
  // whole, before anything is written, so that neither the caller's array
  // nor the state of a sequence under way changes. savedOrder never exceeds
  // kMaxBsplineOrder, so the sum below cannot overflow.
  const bool continuation = mode == 2;
  if (targetOrder > kMaxBsplineOrder ||
      (continuation && savedOrder + 1 > kMaxBsplineOrder))
    return;

  int j;
  if (continuation) {
    j = savedOrder;
  } else {
    savedOrder = 1;
    basisValues[0] = 1.0;
    if (targetOrder <= 1) return;
    j = 1;
  }

  // knots(left + j) is knotAt[j] below: 1-based indexing, in 64 bits.
  const double* knotAt = knots + (static_cast<std::int64_t>(left) - 1);
  do {
    rightDiffs[j - 1] = knotAt[j] - x;
    leftDiffs[j - 1] = x - knotAt[1 - j];
    double carry = 0.0;
    for (int i = 1; i <= j; ++i) {
      // The denominator is knots(left+i) - knots(left+i-j), which spans
      // [knots(left), knots(left+1)]: positive on an interval of positive
      // length, however often the knots around it repeat.
      const double term =
          basisValues[i - 1] / (rightDiffs[i - 1] + leftDiffs[j - i]);
      basisValues[i - 1] = rightDiffs[i - 1] * term + carry;
      carry = leftDiffs[j - i] * term;
    }
    basisValues[j] = carry;
    ++j;
  } while (targetOrder > j);
  savedOrder = j;
}

}  // namespace kelmora

// knotCount is the declared length of knots and is never read. A fresh
// start that stays at order 1 reads neither x nor left either, so a caller
// may leave them unset for it.
extern "C" void bsplvb_(const double* knots, const int* /*knotCount*/,
                        const int* targetOrder, const int* mode,
                        const double* x, const int* left,
                        double* basisValues) {
  const int target = *targetOrder;
  const int how = *mode;
  const bool raises = how == 2 || target > 1;
  kelmora::bsplineValues(knots, target, how, raises ? *x : 0.0,
                         raises ? *left : 1, basisValues);
}
