#' @rdname time_rescaling
#' @param which Which panels to draw: 1, the KS plot (the sorted uniform
#'   values, rescaled intervals or the counts' PIT values, against the
#'   uniform quantiles, the `k`-th smallest held over the
#'   quantiles from `(k - 1) / n` to `k / n`, so that its largest distance
#'   from the diagonal is the KS statistic, with the 95% band `band`), 2,
#'   each uniform value against the next (independence), or both side by
#'   side.
#' @param main Titles of the panels, one per panel drawn.
#' @param difference Whether the KS plot shows the empirical quantiles
#'   *minus* the uniform ones, with the band as two horizontal lines at
#'   `+-band`: the band stays visible when it is too narrow to see around
#'   the diagonal (a few thousand events on). `NULL` (the default) draws
#'   the difference above 2000 values.
#' @param dense Above this many pairs the consecutive-values panel is drawn
#'   as a density (counts on a grid of 64 x 64 cells, darker for more),
#'   which stays readable where points would fill the square; under the
#'   model it is flat.
#' @export
plot.kelmora_rescaling <- function(x, which = 1:2, main = NULL,
                                   difference = NULL, dense = 3000, ...) {
  if (!is.numeric(which) || !length(which) || !all(which %in% 1:2)) {
    stop_arg("`which` must hold 1 (the KS plot), 2 (consecutive values) or both.")
  }
  n <- length(x$uniform)
  if (is.null(difference)) difference <- n > 2000L
  if (!(isTRUE(difference) || isFALSE(difference))) {
    stop_arg("`difference` must be TRUE, FALSE or NULL.")
  }
  check_number(dense, "dense")
  which <- unique(which)
  if (is.null(main)) {
    main <- c(if (difference) "KS plot (difference)" else "KS plot",
              "Consecutive values")[which]
  }
  main <- rep_len(main, length(which))
  if (length(which) == 2L) {
    op <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(op))
  }
  for (i in seq_along(which)) {
    if (which[i] == 1L) {
      ks_panel(x, n, difference, main[i], ...)
    } else {
      consecutive_panel(x$uniform, n, dense, main[i], ...)
    }
  }
  invisible(x)
}

# The KS panel of one rescaling; in the difference form the vertical axis
# spans +-`limit` (by default a little more than the band and the curve).
ks_panel <- function(x, n, difference, main, limit = NULL,
                     xlab = "uniform quantile",
                     ylab = ks_value_label(x$method, difference), ...) {
  path <- ks_path(x$uniform)
  gap <- path$y - path$x
  # A line through half a million points draws slowly and no finer than
  # the pixels: the first, last, lowest and highest values of each of 2000
  # stretches draw the same picture.
  keep <- thin_curve(gap)
  if (!difference) {
    graphics::plot(path$x[keep], path$y[keep], type = "l", lwd = 1.5,
                   xlim = c(0, 1), ylim = c(0, 1), xlab = xlab, ylab = ylab,
                   main = main, ...)
    graphics::abline(0, 1, col = "grey50")
    graphics::abline(x$band, 1, lty = 2, col = "firebrick")
    graphics::abline(-x$band, 1, lty = 2, col = "firebrick")
    return(invisible())
  }
  if (is.null(limit)) limit <- ks_limit(x)
  graphics::plot(path$x[keep], gap[keep], type = "l", lwd = 1.5,
                 xlim = c(0, 1), ylim = c(-limit, limit), xlab = xlab,
                 ylab = ylab, main = main, ...)
  graphics::abline(h = 0, col = "grey50")
  graphics::abline(h = c(-1, 1) * x$band, lty = 2, col = "firebrick")
}

# The vertical axis of a KS panel: what its values are, the rescaled
# intervals or the counts' randomised PIT values, for the methods
# `method` of the checks drawn.
ks_value_label <- function(method, difference) {
  methods <- unique(method)
  value <- if (identical(methods, "counts")) {
    "randomised PIT value"
  } else if ("counts" %in% methods) {
    "rescaled or PIT value"
  } else {
    "rescaled value"
  }
  if (difference) paste(value, "minus quantile") else value
}

# The half-height of a difference panel: the band and the curve's largest
# distance from the diagonal (the statistic), with a margin.
ks_limit <- function(x) 1.15 * max(x$band, x$statistic)

# The sorted values as the KS statistic measures them: the k-th smallest
# held over the quantiles from (k - 1) / n to k / n, a staircase whose
# largest vertical distance from the diagonal is the statistic
# max_k max(k / n - u_(k), u_(k) - (k - 1) / n).
ks_path <- function(uniform) {
  n <- length(uniform)
  list(x = c(rbind(seq.int(0, n - 1) / n, seq_len(n) / n)),
       y = rep(sort(uniform), each = 2L))
}

# Indices of a long curve that keep its first, last, lowest and highest
# values in each of 2000 stretches, in order: enough for any screen.
thin_curve <- function(values, stretches = 2000L) {
  n <- length(values)
  if (n <= 4L * stretches) return(seq_len(n))
  stretch <- floor((seq_len(n) - 1) * stretches / n)
  first <- which(!duplicated(stretch))
  last <- c(first[-1L] - 1L, n)
  low <- as.vector(tapply(seq_len(n), stretch, function(i) i[which.min(values[i])]))
  high <- as.vector(tapply(seq_len(n), stretch, function(i) i[which.max(values[i])]))
  sort(unique(c(first, last, low, high)))
}

consecutive_panel <- function(u, n, dense, main, ...) {
  if (n - 1L <= dense) {
    graphics::plot(u[-n], u[-1L], pch = 20, cex = if (n < 1000L) 0.6 else 0.3,
                   xlim = c(0, 1), ylim = c(0, 1),
                   xlab = expression(u[k]), ylab = expression(u[k + 1]),
                   main = main, ...)
    return(invisible())
  }
  cells <- 64L
  column <- pmin(floor(u[-n] * cells), cells - 1L)
  row <- pmin(floor(u[-1L] * cells), cells - 1L)
  counts <- matrix(tabulate(column + cells * row + 1L, cells * cells),
                   cells, cells)
  # Counts relative to the flat density of independent uniform pairs, on a
  # scale centred at 1 so that a flat panel reads as one even shade.
  relative <- counts / ((n - 1) / cells^2)
  top <- max(2, relative)
  edges <- seq(0, 1, length.out = cells + 1L)
  graphics::image(edges, edges, relative, zlim = c(0, top),
                  col = grDevices::hcl.colors(64L, "Blues 3", rev = TRUE),
                  xlab = expression(u[k]), ylab = expression(u[k + 1]),
                  main = main, useRaster = TRUE, ...)
  graphics::mtext(sprintf("density of %d pairs relative to flat (0 to %.2g)",
                          n - 1L, top), side = 3, line = 0.25, cex = 0.7)
}
