// The .Call entry points of the filter matrices: argument checks, coercion
// and protection, then one call into a kernel of point_process_filter.cpp or
// continuous_process_filter.cpp. Each function releases exactly the
// protections it counts.
// The kernels' headers come first: omp.h must be read before Rinternals.h
// defines `match` as a macro.
#include "filter_kernels.h"

#include <cstdlib>
#include <cstring>

#include <R.h>
#include <Rinternals.h>
// Rf_onintr, which raises R's interrupt condition.
#include <Rinterface.h>

#include "filter_arguments.h"
#include "filter_entry_points.h"
#include "grid_rows_avx2.h"

namespace {

// The thread count of this call, from the package's R code
// (kelmora_threads(), or the `threads` of filter_matrix()), read at call
// time: nothing is read when the library is loaded. A library loaded
// without its namespace computes on one thread. Balances its own
// protections; an error of the R code ends the call before anything is
// allocated.
int requestedThreads() {
  SEXP ns = Rf_findVarInFrame(R_NamespaceRegistry, Rf_install("kelmora"));
  if (ns == R_UnboundValue || TYPEOF(ns) != ENVSXP) return 1;
  SEXP call = PROTECT(Rf_lang1(Rf_install("threads_for_call")));
  SEXP value = PROTECT(Rf_eval(call, ns));
  const int threads = Rf_asInteger(value);
  UNPROTECT(2);
  return threads == NA_INTEGER || threads < 1 ? 1 : threads;
}

// KELMORA_AVX2=0 turns the AVX2 grid rows off, and any other value or none
// back on, read at every call: a testing switch, so that the R tests run the
// other grid-row path on a processor that has AVX2. Both paths give the same
// bits.
void readAvx2Switch() {
  const char* setting = std::getenv("KELMORA_AVX2");
  kelmora::allowAvx2(setting == nullptr || std::strcmp(setting, "0") != 0);
}

void checkUserInterrupt(void* /* unused */) { R_CheckUserInterrupt(); }

// Asked by the kernels on R's own thread only. R_ToplevelExec keeps the
// jump of an interrupt inside this call, so that no C++ frame and no
// parallel region is left by a jump; the interrupt is raised again once the
// kernel has returned.
bool interruptPending(void* /* unused */) {
  return R_ToplevelExec(&checkUserInterrupt, nullptr) == FALSE;
}

// Raises R's interrupt condition for a kernel that stopped on request; a
// handler that resumes the call gets an error, as the result is incomplete.
[[noreturn]] void raiseInterrupt() {
  Rf_onintr();
  Rf_error("the computation was interrupted");
}

}  // namespace

extern "C" SEXP computePointProcessFilterMatrix(SEXP points, SEXP B,
                                                SEXP delta, SEXP eventTimes,
                                                SEXP shift) {
  if (!Rf_isMatrix(B))
    Rf_error("B must be a matrix when using computePointProcessFilterMatrix");
  if (Rf_xlength(delta) == 0) Rf_error("delta must have at least one element");
  if (Rf_xlength(shift) == 0) Rf_error("shift must have at least one element");
  const int requested = requestedThreads();
  readAvx2Switch();
  const kelmora::FilterArguments common =
      kelmora::coerceFilterArguments(points, B, delta);
  int protections = common.protections;
  SEXP eventsReal = PROTECT(Rf_coerceVector(eventTimes, REALSXP));
  ++protections;
  SEXP shiftReal = PROTECT(Rf_coerceVector(shift, REALSXP));
  ++protections;
  kelmora::requireDoubles(eventsReal, Rf_xlength(eventTimes),
                          "event times must be a numeric vector");
  kelmora::requireDoubles(shiftReal, Rf_xlength(shift),
                          "shift must be numeric");

  const kelmora::PointProcessProblem problem{
      common.points, common.pointCount, common.basis,
      common.rows,   common.cols,       common.delta,
      REAL(eventsReal), Rf_xlength(eventsReal), REAL(shiftReal)[0]};
  const kelmora::ThreadControl control{
      kelmora::rowChunkThreads(problem.pointCount, requested),
      &interruptPending, nullptr};
  double* scratch = kelmora::allocScratch(kelmora::pointProcessScratchSize(
      problem.rows, problem.cols, control.threads));
  if (!kelmora::pointProcessFilter(problem, scratch, REAL(common.result),
                                   control))
    raiseInterrupt();

  UNPROTECT(protections);  // 7
  return common.result;
}

