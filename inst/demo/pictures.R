# Pictures of kelmora's two jobs, written to demo-output/:
#   filter-matrix.png  a simulated point process and a simulated continuous
#                      process with the columns of their filter matrices;
#   gram-matrix.png    the roughness penalty of a cubic B-spline basis.
# Run as `Rscript inst/demo/pictures.R` with kelmora installed.
suppressPackageStartupMessages(library(kelmora))

out_dir <- "demo-output"
dir.create(out_dir, showWarnings = FALSE)
set.seed(20240601)

# Four raised-cosine bumps tabulated on the lag grid 0, 0.05, ..., 2.
delta <- 0.05
lags <- seq(0, 2, by = delta)
centres <- c(0.4, 0.8, 1.2, 1.6)
width <- 0.4
B <- sapply(centres, function(centre) {
  u <- pmin(abs(lags - centre) / width, 1)
  (1 + cos(pi * u)) / 2
})

# Point process: Poisson events at rate 1.2 on [0, 20], evaluated every 0.05.
times <- seq(0, 20, by = delta)
events <- sort(runif(rpois(1, 1.2 * 20), 0, 20))
point_fm <- filter_matrix(times, B, delta, events)

# Continuous process: a smooth random signal observed every 0.05.
signal <- as.vector(stats::filter(rnorm(length(times) + 40), rep(1 / 40, 40),
                                  sides = 1))[-(1:40)] * 6
cont_fm <- filter_matrix(times, B, delta, signal, type = "continuous")

show_rows <- function(title, fm, rows) {
  cat(title, "\n")
  shown <- cbind(times[rows], round(fm[rows, ], 4))
  colnames(shown) <- c("time", paste0("filter", seq_len(ncol(fm))))
  print(shown, row.names = FALSE)
  cat("\n")
}
cat(length(events), "events:", round(head(events, 8), 3), "...\n\n")
show_rows("Point-process filter matrix, rows at t = 5 to 5.5:", point_fm,
          which(times >= 5 & times <= 5.5))
show_rows("Continuous-process filter matrix, rows at t = 5 to 5.5:", cont_fm,
          which(times >= 5 & times <= 5.5))

colours <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a")
png(file.path(out_dir, "filter-matrix.png"), width = 1000, height = 900,
    res = 110, type = "cairo")
layout(matrix(c(1, 2, 3), 3), heights = c(1, 1.2, 1.2))
op <- par(mar = c(4, 4.5, 2.5, 1), cex.main = 1.05)
matplot(lags, B, type = "l", lty = 1, lwd = 2, col = colours,
        xlab = "lag", ylab = "filter value",
        main = "Filter basis: four raised cosines on the lag grid")
shown <- times <= 12
matplot(times[shown], point_fm[shown, ], type = "l", lty = 1, lwd = 1.5,
        col = colours, xlab = "time", ylab = "filter-matrix entry",
        main = "Point process: filter-matrix columns; events marked below")
rug(events[events <= 12], ticksize = 0.06, lwd = 2)
abline(v = events[events <= 12], col = "grey80", lty = 3)
legend("topright", legend = paste("column", 1:4), col = colours, lwd = 2,
       bty = "n", ncol = 4, cex = 0.85)
matplot(times[shown], cont_fm[shown, ], type = "l", lty = 1, lwd = 1.5,
        col = colours, xlab = "time", ylab = "filter-matrix entry",
        ylim = range(cont_fm[shown, ], signal[shown]),
        main = "Continuous process (black) and its filter-matrix columns")
lines(times[shown], signal[shown], type = "s", lwd = 1.5)
par(op)
invisible(dev.off())

# Cubic B-splines on unevenly spaced knots with four-fold end knots.
knots <- c(0, 0, 0, 0, 1, 1.8, 3, 3.6, 4.5, 6, 7, 7.6, 8.8, 10, 10, 10, 10)
bands <- gram_bands(knots)
G <- bands_to_matrix(bands)
n <- nrow(G)
cat("Gram bands of", n, "cubic B-splines (first rows):\n")
print(round(head(do.call(cbind, bands), 4), 4))
cat("\nLargest |G %*% 1|:", signif(max(abs(G %*% rep(1, n))), 3), "\n")

png(file.path(out_dir, "gram-matrix.png"), width = 1000, height = 480,
    res = 110, type = "cairo")
layout(matrix(1:2, 1), widths = c(1.15, 1))
op <- par(mar = c(4, 4, 3, 5.5), cex.main = 1.05)
# Colours on a signed square-root scale, so that the small outer bands
# stay visible; entries outside the seven stored diagonals are left blank.
shade <- sign(G) * sqrt(abs(G))
shade[abs(row(G) - col(G)) > 3] <- NA
limit <- max(abs(shade), na.rm = TRUE)
palette <- grDevices::hcl.colors(101, "Blue-Red 3")
image(seq_len(n), seq_len(n), shade[, n:1], col = palette,
      zlim = c(-limit, limit), axes = FALSE, xlab = "basis function k",
      ylab = "basis function j",
      main = "Gram matrix of second derivatives")
mtext("colours on a signed square-root scale", side = 3, line = 0.3,
      cex = 0.8)
axis(1, at = seq_len(n))
axis(2, at = seq_len(n), labels = n:1, las = 1)
box()
# Colour key.
key <- seq(-limit, limit, length.out = 101)
key <- sign(key) * key^2
usr <- par("usr")
x0 <- usr[2] + 0.04 * diff(usr[1:2])
x1 <- x0 + 0.05 * diff(usr[1:2])
y <- seq(usr[3], usr[4], length.out = 102)
rect(x0, y[-102], x1, y[-1], col = palette, border = NA, xpd = NA)
text(x1, y[c(1, 51, 101)], labels = signif(key[c(1, 51, 101)], 2), pos = 4,
     xpd = NA, cex = 0.8)
par(mar = c(4, 4, 3, 1))
x <- seq(0, 10, length.out = 401)
X <- bspline_basis(knots, x)
matplot(x, X, type = "l", lty = 1, col = grDevices::hcl.colors(n, "Dark 3"),
        xlab = "x", ylab = "B-spline value", main = "The cubic basis")
rug(unique(knots))
par(op)
invisible(dev.off())

cat("\nPictures written to", normalizePath(out_dir), "\n")
