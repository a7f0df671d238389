// Checks and scratch shared by the .Call entry points. Every check raises an
// R error, which unwinds past the caller: callers hold nothing with a
// destructor while they run.
#ifndef KELMORA_R_GLUE_H
#define KELMORA_R_GLUE_H

#include <R.h>
#include <Rinternals.h>

#include <cstdint>

namespace kelmora {

// The coerced matrix holds rows x cols elements, so that no read of it can
// pass its end whatever its dim attribute claims.
inline void requireMatrixShape(SEXP coerced, int rows, int cols) {
  if (rows < 0 || cols < 0 ||
      static_cast<std::int64_t>(rows) * cols != Rf_xlength(coerced))
    Rf_error("the dim attribute of B does not match its length");
}

// The coercion kept the number of elements counted before it.
inline void requireLength(SEXP coerced, R_xlen_t length) {
  if (Rf_xlength(coerced) != length)
    Rf_error("points changed length when coerced to double");
}

// Scratch that R reclaims when the .Call returns.
inline double* allocScratch(std::int64_t doubles) {
  return reinterpret_cast<double*>(
      R_alloc(static_cast<std::size_t>(doubles > 0 ? doubles : 1),
              sizeof(double)));
}

}  // namespace kelmora

#endif
