// Straightforward filter-matrix kernels, written step by step from the
// definitions: for every column the search starts again from the first
// event, and every lag, quotient and floor is recomputed. They are the
// reference that the library's kernels must match to the bit, and the
// baseline that the benchmarks time them against.
#ifndef KELMORA_BASELINE_FILTERS_H
#define KELMORA_BASELINE_FILTERS_H

#include "../src/filter_kernels.h"

namespace kelmora_baseline {

void pointProcessFilter(const kelmora::PointProcessProblem& problem,
                        double* result);

// `tails` has room for problem.rows + 1 doubles. Requires
// kelmora::continuousProcessInputValid.
void continuousProcessFilter(const kelmora::ContinuousProcessProblem& problem,
                             double* tails, double* result);

}  // namespace kelmora_baseline

#endif
