/*
 * Tests the wall clock, which is the system time plus a correction offset that only good enough
 * time offers may set. wall_time_set takes a time and a quality and reports whether it took.
 * wall_time_accepts makes the same kind of decision as a pure function of a given correction state
 * and current time. Other tests cover the millisecond clock and sleeps, and UTC conversion and
 * formatting. The correction is shared across tests, so the fixture resets it around each one.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace {

// Fixed times in seconds since the epoch: the first lies before the allowed range, and the other
// two are valid offers about a year apart.
constexpr int64_t year_2021 = 1609459200 + 86400 * 100; // within 2021
constexpr int64_t year_2030 = 1893456000;               // 2030-01-01 00:00:00
constexpr int64_t year_2031 = 1924992000;               // 2031-01-01 00:00:00

// Reads CLOCK_REALTIME directly so the tests can bracket wall_time without going through the code
// under test.
int64_t system_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

struct ClockCorrection : ::testing::Test {
  void SetUp() override { wall_time_reset(); }
  void TearDown() override { wall_time_reset(); }
};

// With no correction, wall_time must fall between two system readings and report zero skew.
TEST_F(ClockCorrection, WithoutCorrectionWallTimeIsSystemTime) {
  int64_t before = system_seconds();
  int64_t wall = wall_time();
  int64_t after = system_seconds();
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, after);
  EXPECT_EQ(wall_time_skew(), 0);
}

// The rows show the rules: quality must be at least 2 and the time must lie within
// wall_time_earliest..wall_time_latest, and while a setting is fresh a new offer needs at least
// the same quality; equal quality replaces it.
TEST_F(ClockCorrection, OfferSequences) {
  // Each row offers times one after the other to a fresh clock; `accepted`
  // says which offers took, `follows` the time wall_time shows afterwards
  // (0: the system time, no correction).
  struct offer {
    int64_t time;
    uint32_t quality;
    bool accepted;
  };
  struct {
    const char* name;
    offer offers[3];
    int count;
    int64_t follows;
  } const cases[] = {
      {"quality 1 is ignored", {{year_2030, 1, false}}, 1, 0},
      {"quality 0 is ignored", {{year_2030, 0, false}}, 1, 0},
      {"quality 2 sets the offset", {{year_2030, 2, true}}, 1, year_2030},
      {"a time in 2021 is ignored", {{year_2021, 2, false}}, 1, 0},
      {"2022-01-01 00:00:00 is the first time allowed", {{wall_time_earliest, 2, true}}, 1, wall_time_earliest},
      {"one second earlier is not", {{wall_time_earliest - 1, 2, false}}, 1, 0},
      {"2099-12-31 23:59:59 is the last time allowed", {{wall_time_latest, 2, true}}, 1, wall_time_latest},
      {"one second later is not", {{wall_time_latest + 1, 3, false}}, 1, 0},
      {"a later offer of quality 2 is accepted", {{year_2030, 2, true}, {year_2031, 2, true}}, 2, year_2031},
      {"a later offer of quality 1 is not", {{year_2030, 2, true}, {year_2031, 1, false}}, 2, year_2030},
      {"a higher quality wins", {{year_2030, 2, true}, {year_2031, 5, true}}, 2, year_2031},
      {"a fresh setting of higher quality holds",
       {{year_2030, 5, true}, {year_2031, 2, false}, {year_2031, 4, false}},
       3,
       year_2030},
  };
  for (const auto& c : cases) {
    wall_time_reset();
    for (int i = 0; i < c.count; i++)
      EXPECT_EQ(wall_time_set(c.offers[i].time, c.offers[i].quality), c.offers[i].accepted)
          << c.name << ", offer " << i;
    if (c.follows == 0) {
      EXPECT_EQ(wall_time_state().offset, 0) << c.name;
      EXPECT_EQ(wall_time_skew(), 0) << c.name;
      // Without a correction, wall_time may never run ahead of a later system reading.
      EXPECT_LE(wall_time() - system_seconds(), 0) << c.name;
    } else {
      // the uptime may tick over a second between the offer and the reading
      int64_t wall = wall_time();
      EXPECT_GE(wall, c.follows) << c.name;
      EXPECT_LE(wall, c.follows + 2) << c.name;
      EXPECT_NE(wall_time_state().offset, 0) << c.name;
      int64_t skew = wall_time_skew();
      // Skew is wall time minus system time, and the system time is read after the wall time, so 2
      // seconds either way are allowed.
      int64_t expected_skew = c.follows - system_seconds();
      EXPECT_GE(skew, expected_skew - 2) << c.name;
      EXPECT_LE(skew, expected_skew + 2) << c.name;
    }
  }
}

TEST(WallTimeAccepts, DayOldSettingGivesWayToLowerQuality) {
  // A setting of quality 5 made at year_2030: a quality 2 offer is refused
  // until the setting is more than 86399 seconds old by the current wall time.
  const wall_time_correction state{year_2030 - 1000, year_2030, 5};
  struct {
    int64_t now;
    uint32_t quality;
    bool accepted;
  } const cases[] = {
      {year_2030, 2, false},          {year_2030 + 86399, 2, false}, {year_2030 + 86400, 2, true},
      {year_2030 + 86400, 1, false},  {year_2030 + 5, 5, true},      {year_2030 + 5, 6, true},
      {year_2030 + 5, 4, false},      {year_2030 + 900000, 2, true},
  };
  // Every row offers year_2031, which is inside the range, so only age and quality decide; quality
  // 1 stays below the floor of 2 even after a day, while equal or higher quality is accepted at
  // once.
  for (const auto& c : cases)
    EXPECT_EQ(wall_time_accepts(state, c.now, year_2031, c.quality), c.accepted)
        << "now " << c.now << " quality " << c.quality;
  // the range check holds even for an old setting
  EXPECT_FALSE(wall_time_accepts(state, year_2030 + 900000, year_2021, 9));
}

// sleep_ns gets 20 ms in nanoseconds; only lower bounds are checked because a sleep may last
// longer than asked.
TEST(Clock, MillisecondsFollowSleeps) {
  uint64_t start = clock_ms();
  sleep_ms(30);
  uint64_t middle = clock_ms();
  sleep_ns(20 * 1000000ull);
  uint64_t end = clock_ms();
  EXPECT_GE(middle - start, 30u);
  EXPECT_GE(end - middle, 20u);
}

// struct tm counts years from 1900, months from 0 and weekdays from Sunday as 0; utc_to_time must
// invert time_to_utc exactly, including for the leap day and for wall_time_latest.
TEST(Clock, UtcRoundTrips) {
  struct {
    int64_t time;
    int year, month, day, hour, minute, second, weekday;
  } const cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {533240568, 1986, 11, 24, 18, 22, 48, 1},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},
      {wall_time_latest, 2099, 12, 31, 23, 59, 59, 4},
  };
  for (const auto& c : cases) {
    struct tm utc{};
    ASSERT_TRUE(time_to_utc(c.time, &utc)) << c.time;
    EXPECT_EQ(utc.tm_year + 1900, c.year) << c.time;
    EXPECT_EQ(utc.tm_mon + 1, c.month) << c.time;
    EXPECT_EQ(utc.tm_mday, c.day) << c.time;
    EXPECT_EQ(utc.tm_hour, c.hour) << c.time;
    EXPECT_EQ(utc.tm_min, c.minute) << c.time;
    EXPECT_EQ(utc.tm_sec, c.second) << c.time;
    EXPECT_EQ(utc.tm_wday, c.weekday) << c.time;
    EXPECT_EQ(utc_to_time(&utc), c.time) << c.time;
  }
}

// time_text writes the 24-character asctime layout without its newline and pads single-digit days
// with a space; times below zero and INT64_MAX clamp to the first and last texts in the table.
TEST(Clock, TimeTextIsTheAsctimeForm) {
  struct {
    int64_t time;
    const char* text;
  } const cases[] = {
      {533240568, "Mon Nov 24 18:22:48 1986"},
      {0, "Thu Jan  1 00:00:00 1970"},
      {951782400, "Tue Feb 29 00:00:00 2000"},
      {1893456000 + 9 * 86400 + 3600 * 9 + 61, "Thu Jan 10 09:01:01 2030"},
      {-5, "Thu Jan  1 00:00:00 1970"},
      {INT64_MAX, "Fri Dec 31 23:59:59 9999"},
  };
  for (const auto& c : cases) {
    char text[time_text_size];
    // The 'x' fill makes a missing terminator visible, because strlen must stop at exactly 24.
    memset(text, 'x', sizeof text);
    time_text(c.time, text);
    EXPECT_STREQ(text, c.text) << c.time;
    EXPECT_EQ(strlen(text), 24u) << c.time;
  }
}

} // namespace
