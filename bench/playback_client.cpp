// Load client of the playback benchmark: several threads fetch a file over HTTP,
// whole or as random 1 MiB ranges, and the bytes received per second are reported.
//
// Usage:
//   playback_client HOST PORT TARGET whole CLIENTS COUNT SECONDS
//   playback_client HOST PORT TARGET ranges CLIENTS COUNT SECONDS LENGTH
//
//   TARGET   the request target, e.g. "/recorded/play?id=..." (sent as it is)
//   whole    each client fetches the whole file COUNT times, one after the other
//   ranges   each client asks COUNT times for 1 MiB at a random offset of the
//            LENGTH-byte file
//   SECONDS  no client starts a request after this many seconds
//   LENGTH   the file's length; a whole answer with fewer bytes counts as an error
//
// Prints one JSON line: {"bytes":N,"ms":N,"requests":N,"errors":N}. A request
// counts as an error when its status is not the expected 200 or 206, or the
// body is shorter than its Content-Length (or the range).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/text.h"

namespace {

constexpr size_t receive_size = 1 << 20;
constexpr uint64_t range_size = 1 << 20;

struct settings {
  sockaddr_in server{};
  const char* host;
  const char* target;
  bool ranges;
  uint32_t count;
  uint64_t deadline;   // clock_ms
  uint64_t length;     // of the file, for ranges
};

struct totals {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint32_t> requests{0};
  std::atomic<uint32_t> errors{0};
};

// One request on a new connection; the body bytes received, or -1 on a failure.
int64_t fetch(const settings& s, const char* range, uint8_t* scratch, uint64_t expected) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&s.server), sizeof s.server) != 0) {
    close(fd);
    return -1;
  }
  char request[1024];
  text_format(request, request + sizeof request, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%s\r\n",
              s.target, s.host, range);
  size_t length = strlen(request);
  if (send(fd, request, length, MSG_NOSIGNAL) != ssize_t(length)) {
    close(fd);
    return -1;
  }
  // The header first: the body starts after the blank line.
  size_t have = 0;
  const char* body = nullptr;
  while (!body) {
    ssize_t n = recv(fd, scratch + have, receive_size - have - 1, 0);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    have += size_t(n);
    scratch[have] = 0;
    body = strstr(reinterpret_cast<char*>(scratch), "\r\n\r\n");
  }
  const char* head = reinterpret_cast<char*>(scratch);
  bool status_ok = strncmp(head, range[0] ? "HTTP/1.1 206" : "HTTP/1.1 200", 12) == 0;
  uint64_t received = have - size_t(body + 4 - head);
  for (;;) {
    ssize_t n = recv(fd, scratch, receive_size, 0);
    if (n <= 0) break;
    received += uint64_t(n);
  }
  close(fd);
  if (!status_ok || (expected && received < expected)) return -1;
  return int64_t(received);
}

// One client: COUNT requests, one connection each.
void client(const settings* s, totals* t, uint32_t seed) {
  auto* scratch = static_cast<uint8_t*>(malloc(receive_size));
  std::mt19937_64 random(seed);
  for (uint32_t i = 0; i < s->count && clock_ms() < s->deadline; i++) {
    char range[96] = "";
    uint64_t expected = s->length;
    if (s->ranges) {
      uint64_t first = random() % (s->length - range_size);
      text_format(range, range + sizeof range, "Range: bytes=%llu-%llu\r\n", first, first + range_size - 1);
      expected = range_size;
    }
    int64_t got = fetch(*s, range, scratch, expected);
    t->requests++;
    if (got < 0) t->errors++;
    else t->bytes += uint64_t(got);
  }
  free(scratch);
}

[[noreturn]] void usage() {
  fputs("usage: playback_client HOST PORT TARGET whole|ranges CLIENTS COUNT SECONDS [LENGTH]\n", stderr);
  exit(2);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 8) usage();
  settings s;
  s.host = argv[1];
  s.server.sin_family = AF_INET;
  s.server.sin_port = htons(uint16_t(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &s.server.sin_addr) != 1) usage();
  s.target = argv[3];
  s.ranges = strcmp(argv[4], "ranges") == 0;
  if (!s.ranges && strcmp(argv[4], "whole") != 0) usage();
  uint32_t clients = uint32_t(atoi(argv[5]));
  s.count = uint32_t(atoi(argv[6]));
  uint64_t seconds = uint64_t(atoi(argv[7]));
  s.length = argc > 8 ? strtoull(argv[8], nullptr, 10) : 0;
  if (clients == 0 || clients > 256 || s.count == 0 || seconds == 0 || (s.ranges && s.length <= range_size)) usage();

  totals t;
  uint64_t started = clock_ms();
  s.deadline = started + seconds * 1000;
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < clients; i++) threads.emplace_back(client, &s, &t, 7919 * (i + 1));
  for (auto& thread : threads) thread.join();
  uint64_t ms = clock_ms() - started;

  char line[160];
  text_format(line, line + sizeof line, "{\"bytes\":%llu,\"ms\":%llu,\"requests\":%u,\"errors\":%u}\n",
              t.bytes.load(), ms, t.requests.load(), t.errors.load());
  fputs(line, stdout);
  return 0;
}
