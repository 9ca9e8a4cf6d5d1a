// HTTP header lines and chunk framing shared by the client and the server:
// each writer appends at a byte buffer's cursor and says whether it fitted.
#include "net/http_header.h"

#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "core/text.h"

namespace {

// Indexed by tm_wday, where 0 is Sunday, and by tm_mon, where 0 is January.
constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A clock that reads earlier than this has not been set yet.
constexpr int first_trusted_year = 2014;

} // namespace

bool http_write_cache_control(buffer* b, uint32_t max_age_seconds) {
  // An age of zero asks for revalidation instead of a zero max-age.
  if (max_age_seconds == 0) return buffer_printf(b, "Cache-Control: no-cache\r\n");
  return buffer_printf(b, "Cache-Control: max-age=%u\r\n", max_age_seconds);
}

bool http_write_content_range(buffer* b, const http_range* range) {
  bool ok = buffer_printf(b, "Content-Range: bytes ");
  if (range->last == 0 && !range->satisfied) ok = ok && buffer_printf(b, "*");
  else ok = ok && buffer_printf(b, "%llu-%llu", range->first, range->last);
  if (range->total == 0) return ok && buffer_printf(b, "/*\r\n");
  return ok && buffer_printf(b, "/%llu\r\n", range->total);
}

bool http_write_date(buffer* b) { return http_write_date_at(b, wall_time()); }

bool http_write_date_at(buffer* b, int64_t time) {
  struct tm utc;
  // A failed conversion or an unset clock writes nothing and still counts as success.
  if (!time_to_utc(time, &utc) || utc.tm_year + 1900 < first_trusted_year) return true;
  return buffer_printf(b, "Date: %s, %02u %s %u %02u:%02u:%02u GMT\r\n", day_names[utc.tm_wday], utc.tm_mday,
                       month_names[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

bool http_chunk_wrap(buffer* b) {
  char size_line[24];
  size_t length = buffer_length(b);
  // The size goes in uppercase hex without leading zeros; 300 bytes give "12C\r\n", five bytes.
  text_format(size_line, size_line + sizeof size_line, "%lX\r\n", static_cast<uint64_t>(length));
  size_t line_length = strlen(size_line);
  // The size line goes into the front reserve, before the data, so the data is not moved.
  buffer_rewind(b);
  if (!buffer_reserve_front(b, line_length)) return false;
  buffer_prepend_bytes(b, size_line, line_length);
  // Moving the cursor to the end puts the closing CR LF after the data.
  buffer_cursor_to_end(b);
  return buffer_printf(b, "\r\n");
}

bool http_chunk_end(buffer* b) {
  // Moving the cursor first puts the marker after any content already in the buffer.
  buffer_cursor_to_end(b);
  return buffer_printf(b, "0\r\n\r\n");
}
