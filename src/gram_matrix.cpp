// Second-derivative Gram matrix of a cubic B-spline basis, as four bands.
#include "bspline.h"

// Not yet built beyond its trivial case: a non-positive basis count returns
// without touching the bands.
extern "C" void sgram_(double*, double*, double*, double*, const double*,
                       const int* basisCount) {
  if (*basisCount <= 0) return;
}
