// The filter-matrix entry points that R reaches through .Call.
#ifndef KELMORA_FILTER_ENTRY_POINTS_H
#define KELMORA_FILTER_ENTRY_POINTS_H

#include <Rinternals.h>

#include "export.h"

extern "C" {
// history becomes the event times when type starts with p, the observed values when it starts with
// c; any other type gives a 1 x 1 NA matrix, not an error.
KELMORA_EXPORT SEXP computeFilterMatrix(SEXP points, SEXP B, SEXP delta,
                                        SEXP history, SEXP shift, SEXP type);
// shift counts steps of delta: with delta 0.5, a shift of 2 moves each point by 1.
KELMORA_EXPORT SEXP computePointProcessFilterMatrix(SEXP points, SEXP B,
                                                    SEXP delta,
                                                    SEXP eventTimes,
                                                    SEXP shift);
// Raises an R error unless values matches points in length and points ascend, ties allowed.
KELMORA_EXPORT SEXP computeContinuousProcessFilterMatrix(SEXP points, SEXP B,
                                                         SEXP delta,
                                                         SEXP values);
}

#endif
