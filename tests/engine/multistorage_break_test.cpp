// The answer reader at its bound: an answer whose string closes on the last
// byte allowed is read, one byte more is no answer, whole or a byte at a time.
#include "engine/multistorage_vote.h"

#include <string>

#include <gtest/gtest.h>

namespace {

multistorage_read read_whole(const std::string& body, multistorage_answer_reader* r) {
  multistorage_answer_reset(r);
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  return multistorage_answer_feed(r, bytes, bytes + body.size());
}

multistorage_read read_bytewise(const std::string& body, multistorage_answer_reader* r) {
  multistorage_answer_reset(r);
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  multistorage_read result = multistorage_read::more;
  for (size_t i = 0; i < body.size() && result == multistorage_read::more; i++)
    result = multistorage_answer_feed(r, bytes + i, bytes + i + 1);
  return result;
}

TEST(multistorage_break, an_answer_closing_on_the_last_byte_allowed_is_read) {
  const std::string word = "\"vote-mine\"";
  struct {
    const char* why;
    size_t padding;  // white space before the word
    multistorage_read expected;
  } cases[] = {
      {"closes on byte 256", multistorage_answer_max - word.size(), multistorage_read::word},
      {"closes on byte 257", multistorage_answer_max - word.size() + 1, multistorage_read::none},
  };
  for (const auto& c : cases) {
    std::string body = std::string(c.padding, ' ') + word + " trailing bytes never read";
    multistorage_answer_reader whole, bytewise;
    EXPECT_EQ(read_whole(body, &whole), c.expected) << c.why;
    EXPECT_EQ(read_bytewise(body, &bytewise), c.expected) << c.why << " (a byte at a time)";
    if (c.expected == multistorage_read::word) {
      EXPECT_STREQ(whole.word, "vote-mine") << c.why;
      EXPECT_STREQ(bytewise.word, "vote-mine") << c.why << " (a byte at a time)";
    }
  }
}

} // namespace
