// The arguments both filter entry points share, checked and coerced, and
// their scratch. Every check raises an R error, which unwinds past the
// caller: callers hold nothing with a destructor while they run.
#ifndef KELMORA_FILTER_ARGUMENTS_H
#define KELMORA_FILTER_ARGUMENTS_H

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

// The arguments both filter kernels share, coerced and checked, with the
// result allocated to one row per point and one column per column of B.
// `protections` counts what coerceFilterArguments protected; the caller
// adds its own and releases them all in one call.
struct FilterArguments {
  int protections;
  SEXP result;
  const double* points;
  int pointCount;
  const double* basis;
  int rows;
  int cols;
  double delta;
};

// Protects five objects, each right after it is obtained: the dim attribute
// of B, the result, then points, B and delta coerced to doubles. B must be a
// matrix and delta must have an element.
inline FilterArguments coerceFilterArguments(SEXP points, SEXP B,
                                             SEXP delta) {
  int protections = 0;
  const int n = Rf_length(points);
  SEXP dim = PROTECT(Rf_coerceVector(Rf_getAttrib(B, R_DimSymbol), INTSXP));
  ++protections;
  const int rows = INTEGER(dim)[0];
  const int cols = INTEGER(dim)[1];
  requireMatrixShape(B, rows, cols);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, cols));
  ++protections;
  SEXP pointsReal = PROTECT(Rf_coerceVector(points, REALSXP));
  ++protections;
  SEXP basisReal = PROTECT(Rf_coerceVector(B, REALSXP));
  ++protections;
  SEXP deltaReal = PROTECT(Rf_coerceVector(delta, REALSXP));
  ++protections;
  requireDoubles(pointsReal, n, "points must be a numeric vector");
  requireDoubles(basisReal, Rf_xlength(B), "B must be numeric");
  requireDoubles(deltaReal, Rf_xlength(delta), "delta must be numeric");
  return {protections, result, REAL(pointsReal), n, REAL(basisReal), rows, cols,
          REAL(deltaReal)[0]};
}

// Scratch that R reclaims when the .Call returns.
inline double* allocScratch(std::int64_t doubles) {
  return reinterpret_cast<double*>(
      R_alloc(static_cast<std::size_t>(doubles > 0 ? doubles : 1),
              sizeof(double)));
}

}  // namespace kelmora

#endif
