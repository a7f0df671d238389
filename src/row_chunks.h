// Contiguous chunks of result rows shared out among threads. Both filter
// kernels carry a search state from row to row; each chunk rebuilds that
// state at its first row exactly as the one-thread pass has it there, and
// every entry is summed by one thread in its defining order, so the result
// is the same to the bit for every thread count and every split.
//
// Interrupts: only the calling thread (thread 0) asks the caller whether to
// stop, between blocks of rows and while it waits for the other threads; a
// shared flag then stops every thread at its next block. Nothing here calls
// R, and no thread ever leaves the parallel region early.
#ifndef KELMORA_ROW_CHUNKS_H
#define KELMORA_ROW_CHUNKS_H

#include <algorithm>
#include <atomic>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "row_blocks.h"

namespace kelmora {

// How a kernel may run: on up to `threads` threads, asking
// `interrupted(context)` from the calling thread now and then whether to
// give up (no question is asked when it is null).
struct ThreadControl {
  int threads = 1;
  bool (*interrupted)(void* context) = nullptr;
  void* context = nullptr;
};

// Several chunks per thread, handed out one at a time, so that a slow core
// takes fewer of them; no chunk is smaller than a block of rows.
constexpr std::int64_t kChunksPerThread = 8;
// Blocks of rows between two questions of the calling thread.
constexpr std::int64_t kBlocksPerPoll = 16;
// Pause of the calling thread, once out of chunks, between looks at whether
// the others have finished; it asks whether to stop every kWaitPollMicros.
constexpr std::int64_t kWaitSleepMicros = 100;
constexpr std::int64_t kWaitPollMicros = 20000;

// 1 in a child forked after this process used threads, where the OpenMP
// runtime's thread pool cannot be relied on; `requested` (at least 1)
// otherwise. Registers the fork handler at the first request for more than
// one thread.
int usableThreads(int requested);

// A monotonic clock in microseconds, and a pause of about `micros`. Plain
// functions rather than std::chrono templates, whose instances some
// compilers would export from the library.
std::int64_t monotonicMicros();
void pauseMicros(std::int64_t micros);

// One thread takes all rows as one chunk, so that a kernel whose input does
// not allow a chunk to rebuild the carried state runs on one thread as one
// pass.
inline std::int64_t rowChunkRows(std::int64_t rowCount, int threads) {
  if (threads <= 1) return std::max<std::int64_t>(rowCount, 1);
  const std::int64_t chunks = std::max(threads, 1) * kChunksPerThread;
  return std::max(kBlockRows, (rowCount + chunks - 1) / chunks);
}

// Threads a call over rowCount rows uses: never more than it has chunks.
inline int rowChunkThreads(std::int64_t rowCount, int threads) {
  threads = usableThreads(std::max(threads, 1));
  const std::int64_t chunkRows = rowChunkRows(rowCount, threads);
  const std::int64_t chunks = (rowCount + chunkRows - 1) / chunkRows;
  return static_cast<int>(std::max<std::int64_t>(
      1, std::min<std::int64_t>(threads, chunks)));
}

// Hands out the chunks of rows 0 .. rowCount - 1 to rowChunkThreads(rowCount,
// control.threads) threads. fillChunk(first, count, thread, proceed) fills
// rows first .. first + count - 1 on thread `thread` (0 .. threads - 1) and
// calls proceed() before each block of rows, stopping when it returns false.
// Returns false when the work was abandoned on the caller's request.
template <class FillChunk>
bool forEachRowChunk(std::int64_t rowCount, const ThreadControl& control,
                     FillChunk&& fillChunk) {
  const int threads = rowChunkThreads(rowCount, control.threads);
  // The layout is fixed by `threads` alone; no entry depends on it.
  const std::int64_t chunkRows = rowChunkRows(rowCount, threads);
  const std::int64_t chunkCount = (rowCount + chunkRows - 1) / chunkRows;
  std::atomic<bool> stopped{false};
  std::atomic<std::int64_t> nextChunk{0};
  std::atomic<std::int64_t> finishedChunks{0};
  const auto ask = [&]() {
    if (control.interrupted(control.context))
      stopped.store(true, std::memory_order_relaxed);
  };
  const auto work = [&](int thread) {
    const bool asks = thread == 0 && control.interrupted != nullptr;
    std::int64_t blocksSinceAsked = 0;
    const auto proceed = [&]() {
      if (asks && ++blocksSinceAsked >= kBlocksPerPoll) {
        blocksSinceAsked = 0;
        ask();
      }
      return !stopped.load(std::memory_order_relaxed);
    };
    while (!stopped.load(std::memory_order_relaxed)) {
      const std::int64_t chunk =
          nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunkCount) break;
      const std::int64_t first = chunk * chunkRows;
      fillChunk(first, std::min(chunkRows, rowCount - first), thread, proceed);
      finishedChunks.fetch_add(1, std::memory_order_release);
    }
    // The last chunks of the other threads can take long: the calling thread
    // goes on asking while it waits for them.
    std::int64_t lastAsked = asks && threads > 1 ? monotonicMicros() : 0;
    while (asks && threads > 1 && !stopped.load(std::memory_order_relaxed) &&
           finishedChunks.load(std::memory_order_acquire) < chunkCount) {
      pauseMicros(kWaitSleepMicros);
      const std::int64_t now = monotonicMicros();
      if (now - lastAsked >= kWaitPollMicros) {
        lastAsked = now;
        ask();
      }
    }
  };
  if (threads == 1) {
    work(0);
  } else {
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
    work(omp_get_thread_num());
#else
    work(0);
#endif
  }
  return !stopped.load();
}

}  // namespace kelmora

#endif
