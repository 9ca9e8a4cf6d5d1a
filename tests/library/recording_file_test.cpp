/*
 * Tests recording headers that carry a JSON dictionary in a fixed block of transport-stream
 * packets at the start of a file. In memory, dictionaries are formatted to JSON, built into header
 * bytes, packed, planned into write pieces and parsed back, including how oversized dictionaries
 * are shortened. On disk, headers go through the queued writer, are rewritten in place without
 * moving the stream behind them, and are read from opened files. recording_file_test checks that
 * each test gives back every memory block taken after recording_file_init; recording_disk_test
 * starts the writer once and works in a scratch directory.
 */
#include "library/recording_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/memory.h"
#include "../support/scratch_dir.h"

namespace {

using test_support::read_file;

using bytes = std::vector<uint8_t>;

// Assertions here return only from this helper, not from the calling test.
void write_file(const std::string& path, const void* data, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(data, 1, n, f), n);
  fclose(f);
}

// Starts from a zeroed buffer of recording_header_size bytes; a failed build is reported, but the
// buffer is still returned.
bytes build(const dict& d, recording_header_cut* cut = nullptr) {
  bytes header(recording_header_size, 0);
  EXPECT_TRUE(recording_header_build(&d, header.data(), cut));
  return header;
}

// Copies the formatted bytes into a string before the buffer is freed, so the result outlives it.
std::string json_of(const dict& d) {
  buffer* b = buffer_create();
  EXPECT_TRUE(recording_metadata_format(&d, b, 0, nullptr));
  std::string s(reinterpret_cast<char*>(buffer_begin(b)), buffer_length(b));
  buffer_free(b);
  return s;
}

// The text the packets carry, up to the first 0xFF.
std::string text_in(const bytes& header) {
  // Skips the four-byte header of each packet and reads straight on, so it assumes no packet has
  // an adaptation field.
  std::string s;
  for (uint32_t k = 0; k < recording_header_packets; k++)
    for (uint32_t i = 4; i < recording_packet_size; i++) {
      uint8_t c = header[k * recording_packet_size + i];
      if (c == 0xFF) return s;
      s += static_cast<char>(c);
    }
  return s;
}

class recording_file_test : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(recording_file_init()); // the shared header reader lives on
    // Counted after init, so the reader that init keeps is not charged to the test.
    blocks = memory_block_count();
  }
  void TearDown() override {
    dict_clear(&d);
    dict_clear(&back);
    EXPECT_EQ(memory_block_count(), blocks) << "everything else was given back";
  }
  dict d = {};
  dict back = {};
  uint64_t blocks = 0;
};

TEST_F(recording_file_test, single_member_byte_layout) {
  dict_set_string(&d, "Title", "A");
  bytes h = build(d);
  const std::string text = "{\"Title\":\"A\"}";
  // 64 packets of 188 bytes; each carries 184 bytes of text after its 4-byte header, 11776 bytes
  // in all.
  ASSERT_EQ(h.size(), 12032u);
  // 0x47 is the sync byte; the 0x40 bit of byte 1 marks the start of the payload unit and is set
  // in packet 0 only.
  EXPECT_EQ(h[0], 0x47);
  EXPECT_EQ(h[1], 0x5F);
  EXPECT_EQ(h[2], 0xFA);
  EXPECT_EQ(h[3], 0x10);
  // The 13-byte object fills offsets 4 to 16, and 0xFF pads the rest of the packet, which also
  // ends the text.
  EXPECT_EQ(std::string(h.begin() + 4, h.begin() + 17), text);
  for (size_t i = 17; i < 188; i++) ASSERT_EQ(h[i], 0xFF) << i;
  for (uint32_t k = 1; k < 64; k++) {
    const uint8_t* p = h.data() + k * 188;
    EXPECT_EQ(p[0], 0x47);
    EXPECT_EQ(p[1], 0x1F);
    EXPECT_EQ(p[2], 0xFA);
    // The low nibble is the continuity counter, the packet number mod 16, so packet 17 carries
    // 0x11.
    EXPECT_EQ(p[3], 0x10 + (k % 16)) << k;
    for (size_t i = 4; i < 188; i++) ASSERT_EQ(p[i], 0xFF) << k << " " << i;
  }
  ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size()));
  EXPECT_STREQ(dict_get_string(&back, "Title", ""), "A");
  EXPECT_EQ(back.first->next, nullptr);
}

