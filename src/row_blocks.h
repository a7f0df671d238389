// The layout both filter kernels share: rows of the result are gathered in a
// block of scratch, row-major, then written out column by column, so that
// both the sums of one row and the writes of one column stay contiguous.
#ifndef KELMORA_ROW_BLOCKS_H
#define KELMORA_ROW_BLOCKS_H

#include <algorithm>
#include <cstdint>

namespace kelmora {

// Result rows gathered in one block.
constexpr std::int64_t kBlockRows = 64;

// Doubles of scratch a filter kernel needs: a row-major table of rows + 1
// rows (the basis, or its tail sums, and one row of zeros), then one block
// for each thread.
inline std::int64_t filterScratchSize(std::int64_t rows, std::int64_t cols,
                                      int threads) {
  return (rows + 1) * cols + threads * kBlockRows * cols;
}

// For consecutive blocks of at most kBlockRows of the result rows first ..
// first + count - 1 (of pointCount in all), clears `block`, calls
// fillRows(blockFirst, blockSize) to add into row b of the block (at block
// + b * cols) the entries of result row blockFirst + b, then copies the
// block into the column-major `result`. progress(entries) is told of each
// block's entries before it is filled (see ChunkProgress); once it returns
// false no further block is filled.
template <class Progress, class FillRows>
inline void forEachRowBlock(std::int64_t first, std::int64_t count,
                            std::int64_t pointCount, std::int64_t cols,
                            double* block, double* result, Progress&& progress,
                            FillRows&& fillRows) {
  const std::int64_t end = first + count;
  for (std::int64_t blockFirst = first; blockFirst < end;
       blockFirst += kBlockRows) {
    const std::int64_t blockSize = std::min(kBlockRows, end - blockFirst);
    if (!progress(blockSize * cols)) return;
    std::fill(block, block + blockSize * cols, 0.0);
    fillRows(blockFirst, blockSize);
    for (std::int64_t c = 0; c < cols; ++c)
      for (std::int64_t b = 0; b < blockSize; ++b)
        result[blockFirst + b + pointCount * c] = block[b * cols + c];
  }
}

}  // namespace kelmora

#endif
