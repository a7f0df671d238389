// Filter-matrix dispatch and the point-process filter.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>

#include "filter_entry_points.h"
#include "filter_kernels.h"
#include "grid_index.h"
#include "r_glue.h"
#include "safe_convert.h"

namespace kelmora {

namespace {

// Rows of the result gathered in scratch before they are written out column
// by column, so that the writes stay contiguous.
constexpr std::int64_t kBlockRows = 64;

}  // namespace

std::int64_t pointProcessScratchSize(std::int64_t rows, std::int64_t cols) {
  return (rows + 1) * cols + kBlockRows * cols;
}

// The search position, the lags and the grid rows do not depend on the
// column, so each (point, event) pair is handled once and added into every
// column; each entry still receives its additions in the defining order,
// starting from 0 and from the latest event back, so the sums are unchanged
// to the bit.
void pointProcessFilter(const PointProcessProblem& problem, double* scratch,
                        double* result) {
  const std::int64_t n = problem.pointCount;
  const std::int64_t rows = problem.rows;
  const std::int64_t cols = problem.cols;
  const std::int64_t eventCount = problem.eventCount;
  const double* x = problem.points;
  const double* t = problem.events;
  const double delta = problem.delta;
  const double timeShift = problem.shift * delta;
  const double support = static_cast<double>(rows - 1) * delta;
  const double rowsAsDouble = static_cast<double>(rows);

  // Row-major copy of the basis with one extra row of zeros, which stands for
  // every grid row outside the basis. Adding +0.0 leaves every running sum
  // unchanged: a sum that starts from +0.0 is never -0.0.
  double* table = scratch;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      table[r * cols + c] = problem.basis[r + rows * c];
  std::fill(table + rows * cols, table + (rows + 1) * cols, 0.0);
  double* block = table + (rows + 1) * cols;

  std::int64_t g = 0;
  for (std::int64_t first = 0; first < n; first += kBlockRows) {
    const std::int64_t blockSize = std::min(kBlockRows, n - first);
    std::fill(block, block + blockSize * cols, 0.0);
    for (std::int64_t b = 0; b < blockSize; ++b) {
      if (eventCount == 0) break;
      double* entry = block + b * cols;
      const double h = timeShift + x[first + b];
      while (g < eventCount - 1 && h > t[g + 1]) ++g;
      double lag = h - t[g];
      if (!(lag > 0.0 && lag <= support)) continue;
      for (std::int64_t i = g;;) {
        const double* row =
            table + floorInRangeOr(gridPosition(lag, delta), rows,
                                   rowsAsDouble) * cols;
        for (std::int64_t c = 0; c < cols; ++c) entry[c] = entry[c] + row[c];
        if (i == 0) break;
        --i;
        lag = h - t[i];
        if (!(lag <= support)) break;
      }
    }
    for (std::int64_t c = 0; c < cols; ++c)
      for (std::int64_t b = 0; b < blockSize; ++b)
        result[first + b + n * c] = block[b * cols + c];
  }
}

}  // namespace kelmora

extern "C" SEXP computePointProcessFilterMatrix(SEXP points, SEXP B,
                                                SEXP delta, SEXP eventTimes,
                                                SEXP shift) {
  if (!Rf_isMatrix(B))
    Rf_error("B must be a matrix when using computePointProcessFilterMatrix");
  if (Rf_xlength(delta) == 0) Rf_error("delta must have at least one element");
  if (Rf_xlength(shift) == 0) Rf_error("shift must have at least one element");
  const int n = Rf_length(points);

  SEXP dim = PROTECT(Rf_coerceVector(Rf_getAttrib(B, R_DimSymbol), INTSXP));
  const int rows = INTEGER(dim)[0];
  const int cols = INTEGER(dim)[1];
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, cols));
  SEXP pointsReal = PROTECT(Rf_coerceVector(points, REALSXP));
  SEXP basisReal = PROTECT(Rf_coerceVector(B, REALSXP));
  SEXP deltaReal = PROTECT(Rf_coerceVector(delta, REALSXP));
  SEXP eventsReal = PROTECT(Rf_coerceVector(eventTimes, REALSXP));
  SEXP shiftReal = PROTECT(Rf_coerceVector(shift, REALSXP));
  kelmora::requireMatrixShape(basisReal, rows, cols);
  kelmora::requireLength(pointsReal, n);

  const kelmora::PointProcessProblem problem{
      REAL(pointsReal), n,
      REAL(basisReal),  rows,
      cols,             REAL(deltaReal)[0],
      REAL(eventsReal), Rf_xlength(eventsReal),
      REAL(shiftReal)[0]};
  double* scratch = kelmora::allocScratch(
      kelmora::pointProcessScratchSize(problem.rows, problem.cols));
  kelmora::pointProcessFilter(problem, scratch, REAL(result));

  UNPROTECT(7);
  return result;
}

extern "C" SEXP computeFilterMatrix(SEXP points, SEXP B, SEXP delta,
                                    SEXP history, SEXP shift, SEXP type) {
  SEXP typeStrings = PROTECT(Rf_coerceVector(type, STRSXP));
  // Only the first byte of the first element selects, case-sensitively.
  const char selector =
      Rf_xlength(typeStrings) > 0 ? R_CHAR(STRING_ELT(typeStrings, 0))[0] : '\0';
  SEXP result;
  if (selector == 'c') {
    result = computeContinuousProcessFilterMatrix(points, B, delta, history);
  } else if (selector == 'p') {
    result = computePointProcessFilterMatrix(points, B, delta, history, shift);
  } else {
    // Neither kernel: a 1 x 1 matrix whose element is left as allocated.
    result = Rf_allocMatrix(REALSXP, 1, 1);
  }
  PROTECT(result);
  UNPROTECT(2);
  return result;
}
