// Fuzzer of bsplvb_: sequences of fresh starts and continuations with any
// order up to 30 (beyond the recurrence's capacity of 21), any mode, any knot
// values (unsorted, repeated, NaN) and any point. Each call gets a knot array
// that ends at the last knot the call may read and a basisValues array of
// exactly the order the call reaches, so AddressSanitizer reports any access
// beyond them, and any write into the library's saved state beyond its end.
// A continuation must give the bits of a fresh start to the same order.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "../src/bspline.h"
#include "fuzz_input.h"

using kelmora_fuzz::ExactArray;

namespace {

int decodeMode(FuzzedDataProvider& data) {
  static const int kModes[] = {2, 2, 2, 1, 0, 3, -7, 1000, INT_MIN, INT_MAX};
  return kModes[data.ConsumeIntegralInRange<int>(0, 9)];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  kelmora_fuzz::currentInput() = {bytes, size};
  FuzzedDataProvider data(bytes, size);
  constexpr int kMaxOrder = 30;
  const int left = data.ConsumeIntegralInRange<int>(1, kMaxOrder + 2);
  const std::uint8_t flags = data.ConsumeIntegral<std::uint8_t>();
  // knots(1) .. knots(left + kMaxOrder - 1): enough for any order asked.
  std::vector<double> knots(left + kMaxOrder - 1);
  kelmora_fuzz::decodeDoubles(data, knots.data(), knots.size());
  if (flags & 1)
    kelmora_fuzz::sortNaNLast(knots.data(), knots.data() + knots.size());
  double x = kelmora_fuzz::decodeDouble(data);
  if (flags & 2) {
    // A point inside [knots(left), knots(left+1)), the contract's case.
    const double fraction =
        data.ConsumeIntegralInRange<int>(0, 15) / 16.0;
    x = knots[left - 1] + fraction * (knots[left] - knots[left - 1]);
  }
  const int knotCount = data.ConsumeIntegral<int>();  // never read

  // The contract's saved order; unknown after a call beyond the capacity,
  // whose treatment is the library's own choice. A fresh start to order 1
  // reads nothing and sets it, whatever an earlier input left behind.
  int savedOrder = 0;
  std::vector<double> previous;
  for (int call = 0; call < 10 && (call == 0 || data.remaining_bytes() > 0);
       ++call) {
    int mode = call == 0 ? 1 : decodeMode(data);
    const int targetOrder =
        call == 0 ? 1 : data.ConsumeIntegralInRange<int>(-3, kMaxOrder);
    if (mode == 2 && savedOrder == 0) mode = 1;
    const int reached = mode == 2 ? std::max(targetOrder, savedOrder + 1)
                                  : std::max(targetOrder, 1);
    // Reaching order J reads knots(left + 2 - J) .. knots(left + J - 1).
    if (reached > left + 1 || reached > kMaxOrder) continue;

    ExactArray callKnots(reached > 1 ? left + reached - 1 : 0);
    std::copy(knots.begin(), knots.begin() + callKnots.size(),
              callKnots.data());
    ExactArray basisValues(reached);
    if (mode == 2)
      std::copy(previous.begin(),
                previous.begin() + std::min<std::int64_t>(previous.size(),
                                                          reached),
                basisValues.data());
    bsplvb_(callKnots.data(), &knotCount, &targetOrder, &mode, &x, &left,
            basisValues.data());
    if (mode == 2 && reached <= 21) {
      // A continuation repeats the raising steps of a fresh start to the
      // same order, in the same order: the same bits, and the same state.
      ExactArray fresh(reached);
      const int freshStart = 1;
      bsplvb_(callKnots.data(), &knotCount, &reached, &freshStart, &x, &left,
              fresh.data());
      kelmora_fuzz::requireSameBits(
          "bsplvb_ continuation against a fresh start", basisValues.data(),
          fresh.data(), reached, reached);
    }
    previous.assign(basisValues.data(), basisValues.data() + reached);
    savedOrder = reached <= 21 ? reached : 0;
  }
  return 0;
}