TEST_F(recording_file_test, integers_and_internal_members) {
  dict_set_int(&d, "StartTime", 1000);
  dict_set_int(&d, "_Priority", 5);
  dict_set_string(&d, "_Internal", "x");
  dict_set_int(&d, "Resume", -3);
  // Members named with a leading underscore are left out; Resume comes out before StartTime even
  // though it was set later.
  EXPECT_EQ(json_of(d), "{\"Resume\":-3,\"StartTime\":1000}");
  bytes h = build(d);
  ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size()));
  EXPECT_EQ(dict_get_int(&back, "StartTime", 0), 1000);
  EXPECT_EQ(dict_get_int(&back, "Resume", 0), -3);
  EXPECT_EQ(dict_find(&back, "_Priority"), nullptr);
  EXPECT_EQ(dict_find(&back, "_Internal"), nullptr);
}

TEST_F(recording_file_test, empty_dictionary_is_an_empty_object) {
  EXPECT_EQ(json_of(d), "{}");
  bytes h = build(d);
  EXPECT_TRUE(recording_header_parse(&back, h.data(), h.size()));
  // An empty object parses and adds no member.
  EXPECT_EQ(back.first, nullptr);
}

TEST_F(recording_file_test, text_of_exactly_one_payload) {
  // {"Title":""} is 12 bytes, so 172 characters of title make 184.
  dict_set_string(&d, "Title", std::string(172, 't').c_str());
  bytes h = build(d);
  // 12 + 172 = 184 bytes, exactly packet 0's payload, so byte 187 is the last character and packet
  // 1 holds only padding.
  EXPECT_NE(h[187], 0xFF) << "packet 0 is full of text";
  for (size_t i = 188 + 4; i < 376; i++) ASSERT_EQ(h[i], 0xFF);
  ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size()));
  EXPECT_EQ(std::string(dict_get_string(&back, "Title", "")), std::string(172, 't'));
}

TEST_F(recording_file_test, text_across_many_packets) {
  dict_set_string(&d, "Synopsis", std::string(5000, 's').c_str());
  dict_set_string(&d, "Title", "T");
  bytes h = build(d);
  // 5000 characters alone need 28 packets of 184 bytes, and the packed text equals the formatted
  // JSON byte for byte.
  EXPECT_EQ(text_in(h), json_of(d));
  ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size()));
  EXPECT_EQ(strlen(dict_get_string(&back, "Synopsis", "")), 5000u);
}

TEST_F(recording_file_test, escaping_round_trips) {
  struct {
    const char* name;
    std::string value;
    std::string json;      // the member as written
    std::string read_back; // what the header reads back as
  } cases[] = {
      {"quote", "say \"hi\"", R"("say \"hi\"")", "say \"hi\""},
      {"backslash", "a\\b\\", R"("a\\b\\")", "a\\b\\"},
      {"slash", "a/b", R"("a/b")", "a/b"},
      {"utf8", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD\"",
       "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD"},
      {"whitespace controls", "a\tb\nc\rd", R"("a\tb\nc\rd")", "a\tb\nc\rd"},
      // Other control bytes are written as \u00XX, which the reader does not
      // decode: the header stays readable and the byte turns into text.
      {"other control byte", "a\x01z", R"("a\u0001z")", "au0001z"},
      // What the reader would refuse or take as the end of the text is written as '?'.
      {"invalid UTF-8", "a\xFF b\xC3( \xED\xA0\x80 \xF0\x9F\x98\x80 \xC1\xBF", "\"a? b?( ? ???? \x7F\"",
       "a? b?( ? ???? \x7F"},
      {"braces and brackets", "{[\"]}", R"("{[\"]}")", "{[\"]}"},
  };
  // Each case starts from empty dictionaries, so Title is the only member written and read.
  for (const auto& c : cases) {
    dict_clear(&d);
    dict_clear(&back);
    dict_set_string(&d, "Title", c.value.c_str());
    EXPECT_EQ(json_of(d), "{\"Title\":" + c.json + "}") << c.name;
    bytes h = build(d);
    ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size())) << c.name;
    EXPECT_EQ(std::string(dict_get_string(&back, "Title", "<none>")), c.read_back) << c.name;
  }
  // Names are escaped as well, and made readable.
  dict_clear(&d);
  dict_clear(&back);
  dict_set_string(&d, "Odd\"Name\\", "v");
  // The 0xFF byte and the \xEF\xBF\xBF sequence each become one '?', so the member comes back
  // under "Bad?Name?".
  dict_set_string(&d, "Bad\xFFName\xEF\xBF\xBF", "w");
  bytes h = build(d);
  ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size()));
  EXPECT_STREQ(dict_get_string(&back, "Odd\"Name\\", ""), "v");
  EXPECT_STREQ(dict_get_string(&back, "Bad?Name?", ""), "w");
}

