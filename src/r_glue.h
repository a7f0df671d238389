// Checks and scratch shared by the .Call entry points. Every check raises an
// R error, which unwinds past the caller: callers hold nothing with a
// destructor while they run.
#ifndef KELMORA_R_GLUE_H
#define KELMORA_R_GLUE_H

#include <R.h>
#include <Rinternals.h>

#include <cstdint>

namespace kelmora {

// B holds rows x cols elements, so that no read of it can pass its end
// whatever its dim attribute claims. Made before the result is allocated,
// so that a forged dim never sizes an allocation.
inline void requireMatrixShape(SEXP B, int rows, int cols) {
  if (rows < 0 || cols < 0 ||
      static_cast<std::int64_t>(rows) * cols != Rf_xlength(B))
    Rf_error("the dim attribute of B does not match its length");
}

// The coercion gave a double vector of the length counted before it; an
// object that coerces to something else (a symbol, say) is refused here
// rather than read.
inline void requireDoubles(SEXP coerced, R_xlen_t length,
                           const char* message) {
  if (TYPEOF(coerced) != REALSXP || Rf_xlength(coerced) != length)
    Rf_error("%s", message);
}

// Scratch that R reclaims when the .Call returns.
inline double* allocScratch(std::int64_t doubles) {
  return reinterpret_cast<double*>(
      R_alloc(static_cast<std::size_t>(doubles > 0 ? doubles : 1),
              sizeof(double)));
}

}  // namespace kelmora

#endif
