// The thread count a kernel may use, and the guard for forked children.
#include "row_chunks.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#endif

namespace kelmora {

namespace {

std::atomic<bool> inForkedChild{false};

#if defined(_OPENMP) && !defined(_WIN32)
// A child forked by parallel::mclapply inherits the OpenMP runtime's state
// but not its threads, and a parallel region there may wait for threads
// that do not exist. The child computes on its own thread instead. This
// holds whichever library's parallel region (this one's, or mgcv's) made
// the parent's threads, for every fork after the handler was registered;
// a child forked before this library was loaded, which loads it itself,
// goes unnoticed.
void markForkedChild() { inForkedChild.store(true); }
std::atomic<bool> forkHandlerRegistered{false};
#endif

}  // namespace

void registerForkGuard() {
#if defined(_OPENMP) && !defined(_WIN32)
  if (!forkHandlerRegistered.exchange(true))
    pthread_atfork(nullptr, nullptr, &markForkedChild);
#endif
}

int usableThreads(int requested) {
#if defined(_OPENMP)
  if (requested <= 1) return 1;
  // Also registered here, for the kernels called without the library's
  // initialisation (a fuzzer, a benchmark).
  registerForkGuard();
  if (inForkedChild.load()) return 1;
  // A call may ask for up to 1024 threads; each costs a stack, and the
  // runtime ends the process when it cannot create one, so no call runs
  // more threads than there are logical CPUs to run them on.
  return std::max(1, std::min(requested, omp_get_num_procs()));
#else
  (void)requested;
  return 1;
#endif
}

std::int64_t monotonicMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void pauseMicros(std::int64_t micros) {
  timespec pause;
  pause.tv_sec = static_cast<time_t>(micros / 1000000);
  pause.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
  nanosleep(&pause, nullptr);
}

}  // namespace kelmora
