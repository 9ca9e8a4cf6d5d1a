/*
 * Tests the archive reader and the packer that builds its images. An image is a head holding a
 * 16-byte AES key, a 16-byte IV and the SHA-256 of the plain archive, followed by the AES-CBC
 * cipher text of a ustar archive. archive_load deciphers and checks the image into one global
 * tracked copy, replacing any earlier copy and keeping nothing when it fails. archive_read and
 * archive_open look members up by base plus path in that copy. Images come from the packer,
 * spawned as a child process, or are built by hand with libtomcrypt; the built-in archive's pages
 * and trust store are walked last.
 */
#include "core/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/memory.h"

// The process environment is copied into each packer's environment before the extra entries are
// added.
extern char** environ;

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- helpers

// Image of a plain archive, enciphered with libtomcrypt's own CBC mode so the
// archive's deciphering is checked against an independent implementation.
bytes make_image(const bytes& plain, uint8_t key_byte = 0x5A) {
  // CBC here adds no padding, so the plain archive must be made of whole 16-byte blocks.
  EXPECT_EQ(plain.size() % 16, 0u);
  // The cipher must be registered before find_cipher can return an index for it.
  EXPECT_GE(register_cipher(&aes_desc), 0);
  bytes image(archive_image_head + plain.size());
  // Key bytes run key_byte, key_byte+1 and so on, so a different key_byte produces a different
  // key.
  for (int i = 0; i < 16; i++) image[i] = static_cast<uint8_t>(key_byte + i);
  for (int i = 0; i < 16; i++) image[16 + i] = static_cast<uint8_t>(0xC3 ^ (i * 7));
  hash_state md;
  sha256_init(&md);
  sha256_process(&md, plain.data(), plain.size());
  // The digest covers the plain archive, so it only matches after a correct deciphering of every
  // block.
  sha256_done(&md, image.data() + 32);
  symmetric_CBC cbc;
  // libtomcrypt takes the IV first and then the key; a 16-byte key selects AES-128, and 0 rounds
  // means the default.
  EXPECT_EQ(cbc_start(find_cipher("aes"), image.data() + 16, image.data(), 16, 0, &cbc), CRYPT_OK);
  EXPECT_EQ(cbc_encrypt(plain.data(), image.data() + archive_image_head, plain.size(), &cbc), CRYPT_OK);
  cbc_done(&cbc);
  return image;
}

// Appends one ustar member: `name` is copied raw (up to 100 bytes, so a name
// that fills the field has no terminator), `size_text` goes into the size field.
void put_member(bytes& archive, const std::string& name, const std::string& data, const char* size_text = nullptr) {
  uint8_t header[512] = {};
  // The rest of the header stays zero, so names shorter than 100 bytes are terminated.
  memcpy(header, name.data(), std::min<size_t>(name.size(), 100));
  char size[16];
  // The size field at offset 124 holds 11 octal digits; for example 513 bytes give "00000001001".
  // When size_text is given it replaces this field, which lets tests write bad size fields.
  snprintf(size, sizeof(size), "%011o", static_cast<unsigned>(data.size()));
  // strlen of an empty size_text is 0, so nothing is written and the field stays all zeros.
  memcpy(header + 124, size_text ? size_text : size, strlen(size_text ? size_text : size));
  // Six bytes copy the terminator along with the magic.
  memcpy(header + 257, "ustar", 6);
  archive.insert(archive.end(), header, header + 512);
  archive.insert(archive.end(), data.begin(), data.end());
  // Data is padded up to the next 512-byte block: 513 bytes take 1024, while empty data and
  // exactly 512 bytes add no padding.
  archive.resize((archive.size() + 511) / 512 * 512, 0);
}

// Two zero blocks mark the end of the archive.
void put_end(bytes& archive) { archive.resize(archive.size() + 1024, 0); }

