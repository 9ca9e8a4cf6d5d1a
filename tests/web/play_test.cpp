/*
 * Tests the pure parts of playback. play_plan_make turns a file length, recording times, the
 * current time and the request's range flags into an answer kind, a byte span, a Content-Range and
 * the duration and bit rate headers. Further tests cover the Content-Range line that
 * http_write_content_range prints from a plan, play_more_delay's wait for a recording's remaining
 * seconds, play_stream_name's trimming of a path, and the exact order of lines from the success
 * and error header writers. Every case fixes `now`, so the results do not depend on the clock.
 */
#include "web/play.h"

#include <gtest/gtest.h>

#include <string>

#include "web/webserver.h"

namespace {

// A request without a Range header sets no flag bits.
constexpr uint8_t no_range = 0;
constexpr uint8_t range = webserver_flag::range;
// A Range header that was present but could not be parsed sets both bits.
constexpr uint8_t unusable = webserver_flag::range | webserver_flag::range_unusable;
// The end value of an open range such as "bytes=1000-".
constexpr uint64_t to_end = webserver_range_to_end;

// A finished recording: 1000000 bytes recorded over 100 s, ended an hour ago.
constexpr int64_t now = 1700003600;
// 1000000 bytes over 100 s is 10000 bytes/s, so the expected bit rate is 80000.
constexpr int64_t finished_start = 1700000000;
constexpr int64_t finished_end = 1700000100;
// A running recording: started 100 s ago, scheduled for 3600 s.
constexpr int64_t running_start = now - 100;
// End lies 3500 s after `now`, so the recording counts as growing. The duration reported is the
// scheduled 3600 s, and the bit rate still comes from the 100 s elapsed: 1000000 bytes over 100 s
// gives 80000.
constexpr int64_t running_end = running_start + 3600;

// One input set and the plan it must produce. first and count are checked only for answers that
// send data, and content_range only for answers other than whole. A count of -1 marks a whole
// answer of a growing file whose length is left open.
struct plan_row {
  const char* name;
  uint64_t length;
  int64_t start, end;
  uint8_t flags;
  uint64_t range_start, range_end;
  play_answer answer;
  bool growing;
  uint64_t first;
  int64_t count;
  http_range content_range;
  uint32_t duration, bit_rate;
};

// Ends are inclusive. For example, range 100-199 gives count 100, and 0-0 gives count 1. Ends past
// the data are cut to length-1, as with 500000-5000000, which gives 500000-999999 and count
// 500000. A start at or past the length gives beyond_end. An end below a nonzero start gives
// bad_range. An unusable range on a running recording leaves total 0, while on a finished file the
// total is the length.
const plan_row plan_rows[] = {
    {"whole finished file", 1000000, finished_start, finished_end, no_range, 0, 0,
     play_answer::whole, false, 0, 1000000, {0, 0, 0}, 100, 80000},
    {"last ten bytes", 1000000, finished_start, finished_end, range, 999990, to_end,
     play_answer::partial, false, 999990, 10, {999990, 999999, 1000000}, 100, 80000},
    {"closed range", 1000000, finished_start, finished_end, range, 100, 199,
     play_answer::partial, false, 100, 100, {100, 199, 1000000}, 100, 80000},
    {"end beyond the file is cut", 1000000, finished_start, finished_end, range, 500000, 5000000,
     play_answer::partial, false, 500000, 500000, {500000, 999999, 1000000}, 100, 80000},
    {"start at the length", 1000000, finished_start, finished_end, range, 1000000, to_end,
     play_answer::beyond_end, false, 0, 0, {0, 0, 1000000}, 100, 80000},
    {"unusable range on a finished file", 1000000, finished_start, finished_end, unusable, 0, 0,
     play_answer::bad_range, false, 0, 0, {0, 0, 1000000}, 100, 80000},
    {"end 0 with a start above 0", 1000000, finished_start, finished_end, range, 500, 0,
     play_answer::bad_range, false, 0, 0, {0, 0, 1000000}, 100, 80000},
    {"first byte only", 1000000, finished_start, finished_end, range, 0, 0,
     play_answer::partial, false, 0, 1, {0, 0, 1000000}, 100, 80000},
    // A range of a running recording is answered from the file as it is now,
    // its length the total: ffmpeg reads "/*" as a size of 0, and a seeking
    // ffmpeg reads on until the data ends, so a following answer held it.
    {"the largest end on a running recording", 1000000, running_start, running_end, range, 0, UINT64_MAX,
     play_answer::partial, true, 0, 1000000, {0, 999999, 1000000}, 3600, 80000},
    {"an end just past the open mark on a running recording", 1000000, running_start, running_end, range, 10,
     to_end + 1, play_answer::partial, true, 10, 999990, {10, 999999, 1000000}, 3600, 80000},
    {"first byte of a running recording", 1000000, running_start, running_end, range, 0, 0,
     play_answer::partial, true, 0, 1, {0, 0, 1000000}, 3600, 80000},
    {"the largest end on a finished file", 1000000, finished_start, finished_end, range, 0, UINT64_MAX,
     play_answer::partial, false, 0, 1000000, {0, 999999, 1000000}, 100, 80000},
    {"whole running recording", 1000000, running_start, running_end, no_range, 0, 0,
     play_answer::whole, true, 0, -1, {0, 0, 0}, 3600, 80000},
    {"open range from the start of a running recording", 1000000, running_start, running_end, range, 0, to_end,
     play_answer::partial, true, 0, 1000000, {0, 999999, 1000000}, 3600, 80000},
    {"open range on a running recording", 1000000, running_start, running_end, range, 1000, to_end,
     play_answer::partial, true, 1000, 999000, {1000, 999999, 1000000}, 3600, 80000},
    {"closed range on a running recording", 1000000, running_start, running_end, range, 1000, 2999,
     play_answer::partial, true, 1000, 2000, {1000, 2999, 1000000}, 3600, 80000},
    {"a closed range past the written part is cut to it", 1000000, running_start, running_end, range, 1000,
     5000000, play_answer::partial, true, 1000, 999000, {1000, 999999, 1000000}, 3600, 80000},
    {"running recording, start beyond the written part", 1000000, running_start, running_end, range, 2000000,
     to_end, play_answer::beyond_end, true, 0, 0, {0, 0, 1000000}, 3600, 80000},
    {"running recording, start at the written end", 1000000, running_start, running_end, range, 1000000,
     to_end, play_answer::beyond_end, true, 0, 0, {0, 0, 1000000}, 3600, 80000},
    {"unusable range on a running recording", 1000000, running_start, running_end, unusable, 0, 0,
     play_answer::bad_range, true, 0, 0, {0, 0, 0}, 3600, 80000},
    {"end 0 with a start above 0 on a running recording", 1000000, running_start, running_end, range, 500, 0,
     play_answer::bad_range, true, 0, 0, {0, 0, 0}, 3600, 80000},
    {"no times at all", 5000, 0, 0, no_range, 0, 0,
     play_answer::whole, false, 0, 5000, {0, 0, 0}, 0, 0},
    {"no end time", 5000, finished_start, 0, no_range, 0, 0,
     play_answer::whole, false, 0, 5000, {0, 0, 0}, 0, 0},
};

TEST(PlayPlan, Rows) {
  for (const plan_row& row : plan_rows) {
    SCOPED_TRACE(row.name);
    // The arguments are the length, start, end, now, flags, range start and range end. Zero start
    // and end times give duration and bit rate 0.
    play_plan plan = play_plan_make(row.length, row.start, row.end, now, row.flags, row.range_start, row.range_end);
    EXPECT_EQ(plan.answer, row.answer);
    EXPECT_EQ(plan.growing, row.growing);
    EXPECT_EQ(plan.duration, row.duration);
    EXPECT_EQ(plan.bit_rate, row.bit_rate);
    // A refused or beyond-end answer sends no body, so its first and count are not compared.
    if (row.answer == play_answer::whole || row.answer == play_answer::partial) {
      EXPECT_EQ(plan.first, row.first);
      EXPECT_EQ(plan.count, row.count);
    }
    if (row.answer != play_answer::whole) {
      EXPECT_EQ(plan.range.first, row.content_range.first);
      EXPECT_EQ(plan.range.last, row.content_range.last);
      EXPECT_EQ(plan.range.total, row.content_range.total);
    }
  }
}

// The Content-Range of every answer with a range, as the client reads it.
TEST(PlayPlan, ContentRangeLines) {
  // The expected line is the one the client sees. A refused or beyond-end answer prints "*" in
  // place of first-last, and a total of 0 prints "*" as the total.
  struct {
    const char* name;
    int64_t start, end;
    uint8_t flags;
    uint64_t range_start, range_end;
    const char* line;
  } rows[] = {
      {"first byte of a finished file", finished_start, finished_end, range, 0, 0,
       "Content-Range: bytes 0-0/1000000\r\n"},
      {"first byte of a running recording", running_start, running_end, range, 0, 0,
       "Content-Range: bytes 0-0/1000000\r\n"},
      {"open range on a running recording", running_start, running_end, range, 0, UINT64_MAX,
       "Content-Range: bytes 0-999999/1000000\r\n"},
      {"a seek beyond the written part of a running recording", running_start, running_end, range, 2000000, to_end,
       "Content-Range: bytes */1000000\r\n"},
      {"start at the length", finished_start, finished_end, range, 1000000, to_end,
       "Content-Range: bytes */1000000\r\n"},
      {"unusable range on a finished file", finished_start, finished_end, unusable, 0, 0,
       "Content-Range: bytes */1000000\r\n"},
      {"unusable range on a running recording", running_start, running_end, unusable, 0, 0,
       "Content-Range: bytes */*\r\n"},
  };
  for (const auto& row : rows) {
    play_plan plan = play_plan_make(1000000, row.start, row.end, now, row.flags, row.range_start, row.range_end);
    buffer* b = buffer_create();
    // Writes into a fresh buffer, so the buffer holds exactly the one Content-Range line being
    // compared.
    ASSERT_TRUE(http_write_content_range(b, &plan.range));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_begin(b)), buffer_length(b)), row.line) << row.name;
    buffer_free(b);
  }
}

