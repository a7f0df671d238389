// .Call entry points for the reference kernels, with the library's own
// coercions and checks, so that both are compared and timed end to end.
#include <R.h>
#include <Rinternals.h>

#include "../src/filter_arguments.h"
#include "reference_filters.h"

// Checks the R arguments, coerces them to doubles, describes them in a problem struct and lets the
// reference kernel fill the result matrix. The struct carries bare pointers, so the coerced
// vectors must stay protected until the kernel returns. Both entry points keep a running count of
// protections, which starts from what coerceFilterArguments reports and grows with each PROTECT
// here.
extern "C" SEXP referencePointProcessFilterMatrix(SEXP points, SEXP B,
                                                 SEXP delta, SEXP eventTimes,
                                                 SEXP shift) {
  if (!Rf_isMatrix(B)) Rf_error("B must be a matrix");
  // Only the first shift is used, and an empty vector would have no element to read.
  if (Rf_xlength(delta) == 0 || Rf_xlength(shift) == 0)
    Rf_error("delta and shift must have elements");
  const kelmora::FilterArguments common =
      kelmora::coerceFilterArguments(points, B, delta);
  int protections = common.protections;
  SEXP eventsReal = PROTECT(Rf_coerceVector(eventTimes, REALSXP));
  ++protections;
  SEXP shiftReal = PROTECT(Rf_coerceVector(shift, REALSXP));
  ++protections;
  const kelmora::PointProcessProblem problem{
      common.points, common.pointCount, common.basis,
      common.rows,   common.cols,       common.delta,
      REAL(eventsReal), Rf_xlength(eventsReal), REAL(shiftReal)[0]};
  kelmora_reference::pointProcessFilter(problem, REAL(common.result));
  // Nothing allocates between this and the return, so the result cannot be collected on the way
  // out.
  UNPROTECT(protections);
  return common.result;
}

extern "C" SEXP referenceContinuousProcessFilterMatrix(SEXP points, SEXP B,
                                                      SEXP delta,
                                                      SEXP values) {
  if (!Rf_isMatrix(B)) Rf_error("B must be a matrix");
  if (Rf_xlength(points) != Rf_xlength(values) || Rf_xlength(delta) == 0)
    Rf_error("bad lengths");
  const kelmora::FilterArguments common =
      kelmora::coerceFilterArguments(points, B, delta);
  int protections = common.protections;
  SEXP valuesReal = PROTECT(Rf_coerceVector(values, REALSXP));
  ++protections;
  const kelmora::ContinuousProcessProblem problem{
      common.points, common.pointCount, common.basis,    common.rows,
      common.cols,   common.delta,      REAL(valuesReal)};
  // The check needs coerced numbers, so it runs with vectors still protected; Rf_error does not
  // return, and R resets the protection stack itself.
  if (!kelmora::continuousProcessInputValid(problem.points, problem.pointCount,
                                            problem.delta))
    Rf_error("invalid points or delta");
  // One more than the basis rows, because the kernel stores a closing zero at tails[rows]; with no
  // rows it still needs that one element.
  double* tails = kelmora::allocScratch(problem.rows + 1);
  kelmora_reference::continuousProcessFilter(problem, tails,
                                             REAL(common.result));
  UNPROTECT(protections);
  return common.result;
}
