// Values of the B-splines that are non-zero on one knot interval.
#include "bspline.h"

extern "C" void bsplvb_(const double*, const int*, const int*, const int*,
                        const double*, const int*, double*) {}
