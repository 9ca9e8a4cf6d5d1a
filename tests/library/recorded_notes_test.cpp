/*
 * Tests the recorded-notes store through its free functions: recorded_notes_note adds or updates a
 * note, first and next walk the notes in key order, and find and count look at what is stored. The
 * fixture empties the store after every test and checks the count is back to zero, so no test sees
 * another's notes.
 */
#include "library/recorded_notes.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"

namespace {

class recorded_notes_fixture : public testing::Test {
protected:
  void TearDown() override {
    recorded_notes_clear();
    EXPECT_EQ(recorded_notes_count(), 0u);
  }
  static std::vector<uint64_t> keys() {
    std::vector<uint64_t> v;
    // Walks from first through next until null, so the vector shows the store's own order.
    for (const recorded_note* n = recorded_notes_first(); n; n = recorded_notes_next(n)) v.push_back(n->key);
    return v;
  }
};

TEST_F(recorded_notes_fixture, notes_are_kept_in_unsigned_key_order) {
  // Read as signed, 0xFFFFFFFFFFFFFFF0 would be negative and sort first; compared unsigned it must
  // come last.
  uint64_t added[] = {50, 0xFFFFFFFFFFFFFFF0ULL, 7, 51, 1};
  for (uint64_t key : added) ASSERT_NE(recorded_notes_note(key, "P", recorded_kind::recorded), nullptr);
  EXPECT_EQ(keys(), (std::vector<uint64_t>{1, 7, 50, 51, 0xFFFFFFFFFFFFFFF0ULL}));
  EXPECT_EQ(recorded_notes_calls(), 5u);
  // notes added after a walk join the order
  ASSERT_NE(recorded_notes_note(0, "P", recorded_kind::recorded), nullptr);
  ASSERT_NE(recorded_notes_note(52, "P", recorded_kind::recorded), nullptr);
  EXPECT_EQ(keys(), (std::vector<uint64_t>{0, 1, 7, 50, 51, 52, 0xFFFFFFFFFFFFFFF0ULL}));
}

TEST_F(recorded_notes_fixture, many_notes_come_out_sorted) {
  // A xorshift generator with a fixed seed yields the same 1000 keys on every run, and the size
  // checks below expect no duplicates among them.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 1000; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ASSERT_NE(recorded_notes_note(x, "P", recorded_kind::recorded), nullptr);
  }
  std::vector<uint64_t> v = keys();
  EXPECT_EQ(v.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(recorded_notes_count(), 1000u);
}

TEST_F(recorded_notes_fixture, a_known_programme_only_changes_its_kind) {
  ASSERT_NE(recorded_notes_note(9, "EP9", recorded_kind::recorded), nullptr);
  // A null ProgramID is accepted only because key 9 already exists; the stored ID stays "EP9", the
  // count stays 1 and the call still counts.
  const recorded_note* note = recorded_notes_note(9, nullptr, recorded_kind::deleted_keep);
  ASSERT_NE(note, nullptr) << "no ProgramID needed for an update";
  EXPECT_EQ(note->kind, recorded_kind::deleted_keep);
  EXPECT_STREQ(note->program_id, "EP9");
  EXPECT_EQ(recorded_notes_count(), 1u);
  EXPECT_EQ(recorded_notes_calls(), 2u);
}

TEST_F(recorded_notes_fixture, new_notes_need_a_program_id_and_long_ones_are_cut) {
  EXPECT_EQ(recorded_notes_note(3, nullptr, recorded_kind::recorded), nullptr);
  EXPECT_EQ(recorded_notes_find(3), nullptr);
  const recorded_note* note = recorded_notes_note(4, "EP0123456789012345678901", recorded_kind::deleted_rerecord);
  ASSERT_NE(note, nullptr);
  // The 24-character ID is kept as its first 19 characters.
  EXPECT_EQ(std::string(note->program_id), "EP01234567890123456");
  EXPECT_EQ(recorded_notes_find(4), note);
  EXPECT_EQ(note->kind, recorded_kind::deleted_rerecord);
}

} // namespace
