// HTTP header lines and chunk framing shared by the client and the server:
// each writer appends at a byte buffer's cursor and says whether it fitted.
#pragma once
#include <cstdint>

#include "core/buffer.h"

// Byte range of a Content-Range line. A last byte of 0 stands for an
// unsatisfied range unless `satisfied` says the range is being served (the
// first byte alone, "0-0"); a total of 0 stands for a length that is not stated.
struct http_range {
  uint64_t first;
  uint64_t last;
  uint64_t total;
  bool satisfied = false;
};

// Each writer appends one complete line ending in CR LF at the cursor and
// returns false only when the buffer could not grow. Callers AND the results
// of a header block and treat false as a resource failure.

// "Cache-Control: no-cache" for age 0, else "Cache-Control: max-age=<age>".
bool http_write_cache_control(buffer* b, uint32_t max_age_seconds);
// "Content-Range: bytes <first>-<last>/<total>", with "*" for an unsatisfied
// range or an unknown total.
bool http_write_content_range(buffer* b, const http_range* range);
// "Date: Wed, 06 Nov 2024 08:49:37 GMT" for the wall-clock time (corrected
// from the cloud service when known). Before 2014 the clock is taken as not
// yet set: nothing is written and the result is true.
bool http_write_date(buffer* b);
// The same for the given time (seconds since 1970, UTC).
bool http_write_date_at(buffer* b, int64_t time);

// Turn the buffer's whole content (begin to end) into one chunk: the size
// line "<hex>\r\n" goes into the front reserve, "\r\n" after the data. The
// cursor is left at the end.
bool http_chunk_wrap(buffer* b);
// Move the cursor to the end and append the last-chunk marker "0\r\n\r\n".
bool http_chunk_end(buffer* b);
