# What a plot drew, read back from the recorded display list.

# The arguments of the recorded graphics calls named `name` (as
# "C_plotXY"), in the order they were drawn.
recorded_calls <- function(draw, name) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  entries <- grDevices::recordPlot()[[1]]
  hits <- Filter(function(e) {
    routine <- e[[2]][[1]]
    is.list(routine) && identical(routine$name, name)
  }, entries)
  lapply(hits, function(e) as.list(e[[2]])[-1L])
}

# The points of every line drawn (C_plotXY with type "l"), one list of x
# and y per line.
drawn_lines <- function(draw) {
  lapply(recorded_calls(draw, "C_plotXY"), function(a) a[[1]][c("x", "y")])
}

# The largest vertical distance of a drawn path from the diagonal y = x,
# or from 0 for a difference path.
distance_from <- function(path, diagonal = TRUE) {
  max(abs(path$y - if (diagonal) path$x else 0))
}

# Every string a plot wrote: titles, axis labels, margin and legend text,
# in the order of the routines' kinds (titles, then margins, then text).
drawn_strings <- function(draw) {
  unlist(lapply(c("C_title", "C_mtext", "C_text"), function(name) {
    arguments <- unlist(recorded_calls(draw, name), recursive = FALSE)
    unlist(Filter(is.character, arguments))
  }))
}