TEST_F(recording_file_test, headers_that_do_not_read) {
  dict_set_string(&d, "Title", "Kept");
  bytes good = build(d);
  // The good text is {"Title":"Kept"}, 16 bytes at offsets 4 to 19: offset 12 holds its colon and
  // offset 19 its closing brace. The 17-byte array text also overwrites the first padding byte,
  // and "no payload bit" sets the adaptation-only flag with a zero-length field.
  struct {
    const char* name;
    void (*spoil)(bytes&);
  } cases[] = {
      {"wrong PID in packet 0", [](bytes& h) { h[1] = 0x5F; h[2] = 0xFF; }},
      {"no sync byte", [](bytes& h) { h[0] = 0x00; }},
      {"no payload bit", [](bytes& h) { h[3] = 0x20; h[4] = 0; }},
      {"text not an object", [](bytes& h) { memcpy(h.data() + 4, "[\"Title\",\"Kept\"]  ", 17); }},
      {"two objects", [](bytes& h) { memcpy(h.data() + 4, "{\"a\":1},{\"b\":2}", 15); }},
      {"broken JSON", [](bytes& h) { h[4 + 8] = ';'; }},
      {"unfinished object", [](bytes& h) { h[4 + 15] = 0xFF; h[4 + 16] = 0xFF; }},
      {"all 0xFF", [](bytes& h) { memset(h.data() + 4, 0xFF, 184); }},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh copy; "Before" is set first to show that a failed parse leaves the
    // dictionary as it was and adds no Title.
    bytes h = good;
    c.spoil(h);
    dict_clear(&back);
    dict_set_string(&back, "Before", "stays");
    EXPECT_FALSE(recording_header_parse(&back, h.data(), h.size())) << c.name;
    EXPECT_STREQ(dict_get_string(&back, "Before", ""), "stays") << c.name;
    EXPECT_EQ(dict_find(&back, "Title"), nullptr) << c.name;
  }
  // A buffer one byte short of the header size is refused even though its text is whole.
  EXPECT_FALSE(recording_header_parse(&back, good.data(), good.size() - 1)) << "12031 bytes";
}

TEST_F(recording_file_test, packets_are_walked_as_transport_stream) {
  // A text spread over packets 0 and 1; packet 1 has an adaptation field, a
  // different continuity counter and no payload unit start: all allowed.
  std::string text = "{\"Title\":\"" + std::string(180, 'x') + "\"}";
  bytes h(recording_header_size, 0xFF);
  recording_header_pack(reinterpret_cast<const uint8_t*>(text.data()), text.size(), h.data());
  uint8_t* p1 = h.data() + 188;
  size_t rest = text.size() - 184;
  // 0x30 sets both the adaptation-field and the payload flags; counter 7 differs from the one the
  // packer wrote.
  p1[3] = 0x30 | 7;  // adaptation field and payload
  p1[4] = 10;        // adaptation field length
  memset(p1 + 5, 0x00, 10);
  // The payload starts after the 4-byte header, the length byte and 10 adaptation bytes, at offset
  // 15.
  memcpy(p1 + 15, text.data() + 184, rest);
  memset(p1 + 15 + rest, 0xFF, 188 - 15 - rest);
  ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size()));
  EXPECT_EQ(strlen(dict_get_string(&back, "Title", "")), 180u);

  // A packet on another PID ends the walk: the text is then unfinished.
  dict_clear(&back);
  // Packing again restores packet 1's plain layout before its PID byte is changed.
  recording_header_pack(reinterpret_cast<const uint8_t*>(text.data()), text.size(), h.data());
  p1[2] = 0x00;
  // Only packet 0 is taken, so the object lacks its last 8 bytes and the parse fails.
  EXPECT_FALSE(recording_header_parse(&back, h.data(), h.size()));
}

TEST_F(recording_file_test, text_cut_off_at_capacity_does_not_read) {
  // 10 + 12000 + 2 = 12012 bytes, more than the 11776 the packets hold, so the packer keeps the
  // first 11776 and the closing quote and brace are lost.
  std::string text = "{\"Title\":\"" + std::string(12000, 'x') + "\"}";
  bytes h(recording_header_size, 0);
  recording_header_pack(reinterpret_cast<const uint8_t*>(text.data()), text.size(), h.data());
  EXPECT_EQ(text_in(h).size(), 11776u);
  EXPECT_FALSE(recording_header_parse(&back, h.data(), h.size()));
}

