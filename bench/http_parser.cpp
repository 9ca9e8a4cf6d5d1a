// HTTP parser benchmark: a request whose header value is long and arrives a few
// bytes at a time, the way a slow or hostile client sends it. The parser's
// cost must stay linear in the bytes however they are split.
//
// Usage: http_parser [ROUNDS]
//   ROUNDS  timed rounds of each case (default 3); the medians are reported
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "net/http_parser.h"

// Tracked memory's report logs; this program links no log module's ring.
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

int count_element(void* user, http_element_kind, buffer*) {
  ++*static_cast<size_t*>(user);
  return 0;
}

// Seconds to feed `message` in pieces of `piece` bytes to a new parser.
double feed_time(const std::string& message, size_t piece, size_t* elements) {
  http_parser* parser = http_parser_create(count_element, elements);
  auto begin = std::chrono::steady_clock::now();
  for (size_t at = 0; at < message.size(); at += piece) {
    size_t n = std::min(piece, message.size() - at);
    buffer* b = buffer_create_size(n);
    buffer_put_bytes(b, message.data() + at, n);
    buffer_rewind(b);
    http_parser_feed(parser, b);
    buffer_free(b);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  http_parser_release(parser);
  return seconds;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;
  struct {
    size_t value;
    size_t piece;
  } cases[] = {{65536, 1}, {130000, 1}, {130000, 5}, {130000, 4096}};
  for (const auto& c : cases) {
    std::string message = "GET /index.html HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(c.value, 'v') + "\r\n\r\n";
    std::vector<double> times;
    size_t elements = 0;
    for (int i = 0; i < rounds; i++) times.push_back(feed_time(message, c.piece, &elements));
    std::sort(times.begin(), times.end());
    printf("header value %7zu bytes in pieces of %4zu: %8.4f s (median of %d, %zu elements)\n", c.value, c.piece,
           times[times.size() / 2], rounds, elements / size_t(rounds));
  }
  return 0;
}
