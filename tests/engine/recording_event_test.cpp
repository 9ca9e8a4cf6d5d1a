/*
 * Tests the recording event module: building an event from a metadata dictionary, the sorted event
 * list with its insert, find and refresh calls, the time-bounds check and the name builder.
 * Helpers build a dictionary from event_fields and hand it to recording_event_create, which takes
 * its entries over. The list fixture starts each test with an empty list and clears it in
 * TearDown. Between event_list_refresh_begin and event_list_refresh_end, events inserted again
 * count as seen. Unseen events stay when the refresh failed and go when it succeeded, and ended
 * events go in both cases.
 */
#include "engine/recording_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/key.h"
#include "core/list.h"
#include "core/memory.h"
#include "../library/library_fixture.h"

namespace {

using library_test::count_of;
using library_test::log_watch;

constexpr int64_t t0 = 1709317800;  // 2024-03-01 18:30:00 UTC

// The defaults describe one 1800-second programme on channel 5.1 starting at t0. Tests override
// single fields with designated initializers and keep the rest.
struct event_fields {
  const char* channel = "5.1";
  const char* program_id = "EP001";
  int64_t record_start = t0;
  int64_t record_end = t0 + 1800;
  int64_t priority = 0;
  int64_t channel_priority = 0;
  const char* title = "News";
};

dict metadata_of(const event_fields& fields) {
  dict d{};
  dict_set_string(&d, "ProgramID", fields.program_id);
  dict_set_string(&d, "Title", fields.title);
  dict_set_string(&d, "ChannelNumber", fields.channel);
  dict_set_int(&d, "StartTime", fields.record_start);
  dict_set_int(&d, "RecordStartTime", fields.record_start);
  dict_set_int(&d, "RecordEndTime", fields.record_end);
  // Priorities are written only when nonzero, so a default event carries neither _Priority nor
  // _ChannelPriority.
  if (fields.priority) dict_set_int(&d, "_Priority", fields.priority);
  if (fields.channel_priority) dict_set_int(&d, "_ChannelPriority", fields.channel_priority);
  return d;
}

recording_event* make(const event_fields& fields) {
  dict d = metadata_of(fields);
  recording_event* e = recording_event_create(&d);
  // recording_event_create empties the dictionary it is given, so d needs no dict_clear here. A
  // create that copied instead of taking over would fail this check.
  EXPECT_EQ(d.first, nullptr) << "the entries were taken over";
  return e;
}

// Follows next links from the head, so the vector gives the list's order as channel strings for a
// single comparison.
std::vector<std::string> channels_of(const recording_event* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->channel_number);
  return out;
}

class event_list_test : public testing::Test {
protected:
  // Runs after failed assertions too, so no test leaks the events it inserted.
  void TearDown() override { event_list_clear(&list); }
  recording_event* list = nullptr;
};

// All three share the default start, so priority decides first and channel "2" leads. Among the
// two priority-1 events the higher channel priority, 7, goes ahead of 5, giving 2, 3, 1.
TEST_F(event_list_test, equal_starts_order_by_priority_then_channel_priority) {
  event_list_insert(&list, make({.channel = "1", .priority = 1, .channel_priority = 5}));
  event_list_insert(&list, make({.channel = "2", .priority = 2, .channel_priority = 0}));
  event_list_insert(&list, make({.channel = "3", .priority = 1, .channel_priority = 7}));
  EXPECT_EQ(channels_of(list), (std::vector<std::string>{"2", "3", "1"}));
}

// Start time outranks priority: "late" has priority 9 and still sorts last, and "early" with -3
// sorts first. "a" and "b" tie on everything, and "b", inserted later, lands ahead of "a".
TEST_F(event_list_test, start_time_orders_first_and_a_new_event_goes_ahead_of_equals) {
  event_list_insert(&list, make({.channel = "late", .record_start = t0 + 60, .priority = 9}));
  event_list_insert(&list, make({.channel = "a", .record_start = t0}));
  event_list_insert(&list, make({.channel = "b", .record_start = t0}));
  event_list_insert(&list, make({.channel = "early", .record_start = t0 - 60, .priority = -3}));
  EXPECT_EQ(channels_of(list), (std::vector<std::string>{"early", "b", "a", "late"}));
}