std::string member_text(const char* path, const char* base) {
  // size starts at 99 so that a miss proves archive_read set it to 0.
  size_t size = 99;
  const uint8_t* data = archive_read(path, base, &size);
  if (!data) {
    EXPECT_EQ(size, 0u);
    return "<none>";
  }
  // Member data has no terminator, so the string is built from the returned size.
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A scratch directory removed at the end of the test.
struct scratch_dir {
  std::string path;
  scratch_dir() {
    char name[] = "/tmp/archive_test.XXXXXX";
    // mkdtemp rewrites the X characters in place and creates the directory.
    path = mkdtemp(name);
  }
  ~scratch_dir() {
    std::string command = "rm -rf '" + path + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string write(const std::string& relative, const std::string& content) const {
    std::string full = path + "/" + relative;
    // The search starts after the scratch path so that only the parents inside it are created;
    // mkdir on a directory that already exists fails, which does no harm here.
    for (size_t slash = full.find('/', path.size() + 1); slash != std::string::npos; slash = full.find('/', slash + 1))
      mkdir(full.substr(0, slash).c_str(), 0755);
    FILE* f = fopen(full.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return full;
  }
};

// Runs the build's packer, with `extra_env` added to the environment;
// returns its exit status.
int run_packer(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
  std::vector<char*> argv;
  // QV_ARCHIVE_PACK is supplied by the build as the packer's path.
  std::string program = QV_ARCHIVE_PACK;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The packer's standard output and error go to /dev/null to keep the test output quiet.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  std::vector<char*> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  for (std::string& e : extra_env) env.push_back(e.data());
  env.push_back(nullptr);
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // -1 stands for a failed spawn or an abnormal exit, so it cannot be mistaken for an exit status.
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bytes read_all(const std::string& path) {
  bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), f)) > 0) out.insert(out.end(), block, block + n);
  fclose(f);
  return out;
}

