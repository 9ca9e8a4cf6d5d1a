/*
 * Tests the recorded-files JSON output: one summary item per series, one item per episode, the
 * resume setter, the piecewise producer that lists every visible series or the episodes of one
 * series, and the check of an origin text against a host. The fixture starts the library and async
 * services once, holds the world lock for each test, and links a server, connection and
 * ssi_context carrying a fixed host. Recordings are written to a temporary directory, read back
 * with the lock released, and then indexed. TearDown frees any query and clears the library, so
 * every test starts with an empty index.
 */
#include "web/recorded_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../library/library_fixture.h"
#include "core/buffer.h"
#include "core/dict.h"
#include "core/key.h"
#include "core/memory.h"
#include "core/text.h"
#include "core/wasync.h"
#include "library/library.h"
#include "web/ssi.h"
#include "web/webserver.h"

namespace {

using namespace library_test;

// Copies exactly buffer_length bytes from the buffer's start, so output that holds a NUL or lacks
// a terminator still compares whole.
std::string text_of(const buffer* b) { return std::string(reinterpret_cast<const char*>(buffer_begin(b)), buffer_length(b)); }

class RecordedFiles : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The static flag means the library and async services are started at most once in the
    // process, however often the suite set-up is entered.
    static bool once = false;
    if (once) return;
    once = true;
    ASSERT_TRUE(library_init());
    ASSERT_TRUE(wasync_init());
    ASSERT_TRUE(wasync_start());
  }
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // The producer is handed this connection and context, so connection, server, host and context
    // must all be linked before any call.
    connection.server = &server;
    connection.host = host;
    context.connection = &connection;
    // The lock is held for the whole test body; add() lets go of it only around reading a file
    // from disk.
    world_lock_acquire();
  }
  void TearDown() override {
    // Frees the query that set_query may have created for this test, then drops the lock and
    // empties the index so later tests see no entries.
    buffer_free(context.query);
    world_lock_release();
    library_clear();
  }

  // Write, read and index one recording; the entry.
  library_entry* add(const std::string& file, const metadata& m) {
    std::string path = dir / file;
    EXPECT_TRUE(write_recording(path, m));
    // library_read_entry runs without the world lock, and the lock is taken again before
    // library_add, which runs under it like the rest of the test.
    world_lock_release();
    library_entry* entry = library_read_entry(path.c_str());
    world_lock_acquire();
    EXPECT_NE(entry, nullptr);
    // A failed read is already recorded as a test failure; returning null lets callers stop with
    // ASSERT_NE or ASSERT_TRUE.
    if (!entry) return nullptr;
    EXPECT_TRUE(library_add(entry));
    return entry;
  }

  void set_query(const char* text) {
    context.query = buffer_create();
    buffer_printf(context.query, "%s", text);
    // Rewinding puts the cursor back at the first byte, where the query is read from; without it
    // the cursor would sit past the printed text.
    buffer_rewind(context.query);
  }

  // Run code 49 until it is done; the pieces it produced.
  std::vector<std::string> produce() {
    std::vector<std::string> pieces;
    // Each call gets a fresh buffer, so each element is exactly one call's output; SSI_AGAIN asks
    // for another call, and any other result ends the run and must be SSI_CONTINUE. The 10000-call
    // bound stops a producer that never finishes.
    for (int calls = 0; calls < 10000; calls++) {
      buffer* out = buffer_create();
      int result = recorded_files_ssi(&connection, &context, out);
      pieces.push_back(text_of(out));
      buffer_free(out);
      if (result != SSI_AGAIN) {
        EXPECT_EQ(result, SSI_CONTINUE);
        return pieces;
      }
    }
    ADD_FAILURE() << "code 49 never finished";
    return pieces;
  }

  static std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }

  temp_dir dir;
  // connection.host points at this array, so the host must outlive every call made in the test.
  char host[32] = "10.0.0.5:5004";
  webserver server{};
  webserver_connection connection{};
  ssi_context context{};
};