TEST_F(event_list_test, same_channel_and_start_is_replaced_other_channel_stays) {
  event_list_insert(&list, make({.channel = "5.1", .program_id = "OLD"}));
  event_list_insert(&list, make({.channel = "7.1", .program_id = "OTHER"}));
  // Same channel and start as OLD, so it replaces OLD instead of adding a third entry, even though
  // the programme id differs.
  event_list_insert(&list, make({.channel = "5.1", .program_id = "NEW"}));
  ASSERT_EQ(list_count(list), 2u);
  // Find matches on the programme too, so OLD's id no longer finds anything.
  EXPECT_EQ(event_list_find(list, key_of_text("5.1"), key_of_text("OLD"), t0), nullptr);
  EXPECT_NE(event_list_find(list, key_of_text("5.1"), key_of_text("NEW"), t0), nullptr);
  EXPECT_NE(event_list_find(list, key_of_text("7.1"), key_of_text("OTHER"), t0), nullptr);
  // The same channel at another start is a different event.
  event_list_insert(&list, make({.channel = "5.1", .program_id = "NEXT", .record_start = t0 + 1800,
                                 .record_end = t0 + 3600}));
  // A different start makes a separate entry even on the same channel.
  EXPECT_EQ(list_count(list), 3u);
}

TEST_F(event_list_test, refresh_keeps_unseen_on_failure_and_drops_them_on_success) {
  event_list_insert(&list, make({.channel = "kept"}));
  // This event ends exactly at t0, the now passed to refresh_end, so it counts as ended and is
  // dropped whichever way the refresh went.
  event_list_insert(&list, make({.channel = "ended", .record_start = t0 - 3600, .record_end = t0}));
  event_list_refresh_begin(list);
  // Inserted after refresh_begin, so it counts as seen. It has the same start as "kept" and, being
  // newer, goes ahead of it.
  event_list_insert(&list, make({.channel = "new"}));

  log_watch log;
  // The refresh failed, so unseen "kept" survives. Each surviving event is logged with its name
  // and its two priorities.
  event_list_refresh_end(&list, false, t0);
  EXPECT_EQ(channels_of(list), (std::vector<std::string>{"new", "kept"})) << "ended events go either way";
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "record News [20240301-1830] on new (0 0)"), 1u);
  EXPECT_EQ(count_of(lines, "record News [20240301-1830] on kept (0 0)"), 1u);

  // Now the refresh succeeded, so "kept", which was never inserted again, is dropped.
  event_list_refresh_end(&list, true, t0);
  EXPECT_EQ(channels_of(list), (std::vector<std::string>{"new"}));
}

TEST_F(event_list_test, find_needs_channel_programme_and_start) {
  event_list_insert(&list, make({}));
  uint64_t channel = key_of_text("5.1"), programme = key_of_text("EP001");
  EXPECT_NE(event_list_find(list, channel, programme, t0), nullptr);
  EXPECT_EQ(event_list_find(list, key_of_text("5.2"), programme, t0), nullptr);
  EXPECT_EQ(event_list_find(list, channel, key_of_text("EP002"), t0), nullptr);
  // The start must match to the second: one second later finds nothing.
  EXPECT_EQ(event_list_find(list, channel, programme, t0 + 1), nullptr);
}

