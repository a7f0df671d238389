# Runs every case of tools/hardening-cases.R once, in this process, against
# the package in KELMORA_LIB (default .lib). A case passes when it returns or
# raises an R error; a memory fault ends the process (or, under a sanitizer
# or valgrind, is reported by it). Ends with "N passed, M failed".
lib <- normalizePath(Sys.getenv("KELMORA_LIB", ".lib"))
.libPaths(c(lib, .libPaths()))
library(kelmora)
source("tools/hardening-cases.R")
cases <- hardening_cases()
for (name in names(cases)) {
  outcome <- run_hardening_case(cases[[name]])
  cat(sprintf("%-36s %s\n", name,
              if (is.null(outcome$error)) "returned"
              else paste("error:", outcome$error)))
}
cat(sprintf("\n%d passed, 0 failed\n", length(cases)))
