// URLs: the parsed URL record with parsing against a base, text output, query
// appending and comparison, and the reading of a request's query parameters.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"

// Scheme numbers of a url.
enum url_scheme : uint32_t {
  URL_SCHEME_NONE = 0, // none or invalid
  URL_SCHEME_HTTP = 1,
  URL_SCHEME_HTTPS = 2,
  URL_SCHEME_RTSP = 3,
  URL_SCHEME_RTP = 4,
};

// Flag bits of a url.
constexpr uint16_t url_flag_port = 0x0001; // the port was written in the URL

constexpr size_t url_host_size = 64;  // 63 characters and the terminator
constexpr size_t url_path_size = 512; // 511 characters and the terminator
// Room enough for url_format of any url.
constexpr size_t url_text_size = 8 + url_host_size + 6 + url_path_size;

// A plain value record, copied by value.
struct url {
  uint32_t scheme;           // url_scheme
  uint32_t scope_id;         // IPv6 scope (interface index) used when connecting
  address addr;              // literal address, the base's for the same host name, else zero
  uint16_t port;             // as written, else the scheme's default
  uint16_t flags;            // url_flag_port
  char host[url_host_size];  // host text; an IPv6 literal keeps its brackets
  char path[url_path_size];  // absolute path beginning with '/', with the query if any
};

// Scheme 0, scope 0, address zero, port 0, flags 0, empty host and path.
void url_clear(url* u);

// Parse `text`, an absolute URL or a reference relative to `base` (which may
// be a cleared url). False on failure, and `u` is left cleared. `u` and
// `base` may be the same record. A text holding a blank, a control byte or
// DEL is refused: it could not be sent in a request line as it is.
bool url_parse(url* u, const url* base, const char* text);
// As url_parse, reading the buffer from its cursor to its end (the cursor
// does not move).
bool url_parse_buffer(url* u, const url* base, const buffer* b);
// Against a cleared base: a relative reference then needs a leading '/'.
bool url_parse_absolute(url* u, const char* text);
bool url_parse_absolute_buffer(url* u, const buffer* b);

// Text form into [out, out_end): scheme prefix, host (else the address),
// ":port" when it was written, path. Always terminated when out < out_end;
// false when the text did not fit.
bool url_format(const url* u, char* out, char* out_end);

// Append "?name=value", or "&name=value" when the path holds a '?' already.
// Nothing is encoded. False, and the path unchanged, when it would not fit.
bool url_append_query(url* u, const char* name, const char* value);

// True when path, host, scheme, scope, address, port and flags are all equal.
bool url_equal(const url* a, const url* b);

// ---- query parameters ----------------------------------------------------------

// Find parameter `name` (case-sensitive) in a query string (the buffer's
// whole content) and copy its value, %XX decoded, into `out`, cut to
// out_size − 1 bytes and terminated. A parameter without '=' has an empty
// value. False when not found. The buffer's cursor is left at its start.
bool http_query_get(buffer* query, const char* name, char* out, size_t out_size);

// The parameter's value as an unsigned number in `base` (2 to 36, or 0 for
// 0x…/0…/decimal; base 16 allows a 0x prefix). True only when the whole value
// is a number that fits; an empty value gives 0. On false `out` is unchanged.
bool http_query_get_u32(buffer* query, const char* name, uint32_t* out, int base);
bool http_query_get_u64(buffer* query, const char* name, uint64_t* out, int base);
