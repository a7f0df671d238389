// Conversions from double to index that never leave the range of the
// integer type: a double is compared against its bound, as a double, before
// it is converted, so NaN, infinities and huge values never reach a cast.
#ifndef KELMORA_SAFE_CONVERT_H
#define KELMORA_SAFE_CONVERT_H

#include <cstdint>

namespace kelmora {

// floor(position) when it lies in [0, count), and `count` otherwise (also
// for NaN). On [0, count) floor is truncation, so the cast below is exact.
// Requires count < 2^53, so that it converts to double exactly.
inline std::int64_t floorInRangeOr(double position, std::int64_t count,
                                   double countAsDouble) {
  return (position >= 0.0 && position < countAsDouble)
             ? static_cast<std::int64_t>(position)
             : count;
}

}  // namespace kelmora

#endif
