// Grid rows of a run of lags with 256-bit vectors, where the processor has
// them. Division bounds both filter kernels at one column, and AVX2 divides
// four doubles where SSE2 divides two. The instructions are
// the same IEEE operations (no fused multiply-add: AVX2 does not bring FMA
// with it), so the rows are the same on either path.
#ifndef KELMORA_GRID_ROWS_AVX2_H
#define KELMORA_GRID_ROWS_AVX2_H

#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KELMORA_HAS_AVX2_PATH 1
#else
#define KELMORA_HAS_AVX2_PATH 0
#endif

namespace kelmora {

// Rows per group of the AVX2 loop; gridRowsAvx2 needs at least this many.
constexpr std::int64_t kAvx2GroupEvents = 8;

// True when the processor and the operating system support AVX2 and the
// path has not been turned off. Asked of the processor at the first call
// only, never at load.
bool avx2Usable();

// Turns the AVX2 path off or back on for the whole process, so that the
// fuzzers can check the other path on processors that have AVX2.
void allowAvx2(bool allowed);

// row[k] = (int32) ((time - events[k]) / delta + 0.5) for k < count, in
// that order of operations. Requires count >= kAvx2GroupEvents, avx2Usable(),
// and every position (time - events[k]) / delta + 0.5 within [0, 2^31).
void gridRowsAvx2(double time, const double* events, std::int64_t count,
                  double delta, std::int32_t* row);

}  // namespace kelmora

#endif