std::string pattern(size_t n) {
  std::string s(n, 0);
  // Each byte is (i*31+7) mod 256; for example i=0 gives 7 and i=1 gives 38. Because 31 is odd,
  // the bytes repeat only every 256 positions, so a shifted read shows up as a mismatch.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

// 90 characters plus "/abc.txt" make 98; with the lookup's leading slash the name reaches 99, the
// longest that can be found.
const std::string name98 = std::string(90, 'n') + "/abc.txt";  // 98 characters
const std::string slash_name98 = "/" + name98;

// A stored literal block: 0xFF, the 16-bit big-endian length, the bytes.
std::string literal(const std::string& text) {
  // The length is written high byte first; for example "<b>" is stored as 0xFF 0x00 0x03 followed
  // by "<b>". The callers pass texts of at most 65535 bytes.
  return std::string(1, '\xFF') + static_cast<char>(text.size() >> 8) + static_cast<char>(text.size() & 0xFF) + text;
}

// ---------------------------------------------------------------- packer round trip

class archive_packed : public ::testing::Test {
 protected:
  // The packer runs once for the whole suite: it stores the site tree under the base "website" and
  // one file under name98, and every test reloads that image.
  static void SetUpTestSuite() {
    scratch = new scratch_dir;
    scratch->write("site/index.html", "<html>hello</html>\n");
    scratch->write("site/empty.txt", "");
    // exact.bin is exactly 512 bytes, so it needs no padding and the next header follows it
    // directly.
    scratch->write("site/exact.bin", pattern(512));  // followed directly by the next header
    scratch->write("site/sub/dir/deep.css", "p{}\n");
    // The packer turns each "<!--#ssi N-->" into the single code byte N and the text between codes
    // into literal blocks, as members_read_back expects.
    scratch->write("site/page.html", "#!ssi\n<b><!--#ssi 7--></b><!--#ssi 15--><!--#ssi 16-->!");
    scratch->write("site/zz.bin", pattern(70000));
    scratch->write("site/.page.html.swp", "editor state");
    scratch->write("site/page.html~", "backup");
    std::string long_file = scratch->write("long", "at the limit");
    std::string image = scratch->path + "/image";
    ASSERT_EQ(run_packer({"--tree", "website", scratch->path + "/site", "--file", name98, long_file,
                          "--output-image", image}),
              0);
    packed = new bytes(read_all(image));
  }
  static void TearDownTestSuite() {
    delete packed;
    delete scratch;
  }
  // The loaded archive is global and some tests replace it, so each test starts by loading the
  // suite's image again.
  void SetUp() override { ASSERT_TRUE(archive_load(packed->data(), packed->size())); }

  static scratch_dir* scratch;
  static bytes* packed;
};
scratch_dir* archive_packed::scratch = nullptr;
bytes* archive_packed::packed = nullptr;

TEST_F(archive_packed, members_read_back) {
  struct row {
    const char* path;
    const char* base;
    std::string expected;
  } rows[] = {
      {"/index.html", "/website", "<html>hello</html>\n"},
      {"/website/index.html", "", "<html>hello</html>\n"},
      {"/website/index.html", nullptr, "<html>hello</html>\n"},
      {"/empty.txt", "/website", ""},
      {"/exact.bin", "/website", pattern(512)},
      {"/sub/dir/deep.css", "/website", "p{}\n"},
      {"/zz.bin", "/website", pattern(70000)},
      {slash_name98.c_str(), "", "at the limit"},
      // the stored ssi form: header, literal blocks and code bytes
      {"/page.html", "/website", "#!ssi\n" + literal("<b>") + '\x07' + literal("</b>") + "\x0F\x10" + literal("!")},
  };
  // A base is joined in front of the path, so "/website" plus "/index.html" names the member; an
  // empty or null base leaves the path as the whole name.
  for (const row& r : rows) EXPECT_EQ(member_text(r.path, r.base), r.expected) << r.path << " base " << (r.base ? r.base : "null");
}

TEST_F(archive_packed, lookups_that_find_nothing) {
  struct row {
    const char* path;
    const char* base;
  } rows[] = {
      {"index.html", ""},              // no leading '/'
      {"index.html", nullptr},
      {"website/index.html", ""},
      {"index.html", "/website"},      // forms "/websiteindex.html"
      {"/missing.html", "/website"},
      {"/index.htm", "/website"},      // a prefix of a member is not the member
      {"/index.html.", "/website"},
      {"/sub/dir", "/website"},        // directories are not members
      {"/", ""},                       // the empty name must not match the end blocks
      {"", "/"},
      {"", ""},
      {nullptr, "/website"},
      {"/INDEX.HTML", "/website"},     // names are case-sensitive
      {"/.page.html.swp", "/website"}, // hidden files and backups are not packed
      {"/page.html~", "/website"},
  };
  for (const row& r : rows)
    EXPECT_EQ(member_text(r.path, r.base), "<none>") << (r.path ? r.path : "null") << " base " << (r.base ? r.base : "null");
}

TEST_F(archive_packed, open_gives_a_tracked_view_at_the_start) {
  // The open adds exactly one tracked block, the view itself, and no copy of the data, since
  // archive_read returns the same pointer as view->begin.
  uint64_t blocks = memory_block_count();
  byte_view* view = archive_open("/exact.bin", "/website");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(memory_block_count(), blocks + 1);
  EXPECT_EQ(view_length(view), 512u);
  EXPECT_EQ(view->cursor, view->begin);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->begin), 512), pattern(512));
  size_t size;
  EXPECT_EQ(archive_read("/exact.bin", "/website", &size), view->begin) << "the view reads the archive in place";
  // Only the view is freed; the bytes it points into stay owned by the loaded archive.
  tracked_free(view);
  EXPECT_EQ(memory_block_count(), blocks);

  byte_view* empty = archive_open("/empty.txt", "/website");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(view_length(empty), 0u);
  tracked_free(empty);
  // A miss allocates nothing, which the block count checks afterwards.
  EXPECT_EQ(archive_open("/missing", "/website"), nullptr);
  EXPECT_EQ(memory_block_count(), blocks);
}

