// HTTP/1.x message parser: push-driven, it cuts a byte stream of requests or
// responses into elements for one callback and routes header fields to tables.
#include "net/http_parser.h"

#include <cstring>

#include "core/memory.h"

namespace {

constexpr uint8_t parser_type = 28;
constexpr uint8_t header_name_type = 103;

// What a state tells the feed loop.
enum class step : uint8_t {
  go_on,     // run the (new) current state on the bytes that remain
  need_more, // the cursor marks the start of an unfinished token; keep it
  stop,      // the feed ends: dead, reset, or released by its owner
};

using state = http_parser_state;

inline bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }
// HT and bytes from 0x20 up: the bytes of reason phrases and header lines.
inline bool is_text(uint8_t c) { return c == '\t' || c >= 0x20; }
// Bytes above the space: the bytes of request-line and status-line tokens.
inline bool is_token(uint8_t c) { return c >= 0x21; }

inline uint8_t ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; a++, b++) {
    if (ascii_lower(static_cast<uint8_t>(*a)) != ascii_lower(static_cast<uint8_t>(*b))) return false;
  }
  return *a == *b;
}

bool bytes_equal_nocase(const uint8_t* bytes, size_t n, const char* text) {
  size_t length = strlen(text);
  if (length != n) return false;
  for (size_t i = 0; i < n; i++) {
    if (ascii_lower(bytes[i]) != ascii_lower(static_cast<uint8_t>(text[i]))) return false;
  }
  return true;
}

inline size_t span(const uint8_t* from, const uint8_t* to) { return static_cast<size_t>(to - from); }

// Only the references of running feeds are left: the owner has let go, so
// nothing more may reach its callback.
inline bool orphaned(const http_parser* p) { return p->references <= p->feeds; }

// Deliver an error element; the parser goes dead unless the callback resets it.
step fail(http_parser* p, http_element_kind kind) {
  p->state = state::dead;
  p->callback(p->user, kind, nullptr);
  return step::stop;
}

// Deliver one element, `element` (owned here; nullptr: no buffer). The parser
// moves to `next` first, so the callback sees where it stands; a reset, a
// release or a non-zero result ends the feed.
step deliver_element(http_parser* p, http_element_kind kind, buffer* element, state next) {
  uint32_t resets = p->resets;
  p->state = next;
  int result = p->callback(p->user, kind, element);
  buffer_free(element);
  if (p->resets != resets || orphaned(p)) return step::stop;
  if (result != 0) {
    p->state = state::dead;
    return step::stop;
  }
  return step::go_on;
}

// Deliver a copy of the `n` bytes at `data` (data nullptr: no buffer).
step deliver(http_parser* p, http_element_kind kind, const uint8_t* data, size_t n, state next) {
  buffer* element = nullptr;
  if (data) {
    element = buffer_create_size(n);
    if (!element) return fail(p, HTTP_ELEMENT_RESOURCE_ERROR);
    buffer_put_bytes(element, data, n);
    buffer_rewind(element);
  }
  return deliver_element(p, kind, element, next);
}

// A body element that runs to the end of the fed bytes takes over their
// storage instead of a copy: a recording's stream is most of what arrives, and
// copying every byte of it once more cost as much as the kernel's own copy.
// The fed buffer is left empty, which the feed's caller allows.
step deliver_rest(http_parser* p, buffer* b, state next) {
  buffer* element = buffer_detach(b);
  if (!element) return fail(p, HTTP_ELEMENT_RESOURCE_ERROR);
  buffer_begin_to_cursor(element);
  return deliver_element(p, HTTP_ELEMENT_BODY, element, next);
}

// ---- header fields ---------------------------------------------------------

// Content-Length in automatic base: 0x… hexadecimal, 0… octal, else decimal;
// reading stops at the first byte that is no digit of the base. A number too
// big for 64 bits saturates to all ones, which reads as "until close".
uint64_t read_length(const uint8_t* s, const uint8_t* e) {
  unsigned base = 10;
  if (s < e && *s == '0') {
    if (s + 1 < e && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s += 2;
    } else {
      base = 8;
      s++;
    }
  }
  uint64_t value = 0;
  for (; s < e; s++) {
    unsigned digit;
    uint8_t c = *s;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') digit = ascii_lower(c) - 'a' + 10;
    else break;
    if (digit >= base) break;
    if (value > (UINT64_MAX - digit) / base) return UINT64_MAX;
    value = value * base + digit;
  }
  return value;
}

