/*
 * Tests name cleaning and recording path building. recording_name_clean removes characters from a
 * buffer in place and returns the new length. recording_folder_name picks a folder from a dict's
 * Category and Title entries. The path functions join a record root, that folder and an optional
 * file name into a caller buffer bounded by a start and an end pointer, and create the folder only
 * when asked. Each path test gets a fresh directory under /tmp, removed in TearDown, and the last
 * test sets the active record path through identity_set_record_path and resets it to empty.
 */
#include "library/recording_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/identity.h"

namespace {

// Runs the in-place cleaner on a private copy and checks that the returned length equals the
// length up to the first NUL. A cleaner that shortens the text must therefore also terminate it at
// the new end.
std::string clean(std::string text) {
  std::string copy = text;
  size_t length = recording_name_clean(copy.data());
  std::string result(copy.c_str());
  EXPECT_EQ(length, result.size()) << "returned length of \"" << text << "\"";
  return result;
}

// Removal and trimming together: " ..A:B?. " loses ':' and '?' and the dots and spaces at both
// ends, leaving "AB".
TEST(recording_name, clean_drops_leading_and_trailing_dots_and_spaces) {
  EXPECT_EQ(clean(" ..A:B?. "), "AB");
}

// Empty and all-dot or all-space inputs clean to nothing. Bytes below 0x20 and the nine listed
// characters are dropped. Valid UTF-8 sequences of 2 to 4 bytes are kept whole, while stray,
// overlong, surrogate, out-of-range or truncated sequences are removed entirely. ". ? .x" shows
// trimming works on the text left after removal: dropping '?' leaves ". .x", whose leading dots
// and spaces go.
TEST(recording_name, clean_table) {
  struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"News", "News"},
      {"", ""},
      {"...", ""},
      {" . . ", ""},
      {"a.b c", "a.b c"},                        // inner dots and spaces stay
      {"Who? What: When*", "Who What When"},
      {"a\"b*c/d:e<f>g?h\\i|j", "abcdefghij"},  // all nine forbidden characters
      {"tab\there\nnewline", "tabherenewline"},   // control characters dropped
      {"\x7f" "del", "\x7f" "del"},               // U+007F is not below U+0020
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},              // 2-byte sequence kept
      {"\xe2\x80\xa6" "dots", "\xe2\x80\xa6" "dots"},  // U+2026 is significant
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},  // CJK
      {"\xf0\x9f\x93\xba TV", "\xf0\x9f\x93\xba TV"},           // 4-byte sequence kept
      {" \xc2\xa0x", "\xc2\xa0x"},          // no-break space is significant
      {"a\xff" "b", "ab"},                  // invalid byte dropped
      {"a\x80" "b", "ab"},                  // stray continuation byte dropped
      {"a\xc3", "a"},                       // sequence cut by the end
      {"a\xc0\xaf" "b", "ab"},              // overlong '/' never becomes a slash
      {"a\xe0\x80\xaf" "b", "ab"},          // 3-byte overlong
      {"a\xed\xa0\x80" "b", "ab"},          // surrogate
      {"a\xf4\x90\x80\x80" "b", "ab"},      // above U+10FFFF
      {"x\xe2\x80" "y", "xy"},              // 3-byte sequence missing a byte
      {"..\xc3\xa9..", "\xc3\xa9"},
      {"A / B", "A  B"},
      {". ? .x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.input), c.expected) << "input \"" << c.input << "\"";
}

// Only the exact lowercase categories live, movie and sport map to fixed folders. Any other
// category, or none, falls back to the title, and with no title the folder is "Other".
TEST(recording_name, folder_name_by_category) {
  struct {
    const char* category;
    const char* title;
    const char* expected;
  } cases[] = {
      {"live", "Channel 5", "Live TV"},
      {"movie", "Film", "Movies"},
      {"sport", "Match", "Sporting Events"},
      {"Sport", "Match", "Match"},  // exact comparison
      {"series", "Show", "Show"},
      {nullptr, "Show", "Show"},
      {nullptr, nullptr, "Other"},
      {"news", nullptr, "Other"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty dict and clears it at the end, so entries never carry over
    // between cases.
    dict d = {};
    if (c.category) {
      ASSERT_TRUE(dict_set_string(&d, "Category", c.category));
    }
    if (c.title) {
      ASSERT_TRUE(dict_set_string(&d, "Title", c.title));
    }
    EXPECT_STREQ(recording_folder_name(&d), c.expected) << (c.category ? c.category : "(none)");
    dict_clear(&d);
  }
}

// Root ends in a slash because expected paths are built as root plus folder. Each call is given
// out and out + sizeof out as the bounds of the buffer it may write.
class recording_path_fixture : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/qv-name-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = std::string(pattern) + "/";
  }
  void TearDown() override {
    dict_clear(&metadata);
    // Root is quoted for the shell; the directory and everything the test created in it are
    // removed.
    std::string command = "rm -rf '" + root + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  static bool is_directory(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
  }
  std::string root;
  dict metadata = {};
  char out[recording_path_size];
};

