// The point-process filter kernel. No R header: the .Call entry point is in
// filter_matrix_glue.cpp.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "column_groups.h"
#include "filter_kernels.h"
#include "grid_row.h"
#include "row_blocks.h"

namespace kelmora {

namespace {

// Events whose grid rows are computed in one go, on the stack.
constexpr std::int64_t kChunkEvents = 128;

// What the backward sum over the events needs, fixed for one call.
struct BackwardSumInputs {
  const double* events;
  std::int64_t eventCount;
  double delta;
  double support;
  double rowsAsDouble;
  std::int64_t cols;
  const double* table;  // row-major basis plus a row of zeros
  // True when the support bound is finite; see gridRows.
  bool supportFinite;
  bool avx2;  // avx2Usable()
};

// Table row of the event at time `event` seen from `time`: the grid row of
// the lag when it lies within the basis, else the row of zeros at index
// rows.
inline std::int32_t gridRow(const BackwardSumInputs& in, double time,
                            double event) {
  return gridRowOfLag(time - event, in.delta, in.rowsAsDouble);
}

// Grid rows of `count` consecutive events whose lags from `time` all lie
// within (0, support], as those of an ascending window do. With the support
// finite the clamps of gridRowOfLag are never taken: with m = rows - 1 >= 1
// and u = 2^-53, support <= m * delta * (1 + u), so the quotient is at most
// m * (1 + u)^2 < m + 2^-20 (m < 2^31), and adding 0.5 rounds to less than
// rows; a positive lag gives a position of at least 0.5.
inline void gridRows(const BackwardSumInputs& in, double time,
                     const double* events, std::int64_t count,
                     std::int32_t* row) {
  if (in.supportFinite) {
    gridRowsInRange(time, events, count, in.delta, in.avx2, row);
    return;
  }
  std::int64_t k = 0;
  for (; k + kGridRowGroup <= count; k += kGridRowGroup)
    for (int e = 0; e < kGridRowGroup; ++e)
      row[k + e] = gridRow(in, time, events[k + e]);
  for (; k < count; ++k) row[k] = gridRow(in, time, events[k]);
}

// Adds the table rows of `count` events, the last one first, into the sums
// of columns c .. c + Width - 1. The sums live in locals for the whole pass,
// so each column's chain of additions never waits on a store.
template <int Width>
inline void addColumns(const BackwardSumInputs& in, std::int64_t c,
                       const std::int32_t* row, std::int64_t count,
                       double* entry) {
  double sum[Width];
#pragma GCC unroll 8
  for (int i = 0; i < Width; ++i) sum[i] = entry[c + i];
  for (std::int64_t k = count - 1; k >= 0; --k) {
    const double* values = in.table + row[k] * in.cols + c;
#pragma GCC unroll 8
    for (int i = 0; i < Width; ++i) sum[i] = sum[i] + values[i];
  }
#pragma GCC unroll 8
  for (int i = 0; i < Width; ++i) entry[c + i] = sum[i];
}

inline void addRows(const BackwardSumInputs& in, const std::int32_t* row,
                    std::int64_t count, double* entry) {
  forEachColumnGroup(in.cols, [&](auto width, std::int64_t c) {
    addColumns<decltype(width)::value>(in, c, row, count, entry);
  });
}

// The events a row sums when they are ascending. The lag from `time` then
// grows as the sum goes back, so the events within the support are exactly
// those from `earliestInSupport` up to `latestBefore`: a suffix of the
// events up to latestBefore, which the two walks below find from any
// start, so the value carried from the previous row only shortens the walk
// and a chunk may start from 0.
inline void findEarliestInSupport(const BackwardSumInputs& in, double time,
                                  std::int64_t latestBefore,
                                  std::int64_t& earliestInSupport) {
  const double* events = in.events;
  std::int64_t& earliest = earliestInSupport;
  if (earliest > latestBefore) earliest = latestBefore;
  while (earliest < latestBefore && !(time - events[earliest] <= in.support))
    ++earliest;
  while (earliest > 0 && time - events[earliest - 1] <= in.support) --earliest;
}

// Adds the table rows of the events from `top` down to `earliest` into the
// entries of one result row, latest first, kChunkEvents at a time. Returns
// false, the row unfinished, when `progress` says to stop.
inline bool addWindow(const BackwardSumInputs& in, double time,
                      std::int64_t top, std::int64_t earliest, double* entry,
                      ChunkProgress& progress) {
  std::int32_t row[kChunkEvents];
  for (; top >= earliest; top -= kChunkEvents) {
    const std::int64_t first = std::max(earliest, top - kChunkEvents + 1);
    gridRows(in, time, in.events + first, top - first + 1, row);
    addRows(in, row, top - first + 1, entry);
    if (!progress((top - first + 1) * in.cols)) return false;
  }
  return true;
}

// A result row of one column whose events are ascending, waiting to be
// summed with its neighbours.
struct PendingRow {
  double time;
  std::int64_t top;
  std::int64_t earliest;
  double* entry;
};

// Rows of one column summed together.
constexpr int kInterleavedRows = 8;

// Grid rows of the events last - count + 1 .. last seen from `time`, with
// the row of zeros for those before `earliest`, which lie outside the
// window; no event before `earliest` is read.
inline void paddedGridRows(const BackwardSumInputs& in, double time,
                           std::int64_t last, std::int64_t earliest,
                           std::int64_t count, std::int32_t* row) {
  const std::int64_t first = last - count + 1;
  const std::int64_t padding =
      std::min(count, std::max<std::int64_t>(0, earliest - first));
  const std::int32_t zeroRow = static_cast<std::int32_t>(in.rowsAsDouble);
  for (std::int64_t k = 0; k < padding; ++k) row[k] = zeroRow;
  if (padding < count)
    gridRows(in, time, in.events + first + padding, count - padding,
             row + padding);
}

// With one column, each entry's sum is one chain of dependent additions, so
// a row on its own waits for every addition. The chains of eight rows are
// interleaved here instead: each row still adds its events latest first,
// from the same +0.0, so every entry gets the same additions in the same
// order. The rows advance together over as many events as the longest
// window holds; a shorter window is padded at its start with the row of
// zeros, whose +0.0 leaves the sum unchanged. Returns false, the rows
// unfinished, when `progress` says to stop.
inline bool addWindowsInterleaved(const BackwardSumInputs& in,
                                  const PendingRow* pending,
                                  ChunkProgress& progress) {
  std::int64_t longest = 0;
  for (int r = 0; r < kInterleavedRows; ++r)
    longest = std::max(longest, pending[r].top - pending[r].earliest + 1);
  double sum[kInterleavedRows];
#pragma GCC unroll 8
  for (int r = 0; r < kInterleavedRows; ++r) sum[r] = *pending[r].entry;
  std::int32_t row[kInterleavedRows][kChunkEvents];
  for (std::int64_t done = 0; done < longest; done += kChunkEvents) {
    const std::int64_t count = std::min(kChunkEvents, longest - done);
    for (int r = 0; r < kInterleavedRows; ++r)
      paddedGridRows(in, pending[r].time, pending[r].top - done,
                     pending[r].earliest, count, row[r]);
    const double* table = in.table;
    for (std::int64_t k = count - 1; k >= 0; --k) {
#pragma GCC unroll 8
      for (int r = 0; r < kInterleavedRows; ++r)
        sum[r] = sum[r] + table[row[r][k]];
    }
    if (!progress(count * kInterleavedRows)) return false;
  }
#pragma GCC unroll 8
  for (int r = 0; r < kInterleavedRows; ++r) *pending[r].entry = sum[r];
  return true;
}

// Backward sum for events in any order: event by event, stopping at the
// first one whose lag is not within the support. Returns false, the row
// unfinished, when `progress` says to stop.
inline bool sumAnyOrder(const BackwardSumInputs& in, double time,
                        std::int64_t latestBefore, double* entry,
                        ChunkProgress& progress) {
  std::int64_t sinceReported = 0;
  for (std::int64_t i = latestBefore;; --i) {
    const double* values =
        in.table + gridRow(in, time, in.events[i]) * in.cols;
    for (std::int64_t c = 0; c < in.cols; ++c) entry[c] = entry[c] + values[c];
    if (i == 0 || !(time - in.events[i - 1] <= in.support)) break;
    if (++sinceReported == kChunkEvents) {
      sinceReported = 0;
      if (!progress(kChunkEvents * in.cols)) return false;
    }
  }
  return true;
}

bool ascending(const double* values, std::int64_t count) {
  for (std::int64_t i = 1; i < count; ++i)
    if (!(values[i - 1] <= values[i])) return false;
  return true;
}

// True when the evaluation times shift + points[j] are ascending (no NaN).
bool timesAscending(const double* points, std::int64_t count,
                    double timeShift) {
  for (std::int64_t i = 1; i < count; ++i)
    if (!(timeShift + points[i - 1] <= timeShift + points[i])) return false;
  return true;
}

}  // namespace

std::int64_t pointProcessScratchSize(std::int64_t rows, std::int64_t cols,
                                     int threads) {
  return filterScratchSize(rows, cols, threads);
}

// The search position, the lags and the grid rows do not depend on the
// column, so each (point, event) pair is handled once and added into every
// column; each entry still receives its additions in the defining order,
// starting from 0 and from the latest event back, so the sums are unchanged
// to the bit.
bool pointProcessFilter(const PointProcessProblem& problem, double* scratch,
                        double* result, const ThreadControl& control) {
  const std::int64_t n = problem.pointCount;
  const std::int64_t rows = problem.rows;
  const std::int64_t cols = problem.cols;
  const double delta = problem.delta;
  if (cols == 0) return true;

  // Row-major copy of the basis with one extra row of zeros, which stands for
  // every grid row outside the basis. Adding +0.0 leaves every running sum
  // unchanged: a sum that starts from +0.0 is never -0.0.
  double* table = scratch;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      table[r * cols + c] = problem.basis[r + rows * c];
  std::fill(table + rows * cols, table + (rows + 1) * cols, 0.0);
  double* blocks = table + (rows + 1) * cols;

  const double support = static_cast<double>(rows - 1) * delta;
  const BackwardSumInputs in{problem.events,
                             problem.eventCount,
                             delta,
                             support,
                             static_cast<double>(rows),
                             cols,
                             table,
                             std::isfinite(support),
                             avx2Usable()};
  const double timeShift = problem.shift * delta;
  const double* events = in.events;
  const bool eventsAscending = ascending(events, in.eventCount);
  // The forward search never moves back, so with times or events out of
  // order a row's position depends on every earlier row: such input runs
  // on one thread, as one pass. With both ascending, the position the pass
  // reaches at row j is the latest event strictly before h_j (or 0), which
  // a binary search finds for a chunk's first row.
  ThreadControl chunkControl = control;
  if (!(eventsAscending && timesAscending(problem.points, n, timeShift)))
    chunkControl.threads = 1;

  return forEachRowChunk(n, chunkControl, [&](std::int64_t first,
                                              std::int64_t count, int thread,
                                              ChunkProgress& progress) {
    double* block = blocks + thread * kBlockRows * cols;
    // The latest event strictly before the current time, as far as the
    // forward search has got; it only moves forward.
    std::int64_t latestBefore = 0;
    if (first > 0 && in.eventCount > 0) {
      const double time = timeShift + problem.points[first];
      const std::int64_t notBefore =
          std::lower_bound(events, events + in.eventCount, time) - events;
      latestBefore = notBefore > 0 ? notBefore - 1 : 0;
    }
    // Any start at or below latestBefore gives the same walk: see
    // findEarliestInSupport.
    std::int64_t earliestInSupport = 0;
    forEachRowBlock(
        first, count, n, cols, block, result, progress,
        [&](std::int64_t blockFirst, std::int64_t blockSize) {
          PendingRow pending[kInterleavedRows];
          int pendingCount = 0;
          for (std::int64_t b = 0; b < blockSize && in.eventCount > 0; ++b) {
            const double time = timeShift + problem.points[blockFirst + b];
            while (latestBefore < in.eventCount - 1 &&
                   time > events[latestBefore + 1])
              ++latestBefore;
            const double lag = time - events[latestBefore];
            if (!(lag > 0.0 && lag <= in.support)) continue;
            double* entry = block + b * cols;
            // An interrupted row leaves the block unfinished; the result is
            // thrown away.
            if (!eventsAscending) {
              if (!sumAnyOrder(in, time, latestBefore, entry, progress))
                return;
              continue;
            }
            findEarliestInSupport(in, time, latestBefore, earliestInSupport);
            if (cols > 1) {
              if (!addWindow(in, time, latestBefore, earliestInSupport, entry,
                             progress))
                return;
              continue;
            }
            pending[pendingCount++] = {time, latestBefore, earliestInSupport,
                                       entry};
            if (pendingCount == kInterleavedRows) {
              if (!addWindowsInterleaved(in, pending, progress)) return;
              pendingCount = 0;
            }
          }
          for (int r = 0; r < pendingCount; ++r)
            if (!addWindow(in, pending[r].time, pending[r].top,
                           pending[r].earliest, pending[r].entry, progress))
              return;
        });
  });
}

}  // namespace kelmora
