// The lag grid shared by both filter kernels.
//
// A lag l lies nearest to grid row floor(l / delta + 0.5): halves round up.
// The quotient and the sum are rounded in that order, as the tabulated
// filters were, so the row chosen is the same on every compiler.
#ifndef KELMORA_GRID_ROW_H
#define KELMORA_GRID_ROW_H

#include <cstdint>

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

}  // namespace kelmora

#endif
