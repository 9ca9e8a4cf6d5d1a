/*
 * Tests the recording library: reading a recording's header into an entry, adding it to the series
 * and programme tables, normalising its metadata and image URLs, and scanning watched folders.
 * library_fixture sets the image options and starts the services once, gives each test a new
 * temporary directory and log watch, and clears the library and the recorded notes after each
 * test, so that no entries carry over between tests. Most tests write a file with write_recording,
 * read it with library_read_entry or a scan, and then check the tables or the log lines.
 * scan_fixture adds the temporary directory as a root and runs the due scans on the test thread
 * through library_scan_run_due.
 */
#include "library/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/fswatch.h"
#include "core/key.h"
#include "core/memory.h"
#include "core/wasync.h"
#include "library/dir_change_notification.h"
#include "library/recorded_notes.h"
#include "library_fixture.h"
#include "../support/fifo_watch.h"

namespace {

using namespace library_test;

constexpr const char* image_base = "https://img.example.net/";
// A host counts as inside the domain only when it ends with a dot followed by this text. By the
// table below, cdn.example.net matches and badexample.net does not.
constexpr const char* image_domain = "example.net";

class library_fixture : public testing::Test {
protected:
  // gtest also calls this for scan_fixture, which derives from this class. The static flag keeps
  // the options from being appended twice and the services from being started twice in one
  // process.
  static void SetUpTestSuite() {
    static bool once = false;
    if (once) return;
    once = true;
    ASSERT_TRUE(option_append("ImageURL", "https://img.example.net"));  // the '/' is added
    ASSERT_TRUE(option_append("ImageDomain", image_domain));
    ASSERT_NO_FATAL_FAILURE(start_library_services());
  }
  // An empty path means the temporary directory was not made, and every path built from dir would
  // then point somewhere wrong.
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  void TearDown() override {
    // Clearing after each test keeps the absolute counts that tests check, such as library_count()
    // being 5, independent of the tests run before.
    library_clear();
    recorded_notes_clear();
  }

  // Read and add the recording at `relative`; the entry, or nullptr.
  library_entry* index_file(const std::string& relative) {
    // Either an entry owned by the caller or nullptr when the file is refused.
    library_entry* entry = library_read_entry((dir / relative).c_str());
    if (!entry) return nullptr;
    // library_add is called under the world lock, like the other direct uses of the library tables
    // in these tests.
    world_lock_acquire();
    bool added = library_add(entry);
    world_lock_release();
    // A refused entry is not held by the library, so it is freed here. An added entry is returned
    // while it is still in the tables, and callers free it only after library_remove.
    if (!added) {
      library_entry_free(entry);
      return nullptr;
    }
    return entry;
  }

  // Titles and SeriesIDs of the series list, "Title/SeriesID".
  static std::vector<std::string> series_names() {
    std::vector<std::string> names;
    for (library_series* s = library_series_first(); s; s = s->next)
      names.push_back(std::string(s->title) + "/" + s->series_id);
    return names;
  }
  // Walks one series from index 0 with series_episode_next. "?" marks an entry whose ProgramID
  // cannot be read as text.
  static std::vector<std::string> episode_ids(const library_series* series) {
    std::vector<std::string> ids;
    for (library_entry* e = series_episode_at(series, 0); e; e = series_episode_next(series, e))
      ids.push_back(dict_get_string(&e->metadata, "ProgramID", "?"));
    return ids;
  }

