// Registration of the library's routines with R when the library is loaded.
// row_chunks.h first: omp.h must be read before Rinternals.h defines `match`
// as a macro.
#include "row_chunks.h"

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "export.h"
#include "filter_entry_points.h"
#include "bspline.h"

namespace {

const R_CallMethodDef callMethods[] = {
    {"computeFilterMatrix", reinterpret_cast<DL_FUNC>(&computeFilterMatrix), 6},
    {nullptr, nullptr, 0}};

const R_FortranMethodDef fortranMethods[] = {
    {"sgram", reinterpret_cast<DL_FUNC>(&sgram_), 6, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Dynamic symbol lookup stays on (no R_useDynamicSymbols(info, FALSE)):
// callers reach the unregistered entry points by their symbol names, so it is
// kept for them. The fork guard is registered here, before any fork: it
// reads nothing and changes no result.
extern "C" KELMORA_EXPORT void R_init_kelmora(DllInfo* info) {
  R_registerRoutines(info, nullptr, callMethods, fortranMethods, nullptr);
  kelmora::registerForkGuard();
}
