#include "facility/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace ostrin {
namespace {

// Resident pages of the process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(Memory, FreedHeapBetweenLiveChunksGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator is not glibc's";
#endif
  // 32 MiB in chunks below the allocator's mmap threshold, so on the heap; one chunk in 16
  // stays, which keeps the heap from shrinking at its top.
  constexpr std::size_t kChunk = 8 * 1024, kCount = 4096, kMiB = 1024 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks;
  for (std::size_t i = 0; i < kCount; ++i) {
    chunks.push_back(std::make_unique<char[]>(kChunk));
    std::memset(chunks.back().get(), 1, kChunk);
  }
  for (std::size_t i = 0; i < kCount; ++i)
    if (i % 16 != 0) chunks[i].reset();
  const std::size_t before = resident_bytes();

  release_free_heap();
  const std::size_t after = resident_bytes();
  EXPECT_GT(before, after + 16 * kMiB)
      << "before " << before / kMiB << " MiB, after " << after / kMiB << " MiB";
  for (std::size_t i = 0; i < kCount; i += 16)
    EXPECT_EQ(chunks[i][kChunk - 1], 1);  // the chunks still in use kept their bytes
}

}  // namespace
}  // namespace ostrin
