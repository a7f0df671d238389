// .Call entry points for the straightforward kernels, with the same checks
// and coercions as the library's own, so that both are timed end to end.
#include <R.h>
#include <Rinternals.h>

#include "baseline_filters.h"

extern "C" SEXP baselinePointProcessFilterMatrix(SEXP points, SEXP B,
                                                 SEXP delta, SEXP eventTimes,
                                                 SEXP shift) {
  if (!Rf_isMatrix(B)) Rf_error("B must be a matrix");
  if (Rf_xlength(delta) == 0 || Rf_xlength(shift) == 0)
    Rf_error("delta and shift must have elements");
  const int n = Rf_length(points);
  SEXP dim = PROTECT(Rf_coerceVector(Rf_getAttrib(B, R_DimSymbol), INTSXP));
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, INTEGER(dim)[1]));
  SEXP pointsReal = PROTECT(Rf_coerceVector(points, REALSXP));
  SEXP basisReal = PROTECT(Rf_coerceVector(B, REALSXP));
  SEXP deltaReal = PROTECT(Rf_coerceVector(delta, REALSXP));
  SEXP eventsReal = PROTECT(Rf_coerceVector(eventTimes, REALSXP));
  SEXP shiftReal = PROTECT(Rf_coerceVector(shift, REALSXP));
  const kelmora::PointProcessProblem problem{
      REAL(pointsReal),   n,
      REAL(basisReal),    INTEGER(dim)[0],
      INTEGER(dim)[1],    REAL(deltaReal)[0],
      REAL(eventsReal),   Rf_xlength(eventsReal),
      REAL(shiftReal)[0]};
  kelmora_baseline::pointProcessFilter(problem, REAL(result));
  UNPROTECT(7);
  return result;
}

extern "C" SEXP baselineContinuousProcessFilterMatrix(SEXP points, SEXP B,
                                                      SEXP delta,
                                                      SEXP values) {
  if (!Rf_isMatrix(B)) Rf_error("B must be a matrix");
  if (Rf_xlength(points) != Rf_xlength(values) || Rf_xlength(delta) == 0)
    Rf_error("bad lengths");
  const int n = Rf_length(points);
  SEXP dim = PROTECT(Rf_coerceVector(Rf_getAttrib(B, R_DimSymbol), INTSXP));
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, INTEGER(dim)[1]));
  SEXP pointsReal = PROTECT(Rf_coerceVector(points, REALSXP));
  SEXP basisReal = PROTECT(Rf_coerceVector(B, REALSXP));
  SEXP deltaReal = PROTECT(Rf_coerceVector(delta, REALSXP));
  SEXP valuesReal = PROTECT(Rf_coerceVector(values, REALSXP));
  const kelmora::ContinuousProcessProblem problem{
      REAL(pointsReal), n,  REAL(basisReal),    INTEGER(dim)[0],
      INTEGER(dim)[1],  REAL(deltaReal)[0], REAL(valuesReal)};
  if (!kelmora::continuousProcessInputValid(problem.points, n, problem.delta))
    Rf_error("invalid points or delta");
  double* tails = reinterpret_cast<double*>(
      R_alloc(static_cast<size_t>(problem.rows) + 1, sizeof(double)));
  kelmora_baseline::continuousProcessFilter(problem, tails, REAL(result));
  UNPROTECT(6);
  return result;
}
