/*
 * Tests the discovery JSON that discover_write puts into a buffer under the options and identity
 * set for each case. Each case resets the options, appends StorageID and RecordStreamsMax as
 * given, reinitialises the identity and sets the record path, then compares the whole document.
 * The fixture resets the options and clears the record path around every test, so no case leaks
 * into the next test.
 */
#include "web/discover.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/guid.h"
#include "core/identity.h"
#include "../support/buffer_text.h"

namespace {

using test_support::buffer_text;

// A false return from discover_write fails the test, but the text is still returned so the
// comparison also shows what was written.
std::string document(const char* base_url) {
  buffer* b = buffer_create();
  EXPECT_TRUE(discover_write(b, base_url));
  std::string text = buffer_text(b);
  buffer_free(b);
  return text;
}

struct discover : ::testing::Test {
  void SetUp() override { options_reset(); }
  void TearDown() override {
    options_reset();
    // The tests set the record path through identity_set_record_path, so TearDown puts it back to
    // empty for whichever test runs next.
    identity_set_record_path("");
  }
};

TEST_F(discover, members_in_order) {
  const char* id = "1A2B3C4D-0001-0002-0304-05060708090A";
  // From the expected strings: a StorageID that does not parse as a GUID is left out just like a
  // missing one. RecordStreamsMax of 0 drops TotalSpace and FreeSpace. An empty record path gives
  // sizes of 0. A quote in the base URL is escaped in both BaseURL and StorageURL, and StorageURL
  // is the base URL with /recorded_files.json appended.
  struct {
    const char* storage_id;     // nullptr: none configured
    const char* streams_max;    // RecordStreamsMax
    const char* record_path;    // active record path
    const char* base_url;
    const char* expected;
  } cases[] = {
      {id, nullptr, "", "http://10.0.0.5:8080",
       "{\"FriendlyName\":\"Quillvane RECORD\",\"Version\":\"20250815\",\"BaseURL\":\"http://10.0.0.5:8080\","
       "\"StorageID\":\"1A2B3C4D-0001-0002-0304-05060708090A\","
       "\"StorageURL\":\"http://10.0.0.5:8080/recorded_files.json\",\"TotalSpace\":0,\"FreeSpace\":0}"},
      {nullptr, nullptr, "", "http://10.0.0.5",
       "{\"FriendlyName\":\"Quillvane RECORD\",\"Version\":\"20250815\",\"BaseURL\":\"http://10.0.0.5\","
       "\"StorageURL\":\"http://10.0.0.5/recorded_files.json\",\"TotalSpace\":0,\"FreeSpace\":0}"},
      {"not-a-guid", nullptr, "", "http://10.0.0.5",
       "{\"FriendlyName\":\"Quillvane RECORD\",\"Version\":\"20250815\",\"BaseURL\":\"http://10.0.0.5\","
       "\"StorageURL\":\"http://10.0.0.5/recorded_files.json\",\"TotalSpace\":0,\"FreeSpace\":0}"},
      {id, "0", "", "http://[::1]:5004",
       "{\"FriendlyName\":\"Quillvane RECORD\",\"Version\":\"20250815\",\"BaseURL\":\"http://[::1]:5004\","
       "\"StorageID\":\"1A2B3C4D-0001-0002-0304-05060708090A\","
       "\"StorageURL\":\"http://[::1]:5004/recorded_files.json\"}"},
      {nullptr, "0", "/nowhere/", "http://h\"x",
       "{\"FriendlyName\":\"Quillvane RECORD\",\"Version\":\"20250815\",\"BaseURL\":\"http://h\\\"x\","
       "\"StorageURL\":\"http://h\\\"x/recorded_files.json\"}"},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not once per case, so each case resets the options itself before
    // appending its own.
    options_reset();
    if (c.storage_id) {
      ASSERT_TRUE(option_append("StorageID", c.storage_id));
    }
    if (c.streams_max) {
      ASSERT_TRUE(option_append("RecordStreamsMax", c.streams_max));
    }
    // identity_init comes after the options are appended, so the case with a StorageID has it in
    // place when the identity is set up.
    identity_init();
    identity_set_record_path(c.record_path);
    EXPECT_EQ(document(c.base_url), c.expected) << c.base_url;
  }
}

// "/" always exists and has a nonzero size. The offsets 13 and 12 are the lengths of
// "\"TotalSpace\":" and "\"FreeSpace\":", so strtoull starts on the first digit.
TEST_F(discover, sizes_of_the_record_path) {
  identity_init();
  identity_set_record_path("/");
  std::string text = document("http://a");
  size_t at = text.find("\"TotalSpace\":");
  ASSERT_NE(at, std::string::npos);
  unsigned long long total = strtoull(text.c_str() + at + 13, nullptr, 10);
  at = text.find("\"FreeSpace\":");
  ASSERT_NE(at, std::string::npos);
  unsigned long long free = strtoull(text.c_str() + at + 12, nullptr, 10);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  // The number parsed last is followed only by the closing brace, so nothing was written after it.
  EXPECT_EQ(text.back(), '}');
}

}  // namespace