// Start is 10 s after now, and end 110 s after now.
TEST(PlayPlan, BitRateFallsBackToTheScheduledLengthWhenNothingElapsed) {
  // starts in the future: elapsed is negative, the scheduled 100 s are used
  play_plan plan = play_plan_make(1000000, now + 10, now + 110, now, 0, 0, 0);
  // The end still lies ahead of now, so the file is treated as growing.
  EXPECT_TRUE(plan.growing);
  // 1000000 bytes over the scheduled 100 s gives 10000 bytes/s, which is 80000 bits/s.
  EXPECT_EQ(plan.bit_rate, 80000u);
  EXPECT_EQ(plan.duration, 100u);
}

struct delay_row {
  int64_t remaining;
  int64_t delay;
};

// Delays are in ms. From 60 s up, the delay is the remaining time less 30 s (3600 gives 3570000,
// 60 gives 30000). Below 60 s it is the remaining time less 1 s (59 gives 58000). With 1 s left it
// is 100 ms. Zero or negative remaining gives -1.
TEST(PlayMoreDelay, Rows) {
  const delay_row rows[] = {
      {3600, 3570000}, {60, 30000}, {59, 58000}, {2, 1000}, {1, 100}, {0, -1}, {-5, -1},
  };
  for (const delay_row& row : rows) EXPECT_EQ(play_more_delay(row.remaining), row.delay) << row.remaining;
}