// ---- shortening ---------------------------------------------------------------

void fill_programme(dict* d) {
  dict_set_string(d, "Title", "The Long Show");
  dict_set_string(d, "SeriesID", "C1234567ENABC");
  dict_set_string(d, "ProgramID", "EP012345670001");
  dict_set_string(d, "Category", "series");
  dict_set_string(d, "ChannelNumber", "5.1");
  dict_set_string(d, "EpisodeNumber", "S01E01");
  dict_set_int(d, "StartTime", 1700000000);
  dict_set_int(d, "EndTime", 1700003600);
  dict_set_int(d, "RecordStartTime", 1700000010);
  dict_set_int(d, "RecordEndTime", 1700003600);
  dict_set_int(d, "RecordSuccess", 1);
}

void expect_programme(const dict* d) {
  EXPECT_STREQ(dict_get_string(d, "Title", ""), "The Long Show");
  EXPECT_STREQ(dict_get_string(d, "SeriesID", ""), "C1234567ENABC");
  EXPECT_STREQ(dict_get_string(d, "ProgramID", ""), "EP012345670001");
  EXPECT_STREQ(dict_get_string(d, "Category", ""), "series");
  EXPECT_STREQ(dict_get_string(d, "ChannelNumber", ""), "5.1");
  EXPECT_STREQ(dict_get_string(d, "EpisodeNumber", ""), "S01E01");
  EXPECT_EQ(dict_get_int(d, "StartTime", 0), 1700000000);
  EXPECT_EQ(dict_get_int(d, "EndTime", 0), 1700003600);
  EXPECT_EQ(dict_get_int(d, "RecordStartTime", 0), 1700000010);
  EXPECT_EQ(dict_get_int(d, "RecordEndTime", 0), 1700003600);
  EXPECT_EQ(dict_get_int(d, "RecordSuccess", 0), 1);
}

// A process killed while its header rewrite is being written leaves the write
// cut at a page boundary of the file (the kernel copies a write a page at a
// time), or between two writes. Every such cut of the planned writes must read
// back as the old header or the new one, never a mix and never nothing.
TEST_F(recording_file_test, a_rewrite_cut_by_a_kill_reads_back_old_or_new) {
  // Old headers have no RecordSuccess and end at 1700003600; new ones have RecordSuccess 1 and end
  // at 1700009999, so a mix of the two fails both checks below.
  struct {
    const char* name;
    size_t old_synopsis, new_synopsis;
  } cases[] = {
      {"the end of a recording: a short text grows a little", 100, 100},
      {"no synopsis to one", 0, 400},
      {"short to past the first page", 100, 6000},
      {"short to the last packet", 100, 11000},
      {"past the first page to short", 6000, 100},
      {"ending in the first page's last whole packet, then in the packet across it", 3500, 3650},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dict old_d{}, new_d{};
    fill_programme(&old_d);
    dict_delete(&old_d, "RecordSuccess");
    dict_set_string(&old_d, "Synopsis", std::string(c.old_synopsis, 'o').c_str());
    fill_programme(&new_d);
    dict_set_int(&new_d, "RecordEndTime", 1700009999);
    dict_set_string(&new_d, "Synopsis", std::string(c.new_synopsis, 'n').c_str());
    bytes old_h = build(old_d), new_h = build(new_d);
    dict_clear(&old_d);
    dict_clear(&new_d);

    recording_header_piece pieces[2];
    // Room is given for at most two pieces; true means the file already holds a header, unlike the
    // new-file call at the end.
    uint32_t count = recording_header_plan(new_h.data(), true, pieces);
    uint32_t covered = 0;
    for (uint32_t i = 0; i < count; i++) covered += pieces[i].length;
    EXPECT_EQ(covered, recording_header_size) << "every byte of the header is written";

    // disk holds the file after every earlier piece has fully landed, so each piece is cut on top
    // of the ones before it.
    bytes disk = old_h;
    for (uint32_t i = 0; i < count; i++) {
      const recording_header_piece& piece = pieces[i];
      // Cut points: the piece's start, each page boundary inside it, its end.
      std::vector<uint32_t> cuts = {piece.offset};
      // Starts at the first page boundary strictly after the piece's start; for a start of 0 that
      // is one page in.
      for (uint32_t at = (piece.offset / recording_header_page + 1) * recording_header_page;
           at < piece.offset + piece.length; at += recording_header_page)
        cuts.push_back(at);
      cuts.push_back(piece.offset + piece.length);
      for (uint32_t cut : cuts) {
        bytes torn = disk;
        // New bytes are copied only up to the cut, as a write stopped there would leave them.
        memcpy(torn.data() + piece.offset, new_h.data() + piece.offset, cut - piece.offset);
        dict read{};
        ASSERT_TRUE(recording_header_parse(&read, torn.data(), torn.size())) << "piece " << i << " cut at " << cut;
        int64_t end = dict_get_int(&read, "RecordEndTime", 0);
        size_t synopsis = strlen(dict_get_string(&read, "Synopsis", ""));
        bool is_old = end == 1700003600 && synopsis == c.old_synopsis && !dict_get_int(&read, "RecordSuccess", 0);
        bool is_new = end == 1700009999 && synopsis == c.new_synopsis && dict_get_int(&read, "RecordSuccess", 0) == 1;
        EXPECT_TRUE(is_old || is_new) << "piece " << i << " cut at " << cut;
        dict_clear(&read);
      }
      // The whole piece lands before the next piece is tried.
      memcpy(disk.data() + piece.offset, new_h.data() + piece.offset, piece.length);
    }
    // Once every piece has landed, the file holds exactly the new header.
    EXPECT_EQ(disk, new_h);
  }
  // A new file has no old header to keep: one write from its start.
  fill_programme(&d);
  dict_set_string(&d, "Synopsis", std::string(6000, 's').c_str());
  bytes h = build(d);
  recording_header_piece pieces[2];
  // With no header to keep, the whole header goes out as one piece from offset 0.
  ASSERT_EQ(recording_header_plan(h.data(), false, pieces), 1u);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[0].length, recording_header_size);
}