  temp_dir dir;
  // take() hands back the lines gathered since the last call, so a bare log.take() discards
  // earlier output before the step being checked.
  log_watch log;
};

// Five files give four series. SeriesID S1 appears with two titles, so it makes both B/S1 and
// B2/S1.
TEST_F(library_fixture, series_are_grouped_by_series_id_and_title_and_sorted_by_title) {
  ASSERT_TRUE(write_recording(dir / "b1.mpg", episode("S1", "B", "P1")));
  ASSERT_TRUE(write_recording(dir / "a2.mpg", episode("S2", "A", "P2")));
  ASSERT_TRUE(write_recording(dir / "a3.mpg", episode("S3", "A", "P3")));
  ASSERT_TRUE(write_recording(dir / "a2b.mpg", episode("S2", "A", "P4")));
  ASSERT_TRUE(write_recording(dir / "b2.mpg", episode("S1", "B2", "P5")));  // same SeriesID, other Title
  // The file name is printed with a failure to show which file was refused.
  for (const char* name : {"b1.mpg", "a2.mpg", "a3.mpg", "a2b.mpg", "b2.mpg"}) ASSERT_NE(index_file(name), nullptr) << name;

  // Ordered by Title first: both A series come before B, and B before B2.
  EXPECT_EQ(series_names(), (std::vector<std::string>{"A/S2", "A/S3", "B/S1", "B2/S1"}));
  EXPECT_EQ(library_count(), 5u);
  library_series* a = library_series_find("S2");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(episode_ids(a).size(), 2u);
  EXPECT_STREQ(library_series_find("S1")->title, "B") << "the first series with the SeriesID";
  // Index 2 in the sorted list is B/S1, and index 4 is one past the last of the four series.
  EXPECT_EQ(library_series_at(2), library_series_find("S1"));
  EXPECT_EQ(library_series_at(4), nullptr);
  EXPECT_STREQ(a->category, "series");
}

// Checks that episodes within a series are ordered by start time, using equal, zero and negative
// values.
TEST_F(library_fixture, episodes_run_from_newest_start_time_to_oldest) {
  struct {
    const char* program_id;
    int64_t start_time;
  } added[] = {{"P100", 100}, {"P200", 200}, {"P0", 0}, {"Pneg", -5}, {"P200b", 200}, {"P150", 150}};
  for (const auto& a : added) {
    std::string name = std::string(a.program_id) + ".mpg";
    metadata m = episode("S", "Show", a.program_id);
    // StartTime is added as an integer field, beside the strings that episode() sets.
    m.integers.push_back({"StartTime", a.start_time});
    ASSERT_TRUE(write_recording(dir / name, m));
    library_entry* entry = index_file(name);
    ASSERT_NE(entry, nullptr);
    // A value of -5 is stored as 0, so Pneg ties with P0 in the ordering below.
    EXPECT_EQ(entry->start_time, a.start_time > 0 ? a.start_time : 0);
  }
  // equal keys: the one added later comes first; absent or negative StartTime sorts as 0
  EXPECT_EQ(episode_ids(library_series_find("S")),
            (std::vector<std::string>{"P200b", "P200", "P150", "P100", "Pneg", "P0"}));
}

// None of these files has a Category. The category is derived from DisplayGroupID, both group
// fields are removed, and the header is rewritten exactly once.
TEST_F(library_fixture, category_defaults_from_display_group_and_the_header_is_rewritten_once) {
  struct {
    const char* display_group;  // nullptr: absent
    const char* expected_category;
  } cases[] = {
      {"S", "series"},       // equal to the SeriesID
      {nullptr, "series"},   // absent
      {"movie", "movie"},    // anything else is taken as the category
      {"sport", "sport"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "c" + std::to_string(n++) + ".mpg";
    metadata m;
    // DisplayGroupTitle is present in every case, so its removal is checked even when
    // DisplayGroupID is absent.
    m.strings = {{"SeriesID", "S"}, {"Title", "Show"}, {"ProgramID", "P" + name}, {"DisplayGroupTitle", "Group"}};
    if (c.display_group) m.strings.push_back({"DisplayGroupID", c.display_group});
    ASSERT_TRUE(write_recording(dir / name, m));
    // Discards earlier lines, so the count below covers only this read.
    log.take();

    library_entry* entry = library_read_entry((dir / name).c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(dict_get_string(&entry->metadata, "Category", nullptr), c.expected_category);
    EXPECT_EQ(dict_find(&entry->metadata, "DisplayGroupID"), nullptr);
    EXPECT_EQ(dict_find(&entry->metadata, "DisplayGroupTitle"), nullptr);
    library_entry_free(entry);
    // A read that changes the metadata logs exactly one "metadata update" line for the file.
    EXPECT_EQ(count_of(log.take(), "metadata update " + (dir / name)), 1u);

    // the file itself now carries the normalised values
    std::string category;
    // The header on disk is polled with eventually, because the rewrite may finish after
    // library_read_entry returns.
    bool rewritten = eventually([&] {
      dict d = {};
      bool ok = read_header(dir / name, &d);
      category = ok ? dict_get_string(&d, "Category", "") : "";
      bool group_gone = !dict_find(&d, "DisplayGroupID") && !dict_find(&d, "DisplayGroupTitle");
      // The header dict is freed on every poll, whatever the result.
      dict_clear(&d);
      return category == c.expected_category && group_gone;
    });
    EXPECT_TRUE(rewritten) << name << " category in file: " << category;

    // and the next read finds nothing to change
    entry = library_read_entry((dir / name).c_str());
    ASSERT_NE(entry, nullptr);
    library_entry_free(entry);
    // No update line shows that the stored values already match the normalised ones.
    EXPECT_EQ(count_of(log.take(), "metadata update " + (dir / name)), 0u);
  }
}

// The file has a Category, so nothing is derived: DisplayGroupID survives and no rewrite is
// logged.
TEST_F(library_fixture, a_present_category_keeps_the_display_group) {
  metadata m = episode("S", "Show", "P1");
  m.strings.push_back({"DisplayGroupID", "G"});
  ASSERT_TRUE(write_recording(dir / "a.mpg", m));
  library_entry* entry = library_read_entry((dir / "a.mpg").c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(dict_get_string(&entry->metadata, "DisplayGroupID", nullptr), "G");
  library_entry_free(entry);
  EXPECT_EQ(count_of(log.take(), "metadata update " + (dir / "a.mpg")), 0u);
}

// A table-driven test of library_normalise_metadata on a bare dict, with no file or library
// involved. modified means the dict itself was changed. A drop flag means the value stays in the
// dict and the caller is to remove it from memory only, which is why those rows keep their input
// value.
TEST(library_normalise, image_url_rules) {
  // A named nullptr, so that absent fields stand out in the rows.
  const char* absent = nullptr;
  struct row {
    const char* what;
    const char* category;
    const char* channel_image;
    const char* image;
    const char* poster;
    // expected values after normalising (nullptr: absent)
    const char* channel_image_after;
    const char* image_after;
    const char* poster_after;
    bool modified;
    // Expected flags telling the caller to drop the value from memory only.
    bool drop_channel_image, drop_image, drop_poster;
  } rows[] = {
      {"channel logo on another host of the domain is moved to the service", "series",
       "http://cdn.example.net/channels/x.png", absent, absent,
       "https://img.example.net/channels/x.png", absent, absent, true, false, false, false},
      {"channel logo already on the service stays", "series", "https://img.example.net/channels/x.png", absent,
       absent, "https://img.example.net/channels/x.png", absent, absent, false, false, false, false},
      {"channel logo outside the domain is dropped from memory only", "series", "http://other.org/channels/x.png",
       absent, absent, "http://other.org/channels/x.png", absent, absent, false, true, false, false},
      {"domain text must be preceded by a dot", "series", "http://badexample.net/channels/x.png", absent, absent,
       "http://badexample.net/channels/x.png", absent, absent, false, true, false, false},
      {"channel logo under tmsimg is deleted", "series", "http://a.example.net/tmsimg/x.png", absent, absent,
       absent, absent, absent, true, false, false, false},
      {"channel logo under contentserver is deleted", "series", "http://a.example.net/contentserver/1", absent,
       absent, absent, absent, absent, true, false, false, false},
      {"channel logo under fyimediaservices is deleted", "series", "http://a.example.net/fyimediaservices/1",
       absent, absent, absent, absent, absent, true, false, false, false},
      {"channel logo with another path stays", "series", "http://a.example.net/logos/x.png", absent, absent,
       "http://a.example.net/logos/x.png", absent, absent, false, false, false, false},
      {"movie image under titles: image and poster on the service", "movie", absent,
       "http://a.example.net/titles/old.jpg", absent, absent, "https://img.example.net/titles/S.jpg",
       "https://img.example.net/posters/S.jpg", true, false, false, false},
      {"series image under contentserver: no poster made", "series", absent,
       "http://a.example.net/contentserver/9", absent, absent, "https://img.example.net/titles/S.jpg", absent, true,
       false, false, false},
      {"image under fyimediaservices", "series", absent, "http://a.example.net/fyimediaservices/9", absent, absent,
       "https://img.example.net/titles/S.jpg", absent, true, false, false, false},
      {"image outside the domain is dropped from memory only", "series", absent, "http://other.org/titles/x.jpg",
       absent, absent, "http://other.org/titles/x.jpg", absent, false, false, true, false},
      {"image with another path in the domain stays", "series", absent, "http://a.example.net/art/x.jpg", absent,
       absent, "http://a.example.net/art/x.jpg", absent, false, false, false, false},
      {"image on the service stays", "movie", absent, "https://img.example.net/titles/S.jpg", absent, absent,
       "https://img.example.net/titles/S.jpg", absent, false, false, false, false},
      {"poster of a non-movie in the domain is deleted", "series", absent, absent,
       "https://img.example.net/posters/S.jpg", absent, absent, absent, true, false, false, false},
      {"poster of a movie on the service stays", "movie", absent, absent, "https://img.example.net/posters/S.jpg",
       absent, absent, "https://img.example.net/posters/S.jpg", false, false, false, false},
      {"poster of a movie on another host of the domain is deleted", "movie", absent, absent,
       "http://a.example.net/posters/S.jpg", absent, absent, absent, true, false, false, false},
      {"poster outside the domain is dropped from memory only", "movie", absent, absent,
       "http://other.org/posters/S.jpg", absent, absent, "http://other.org/posters/S.jpg", false, false, false,
       true},
      {"non-movie image under titles removes an old poster too", "series", absent,
       "http://a.example.net/titles/x.jpg", "http://a.example.net/posters/x.jpg", absent,
       "https://img.example.net/titles/S.jpg", absent, true, false, false, false},
  };
  for (const row& r : rows) {
    dict d = {};
    // Every row uses SeriesID S, which is why every rebuilt image name ends in S.jpg.
    ASSERT_TRUE(dict_set_string(&d, "SeriesID", "S"));
    // Category decides the poster rules: only a movie may keep or get a poster on the service.
    ASSERT_TRUE(dict_set_string(&d, "Category", r.category));
    if (r.channel_image) {
      ASSERT_TRUE(dict_set_string(&d, "ChannelImageURL", r.channel_image)) << r.what;
    }
    if (r.image) {
      ASSERT_TRUE(dict_set_string(&d, "ImageURL", r.image)) << r.what;
    }
    if (r.poster) {
      ASSERT_TRUE(dict_set_string(&d, "PosterURL", r.poster)) << r.what;
    }
    // Called with the constants above, not with the configured options.
    library_normalise_result result = library_normalise_metadata(&d, image_base, image_domain);
    // Maps a missing field to "(absent)", so that the string comparison also covers absence and
    // prints readably when it fails.
    auto value = [&](const char* name) -> std::string {
      const char* v = dict_get_string(&d, name, nullptr);
      return v ? v : "(absent)";
    };
    auto expect = [](const char* v) -> std::string { return v ? v : "(absent)"; };
    EXPECT_EQ(value("ChannelImageURL"), expect(r.channel_image_after)) << r.what;
    EXPECT_EQ(value("ImageURL"), expect(r.image_after)) << r.what;
    EXPECT_EQ(value("PosterURL"), expect(r.poster_after)) << r.what;
    // No row is expected to fail.
    EXPECT_FALSE(result.failed) << r.what;
    EXPECT_EQ(result.modified, r.modified) << r.what;
    EXPECT_EQ(result.drop_channel_image, r.drop_channel_image) << r.what;
    EXPECT_EQ(result.drop_image, r.drop_image) << r.what;
    EXPECT_EQ(result.drop_poster, r.drop_poster) << r.what;
    // Frees each row's dict before the next row builds its own.
    dict_clear(&d);
  }
}

// One read both drops an outside-domain ImageURL from the entry and moves the ChannelImageURL onto
// the service.
TEST_F(library_fixture, image_outside_the_domain_leaves_memory_but_stays_in_the_file) {
  metadata m = episode("S", "Show", "P1");
  m.strings.push_back({"ImageURL", "http://other.org/titles/x.jpg"});
  m.strings.push_back({"ChannelImageURL", "http://cdn.example.net/channels/c.png"});
  ASSERT_TRUE(write_recording(dir / "a.mpg", m));
  library_entry* entry = library_read_entry((dir / "a.mpg").c_str());
  ASSERT_NE(entry, nullptr);
  // The flagged image is gone from the in-memory metadata.
  EXPECT_EQ(dict_find(&entry->metadata, "ImageURL"), nullptr);
  EXPECT_STREQ(dict_get_string(&entry->metadata, "ChannelImageURL", nullptr),
               "https://img.example.net/channels/c.png");
  library_entry_free(entry);
  // One update is logged because the channel URL changed. The drop alone would not cause a
  // rewrite.
  EXPECT_EQ(count_of(log.take(), "metadata update " + (dir / "a.mpg")), 1u);
  bool rewritten = eventually([&] {
    dict d = {};
    bool ok = read_header(dir / "a.mpg", &d) &&
              std::string(dict_get_string(&d, "ChannelImageURL", "")) == "https://img.example.net/channels/c.png";
    // the dropped URL was never written away
    ok = ok && std::string(dict_get_string(&d, "ImageURL", "")) == "http://other.org/titles/x.jpg";
    dict_clear(&d);
    return ok;
  });
  EXPECT_TRUE(rewritten);
}

// Each refused file returns nullptr. Missing or non-text key fields log "missing metadata", while
// a live TV buffer is skipped without any log line.
TEST_F(library_fixture, files_that_are_not_indexed) {
  struct {
    const char* what;
    metadata m;
    bool logs_missing;
  } rows[] = {
      {"live TV buffer", {{{"SeriesID", "S"}, {"Title", "T"}, {"ProgramID", "P"}, {"Category", "live"}}, {}}, false},
      {"no ProgramID", {{{"SeriesID", "S"}, {"Title", "T"}}, {}}, true},
      {"no SeriesID", {{{"ProgramID", "P"}, {"Title", "T"}}, {}}, true},
      {"no Title", {{{"SeriesID", "S"}, {"ProgramID", "P"}}, {}}, true},
      {"ProgramID not a text", {{{"SeriesID", "S"}, {"Title", "T"}}, {{"ProgramID", 5}}}, true},
  };
  // A counter that gives each row its own file name.
  int n = 0;
  for (const auto& r : rows) {
    std::string path = dir / ("f" + std::to_string(n++) + ".mpg");
    ASSERT_TRUE(write_recording(path, r.m));
    // Clears the log, so each row's lines are counted on their own.
    log.take();
    EXPECT_EQ(library_read_entry(path.c_str()), nullptr) << r.what;
    auto lines = log.take();
    EXPECT_EQ(count_of(lines, "missing metadata " + path), r.logs_missing ? 1u : 0u) << r.what;
    // The live buffer must leave no log line at all, not just no "missing metadata" line.
    if (!r.logs_missing) {
      EXPECT_TRUE(lines.empty()) << r.what << ": silently";
    }
  }
  // unreadable headers and files the engine may not open for writing: silently
  ASSERT_TRUE(write_text(dir / "short.mpg", "not a transport stream"));
  EXPECT_EQ(library_read_entry((dir / "short.mpg").c_str()), nullptr);
  ASSERT_TRUE(write_recording(dir / "real.mpg", episode("S", "T", "P")));
  // The link points to a valid recording, so the refusal can only come from the link itself.
  ASSERT_EQ(symlink((dir / "real.mpg").c_str(), (dir / "link.mpg").c_str()), 0);
  EXPECT_EQ(library_read_entry((dir / "link.mpg").c_str()), nullptr) << "a symbolic link is not followed";
  // A path that does not exist is refused without a log line, like the two cases above.
  EXPECT_EQ(library_read_entry((dir / "missing.mpg").c_str()), nullptr);
  EXPECT_TRUE(log.take().empty());
}

// A FIFO where a recording should be is refused with a line, without waiting
// for a writer (the scan thread would stop for good) and without opening it.
TEST_F(library_fixture, a_fifo_is_refused_without_being_opened) {
  // fifo_watch makes a FIFO at the path and records whether anything opened it.
  test_support::fifo_watch fifo(dir / "pipe.mpg");
  ASSERT_TRUE(fifo.ok());
  log.take();
  EXPECT_EQ(library_read_entry(fifo.path().c_str()), nullptr);
  // opened() being false shows the file type was checked before any open.
  EXPECT_FALSE(fifo.opened());
  EXPECT_EQ(count_of(log.take(), "refusing " + fifo.path() + ": not a regular file"), 1u);
}

// The file ID is key_of_text of the full path and the programme key is key_of_text of the
// ProgramID. The fourth argument of episode() becomes start_time, and RecordSuccess 1 sets
// success.
TEST_F(library_fixture, entries_carry_their_keys_and_flags) {
  metadata m = episode("S", "Show", "EP0001", 1700000000);
  m.integers.push_back({"RecordSuccess", 1});
  ASSERT_TRUE(write_recording(dir / "a.mpg", m));
  library_entry* entry = library_read_entry((dir / "a.mpg").c_str());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(library_entry_file_id(entry), key_of_text((dir / "a.mpg").c_str()));
  EXPECT_EQ(entry->programme_key, key_of_text("EP0001"));
  EXPECT_EQ(entry->start_time, 1700000000);
  EXPECT_TRUE(entry->success);
  EXPECT_NE(entry->type, nullptr);
  EXPECT_STREQ(entry->path, (dir / "a.mpg").c_str());
  library_entry_free(entry);
}

// Two files with the same ProgramID test duplicate adds, hiding, removal and the programme count.
TEST_F(library_fixture, adding_removing_and_hiding) {
  ASSERT_TRUE(write_recording(dir / "a.mpg", episode("S", "Show", "P1", 100)));
  ASSERT_TRUE(write_recording(dir / "b.mpg", episode("S", "Show", "P1", 200)));  // same programme again
  library_entry* a = index_file("a.mpg");
  library_entry* b = index_file("b.mpg");
  ASSERT_TRUE(a && b);
  // The lock is held across all table queries and released before the entries are freed.
  world_lock_acquire();
  uint64_t p1 = key_of_text("P1");
  EXPECT_TRUE(library_has_programme(p1));
  EXPECT_FALSE(library_has_programme(key_of_text("P2")));
  EXPECT_TRUE(library_has_program_id("P1"));
  EXPECT_FALSE(library_has_program_id("P2"));
  EXPECT_EQ(library_find(library_entry_file_id(a)), a);
  EXPECT_EQ(library_find_path((dir / "a.mpg").c_str()), a);
  // Adding an entry leaves a recorded note under the programme key, holding the ProgramID text.
  const recorded_note* note = recorded_notes_find(p1);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->kind, recorded_kind::recorded);
  EXPECT_STREQ(note->program_id, "P1");

  // the same file cannot be added twice
  library_entry* again = library_read_entry((dir / "a.mpg").c_str());
  ASSERT_NE(again, nullptr);
  // A second entry for the same path is refused, so the caller still owns it and frees it.
  EXPECT_FALSE(library_add(again));
  library_entry_free(again);

  // hiding: out of the series and the programme count at once, still findable
  EXPECT_TRUE(library_hide(b));
  EXPECT_FALSE(library_hide(b));
  library_series* series = library_series_find("S");
  EXPECT_EQ(series_episode_at(series, 0), a);
  EXPECT_EQ(series_episode_at(series, 1), nullptr);
  EXPECT_EQ(library_find(library_entry_file_id(b)), b);
  // Hiding only b leaves the programme present, because a still counts for it.
  EXPECT_TRUE(library_has_programme(p1)) << "a is still there";

  // removing a hidden entry only takes it out of the table
  library_remove(b);
  EXPECT_EQ(library_find(library_entry_file_id(b)), nullptr);
  EXPECT_EQ(series_episode_at(series, 0), a);
  library_remove(a);
  // With both entries gone, P1 is no longer in the programme count.
  EXPECT_FALSE(library_has_programme(p1));
  EXPECT_EQ(series_episode_at(series, 0), nullptr);
  EXPECT_EQ(library_series_find("S"), series) << "an empty series stays";
  EXPECT_EQ(library_count(), 0u);
  world_lock_release();
  // Removed entries are no longer held by the library, so the test frees them.
  library_entry_free(a);
  library_entry_free(b);
}

// Only exactly 16 hex digits, in either case, are accepted. Shorter or longer text, a non-hex
// character, empty text and a leading space are all rejected.
TEST(library_ids, file_id_parse) {
  struct {
    const char* text;
    std::optional<uint64_t> expected;
  } rows[] = {
      {"0123456789abcdef", 0x0123456789abcdefULL},
      {"FEDCBA9876543210", 0xfedcba9876543210ULL},
      {"0000000000000000", 0},
      {"123", std::nullopt},
      {"0123456789abcdef0", std::nullopt},
      {"0123456789abcdeg", std::nullopt},
      {"", std::nullopt},
      {" 123456789abcdef", std::nullopt},
  };
  for (const auto& r : rows) {
    // Preset to 1, so the all-zero row proves that a successful parse writes the value.
    uint64_t id = 1;
    bool ok = library_file_id_parse(r.text, &id);
    EXPECT_EQ(ok, r.expected.has_value()) << r.text;
    // The value is compared only when parsing succeeded.
    if (ok && r.expected) {
      EXPECT_EQ(id, *r.expected) << r.text;
    }
  }
}

// ---- folder scans (run on the test thread) --------------------------------------------

class scan_fixture : public library_fixture {
protected:
  // Add the temporary directory as a root and scan everything that is due.
  dir_change_notification* add_root() {
    // nullptr as parent makes this a top-level notification for the temporary directory.
    dir_change_notification* root = dir_change_notification_create(dir.path().c_str(), nullptr);
    EXPECT_NE(root, nullptr);
    struct call {
      dir_change_notification* root;
      bool added;
    } c{root, false};
    // The arguments go through a struct, because the callback takes only a void*.
    // library_root_add's result comes back in c.added.
    world_run([](void* a) {
      auto* p = static_cast<call*>(a);
      p->added = library_root_add(p->root);
    }, &c);
    EXPECT_TRUE(c.added);
    return root;
  }
  // Runs every scan that is due now, on the calling thread.
  static void scan_all() { library_scan_run_due(); }
  // Counts the entries linked from a folder through dir_next.
  static size_t recordings_under(const dir_change_notification* d) {
    size_t n = 0;
    for (library_entry* e = d->entries; e; e = e->dir_next) n++;
    return n;
  }
};

// Scans skip @eaDir, dot folders and "Live TV", and take only .mpg files in any case. Recordings
// with other extensions, text files and the skipped folders add nothing.
TEST_F(scan_fixture, a_scan_indexes_recordings_and_skips_special_folders) {
  for (const char* folder : {"Show", "Show/Season 1", "@eaDir", ".hidden", "Live TV", "Other"})
    ASSERT_TRUE(std::filesystem::create_directory(dir / folder));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1")));
  ASSERT_TRUE(write_recording(dir / "Show/b.MPG", episode("S", "Show", "P2")));  // any case
  ASSERT_TRUE(write_recording(dir / "Show/Season 1/c.mpg", episode("S", "Show", "P3")));
  ASSERT_TRUE(write_recording(dir / "@eaDir/x.mpg", episode("X", "X", "X1")));
  ASSERT_TRUE(write_recording(dir / ".hidden/y.mpg", episode("Y", "Y", "Y1")));
  ASSERT_TRUE(write_recording(dir / "Live TV/z.mpg", episode("Z", "Z", "Z1")));
  ASSERT_TRUE(write_recording(dir / "Show/a.ts", episode("T", "T", "T1")));  // not a recording type
  ASSERT_TRUE(write_text(dir / "notes.txt", "text"));

  add_root();
  // Adding a root schedules its first scan.
  EXPECT_TRUE(library_scan_pending());
  scan_all();
  EXPECT_FALSE(library_scan_pending());
  EXPECT_EQ(library_count(), 3u);
  EXPECT_EQ(library_series_find("X"), nullptr);
  EXPECT_EQ(library_series_find("Y"), nullptr);
  EXPECT_EQ(library_series_find("Z"), nullptr);
  EXPECT_EQ(library_series_find("T"), nullptr);

  auto lines = log.take();
  // The root reports 2 subfolders, Show and Other, and no recordings, because notes.txt is not a
  // recording and the skipped folders are not counted.
  EXPECT_EQ(count_of(lines, "directory " + dir.path() + " with 2 subdirs and 0 recordings"), 1u);
  // Show reports Season 1 and its two recordings, a.mpg and b.MPG. a.ts is not counted.
  EXPECT_EQ(count_of(lines, "directory " + (dir / "Show/") + " with 1 subdirs and 2 recordings"), 1u);
  EXPECT_EQ(count_of(lines, "directory " + (dir / "Show/Season 1/") + " with 0 subdirs and 1 recordings"), 1u);
  EXPECT_EQ(count_of(lines, "directory " + (dir / "Other/") + " with 0 subdirs and 0 recordings"), 1u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("@eaDir"), std::string::npos) << line;
    EXPECT_EQ(line.find(".hidden"), std::string::npos) << line;
    EXPECT_EQ(line.find("Live TV"), std::string::npos) << line;
  }
}

// The scan refuses the FIFO and still indexes the other recording in the same folder.
TEST_F(scan_fixture, a_fifo_with_a_recording_name_is_refused_and_the_rest_indexed) {
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Show"));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1")));
  test_support::fifo_watch fifo(dir / "Show/b.mpg");
  ASSERT_TRUE(fifo.ok());
  add_root();
  scan_all();
  EXPECT_FALSE(fifo.opened());
  EXPECT_EQ(library_count(), 1u);
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "refusing " + fifo.path() + ": not a regular file"), 1u);
  // "1 recordings" shows the FIFO is not counted in its folder.
  EXPECT_EQ(count_of(lines, "directory " + (dir / "Show/") + " with 0 subdirs and 1 recordings"), 1u);
}

