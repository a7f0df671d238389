// Continuous-process filter: a left-end Riemann sum of each filter against
// the process held constant from one observation point to the next.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "column_groups.h"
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

// Observations whose grid indexes are computed in one go, on the stack.
constexpr std::int64_t kChunkObservations = 128;

// Observations per fixed-size group: a loop of known length, which
// compilers turn into vector divisions at ordinary optimisation levels.
constexpr int kGroupObservations = 8;

// Grid indexes floor((p[j] - p[m]) / delta + 0.5) of observations
// first..last seen from the point pj. The caller has checked that each lies
// within 0 .. rows, where floor is truncation and the conversion is exact.
inline void gridIndexes(const double* p, double pj, double delta,
                        std::int64_t first, std::int64_t last,
                        std::int32_t* index) {
  const std::int64_t count = last - first + 1;
  const double* from = p + first;
  std::int64_t k = 0;
  for (; k + kGroupObservations <= count; k += kGroupObservations)
    for (int e = 0; e < kGroupObservations; ++e)
      index[k + e] =
          static_cast<std::int32_t>(gridPosition(pj - from[k + e], delta));
  for (; k < count; ++k)
    index[k] = static_cast<std::int32_t>(gridPosition(pj - from[k], delta));
}

// Adds the terms of observations first..last, the last one first, to the
// sums of columns c .. c + Width - 1: each term is (T[previous] - T[L]) times
// the observed value, L being the observation's grid index and `previous`
// the grid index of the observation visited before it. The sums and the
// previous tail sums stay in locals for the whole pass.
template <int Width>
inline void addTerms(const double* tails, std::int64_t cols, std::int64_t c,
                     const double* v, std::int64_t first, std::int64_t last,
                     std::int32_t previousIndex, const std::int32_t* index,
                     double* entry) {
  double sum[Width];
  double previous[Width];
  const double* previousRow = tails + previousIndex * cols + c;
#pragma GCC unroll 8
  for (int i = 0; i < Width; ++i) {
    sum[i] = entry[c + i];
    previous[i] = previousRow[i];
  }
  for (std::int64_t m = last; m >= first; --m) {
    const double* current = tails + index[m - first] * cols + c;
    const double value = v[m];
#pragma GCC unroll 8
    for (int i = 0; i < Width; ++i) {
      sum[i] = (previous[i] - current[i]) * value + sum[i];
      previous[i] = current[i];
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < Width; ++i) entry[c + i] = sum[i];
}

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
  if (cols == 0) return;

  // tails[r * cols + c] = delta * (B(r, c) + ... + B(rows - 1, c)), summed
  // from the last row up; the row `rows` is 0.
  double* tails = scratch;
  std::fill(tails + rows * cols, tails + (rows + 1) * cols, 0.0);
  for (std::int64_t r = rows - 1; r >= 0; --r)
    for (std::int64_t c = 0; c < cols; ++c)
      tails[r * cols + c] =
          problem.basis[r + rows * c] * delta + tails[(r + 1) * cols + c];
  double* block = tails + (rows + 1) * cols;

  // With ascending points the grid index grows as the visit goes back, so
  // the observations visited from row j are exactly lowest .. j - 1, and
  // `lowest` only moves forward from row to row.
  std::int64_t lowest = 0;
  // The first value holds the process before the first observation point;
  // once a row sees that point beyond the grid, so do all later rows.
  bool firstValueReaches = true;
  std::int32_t index[kChunkObservations];
  for (std::int64_t first = 0; first < n; first += kBlockRows) {
    const std::int64_t blockSize = std::min(kBlockRows, n - first);
    std::fill(block, block + blockSize * cols, 0.0);
    for (std::int64_t b = 0; b < blockSize; ++b) {
      const std::int64_t j = first + b;
      const double pj = p[j];
      double* entry = block + b * cols;
      while (lowest < j && !(gridPosition(pj - p[lowest], delta) < beyondGrid))
        ++lowest;
      std::int32_t previousIndex = 0;
      for (std::int64_t top = j - 1; top >= lowest;
           top -= kChunkObservations) {
        const std::int64_t from = std::max(lowest, top - kChunkObservations + 1);
        gridIndexes(p, pj, delta, from, top, index);
        forEachColumnGroup(cols, [&](auto width, std::int64_t c) {
          addTerms<decltype(width)::value>(tails, cols, c, v, from, top,
                                           previousIndex, index, entry);
        });
        previousIndex = index[0];
      }
      if (firstValueReaches) {
        const std::int64_t e =
            j == 0 ? 0
                   : floorInRangeOr(gridPosition(pj - p[0], delta),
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
  const kelmora::FilterArguments common =
      kelmora::coerceFilterArguments(points, B, delta);
  SEXP valuesReal = PROTECT(Rf_coerceVector(values, REALSXP));
  kelmora::requireDoubles(valuesReal, common.pointCount,
                          "observed values must be a numeric vector");

  const kelmora::ContinuousProcessProblem problem{
      common.points, common.pointCount, common.basis,    common.rows,
      common.cols,   common.delta,      REAL(valuesReal)};
  if (!kelmora::continuousProcessInputValid(problem.points,
                                            problem.pointCount, problem.delta))
    Rf_error(
        "delta must be positive and finite, and points finite and ascending");
  double* scratch = kelmora::allocScratch(
      kelmora::continuousProcessScratchSize(problem.rows, problem.cols));
  kelmora::continuousProcessFilter(problem, scratch, REAL(common.result));

  UNPROTECT(6);  // five in coerceFilterArguments, one here
  return common.result;
}
