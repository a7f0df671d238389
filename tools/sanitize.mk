# Build of the package with AddressSanitizer and UndefinedBehaviorSanitizer
# (float-to-integer overflow included), used by `make sanitize`. Any report
# aborts the process. clang, because its AddressSanitizer runtime carries
# the UBSan handlers and honours log_path for both kinds of report, which
# lets tools/sanitize.sh catch reports from child R processes too. R itself
# is not instrumented, so that runtime is preloaded into R.
#
# The function-type check is left out: it would export type-info symbols
# beyond the library's seven, and it checks only calls made from
# instrumented code, while R (which makes all the calls) is not.
SANITIZE = -fsanitize=address,undefined,float-cast-overflow -fno-sanitize=function -fno-sanitize-recover=all
CXX17 = clang++-14
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer $(SANITIZE)
LDFLAGS = -Wl,-z,relro $(SANITIZE) -shared-libasan
