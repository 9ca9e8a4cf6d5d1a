/*
 * Exercises the tracked allocator: rounding of sizes to four bytes, zeroed and 16-byte-aligned
 * blocks, refusal of sizes that cannot be allocated, double free and realloc, and memory_report's
 * lines as read back from the system log ring. The report tests share the global `reader` and the
 * `logged` list. memory_set_ignore is called before each test allocates, so a report lists only
 * the blocks allocated after it.
 */
#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/log.h"

namespace {

// The report's lines as logged, without their time stamps.
std::vector<std::string> logged;
// Created on first use and kept for the whole run. It is itself a tracked block, which is why
// report_after reads the log before marking blocks ignored.
log_reader* reader = nullptr;

// Collect what memory_report logged since the last call.
void collect_log() {
  world_lock_acquire();
  if (!reader) {
    // A new reader skips the lines already held, so `logged` gets only lines written after the
    // first call.
    reader = log_reader_create(log_system_ring());
    while (log_reader_peek(reader)) log_reader_advance(reader);
  }
  while (const char* line = log_reader_peek(reader)) {
    // "YYYYMMDD-HH:MM:SS " comes first
    logged.push_back(strlen(line) > 18 ? line + 18 : line);
    log_reader_advance(reader);
  }
  world_lock_release();
}

// Allocates blocks and frees whatever is left at the end of a test.
struct blocks {
  std::vector<void*> live;
  void* add(size_t size, uint8_t package, uint8_t type) {
    void* p = tracked_alloc(size, package, type);
    if (p) live.push_back(p);
    return p;
  }
  ~blocks() {
    for (void* p : live) tracked_free(p);
  }
};

// Starts every report test from a registry whose older blocks are all ignored.
std::vector<std::string> report_after(void (*allocate)(blocks&), blocks& held) {
  collect_log(); // the reader and the lines logged so far are blocks too
  // Marking after the log has been read also ignores the reader and the ring lines made so far.
  // `logged` is cleared afterwards, so the result holds only the report's own lines.
  memory_set_ignore();
  allocate(held);
  logged.clear();
  memory_report();
  collect_log();
  return logged;
}

TEST(TrackedAlloc, SizesRoundUpToFourBytes) {
  struct {
    size_t size;
    uint64_t counted;
  } const cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {13, 16}, {1000, 1000}, {1001, 1004}};
  // Counted sizes are the request rounded up to a multiple of four. For example, 1 and 3 count 4,
  // 13 counts 16 and 1001 counts 1004, while 0 counts nothing yet still returns a block.
  for (const auto& c : cases) {
    uint64_t before = memory_total();
    uint64_t blocks_before = memory_block_count();
    auto* p = static_cast<unsigned char*>(tracked_alloc(c.size, pkg::infra, 1));
    ASSERT_NE(p, nullptr) << "size " << c.size;
    EXPECT_EQ(memory_total() - before, c.counted) << "size " << c.size;
    EXPECT_EQ(memory_block_count() - blocks_before, 1u) << "size " << c.size;
    // Every block must be 16-byte aligned and zeroed up to its counted size, padding included.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << "size " << c.size;
    for (size_t i = 0; i < c.counted; i++) ASSERT_EQ(p[i], 0) << "size " << c.size << " byte " << i;
    tracked_free(p);
    EXPECT_EQ(memory_total(), before) << "size " << c.size;
    EXPECT_EQ(memory_block_count(), blocks_before) << "size " << c.size;
  }
}

TEST(TrackedAlloc, ImpossibleSizesFailWithoutCounting) {
  // SIZE_MAX - 8 once wrapped around to a tiny block with a huge recorded size.
  const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 40, SIZE_MAX / 2};
  for (size_t size : sizes) {
    uint64_t before = memory_total();
    EXPECT_EQ(tracked_alloc(size, pkg::infra, 1), nullptr) << size;
    // Both allocation calls must refuse these sizes without changing the total.
    EXPECT_EQ(tracked_alloc_raw(size, pkg::infra, 1), nullptr) << size;
    EXPECT_EQ(memory_total(), before) << size;
  }
}

