// Differential fuzzer of the point-process filter: the library's kernel
// against the reference one, bit for bit, on any input at all
// (unsorted points and events, ties, NaN, infinities, any delta and shift,
// any shape of B within small bounds).
#include <cstdint>

#include "../reference/reference_filters.h"
#include "../src/filter_kernels.h"
#include "../src/grid_rows_avx2.h"
#include "fuzz_input.h"

using kelmora_fuzz::ExactArray;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  kelmora_fuzz::currentInput() = {bytes, size};
  FuzzedDataProvider data(bytes, size);
  // Bounds past the kernel's blocks of 64 points, its chunks of 128 events
  // and its column groups of 8, 4, 2 and 1.
  const std::int64_t rows = data.ConsumeIntegralInRange<int>(0, 12);
  const std::int64_t cols = data.ConsumeIntegralInRange<int>(0, 19);
  const std::int64_t n = data.ConsumeIntegralInRange<int>(0, 150);
  const std::int64_t eventCount = data.ConsumeIntegralInRange<int>(0, 300);
  const std::uint8_t flags = data.ConsumeIntegral<std::uint8_t>();
  const double delta = kelmora_fuzz::decodeDouble(data);
  const double shift = kelmora_fuzz::decodeDouble(data);

  ExactArray basis(rows * cols);
  ExactArray points(n);
  ExactArray events(eventCount);
  kelmora_fuzz::decodeDoubles(data, basis.data(), basis.size());
  kelmora_fuzz::decodeDoubles(data, points.data(), points.size());
  kelmora_fuzz::decodeDoubles(data, events.data(), events.size());
  // Mostly sorted input, the kernel's contract, but not always.
  if (flags & 1)
    kelmora_fuzz::sortNaNLast(points.data(), points.data() + points.size());
  if (flags & 2)
    kelmora_fuzz::sortNaNLast(events.data(), events.data() + events.size());

  const kelmora::PointProcessProblem problem{
      points.data(), n,      basis.data(),  rows,      cols,
      delta,         events.data(), eventCount, shift};

  ExactArray scratch(kelmora::pointProcessScratchSize(rows, cols));
  ExactArray kernel(n * cols);
  ExactArray reference(n * cols, 0.0);
  kelmora_reference::pointProcessFilter(problem, reference.data());
  // Both ways of finding the grid rows, where the processor has AVX2.
  for (const bool avx2 : {true, false}) {
    kelmora::allowAvx2(avx2);
    kelmora::pointProcessFilter(problem, scratch.data(), kernel.data());
    kelmora_fuzz::requireSameBits(avx2 ? "pointProcessFilter (AVX2)"
                                       : "pointProcessFilter (SSE2)",
                                  kernel.data(), reference.data(), n * cols,
                                  n);
  }
  kelmora::allowAvx2(true);
  return 0;
}