TEST_F(recording_file_test, oversized_dictionary_still_reads_back) {
  fill_programme(&d);
  std::string synopsis;
  while (synopsis.size() < 20000) synopsis += "A long \"quoted\" synopsis \xE2\x82\xAC. ";
  dict_set_string(&d, "Synopsis", synopsis.c_str());
  dict_set_string(&d, "EpisodeTitle", std::string(3000, 'e').c_str());
  dict_set_string(&d, "ImageURL", "http://img/x.jpg");
  recording_header_cut cut;
  bytes h = build(d, &cut);
  // The full text is over the 11776 bytes the packets hold; here only Synopsis is shortened,
  // nothing is dropped, and cut.members names it.
  EXPECT_GT(cut.full_length, 11776u);
  EXPECT_LE(cut.written_length, 11776u);
  EXPECT_EQ(cut.written_length, text_in(h).size());
  EXPECT_EQ(cut.shortened, 1);
  EXPECT_EQ(cut.dropped, 0);
  EXPECT_STREQ(cut.members, "Synopsis (cut)");
  ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size()));
  expect_programme(&back);
  EXPECT_EQ(strlen(dict_get_string(&back, "EpisodeTitle", "")), 3000u) << "the shorter text stays whole";
  EXPECT_STREQ(dict_get_string(&back, "ImageURL", ""), "http://img/x.jpg");
  std::string kept = dict_get_string(&back, "Synopsis", "");
  EXPECT_GT(kept.size(), 1000u);
  EXPECT_EQ(synopsis.compare(0, kept.size(), kept), 0) << "a prefix of whole characters";
}