TEST_F(RecordedFiles, AnEmptyLibraryWritesNoItem) {
  // Even with nothing indexed the producer must finish with SSI_CONTINUE and write nothing at all.
  std::vector<std::string> pieces = produce();
  EXPECT_EQ(joined(pieces), "");
}

TEST_F(RecordedFiles, SeriesItemMembersInOrder) {
  library_entry* older = add("a1.mpg", episode("SER1", "Alpha", "EP1", 1600000000));
  library_entry* newest = add("a2.mpg", episode("SER1", "Alpha", "EP2", 1700000000));
  ASSERT_TRUE(older && newest);
  // Title, images and StartTime come from the entry passed in, so they are set on the newest
  // episode. "New":1 appears because that entry has no Resume member.
  ASSERT_TRUE(dict_set_string(&newest->metadata, "ImageURL", "https://img.example.net/titles/SER1.jpg"));
  ASSERT_TRUE(dict_set_string(&newest->metadata, "PosterURL", "https://img.example.net/posters/SER1.jpg"));
  std::string base = "http://10.0.0.5:5004";
  buffer* out = buffer_create();
  ASSERT_TRUE(recorded_files_write_series(out, newest->series, newest, base.c_str()));
  EXPECT_EQ(text_of(out),
            "{\"SeriesID\":\"SER1\",\"Title\":\"Alpha\",\"Category\":\"series\","
            "\"ImageURL\":\"https://img.example.net/titles/SER1.jpg\","
            "\"PosterURL\":\"https://img.example.net/posters/SER1.jpg\",\"StartTime\":1700000000,\"New\":1,"
            "\"EpisodesURL\":\"http://10.0.0.5:5004/recorded_files.json?SeriesID=SER1\"}");
  buffer_free(out);

  // a resumed newest episode is not new; a missing StartTime is left out
  ASSERT_TRUE(dict_set_int(&newest->metadata, "Resume", 120));
  // With StartTime and both image members removed, the item falls back to SeriesID, Title,
  // Category and EpisodesURL; "New" is gone because a Resume of 120 is now set.
  ASSERT_TRUE(dict_delete(&newest->metadata, "StartTime"));
  ASSERT_TRUE(dict_delete(&newest->metadata, "ImageURL"));
  ASSERT_TRUE(dict_delete(&newest->metadata, "PosterURL"));
  out = buffer_create();
  ASSERT_TRUE(recorded_files_write_series(out, newest->series, newest, base.c_str()));
  EXPECT_EQ(text_of(out),
            "{\"SeriesID\":\"SER1\",\"Title\":\"Alpha\",\"Category\":\"series\","
            "\"EpisodesURL\":\"http://10.0.0.5:5004/recorded_files.json?SeriesID=SER1\"}");
  buffer_free(out);
}

TEST_F(RecordedFiles, SeriesTextsAreEscapedForJsonAndTheUrl) {
  // Worked example: the ID S&1 "x" becomes S&1 \"x\" inside JSON and S%261%20%22x%22 in the URL (&
  // to %26, space to %20, quote to %22), while the title's trailing backslash is doubled.
  metadata m = episode("S&1 \"x\"", "Say \"hi\"\\", "EP1", 1700000000);
  library_entry* e = add("q.mpg", m);
  ASSERT_NE(e, nullptr);
  buffer* out = buffer_create();
  ASSERT_TRUE(recorded_files_write_series(out, e->series, e, "http://h:1"));
  EXPECT_EQ(text_of(out),
            "{\"SeriesID\":\"S&1 \\\"x\\\"\",\"Title\":\"Say \\\"hi\\\"\\\\\",\"Category\":\"series\","
            "\"StartTime\":1700000000,\"New\":1,"
            "\"EpisodesURL\":\"http://h:1/recorded_files.json?SeriesID=S%261%20%22x%22\"}");
  buffer_free(out);
}