extern "C" SEXP computeContinuousProcessFilterMatrix(SEXP points, SEXP B,
                                                     SEXP delta, SEXP values) {
  // Names computeModelMatrix, with its full stop, as callers match this
  // message: kept as it is.
  if (!Rf_isMatrix(B))
    Rf_error("B must be a matrix when using computeModelMatrix.");
  if (Rf_xlength(points) != Rf_xlength(values))
    Rf_error(
        "Lengths of vectors of observed values and observation points differ.");
  if (Rf_xlength(delta) == 0) Rf_error("delta must have at least one element");
  const int requested = requestedThreads();
  readAvx2Switch();
  const kelmora::FilterArguments common =
      kelmora::coerceFilterArguments(points, B, delta);
  int protections = common.protections;
  SEXP valuesReal = PROTECT(Rf_coerceVector(values, REALSXP));
  ++protections;
  kelmora::requireDoubles(valuesReal, common.pointCount,
                          "observed values must be a numeric vector");

  const kelmora::ContinuousProcessProblem problem{
      common.points, common.pointCount, common.basis,    common.rows,
      common.cols,   common.delta,      REAL(valuesReal)};
  if (!kelmora::continuousProcessInputValid(problem.points,
                                            problem.pointCount, problem.delta))
    Rf_error(
        "delta must be positive and finite, and points finite and ascending");
  const kelmora::ThreadControl control{
      kelmora::rowChunkThreads(problem.pointCount, requested),
      &interruptPending, nullptr};
  double* scratch = kelmora::allocScratch(kelmora::continuousProcessScratchSize(
      problem.rows, problem.cols, control.threads));
  if (!kelmora::continuousProcessFilter(problem, scratch, REAL(common.result),
                                        control))
    raiseInterrupt();

  UNPROTECT(protections);  // 6
  return common.result;
}

namespace {

// The dispatch hands every kernel the same five arguments; the continuous
// process has no shift.
SEXP continuousProcessFromDispatch(SEXP points, SEXP B, SEXP delta,
                                   SEXP history, SEXP /* shift */) {
  return computeContinuousProcessFilterMatrix(points, B, delta, history);
}

// The kernel each value of the first byte of `type` selects, compared
// case-sensitively. A new process type is one more line here.
struct FilterType {
  char selector;
  SEXP (*compute)(SEXP points, SEXP B, SEXP delta, SEXP history, SEXP shift);
};
constexpr FilterType kFilterTypes[] = {
    {'c', &continuousProcessFromDispatch},
    {'p', &computePointProcessFilterMatrix},
};

}  // namespace

extern "C" SEXP computeFilterMatrix(SEXP points, SEXP B, SEXP delta,
                                    SEXP history, SEXP shift, SEXP type) {
  int protections = 0;
  SEXP typeStrings = PROTECT(Rf_coerceVector(type, STRSXP));
  ++protections;
  // Only the first byte of the first element selects.
  const char selector = Rf_xlength(typeStrings) > 0
                            ? R_CHAR(STRING_ELT(typeStrings, 0))[0]
                            : '\0';
  SEXP result = R_NilValue;
  bool selected = false;
  for (const FilterType& filterType : kFilterTypes) {
    if (filterType.selector == selector) {
      result = filterType.compute(points, B, delta, history, shift);
      selected = true;
      break;
    }
  }
  // Neither kernel: a 1 x 1 matrix, a shape that callers check and that is
  // kept for them, holding NA rather than whatever the allocator left.
  if (!selected) result = Rf_allocMatrix(REALSXP, 1, 1);
  PROTECT(result);
  ++protections;
  if (!selected) REAL(result)[0] = NA_REAL;
  UNPROTECT(protections);  // 2
  return result;
}
