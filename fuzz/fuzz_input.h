// Decoding of fuzzer bytes into the inputs of the library's kernels, and the
// checks the harnesses share.
//
// Every array handed to a kernel is a heap block of exactly the size the
// kernel may touch, so that AddressSanitizer reports the first element read
// or written past either end.
#ifndef KELMORA_FUZZ_INPUT_H
#define KELMORA_FUZZ_INPUT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kelmora_fuzz {

inline double fromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline std::uint64_t toBits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Values that sit on the edges of double arithmetic or of the lag grid:
// signed zeros, NaNs with different signs and payloads (R's NA among them),
// infinities, the extremes of the normal and subnormal ranges, the limits of
// 32- and 64-bit integers, and grid steps whose multiples are not exact.
inline double specialDouble(std::uint8_t which) {
  static const double kSpecials[] = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.5,
      1.5,
      2.0,
      3.0,
      0.1,
      0.3,
      0.35,
      1e-300,
      fromBits(1),                      // smallest subnormal
      DBL_MIN,
      DBL_MAX,
      -DBL_MAX,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      fromBits(0x7FF00000000007A2ULL),  // R's NA_real_
      fromBits(0x7FF8000000000123ULL),  // quiet NaN with a payload
      fromBits(0x7FF0000000000001ULL),  // signalling NaN
      2147483647.0,
      2147483647.5,
      2147483648.0,
      -2147483648.0,
      -2147483649.0,
      9007199254740992.0,               // 2^53
      9223372036854775808.0,            // 2^63
      -9223372036854775808.0,
      1e308,
      4.5,
      2.0000001,
      1.49,
      0.25,
  };
  return kSpecials[which % (sizeof kSpecials / sizeof kSpecials[0])];
}

// One double: mostly quarters of small integers (ties and halves on a unit
// grid), else an edge value, a small integer or any bit pattern at all.
inline double decodeDouble(FuzzedDataProvider& data) {
  const std::uint8_t kind = data.ConsumeIntegral<std::uint8_t>();
  switch (kind % 8) {
    case 0:
    case 1:
      return specialDouble(data.ConsumeIntegral<std::uint8_t>());
    case 2:
      return fromBits(data.ConsumeIntegral<std::uint64_t>());
    case 3:
      return static_cast<double>(data.ConsumeIntegralInRange<int>(-20, 100));
    default:
      return static_cast<double>(data.ConsumeIntegralInRange<int>(-16, 80)) /
             4.0;
  }
}

inline void decodeDoubles(FuzzedDataProvider& data, double* out,
                          std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) out[i] = decodeDouble(data);
}

// Ascending order with every NaN last: a strict weak order even when NaNs
// are present, which the plain < is not.
inline void sortNaNLast(double* first, double* last) {
  std::sort(first, last, [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
}

// A heap block of exactly `count` doubles (count may be 0), filled with a
// pattern that no kernel computes, so that unwritten entries show.
class ExactArray {
 public:
  explicit ExactArray(std::int64_t count, double fill = sentinel())
      : count_(count), data_(new double[count > 0 ? count : 0]) {
    std::fill(data_, data_ + size(), fill);
  }
  ~ExactArray() { delete[] data_; }
  ExactArray(const ExactArray&) = delete;
  ExactArray& operator=(const ExactArray&) = delete;

  double* data() { return data_; }
  const double* data() const { return data_; }
  std::int64_t size() const { return count_ > 0 ? count_ : 0; }
  double& operator[](std::int64_t i) { return data_[i]; }

  static double sentinel() { return fromBits(0x7FF4DEADBEEF0001ULL); }

 private:
  std::int64_t count_;
  double* data_;
};

// Results that differ between two NaNs only, in sign or payload, with every
// other element equal to the bit. IEEE 754 leaves open which operand's
// payload an operation on two NaNs passes on, and compilers order the
// operands of an addition as they please, so such a difference may come
// from the compiler rather than from the kernel's order of operations. It is
// still a difference that R can see (R's NA is a NaN with its own payload),
// so it is never ignored: it fails the run when FUZZ_NAN_PAYLOADS=strict,
// and otherwise it is counted, its first inputs are kept in the directory
// FUZZ_NAN_PAYLOAD_DIR, and the count is printed when the fuzzer exits.
struct NaNPayloadLog {
  long count = 0;
  std::string first;
  ~NaNPayloadLog() {
    if (count > 0)
      std::fprintf(stderr, "NaN payload differences: %ld runs; first: %s\n",
                   count, first.c_str());
  }
};

inline NaNPayloadLog& nanPayloadLog() {
  static NaNPayloadLog log;
  return log;
}

inline bool strictNaNPayloads() {
  const char* mode = std::getenv("FUZZ_NAN_PAYLOADS");
  return mode != nullptr && std::strcmp(mode, "strict") == 0;
}

// The input being run, kept so that a NaN payload difference can be saved.
struct CurrentInput {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
};

inline CurrentInput& currentInput() {
  static CurrentInput input;
  return input;
}

inline void keepInput(const char* directory, long number) {
  if (directory == nullptr || currentInput().bytes == nullptr) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/nan-payload-%ld", directory, number);
  if (FILE* file = std::fopen(path, "wb")) {
    std::fwrite(currentInput().bytes, 1, currentInput().size, file);
    std::fclose(file);
  }
}

// Fails the run, with a message, when the two arrays differ in any bit; a
// difference between NaNs only is handled as described above.
inline void requireSameBits(const char* what, const double* actual,
                            const double* expected, std::int64_t count,
                            std::int64_t rows) {
  if (count == 0 ||
      std::memcmp(actual, expected, sizeof(double) * count) == 0)
    return;
  bool onlyNaNPayloads = true;
  std::int64_t first = -1;
  for (std::int64_t i = 0; i < count; ++i) {
    if (toBits(actual[i]) == toBits(expected[i])) continue;
    if (first < 0) first = i;
    if (!(std::isnan(actual[i]) && std::isnan(expected[i])))
      onlyNaNPayloads = false;
  }
  const std::int64_t row = rows > 0 ? first % rows : first;
  const std::int64_t col = rows > 0 ? first / rows : 0;
  char message[512];
  std::snprintf(message, sizeof message,
                "%s: %s at element %lld (row %lld, column %lld): "
                "0x%016llx instead of 0x%016llx",
                what,
                onlyNaNPayloads ? "results differ only in NaN payloads"
                                : "results differ",
                static_cast<long long>(first), static_cast<long long>(row),
                static_cast<long long>(col),
                static_cast<unsigned long long>(toBits(actual[first])),
                static_cast<unsigned long long>(toBits(expected[first])));
  if (onlyNaNPayloads && !strictNaNPayloads()) {
    NaNPayloadLog& log = nanPayloadLog();
    if (log.count == 0) log.first = message;
    if (log.count < 5)
      keepInput(std::getenv("FUZZ_NAN_PAYLOAD_DIR"), log.count);
    ++log.count;
    return;
  }
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Fails the run when any of the `count` doubles no longer holds `fill`.
inline void requireUntouched(const char* what, const double* array,
                             std::int64_t count, double fill) {
  for (std::int64_t i = 0; i < count; ++i) {
    if (toBits(array[i]) != toBits(fill)) {
      std::fprintf(stderr, "%s: element %lld was written (%a)\n", what,
                   static_cast<long long>(i), array[i]);
      std::abort();
    }
  }
}

}  // namespace kelmora_fuzz

#endif