// "set" answers for every entry the index still holds, one marked deleted
// included; only a file ID without an entry is refused.
TEST_F(RecordedFiles, SetResumeTakesEveryEntryTheIndexHolds) {
  library_entry* e = add("Delta 1.mpg", episode("SD", "Delta", "D1", 1700000000));
  ASSERT_NE(e, nullptr);
  // The file ID that set_resume takes is key_of_text of the entry's full path.
  uint64_t id = key_of_text(e->path);
  EXPECT_TRUE(recorded_files_set_resume(id, 120));
  EXPECT_EQ(dict_get_int(&e->metadata, "Resume", 0), 120);
  // Even an entry flagged deleted still takes a new resume point while the index holds it.
  e->deleted = 1;
  EXPECT_TRUE(recorded_files_set_resume(id, 240));
  EXPECT_EQ(dict_get_int(&e->metadata, "Resume", 0), 240);
  // A resume of 0 removes the Resume member outright, so the lookup falls back to its default of
  // -1.
  EXPECT_TRUE(recorded_files_set_resume(id, 0));
  EXPECT_EQ(dict_get_int(&e->metadata, "Resume", -1), -1);
  EXPECT_FALSE(recorded_files_set_resume(id + 1, 5));
}

TEST_F(RecordedFiles, EpisodeItemHasMetadataThenFilenamePlayAndCmdUrls) {
  metadata m = episode("SER1", "Alpha", "EP1", 1700000000);
  // The newline and the quotes in the synopsis must come out as \n and \" in the JSON.
  m.strings.push_back({"Synopsis", "Line one\nLine \"two\""});
  m.integers.push_back({"RecordEndTime", 1700003600});
  library_entry* e = add("Alpha 1.mpg", m);
  ASSERT_NE(e, nullptr);
  // members whose names begin with '_' stay inside the engine
  ASSERT_TRUE(dict_set_string(&e->metadata, "_Internal", "hidden"));
  buffer* out = buffer_create();
  // Expected order: metadata members sorted by name, from Category through Title, then HLSURL, the
  // bare Filename without its directory, PlayURL and CmdURL.
  ASSERT_TRUE(recorded_files_write_episode(out, e, "http://10.0.0.5:5004"));
  char id[17];
  // The URL id is the path key as 16 lowercase hex digits; the 17th char is the terminator.
  text_format(id, id + sizeof id, "%016llx", key_of_text((dir / "Alpha 1.mpg").c_str()));
  EXPECT_EQ(text_of(out),
            "{\"Category\":\"series\",\"ProgramID\":\"EP1\",\"RecordEndTime\":1700003600,\"SeriesID\":\"SER1\","
            "\"StartTime\":1700000000,\"Synopsis\":\"Line one\\nLine \\\"two\\\"\",\"Title\":\"Alpha\","
            "\"HLSURL\":\"http://10.0.0.5:5004/recorded/hls?id=" + std::string(id) +
                "\",\"Filename\":\"Alpha 1.mpg\",\"PlayURL\":\"http://10.0.0.5:5004/recorded/play?id=" +
                std::string(id) + "\",\"CmdURL\":\"http://10.0.0.5:5004/recorded/cmd?id=" + std::string(id) +
                "\"}");
  buffer_free(out);
}

TEST_F(RecordedFiles, SeriesViewComesInPiecesWithEverySeriesOnce) {
  // 120 series; every third one loses its only episode, so it must not show
  std::vector<library_entry*> entries;
  for (int i = 0; i < 120; i++) {
    char series[16], title[32], program[16];
    text_format(series, series + sizeof series, "S%03d", i);
    text_format(title, title + sizeof title, "Series number %03d", i);
    text_format(program, program + sizeof program, "P%03d", i);
    entries.push_back(add(std::string(series) + ".mpg", episode(series, title, program, 1700000000 + i)));
  }
  // Hiding indices 0, 3, …, 117 takes away 40 series, leaving 80 visible.
  for (int i = 0; i < 120; i += 3) ASSERT_TRUE(library_hide(entries[size_t(i)]));
  std::vector<std::string> pieces = produce();
  ASSERT_GT(pieces.size(), 2u);
  // Every piece except the last is over recorded_files_piece but less than 400 bytes beyond it, so
  // the producer stops right after the item that crosses the limit.
  for (size_t i = 0; i + 1 < pieces.size(); i++) {
    EXPECT_GT(pieces[i].size(), recorded_files_piece) << "piece " << i;
    EXPECT_LT(pieces[i].size(), recorded_files_piece + 400) << "piece " << i;  // one item beyond at most
  }
  std::string all = joined(pieces);
  std::map<std::string, int> seen;
  size_t at = 0;
  while ((at = all.find("\"SeriesID\":\"", at)) != std::string::npos) {
    // 12 is the length of "SeriesID":" including both quotes, so at lands on the first character
    // of the ID.
    at += 12;
    seen[all.substr(at, all.find('"', at) - at)]++;
  }
  EXPECT_EQ(seen.size(), 80u);
  for (int i = 0; i < 120; i++) {
    char series[16];
    text_format(series, series + sizeof series, "S%03d", i);
    EXPECT_EQ(seen[series], i % 3 == 0 ? 0 : 1) << series;
  }
  // items separated by single commas, no leading or trailing comma
  EXPECT_EQ(all.front(), '{');
  EXPECT_EQ(all.back(), '}');
  EXPECT_EQ(all.find(",,"), std::string::npos);
  EXPECT_NE(all.find("},{"), std::string::npos);
}