TEST_F(recording_file_test, shortening_cases) {
  struct {
    const char* name;
    void (*fill)(dict*);
    uint16_t dropped_at_least;
    bool title_cut; // only the kept members were left to shorten
  } cases[] = {
      {"many small free-text members",
       [](dict* d) {
         fill_programme(d);
         char name[16];
         // Each member such as "Note000":"n…" takes 72 bytes with its comma, about 21600 for all
         // 300, so at least 100 must go.
         for (int i = 0; i < 300; i++) {
           snprintf(name, sizeof name, "Note%03d", i);
           dict_set_string(d, name, std::string(60, 'n').c_str());
         }
       },
       100, false},
      {"huge member name",
       [](dict* d) {
         fill_programme(d);
         // A 20000-byte name can neither fit nor be read back, so its member is dropped.
         dict_set_int(d, std::string(20000, 'K').c_str(), 1);
       },
       1, false},
      {"control bytes escape six-fold",
       [](dict* d) {
         fill_programme(d);
         dict_set_string(d, "Synopsis", std::string(4000, '\x01').c_str());
       },
       0, false},
      {"huge title",
       [](dict* d) {
         fill_programme(d);
         // The title alone is larger than the capacity, so a kept member must be shortened; only
         // the length of the title is checked then.
         dict_set_string(d, "Title", std::string(30000, 'T').c_str());
         dict_set_string(d, "Synopsis", std::string(500, 's').c_str());
       },
       1, true},
  };
  for (const auto& c : cases) {
    dict_clear(&d);
    dict_clear(&back);
    c.fill(&d);
    recording_header_cut cut;
    bytes h = build(d, &cut);
    EXPECT_GT(cut.full_length, 11776u) << c.name;
    EXPECT_LE(cut.written_length, 11776u) << c.name;
    EXPECT_GE(cut.dropped, c.dropped_at_least) << c.name;
    // Every case drops or shortens something and names it in cut.members.
    EXPECT_GT(cut.dropped + cut.shortened, 0) << c.name;
    EXPECT_NE(cut.members[0], 0) << c.name;
    ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size())) << c.name;
    // SeriesID and RecordEndTime survive in every case, even when Title is cut.
    EXPECT_STREQ(dict_get_string(&back, "SeriesID", ""), "C1234567ENABC") << c.name;
    EXPECT_EQ(dict_get_int(&back, "RecordEndTime", 0), 1700003600) << c.name;
    if (c.title_cut) {
      EXPECT_GT(strlen(dict_get_string(&back, "Title", "")), 1000u) << c.name;
    } else {
      expect_programme(&back);
    }
  }
}

TEST_F(recording_file_test, names_too_long_to_read_back_are_dropped) {
  // Read back, a name may hold 253 bytes; an escaped control byte reads back as five.
  struct {
    std::string name;
    bool kept;
  } cases[] = {
      {std::string(253, 'n'), true},
      {std::string(254, 'n'), false},
      {std::string(50, '\x18'), true},
      {std::string(51, '\x18'), false},
      {std::string(120, 'n') + std::string(30, '\x18') + std::string(3, 'n'), false},
  };
  // Control bytes: 50 × 5 = 250 fits and 51 × 5 = 255 does not; the mixed name reads back as 120 +
  // 150 + 3 = 273 bytes.
  for (const auto& c : cases) {
    dict_clear(&d);
    dict_clear(&back);
    fill_programme(&d);
    dict_set_string(&d, c.name.c_str(), "value");
    recording_header_cut cut;
    bytes h = build(d, &cut);
    ASSERT_TRUE(recording_header_parse(&back, h.data(), h.size())) << c.name.size();
    expect_programme(&back);
    // A dropped name counts once in cut.dropped and makes the written text shorter than the full
    // one.
    EXPECT_EQ(cut.dropped, c.kept ? 0 : 1) << c.name.size();
    EXPECT_EQ(cut.written_length == cut.full_length, c.kept) << c.name.size();
    size_t members = 0;
    for (const dict_entry* e = back.first; e; e = e->next) members++;
    // fill_programme sets 11 members, so a kept name makes 12.
    EXPECT_EQ(members, c.kept ? 12u : 11u) << c.name.size();
  }
}

TEST_F(recording_file_test, nothing_cut_when_it_fits) {
  fill_programme(&d);
  recording_header_cut cut;
  build(d, &cut);
  // When everything fits, nothing is cut and members is the empty string.
  EXPECT_EQ(cut.full_length, cut.written_length);
  EXPECT_EQ(cut.dropped + cut.shortened, 0);
  EXPECT_STREQ(cut.members, "");
}

// A name is found only when it ends in ".mpg" in any letter case after its last slash; "mpg",
// ".mpg.part" and "dir.mpg/file" all miss.
TEST(recording_type, found_by_extension) {
  struct {
    const char* name;
    bool found;
  } cases[] = {
      {"/rec/News/News 20240101.mpg", true}, {"SHOW.MPG", true}, {"a.Mpg", true}, {".mpg", true},
      {"a.mpgx", false}, {"a.ts", false},    {"mpg", false},     {"dir.mpg/file", false},
      {"a.mpg.part", false}, {"", false},
  };
  for (const auto& c : cases) {
    const recording_type* t = recording_type_find(c.name);
    EXPECT_EQ(t != nullptr, c.found) << c.name;
    if (t) {
      EXPECT_STREQ(t->extension, "mpg");
      // 12032 and 188 match the 64 packets of 188 bytes built above.
      EXPECT_EQ(t->header_size, 12032u);
      EXPECT_EQ(t->write_unit, 188u);
      EXPECT_NE(t->read_header, nullptr);
      EXPECT_NE(t->write_header, nullptr);
    }
  }
}

