// B-spline evaluation and the second-derivative Gram matrix.
//
// The extern "C" routines take every argument by reference, as R's .Fortran
// interface passes them. Inside the library, sgram_ calls the kelmora::
// functions directly so that no same-named symbol of another loaded library
// can be bound in their place.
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
void bsplineValues(const double* knots, int targetOrder, int mode, double x,
                   int left, double* basisValues);
void bsplineDerivatives(const double* knots, int order, double x, int left,
                        double* work, double* derivValues, int derivCount);
}  // namespace kelmora

#endif
