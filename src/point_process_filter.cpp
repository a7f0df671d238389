// Filter-matrix dispatch and the point-process filter.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>

#include "column_groups.h"
#include "filter_entry_points.h"
#include "filter_kernels.h"
#include "grid_index.h"
#include "r_glue.h"
#include "safe_convert.h"

namespace kelmora {

namespace {

// Rows of the result gathered in scratch before they are written out column
// by column, so that the writes stay contiguous.
constexpr std::int64_t kBlockRows = 64;

// Events whose grid rows are computed in one go, on the stack.
constexpr std::int64_t kChunkEvents = 128;

// Events per fixed-size group: a loop of known length, which compilers turn
// into vector divisions at ordinary optimisation levels.
constexpr int kGroupEvents = 8;

// Everything the walk over the events needs, fixed for one call.
struct Walk {
  const double* t;
  std::int64_t eventCount;
  double delta;
  double support;
  std::int64_t rows;
  double rowsAsDouble;
  std::int64_t cols;
  const double* table;  // row-major basis plus a row of zeros
};

// Table row of the event at time `event` seen from time h: the grid row
// floor(lag / delta + 0.5) when it lies within the basis, else the row of
// zeros at index rows.
inline std::int32_t tableRow(const Walk& w, double h, double event) {
  return floorInRangeOr(gridPosition(h - event, w.delta), w.rowsAsDouble);
}

inline void tableRows(const Walk& w, double h, const double* t,
                      std::int64_t count, std::int32_t* row) {
  std::int64_t k = 0;
  for (; k + kGroupEvents <= count; k += kGroupEvents)
    for (int e = 0; e < kGroupEvents; ++e)
      row[k + e] = tableRow(w, h, t[k + e]);
  for (; k < count; ++k) row[k] = tableRow(w, h, t[k]);
}

// Adds the table rows of `count` events, the last one first, into the sums
// of columns c .. c + Width - 1. The sums live in locals for the whole pass,
// so each column's chain of additions never waits on a store.
template <int Width>
inline void addColumns(const Walk& w, std::int64_t c, const std::int32_t* row,
                       std::int64_t count, double* entry) {
  double sum[Width];
#pragma GCC unroll 8
  for (int i = 0; i < Width; ++i) sum[i] = entry[c + i];
  for (std::int64_t k = count - 1; k >= 0; --k) {
    const double* values = w.table + row[k] * w.cols + c;
#pragma GCC unroll 8
    for (int i = 0; i < Width; ++i) sum[i] = sum[i] + values[i];
  }
#pragma GCC unroll 8
  for (int i = 0; i < Width; ++i) entry[c + i] = sum[i];
}

inline void addRows(const Walk& w, const std::int32_t* row, std::int64_t count,
                    double* entry) {
  forEachColumnGroup(w.cols, [&](auto width, std::int64_t c) {
    addColumns<decltype(width)::value>(w, c, row, count, entry);
  });
}

// Backward walk for ascending events. The lag from h then grows as the walk
// goes back, so the events within the support are exactly those from
// `lowest` up to g. `lowest` is carried from row to row: with ascending
// points it only moves forward.
inline void walkAscending(const Walk& w, double h, std::int64_t g,
                          std::int64_t& lowest, double* entry) {
  const double* t = w.t;
  if (lowest > g) lowest = g;
  while (lowest < g && !(h - t[lowest] <= w.support)) ++lowest;
  while (lowest > 0 && h - t[lowest - 1] <= w.support) --lowest;

  std::int32_t row[kChunkEvents];
  for (std::int64_t top = g; top >= lowest; top -= kChunkEvents) {
    const std::int64_t first = std::max(lowest, top - kChunkEvents + 1);
    tableRows(w, h, t + first, top - first + 1, row);
    addRows(w, row, top - first + 1, entry);
  }
}

// Backward walk for events in any order: event by event, stopping at the
// first one whose lag is not within the support.
inline void walkAnyOrder(const Walk& w, double h, std::int64_t g,
                         double* entry) {
  for (std::int64_t i = g;; --i) {
    const double* values = w.table + tableRow(w, h, w.t[i]) * w.cols;
    for (std::int64_t c = 0; c < w.cols; ++c) entry[c] = entry[c] + values[c];
    if (i == 0 || !(h - w.t[i - 1] <= w.support)) break;
  }
}

bool ascending(const double* t, std::int64_t count) {
  for (std::int64_t i = 1; i < count; ++i)
    if (!(t[i - 1] <= t[i])) return false;
  return true;
}

}  // namespace

std::int64_t pointProcessScratchSize(std::int64_t rows, std::int64_t cols) {
  return (rows + 1) * cols + kBlockRows * cols;
}

// The search position, the lags and the grid rows do not depend on the
// column, so each (point, event) pair is handled once and added into every
// column; each entry still receives its additions in the defining order,
// starting from 0 and from the latest event back, so the sums are unchanged
// to the bit.
void pointProcessFilter(const PointProcessProblem& problem, double* scratch,
                        double* result) {
  const std::int64_t rows = problem.rows;
  const std::int64_t cols = problem.cols;
  const std::int64_t n = problem.pointCount;
  const double delta = problem.delta;
  if (cols == 0) return;

  // Row-major copy of the basis with one extra row of zeros, which stands for
  // every grid row outside the basis. Adding +0.0 leaves every running sum
  // unchanged: a sum that starts from +0.0 is never -0.0.
  double* table = scratch;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      table[r * cols + c] = problem.basis[r + rows * c];
  std::fill(table + rows * cols, table + (rows + 1) * cols, 0.0);
  double* block = table + (rows + 1) * cols;

  const Walk w{problem.events,
               problem.eventCount,
               delta,
               static_cast<double>(rows - 1) * delta,
               rows,
               static_cast<double>(rows),
               cols,
               table};
  const double timeShift = problem.shift * delta;
  const double* t = w.t;
  const bool eventsAscending = ascending(t, w.eventCount);
  std::int64_t g = 0;
  std::int64_t lowest = 0;
  for (std::int64_t first = 0; first < n; first += kBlockRows) {
    const std::int64_t blockSize = std::min(kBlockRows, n - first);
    std::fill(block, block + blockSize * cols, 0.0);
    for (std::int64_t b = 0; b < blockSize && w.eventCount > 0; ++b) {
      const double h = timeShift + problem.points[first + b];
      while (g < w.eventCount - 1 && h > t[g + 1]) ++g;
      const double lag = h - t[g];
      if (!(lag > 0.0 && lag <= w.support)) continue;
      if (eventsAscending)
        walkAscending(w, h, g, lowest, block + b * cols);
      else
        walkAnyOrder(w, h, g, block + b * cols);
    }
    for (std::int64_t c = 0; c < cols; ++c)
      for (std::int64_t b = 0; b < blockSize; ++b)
        result[first + b + n * c] = block[b * cols + c];
  }
}

}  // namespace kelmora