TEST_F(scan_fixture, a_rescan_reads_only_new_files_and_drops_missing_ones) {
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Show"));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1")));
  ASSERT_TRUE(write_recording(dir / "Show/b.mpg", episode("S", "Show", "P2")));
  dir_change_notification* root = add_root();
  scan_all();
  ASSERT_EQ(library_count(), 2u);
  // Subfolders are kept in a hash keyed by key_of_text of their path with a trailing slash.
  dir_change_notification* show = hash_find(&root->subdirs, key_of_text((dir / "Show/").c_str()));
  ASSERT_NE(show, nullptr);
  world_lock_acquire();
  library_entry* a = library_find(key_of_text((dir / "Show/a.mpg").c_str()));
  world_lock_release();
  ASSERT_NE(a, nullptr);

  // an indexed file is recognised by its ID, not read again: a header made
  // unreadable does not make it disappear
  ASSERT_TRUE(write_text(dir / "Show/a.mpg", "garbage"));
  ASSERT_TRUE(std::filesystem::remove(dir / "Show/b.mpg"));
  ASSERT_TRUE(write_recording(dir / "Show/c.mpg", episode("S", "Show", "P3")));
  log.take();
  // A delay of 0 makes the scan due on the next run.
  library_schedule_scan(show, 0);
  scan_all();
  world_lock_acquire();
  // The same entry object survives the rescan.
  EXPECT_EQ(library_find(key_of_text((dir / "Show/a.mpg").c_str())), a);
  EXPECT_EQ(library_find(key_of_text((dir / "Show/b.mpg").c_str())), nullptr);
  EXPECT_NE(library_find(key_of_text((dir / "Show/c.mpg").c_str())), nullptr);
  EXPECT_FALSE(library_has_programme(key_of_text("P2")));
  world_lock_release();
  // a and the new c remain under Show, and b is gone.
  EXPECT_EQ(recordings_under(show), 2u);
  EXPECT_EQ(count_of(log.take(), "directory " + (dir / "Show/") + " with 0 subdirs and 2 recordings"), 1u);
}

