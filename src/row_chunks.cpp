// The thread count a kernel may use, and the guard for forked children.
#include "row_chunks.h"

#include <time.h>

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
// that do not exist. The child computes on its own thread instead.
void markForkedChild() { inForkedChild.store(true); }
std::atomic<bool> forkHandlerRegistered{false};
#endif

}  // namespace

int usableThreads(int requested) {
#if defined(_OPENMP)
  if (requested <= 1) return 1;
#if !defined(_WIN32)
  // Registered at the first threaded call, not when the library is loaded:
  // loading does nothing but register the routines.
  if (!forkHandlerRegistered.exchange(true))
    pthread_atfork(nullptr, nullptr, &markForkedChild);
#endif
  return inForkedChild.load() ? 1 : requested;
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
