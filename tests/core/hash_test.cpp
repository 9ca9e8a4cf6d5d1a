/*
 * Tests the intrusive chained hash table. Entries carry their own next link and key, hash_insert
 * writes the key into the entry, and the bucket is the key masked by a power-of-two size minus
 * one. hash_fixture gives each test an 8-bucket table, so mask 7, and frees it afterwards. The
 * tests cover duplicate keys, replacement within a chain, the bucket-by-bucket walk of hash_next,
 * and bulk removal that hands entries to a caller's function.
 */
#include "core/hash.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The table links entries through next and writes key; number is only payload for the tests.
struct channel {
  channel* next;
  uint64_t key;
  int number;
};

class hash_fixture : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(hash_init(&table, 8)); }
  void TearDown() override { hash_free(&table); }
  hash_table<channel> table;
};

TEST(hash, init_and_free) {
  hash_table<channel> t;
  // A default-constructed table is uninitialised, and find on it returns nullptr.
  EXPECT_FALSE(hash_is_initialised(&t));
  EXPECT_EQ(hash_find(&t, 5), nullptr);
  EXPECT_FALSE(hash_init(&t, 12)) << "bucket counts are powers of two";
  uint64_t blocks = memory_block_count();
  // 1024 buckets give mask 1023 and exactly one tracked block, which hash_free releases while
  // resetting mask to 0.
  ASSERT_TRUE(hash_init(&t, 1024));
  EXPECT_TRUE(hash_is_initialised(&t));
  EXPECT_EQ(t.mask, 1023u);
  EXPECT_EQ(memory_block_count(), blocks + 1);
  hash_free(&t);
  EXPECT_FALSE(hash_is_initialised(&t));
  EXPECT_EQ(t.mask, 0u);
  EXPECT_EQ(memory_block_count(), blocks);
}

TEST_F(hash_fixture, insert_find_remove) {
  channel a{nullptr, 0, 1}, b{nullptr, 0, 2}, c{nullptr, 0, 3};
  EXPECT_TRUE(hash_insert(&table, &a, 3));
  // 11 & 7 = 3 and 3 & 7 = 3, so b chains behind a.
  EXPECT_TRUE(hash_insert(&table, &b, 11));  // same bucket as 3
  EXPECT_TRUE(hash_insert(&table, &c, key_of_text("5.1")));
  EXPECT_EQ(a.key, 3u);
  EXPECT_EQ(hash_count(&table), 3u);
  EXPECT_EQ(hash_find(&table, 3), &a);
  EXPECT_EQ(hash_find(&table, 11), &b);
  EXPECT_EQ(hash_find(&table, key_of_text("5.1")), &c);
  EXPECT_EQ(hash_find(&table, 19), nullptr);
  EXPECT_EQ(hash_remove(&table, 19), nullptr);
  EXPECT_EQ(hash_remove(&table, 3), &a);
  EXPECT_EQ(hash_find(&table, 3), nullptr);
  EXPECT_EQ(hash_find(&table, 11), &b) << "the chain survives removing its head";
  EXPECT_EQ(hash_count(&table), 2u);
}

TEST_F(hash_fixture, insert_of_present_key_changes_nothing) {
  // b gets key 77 beforehand, to show that a refused insert does not write the key.
  channel a{nullptr, 0, 1}, b{nullptr, 77, 2};
  ASSERT_TRUE(hash_insert(&table, &a, 42));
  EXPECT_FALSE(hash_insert(&table, &b, 42));
  EXPECT_EQ(b.key, 77u) << "the refused entry is not touched";
  EXPECT_EQ(hash_find(&table, 42), &a);
  EXPECT_EQ(hash_count(&table), 1u);
}

TEST_F(hash_fixture, replace) {
  channel a{nullptr, 0, 1}, b{nullptr, 0, 2}, tail{nullptr, 0, 3}, fresh{nullptr, 0, 4};
  ASSERT_TRUE(hash_insert(&table, &a, 5));
  // 13 & 7 = 5, the same bucket as key 5.
  ASSERT_TRUE(hash_insert(&table, &tail, 13));  // chained behind a
  // Returns the entry it displaced; b takes a's place in the chain. For an absent key, as with 6
  // below, it inserts and returns nullptr.
  EXPECT_EQ(hash_replace(&table, &b, 5), &a);
  EXPECT_EQ(hash_find(&table, 5), &b);
  EXPECT_EQ(hash_find(&table, 13), &tail) << "the replacement keeps the rest of the chain";
  EXPECT_EQ(hash_replace(&table, &fresh, 6), nullptr);
  EXPECT_EQ(hash_find(&table, 6), &fresh);
  EXPECT_EQ(hash_count(&table), 3u);
}

