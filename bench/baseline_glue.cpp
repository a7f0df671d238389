// .Call entry points for the straightforward kernels, with the library's
// own coercions and checks, so that both are timed end to end.
#include <R.h>
#include <Rinternals.h>

#include "../src/r_glue.h"
#include "baseline_filters.h"

// Turns R vectors into a problem struct of raw pointers and sizes, runs the matching baseline
// kernel on it and returns the matrix that coerceFilterArguments supplied. Shape and length checks
// come before coercion, because the struct reads the first shift without looking again. The
// coerced vectors stay protected while the kernel runs, since the struct holds bare pointers into
// them.
extern "C" SEXP baselinePointProcessFilterMatrix(SEXP points, SEXP B,
                                                 SEXP delta, SEXP eventTimes,
                                                 SEXP shift) {
  if (!Rf_isMatrix(B)) Rf_error("B must be a matrix");
  if (Rf_xlength(delta) == 0 || Rf_xlength(shift) == 0)
    Rf_error("delta and shift must have elements");
  const kelmora::FilterArguments common =
      kelmora::coerceFilterArguments(points, B, delta);
  SEXP eventsReal = PROTECT(Rf_coerceVector(eventTimes, REALSXP));
  SEXP shiftReal = PROTECT(Rf_coerceVector(shift, REALSXP));
  const kelmora::PointProcessProblem problem{
      common.points, common.pointCount, common.basis,
      common.rows,   common.cols,       common.delta,
      REAL(eventsReal), Rf_xlength(eventsReal), REAL(shiftReal)[0]};
  kelmora_baseline::pointProcessFilter(problem, REAL(common.result));
  // Two of the 7 are the PROTECTs above, which leaves five for coerceFilterArguments; a change in
  // either place must change this number.
  UNPROTECT(7);
  return common.result;
}

extern "C" SEXP baselineContinuousProcessFilterMatrix(SEXP points, SEXP B,
                                                      SEXP delta,
                                                      SEXP values) {
  if (!Rf_isMatrix(B)) Rf_error("B must be a matrix");
  // The kernel indexes values with the positions of points, so unequal lengths would read past the
  // shorter vector.
  if (Rf_xlength(points) != Rf_xlength(values) || Rf_xlength(delta) == 0)
    Rf_error("bad lengths");
  const kelmora::FilterArguments common =
      kelmora::coerceFilterArguments(points, B, delta);
  SEXP valuesReal = PROTECT(Rf_coerceVector(values, REALSXP));
  const kelmora::ContinuousProcessProblem problem{
      common.points, common.pointCount, common.basis,    common.rows,
      common.cols,   common.delta,      REAL(valuesReal)};
  // Tested on the coerced doubles, before the kernel divides by delta and relies on ascending
  // points.
  if (!kelmora::continuousProcessInputValid(problem.points, problem.pointCount,
                                            problem.delta))
    Rf_error("invalid points or delta");
  double* tails = kelmora::allocScratch(problem.rows + 1);
  kelmora_baseline::continuousProcessFilter(problem, tails, REAL(common.result));
  UNPROTECT(6);
  return common.result;
}