TEST_F(archive_packed, the_limit_is_below_100_characters_with_the_slash) {
  // "/" + 98 characters = 99: found (members_read_back); split across base and
  // path it is the same name.
  std::string base = "/" + name98.substr(0, 40);
  std::string path = name98.substr(40);
  EXPECT_EQ(member_text(path.c_str(), base.c_str()), "at the limit");
  // one more character makes 100: never found, whatever the archive holds
  std::string longer = "/" + name98 + "x";
  EXPECT_EQ(member_text(longer.c_str(), ""), "<none>");
  // Split 50 and 50, the join still makes 100 characters, so it is not found either.
  EXPECT_EQ(member_text(longer.c_str() + 50, std::string(longer, 0, 50).c_str()), "<none>");
}

TEST_F(archive_packed, reloading_replaces_the_copy) {
  // Loading again releases the old copy while making the new one, so the block count and the byte
  // total come back to the same values.
  uint64_t blocks = memory_block_count();
  uint64_t total = memory_total();
  ASSERT_TRUE(archive_load(packed->data(), packed->size()));
  EXPECT_EQ(memory_block_count(), blocks);
  EXPECT_EQ(memory_total(), total);
}

TEST(archive_packer, refuses_what_the_archive_cannot_serve) {
  scratch_dir scratch;
  std::string file = scratch.write("f", "x");
  std::string image = scratch.path + "/image";
  // name98 plus "x" is 99 characters; a lookup would add the slash and reach 100, which never
  // matches, so the packer exits with 1.
  EXPECT_EQ(run_packer({"--file", name98 + "x", file, "--output-image", image}), 1) << "99 characters";
  EXPECT_EQ(run_packer({"--file", "/abs", file, "--output-image", image}), 1) << "leading slash";
  EXPECT_EQ(run_packer({"--file", "a", file, "--file", "a", file, "--output-image", image}), 1) << "twice";
  struct {
    const char* source;
    int status;
  } ssi_rows[] = {
      {"#!ssi\nok <!--#ssi 52--> <!--#ssi 0-->", 0},
      {"#!ssi\n<!--#ssi 53-->", 1},
      {"#!ssi\n<!--#ssi 12-->", 1},  // reserved codes
      {"#!ssi\n<!--#ssi 13-->", 1},
      {"#!ssi\n<!--#ssi x-->", 1},
      {"#!ssi\n<!--#ssi 7", 1},
      {"#!ssi\n<!--#ssi 17--> hidden", 1},  // a skip must end with code 0
      {"#!ssi\n<!--#ssi 17--> hidden <!--#ssi 0-->", 0},
  };
  // Each row rewrites the same page, so every packer run packs that one page.
  for (auto& r : ssi_rows) {
    scratch.write("site/p.html", r.source);
    EXPECT_EQ(run_packer({"--tree", "website", scratch.path + "/site", "--output-image", image}), r.status) << r.source;
  }
}

TEST(archive_packer, long_literals_are_split_into_blocks) {
  scratch_dir scratch;
  std::string text(70000, 'a');
  // A literal block holds at most 65535 bytes, so the 70000 letters split into blocks of 65535 and
  // 4465, followed by the code byte 10.
  scratch.write("site/big.html", "#!ssi\n" + text + "<!--#ssi 10-->");
  std::string image = scratch.path + "/image";
  ASSERT_EQ(run_packer({"--tree", "w", scratch.path + "/site", "--output-image", image}), 0);
  bytes packed = read_all(image);
  ASSERT_TRUE(archive_load(packed.data(), packed.size()));
  std::string stored = member_text("/w/big.html", "");
  std::string expected = "#!ssi\n" + literal(std::string(65535, 'a')) + literal(std::string(70000 - 65535, 'a')) + '\x0A';
  // The sizes are compared first so that a mismatch reports two lengths instead of printing the
  // 70000-byte strings.
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_TRUE(stored == expected);
}