// ---- files --------------------------------------------------------------------

class recording_disk_test : public testing::Test {
protected:
  // wasync_init runs at every suite setup, but the static flag lets the writer start only once in
  // the process.
  static void SetUpTestSuite() {
    static bool started = false;
    ASSERT_TRUE(wasync_init());
    if (!started) {
      started = wasync_start();
      ASSERT_TRUE(started);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    dir = scratch.path();
  }
  void TearDown() override {
    dict_clear(&d);
    dict_clear(&back);
  }
  std::string path(const char* name) const { return dir + "/" + name; }

  // Wait until the file holds `size` bytes; writes land in queue order.
  bool wait_size(const std::string& p, size_t size) {
    // Polls every 2 ms for at most 5000 ms; returns false if the file never reaches the size.
    uint64_t deadline = clock_ms() + 5000;
    while (read_file(p).size() != size) {
      if (clock_ms() >= deadline) return false;
      sleep_ms(2);
    }
    return true;
  }
  // Wait until everything queued so far is on disk, by a marker queued last.
  void drain() {
    // The marker is queued after all earlier writes, so its single byte on disk means those writes
    // have landed; unlinking it before and after keeps an old marker from ending the wait early.
    std::string marker = path("marker");
    unlink(marker.c_str());
    wasync_file* m = wasync_create(marker.c_str());
    ASSERT_NE(m, nullptr);
    buffer* b = buffer_create();
    buffer_reserve(b, 1);
    buffer_put_u8(b, '!');
    ASSERT_TRUE(wasync_write(m, b));
    buffer_free(b);
    wasync_close(m);
    ASSERT_TRUE(wait_size(marker, 1));
    unlink(marker.c_str());
  }

  // Fills back from the opened file's header; a file that cannot be opened reads as false.
  bool read_back(const std::string& p) {
    open_file* f = file_open_read(p.c_str());
    if (!f) return false;
    bool ok = recording_header_read(&back, f);
    file_close(f);
    return ok;
  }

  test_support::scratch_dir scratch{"qv_recording_"};
  std::string dir;
  dict d = {};
  dict back = {};
};

// Queues packets × 188 bytes, every one set to fill, as a single write.
bool queue_packets(wasync_file* f, uint8_t fill, size_t packets) {
  buffer* b = buffer_create();
  buffer_reserve(b, packets * 188);
  buffer_fill(b, packets * 188, fill);
  bool ok = wasync_write(f, b);
  buffer_free(b);
  return ok;
}

TEST_F(recording_disk_test, short_file_does_not_read) {
  dict_set_string(&d, "Title", "A");
  bytes h = build(d);
  // 12031 bytes is one short of a header, so the file must not read even though its text is whole.
  write_file(path("short.mpg"), h.data(), 12031);
  EXPECT_FALSE(read_back(path("short.mpg")));
  write_file(path("exact.mpg"), h.data(), 12032);
  EXPECT_TRUE(read_back(path("exact.mpg")));
  EXPECT_STREQ(dict_get_string(&back, "Title", ""), "A");
}

TEST_F(recording_disk_test, rewrite_during_recording_keeps_the_write_position) {
  std::string p = path("show.mpg");
  wasync_file* f = wasync_create(p.c_str());
  ASSERT_NE(f, nullptr);
  dict_set_string(&d, "Title", "Show");
  dict_set_int(&d, "RecordEndTime", 100);
  ASSERT_TRUE(recording_header_write(&d, f, nullptr));
  // On a new file the header write moves the queue position to just past the header.
  EXPECT_EQ(wasync_position(f, 0), 12032u) << "a new file goes on after the header";
  ASSERT_TRUE(queue_packets(f, 0xA1, 10));
  uint64_t position = wasync_position(f, 0);
  // 10 packets × 188 = 1880 bytes follow the header.
  EXPECT_EQ(position, 12032u + 1880);

  dict_set_int(&d, "RecordEndTime", 200);
  ASSERT_TRUE(recording_header_write(&d, f, nullptr));
  // The rewrite leaves the position at the end of the stream, so later packets follow those
  // already queued.
  EXPECT_EQ(wasync_position(f, 0), position);
  ASSERT_TRUE(queue_packets(f, 0xB2, 2));
  wasync_close(f);
  // 12032 + 12 × 188 = 14288 bytes: the header, 10 packets and 2 more.
  ASSERT_TRUE(wait_size(p, 12032 + 12 * 188));
  drain();

  std::string content = read_file(p);
  EXPECT_EQ(content.substr(12032, 1880), std::string(1880, '\xA1'));
  EXPECT_EQ(content.substr(12032 + 1880), std::string(376, '\xB2'));
  ASSERT_TRUE(read_back(p));
  EXPECT_EQ(dict_get_int(&back, "RecordEndTime", 0), 200);
}

TEST_F(recording_disk_test, a_long_header_rewritten_in_two_pieces_keeps_the_stream) {
  std::string p = path("long.mpg");
  wasync_file* f = wasync_create(p.c_str());
  ASSERT_NE(f, nullptr);
  dict_set_string(&d, "Title", "Long");
  ASSERT_TRUE(recording_header_write(&d, f, nullptr));
  ASSERT_TRUE(queue_packets(f, 0xC3, 4));
  uint64_t position = wasync_position(f, 0);
  // A 7000-byte synopsis needs 39 packets of text; the rewrite must still leave the 4 packets
  // behind the header untouched.
  dict_set_string(&d, "Synopsis", std::string(7000, 'x').c_str());
  ASSERT_TRUE(recording_header_write(&d, f, nullptr));
  EXPECT_EQ(wasync_position(f, 0), position);
  ASSERT_TRUE(queue_packets(f, 0xD4, 1));
  wasync_close(f);
  ASSERT_TRUE(wait_size(p, 12032 + 5 * 188));
  drain();
  std::string content = read_file(p);
  EXPECT_EQ(content.substr(12032), std::string(4 * 188, '\xC3') + std::string(188, '\xD4'));
  ASSERT_TRUE(read_back(p));
  EXPECT_EQ(strlen(dict_get_string(&back, "Synopsis", "")), 7000u);

  // A header whose file is still shorter than a header lands in one piece and
  // the stream goes on after it.
  std::string q = path("fresh.mpg");
  wasync_file* g = wasync_create(q.c_str());
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(recording_header_write(&d, g, nullptr));
  // With no stream yet, the position lands right after the one-piece header.
  EXPECT_EQ(wasync_position(g, 0), 12032u);
  wasync_close(g);
  ASSERT_TRUE(wait_size(q, 12032));
}

TEST_F(recording_disk_test, metadata_rewrite_replaces_only_the_header) {
  std::string p = path("film.mpg");
  dict_set_string(&d, "Title", "Film");
  bytes h = build(d);
  // Five packets of 0x47 bytes follow the header and must come through the rewrite unchanged.
  std::string stream(188 * 5, '\x47');
  std::string file(reinterpret_cast<char*>(h.data()), h.size());
  file += stream;
  write_file(p, file.data(), file.size());

  dict_set_int(&d, "Resume", 1234);
  recording_header_cut cut;
  // The rewrite works on a file that already exists; drain is called before reading, so every
  // queued write has landed.
  ASSERT_TRUE(recording_metadata_rewrite(p.c_str(), &d, &cut));
  EXPECT_EQ(cut.dropped + cut.shortened, 0);
  drain();
  std::string content = read_file(p);
  EXPECT_EQ(content.size(), file.size());
  EXPECT_EQ(content.substr(12032), stream);
  ASSERT_TRUE(read_back(p));
  EXPECT_EQ(dict_get_int(&back, "Resume", 0), 1234);
  EXPECT_STREQ(dict_get_string(&back, "Title", ""), "Film");

  EXPECT_FALSE(recording_metadata_rewrite(path("missing.mpg").c_str(), &d, nullptr));
  // read_file yields "<missing>" for a file that does not exist.
  EXPECT_EQ(read_file(path("missing.mpg")), "<missing>") << "a rewrite never creates a file";
}

TEST_F(recording_disk_test, oversized_dictionary_written_to_disk_reads_back) {
  std::string p = path("big.mpg");
  wasync_file* f = wasync_create(p.c_str());
  ASSERT_NE(f, nullptr);
  fill_programme(&d);
  // 50000 bytes of synopsis are far over capacity; the disk write shortens exactly one member, and
  // the programme members still read back whole.
  dict_set_string(&d, "Synopsis", std::string(50000, 'S').c_str());
  recording_header_cut cut;
  ASSERT_TRUE(recording_header_write(&d, f, &cut));
  EXPECT_EQ(cut.shortened, 1);
  wasync_close(f);
  ASSERT_TRUE(wait_size(p, 12032));
  ASSERT_TRUE(read_back(p));
  expect_programme(&back);
}

} // namespace
