// B-spline evaluation and the second-derivative Gram matrix.
//
// The extern "C" routines take every argument by reference, as R's .Fortran
// interface passes them, and only forward to the kelmora:: kernels. Inside
// the library, sgram_ reaches the evaluation through the kernels directly,
// so that no same-named symbol of another loaded library can be bound in
// their place.
//
// Array arguments are column-major; the comments below index them from 1,
// as the Fortran-style interface does.
#ifndef KELMORA_BSPLINE_H
#define KELMORA_BSPLINE_H

#include "export.h"

extern "C" {
KELMORA_EXPORT void bsplvb_(const double* knots, const int* knotCount,
                            const int* targetOrder, const int* mode,
                            const double* x, const int* left,
                            double* basisValues);
KELMORA_EXPORT void bsplvd_(const double* knots, const int* knotCount,
                            const int* order, const double* x,
                            const int* left, double* work,
                            double* derivValues, const int* derivCount);
KELMORA_EXPORT void sgram_(double* band0, double* band1, double* band2,
                           double* band3, const double* knots,
                           const int* basisCount);
}

namespace kelmora {

// The recurrence keeps one knot difference per raising step on each side in
// arrays of this many entries, so the highest order it can reach is one more.
constexpr int kKnotDifferenceCapacity = 20;
constexpr int kMaxBsplineOrder = kKnotDifferenceCapacity + 1;

// Values at x of the B-splines of one order that can be non-zero on the knot
// interval [knots(left), knots(left+1)): on return basisValues(i), i = 1..J,
// belongs to the B-spline on knots(left-J+i) .. knots(left+i).
//
// mode 2 continues from the order the previous call reached (at least one
// raising step, J = max(targetOrder, saved order + 1)), reusing that call's
// knot differences and the values it left in basisValues; any other mode
// starts afresh (J = max(targetOrder, 1)). The saved order and differences
// are static, so calls must not interleave.
//
// Preconditions (unchecked): knots(left) < knots(left+1), knots(left+2-J) ..
// knots(left+J-1) exist, basisValues holds J entries, a continuation passes
// the same knots, x, left and basisValues as the calls before it.
// A call that would reach an order above kMaxBsplineOrder returns at once,
// touching neither basisValues nor the saved state.
void bsplineValues(const double* knots, int targetOrder, int mode, double x,
                   int left, double* basisValues);

// Values and derivatives at x of the `order` (= k) B-splines of order k that
// can be non-zero on [knots(left), knots(left+1)). With M = min(derivCount,
// k) raised to 1, derivValues is k by M and column m receives the (m-1)-th
// derivatives; columns beyond M are not touched. work (k by k) is scratch,
// untouched when M = 1. An order of 0 or less sets derivValues(1,1) = 1 only.
// Same knot preconditions as bsplineValues for J = k; an order above
// kMaxBsplineOrder returns at once and touches nothing.
void bsplineDerivatives(const double* knots, int order, double x, int left,
                        double* work, double* derivValues, int derivCount);

// Upper bands of the Gram matrix of the second derivatives of the cubic
// B-splines on knots(1) .. knots(basisCount+4): bandD(j) = G(j, j+D) for
// D = 0..3, entries 1..basisCount of each band written, nothing beyond.
// checkInterrupt, when given, is called every few thousand intervals and may
// leave by a jump.
void secondDerivativeGram(double* band0, double* band1, double* band2,
                          double* band3, const double* knots, int basisCount,
                          void (*checkInterrupt)() = nullptr);

}  // namespace kelmora

#endif
