// The lag grid shared by both filter kernels.
//
// A lag l lies nearest to grid row floor(l / delta + 0.5): halves round up.
// The quotient and the sum are rounded in that order, as the tabulated
// filters were, so the row chosen is the same on every compiler.
#ifndef KELMORA_GRID_INDEX_H
#define KELMORA_GRID_INDEX_H

#include <cstdint>

namespace kelmora {

// l / delta + 0.5, the grid position before it is rounded down.
inline double gridPosition(double lag, double delta) {
  return lag / delta + 0.5;
}

}  // namespace kelmora

#endif
