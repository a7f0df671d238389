// The lag grid shared by both filter kernels.
//
// A lag l lies nearest to grid row floor(l / delta + 0.5): halves round up.
// The quotient and the sum are rounded in that order, as the tabulated
// filters were, so the row chosen is the same on every compiler.
#ifndef KELMORA_GRID_ROW_H
#define KELMORA_GRID_ROW_H

#include <cstdint>

#include "grid_rows_avx2.h"

namespace kelmora {

// l / delta + 0.5, the grid position before it is rounded down.
inline double gridPosition(double lag, double delta) {
  return lag / delta + 0.5;
}

// floor(position) when it lies in [0, rowCount), and rowCount, one past the
// last grid row, otherwise (NaN included). The position is bounded as a
// double before it is converted, so NaN, infinities and huge values never
// reach the cast, and on [0, rowCount) the truncation is floor. Two selects
// rather than a branch, so that loops of it vectorise. Requires rowCount <=
// INT32_MAX.
inline std::int32_t gridRowOrEnd(double position, double rowCountAsDouble) {
  double clamped = position < rowCountAsDouble ? position : rowCountAsDouble;
  clamped = clamped >= 0.0 ? clamped : rowCountAsDouble;
  return static_cast<std::int32_t>(clamped);
}

// The grid row of `lag`, or rowCount when it falls outside the grid.
inline std::int32_t gridRowOfLag(double lag, double delta,
                                 double rowCountAsDouble) {
  return gridRowOrEnd(gridPosition(lag, delta), rowCountAsDouble);
}

// Lags per fixed-size group: a loop of known length, which compilers turn
// into vector divisions at ordinary optimisation levels.
constexpr int kGridRowGroup = 8;

// row[k] = floor(gridPosition(time - from[k], delta)) for k < count, for a
// run of lags whose positions the caller knows to lie in [0, 2^31), so that
// no clamp is needed and truncation is floor. `avx2` is avx2Usable(), asked
// once per call by the kernel. A count that is not a multiple of the group
// ends with one more group that overlaps the one before it: it rewrites the
// same values and reads nothing outside the run.
inline void gridRowsInRange(double time, const double* from,
                            std::int64_t count, double delta, bool avx2,
                            std::int32_t* row) {
  if (avx2 && count >= kAvx2GroupEvents) {
    gridRowsAvx2(time, from, count, delta, row);
    return;
  }
  const auto group = [&](std::int64_t k) {
    for (int e = 0; e < kGridRowGroup; ++e)
      row[k + e] =
          static_cast<std::int32_t>(gridPosition(time - from[k + e], delta));
  };
  if (count < kGridRowGroup) {
    for (std::int64_t k = 0; k < count; ++k)
      row[k] = static_cast<std::int32_t>(gridPosition(time - from[k], delta));
    return;
  }
  std::int64_t k = 0;
  for (; k + kGridRowGroup <= count; k += kGridRowGroup) group(k);
  if (k < count) group(count - kGridRowGroup);
}

}  // namespace kelmora

#endif
