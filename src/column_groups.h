// Columns of a filter matrix handled in groups of fixed width, so that each
// group's running sums stay in registers for a whole pass over the events.
#ifndef KELMORA_COLUMN_GROUPS_H
#define KELMORA_COLUMN_GROUPS_H

#include <cstdint>
#include <type_traits>

namespace kelmora {

// Calls visit(width, c) for consecutive groups of columns starting at c that
// cover 0 .. cols - 1, where width is a std::integral_constant of 8, 4, 2 or 1.
template <class Visit>
inline void forEachColumnGroup(std::int64_t cols, Visit&& visit) {
  std::int64_t c = 0;
  for (; c + 8 <= cols; c += 8) visit(std::integral_constant<int, 8>(), c);
  if (c + 4 <= cols) {
    visit(std::integral_constant<int, 4>(), c);
    c += 4;
  }
  if (c + 2 <= cols) {
    visit(std::integral_constant<int, 2>(), c);
    c += 2;
  }
  if (c < cols) visit(std::integral_constant<int, 1>(), c);
}

}  // namespace kelmora

#endif
