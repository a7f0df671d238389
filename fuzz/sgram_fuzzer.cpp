// Fuzzer of sgram_: any basis count from -3 to 40 and any knot sequence
// (unsorted, repeated, NaN, infinities, huge and tiny spacings), mostly with
// the equal end knots of the usual basis. Each band has exactly basisCount
// entries and knots exactly basisCount + 4 (nothing at all when basisCount
// is not positive, since nothing may then be touched), so AddressSanitizer
// reports any access past them, also from R's knot-interval search.
#include <algorithm>
#include <cstdint>

#include "../src/bspline.h"
#include "fuzz_input.h"

using kelmora_fuzz::ExactArray;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const int basisCount = data.ConsumeIntegralInRange<int>(-3, 40);
  const std::uint8_t flags = data.ConsumeIntegral<std::uint8_t>();
  const std::int64_t n = basisCount > 0 ? basisCount : 0;
  const std::int64_t knotCount = n > 0 ? n + 4 : 0;

  ExactArray knots(knotCount);
  kelmora_fuzz::decodeDoubles(data, knots.data(), knots.size());
  if (!(flags & 1))
    kelmora_fuzz::sortNaNLast(knots.data(), knots.data() + knots.size());
  if ((flags & 2) && knotCount > 0)
    std::fill(knots.data(), knots.data() + 4, knots[0]);
  if ((flags & 4) && knotCount > 0)
    std::fill(knots.data() + knotCount - 4, knots.data() + knotCount,
              knots[knotCount - 1]);

  ExactArray band0(n), band1(n), band2(n), band3(n);
  sgram_(band0.data(), band1.data(), band2.data(), band3.data(),
         knots.data(), &basisCount);
  return 0;
}