int builtin_content_length(void* context, const char*, buffer* value) {
  auto* p = static_cast<http_parser*>(context);
  p->body_remaining = read_length(buffer_cursor(value), buffer_end(value));
  return 0;
}

int builtin_transfer_encoding(void* context, const char*, buffer* value) {
  auto* p = static_cast<http_parser*>(context);
  // Only a lone "chunked" counts; a list of codings is not decoded.
  if (bytes_equal_nocase(buffer_cursor(value), buffer_remaining(value), "chunked")) p->chunked = 1;
  return 0;
}

constexpr http_header_entry builtin_headers[] = {
    {"Content-Length", builtin_content_length},
    {"Transfer-Encoding", builtin_transfer_encoding},
    {nullptr, nullptr},
};

// The named entry's handler, else the table's catch-all (may be nullptr).
http_header_handler header_lookup(const http_header_entry* table, const char* name) {
  for (; table->name; table++) {
    if (equal_nocase(table->name, name)) return table->handler;
  }
  return table->handler;
}

// A complete header field: route its value to the built-in and the extra table.
step header_dispatch(http_parser* p, const uint8_t* value, size_t n) {
  // The name leaves the parser for the calls, so a reset inside a handler
  // cannot free it under the handler's feet.
  char* name = p->pending_name;
  p->pending_name = nullptr;
  http_header_handler builtin = header_lookup(builtin_headers, name);
  http_header_handler extra = p->extra_table ? header_lookup(p->extra_table, name) : nullptr;
  if (!builtin && !extra) {
    tracked_free(name);
    p->state = state::header_line;
    return step::go_on;
  }
  buffer* v = buffer_create_size(n);
  if (!v) {
    tracked_free(name);
    return fail(p, HTTP_ELEMENT_RESOURCE_ERROR);
  }
  buffer_put_bytes(v, value, n);
  buffer_rewind(v);
  p->state = state::header_line;
  if (builtin) builtin(p, name, v);
  uint32_t resets = p->resets;
  int result = 0;
  if (extra) {
    buffer_rewind(v);
    result = extra(p->extra_context, name, v);
  }
  buffer_free(v);
  tracked_free(name);
  if (p->resets != resets || orphaned(p)) return step::stop;
  if (result != 0) {
    p->state = state::dead;
    return step::stop;
  }
  return step::go_on;
}

// ---- the states --------------------------------------------------------------
// Each runs on the bytes from the buffer's cursor. Consumed bytes are passed
// by moving the cursor; on need_more the cursor marks where the unfinished
// token begins and `scanned` how much of it has been looked at, so the next
// feed goes on from there instead of scanning the token again.

// Where the scan of the token at `token` goes on: past what an earlier feed
// already looked at.
inline uint8_t* resume_at(const http_parser* p, uint8_t* token) { return token + p->scanned; }

// The token at `token` runs to the end of the buffer: keep it, and remember
// that all of it has been looked at.
inline step need_more(http_parser* p, buffer* b, uint8_t* token) {
  p->scanned = span(token, buffer_end(b));
  return step::need_more;
}

void skip_blanks(buffer* b) {
  uint8_t* q = buffer_cursor(b);
  while (q < buffer_end(b) && is_blank(*q)) q++;
  buffer_set_cursor(b, q);
}

// First token of a message: a request's method, or a status line's protocol.
step run_start(http_parser* p, buffer* b) {
  uint8_t* token = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, token); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (is_blank(c) || c == '/') {
      if (q == token) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
      buffer_set_cursor(b, q + 1);
      if (c == '/') return deliver(p, HTTP_ELEMENT_PROTOCOL, token, span(token, q), state::status_version);
      return deliver(p, HTTP_ELEMENT_METHOD, token, span(token, q), state::request_path);
    }
    if (c < 0x20) return fail(p, HTTP_ELEMENT_PARSE_ERROR); // CR and LF included
  }
  return need_more(p, b, token);
}