TEST(TrackedFree, SecondFreeChangesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The magic check reads the released header, which AddressSanitizer and
  // ThreadSanitizer rightly report; the plain build covers this behaviour.
  GTEST_SKIP() << "reads freed memory by design";
#endif
  // `keep` stays live across the double free. Its validity at the end shows that the second free
  // disturbed no other block.
  void* keep = tracked_alloc(40, pkg::infra, 2);
  void* p = tracked_alloc(24, pkg::infra, 2);
  ASSERT_TRUE(tracked_is_valid(p));
  uint64_t total = memory_total();
  uint64_t count = memory_block_count();
  tracked_free(p);
  EXPECT_FALSE(tracked_is_valid(p));
  EXPECT_EQ(memory_total(), total - 24);
  EXPECT_EQ(memory_block_count(), count - 1);
  tracked_free(p);
  EXPECT_EQ(memory_total(), total - 24);
  EXPECT_EQ(memory_block_count(), count - 1);
  EXPECT_TRUE(tracked_is_valid(keep));
  tracked_free(keep);
}

TEST(TrackedFree, NullIsAllowed) {
  uint64_t total = memory_total();
  tracked_free(nullptr);
  EXPECT_EQ(memory_total(), total);
  EXPECT_FALSE(tracked_is_valid(nullptr));
}