TEST(archive_packer, same_input_gives_the_same_image) {
  scratch_dir scratch;
  scratch.write("site/a.txt", "one");
  std::string first = scratch.path + "/1", second = scratch.path + "/2";
  ASSERT_EQ(run_packer({"--tree", "w", scratch.path + "/site", "--output-image", first}), 0);
  ASSERT_EQ(run_packer({"--tree", "w", scratch.path + "/site", "--output-image", second}), 0);
  // Two runs over the same tree must give byte-equal images.
  EXPECT_EQ(read_all(first), read_all(second));
  scratch.write("site/a.txt", "two");
  ASSERT_EQ(run_packer({"--tree", "w", scratch.path + "/site", "--output-image", second}), 0);
  bytes a = read_all(first), b = read_all(second);
  EXPECT_NE(bytes(a.begin(), a.begin() + 16), bytes(b.begin(), b.begin() + 16)) << "the key follows the content";
}

// Runs a shell command quietly; true when it succeeded.
bool shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST(archive_packer, keeps_only_roots_the_engine_can_anchor_on) {
  scratch_dir scratch;
  const std::string d = scratch.path + "/";
  // Key k is shared by "short" and "long", and k2 by "nosign", "y2050" and "year", so the
  // duplicate-key rule can be tested.
  ASSERT_TRUE(shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "k.pem"));
  ASSERT_TRUE(shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "k2.pem"));
  ASSERT_TRUE(shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + d + "small.pem"));
  ASSERT_TRUE(shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "ec.pem"));
  struct {
    const char* name;
    const char* key;
    const char* days;
    const char* usage;
  } certs[] = {
      {"short", "k", "30", "keyCertSign"},    // same key as "long": only the longer-lived one stays
      {"ec", "ec", "3650", "keyCertSign"},    // not RSA
      {"small", "small", "3650", "keyCertSign"},
      {"nosign", "k2", "3650", "digitalSignature"},
      {"y2050", "k2", "12000", "keyCertSign"},  // GeneralizedTime: dates the engine cannot read
      {"long", "k", "3650", "keyCertSign"},
      {"year", "k2", "365", "keyCertSign"},
  };
  std::string bundle;
  for (auto& c : certs) {
    std::string pem = d + c.name + ".crt";
    // Each certificate is self-signed with the given lifetime and a critical keyUsage; a DER copy
    // is kept for comparing with the stored trust store.
    ASSERT_TRUE(shell(std::string("openssl req -x509 -key ") + d + c.key + ".pem -subj /CN=" + c.name + " -days " + c.days +
                      " -addext keyUsage=critical," + c.usage + " -out " + pem))
        << c.name;
    ASSERT_TRUE(shell("openssl x509 -in " + pem + " -outform DER -out " + d + c.name + ".der")) << c.name;
    bytes text = read_all(pem);
    // Text between the PEM blocks checks that the packer skips lines outside the blocks.
    bundle += "junk between blocks\n" + std::string(text.begin(), text.end());
  }
  scratch.write("bundle.pem", bundle);
  auto der = [&](const char* name) { return read_all(d + name + ".der"); };
  // Packs only the bundle with the given extra environment, loads the image and returns the
  // trust-store member, or nothing when it is missing.
  auto roots_of = [&](std::vector<std::string> env) {
    EXPECT_EQ(run_packer({"--roots", d + "bundle.pem", "--output-image", d + "image"}, env), 0);
    bytes image = read_all(d + "image");
    EXPECT_TRUE(archive_load(image.data(), image.size()));
    size_t size;
    const uint8_t* data = archive_read("/tls/public_root_certs", "", &size);
    return data ? bytes(data, data + size) : bytes();
  };

  bytes expected = der("long");
  bytes year = der("year");
  expected.insert(expected.end(), year.begin(), year.end());
  // The store is the DER certificates placed back to back in bundle order.
  EXPECT_EQ(roots_of({}), expected) << "long in the place of short, then year";

  // two years on, the one-year root has expired and is left out
  char later[64];
  // SOURCE_DATE_EPOCH sets the packer's idea of now: 732 days ahead, the 365-day root has expired
  // while the 3650-day root is still valid.
  snprintf(later, sizeof(later), "SOURCE_DATE_EPOCH=%lld", static_cast<long long>(time(nullptr)) + 2 * 366 * 86400);
  EXPECT_EQ(roots_of({later}), der("long"));
  // with nothing usable left the build fails rather than ship an empty store
  snprintf(later, sizeof(later), "SOURCE_DATE_EPOCH=%lld", static_cast<long long>(time(nullptr)) + 20 * 366 * 86400);
  EXPECT_EQ(run_packer({"--roots", d + "bundle.pem", "--output-image", d + "image"}, {later}), 1);
}

