// Option list: command line and file lines, number getters, the record path
// list rule, the file search order and the storage ID written on first start.
#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/memory.h"

namespace {

// Returns the whole file, or an empty string when it cannot be opened, so a missing file and an
// empty one look the same.
std::string read_file(const std::string& path) {
  std::string content;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) content.append(chunk, n);
    fclose(f);
  }
  return content;
}

// Overwrites the file; an ASSERT failure returns only from this helper.
void write_file(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  fclose(f);
}

// Each test starts with an empty option list and a scratch directory.
class Config : public ::testing::Test {
 protected:
  // Unique directory made by mkdtemp and removed recursively in TearDown.
  std::string dir;
  void SetUp() override {
    options_reset();
    char pattern[] = "/tmp/qv_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    options_reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // Write `content` to a file in the scratch directory and load it.
  bool load(const std::string& content, const std::string& name = "test.conf") {
    std::string path = dir + "/" + name;
    write_file(path, content);
    return config_load_file(path.c_str());
  }
  // words is taken by value, so the char pointers into its strings stay valid through the parse;
  // the first word stands for the program name, and the CommandLine rows show that it is never
  // stored.
  void command_line(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    options_parse_command_line(int(argv.size()), argv.data());
  }
};

// Rows show that names match with case, the first line for a name wins, and values take their base
// from the prefix (0x hex, leading 0 octal) and allow '+'; a value above maximum, a malformed one
// or a negative one gives the fallback, while "-0" is 0 and "08" is rejected as octal.
TEST_F(Config, NumbersFromFileLines) {
  struct {
    const char* file;
    const char* name;
    uint32_t maximum;
    uint32_t fallback;
    uint32_t expected;
  } cases[] = {
      {"Port = 5004 # web\n", "Port", 65535, 7, 5004},
      {"\tPort\t=\t80\r\n", "Port", 65535, 7, 80},
      {"Port=65535\n", "Port", 65535, 7, 65535},
      {"Port=70000\n", "Port", 65535, 7, 7},
      {"Port=12ab\n", "Port", 65535, 7, 7},
      {"Port=\n", "Port", 65535, 7, 7},
      {"Port==5\n", "Port", 65535, 7, 7},
      {"Port 5\n", "Port", 65535, 7, 7},
      {"# Port=3\n", "Port", 65535, 7, 7},
      {"port=5\n", "Port", 65535, 7, 7},
      {"Port=1\nPort=2\n", "Port", 65535, 7, 1},
      {"Port=4294967296\n", "Port", 65535, 7, 7},           // wider than 32 bits: not wrapped to 0
      {"Port=99999999999999999999999\n", "Port", 65535, 7, 7},
      {"RecordStreamsMax=0x10\n", "RecordStreamsMax", 128, 16, 16},
      {"RecordStreamsMax=0X1f\n", "RecordStreamsMax", 128, 16, 31},
      {"RecordStreamsMax=200\n", "RecordStreamsMax", 128, 16, 16},
      {"RecordStreamsMax=128\n", "RecordStreamsMax", 128, 16, 128},
      {"RecordStreamsMax=010\n", "RecordStreamsMax", 128, 16, 8},
      {"RecordStreamsMax=08\n", "RecordStreamsMax", 128, 16, 16},
      {"RecordStreamsMax=+5\n", "RecordStreamsMax", 128, 16, 5},
      {"RecordStreamsMax=-1\n", "RecordStreamsMax", 128, 16, 16},
      {"RecordStreamsMax=-0\n", "RecordStreamsMax", 128, 16, 0},
      {"RecordStreamsMax=0\n", "RecordStreamsMax", 128, 16, 0},
      {"RecordStreamsMax=0x\n", "RecordStreamsMax", 128, 16, 16},
      {"RecordStreamsMax=5 6\n", "RecordStreamsMax", 128, 16, 16},
      {"SendfileDisable=1\n", "SendfileDisable", 1, 0, 1},
      {"SendfileDisable=2\n", "SendfileDisable", 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    options_reset();
    // A StorageID line keeps the loader from appending one to the file.
    ASSERT_TRUE(load(std::string("StorageID=x\n") + c.file));
    EXPECT_EQ(config_get_uint(c.name, c.maximum, c.fallback), c.expected);
  }
}

// An empty or blank value, or an empty name, creates no entry at all.
TEST_F(Config, EmptyValueIsNotStored) {
  ASSERT_TRUE(load("StorageID=x\nPort=\n  = 5\nName=  \n"));
  EXPECT_EQ(option_find("Port"), nullptr);
  EXPECT_EQ(option_find(""), nullptr);
  EXPECT_EQ(option_find("Name"), nullptr);
}

// Spaces around the name and the value are trimmed, but inner spacing and later '=' signs stay in
// the value.
TEST_F(Config, ValueKeepsInnerTextAndFurtherEquals) {
  ASSERT_TRUE(load("StorageID=x\n  Title =  a = b  c \n"));
  const option_entry* entry = option_find("Title");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->value, "a = b  c");
}

TEST_F(Config, LongLinesAreReadInPieces) {
  // 1023 bytes fill the line buffer; the rest of the line is read as a line of its own.
  ASSERT_TRUE(load("StorageID=x\n" + std::string(1023, 'Z') + "Port=5\n" + "Name=" + std::string(1100, 'v') + "\n"));
  EXPECT_EQ(config_get_uint("Port", 65535, 0), 5u);
  const char* name = config_get_string("Name", nullptr);
  ASSERT_NE(name, nullptr);
  // The "Name=" line is 1105 bytes long; its first 1023-byte piece holds "Name=" and 1018 value
  // bytes, which become the stored value.
  EXPECT_EQ(strlen(name), 1023u - 5u);
}

TEST_F(Config, MissingFileDoesNotLoad) {
  EXPECT_FALSE(config_load_file((dir + "/absent.conf").c_str()));
  // A directory opens but cannot be read as lines, so the load fails just as for a missing file.
  EXPECT_FALSE(config_load_file(dir.c_str())); // a directory is not a configuration file
  EXPECT_EQ(option_find("StorageID"), nullptr);
}

// Rows show the rules: "name=value" is split and trimmed, a word starting with '-' takes the next
// word as its value unless that word also starts with '-', other words are stored as names without
// a value, and an empty name or value stores nothing.
TEST_F(Config, CommandLine) {
  struct expected_entry {
    const char* name;
    const char* value; // nullptr: present without value
  };
  struct {
    std::vector<std::string> argv;
    std::vector<expected_entry> present;
    std::vector<const char*> absent;
  } cases[] = {
      {{"qv", "start", "--conf=/x.conf"}, {{"start", nullptr}, {"--conf", "/x.conf"}}, {"qv"}},
      {{"qv", "start", "--conf", "/x.conf"}, {{"start", nullptr}, {"--conf", "/x.conf"}}, {"/x.conf"}},
      {{"qv", "--Port", "5004"}, {{"--Port", "5004"}}, {"Port", "5004"}},
      {{"qv", "Port=5004"}, {{"Port", "5004"}}, {}},
      {{"qv", " Port = 5004 "}, {{"Port", "5004"}}, {}},
      {{"qv", "-a", "-b", "c"}, {{"-a", nullptr}, {"-b", "c"}}, {"c"}},
      {{"qv", "-a"}, {{"-a", nullptr}}, {}},
      {{"qv", "word", "other"}, {{"word", nullptr}, {"other", nullptr}}, {}},
      {{"qv", "=v", "N="}, {}, {"", "N"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    options_reset();
    command_line(c.argv);
    for (const auto& e : c.present) {
      const option_entry* entry = option_find(e.name);
      ASSERT_NE(entry, nullptr) << e.name;
      if (e.value) {
        ASSERT_NE(entry->value, nullptr) << e.name;
        EXPECT_STREQ(entry->value, e.value);
      } else {
        EXPECT_EQ(entry->value, nullptr) << e.name;
      }
    }
    for (const char* name : c.absent) EXPECT_EQ(option_find(name), nullptr) << name;
  }
}

TEST_F(Config, CommandLineArgumentsAreCutAt1023Bytes) {
  // Each argument is cut to its first 1023 bytes, so "N=" keeps 1021 value bytes.
  command_line({"qv", "N=" + std::string(2000, 'b'), std::string(1023, 'a') + "=1"});
  const char* value = config_get_string("N", nullptr);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(strlen(value), 1021u);
  // The '=' lies past the first 1023 bytes: the argument is a name alone.
  const option_entry* entry = option_find(std::string(1023, 'a').c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value, nullptr);
}

// Command-line values are set before the file loads, and the first entry for a name wins, so the
// file only fills names the command line left out, such as RecordStreamsMax; record paths get a
// trailing '/'.
TEST_F(Config, CommandLineOverridesFile) {
  command_line({"qv", "start", "RecordPath=/mnt/tv", "Port=1"});
  ASSERT_TRUE(load("StorageID=x\nRecordPath=/mnt/file\nPort=2\nRecordStreamsMax=3\n"));
  char path[record_path_size];
  EXPECT_TRUE(config_get_record_path(0, path, sizeof(path)));
  EXPECT_STREQ(path, "/mnt/tv/");
  EXPECT_EQ(config_get_uint("Port", 65535, 0), 1u);
  EXPECT_EQ(config_get_uint("RecordStreamsMax", 128, 16), 3u);
}

// Only the first RecordPath line counts, and its list has one element, so index 1 fails and clears
// the output.
TEST_F(Config, FirstRecordPathLineWins) {
  ASSERT_TRUE(load("StorageID=x\nRecordPath=/first\nRecordPath=/second\n"));
  char path[record_path_size];
  EXPECT_TRUE(config_get_record_path(0, path, sizeof(path)));
  EXPECT_STREQ(path, "/first/");
  EXPECT_FALSE(config_get_record_path(1, path, sizeof(path)));
  EXPECT_STREQ(path, "");
}

// Elements split on ';' and are trimmed; an element starting with '/' gets a trailing '/', an
// empty part in the middle gives an empty element, and a blank list or an empty final part adds
// nothing.
TEST_F(Config, PathListRule) {
  struct {
    const char* list;
    std::vector<const char*> elements; // then one more index gives false and ""
  } cases[] = {
      {" /mnt/a ; /mnt/b/; share ", {"/mnt/a/", "/mnt/b/", "share"}},
      {"", {}},
      {"   ", {}},
      {"/a;;/b", {"/a/", "", "/b/"}},
      {"/a;", {"/a/"}},
      {";", {""}},
      {"/a b ;c d", {"/a b/", "c d"}},
      {"/m\xC3\xA9" "dia", {"/m\xC3\xA9" "dia/"}},
      {"/\xE2\x82\xAC;x", {"/\xE2\x82\xAC/", "x"}},
      // A control byte or bad UTF-8 ends the whole list, in its own element too.
      {"/ok;/b\x01;/c", {"/ok/"}},
      {"/a\t/b;/c", {}},
      {"/x;/\xF0\x9F\x98\x80;/y", {"/x/"}},
      {"/\xC3(", {}},
      {"/\xC0\xAF", {}},
      {"/\x80", {}},
      {"/a\xE2\x82", {}},
      {"/\xED\xA0\x80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    char out[record_path_size];
    unsigned index = 0;
    for (; index < c.elements.size(); index++) {
      EXPECT_TRUE(config_path_list_element(c.list, index, out, sizeof(out))) << index;
      EXPECT_STREQ(out, c.elements[index]) << index;
    }
    // Every case also asks one index past the last element and one further; both fail, and the
    // first also writes an empty string.
    EXPECT_FALSE(config_path_list_element(c.list, index, out, sizeof(out)));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(config_path_list_element(c.list, index + 1, out, sizeof(out)));
  }
}

// out is filled with 'Z' and is larger than c.size, so any write past c.size shows; the '/' is
// added only if both it and the terminator fit, and a multi-byte character is copied whole or not
// at all; for example "/abc" in 6 bytes gives "/abc/" plus the zero.
TEST_F(Config, PathListStopsAtTheBufferSize) {
  struct {
    const char* list;
    size_t size;
    const char* expected;
  } cases[] = {
      {"/abcdefgh", 8, "/abcdef"},                        // no room left for the '/'
      {"/abc", 6, "/abc/"},                               // exactly room for '/' and zero
      {"/\xC3\xA9\xC3\xA9", 5, "/\xC3\xA9/"},              // the second character does not fit whole
      {"/\xC3\xA9\xC3\xA9", 4, "/\xC3\xA9"},
      {"share", 6, "share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    char out[record_path_size];
    memset(out, 'Z', sizeof(out));
    EXPECT_TRUE(config_path_list_element(c.list, 0, out, c.size));
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(out[c.size], 'Z'); // nothing written past the buffer
  }
}

// Without a RecordPath, both getters clear the output rather than leave the old text in it.
TEST_F(Config, RecordPathMissing) {
  char out[record_path_size] = "junk";
  EXPECT_FALSE(config_get_record_path(0, out, sizeof(out)));
  EXPECT_STREQ(out, "");
  strcpy(out, "junk");
  config_get_record_path_migrate(out, sizeof(out));
  EXPECT_STREQ(out, "");
}

// Relative record paths are made absolute once, from the working directory at
// start-up, so a later change of directory does not move them.
TEST_F(Config, RelativePathListsAreMadeAbsolute) {
  // Elements not starting with '/' are prefixed with the directory, which is joined without a
  // doubled '/', while absolute and empty elements stay as they were; the call returns true only
  // when some element changed, and the first RecordPath entry is rewritten in its place.
  struct {
    const char* list;
    const char* directory;
    bool changed;
    const char* result;  // the option's value afterwards
  } cases[] = {
      {"rec", "/srv/tv", true, "/srv/tv/rec"},
      {"rec/", "/srv/tv/", true, "/srv/tv/rec/"},
      {"/abs/;rec;sub/dir", "/srv", true, "/abs/;/srv/rec;/srv/sub/dir/"},
      {" ./rec ", "/srv", true, "/srv/./rec/"},
      {"/abs/;/other/", "/srv", false, "/abs/;/other/"},
      {"/abs/;;rec", "/srv", true, "/abs/;;/srv/rec"},
  };
  for (const auto& c : cases) {
    options_reset();
    ASSERT_TRUE(option_append("Port", "5004"));
    ASSERT_TRUE(option_append("RecordPath", c.list));
    ASSERT_TRUE(option_append("RecordPath", "later"));
    EXPECT_EQ(config_path_list_absolute("RecordPath", c.directory), c.changed) << c.list;
    EXPECT_STREQ(config_get_string("RecordPath", ""), c.result) << c.list;
    // The entry keeps its place: the list and the later entries are intact.
    EXPECT_STREQ(config_get_string("Port", ""), "5004");
    ASSERT_TRUE(option_append("Last", "1"));
    EXPECT_STREQ(config_get_string("Last", ""), "1") << c.list;
  }
  options_reset();
  // With no RecordPath entry there is nothing to rewrite, so the call returns false.
  EXPECT_FALSE(config_path_list_absolute("RecordPath", "/srv"));
}

TEST_F(Config, RecordPathMigrateTakesElementZero) {
  // Migration reads element 0 of RecordPathMigrate, with the same trimming and trailing '/' rule.
  command_line({"qv", "RecordPathMigrate= /old/tv ; /other"});
  char out[record_path_size];
  config_get_record_path_migrate(out, sizeof(out));
  EXPECT_STREQ(out, "/old/tv/");
}

TEST_F(Config, StorageIdIsWrittenOnceOnFirstStart) {
  std::string path = dir + "/quillvane.conf";
  write_file(path, "Port=5004");
  ASSERT_TRUE(config_load_file(path.c_str()));
  std::string content = read_file(path);
  // The loader adds a newline when the file lacks one, then "StorageID=", the GUID text and a
  // final newline; 20 is the length of the prefix before the GUID.
  ASSERT_EQ(content.size(), strlen("Port=5004\nStorageID=") + guid_text_length + 1);
  EXPECT_EQ(content.substr(0, 20), "Port=5004\nStorageID=");
  EXPECT_EQ(content.back(), '\n');
  std::string id = content.substr(20, guid_text_length);

  guid first;
  ASSERT_TRUE(config_get_storage_id(&first));
  char text[guid_text_length + 1];
  guid_format(&first, text);
  EXPECT_EQ(id, text);
  EXPECT_FALSE(guid_is_zero(&first));

  // The next start finds the ID and leaves the file alone.
  options_reset();
  ASSERT_TRUE(config_load_file(path.c_str()));
  EXPECT_EQ(read_file(path), content);
  guid second;
  ASSERT_TRUE(config_get_storage_id(&second));
  EXPECT_TRUE(guid_equal(&first, &second));
}

// A StorageID given on the command line counts as present, so the file is left untouched.
TEST_F(Config, StorageIdFromCommandLineIsNotWritten) {
  command_line({"qv", "StorageID=01234567-89AB-CDEF-0123-456789ABCDEF"});
  ASSERT_TRUE(load("Port=1\n"));
  EXPECT_EQ(read_file(dir + "/test.conf"), "Port=1\n");
}

// An empty file still gets the leading newline in front of the added line.
TEST_F(Config, EmptyFileGetsAStorageId) {
  ASSERT_TRUE(load(""));
  std::string content = read_file(dir + "/test.conf");
  EXPECT_EQ(content.substr(0, 11), "\nStorageID=");
  guid id;
  EXPECT_TRUE(config_get_storage_id(&id));
}

TEST_F(Config, MalformedStorageIdIsKept) {
  struct {
    const char* value;
  } cases[] = {
      {"nonsense"},
      {"01234567-89AB-CDEF-0123-456789ABCDE"},   // 35 characters
      {"01234567-89AB-CDEF-0123-456789ABCDEF0"}, // 37 characters
      {"01234567-89AB-CDEF-0123-456789ABCDEG"},
      {"01234567+89AB-CDEF-0123-456789ABCDEF"},
  };
  // A value that is not 36 hex digits with dashes in their places stays in the file unchanged; the
  // getter then returns false and zeroes its output, and the 0xAA fill shows that it writes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    options_reset();
    std::string content = std::string("StorageID=") + c.value + "\n";
    ASSERT_TRUE(load(content));
    EXPECT_EQ(read_file(dir + "/test.conf"), content);
    guid id;
    memset(&id, 0xAA, sizeof(id));
    EXPECT_FALSE(config_get_storage_id(&id));
    EXPECT_TRUE(guid_is_zero(&id));
  }
}

// Hex digits of either case parse, and guid_format writes upper case.
TEST_F(Config, StorageIdParsesEitherCase) {
  command_line({"qv", "StorageID=0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"});
  guid id;
  ASSERT_TRUE(config_get_storage_id(&id));
  char text[guid_text_length + 1];
  guid_format(&id, text);
  EXPECT_STREQ(text, "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D");
}

// The search: --conf, the system file, the record path, the working directory.
TEST_F(Config, DefaultSearchOrder) {
  // A real system file would be found before any tested location, so the test skips when one
  // exists.
  if (access(config_system_path, F_OK) == 0) GTEST_SKIP() << config_system_path << " exists on this machine";
  std::filesystem::create_directory(dir + "/record");
  std::filesystem::create_directory(dir + "/empty");
  std::filesystem::create_directory(dir + "/cwd");
  write_file(dir + "/given.conf", "StorageID=x\nMarker=given\n");
  write_file(dir + "/record/quillvane.conf", "StorageID=x\nMarker=record\n");
  write_file(dir + "/cwd/quillvane.conf", "StorageID=x\nMarker=cwd\n");
  char old_cwd[4096];
  // Saved so the test can return to the starting directory at its end.
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir((dir + "/cwd").c_str()), 0);

  // Rows show the order: --conf wins when its file exists, and otherwise each RecordPath element
  // is tried with or without a trailing '/', then the working directory; "--conf" without a value
  // is passed over.
  struct {
    std::vector<std::string> argv;
    const char* marker;
  } cases[] = {
      {{"qv", "--conf=" + dir + "/given.conf", "RecordPath=" + dir + "/record"}, "given"},
      {{"qv", "--conf", dir + "/given.conf"}, "given"},
      {{"qv", "--conf=" + dir + "/absent.conf", "RecordPath=" + dir + "/record"}, "record"},
      {{"qv", "RecordPath=" + dir + "/record/;" + dir + "/empty"}, "record"},
      {{"qv", "RecordPath=" + dir + "/empty"}, "cwd"},
      {{"qv", "--conf"}, "cwd"},
      {{"qv"}, "cwd"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.marker);
    options_reset();
    command_line(c.argv);
    EXPECT_TRUE(config_load_default());
    const char* marker = config_get_string("Marker", "none");
    EXPECT_STREQ(marker, c.marker);
  }

  // Nothing anywhere: nothing loads and no storage ID is made up.
  ASSERT_EQ(chdir((dir + "/empty").c_str()), 0);
  options_reset();
  EXPECT_FALSE(config_load_default());
  guid id;
  EXPECT_FALSE(config_get_storage_id(&id));
  EXPECT_TRUE(guid_is_zero(&id));
  ASSERT_EQ(chdir(old_cwd), 0);
}

// Each getter returns the first value given or its built-in default, and a name without a value
// counts as absent; the trust file defaults to empty.
TEST_F(Config, ServiceKeys) {
  struct {
    std::vector<std::string> argv;
    const char* cloud;
    const char* diagnostics;
    const char* image_url;
    const char* image_domain;
    const char* trust;
  } cases[] = {
      {{"qv"}, "https://api.quillvane.net", "log.quillvane.net", "https://img.quillvane.net", "img.quillvane.net", ""},
      {{"qv", "CloudURL=http://127.0.0.1:8080", "CloudURL=http://other", "DiagnosticsHost=127.0.0.1",
        "ImageURL=http://img.test", "ImageDomain=img.test", "TrustFile=/etc/extra.der"},
       "http://127.0.0.1:8080", "127.0.0.1", "http://img.test", "img.test", "/etc/extra.der"},
      // A name without value falls back to the default.
      {{"qv", "CloudURL", "TrustFile"}, "https://api.quillvane.net", "log.quillvane.net", "https://img.quillvane.net",
       "img.quillvane.net", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cloud);
    options_reset();
    command_line(c.argv);
    EXPECT_STREQ(config_cloud_url(), c.cloud);
    EXPECT_STREQ(config_diagnostics_host(), c.diagnostics);
    EXPECT_STREQ(config_image_url(), c.image_url);
    EXPECT_STREQ(config_image_domain(), c.image_domain);
    EXPECT_STREQ(config_trust_file(), c.trust);
  }
}

// Each stored entry is one tracked block: "a=1", "b" and "-c" with "d" make three, and
// options_reset frees them all.
TEST_F(Config, EntriesAreTrackedAndFreed) {
  uint64_t blocks = memory_block_count();
  command_line({"qv", "a=1", "b", "-c", "d"});
  EXPECT_EQ(memory_block_count(), blocks + 3);
  options_reset();
  EXPECT_EQ(memory_block_count(), blocks);
}

} // namespace
