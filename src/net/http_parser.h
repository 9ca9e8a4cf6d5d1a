// HTTP/1.x message parser: push-driven, it cuts a byte stream of requests or
// responses into elements for one callback and routes header fields to tables.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

// Element kinds passed to the element callback. The numbers are part of the
// contract with the HTTP client and server.
enum http_element_kind : uint8_t {
  HTTP_ELEMENT_RESOURCE_ERROR = 0, // an allocation failed (no data)
  HTTP_ELEMENT_PARSE_ERROR = 1,    // the input broke the grammar or a limit (no data)
  HTTP_ELEMENT_METHOD = 2,         // first token of a request line
  HTTP_ELEMENT_PATH = 3,           // request target up to '?' or the blank
  HTTP_ELEMENT_QUERY = 4,          // text after '?', never empty
  HTTP_ELEMENT_PROTOCOL = 5,       // protocol name before '/' ("HTTP")
  HTTP_ELEMENT_VERSION = 6,        // protocol version after '/' ("1.1")
  HTTP_ELEMENT_STATUS = 7,         // status code of a status line
  HTTP_ELEMENT_REASON = 8,         // reason phrase, never empty
  HTTP_ELEMENT_HEADERS_DONE = 9,   // the blank line after the header fields (no data)
  HTTP_ELEMENT_BODY = 10,          // a run of body bytes
  HTTP_ELEMENT_MESSAGE_DONE = 11,  // the message is complete (no data)
  HTTP_ELEMENT_NEXT_MESSAGE = 12,  // a further message begins on the connection (no data)
};

// States of the parser, in the order a message passes them.
enum class http_parser_state : uint8_t {
  fresh,             // after create or reset; the first message starts without kind 12
  start,             // method of a request or protocol of a status line
  request_path,
  request_query,
  request_protocol,
  request_version,
  status_version,
  status_code,
  status_reason,
  header_line,       // expects the LF that ends the previous line
  header_name,       // a header line: name up to ':', blank line or folded line
  header_fold,       // a folded continuation line, skipped up to its CR
  header_value,
  headers_end,       // expects the LF of the blank line
  body,
  chunk_size,
  chunk_data,
  chunk_end,
  last_chunk_end,
  message_done,
  dead,
};

// Body remaining that stands for "until the connection closes".
constexpr uint64_t http_body_until_close = UINT64_MAX;

// The most bytes held between feeds: an unfinished token plus the next feed.
constexpr size_t http_carry_over_max = 0x20000;

// Element callback: (user data, kind, data). `data` holds exactly the
// element's bytes with its cursor at the start, or is nullptr for kinds
// without data. It belongs to the parser and is freed when the callback
// returns. Return 0 to go on, anything else to stop the parser for good.
using http_element_callback = int (*)(void* user, http_element_kind kind, buffer* data);

// Header handler: (handler context, header name, value). The value buffer
// holds exactly the value bytes, cursor at the start, and lives only for the
// call. Return 0 to go on; non-zero stops the parser (extra tables only: the
// results of the built-in handlers are ignored).
using http_header_handler = int (*)(void* context, const char* name, buffer* value);

// One entry of a header table. A table ends with an entry whose name is
// nullptr; when that entry has a handler it receives every header not named
// in the table (catch-all). Names compare without regard to ASCII case.
struct http_header_entry {
  const char* name;
  http_header_handler handler;
};

// Parser context: one tracked record (package 128, type 28).
struct http_parser {
  http_parser_state state;
  buffer* carry;                     // unconsumed tail of earlier feeds, or nullptr
  size_t scanned;                    // bytes of the carried token already looked at
  uint8_t references;                // 1 at creation; each running feed holds one more
  char* pending_name;                // name of the header whose value is being read (type 103)
  uint64_t body_remaining;           // bytes left in the body or chunk; http_body_until_close
  uint8_t chunked;                   // Transfer-Encoding: chunked was seen
  uint8_t bodiless;                  // a 1xx, 204 or 304 response: never a body, whatever the headers say
  const http_header_entry* extra_table;
  void* extra_context;
  http_element_callback callback;
  void* user;
  uint8_t feeds;                     // feeds running on this parser (for re-entrant releases)
  uint32_t resets;                   // counts resets, so a feed notices one made by a callback
};

// New parser in the fresh state, body until close, chunked off, no extra
// table, reference count 1; nullptr when out of memory. Under the world lock.
http_parser* http_parser_create(http_element_callback callback, void* user);

// Install the owner's header table (nullptr for none) and the context its
// handlers receive. The table must outlive its use by the parser.
void http_parser_set_header_table(http_parser* parser, const http_header_entry* table, void* context);

// Parse the bytes of `b` from its cursor to its end; everything is reported
// through the callback and the header handlers. The buffer stays the
// caller's, but its content counts as consumed: the parser may take over its
// storage (leaving it empty) to keep an unfinished token for the next feed.
// The callback may reset or release the parser; the feed then returns.
void http_parser_feed(http_parser* parser, buffer* b);

// Drop any held bytes and the pending header name and return to the fresh
// state (body until close, chunked off). From inside a callback or handler
// this ends the feed in progress: the rest of that buffer is not parsed.
void http_parser_reset(http_parser* parser);

// True in the message-done state, or in a body that runs until close: a peer
// that closes the connection now has ended the message properly.
bool http_parser_at_boundary(const http_parser* parser);

// Drop one reference; the last one frees the parser and everything it holds.
// Safe from inside the element callback or a header handler.
void http_parser_release(http_parser* parser);