// Create keeps the channel and programme as key_of_text keys and also keeps the channel number as
// text. _RecordDuplicate becomes a boolean flag.
TEST(recording_event, create_reads_the_fields) {
  dict d = metadata_of({.channel = "9.1", .priority = -2, .channel_priority = 4});
  dict_set_int(&d, "_RecordDuplicate", 1);
  recording_event* e = recording_event_create(&d);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->priority, -2);
  EXPECT_EQ(e->channel_priority, 4);
  EXPECT_EQ(e->channel_key, key_of_text("9.1"));
  EXPECT_EQ(e->programme_key, key_of_text("EP001"));
  EXPECT_STREQ(e->channel_number, "9.1");
  EXPECT_TRUE(e->record_duplicate);
  EXPECT_EQ(e->record_end_time, t0 + 1800);
  recording_event_free(e);
}

TEST(recording_event, create_refuses_incomplete_objects) {
  struct {
    const char* why;
    const char* drop;       // member removed
    const char* set;        // integer member set
    int64_t value;
  } cases[] = {
      {"no ProgramID", "ProgramID", nullptr, 0},
      {"no Title", "Title", nullptr, 0},
      {"no ChannelNumber", "ChannelNumber", nullptr, 0},
      {"StartTime 0", nullptr, "StartTime", 0},
      {"RecordStartTime negative", nullptr, "RecordStartTime", -5},
      {"RecordEndTime 0", nullptr, "RecordEndTime", 0},
      {"end equal to start", nullptr, "RecordEndTime", t0},
      {"end before start", nullptr, "RecordEndTime", t0 - 1},
  };
  // Counts the live memory blocks, so the check after the loop catches any refused event whose
  // memory was not freed.
  uint64_t blocks = memory_block_count();
  for (const auto& c : cases) {
    dict d = metadata_of({});
    if (c.drop) dict_delete(&d, c.drop);
    if (c.set) dict_set_int(&d, c.set, c.value);
    EXPECT_EQ(recording_event_create(&d), nullptr) << c.why;
    // The entries are taken over even when the object is refused.
    EXPECT_EQ(d.first, nullptr) << c.why;
  }
  EXPECT_EQ(memory_block_count(), blocks) << "a refused object is freed";
}

// Times from outside are checked before they reach timers and reservations.
TEST(recording_event, times_out_of_bounds_are_found) {
  constexpr int64_t year_2000 = 946684800;
  // Uses 366-day years. With the cases below, the limit is an end at most ten_years past now: one
  // second beyond it is too far ahead.
  constexpr int64_t ten_years = 10 * 366 * 86400;
  struct {
    const char* why;
    int64_t start, record_start, record_end;
    event_times expected;
  } cases[] = {
      {"an ordinary programme", t0, t0 - 60, t0 + 1800, event_times::sane},
      {"the longest recording", t0, t0, t0 + 2 * 86400, event_times::sane},
      {"one second longer", t0, t0, t0 + 2 * 86400 + 1, event_times::too_long},
      {"a week long", t0, t0, t0 + 7 * 86400, event_times::too_long},
      {"the first second of 2000", year_2000, year_2000, year_2000 + 60, event_times::sane},
      {"the last second of 1999", year_2000 - 1, year_2000, year_2000 + 60, event_times::before_2000},
      {"a StartTime in 1970", 1, t0, t0 + 60, event_times::before_2000},
      {"a RecordStartTime in 1999", t0, year_2000 - 100, t0, event_times::before_2000},
      {"ten years ahead", t0 + ten_years - 60, t0 + ten_years - 60, t0 + ten_years, event_times::sane},
      {"a second more", t0 + ten_years - 60, t0 + ten_years - 60, t0 + ten_years + 1, event_times::too_far_ahead},
      {"a StartTime far ahead", INT64_MAX, t0, t0 + 60, event_times::too_far_ahead},
      {"a RecordStartTime that wraps a timer", t0, 18446744073709552 + t0, 18446744073709552 + t0 + 60,
       event_times::too_far_ahead},
      {"a RecordEndTime that wraps a reservation", t0, t0, INT64_MAX, event_times::too_far_ahead},
      {"end before start", t0, t0, t0 - 1, event_times::end_not_after_start},
      {"end at start", t0, t0, t0, event_times::end_not_after_start},
      // not events at all: create drops them without a word
      {"no StartTime", 0, t0, t0 + 60, event_times::sane},
      {"a negative RecordEndTime", t0, t0, -1, event_times::sane},
  };
  // Each case overwrites only the three times on an otherwise complete default dictionary, so the
  // times alone decide the outcome.
  for (const auto& c : cases) {
    dict d = metadata_of({});
    dict_set_int(&d, "StartTime", c.start);
    dict_set_int(&d, "RecordStartTime", c.record_start);
    dict_set_int(&d, "RecordEndTime", c.record_end);
    event_times got = recording_event_check_times(&d, t0);
    EXPECT_EQ(got, c.expected) << c.why << ": " << event_times_text(got);
    // A reason text exists for every failing outcome, and there is none for sane.
    EXPECT_EQ(got == event_times::sane, event_times_text(got)[0] == 0) << c.why;
    dict_clear(&d);
  }
  // the bound follows now
  dict d = metadata_of({.record_start = t0 + ten_years + 100, .record_end = t0 + ten_years + 200});
  EXPECT_EQ(recording_event_check_times(&d, t0), event_times::too_far_ahead);
  EXPECT_EQ(recording_event_check_times(&d, t0 + 1000), event_times::sane);
  dict_clear(&d);
}

