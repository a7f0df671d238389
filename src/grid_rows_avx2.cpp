// The AVX2 grid rows; see grid_rows_avx2.h. Only this function is compiled
// for AVX2, by its target attribute, and it calls nothing, so no inline
// function or template shared with the rest of the library is ever emitted
// with AVX2 instructions (which the linker could then pick for every
// caller).
#include "grid_rows_avx2.h"

#include <atomic>

#if KELMORA_HAS_AVX2_PATH
#include <cpuid.h>
#endif

namespace kelmora {

#if KELMORA_HAS_AVX2_PATH

namespace {

bool askProcessorForAvx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) return false;
  // The operating system must save the 256-bit registers (XCR0 bits 1, 2).
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 6u) != 6u) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_AVX2) != 0;
}

std::atomic<bool> avx2Allowed{true};

}  // namespace

bool avx2Usable() {
  // -1 until asked; threads that race here all store the same answer.
  static std::atomic<int> supported{-1};
  int answer = supported.load(std::memory_order_relaxed);
  if (answer < 0) {
    answer = askProcessorForAvx2() ? 1 : 0;
    supported.store(answer, std::memory_order_relaxed);
  }
  return answer == 1 && avx2Allowed.load(std::memory_order_relaxed);
}

void allowAvx2(bool allowed) {
  avx2Allowed.store(allowed, std::memory_order_relaxed);
}

__attribute__((target("avx2"))) void gridRowsAvx2(double time,
                                                  const double* events,
                                                  std::int64_t count,
                                                  double delta,
                                                  std::int32_t* row) {
  // Groups of known length, which the compiler turns into vector code; a
  // count that is not a multiple of the group ends with one more group that
  // overlaps the one before it and rewrites the same values.
  std::int64_t k = 0;
  for (; k + kAvx2GroupEvents <= count; k += kAvx2GroupEvents)
    for (int e = 0; e < kAvx2GroupEvents; ++e)
      row[k + e] =
          static_cast<std::int32_t>((time - events[k + e]) / delta + 0.5);
  if (k < count) {
    k = count - kAvx2GroupEvents;
    for (int e = 0; e < kAvx2GroupEvents; ++e)
      row[k + e] =
          static_cast<std::int32_t>((time - events[k + e]) / delta + 0.5);
  }
}

#else

bool avx2Usable() { return false; }

void allowAvx2(bool) {}

void gridRowsAvx2(double, const double*, std::int64_t, double,
                  std::int32_t*) {}

#endif

}  // namespace kelmora
