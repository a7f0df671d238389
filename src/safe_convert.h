// Conversions from double to index that never leave the range of the
// integer type: a double is bounded, as a double, before it is converted, so
// NaN, infinities and huge values never reach a cast.
#ifndef KELMORA_SAFE_CONVERT_H
#define KELMORA_SAFE_CONVERT_H

#include <cstdint>

namespace kelmora {

// floor(position) when it lies in [0, count), and count otherwise (NaN
// included). On [0, count) floor is truncation, and the position is clamped
// before it is converted, so the cast is exact. Two selects rather than a
// branch, so that loops of it vectorise. Requires count <= INT32_MAX.
inline std::int32_t floorInRangeOr(double position, double countAsDouble) {
  double clamped = position < countAsDouble ? position : countAsDouble;
  clamped = clamped >= 0.0 ? clamped : countAsDouble;
  return static_cast<std::int32_t>(clamped);
}

}  // namespace kelmora

#endif
