// Continuous-process filter: a left-end Riemann sum of each filter against
// the process held constant from one observation point to the next. No R
// header: the .Call entry point is in filter_matrix_glue.cpp.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "column_groups.h"
#include "filter_kernels.h"
#include "grid_row.h"
#include "row_blocks.h"

namespace kelmora {

namespace {

// Observations whose grid rows are computed in one go, on the stack.
constexpr std::int64_t kChunkObservations = 128;

// Grid rows floor((rowPoint - p[m]) / delta + 0.5) of the observations m =
// first..last seen from rowPoint, the point of the result row. The caller
// has checked that each lies within 0 .. rows, where floor is truncation and
// the conversion is exact.
inline void gridRows(const double* p, double rowPoint, double delta,
                     std::int64_t first, std::int64_t last, bool avx2,
                     std::int32_t* gridRow) {
  gridRowsInRange(rowPoint, p + first, last - first + 1, delta, avx2,
                  gridRow);
}

// Adds the terms of observations first..last, the last one first, to the
// sums of columns c .. c + Width - 1: each term is (T[previous] - T[L]) times
// the observed value, L being the observation's grid row and `previous` the
// grid row of the observation visited before it. The sums and the
// previous tail sums stay in locals for the whole pass.
template <int Width>
inline void addTerms(const double* tails, std::int64_t cols, std::int64_t c,
                     const double* v, std::int64_t first, std::int64_t last,
                     std::int32_t previousGridRow, const std::int32_t* gridRow,
                     double* entry) {
  double sum[Width];
  double previous[Width];
  const double* previousRow = tails + previousGridRow * cols + c;
#pragma GCC unroll 8
  for (int i = 0; i < Width; ++i) {
    sum[i] = entry[c + i];
    previous[i] = previousRow[i];
  }
  for (std::int64_t m = last; m >= first; --m) {
    const double* current = tails + gridRow[m - first] * cols + c;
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

std::int64_t continuousProcessScratchSize(std::int64_t rows, std::int64_t cols,
                                          int threads) {
  return filterScratchSize(rows, cols, threads);
}

// The grid rows depend only on the points and delta, so each pair of
// observations is visited once for all columns; the tail sums of all columns
// sit side by side, row-major. Each entry receives its terms in the defining
// order, so the sums are unchanged to the bit.
bool continuousProcessFilter(const ContinuousProcessProblem& problem,
                             double* scratch, double* result,
                             const ThreadControl& control) {
  const std::int64_t n = problem.pointCount;
  const std::int64_t rows = problem.rows;
  const std::int64_t cols = problem.cols;
  const double* p = problem.points;
  const double* v = problem.values;
  const double delta = problem.delta;
  const double rowsAsDouble = static_cast<double>(rows);
  const double beyondGrid = rowsAsDouble + 1.0;
  const bool avx2 = avx2Usable();
  if (cols == 0) return true;

  // tails[r * cols + c] = delta * (B(r, c) + ... + B(rows - 1, c)), summed
  // from the last row up; the row `rows` is 0.
  double* tails = scratch;
  std::fill(tails + rows * cols, tails + (rows + 1) * cols, 0.0);
  for (std::int64_t r = rows - 1; r >= 0; --r)
    for (std::int64_t c = 0; c < cols; ++c)
      tails[r * cols + c] =
          problem.basis[r + rows * c] * delta + tails[(r + 1) * cols + c];
  double* blocks = tails + (rows + 1) * cols;

  // Observation m lies beyond the grid seen from row j when its grid
  // position reaches rows + 1. The points are ascending, so the position
  // falls as m grows and grows with j: the observations beyond the grid
  // from row j are a prefix of 0 .. j - 1, and that prefix only grows from
  // row to row.
  const auto beyond = [&](std::int64_t j, std::int64_t m) {
    return !(gridPosition(p[j] - p[m], delta) < beyondGrid);
  };
  return forEachRowChunk(n, control, [&](std::int64_t first,
                                         std::int64_t count, int thread,
                                         ChunkProgress& progress) {
    double* block = blocks + thread * kBlockRows * cols;
    // The observations visited from row j are exactly earliestInGrid ..
    // j - 1. It only moves forward from row to row; a chunk starts it at
    // the end of the prefix of its first row, where the one pass has it.
    std::int64_t earliestInGrid = 0;
    {
      std::int64_t low = 0;
      std::int64_t high = first;  // beyond(first, m) for m < low, not for m >= high
      while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        if (beyond(first, middle))
          low = middle + 1;
        else
          high = middle;
      }
      earliestInGrid = low;
    }
    // The first value holds the process before the first observation point;
    // once a row sees that point at or beyond the grid, so do all later rows
    // (its grid row grows with j, and row 0's is 0), and each row tests it
    // anew until then. A chunk may start with it reaching: a row beyond
    // that point finds so itself.
    bool firstValueReaches = true;
    std::int32_t gridRow[kChunkObservations];
    forEachRowBlock(
        first, count, n, cols, block, result, progress,
        [&](std::int64_t blockFirst, std::int64_t blockSize) {
          for (std::int64_t b = 0; b < blockSize; ++b) {
            const std::int64_t j = blockFirst + b;
            const double rowPoint = p[j];
            double* entry = block + b * cols;
            while (earliestInGrid < j && beyond(j, earliestInGrid))
              ++earliestInGrid;
            std::int32_t previousGridRow = 0;
            for (std::int64_t top = j - 1; top >= earliestInGrid;
                 top -= kChunkObservations) {
              const std::int64_t from =
                  std::max(earliestInGrid, top - kChunkObservations + 1);
              gridRows(p, rowPoint, delta, from, top, avx2, gridRow);
              forEachColumnGroup(cols, [&](auto width, std::int64_t c) {
                addTerms<decltype(width)::value>(tails, cols, c, v, from, top,
                                                 previousGridRow, gridRow,
                                                 entry);
              });
              previousGridRow = gridRow[0];
              // An interrupted row leaves the block unfinished; the result
              // is thrown away.
              if (!progress((top - from + 1) * cols)) return;
            }
            if (firstValueReaches) {
              const std::int64_t firstGridRow =
                  j == 0 ? 0
                         : gridRowOfLag(rowPoint - p[0], delta, rowsAsDouble);
              if (firstGridRow >= rows) {
                firstValueReaches = false;
              } else {
                const double* tail = tails + firstGridRow * cols;
                for (std::int64_t c = 0; c < cols; ++c)
                  entry[c] = tail[c] * v[0] + entry[c];
              }
            }
          }
        });
  });
}

}  // namespace kelmora