TEST_F(scan_fixture, a_vanished_folder_goes_with_everything_below_it) {
  ASSERT_TRUE(std::filesystem::create_directories(dir / "Show/Deeper"));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1")));
  ASSERT_TRUE(write_recording(dir / "Show/Deeper/b.mpg", episode("S", "Show", "P2")));
  ASSERT_TRUE(write_recording(dir / "keep.mpg", episode("K", "Keep", "K1")));
  dir_change_notification* root = add_root();
  scan_all();
  ASSERT_EQ(library_count(), 3u);
  // Taken after the first scan, so the check below sees blocks freed by the removal.
  uint64_t blocks = memory_block_count();

  std::filesystem::remove_all(dir / "Show");
  // Only the root is rescanned. The missing Show is then dropped with everything below it.
  library_schedule_scan(root, 0);
  scan_all();
  EXPECT_EQ(library_count(), 1u);
  EXPECT_EQ(hash_count(&root->subdirs), 0u);
  world_lock_acquire();
  EXPECT_FALSE(library_has_programme(key_of_text("P1")));
  EXPECT_FALSE(library_has_programme(key_of_text("P2")));
  EXPECT_TRUE(library_has_programme(key_of_text("K1")));
  world_lock_release();
  EXPECT_LT(memory_block_count(), blocks) << "folders and entries were freed";
}

