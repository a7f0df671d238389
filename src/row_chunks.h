// Contiguous chunks of result rows shared out among threads. Both filter
// kernels carry a search state from row to row; each chunk rebuilds that
// state at its first row exactly as the one-thread pass has it there, and
// every entry is summed by one thread in its defining order, so the result
// is the same to the bit for every thread count and every split.
//
// Interrupts: every thread reports its work as it goes, inside long windows
// too; only the calling thread (thread 0) asks the caller whether to stop,
// by elapsed time, while it works and while it waits for the other threads.
// A shared flag then stops every thread at its next look. Nothing here calls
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
// Units of work (additions into an entry, or entries written) between two
// looks of a thread at its progress: about 0.1 ms of work, so that a look
// costs nothing measurable, and frequent enough that a single long window
// is no obstacle to an interrupt.
constexpr std::int64_t kWorkPerLook = std::int64_t{1} << 18;
// At a look, the calling thread asks whether to stop once this long has
// passed since it last asked; the other threads only read the shared flag.
constexpr std::int64_t kAskEveryMicros = 20000;
// Pause of the calling thread, once out of chunks, between looks at whether
// the others have finished.
constexpr std::int64_t kWaitSleepMicros = 100;

// 1 in a child forked after the fork handler was registered, where the
// OpenMP runtime's thread pool cannot be relied on; otherwise `requested` (at
// least 1) capped at the logical CPUs the process may run on, as more
// threads than that only cost memory and thread creation.
int usableThreads(int requested);

// Registers the fork handler behind usableThreads(). Called when the library
// is loaded: a child forked before the first threaded call would otherwise
// go unnoticed, when another library's OpenMP threads already exist in the
// parent. Reads nothing and changes no result.
void registerForkGuard();

// A monotonic clock in microseconds, and a pause of about `micros`. Plain
// functions rather than std::chrono templates, whose instances some
// compilers would export from the library.
std::int64_t monotonicMicros();
void pauseMicros(std::int64_t micros);

// Where one thread reports its work. progress(units) after `units` units of
// work returns false once the work is to be abandoned (it was interrupted),
// which a thread learns at its next look; between two looks it costs a
// subtraction and a comparison. Not copyable: each thread has its own.
class ChunkProgress {
 public:
  ChunkProgress(const ThreadControl& control, bool asks,
                std::atomic<bool>& stopped)
      : control_(control),
        asks_(asks),
        stopped_(stopped),
        lastAsked_(asks ? monotonicMicros() : 0) {}
  ChunkProgress(const ChunkProgress&) = delete;
  ChunkProgress& operator=(const ChunkProgress&) = delete;

  bool operator()(std::int64_t units) {
    left_ -= units;
    return left_ > 0 || look();
  }

  // Looks now: the calling thread asks the caller whether to stop if its
  // last question is kAskEveryMicros old; every thread reads the shared
  // flag. Returns false once the work is to be abandoned, and from then on
  // every report looks again, so that it keeps returning false: the loops
  // that called it, over blocks and chunks, stop at their next report.
  bool look() {
    if (asks_ && !stopped_.load(std::memory_order_relaxed)) {
      const std::int64_t now = monotonicMicros();
      if (now - lastAsked_ >= kAskEveryMicros) {
        lastAsked_ = now;
        if (control_.interrupted(control_.context))
          stopped_.store(true, std::memory_order_relaxed);
      }
    }
    if (stopped_.load(std::memory_order_relaxed)) {
      left_ = 0;
      return false;
    }
    left_ = kWorkPerLook;
    return true;
  }

 private:
  const ThreadControl& control_;
  const bool asks_;
  std::atomic<bool>& stopped_;
  std::int64_t lastAsked_;
  std::int64_t left_ = kWorkPerLook;
};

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
// control.threads) threads. fillChunk(first, count, thread, progress) fills
// rows first .. first + count - 1 on thread `thread` (0 .. threads - 1),
// reporting its work to `progress` (a ChunkProgress&) and stopping as soon
// as it returns false. Returns false when the work was abandoned on the
// caller's request; the result is then incomplete.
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
  const auto work = [&](int thread) {
    const bool asks = thread == 0 && control.interrupted != nullptr;
    ChunkProgress progress(control, asks, stopped);
    while (!stopped.load(std::memory_order_relaxed)) {
      const std::int64_t chunk =
          nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunkCount) break;
      const std::int64_t first = chunk * chunkRows;
      fillChunk(first, std::min(chunkRows, rowCount - first), thread,
                progress);
      finishedChunks.fetch_add(1, std::memory_order_release);
    }
    // The last chunks of the other threads can take long: the calling thread
    // goes on asking while it waits for them.
    while (asks && threads > 1 && !stopped.load(std::memory_order_relaxed) &&
           finishedChunks.load(std::memory_order_acquire) < chunkCount) {
      pauseMicros(kWaitSleepMicros);
      progress.look();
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
