// Values and derivatives of the B-splines that are non-zero on one interval.
#include "bspline.h"

extern "C" void bsplvd_(const double*, const int*, const int*, const double*,
                        const int*, double*, double*, const int*) {}