TEST_F(RecordedFiles, EpisodeViewListsTheSeriesNewestFirst) {
  // The Gamma episode belongs to another series and must not show up in the SB listing.
  add("b1.mpg", episode("SB", "Beta", "B1", 1600000000));
  add("b2.mpg", episode("SB", "Beta", "B2", 1700000000));
  add("c1.mpg", episode("SC", "Gamma", "C1", 1650000000));
  set_query("SeriesID=SB");
  std::string all = joined(produce());
  size_t b2 = all.find("\"ProgramID\":\"B2\"");
  size_t b1 = all.find("\"ProgramID\":\"B1\"");
  ASSERT_NE(b2, std::string::npos);
  ASSERT_NE(b1, std::string::npos);
  // B2 starts later than B1, so newest-first puts it earlier in the output.
  EXPECT_LT(b2, b1);
  EXPECT_EQ(all.find("C1"), std::string::npos);
  EXPECT_NE(all.find("\"Filename\":\"b2.mpg\""), std::string::npos);
}

TEST_F(RecordedFiles, AnUnknownSeriesIdGivesNoItems) {
  add("b1.mpg", episode("SB", "Beta", "B1", 1600000000));
  set_query("SeriesID=NOPE");
  EXPECT_EQ(joined(produce()), "");
}

TEST_F(RecordedFiles, AQueryWithoutSeriesIdIsTheSeriesView) {
  add("b1.mpg", episode("SB", "Beta", "B1", 1600000000));
  // A query without a SeriesID parameter falls back to the series view; rfind at position 0 checks
  // that the output starts with the SB item.
  set_query("other=1");
  std::string all = joined(produce());
  EXPECT_EQ(all.rfind("{\"SeriesID\":\"SB\"", 0), 0u);
}

TEST(RecordedCmdOrigin, Rows) {
  struct {
    const char* origin;
    const char* host;
    bool allowed;
  } rows[] = {
      {nullptr, nullptr, true},                                  // curl, players
      {nullptr, "10.0.0.5:5004", true},
      {"http://10.0.0.5:5004", "10.0.0.5:5004", true},           // the engine's own page
      {"HTTP://Engine.Local:5004", "engine.local:5004", true},
      {"http://evil.example", "10.0.0.5:5004", false},           // another site's page
      {"http://10.0.0.5:5005", "10.0.0.5:5004", false},
      {"null", "10.0.0.5:5004", false},                          // sandboxed or file pages
      {"https://10.0.0.5:5004", "10.0.0.5:5004", false},
      {"http://10.0.0.5:5004", nullptr, false},
  };
  // The rows show an absent origin is accepted whatever the host. A present one passes only as
  // http with a host equal to the given one, compared without case. Another port, https, the text
  // "null", or a missing host all fail.
  for (const auto& row : rows)
    EXPECT_EQ(recorded_cmd_origin_allowed(row.origin, row.host), row.allowed)
        << (row.origin ? row.origin : "(none)") << " / " << (row.host ? row.host : "(none)");
}

} // namespace
