// Reference filter-matrix kernels, written step by step from the
// definitions: for every column the search starts again from the first
// event, and every lag, quotient and floor is recomputed. The library's
// kernels must match them to the bit (tests and fuzzers), and the benchmark
// times the library against them.
#ifndef KELMORA_REFERENCE_FILTERS_H
#define KELMORA_REFERENCE_FILTERS_H

#include "../src/filter_kernels.h"

namespace kelmora_reference {

void pointProcessFilter(const kelmora::PointProcessProblem& problem,
                        double* result);

// `tails` has room for problem.rows + 1 doubles. Requires
// kelmora::continuousProcessInputValid.
void continuousProcessFilter(const kelmora::ContinuousProcessProblem& problem,
                             double* tails, double* result);

}  // namespace kelmora_reference

#endif
