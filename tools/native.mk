# Extra flags for the build that proves results do not depend on how the
# compiler optimises: vector units, reordering of independent work, FMA
# instructions available (but never fused, as the package's own flags say).
CXXFLAGS += -O3 -march=native