step run_request_path(http_parser* p, buffer* b) {
  skip_blanks(b);
  uint8_t* token = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, token); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (c == '?') {
      if (q == token) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
      buffer_set_cursor(b, q + 1);
      return deliver(p, HTTP_ELEMENT_PATH, token, span(token, q), state::request_query);
    }
    if (is_blank(c)) {
      buffer_set_cursor(b, q + 1);
      return deliver(p, HTTP_ELEMENT_PATH, token, span(token, q), state::request_protocol);
    }
    if (!is_token(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, token);
}

step run_request_query(http_parser* p, buffer* b) {
  uint8_t* token = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, token); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (is_blank(c)) {
      buffer_set_cursor(b, q + 1);
      if (q == token) {
        p->state = state::request_protocol;
        return step::go_on;
      }
      return deliver(p, HTTP_ELEMENT_QUERY, token, span(token, q), state::request_protocol);
    }
    if (!is_token(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, token);
}

step run_request_protocol(http_parser* p, buffer* b) {
  skip_blanks(b);
  uint8_t* token = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, token); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (c == '/') {
      if (q == token) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
      buffer_set_cursor(b, q + 1);
      return deliver(p, HTTP_ELEMENT_PROTOCOL, token, span(token, q), state::request_version);
    }
    if (!is_token(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, token);
}

step run_request_version(http_parser* p, buffer* b) {
  uint8_t* token = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, token); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (c == '\r') {
      if (q == token) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
      buffer_set_cursor(b, q + 1);
      return deliver(p, HTTP_ELEMENT_VERSION, token, span(token, q), state::header_line);
    }
    if (!is_token(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, token);
}

step run_status_version(http_parser* p, buffer* b) {
  uint8_t* token = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, token); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (is_blank(c)) {
      if (q == token) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
      buffer_set_cursor(b, q + 1);
      return deliver(p, HTTP_ELEMENT_VERSION, token, span(token, q), state::status_code);
    }
    if (!is_token(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, token);
}

step run_status_code(http_parser* p, buffer* b) {
  skip_blanks(b);
  uint8_t* token = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, token); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (is_blank(c) || c == '\r') {
      if (q == token) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
      // Interim 1xx answers, 204 No Content and 304 Not Modified never carry a
      // body; reading one "until close" would hang a kept-alive connection.
      if (span(token, q) == 3 && (token[0] == '1' || memcmp(token, "204", 3) == 0 || memcmp(token, "304", 3) == 0)) {
        p->body_remaining = 0;
        p->bodiless = 1;
      }
      buffer_set_cursor(b, q + 1);
      return deliver(p, HTTP_ELEMENT_STATUS, token, span(token, q),
                     c == '\r' ? state::header_line : state::status_reason);
    }
    if (!is_token(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, token);
}

step run_status_reason(http_parser* p, buffer* b) {
  skip_blanks(b);
  uint8_t* token = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, token); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (c == '\r') {
      buffer_set_cursor(b, q + 1);
      if (q == token) {
        p->state = state::header_line;
        return step::go_on;
      }
      return deliver(p, HTTP_ELEMENT_REASON, token, span(token, q), state::header_line);
    }
    if (!is_text(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, token);
}

// The LF that ends every line of the head.
step run_header_line(http_parser* p, buffer* b) {
  if (!buffer_remaining(b)) return step::need_more;
  if (*buffer_cursor(b) != '\n') return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  buffer_advance(b, 1);
  p->state = state::header_name;
  return step::go_on;
}