// ---------------------------------------------------------------- hand-built archives

TEST(archive_format, walk_over_sizes_and_names) {
  bytes plain;
  put_member(plain, "zero", "");
  put_member(plain, "block", pattern(512));
  put_member(plain, "odd", pattern(513));
  put_member(plain, std::string(99, 'b'), "ninety-nine");   // unreachable: "/" + 99 is 100
  put_member(plain, std::string(100, 'c'), "hundred");      // fills the field, no terminator
  put_member(plain, "spaced", "sp", " 2 ");                 // spaces around the digits
  put_member(plain, "last", "end");
  put_end(plain);
  bytes image = make_image(plain);
  ASSERT_TRUE(archive_load(image.data(), image.size()));
  struct {
    std::string path;
    std::string expected;
  } rows[] = {
      {"/zero", ""},
      {"/block", pattern(512)},
      {"/odd", pattern(513)},
      {"/" + std::string(99, 'b'), "<none>"},
      {"/" + std::string(98, 'b'), "<none>"},  // a prefix of a longer name
      {"/" + std::string(98, 'c'), "<none>"},
      {"/spaced", "sp"},
      {"/last", "end"},  // reached over the unterminated name
  };
  for (auto& r : rows) EXPECT_EQ(member_text(r.path.c_str(), ""), r.expected) << r.path;
}

TEST(archive_format, a_bad_header_ends_the_walk_safely) {
  struct row {
    const char* what;
    const char* size_text;
    bool later_found;
  } rows[] = {
      {"size past the end", "77777777777", false},
      {"not octal", "0000000001x", false},
      {"digit 8", "00000000008", false},
      {"binary size", "\x80\x01", false},
      {"empty size field", "", true},  // reads as 0
  };
  for (const row& r : rows) {
    bytes plain;
    put_member(plain, "first", "1");
    put_member(plain, "bad", "xyz", r.size_text);
    put_member(plain, "after", "2");
    put_end(plain);
    bytes image = make_image(plain);
    ASSERT_TRUE(archive_load(image.data(), image.size())) << r.what;
    EXPECT_EQ(member_text("/first", ""), "1") << r.what;
    EXPECT_EQ(member_text("/after", ""), r.later_found ? "2" : "<none>") << r.what;
  }
}

TEST(archive_format, a_member_cut_off_by_the_end_is_not_found) {
  bytes plain;
  put_member(plain, "whole", "w");
  put_member(plain, "cut", pattern(1000));
  // 1000 data bytes fill two blocks; cutting 512 bytes leaves the header's declared size running
  // past the end of the data.
  plain.resize(plain.size() - 512);  // the last 488 data bytes and padding are gone
  bytes image = make_image(plain);
  ASSERT_TRUE(archive_load(image.data(), image.size()));
  EXPECT_EQ(member_text("/whole", ""), "w");
  EXPECT_EQ(member_text("/cut", ""), "<none>");
}

TEST(archive_format, a_last_member_without_its_padding) {
  bytes plain;
  put_member(plain, "head", "h");
  put_member(plain, "tail", pattern(100));
  plain.resize(plain.size() - 512 + 112);  // data kept, padding cut to the 16-byte block
  bytes image = make_image(plain);
  ASSERT_TRUE(archive_load(image.data(), image.size()));
  EXPECT_EQ(member_text("/tail", ""), pattern(100));
  // Cutting the tail to 112 bytes keeps the 100 data bytes and stays a multiple of 16, as the
  // cipher needs.
  EXPECT_EQ(member_text("/missing", ""), "<none>") << "the walk stops at the end of the data";
}