// A gone report drops a subfolder with its recordings, but a root reported gone stays registered
// and keeps its recordings.
TEST_F(scan_fixture, a_folder_marked_gone_is_dropped_and_a_root_stays) {
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Show"));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1")));
  ASSERT_TRUE(write_recording(dir / "b.mpg", episode("R", "Root", "R1")));
  dir_change_notification* root = add_root();
  scan_all();
  dir_change_notification* show = hash_find(&root->subdirs, key_of_text((dir / "Show/").c_str()));
  ASSERT_NE(show, nullptr);
  log.take();

  // the gone report of a subfolder (the folder itself may even still be there)
  library_schedule_gone(show);
  scan_all();
  EXPECT_EQ(hash_count(&root->subdirs), 0u);
  EXPECT_EQ(library_count(), 1u);

  // a root that went stays registered with its recordings
  library_schedule_gone(root);
  scan_all();
  library_schedule_gone(root);
  scan_all();
  // Each gone report on the root logs the error line once, two reports giving two lines, and
  // nothing is removed.
  EXPECT_EQ(count_of(log.take(), "dir_change_notification error on base record path"), 2u);
  EXPECT_EQ(library_count(), 1u);
  EXPECT_EQ(library_root_find(dir.path().c_str()), root);
}

// Listing a folder that is now a file counts as deleting the folder, so its recordings and its
// hash entry go.
TEST_F(scan_fixture, a_folder_that_cannot_be_listed_counts_as_deleted) {
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Show"));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1")));
  dir_change_notification* root = add_root();
  scan_all();
  dir_change_notification* show = hash_find(&root->subdirs, key_of_text((dir / "Show/").c_str()));
  ASSERT_NE(show, nullptr);
  // replace the folder by a file of the same name between two scans
  std::filesystem::remove_all(dir / "Show");
  ASSERT_TRUE(write_text(dir / "Show", "now a file"));
  log.take();
  // Called directly rather than through the schedule.
  library_scan_directory(show);
  EXPECT_EQ(count_of(log.take(), "detected delete of '" + (dir / "Show/") + "'"), 1u);
  EXPECT_EQ(library_count(), 0u);
  EXPECT_EQ(hash_count(&root->subdirs), 0u);
}

