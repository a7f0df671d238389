// Plain C++ filter-matrix kernels: raw arrays and sizes in, the result
// written into caller-owned storage. They know nothing of R, so benchmarks
// and fuzzers call them directly.
#ifndef KELMORA_FILTER_KERNELS_H
#define KELMORA_FILTER_KERNELS_H

#include <cstdint>

#include "row_chunks.h"

namespace kelmora {

// Inputs of the point-process filter. `basis` is column-major with `rows`
// rows and `cols` columns (row r tabulates every filter at lag r * delta).
// Nothing is required of the contents: events need not be sorted, and NaN,
// infinities and any delta or shift are accepted.
struct PointProcessProblem {
  const double* points;
  std::int64_t pointCount;
  const double* basis;
  std::int64_t rows;
  std::int64_t cols;
  double delta;
  const double* events;
  std::int64_t eventCount;
  double shift;
};

// Doubles of scratch that pointProcessFilter needs on `threads` threads.
std::int64_t pointProcessScratchSize(std::int64_t rows, std::int64_t cols,
                                     int threads = 1);

// Writes the pointCount x cols column-major filter matrix into `result`:
// entry (j, c) sums basis row floor((h_j - t_i) / delta + 0.5) of column c
// over the events t_i that the forward search and the backward walk from
// h_j = shift * delta + points[j] reach with 0 < h_j - t_i <= (rows - 1) *
// delta, latest event first. A grid row outside the basis adds nothing.
// Runs on rowChunkThreads(pointCount, control.threads) threads, with
// scratch of pointProcessScratchSize(rows, cols, control.threads) doubles;
// returns false, with the result incomplete, when control.interrupted
// asked it to stop.
bool pointProcessFilter(const PointProcessProblem& problem, double* scratch,
                        double* result, const ThreadControl& control = {});

// Inputs of the continuous-process filter; `values[m]` is observed at
// `points[m]`, and `basis` is laid out as above.
struct ContinuousProcessProblem {
  const double* points;
  std::int64_t pointCount;
  const double* basis;
  std::int64_t rows;
  std::int64_t cols;
  double delta;
  const double* values;
};

// True when the kernel's preconditions hold: delta positive and finite,
// points finite and non-decreasing.
bool continuousProcessInputValid(const double* points, std::int64_t pointCount,
                                 double delta);

// Doubles of scratch that continuousProcessFilter needs on `threads`
// threads.
std::int64_t continuousProcessScratchSize(std::int64_t rows, std::int64_t cols,
                                          int threads = 1);

// Writes the pointCount x cols column-major filter matrix into `result`: each
// entry is the left-end Riemann sum, with step delta, of the filter against
// the process held constant between observation points. Requires
// continuousProcessInputValid. Threads, scratch and interruption as for
// pointProcessFilter.
bool continuousProcessFilter(const ContinuousProcessProblem& problem,
                             double* scratch, double* result,
                             const ThreadControl& control = {});

}  // namespace kelmora

#endif