extern "C" SEXP computePointProcessFilterMatrix(SEXP points, SEXP B,
                                                SEXP delta, SEXP eventTimes,
                                                SEXP shift) {
  if (!Rf_isMatrix(B))
    Rf_error("B must be a matrix when using computePointProcessFilterMatrix");
  if (Rf_xlength(delta) == 0) Rf_error("delta must have at least one element");
  if (Rf_xlength(shift) == 0) Rf_error("shift must have at least one element");
  const kelmora::FilterArguments common =
      kelmora::coerceFilterArguments(points, B, delta);
  SEXP eventsReal = PROTECT(Rf_coerceVector(eventTimes, REALSXP));
  SEXP shiftReal = PROTECT(Rf_coerceVector(shift, REALSXP));
  kelmora::requireDoubles(eventsReal, Rf_xlength(eventTimes),
                          "event times must be a numeric vector");
  kelmora::requireDoubles(shiftReal, Rf_xlength(shift),
                          "shift must be numeric");

  const kelmora::PointProcessProblem problem{
      common.points, common.pointCount, common.basis,
      common.rows,   common.cols,       common.delta,
      REAL(eventsReal), Rf_xlength(eventsReal), REAL(shiftReal)[0]};
  double* scratch = kelmora::allocScratch(
      kelmora::pointProcessScratchSize(problem.rows, problem.cols));
  kelmora::pointProcessFilter(problem, scratch, REAL(common.result));

  UNPROTECT(7);  // five in coerceFilterArguments, two here
  return common.result;
}

extern "C" SEXP computeFilterMatrix(SEXP points, SEXP B, SEXP delta,
                                    SEXP history, SEXP shift, SEXP type) {
  SEXP typeStrings = PROTECT(Rf_coerceVector(type, STRSXP));
  // Only the first byte of the first element selects, case-sensitively.
  const char selector =
      Rf_xlength(typeStrings) > 0 ? R_CHAR(STRING_ELT(typeStrings, 0))[0] : '\0';
  SEXP result;
  if (selector == 'c') {
    result = computeContinuousProcessFilterMatrix(points, B, delta, history);
  } else if (selector == 'p') {
    result = computePointProcessFilterMatrix(points, B, delta, history, shift);
  } else {
    // Neither kernel: a 1 x 1 matrix whose element is left as allocated.
    result = Rf_allocMatrix(REALSXP, 1, 1);
  }
  PROTECT(result);
  UNPROTECT(2);
  return result;
}
