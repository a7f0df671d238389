# Extra flags for the build that proves results do not depend on how the
# compiler optimises: vector units, reordering of independent work, FMA
# instructions available (but never fused, as the package's own flags say).
# The package compiles as C++17, which reads CXX17FLAGS, not CXXFLAGS.
CXXFLAGS += -O3 -march=native
CXX17FLAGS += -O3 -march=native
