// Fuzzer of bsplvd_: any order from -3 to 30, any derivative count, any knot
// values (unsorted, repeated, NaN) and any point. knots ends at the last knot
// the evaluation may read, work has room for k*k entries only when it may be
// used (none when a single column is asked for), and derivValues for exactly
// the columns the caller passes, so AddressSanitizer reports any access past
// them. Columns beyond the ones asked for must keep their contents, and
// column 1 must be what a fresh start of bsplvb_ to the same order gives.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "../src/bspline.h"
#include "fuzz_input.h"

using kelmora_fuzz::ExactArray;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  kelmora_fuzz::currentInput() = {bytes, size};
  FuzzedDataProvider data(bytes, size);
  const int order = data.ConsumeIntegralInRange<int>(-3, 30);
  const int derivCount = data.ConsumeIntegralInRange<int>(-3, 34);
  const std::uint8_t flags = data.ConsumeIntegral<std::uint8_t>();
  const int k = order;
  const int columns = std::max(std::min(derivCount, k), 1);
  // knots(left + 2 - k) must exist, so left >= k - 1.
  const int lowestLeft = std::max(k - 1, 1);
  const int left = lowestLeft + data.ConsumeIntegralInRange<int>(0, 3);

  // The knots read: knots(left + 2 - k) .. knots(left + k - 1); none at
  // order 1 or below.
  const std::int64_t knotSize = k > 1 ? left + k - 1 : 0;
  std::vector<double> knotValues(knotSize);
  kelmora_fuzz::decodeDoubles(data, knotValues.data(), knotSize);
  if (flags & 1)
    kelmora_fuzz::sortNaNLast(knotValues.data(), knotValues.data() + knotSize);
  double x = kelmora_fuzz::decodeDouble(data);
  if ((flags & 2) && knotSize > 0) {
    const double fraction = data.ConsumeIntegralInRange<int>(0, 16) / 16.0;
    x = knotValues[left - 1] +
        fraction * (knotValues[left] - knotValues[left - 1]);
  }
  const int knotCount = data.ConsumeIntegral<int>();  // never read

  ExactArray knots(knotSize);
  std::copy(knotValues.begin(), knotValues.end(), knots.data());
  // Room for derivCount columns when that exceeds k: the surplus must stay.
  const std::int64_t rows = k > 0 ? k : 0;
  const std::int64_t givenColumns = std::max(columns, derivCount);
  ExactArray derivValues(k > 0 ? rows * givenColumns : 1);
  ExactArray work(columns > 1 ? rows * rows : 0);
  bsplvd_(knots.data(), &knotCount, &order, &x, &left, work.data(),
          derivValues.data(), &derivCount);

  if (k > 0)
    kelmora_fuzz::requireUntouched(
        "bsplvd_ columns beyond the ones asked for",
        derivValues.data() + rows * columns, rows * (givenColumns - columns),
        ExactArray::sentinel());

  if (k >= 1 && k <= 21) {
    ExactArray values(k);
    const int mode = 1;
    bsplvb_(knots.data(), &knotCount, &order, &mode, &x, &left,
            values.data());
    kelmora_fuzz::requireSameBits("bsplvd_ column 1 against bsplvb_",
                                  derivValues.data(), values.data(), k, k);
  }
  return 0;
}
