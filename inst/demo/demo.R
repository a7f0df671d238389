# A short tour of kelmora's native routines, small enough to check by hand.
suppressPackageStartupMessages(library(kelmora))
demo_dir <- if (file.exists("inst/demo")) "inst/demo" else
  system.file("demo", package = "kelmora")

cat("== Point-process filter matrix ==\n")
# One filter, tabulated at lags 0, 1 and 2 (delta = 1): 10, 20, 30.
B <- matrix(c(10, 20, 30), ncol = 1, dimnames = list(c("lag 0", "lag 1", "lag 2"), NULL))
events <- c(0, 1, 2)
points <- c(0.5, 1, 2, 2.5, 3, 5)
cat("Events at", events, "; evaluation points", points, "\n")
cat("Each entry adds B at the rounded lag of every earlier event within",
    "lag 2:\n")
pp <- .Call("computeFilterMatrix", points, B, 1, events, 0, "point",
            PACKAGE = "kelmora")
print(cbind(point = points, filtered = pp[, 1]))
cat("At 2.5: lags 0.5, 1.5, 2.5 -> rows 1, 2, (beyond) -> 20 + 30 = 50.\n",
    "At 3:   lags 1, 2, 3     -> rows 1, 2, (beyond) -> 20 + 30 = 50.\n\n",
    sep = "")

cat("== Continuous-process filter matrix ==\n")
# Filter values 1, 2, 4, 8 at lags 0..3; the process is held constant
# between observations, and each entry is a Riemann sum over the lags.
B <- matrix(c(1, 2, 4, 8), ncol = 1)
points <- 0:5
values <- c(1, 2, 3, 4, 5, 6)
cp <- .Call("computeFilterMatrix", points, B, 1, values, 0, "continuous",
            PACKAGE = "kelmora")
print(cbind(point = points, value = values, filtered = cp[, 1]))
cat("At 3: lag cells 0..3 see the values 3, 2, 1, 1 ->",
    "1*3 + 2*2 + 4*1 + 8*1 = 19.\n\n")

cat("== Second-derivative Gram matrix of a cubic B-spline basis ==\n")
source(file.path(demo_dir, "gram_demo.R"))

pictures <- file.path(demo_dir, "pictures.R")
if (file.exists(pictures)) {
  cat("\n== Simulated processes and pictures ==\n")
  source(pictures)
}

model_demo <- file.path(demo_dir, "model_demo.R")
if (file.exists(model_demo)) {
  cat("\n== A history filter, simulated and fitted ==\n")
  source(model_demo)
}
