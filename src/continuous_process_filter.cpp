// Continuous-process filter: a left-end Riemann sum of each filter against
// the process held constant from one observation point to the next.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "filter_entry_points.h"
#include "filter_kernels.h"
#include "grid_index.h"
#include "r_glue.h"
#include "safe_convert.h"

namespace kelmora {

namespace {

constexpr std::int64_t kBlockRows = 64;

}  // namespace

bool continuousProcessInputValid(const double* points, std::int64_t pointCount,
                                 double delta) {
  if (!(std::isfinite(delta) && delta > 0.0)) return false;
  for (std::int64_t i = 0; i < pointCount; ++i) {
    if (!std::isfinite(points[i])) return false;
    if (i > 0 && points[i] < points[i - 1]) return false;
  }
  return true;
}

std::int64_t continuousProcessScratchSize(std::int64_t rows,
                                          std::int64_t cols) {
  return (rows + 1) * cols + kBlockRows * cols;
}

// The grid indexes depend only on the points and delta, so each pair of
// observations is visited once for all columns; the tail sums of all columns
// sit side by side, row-major. Each entry receives its terms in the defining
// order, so the sums are unchanged to the bit.
void continuousProcessFilter(const ContinuousProcessProblem& problem,
                             double* scratch, double* result) {
  const std::int64_t n = problem.pointCount;
  const std::int64_t rows = problem.rows;
  const std::int64_t cols = problem.cols;
  const double* p = problem.points;
  const double* v = problem.values;
  const double delta = problem.delta;
  const double rowsAsDouble = static_cast<double>(rows);
  const double beyondGrid = rowsAsDouble + 1.0;

  // tails[r * cols + c] = delta * (B(r, c) + ... + B(rows - 1, c)), summed
  // from the last row up; the row `rows` is 0.
  double* tails = scratch;
  std::fill(tails + rows * cols, tails + (rows + 1) * cols, 0.0);
  for (std::int64_t r = rows - 1; r >= 0; --r)
    for (std::int64_t c = 0; c < cols; ++c)
      tails[r * cols + c] =
          problem.basis[r + rows * c] * delta + tails[(r + 1) * cols + c];
  double* block = tails + (rows + 1) * cols;

  // The first value holds the process before the first observation point;
  // once a row sees that point beyond the grid, so do all later rows.
  bool firstValueReaches = true;
  for (std::int64_t first = 0; first < n; first += kBlockRows) {
    const std::int64_t blockSize = std::min(kBlockRows, n - first);
    std::fill(block, block + blockSize * cols, 0.0);
    for (std::int64_t b = 0; b < blockSize; ++b) {
      const std::int64_t j = first + b;
      double* entry = block + b * cols;
      const double* previous = tails;
      for (std::int64_t m = j - 1; m >= 0; --m) {
        const double position = gridPosition(p[j] - p[m], delta);
        // Grid index above `rows` (also one too large for any integer): the
        // visit ends here.
        if (!(position >= 0.0 && position < beyondGrid)) break;
        const double* current =
            tails + static_cast<std::int64_t>(position) * cols;
        const double value = v[m];
        for (std::int64_t c = 0; c < cols; ++c)
          entry[c] = (previous[c] - current[c]) * value + entry[c];
        previous = current;
      }
      if (firstValueReaches) {
        const std::int64_t e =
            j == 0 ? 0
                   : floorInRangeOr(gridPosition(p[j] - p[0], delta), rows,
                                    rowsAsDouble);
        if (e >= rows) {
          firstValueReaches = false;
        } else {
          const double* tail = tails + e * cols;
          for (std::int64_t c = 0; c < cols; ++c)
            entry[c] = tail[c] * v[0] + entry[c];
        }
      }
    }
    for (std::int64_t c = 0; c < cols; ++c)
      for (std::int64_t b = 0; b < blockSize; ++b)
        result[first + b + n * c] = block[b * cols + c];
  }
}

}  // namespace kelmora

extern "C" SEXP computeContinuousProcessFilterMatrix(SEXP points, SEXP B,
                                                     SEXP delta, SEXP values) {
  if (!Rf_isMatrix(B))
    Rf_error("B must be a matrix when using computeModelMatrix.");
  if (Rf_xlength(points) != Rf_xlength(values))
    Rf_error(
        "Lengths of vectors of observed values and observation points differ.");
  if (Rf_xlength(delta) == 0) Rf_error("delta must have at least one element");
  const int n = Rf_length(points);

  SEXP dim = PROTECT(Rf_coerceVector(Rf_getAttrib(B, R_DimSymbol), INTSXP));
  const int rows = INTEGER(dim)[0];
  const int cols = INTEGER(dim)[1];
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, cols));
  SEXP pointsReal = PROTECT(Rf_coerceVector(points, REALSXP));
  SEXP basisReal = PROTECT(Rf_coerceVector(B, REALSXP));
  SEXP deltaReal = PROTECT(Rf_coerceVector(delta, REALSXP));
  SEXP valuesReal = PROTECT(Rf_coerceVector(values, REALSXP));
  kelmora::requireMatrixShape(basisReal, rows, cols);
  kelmora::requireLength(pointsReal, n);
  kelmora::requireLength(valuesReal, n);

  const kelmora::ContinuousProcessProblem problem{
      REAL(pointsReal), n,    REAL(basisReal),    rows,
      cols,             REAL(deltaReal)[0], REAL(valuesReal)};
  if (!kelmora::continuousProcessInputValid(problem.points, n, problem.delta))
    Rf_error(
        "delta must be positive and finite, and points finite and ascending");
  double* scratch = kelmora::allocScratch(
      kelmora::continuousProcessScratchSize(problem.rows, problem.cols));
  kelmora::continuousProcessFilter(problem, scratch, REAL(result));

  UNPROTECT(6);
  return result;
}