TEST_F(scan_fixture, schedule_runs_due_folders_in_creation_order_and_reports_the_next) {
  ASSERT_TRUE(std::filesystem::create_directories(dir / "A"));
  dir_change_notification* root = add_root();
  EXPECT_TRUE(library_scan_pending());
  // Running the root's first scan leaves nothing due, so the return is library_scan_none.
  EXPECT_EQ(library_scan_run_due(), library_scan_none);
  EXPECT_FALSE(library_scan_pending());
  uint64_t before = clock_ms();
  // Scheduling with a delay keeps a scan pending without making it due.
  library_schedule_scan(root, library_change_delay_ms);
  EXPECT_TRUE(library_scan_pending());
  // While a scan is waiting, the return is its due time in clock_ms units, bounded by the two
  // checks below.
  uint64_t next = library_scan_run_due();
  EXPECT_GE(next, before + library_change_delay_ms);
  EXPECT_LE(next, clock_ms() + library_change_delay_ms);
  EXPECT_TRUE(library_scan_pending()) << "still scheduled";
  // a second change moves the scan on
  library_schedule_scan(root, 5 * library_change_delay_ms);
  // The later schedule replaces the earlier due time rather than keeping the sooner one.
  EXPECT_GE(library_scan_run_due(), before + 5 * library_change_delay_ms);
}

} // namespace