// " What? Now: " cleans to "What Now", and the folder path ends with a slash. The directory exists
// only after a call with the create flag true, and a second create call on the existing folder
// still succeeds.
TEST_F(recording_path_fixture, folder_path_is_cleaned_and_created_on_request) {
  ASSERT_TRUE(dict_set_string(&metadata, "Title", " What? Now: "));
  ASSERT_TRUE(recording_folder_path_in(root.c_str(), out, out + sizeof out, &metadata, false));
  EXPECT_EQ(std::string(out), root + "What Now/");
  EXPECT_FALSE(is_directory(out)) << "not created without the flag";
  ASSERT_TRUE(recording_folder_path_in(root.c_str(), out, out + sizeof out, &metadata, true));
  EXPECT_TRUE(is_directory(out));
  // an existing folder is fine
  EXPECT_TRUE(recording_folder_path_in(root.c_str(), out, out + sizeof out, &metadata, true));
}

// "../.." loses both slashes and then its leading and trailing dots, leaving nothing, so the
// folder falls back to "Other" rather than a path climbing out of root.
TEST_F(recording_path_fixture, title_cleaning_to_nothing_goes_to_other) {
  ASSERT_TRUE(dict_set_string(&metadata, "Title", "../.."));
  ASSERT_TRUE(recording_folder_path_in(root.c_str(), out, out + sizeof out, &metadata, false));
  EXPECT_EQ(std::string(out), root + "Other/");
}

// Name and extension are joined before cleaning, so the colon goes but the dot before "mpg" stays,
// being inside the joined text. Category movie places the file under "Movies".
TEST_F(recording_path_fixture, file_path_cleans_name_and_extension_as_one) {
  ASSERT_TRUE(dict_set_string(&metadata, "Category", "movie"));
  ASSERT_TRUE(dict_set_string(&metadata, "Title", "Film"));
  ASSERT_TRUE(recording_file_path_in(root.c_str(), out, out + sizeof out, &metadata,
                                     "Film: Chapter 2 [20240301-1830]", "mpg", false));
  EXPECT_EQ(std::string(out), root + "Movies/Film Chapter 2 [20240301-1830].mpg");
}

// On failure out is left empty, as checked after the empty record path.
TEST_F(recording_path_fixture, failures) {
  ASSERT_TRUE(dict_set_string(&metadata, "Title", "Show"));
  EXPECT_FALSE(recording_folder_path_in("", out, out + sizeof out, &metadata, false)) << "no record path";
  EXPECT_STREQ(out, "");
  std::string long_title(300, 'x');
  ASSERT_TRUE(dict_set_string(&metadata, "Title", long_title.c_str()));
  EXPECT_FALSE(recording_folder_path_in(root.c_str(), out, out + sizeof out, &metadata, false)) << "too long";
  ASSERT_TRUE(dict_set_string(&metadata, "Title", "Show"));
  std::string long_name(250, 'n');
  EXPECT_FALSE(recording_file_path_in(root.c_str(), out, out + sizeof out, &metadata, long_name.c_str(), "mpg",
                                      false));
  // the exact fit: folder path plus name fill 255 bytes
  std::string folder = root + "Show/";
  // The exact fit: the folder is root + "Show/", and the name gets 255 minus the folder length
  // minus 4 bytes, the 4 being ".mpg". The path is then exactly 255 bytes, and one more name byte
  // must fail.
  std::string name(255 - folder.size() - 4, 'n');
  EXPECT_TRUE(recording_file_path_in(root.c_str(), out, out + sizeof out, &metadata, name.c_str(), "mpg", false));
  EXPECT_EQ(strlen(out), 255u);
  name += "n";
  EXPECT_FALSE(recording_file_path_in(root.c_str(), out, out + sizeof out, &metadata, name.c_str(), "mpg", false));
  // a folder below a missing one cannot be made
  std::string missing = root + "missing/";
  // The call makes only the last folder, not its missing parent, so it fails here.
  EXPECT_FALSE(recording_folder_path_in(missing.c_str(), out, out + sizeof out, &metadata, true));
}

// recording_folder_path and recording_file_path take their root from identity_set_record_path, and
// an empty root makes them fail. The root is reset to empty at the end so later tests see none.
TEST_F(recording_path_fixture, active_record_path_is_used) {
  ASSERT_TRUE(dict_set_string(&metadata, "Category", "sport"));
  identity_set_record_path("");
  EXPECT_FALSE(recording_folder_path(out, out + sizeof out, &metadata, false));
  identity_set_record_path(root.c_str());
  ASSERT_TRUE(recording_file_path(out, out + sizeof out, &metadata, "Match", "mpg", true));
  EXPECT_EQ(std::string(out), root + "Sporting Events/Match.mpg");
  EXPECT_TRUE(is_directory(root + "Sporting Events"));
  identity_set_record_path("");
}

} // namespace
