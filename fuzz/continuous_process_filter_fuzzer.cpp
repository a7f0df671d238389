// Differential fuzzer of the continuous-process filter: the library's kernel
// against the reference one, bit for bit, whenever the input meets the
// kernel's preconditions (finite ascending points, positive finite delta);
// values, B and the point spacing are unrestricted (NaN, infinities, huge and
// tiny numbers, ties).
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
  // Bounds past the kernel's blocks of 64 rows and its column groups.
  const std::int64_t rows = data.ConsumeIntegralInRange<int>(0, 12);
  const std::int64_t cols = data.ConsumeIntegralInRange<int>(0, 19);
  const std::int64_t n = data.ConsumeIntegralInRange<int>(0, 150);
  const std::uint8_t flags = data.ConsumeIntegral<std::uint8_t>();
  const double delta = kelmora_fuzz::decodeDouble(data);

  ExactArray basis(rows * cols);
  ExactArray points(n);
  ExactArray values(n);
  kelmora_fuzz::decodeDoubles(data, basis.data(), basis.size());
  kelmora_fuzz::decodeDoubles(data, points.data(), points.size());
  kelmora_fuzz::decodeDoubles(data, values.data(), values.size());
  if (!(flags & 1))
    kelmora_fuzz::sortNaNLast(points.data(), points.data() + points.size());

  // Outside its preconditions the kernel is never called: the .Call entry
  // point raises an error instead.
  if (!kelmora::continuousProcessInputValid(points.data(), n, delta)) return 0;

  const kelmora::ContinuousProcessProblem problem{
      points.data(), n, basis.data(), rows, cols, delta, values.data()};
  ExactArray scratch(kelmora::continuousProcessScratchSize(rows, cols));
  ExactArray tails(rows + 1);
  ExactArray kernel(n * cols);
  ExactArray reference(n * cols, 0.0);
  kelmora_reference::continuousProcessFilter(problem, tails.data(),
                                            reference.data());
  // Both ways of finding the grid rows, where the processor has AVX2.
  for (const bool avx2 : {true, false}) {
    kelmora::allowAvx2(avx2);
    kelmora::continuousProcessFilter(problem, scratch.data(), kernel.data());
    kelmora_fuzz::requireSameBits(avx2 ? "continuousProcessFilter (AVX2)"
                                       : "continuousProcessFilter (SSE2)",
                                  kernel.data(), reference.data(), n * cols,
                                  n);
  }
  kelmora::allowAvx2(true);
  return 0;
}
