// Fuzzer of sgram_: any basis count from -3 to 40 and any knot sequence
// (unsorted, repeated, NaN, infinities, huge and tiny spacings), mostly with
// the equal end knots of the usual basis. Each band has exactly basisCount
// entries and knots exactly basisCount + 4 (nothing at all when basisCount
// is not positive, since nothing may then be touched), so AddressSanitizer
// reports any access past them, also from R's knot-interval search. Every
// entry of the bands must be written, and the last d entries of band d are 0.
#include <algorithm>
#include <cstdint>

#include "../src/bspline.h"
#include "fuzz_input.h"

using kelmora_fuzz::ExactArray;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  kelmora_fuzz::currentInput() = {bytes, size};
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

  // Every entry is written, and the last d entries of band d stay +0: the
  // matrix has no entry beyond the last basis function, whatever the knots.
  ExactArray* bands[4] = {&band0, &band1, &band2, &band3};
  for (int d = 0; d < 4; ++d) {
    for (std::int64_t j = 0; j < n; ++j) {
      const std::uint64_t bits = kelmora_fuzz::toBits((*bands[d])[j]);
      const bool beyond = j >= n - d;
      if (bits == kelmora_fuzz::toBits(ExactArray::sentinel()) ||
          (beyond && bits != 0)) {
        std::fprintf(stderr, "sgram_: band%d(%lld) is %a\n", d,
                     static_cast<long long>(j + 1), (*bands[d])[j]);
        std::abort();
      }
    }
  }
  return 0;
}
