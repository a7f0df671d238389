library(testthat)
library(kelmora)

test_check("kelmora")