TEST(archive_format, exact_last_member_without_end_blocks) {
  bytes plain;
  // There are no end blocks: the archive ends exactly where this member's 512 data bytes end.
  put_member(plain, "only", pattern(512));
  bytes image = make_image(plain);
  ASSERT_TRUE(archive_load(image.data(), image.size()));
  EXPECT_EQ(member_text("/only", ""), pattern(512));
}

// ---------------------------------------------------------------- damaged images

TEST(archive_damage, corrupted_cipher_text_fails_cleanly) {
  bytes plain;
  put_member(plain, "index.html", pattern(3000));
  put_member(plain, "style.css", "body{}");
  put_end(plain);
  const bytes good = make_image(plain);
  ASSERT_TRUE(archive_load(good.data(), good.size()));
  ASSERT_EQ(member_text("/style.css", ""), "body{}");

  // The key sits at 0–15, the IV at 16–31 and the digest at 32–63. The first member's 3000 bytes
  // pad to 3072, so the second header starts at head+512+3072, and its size field sits 124 bytes
  // further in.
  size_t last = good.size() - 1;
  struct {
    const char* what;
    size_t offset;
  } rows[] = {
      {"key", 3},
      {"initial vector", 16 + 5},
      {"digest", 32 + 31},
      {"first header block", archive_image_head},
      {"member data", archive_image_head + 512 + 1500},
      {"second header", archive_image_head + 512 + 3072 + 124},
      {"end blocks", last},
  };
  for (auto& r : rows) {
    bytes bad = good;
    // A single flipped bit anywhere changes the deciphered archive or the stored digest, so the
    // digest check fails.
    bad[r.offset] ^= 0x01;
    uint64_t blocks = memory_block_count();
    EXPECT_FALSE(archive_load(bad.data(), bad.size())) << r.what;
    // The failed load also released the good copy loaded before it, so nothing stays readable.
    EXPECT_EQ(memory_block_count(), blocks - 1) << r.what << ": the old copy is released, nothing kept";
    EXPECT_EQ(member_text("/index.html", ""), "<none>") << r.what;
    EXPECT_EQ(member_text("/style.css", ""), "<none>") << r.what;
    EXPECT_EQ(archive_open("/style.css", ""), nullptr) << r.what;
    // The good image is loaded again so that each row starts from the same state.
    ASSERT_TRUE(archive_load(good.data(), good.size()));
  }
}

TEST(archive_damage, images_of_the_wrong_shape_are_refused) {
  bytes plain;
  put_member(plain, "a", "a");
  put_end(plain);
  const bytes good = make_image(plain);
  struct {
    const char* what;
    size_t size;
  } rows[] = {
      {"empty", 0},
      {"head only", archive_image_head},
      {"one byte short", good.size() - 1},
      {"partial block", archive_image_head + 8},
      {"one block less", good.size() - 16},
  };
  for (auto& r : rows) {
    EXPECT_FALSE(archive_load(good.data(), r.size)) << r.what;
    EXPECT_EQ(member_text("/a", ""), "<none>") << r.what;
  }
  EXPECT_FALSE(archive_load(nullptr, good.size()));
  EXPECT_TRUE(archive_load(good.data(), good.size()));
  EXPECT_EQ(member_text("/a", ""), "a");
}

TEST(archive_damage, a_wrong_key_is_refused) {
  bytes plain;
  put_member(plain, "a", "a");
  put_end(plain);
  bytes image = make_image(plain);
  bytes other = make_image(plain, 0x11);
  // The image keeps its own IV and digest but takes another image's key, so it deciphers to bytes
  // that fail the digest.
  memcpy(image.data(), other.data(), 16);  // the key of another image
  EXPECT_FALSE(archive_load(image.data(), image.size()));
  EXPECT_EQ(member_text("/a", ""), "<none>");
}