// A line after the request or status line: the blank line, a folded
// continuation, or a header name up to its ':'.
step run_header_name(http_parser* p, buffer* b) {
  uint8_t* line = buffer_cursor(b);
  if (line == buffer_end(b)) return step::need_more;
  uint8_t first = *line;
  if (first == '\r') {
    buffer_advance(b, 1);
    p->state = state::headers_end;
    return step::go_on;
  }
  if (is_blank(first)) {
    buffer_advance(b, 1);
    p->state = state::header_fold;
    return step::go_on;
  }
  if (first == ':' || first < 0x20) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  for (uint8_t* q = resume_at(p, line); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (c == ':') {
      uint8_t* name_end = q;
      while (is_blank(name_end[-1])) name_end--; // the first byte is no blank
      size_t n = span(line, name_end);
      char* name = static_cast<char*>(tracked_alloc_raw(n + 1, pkg::infra, header_name_type));
      if (!name) return fail(p, HTTP_ELEMENT_RESOURCE_ERROR);
      memcpy(name, line, n);
      name[n] = 0;
      tracked_free(p->pending_name);
      p->pending_name = name;
      buffer_set_cursor(b, q + 1);
      p->state = state::header_value;
      return step::go_on;
    }
    if (c == '\r') {
      // A line without a colon is dropped.
      buffer_set_cursor(b, q + 1);
      p->state = state::header_line;
      return step::go_on;
    }
    if (!is_text(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, line);
}

// A folded continuation line is passed over as it arrives; it is never joined
// to the header before it.
step run_header_fold(http_parser* p, buffer* b) {
  for (uint8_t* q = buffer_cursor(b); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (c == '\r') {
      buffer_set_cursor(b, q + 1);
      p->state = state::header_line;
      return step::go_on;
    }
    if (!is_text(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  buffer_cursor_to_end(b);
  return step::need_more;
}

step run_header_value(http_parser* p, buffer* b) {
  skip_blanks(b);
  uint8_t* value = buffer_cursor(b);
  for (uint8_t* q = resume_at(p, value); q < buffer_end(b); q++) {
    uint8_t c = *q;
    if (c == '\r') {
      buffer_set_cursor(b, q + 1);
      return header_dispatch(p, value, span(value, q)); // trailing blanks stay in the value
    }
    if (!is_text(c)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  }
  return need_more(p, b, value);
}

step run_headers_end(http_parser* p, buffer* b) {
  if (!buffer_remaining(b)) return step::need_more;
  if (*buffer_cursor(b) != '\n') return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  buffer_advance(b, 1);
  if (p->bodiless) {
    p->body_remaining = 0;
    p->chunked = 0;
  }
  if (p->chunked) return deliver(p, HTTP_ELEMENT_HEADERS_DONE, nullptr, 0, state::chunk_size);
  if (p->body_remaining != 0) return deliver(p, HTTP_ELEMENT_HEADERS_DONE, nullptr, 0, state::body);
  // No body: the message is done once kind 9 has gone out.
  step s = deliver(p, HTTP_ELEMENT_HEADERS_DONE, nullptr, 0, state::body);
  if (s != step::go_on) return s;
  return deliver(p, HTTP_ELEMENT_MESSAGE_DONE, nullptr, 0, state::message_done);
}

step run_body(http_parser* p, buffer* b) {
  uint8_t* data = buffer_cursor(b);
  size_t available = buffer_remaining(b);
  if (!available) return step::need_more;
  if (p->body_remaining == http_body_until_close) return deliver_rest(p, b, state::body);
  size_t n = p->body_remaining < available ? static_cast<size_t>(p->body_remaining) : available;
  p->body_remaining -= n;
  if (p->body_remaining != 0) return deliver_rest(p, b, state::body);  // n is all there is
  step s;
  if (n == available) {
    s = deliver_rest(p, b, state::body);
  } else {
    buffer_advance(b, n);
    s = deliver(p, HTTP_ELEMENT_BODY, data, n, state::body);
  }
  if (s != step::go_on) return s;
  return deliver(p, HTTP_ELEMENT_MESSAGE_DONE, nullptr, 0, state::message_done);
}

inline int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A chunk-size line is taken only whole, up to its CR LF.
step run_chunk_size(http_parser* p, buffer* b) {
  uint8_t* line = buffer_cursor(b);
  uint8_t* cr = resume_at(p, line);
  while (cr < buffer_end(b) && *cr != '\r') {
    if (!is_text(*cr)) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
    cr++;
  }
  if (span(cr, buffer_end(b)) < 2) {
    p->scanned = span(line, cr); // the CR, when there, is looked at again
    return step::need_more;
  }
  if (cr[1] != '\n') return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  uint64_t size = 0;
  uint8_t* q = line;
  for (int digit; (digit = hex_value(*q)) >= 0; q++) {
    if (size >> 60) return fail(p, HTTP_ELEMENT_PARSE_ERROR); // would pass 64 bits
    size = (size << 4) | static_cast<unsigned>(digit);
  }
  // At least one digit, then the CR or the ';' of an extension (ignored).
  if (q == line || (*q != '\r' && *q != ';')) return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  buffer_set_cursor(b, cr + 2);
  p->body_remaining = size;
  p->state = size ? state::chunk_data : state::last_chunk_end;
  return step::go_on;
}

step run_chunk_data(http_parser* p, buffer* b) {
  uint8_t* data = buffer_cursor(b);
  size_t available = buffer_remaining(b);
  if (!available) return step::need_more;
  size_t n = p->body_remaining < available ? static_cast<size_t>(p->body_remaining) : available;
  p->body_remaining -= n;
  state next = p->body_remaining ? state::chunk_data : state::chunk_end;
  if (n == available) return deliver_rest(p, b, next);
  buffer_advance(b, n);
  return deliver(p, HTTP_ELEMENT_BODY, data, n, next);
}

// Exactly CR LF. Returns go_on when both were consumed; need_more keeps a lone CR.
step expect_crlf(http_parser* p, buffer* b) {
  uint8_t* q = buffer_cursor(b);
  size_t available = buffer_remaining(b);
  if (available >= 1 && q[0] != '\r') return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  if (available < 2) return step::need_more;
  if (q[1] != '\n') return fail(p, HTTP_ELEMENT_PARSE_ERROR);
  buffer_advance(b, 2);
  return step::go_on;
}

step run_chunk_end(http_parser* p, buffer* b) {
  step s = expect_crlf(p, b);
  if (s == step::go_on) p->state = state::chunk_size;
  return s;
}

// After the last chunk: no trailer fields, only the final CR LF.
step run_last_chunk_end(http_parser* p, buffer* b) {
  step s = expect_crlf(p, b);
  if (s != step::go_on) return s;
  return deliver(p, HTTP_ELEMENT_MESSAGE_DONE, nullptr, 0, state::message_done);
}

// The first byte of a further message (not consumed).
step run_message_done(http_parser* p, buffer* b) {
  if (!buffer_remaining(b)) return step::need_more;
  p->body_remaining = http_body_until_close;
  p->chunked = 0;
  p->bodiless = 0;
  return deliver(p, HTTP_ELEMENT_NEXT_MESSAGE, nullptr, 0, state::start);
}

step run_state(http_parser* p, buffer* b) {
  switch (p->state) {
  case state::fresh:
    p->state = state::start;
    return step::go_on;
  case state::start: return run_start(p, b);
  case state::request_path: return run_request_path(p, b);
  case state::request_query: return run_request_query(p, b);
  case state::request_protocol: return run_request_protocol(p, b);
  case state::request_version: return run_request_version(p, b);
  case state::status_version: return run_status_version(p, b);
  case state::status_code: return run_status_code(p, b);
  case state::status_reason: return run_status_reason(p, b);
  case state::header_line: return run_header_line(p, b);
  case state::header_name: return run_header_name(p, b);
  case state::header_fold: return run_header_fold(p, b);
  case state::header_value: return run_header_value(p, b);
  case state::headers_end: return run_headers_end(p, b);
  case state::body: return run_body(p, b);
  case state::chunk_size: return run_chunk_size(p, b);
  case state::chunk_data: return run_chunk_data(p, b);
  case state::chunk_end: return run_chunk_end(p, b);
  case state::last_chunk_end: return run_last_chunk_end(p, b);
  case state::message_done: return run_message_done(p, b);
  case state::dead: return step::stop;
  }
  return step::stop;
}

// Keep the bytes from the cursor (the unfinished token) for the next feed,
// taking over the buffer's storage rather than copying.
void keep_carry_over(http_parser* p, buffer* b) {
  if (!buffer_remaining(b)) {
    p->scanned = 0;
    return;
  }
  buffer* carry = buffer_detach(b);
  if (!carry) {
    fail(p, HTTP_ELEMENT_RESOURCE_ERROR);
    return;
  }
  buffer_begin_to_cursor(carry);
  p->carry = carry;
}

// Append the `n` bytes at `bytes` to the carried token. The storage grows by
// at least what it holds, so a token that arrives a byte at a time is moved
// a logarithmic number of times, not once per feed.
bool carry_append(buffer* carry, const uint8_t* bytes, size_t n) {
  size_t held = buffer_length(carry);
  buffer_rewind(carry);
  buffer_cursor_to_end(carry);
  if (static_cast<size_t>(carry->storage_end - buffer_end(carry)) <= n) {
    if (!buffer_reserve(carry, n > held ? n : held)) return false;
    buffer_set_end(carry, buffer_cursor(carry)); // only the room was wanted
  }
  if (!buffer_reserve(carry, n)) return false;
  buffer_put_bytes(carry, bytes, n);
  buffer_rewind(carry);
  return true;
}

// Run the states on `b` until it is used up, a token is unfinished, or the
// feed must end. `held` > 0 when `b` is the carried token with the new bytes
// appended to it (the rest of `fresh`): once the states have passed the
// carried bytes, the rest of the new bytes are read where they arrived.
// `b` (carry) is freed here unless it is kept.
void run(http_parser* p, buffer* b, size_t held, buffer* fresh) {
  for (;;) {
    step s = run_state(p, b);
    if (s != step::need_more) p->scanned = 0;
    if (orphaned(p) || s == step::stop) break;
    if (s == step::need_more) {
      // The carried token (a reset in a callback has not freed it: it is
      // not p->carry while the states run on it) is kept as it is.
      if (!held) {
        keep_carry_over(p, b);
      } else if (buffer_remaining(b)) {
        buffer_begin_to_cursor(b);
        p->carry = b;
        held = 0;
      } else {
        p->scanned = 0;
      }
      break;
    }
    if (!buffer_remaining(b)) break;
    if (held && buffer_offset(b) >= held) {
      buffer_advance(fresh, buffer_offset(b) - held);
      buffer_free(b);
      b = fresh;
      held = 0;
    }
  }
  if (held) buffer_free(b);
}

void feed(http_parser* p, buffer* b) {
  buffer* carry = p->carry;
  if (!carry) return run(p, b, 0, nullptr);
  p->carry = nullptr;
  size_t held = buffer_length(carry);
  size_t fresh = buffer_remaining(b);
  if (held + fresh > http_carry_over_max) {
    buffer_free(carry);
    fail(p, HTTP_ELEMENT_PARSE_ERROR);
    return;
  }
  if (!carry_append(carry, buffer_cursor(b), fresh)) {
    buffer_free(carry);
    fail(p, HTTP_ELEMENT_RESOURCE_ERROR);
    return;
  }
  run(p, carry, held, b);
}

void destroy(http_parser* p) {
  buffer_free(p->carry);
  tracked_free(p->pending_name);
  tracked_free(p);
}

} // namespace

http_parser* http_parser_create(http_element_callback callback, void* user) {
  auto* p = tracked_new<http_parser>(pkg::infra, parser_type);
  if (!p) return nullptr;
  p->state = state::fresh;
  p->references = 1;
  p->body_remaining = http_body_until_close;
  p->callback = callback;
  p->user = user;
  return p;
}

void http_parser_set_header_table(http_parser* parser, const http_header_entry* table, void* context) {
  parser->extra_table = table;
  parser->extra_context = context;
}

void http_parser_feed(http_parser* parser, buffer* b) {
  if (parser->state == state::dead) return;
  // The feed's own reference keeps the parser alive through callbacks that
  // release it; the feed ends as soon as only such references remain.
  parser->references++;
  parser->feeds++;
  feed(parser, b);
  parser->feeds--;
  http_parser_release(parser);
}

void http_parser_reset(http_parser* parser) {
  buffer_free(parser->carry);
  parser->carry = nullptr;
  tracked_free(parser->pending_name);
  parser->pending_name = nullptr;
  parser->state = state::fresh;
  parser->body_remaining = http_body_until_close;
  parser->chunked = 0;
  parser->bodiless = 0;
  parser->scanned = 0;
  parser->resets++;
}

bool http_parser_at_boundary(const http_parser* parser) {
  return parser->state == state::message_done ||
         (parser->state == state::body && parser->body_remaining == http_body_until_close);
}

void http_parser_release(http_parser* parser) {
  if (!parser || parser->references == 0) return;
  if (--parser->references == 0) destroy(parser);
}
