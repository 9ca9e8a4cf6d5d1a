// Fuzz target for the web server's readers of request header values: the
// Range header's byte range and the Host header that names the base URL of
// the documents the server writes.
//
// Input layout: byte 0 even: the rest is a Range value; odd: a Host value
// (cut at its first NUL, as a header value is), byte 0's upper bits choosing
// the port and the local address.
//
// Checked beyond the sanitizers: a usable range reads back from its own
// decimal text to the same numbers, and ends after it starts; a base URL
// fits, starts with "http://" and holds no control byte, space or '/' after
// the scheme.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/address.h"
#include "core/memory.h"
#include "web/webserver.h"

// Tracked memory's report logs; nothing is reported here.
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void range(const uint8_t* data, size_t size) {
  uint64_t start = 0, end = 0;
  uint8_t flags = webserver_parse_range(data, size, &start, &end);
  check(flags & webserver_flag::range);
  if (flags & webserver_flag::range_unusable) return;
  check(end == 0 || end >= start);
  // the same range written plainly reads back the same
  char text[64];
  int n = end == webserver_range_to_end ? snprintf(text, sizeof text, "bytes=%" PRIu64 "-", start)
                                        : snprintf(text, sizeof text, "bytes=%" PRIu64 "-%" PRIu64, start, end);
  uint64_t start2 = 0, end2 = 0;
  check(webserver_parse_range(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n), &start2, &end2) ==
        flags);
  check(end2 == end && start2 == start);
}

void host(uint8_t choice, const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value = value.c_str();  // a header value ends at its first NUL
  address local = choice & 2 ? address{0xFE80000000000000ull, 1} : address_from_ipv4(0x0A010203);
  uint16_t port = choice & 4 ? 80 : 5004;
  char out[webserver_base_url_size];
  if (!webserver_base_url_of(choice & 8 ? nullptr : value.c_str(), local, choice & 2 ? 3 : 0, port, out,
                             sizeof out))
    return;
  size_t n = strnlen(out, sizeof out);
  check(n < sizeof out);
  check(strncmp(out, "http://", 7) == 0);
  for (size_t i = 7; i < n; i++) {
    uint8_t c = static_cast<uint8_t>(out[i]);
    check(c > 0x20 && c != '/');
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint64_t blocks = memory_block_count();
  if (data[0] & 1) host(data[0], data + 1, size - 1);
  else range(data + 1, size - 1);
  check(memory_block_count() == blocks);
  return 0;
}