// Only the directory and the last extension of the final component are dropped, so ".part" stays,
// and a dot in a directory name does not count as an extension.
TEST(PlayStreamName, Rows) {
  struct {
    const char* path;
    const char* name;
  } rows[] = {
      {"/rec/News/News 20240101.mpg", "News 20240101"},
      {"/rec/Show/Show S01E02.part.mpg", "Show S01E02.part"},
      {"/rec/Show/noextension", "noextension"},
      {"plain.mpg", "plain"},
      {"/rec/dotted.dir/file", "file"},
  };
  for (const auto& row : rows) {
    char out[64];
    play_stream_name(row.path, out, sizeof out);
    EXPECT_STREQ(out, row.name) << row.path;
  }
  // A 5-byte buffer takes four characters and the terminating NUL.
  char small[5];
  play_stream_name("/a/abcdefgh.mpg", small, sizeof small);
  EXPECT_STREQ(small, "abcd");
}

// The header's lines without the Date line, which follows the clock.
std::string header_text(buffer* b) {
  std::string text(reinterpret_cast<const char*>(buffer_begin(b)), buffer_length(b));
  size_t date = text.find("Date: ");
  if (date != std::string::npos) text.erase(date, text.find("\r\n", date) + 2 - date);
  return text;
}

// Fixes the exact order of the success header lines. Content-Length, Content-Range and the two
// X-Content lines come from the arguments.
TEST(PlayHeaders, SuccessHeaderLinesInOrder) {
  buffer* b = buffer_create();
  http_range r{999990, 999999, 1000000};
  ASSERT_TRUE(play_write_success_header(b, "206 Partial Content", 10, &r, 100, 80000));
  EXPECT_EQ(header_text(b),
            "HTTP/1.1 206 Partial Content\r\nServer: Quillvane/1.0\r\nConnection: close\r\n"
            "Content-Type: video/mpeg\r\nContent-Length: 10\r\n"
            "Content-Range: bytes 999990-999999/1000000\r\nX-Content-Duration: 100\r\n"
            "X-Content-BitsPerSecond: 80000\r\nAccept-Ranges: bytes\r\n"
            "transferMode.dlna.org: Streaming\r\n\r\n");
  buffer_free(b);

  b = buffer_create();
  // With length -1, no range, and zero duration and bit rate, the Content-Length, Content-Range
  // and X-Content lines are all absent. Content-Type and the DLNA transfer line remain.
  ASSERT_TRUE(play_write_success_header(b, "200 OK", -1, nullptr, 0, 0));
  EXPECT_EQ(header_text(b),
            "HTTP/1.1 200 OK\r\nServer: Quillvane/1.0\r\nConnection: close\r\nContent-Type: video/mpeg\r\n"
            "Accept-Ranges: bytes\r\ntransferMode.dlna.org: Streaming\r\n\r\n");
  buffer_free(b);
}