// ---------------------------------------------------------------- the built-in archive

// Walks a stored ssi file; false on a structure the server would cut short.
bool ssi_well_formed(const std::string& file, std::vector<int>& codes) {
  // A stored ssi file is "#!ssi\n" followed by literal blocks of a nonzero length that lie wholly
  // inside the file, or by single code bytes below 53; anything else returns false.
  if (file.compare(0, 6, "#!ssi\n") != 0) return false;
  size_t at = 6;
  while (at < file.size()) {
    uint8_t b = static_cast<uint8_t>(file[at]);
    if (b == 0xFF) {
      if (file.size() - at < 3) return false;
      // The length is big-endian: bytes 0x01 0x00 give 256.
      size_t length = static_cast<uint8_t>(file[at + 1]) << 8 | static_cast<uint8_t>(file[at + 2]);
      if (length == 0 || file.size() - at - 3 < length) return false;
      at += 3 + length;
    } else if (b < 53) {
      codes.push_back(b);
      at++;
    } else {
      return false;
    }
  }
  return true;
}

TEST(archive_builtin, holds_the_website_and_the_trust_store) {
  // archive_init loads the archive built into the program.
  ASSERT_TRUE(archive_init());

  // The JSON page is the literal "[", code byte 0x31 (49), then the literal "]".
  EXPECT_EQ(member_text("/recorded_files.json", "/website"), "#!ssi\n" + literal("[") + '\x31' + literal("]"));

  struct {
    const char* page;
    std::vector<int> required;
  } pages[] = {
      {"/dvr.html", {15, 48, 20}},
      {"/system.html", {15, 16, 19}},
      {"/recorded_files.html", {15}},
  };
  for (auto& p : pages) {
    std::string file = member_text(p.page, "/website");
    std::vector<int> codes;
    ASSERT_TRUE(ssi_well_formed(file, codes)) << p.page;
    for (int code : p.required)
      EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << p.page << " uses code " << code;
    // The packer refuses the reserved codes 12 and 13, so they must never appear in a built-in
    // page.
    for (int code : codes) EXPECT_TRUE(code != 12 && code != 13) << p.page;
  }
  // The home page is plain, so "/" is served with a length and cached like any file.
  std::string home = member_text("/index.html", "/website");
  EXPECT_NE(home, "<none>");
  EXPECT_NE(home.compare(0, 6, "#!ssi\n"), 0) << "the home page is a plain file";
  std::string css = member_text("/style.css", "/website");
  EXPECT_NE(css, "<none>");
  EXPECT_NE(css.compare(0, 6, "#!ssi\n"), 0) << "the style sheet is a plain file";

  // the trust store: back-to-back DER certificates, nothing in between
  size_t size;
  const uint8_t* roots = archive_read("/tls/public_root_certs", "", &size);
  ASSERT_NE(roots, nullptr);
  size_t at = 0, count = 0;
  // Each certificate is a DER SEQUENCE (tag 0x30). A length byte with the top bit set tells how
  // many length bytes follow, 1 to 4; for example 0x82 0x05 0x1A means a length of 1306 and a head
  // of 4 bytes.
  while (at < size) {
    ASSERT_EQ(roots[at], 0x30);
    ASSERT_GE(size - at, 4u);
    size_t length = roots[at + 1], head = 2;
    if (length & 0x80) {
      size_t n = length & 0x7F;
      ASSERT_TRUE(n >= 1 && n <= 4);
      length = 0;
      for (size_t i = 0; i < n; i++) length = length << 8 | roots[at + 2 + i];
      head += n;
    }
    // Each certificate must end inside the member, so the last one ends exactly at size.
    ASSERT_LE(head + length, size - at);
    at += head + length;
    count++;
  }
  // More than 20 roots guards against a store left nearly empty.
  EXPECT_GT(count, 20u);
  EXPECT_EQ(archive_read("/tls/client.key", "", &size), nullptr) << "no client identity is built in by default";
}

}  // namespace
