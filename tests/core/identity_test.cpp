// Identity record: fixed names, limits from the options, the storage ID and
// the system string built from them.
#include "core/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"

namespace {

// data() gives mutable char pointers into strings that outlive the call. The first word is the
// program name.
void command_line(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  options_parse_command_line(int(argv.size()), argv.data());
}

// The third case shows out-of-range or malformed values (port 65536, 129 streams, "abc", a short
// StorageID) falling back to port 0, 16 streams and no ID. The fourth shows 0, 128 and 65535
// accepted. 0x20 is read as hex, giving 32, and a valid storage ID is appended to the system
// string in uppercase.
TEST(Identity, FilledFromOptions) {
  struct {
    std::vector<std::string> argv;
    uint16_t port;
    uint32_t record_max;
    uint32_t playback_max;
    bool id_valid;
    const char* system;
  } cases[] = {
      {{"qv"}, 0, 16, 16, false, "Quillvane RECORD 20250815 Linux"},
      {{"qv", "Port=5004", "RecordStreamsMax=4", "PlaybackStreamsMax=0x20",
        "StorageID=0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"},
       5004, 4, 32, true, "Quillvane RECORD 20250815 Linux 0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"},
      {{"qv", "Port=65536", "RecordStreamsMax=129", "PlaybackStreamsMax=abc", "StorageID=0A1B2C3D"},
       0, 16, 16, false, "Quillvane RECORD 20250815 Linux"},
      {{"qv", "Port=65535", "RecordStreamsMax=0", "PlaybackStreamsMax=128"},
       65535, 0, 128, false, "Quillvane RECORD 20250815 Linux"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.system);
    // Clears the previous case's options before parsing.
    options_reset();
    command_line(c.argv);
    // With no valid ID, identity_init must zero these stale bytes rather than rely on zeroed
    // static storage.
    memset(&identity.storage_id, 0x55, sizeof(identity.storage_id)); // stale contents
    identity_init();
    EXPECT_EQ(identity.port, c.port);
    EXPECT_EQ(identity.record_streams_max, c.record_max);
    EXPECT_EQ(identity.playback_streams_max, c.playback_max);
    EXPECT_EQ(identity.storage_id_valid, c.id_valid);
    EXPECT_EQ(guid_is_zero(&identity.storage_id), !c.id_valid);
    EXPECT_STREQ(identity.system, c.system);
  }
  options_reset();
}

TEST(Identity, FixedNames) {
  options_reset();
  identity_init();
  EXPECT_STREQ(identity.maker_name, "Orvellstone");
  EXPECT_STREQ(identity.short_prefix, "qvrn");
  EXPECT_STREQ(identity.product_family, "Quillvane");
  EXPECT_STREQ(identity.dms_name, "Quillvane DMS");
  EXPECT_STREQ(identity.friendly_name, "Quillvane RECORD");
  EXPECT_STREQ(identity.version, "20250815");
  ASSERT_NE(identity.maker_url, nullptr);
  EXPECT_EQ(strncmp(identity.maker_url, "https://", 8), 0);
  ASSERT_NE(identity.copyright, nullptr);
  EXPECT_GT(strlen(identity.copyright), 0u);
  // The record path stays empty until it is set.
  EXPECT_EQ(identity.record_path[0], 0);
}

TEST(Identity, StartUpChanges) {
  options_reset();
  identity_init();
  identity_set_port(41234);
  EXPECT_EQ(identity.port, 41234);
  identity_set_record_path("/mnt/tv/");
  EXPECT_STREQ(identity.record_path, "/mnt/tv/");
  // 401 characters are cut to identity_record_path_size - 1, leaving room for the terminator.
  std::string long_path = "/" + std::string(400, 'p');
  identity_set_record_path(long_path.c_str());
  EXPECT_EQ(strlen(identity.record_path), identity_record_path_size - 1);
  EXPECT_EQ(identity.record_streams_max, 16u);
  // Drops the record stream limit from its default of 16 to 0.
  identity_disable_recording();
  EXPECT_EQ(identity.record_streams_max, 0u);
}

} // namespace
