// Fuzz target for URL parsing and query parameters: every parse either fails
// with a cleared record or gives a well-formed one, and an absolute URL
// formats to a text that parses back to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "net/url.h"

// Tracked memory's report logs; nothing is reported here.
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

// `what` names the broken rule for whoever reads the crash in a debugger.
[[noreturn]] void fault([[maybe_unused]] const char* what) { __builtin_trap(); }

bool terminated(const char* text, size_t size) { return memchr(text, 0, size) != nullptr; }

void check(const url& u, bool ok) {
  if (!terminated(u.host, sizeof u.host) || !terminated(u.path, sizeof u.path)) fault("unterminated text");
  if (!ok) {
    url cleared;
    url_clear(&cleared);
    if (memcmp(&u, &cleared, sizeof u) != 0) fault("failed parse left fields set");
    return;
  }
  if (u.path[0] != '/') fault("path without leading slash");
  if (u.scheme > URL_SCHEME_RTP) fault("unknown scheme");
  if ((u.flags & url_flag_port) && u.port == 0) fault("written port 0");
}

// A URL with scheme and host formats to a text that parses back to the same record.
void check_round_trip(const url& u) {
  if (u.scheme == URL_SCHEME_NONE || !u.host[0]) return;
  char text[url_text_size];
  if (!url_format(&u, text, text + sizeof text)) fault("format did not fit");
  url again;
  if (!url_parse_absolute(&again, text)) fault("formatted url does not parse");
  again.scope_id = u.scope_id; // the scope is no part of the text
  if (!url_equal(&u, &again)) fault("round trip changed the url");
}

void check_query(buffer* query, const char* name) {
  char out[16];
  for (size_t size : {size_t(0), size_t(1), size_t(5), sizeof out}) {
    memset(out, 'Z', sizeof out);
    bool found = http_query_get(query, name, out, size);
    if (found && size && !terminated(out, size)) fault("query value unterminated");
    for (size_t i = size; i < sizeof out; i++) {
      if (out[i] != 'Z') fault("query value written beyond its size");
    }
  }
  uint32_t v32;
  uint64_t v64;
  bool ok32 = http_query_get_u32(query, name, &v32, 10);
  bool ok64 = http_query_get_u64(query, name, &v64, 10);
  if (ok32 && (!ok64 || v64 != v32)) fault("u32 and u64 disagree");
  http_query_get_u32(query, name, &v32, 0);
  http_query_get_u64(query, name, &v64, 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t blocks = memory_block_count();

  std::string text(reinterpret_cast<const char*>(data), size);
  const char* c_text = text.c_str(); // up to the first zero byte
  url base;
  if (!url_parse_absolute(&base, "http://192.0.2.7:8080/a/b/c.json?x=1")) fault("base does not parse");
  base.scope_id = 5;

  url u;
  bool ok = url_parse(&u, &base, c_text);
  check(u, ok);
  if (ok) check_round_trip(u);
  ok = url_parse_absolute(&u, c_text);
  check(u, ok);
  if (ok) check_round_trip(u);

  // The buffer forms read every byte, zero bytes included.
  buffer* b = buffer_create_size(size);
  if (!b) abort();
  buffer_put_bytes(b, data, size);
  buffer_rewind(b);
  check(u, url_parse_buffer(&u, &base, b));
  check(u, url_parse_absolute_buffer(&u, b));

  // In place over its own base.
  url self = base;
  check(self, url_parse(&self, &self, c_text));

  url appended = base;
  size_t before = strlen(appended.path);
  if (!url_append_query(&appended, c_text, "v") && strlen(appended.path) != before) fault("failed append changed path");

  check_query(b, "id");
  check_query(b, "");
  check_query(b, c_text[0] ? c_text + (size % strlen(c_text)) : "x");
  buffer_free(b);

  if (memory_block_count() != blocks) fault("leak");
  return 0;
}
