// Reference filter-matrix kernels; see reference_filters.h.
#include "reference_filters.h"

#include <cmath>
#include <cstdint>

namespace kelmora_reference {

// Fills a matrix with one row per point and one column per basis column, reading the basis at lags
// rounded to multiples of delta. Events add one basis value each; a continuous process adds
// differences of basis tail sums, weighted by its values. Contributions are added from the latest
// to the earliest, and that order fixes the bits of the result.
void pointProcessFilter(const kelmora::PointProcessProblem& problem,
                        double* result) {
  const std::int64_t n = problem.pointCount;
  const std::int64_t rows = problem.rows;
  const std::int64_t eventCount = problem.eventCount;
  const double* t = problem.events;
  const double delta = problem.delta;
  const double timeShift = problem.shift * delta;
  const double support = static_cast<double>(rows - 1) * delta;
  for (std::int64_t c = 0; c < problem.cols; ++c) {
    std::int64_t latestBefore = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      double& entry = result[j + n * c];
      entry = 0.0;
      const double h = timeShift + problem.points[j];
      // The strict comparison leaves out an event exactly at h. The index never moves back within
      // a column, so points and events must ascend.
      while (latestBefore < eventCount - 1 && h > t[latestBefore + 1])
        ++latestBefore;
      if (eventCount == 0) continue;
      double lag = h - t[latestBefore];
      // Event 0 is never compared with h above, so its lag can be zero or negative; the negated
      // test also rejects NaN.
      if (!(lag > 0.0 && lag <= support)) continue;
      for (std::int64_t i = latestBefore;;) {
        // Halves round up: lag 0.75 with delta 0.5 gives floor(1.5 + 0.5), row 2.
        const double gridRow = std::floor(lag / delta + 0.5);
        if (gridRow >= 0.0 && gridRow < static_cast<double>(rows))
          entry = entry +
                  problem.basis[static_cast<std::int64_t>(gridRow) + rows * c];
        if (i == 0) break;
        --i;
        lag = h - t[i];
        if (!(lag <= support)) break;
      }
    }
  }
}

void continuousProcessFilter(const kelmora::ContinuousProcessProblem& problem,
                             double* tails, double* result) {
  const std::int64_t n = problem.pointCount;
  const std::int64_t rows = problem.rows;
  const double* p = problem.points;
  const double* v = problem.values;
  const double delta = problem.delta;
  for (std::int64_t c = 0; c < problem.cols; ++c) {
    double* column = result + n * c;
    if (n > 0) column[0] = 0.0;
    tails[rows] = 0.0;
    // Suffix sums: a column 1, 2, 3 with delta 1 gives tails 6, 5, 3, 0.
    for (std::int64_t r = rows - 1; r >= 0; --r)
      tails[r] = problem.basis[r + rows * c] * delta + tails[r + 1];
    for (std::int64_t j = 1; j < n; ++j) {
      column[j] = 0.0;
      std::int64_t previous = 0;
      for (std::int64_t m = j - 1; m >= 0; --m) {
        const double gridRow = std::floor((p[j] - p[m]) / delta + 0.5);
        if (!(gridRow >= 0.0 && gridRow <= static_cast<double>(rows))) break;
        const std::int64_t current = static_cast<std::int64_t>(gridRow);
        // v[m] weights grid rows previous to current - 1. With those tails and points 0 and 2,
        // entry 1 gets (6 - 3) * v[0].
        column[j] = (tails[previous] - tails[current]) * v[m] + column[j];
        previous = current;
      }
    }
    // Extends v[0] back before the first point: the same entry gains tails[2] * v[0], 6 * v[0] in
    // total. Ascending points let the loop stop at the first row off the grid.
    for (std::int64_t j = 0; j < n; ++j) {
      const double firstGridRow =
          j == 0 ? 0.0 : std::floor((p[j] - p[0]) / delta + 0.5);
      if (!(firstGridRow >= 0.0 && firstGridRow < static_cast<double>(rows)))
        break;
      column[j] =
          tails[static_cast<std::int64_t>(firstGridRow)] * v[0] + column[j];
    }
  }
}

}  // namespace kelmora_reference