TEST(TrackedRealloc, GrowKeepsContentsAndRecountsTotal) {
  auto* p = static_cast<char*>(tracked_alloc(6, pkg::infra, 1));
  ASSERT_NE(p, nullptr);
  memcpy(p, "abcde", 6);
  uint64_t before = memory_total();
  auto* q = static_cast<char*>(tracked_realloc(p, 4001, pkg::infra, 1));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "abcde");
  // The 6-byte block was counted as 8. Growing to 4001 counts 4004, and shrinking to 3 counts 4.
  EXPECT_EQ(memory_total(), before - 8 + 4004);
  auto* r = static_cast<char*>(tracked_realloc(q, 3, pkg::infra, 1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(memcmp(r, "abc", 3), 0);
  EXPECT_EQ(memory_total(), before - 8 + 4);
  tracked_free(r);
  EXPECT_EQ(memory_total(), before - 8);
}

TEST(TrackedRealloc, NullBehavesAsAllocation) {
  uint64_t before = memory_total();
  void* p = tracked_realloc(nullptr, 10, pkg::infra, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(tracked_is_valid(p));
  // 10 bytes round up to 12.
  EXPECT_EQ(memory_total(), before + 12);
  tracked_free(p);
}

TEST(TrackedRealloc, FailureLeavesBlockAndTotalUnchanged) {
  // SIZE_MAX / 2 is refused by the system allocator; SIZE_MAX - 8 would wrap
  // around when the header is added.
  const size_t sizes[] = {SIZE_MAX / 2, SIZE_MAX - 8, SIZE_MAX};
  for (size_t size : sizes) {
    auto* p = static_cast<char*>(tracked_alloc(16, pkg::infra, 1));
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789abcde", 16);
    uint64_t total = memory_total();
    uint64_t count = memory_block_count();
    EXPECT_EQ(tracked_realloc(p, size, pkg::infra, 1), nullptr) << size;
    EXPECT_EQ(memory_total(), total) << size;
    EXPECT_EQ(memory_block_count(), count) << size;
    // A failed realloc leaves the old block valid with its contents, and the total and count
    // unchanged.
    EXPECT_TRUE(tracked_is_valid(p)) << size;
    EXPECT_STREQ(p, "0123456789abcde") << size;
    tracked_free(p);
    EXPECT_EQ(memory_total(), total - 16) << size;
  }
}

TEST(TrackedRealloc, BlockKeepsItsTagsAndIgnoreMark) {
  blocks held;
  auto lines = report_after(
      [](blocks& b) {
        void* p = b.add(8, 201, 7);
        void* q = tracked_realloc(p, 64, 100, 100); // tags of the call are not used
        ASSERT_NE(q, nullptr);
        // The block may have moved, so `held` must free the new pointer.
        b.live[0] = q;
      },
      held);
  // The report carries the tags given at allocation, 201 and 7, not those passed to realloc.
  EXPECT_EQ(lines, std::vector<std::string>{"Memory: pkg 201 type 7 count 1"});

  memory_set_ignore();
  // The ignore mark set just before must stay with the block through a realloc to 100000 bytes, so
  // the report afterwards is empty.
  void* moved = tracked_realloc(held.live[0], 100000, 201, 7);
  ASSERT_NE(moved, nullptr);
  held.live[0] = moved;
  collect_log();
  logged.clear();
  memory_report();
  collect_log();
  EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST(TrackedStrdup, CopiesTextWithItsTerminator) {
  uint64_t before = memory_total();
  char* copy = tracked_strdup("seven!!", pkg::dvr, 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "seven!!");
  // Seven characters and the terminator make 8 bytes, already a multiple of four.
  EXPECT_EQ(memory_total(), before + 8);
  tracked_free(copy);
}

TEST(MemoryReport, NothingNewLogsNothing) {
  blocks held;
  held.add(10, 128, 1);
  // The block in `held` was allocated before memory_set_ignore, so the report has nothing to list.
  auto lines = report_after([](blocks&) {}, held);
  EXPECT_TRUE(lines.empty());
}

TEST(MemoryReport, FourPackagesByCountTiesLowerFirstTypesAscending) {
  blocks held;
  auto lines = report_after(
      [](blocks& b) {
        // Even i (0, 2, 4) gives type 9 and odd i gives type 8, which makes 3 and 2 blocks.
        for (int i = 0; i < 5; i++) b.add(4, 20, uint8_t(9 - i % 2)); // 20: 3x type 9, 2x type 8
        for (int i = 0; i < 3; i++) b.add(4, 10, 4);
        for (int i = 0; i < 3; i++) b.add(4, 5, uint8_t(200 + i));
        for (int i = 0; i < 2; i++) b.add(4, 40, 0);
        b.add(4, 30, 1); // fifth package: never reported
      },
      held);
  // Package 20 has 5 blocks, 5 and 10 have 3 each, 40 has 2 and 30 only 1, so 30 is left out. The
  // tie puts 5 before 10, and each package lists its types in ascending order.
  const std::vector<std::string> expected = {
      "Memory: pkg 20 type 8 count 2",  "Memory: pkg 20 type 9 count 3",   "Memory: pkg 5 type 200 count 1",
      "Memory: pkg 5 type 201 count 1", "Memory: pkg 5 type 202 count 1",  "Memory: pkg 10 type 4 count 3",
      "Memory: pkg 40 type 0 count 2",
  };
  EXPECT_EQ(lines, expected);
}

TEST(MemoryReport, FreedBlocksLeaveTheReport) {
  blocks held;
  auto lines = report_after(
      [](blocks& b) {
        b.add(4, 77, 1);
        void* gone = tracked_alloc(4, 77, 2);
        tracked_free(gone);
      },
      held);
  EXPECT_EQ(lines, std::vector<std::string>{"Memory: pkg 77 type 1 count 1"});
}

TEST(MemoryReport, CountsStopAt65535) {
  blocks held;
  held.live.reserve(70000);
  auto lines = report_after(
      [](blocks& b) {
        // The count for type 3 stops at 65535 with 70000 blocks, while type 4 beside it still
        // counts 1.
        for (int i = 0; i < 70000; i++) b.add(1, 99, 3);
        b.add(1, 99, 4);
      },
      held);
  const std::vector<std::string> expected = {"Memory: pkg 99 type 3 count 65535", "Memory: pkg 99 type 4 count 1"};
  EXPECT_EQ(lines, expected);
}

} // namespace
