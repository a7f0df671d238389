# Calls every entry point (tools/hardening-cases.R) once as it is and once
# under gctorture(TRUE), which collects garbage at every allocation, so that
# an object the library forgot to protect is reclaimed while still in use.
# The two runs must give identical values, or identical error messages, and
# R must report no stack imbalance. Uses the package in KELMORA_LIB (default
# .lib); ends with "N passed, M failed".
lib <- normalizePath(Sys.getenv("KELMORA_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
library(kelmora)
source("tools/hardening-cases.R")

# R reports an unbalanced PROTECT/UNPROTECT only as a warning on stderr.
imbalance <- character(0)
catching_imbalance <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("imbalance", conditionMessage(w))) {
      imbalance <<- c(imbalance, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  })
}

cases <- hardening_cases()
failed <- character(0)
started <- proc.time()[["elapsed"]]
for (name in names(cases)) {
  plain <- catching_imbalance(run_hardening_case(cases[[name]]))
  gctorture(TRUE)
  tortured <- catching_imbalance(run_hardening_case(cases[[name]]))
  gctorture(FALSE)
  same <- identical(plain, tortured)
  if (!same) failed <- c(failed, name)
  cat(sprintf("%-36s %s\n", name, if (same) "same" else "DIFFERS"))
}
if (length(imbalance)) {
  cat("\nstack imbalance reported:\n", paste0("  ", imbalance, "\n"), sep = "")
  failed <- c(failed, "stack imbalance")
}
cat(sprintf("\n%d cases in %.1f s\n", length(cases),
            proc.time()[["elapsed"]] - started))
if (length(failed))
  cat("Failed:", paste(failed, collapse = ", "), "\n")
cat(sprintf("%d passed, %d failed\n",
            length(cases) - length(setdiff(failed, "stack imbalance")),
            length(failed)))
quit(status = if (length(failed)) 1L else 0L)