// Every error header carries Content-Length: 0 and no Content-Type.
TEST(PlayHeaders, ErrorHeaderLinesInOrder) {
  buffer* b = buffer_create();
  // Passing play_error_limit adds the X-Quillvane-Error line after Accept-Ranges.
  ASSERT_TRUE(play_write_error_header(b, "503 Service Unavailable", nullptr, play_error_limit));
  EXPECT_EQ(header_text(b),
            "HTTP/1.1 503 Service Unavailable\r\nServer: Quillvane/1.0\r\nConnection: close\r\n"
            "Content-Length: 0\r\nAccept-Ranges: bytes\r\nX-Quillvane-Error: 809 Playback Connection Limit\r\n\r\n");
  buffer_free(b);

  b = buffer_create();
  http_range r{0, 0, 1000000};
  ASSERT_TRUE(play_write_error_header(b, "416 Requested Range Not Satisfiable", &r, nullptr));
  EXPECT_EQ(header_text(b),
            "HTTP/1.1 416 Requested Range Not Satisfiable\r\nServer: Quillvane/1.0\r\nConnection: close\r\n"
            "Content-Length: 0\r\nContent-Range: bytes */1000000\r\nAccept-Ranges: bytes\r\n\r\n");
  buffer_free(b);
}

} // namespace