TEST_F(hash_fixture, next_visits_every_entry_once_bucket_by_bucket) {
  std::vector<channel> entries(20);
  for (int i = 0; i < 20; i++) {
    entries[i].number = i;
    // Keys 1, 6, 11 and so on up to 96: twenty entries over eight buckets, so chains form, and
    // keys rise with insertion order.
    ASSERT_TRUE(hash_insert(&table, &entries[i], uint64_t(i) * 5 + 1));
  }
  std::vector<uint64_t> order;
  // Starting key 0 (no entry has it) yields the first entry; passing the last entry's key yields
  // the next one.
  for (channel* e = hash_next(&table, 0); e; e = hash_next(&table, e->key)) {
    order.push_back(e->key);
    ASSERT_LE(order.size(), 20u) << "iteration does not end";
  }
  ASSERT_EQ(order.size(), 20u);
  EXPECT_EQ(std::set<uint64_t>(order.begin(), order.end()).size(), 20u);
  for (size_t i = 1; i < order.size(); i++) {
    // Buckets come in ascending index. Within one bucket, a smaller key here means it was inserted
    // earlier.
    EXPECT_LE(order[i - 1] & table.mask, order[i] & table.mask) << "bucket order";
    if ((order[i - 1] & table.mask) == (order[i] & table.mask)) {
      EXPECT_LT(order[i - 1], order[i]) << "chain order is insertion order";
    }
  }
  EXPECT_EQ(hash_next(&table, 999999), nullptr) << "unknown key";
}

TEST_F(hash_fixture, next_on_empty_table) { EXPECT_EQ(hash_next(&table, 0), nullptr); }

TEST_F(hash_fixture, remove_if_and_clear) {
  std::vector<channel> entries(10);
  for (int i = 0; i < 10; i++) {
    entries[i].number = i;
    ASSERT_TRUE(hash_insert(&table, &entries[i], uint64_t(i) + 100));
  }
  std::vector<int> removed;
  // The 3 is passed through to the predicate, and the second function receives each removed entry.
  // Numbers 0, 3, 6 and 9 go, so 4 are removed; keys are 100 + number, so 103 is gone and 104
  // stays.
  size_t n = hash_remove_if(
      &table, 3, [](channel* e, int divisor) { return e->number % divisor == 0; },
      [&](channel* e) { removed.push_back(e->number); });
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::set<int>(removed.begin(), removed.end()), (std::set<int>{0, 3, 6, 9}));
  EXPECT_EQ(hash_count(&table), 6u);
  EXPECT_EQ(hash_find(&table, 103), nullptr);
  EXPECT_EQ(hash_find(&table, 104), &entries[4]);
  std::vector<int> cleared;
  // Hands every entry over, and leaves the table empty but still initialised.
  hash_clear(&table, [&](channel* e) { cleared.push_back(e->number); });
  EXPECT_EQ(cleared.size(), 6u);
  EXPECT_EQ(hash_count(&table), 0u);
  EXPECT_EQ(hash_next(&table, 0), nullptr);
  EXPECT_TRUE(hash_is_initialised(&table));
}

TEST_F(hash_fixture, tracked_entries_can_be_cleared_with_tracked_free) {
  uint64_t blocks = memory_block_count();
  for (int i = 1; i <= 5; i++) {
    // Each tracked_new adds one block, and clearing with tracked_free brings the count back.
    auto* e = tracked_new<channel>(pkg::infra, 2);
    ASSERT_TRUE(hash_insert(&table, e, key_of_text(std::to_string(i).c_str())));
  }
  EXPECT_EQ(memory_block_count(), blocks + 5);
  hash_clear(&table, tracked_free);
  EXPECT_EQ(memory_block_count(), blocks);
}

} // namespace