// The name is built as Title, then EpisodeNumber, then OriginalAirdate as a date, then the start
// time in brackets. EpisodeTitle appears after " - " only with Team2 and without EpisodeNumber;
// otherwise it is left out.
TEST(recording_event, name_table) {
  constexpr int64_t airdate = 1704412800;  // 2024-01-05
  struct {
    std::vector<std::pair<const char*, const char*>> strings;
    int64_t original_airdate;
    const char* expected;
  } cases[] = {
      {{{"Title", "News"}}, 0, "News [20240301-1830]"},
      {{{"Title", "News"}, {"EpisodeNumber", "S01E02"}}, airdate, "News S01E02 20240105 [20240301-1830]"},
      {{{"Title", "Match"}, {"EpisodeTitle", "Final"}, {"Team2", "Reds"}}, 0, "Match - Final [20240301-1830]"},
      {{{"Title", "Show"}, {"EpisodeTitle", "Pilot"}}, 0, "Show [20240301-1830]"},
      {{{"Title", "Show"}, {"EpisodeNumber", "E7"}, {"EpisodeTitle", "Pilot"}, {"Team2", "X"}}, 0,
       "Show E7 [20240301-1830]"},
  };
  for (const auto& c : cases) {
    dict d{};
    for (const auto& [name, value] : c.strings) dict_set_string(&d, name, value);
    if (c.original_airdate) dict_set_int(&d, "OriginalAirdate", c.original_airdate);
    // The caller supplies a buffer of recording_event_name_size. The returned length equals strlen
    // of what was written.
    char name[recording_event_name_size];
    size_t length = recording_event_name(&d, t0, name);
    EXPECT_STREQ(name, c.expected);
    EXPECT_EQ(length, strlen(c.expected));
    dict_clear(&d);
  }
}

TEST(recording_event, long_names_are_cut_at_255_bytes_on_a_character_boundary) {
  dict d{};
  dict_set_string(&d, "Title", std::string(300, 'T').c_str());
  char name[recording_event_name_size];
  // A 300-byte title is cut at 255 bytes, and the bracketed start time does not fit at all.
  EXPECT_EQ(recording_event_name(&d, t0, name), 255u);
  EXPECT_EQ(std::string(name), std::string(255, 'T'));

  // 254 ASCII bytes and then a two-byte character: the half character goes.
  dict_set_string(&d, "Title", (std::string(254, 'a') + "\xc3\xa9" + "tail").c_str());
  // Cutting at 255 would keep the first byte of the two-byte character, so the cut moves back to
  // 254.
  EXPECT_EQ(recording_event_name(&d, t0, name), 254u);
  EXPECT_EQ(std::string(name), std::string(254, 'a'));
  dict_clear(&d);
}

} // namespace
