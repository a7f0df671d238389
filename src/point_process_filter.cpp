// Filter-matrix dispatch and the point-process filter.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdint>

#include "filter_entry_points.h"
#include "filter_kernels.h"
#include "grid_index.h"
#include "r_glue.h"

namespace kelmora {

namespace {

// Rows of the result gathered in scratch before they are written out column
// by column, so that the writes stay contiguous.
constexpr std::int64_t kBlockRows = 64;

// Events whose grid rows are computed in one go, on the stack.
constexpr std::int64_t kChunkEvents = 128;

// Everything the walk over the events needs, fixed for one call.
struct Walk {
  const double* t;
  std::int64_t eventCount;
  double delta;
  double support;
  std::int64_t rows;
  double rowsAsDouble;
  std::int64_t cols;
};

// Grid rows of events first..last seen from time h, with w.rows standing for
// a row outside the table; true when every one of those events lies within
// the support. Contiguous and branch-free, so that the divisions run side by
// side in vector registers. Each position is clamped before it is
// converted, so the conversion never leaves the range of the integer.
inline bool gridRows(const Walk& w, double h, std::int64_t first,
                     std::int64_t last, std::int32_t* gridRow) {
  const double* t = w.t + first;
  const std::int64_t count = last - first + 1;
  const double delta = w.delta;
  const double support = w.support;
  const double rowsAsDouble = w.rowsAsDouble;
  int allWithin = 1;
  for (std::int64_t k = 0; k < count; ++k) {
    const double lag = h - t[k];
    allWithin &= lag <= support;
    const double position = gridPosition(lag, delta);
    const double clamped =
        (position >= 0.0 && position < rowsAsDouble) ? position : rowsAsDouble;
    gridRow[k] = static_cast<std::int32_t>(clamped);
  }
  return allWithin != 0;
}

// Adds the table rows of `count` events, the last one first, into the sums
// of columns c .. c + Width - 1. The sums live in locals for the whole pass,
// so each column's chain of additions never waits on a store.
template <int Width>
inline void addColumns(const double* table, std::int64_t cols, std::int64_t c,
                       const std::int32_t* gridRow, std::int64_t count,
                       double* entry) {
  double sum[Width];
  for (int w = 0; w < Width; ++w) sum[w] = entry[c + w];
  for (std::int64_t k = count - 1; k >= 0; --k) {
    const double* row = table + gridRow[k] * cols + c;
    for (int w = 0; w < Width; ++w) sum[w] = sum[w] + row[w];
  }
  for (int w = 0; w < Width; ++w) entry[c + w] = sum[w];
}

inline void addRows(const double* table, std::int64_t cols,
                    const std::int32_t* gridRow, std::int64_t count,
                    double* entry) {
  std::int64_t c = 0;
  for (; c + 4 <= cols; c += 4)
    addColumns<4>(table, cols, c, gridRow, count, entry);
  if (c + 2 <= cols) {
    addColumns<2>(table, cols, c, gridRow, count, entry);
    c += 2;
  }
  if (c < cols) addColumns<1>(table, cols, c, gridRow, count, entry);
}

// One row of the result: the backward walk from the event g reached by the
// forward search, over the events whose lag from h lies within the support.
// `lowest` carries the walk's lowest event from row to row: with ascending
// points and events it only moves forward, so finding it is cheap, and the
// check that every event above it is within the support makes the result
// exact for any input.
inline void walkRow(const Walk& w, const double* table, double h,
                    std::int64_t g, std::int64_t& lowest, double* entry) {
  const double* t = w.t;
  if (lowest > g) lowest = g;
  while (lowest < g && !(h - t[lowest] <= w.support)) ++lowest;
  while (lowest > 0 && h - t[lowest - 1] <= w.support) --lowest;

  std::int32_t gridRow[kChunkEvents];
  std::int64_t top = g;
  while (top >= lowest) {
    const std::int64_t first = std::max(lowest, top - kChunkEvents + 1);
    if (!gridRows(w, h, first, top, gridRow)) {
      // An event above `lowest` is beyond the support (events out of
      // order): the walk stops at the highest such event.
      std::int64_t stop = top;
      while (stop >= first && h - t[stop] <= w.support) --stop;
      addRows(table, w.cols, gridRow + (stop + 1 - first), top - stop, entry);
      return;
    }
    addRows(table, w.cols, gridRow, top - first + 1, entry);
    top = first - 1;
  }
}

void filterRows(const Walk& w, const double* table, const double* x,
                std::int64_t n, double timeShift, double* block,
                double* result) {
  const std::int64_t cols = w.cols;
  const double* t = w.t;
  std::int64_t g = 0;
  std::int64_t lowest = 0;
  for (std::int64_t first = 0; first < n; first += kBlockRows) {
    const std::int64_t blockSize = std::min(kBlockRows, n - first);
    std::fill(block, block + blockSize * cols, 0.0);
    if (w.eventCount > 0) {
      for (std::int64_t b = 0; b < blockSize; ++b) {
        const double h = timeShift + x[first + b];
        while (g < w.eventCount - 1 && h > t[g + 1]) ++g;
        const double lag = h - t[g];
        if (lag > 0.0 && lag <= w.support)
          walkRow(w, table, h, g, lowest, block + b * cols);
      }
    }
    for (std::int64_t c = 0; c < cols; ++c)
      for (std::int64_t b = 0; b < blockSize; ++b)
        result[first + b + n * c] = block[b * cols + c];
  }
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
  const double delta = problem.delta;
  const Walk walk{problem.events,
                  problem.eventCount,
                  delta,
                  static_cast<double>(rows - 1) * delta,
                  rows,
                  static_cast<double>(rows),
                  cols};

  // Row-major copy of the basis with one extra row of zeros, which stands for
  // every grid row outside the basis. Adding +0.0 leaves every running sum
  // unchanged: a sum that starts from +0.0 is never -0.0.
  double* table = scratch;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      table[r * cols + c] = problem.basis[r + rows * c];
  std::fill(table + rows * cols, table + (rows + 1) * cols, 0.0);
  double* block = table + (rows + 1) * cols;

  const double timeShift = problem.shift * delta;
  const double* x = problem.points;
  const std::int64_t n = problem.pointCount;
  filterRows(walk, table, problem.points, problem.pointCount,
             problem.shift * delta, block, result);
}

}  // namespace kelmora

extern "C" SEXP computePointProcessFilterMatrix(SEXP points, SEXP B,
                                                SEXP delta, SEXP eventTimes,
                                                SEXP shift) {
  if (!Rf_isMatrix(B))
    Rf_error("B must be a matrix when using computePointProcessFilterMatrix");
  if (Rf_xlength(delta) == 0) Rf_error("delta must have at least one element");
  if (Rf_xlength(shift) == 0) Rf_error("shift must have at least one element");
  const int n = Rf_length(points);

  SEXP dim = PROTECT(Rf_coerceVector(Rf_getAttrib(B, R_DimSymbol), INTSXP));
  const int rows = INTEGER(dim)[0];
  const int cols = INTEGER(dim)[1];
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, cols));
  SEXP pointsReal = PROTECT(Rf_coerceVector(points, REALSXP));
  SEXP basisReal = PROTECT(Rf_coerceVector(B, REALSXP));
  SEXP deltaReal = PROTECT(Rf_coerceVector(delta, REALSXP));
  SEXP eventsReal = PROTECT(Rf_coerceVector(eventTimes, REALSXP));
  SEXP shiftReal = PROTECT(Rf_coerceVector(shift, REALSXP));
  kelmora::requireMatrixShape(basisReal, rows, cols);
  kelmora::requireLength(pointsReal, n);

  const kelmora::PointProcessProblem problem{
      REAL(pointsReal), n,
      REAL(basisReal),  rows,
      cols,             REAL(deltaReal)[0],
      REAL(eventsReal), Rf_xlength(eventsReal),
      REAL(shiftReal)[0]};
  double* scratch = kelmora::allocScratch(
      kelmora::pointProcessScratchSize(problem.rows, problem.cols));
  kelmora::pointProcessFilter(problem, scratch, REAL(result));

  UNPROTECT(7);
  return result;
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
