#include "core/key.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(key, check_values) {
  struct {
    const char* text;
    uint64_t key;
  } cases[] = {
      {"123456789", 0x66A2364420E6C605ull},
      // the empty text leaves the starting value untouched
      {"", 0xFFFFFFFFFFFFFFFFull},
      // complement of the CRC-64/XZ value of "a" (0x330284772E652B05)
      {"a", ~0x330284772E652B05ull},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of_text(c.text), c.key) << '"' << c.text << '"';
}

TEST(key, update_chains_like_one_text) {
  const char* whole = "/mnt/record/News/Evening News 20250815-1800.mpg";
  uint64_t key = key_start;
  size_t length = strlen(whole);
  // every split point gives the key of the whole text
  for (size_t split = 0; split <= length; split++) {
    key = key_update(key_update(key_start, whole, split), whole + split, length - split);
    EXPECT_EQ(key, key_of_text(whole)) << "split at " << split;
  }
}

TEST(key, different_texts_differ) {
  EXPECT_NE(key_of_text("Channel 5.1"), key_of_text("Channel 5.2"));
  EXPECT_NE(key_of_text("ab"), key_of_text("ba"));
}

} // namespace
