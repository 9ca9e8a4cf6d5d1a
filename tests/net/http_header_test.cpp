/*
 * Checks the HTTP response-header writers, each of which appends one CRLF-terminated line at a
 * buffer's cursor and leaves the cursor at the end, and the chunked-encoding helpers that frame a
 * buffer's content. http_write_date_at formats a given Unix time, and http_write_date formats the
 * current wall_time. Results are compared as text through buffer_text on an owned_buffer.
 */
#include "net/http_header.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/memory.h"
#include "../support/buffer_text.h"

// Tracked memory's report logs; the logging module may not be linked into
// this test, so a quiet stand-in serves (a real definition takes precedence).
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

using test_support::buffer_text;
using test_support::owned_buffer;

// A max-age of 0 is written as no-cache; every other value, up to the uint32 maximum, is written
// in decimal.
TEST(http_header, cache_control) {
  struct {
    uint32_t age;
    const char* line;
  } cases[] = {{0, "Cache-Control: no-cache\r\n"},
               {1, "Cache-Control: max-age=1\r\n"},
               {86400, "Cache-Control: max-age=86400\r\n"},
               {4294967295u, "Cache-Control: max-age=4294967295\r\n"}};
  for (const auto& c : cases) {
    owned_buffer o;
    ASSERT_TRUE(http_write_cache_control(o.b, c.age));
    EXPECT_EQ(buffer_text(o.b), c.line);
  }
}

// The fields are first, last and total. Rows whose last is 0 write "*" for the range, a total of 0
// writes "*" for the length, and 64-bit values print in full.
TEST(http_header, content_range) {
  struct {
    http_range range;
    const char* line;
  } cases[] = {
      {{0, 99, 1000}, "Content-Range: bytes 0-99/1000\r\n"},
      {{0, 0, 1000}, "Content-Range: bytes */1000\r\n"},
      {{100, 199, 0}, "Content-Range: bytes 100-199/*\r\n"},
      {{5, 0, 0}, "Content-Range: bytes */*\r\n"},
      {{5000000000ull, 9999999999ull, 10000000000ull},
       "Content-Range: bytes 5000000000-9999999999/10000000000\r\n"},
  };
  for (const auto& c : cases) {
    owned_buffer o;
    ASSERT_TRUE(http_write_content_range(o.b, &c.range));
    EXPECT_EQ(buffer_text(o.b), c.line);
  }
}

// Times from 1388534400 on print in the fixed "Day, DD Mon YYYY HH:MM:SS GMT" form. Earlier times,
// including 0 and the second just before that threshold, write nothing and still return true. The
// rows also cover a leap day, a year end and two weekdays.
TEST(http_header, date) {
  struct {
    int64_t time;
    const char* line;
  } rows[] = {
      {1730882977, "Date: Wed, 06 Nov 2024 08:49:37 GMT\r\n"},
      {1388534400, "Date: Wed, 01 Jan 2014 00:00:00 GMT\r\n"},
      {1388534399, ""},
      {0, ""},
      {1709251199, "Date: Thu, 29 Feb 2024 23:59:59 GMT\r\n"},
      {1735689599, "Date: Tue, 31 Dec 2024 23:59:59 GMT\r\n"},
      {1717920000, "Date: Sun, 09 Jun 2024 08:00:00 GMT\r\n"},
      {1720396800, "Date: Mon, 08 Jul 2024 00:00:00 GMT\r\n"},
  };
  for (const auto& r : rows) {
    owned_buffer o;
    EXPECT_TRUE(http_write_date_at(o.b, r.time)) << r.time;
    EXPECT_EQ(buffer_text(o.b), r.line) << r.time;
  }
}

