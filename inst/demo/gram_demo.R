# The roughness penalty of a cubic B-spline basis: the Gram matrix of the
# basis functions' second derivatives, returned by "sgram" as four bands.
# Expects library(kelmora) to be loaded already.
local({
  knots <- c(0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7)
  basisCount <- 10L
  n <- basisCount
  bands <- .Fortran("sgram", band0 = double(n), band1 = double(n),
                    band2 = double(n), band3 = double(n), as.double(knots),
                    basisCount, PACKAGE = "kelmora")[1:4]

  cat("Cubic B-splines on the knots", knots, "\n")
  cat("Bands of the second-derivative Gram matrix (bandD[j] = G[j, j + D]):\n")
  print(round(do.call(cbind, bands), 5))

  gram <- matrix(0, n, n)
  for (d in 0:3) for (j in seq_len(n - d)) {
    gram[j, j + d] <- bands[[d + 1]][j]
    gram[j + d, j] <- bands[[d + 1]][j]
  }
  # One line per row; entries outside the bands are shown as dots.
  cat("\nThe symmetric matrix assembled from them:\n")
  cells <- ifelse(abs(row(gram) - col(gram)) > 3, ".",
                  formatC(gram, format = "f", digits = 4))
  cat(sprintf("%4s", ""), sprintf("%9s", paste0("B", seq_len(n))), "\n",
      sep = "")
  for (j in seq_len(n))
    cat(sprintf("%4s", paste0("B", j)), sprintf("%9s", cells[j, ]), "\n",
        sep = "")
  averages <- (knots[2:(n + 1)] + knots[3:(n + 2)] + knots[4:(n + 3)]) / 3
  cat("\nStraight lines cost nothing: max |G %*% 1| =",
      signif(max(abs(gram %*% rep(1, n))), 2),
      " max |G %*% knot averages| =",
      signif(max(abs(gram %*% averages)), 2), "\n")
})