TEST(http_header, date_of_the_wall_clock) {
  // The line for the wall-clock second; a second boundary between the
  // readings spoils one attempt, never three.
  for (int attempt = 0; attempt < 3; attempt++) {
    owned_buffer o, expected;
    int64_t before = wall_time();
    ASSERT_TRUE(http_write_date(o.b));
    // The expected line is known only if wall_time did not change across the write, so a changed
    // second discards that attempt.
    if (wall_time() != before) continue;
    ASSERT_TRUE(http_write_date_at(expected.b, before));
    EXPECT_EQ(buffer_text(o.b), buffer_text(expected.b));
    EXPECT_EQ(buffer_text(o.b).rfind("Date: ", 0), 0u);
    return;
  }
  FAIL() << "the clock kept changing second";
}

TEST(http_header, writers_append_at_the_cursor) {
  owned_buffer o;
  http_range range{0, 9, 10};
  // The && chain stops at the first failed writer; the joined text then shows that each writer
  // appended after the previous one.
  bool ok = http_write_cache_control(o.b, 0);
  ok = ok && http_write_content_range(o.b, &range);
  ok = ok && http_write_date_at(o.b, 1730882977);
  ASSERT_TRUE(ok);
  EXPECT_EQ(buffer_text(o.b),
            "Cache-Control: no-cache\r\nContent-Range: bytes 0-9/10\r\nDate: Wed, 06 Nov 2024 08:49:37 GMT\r\n");
  EXPECT_EQ(buffer_cursor(o.b), buffer_end(o.b));
}

// The size line is uppercase hexadecimal without leading zeros, so 300 = 0x12C gives "12C". An
// empty buffer wraps to "0\r\n\r\n".
TEST(http_header, chunk_wrap) {
  struct {
    size_t size;
    const char* size_line;
  } cases[] = {{300, "12C\r\n"}, {0, "0\r\n"}, {1, "1\r\n"}, {4096, "1000\r\n"}, {65535, "FFFF\r\n"}};
  for (const auto& c : cases) {
    owned_buffer o;
    std::string data;
    for (size_t i = 0; i < c.size; i++) data += char('a' + i % 26);
    // buffer_reserve is skipped for the empty case, so wrapping must also work on a buffer that
    // holds no content.
    if (c.size) {
      ASSERT_TRUE(buffer_reserve(o.b, c.size));
      buffer_put_bytes(o.b, data.data(), c.size);
    }
    ASSERT_TRUE(http_chunk_wrap(o.b));
    EXPECT_EQ(buffer_text(o.b), std::string(c.size_line) + data + "\r\n") << c.size;
    EXPECT_EQ(buffer_cursor(o.b), buffer_end(o.b));
  }
}

TEST(http_header, chunk_wrap_keeps_the_payload_in_place) {
  owned_buffer o;
  ASSERT_TRUE(buffer_reserve(o.b, 5));
  buffer_put_bytes(o.b, "hello", 5);
  uint8_t* payload = buffer_begin(o.b);
  ASSERT_TRUE(http_chunk_wrap(o.b));
  // "5\r\n" is three bytes written just before the payload, so the buffer's start moves back by
  // three while the payload bytes stay put.
  EXPECT_EQ(buffer_begin(o.b) + 3, payload); // "5\r\n" went into the head room
  EXPECT_EQ(buffer_text(o.b), "5\r\nhello\r\n");
}

TEST(http_header, chunk_end) {
  owned_buffer o;
  ASSERT_TRUE(buffer_reserve(o.b, 4));
  buffer_put_bytes(o.b, "data", 4);
  // Rewinding puts the cursor at the start, yet "0\r\n\r\n" still lands after the four content
  // bytes instead of overwriting them.
  buffer_rewind(o.b); // the marker goes after the content wherever the cursor is
  ASSERT_TRUE(http_chunk_end(o.b));
  EXPECT_EQ(buffer_text(o.b), "data0\r\n\r\n");
  owned_buffer empty;
  ASSERT_TRUE(http_chunk_end(empty.b));
  EXPECT_EQ(buffer_text(empty.b), "0\r\n\r\n");
}

} // namespace
