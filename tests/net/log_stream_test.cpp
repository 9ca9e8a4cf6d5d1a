#include "net/log_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "net/local_address.h"
#include "net/tls_connection.h"
#include "net/trust_store.h"
#include "../net/net_test_support.h"
#include "../support/address_text.h"
#include "../support/child_process.h"
#include "../support/test_pki.h"
#include "../support/tls_test_network.h"

namespace {

using net_test::mount_text;
using net_test::pump;

constexpr const char* server_ip = "10.98.0.1";
constexpr uint32_t short_retry_ms = 200;

// "line YYYYMMDD-HH:MM:SS Quillvane RECORD 20250815 FreeBSD" as the service reports it.
bool is_start_line(const std::string& line) {
  const std::string form = "line 00000000-00:00:00 Quillvane RECORD 20250815 FreeBSD";
  if (line.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (i >= 5 && i < 22 && form[i] == '0' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

struct LogStream : TlsNetTest {
  std::string prepare() override {
    snprintf(identity.system, sizeof identity.system, "Quillvane RECORD 20250815 FreeBSD");
    return tls_test::prepare_network("ls0", "ls1", server_ip);
  }

  // The lines service with `leaf` and the intermediate, on *port (0: any).
  static bool start_service(child_process& peer, const char* leaf, uint16_t* port) {
    return tls_test::start_peer(peer, {leaf, "inter"}, server_ip, port, {"--mode", "lines"});
  }

  // Pump until the service reports a line starting with `prefix`; the line, or "".
  static std::string wait_line(child_process& peer, const std::string& prefix, uint64_t ms = 15000) {
    std::string found;
    pump([&] {
      found = peer.take(prefix);
      return !found.empty();
    }, ms);
    return found;
  }
};

TEST_F(LogStream, start_line_then_the_log_then_resumes_after_the_service_restarts) {
  child_process service;
  uint16_t port = 0;
  ASSERT_TRUE(start_service(service, "server", &port));
  log_stream stream;
  ASSERT_TRUE(log_stream_setup(&stream, "server.example.test", port, short_retry_ms));
  log_message<unsigned>("System", "before the stream %u", 1u);
  log_stream_begin(&stream);

  std::string start = wait_line(service, "line ");
  ASSERT_FALSE(start.empty());
  EXPECT_TRUE(is_start_line(start)) << start;
  // the reader began at the ring's oldest line, so what was logged before comes too
  ASSERT_FALSE(wait_line(service, "line ", 5000).empty());
  log_message<unsigned>("System", "sentinel %u", 1u);
  std::string sentinel = wait_line(service, "line ");
  while (!sentinel.empty() && sentinel.find("sentinel 1") == std::string::npos) sentinel = wait_line(service, "line ");
  ASSERT_NE(sentinel.find("System: sentinel 1"), std::string::npos) << sentinel;

  // the service goes away; once the stream has seen it, lines logged meanwhile
  // wait in the ring (a line written before the close is seen goes into a
  // socket whose peer is gone, as with any TCP stream)
  service.stop();
  ASSERT_TRUE(pump([&] { return stream.tls == nullptr || stream.tls->state == tls_state::idle; }, 5000));
  for (unsigned i = 1; i <= 3; i++) log_message<unsigned>("System", "while down %u", i);

  child_process again;
  ASSERT_TRUE(start_service(again, "server", &port));
  std::string restart = wait_line(again, "line ");
  EXPECT_TRUE(is_start_line(restart)) << restart;
  // then the first line not yet sent, and on from there
  std::string first = wait_line(again, "line ");
  while (!first.empty() && first.find("while down") == std::string::npos && first.find("sentinel") == std::string::npos)
    first = wait_line(again, "line "); // lines logged by the reconnects themselves, if any
  EXPECT_NE(first.find("System: while down 1"), std::string::npos) << first;
  EXPECT_NE(wait_line(again, "line ").find("System: while down 2"), std::string::npos);
  EXPECT_NE(wait_line(again, "line ").find("System: while down 3"), std::string::npos);
  log_stream_teardown(&stream);
}

TEST_F(LogStream, a_refused_certificate_is_logged_once) {
  struct {
    const char* leaf;
    const char* line;
  } rows[] = {
      {"wrong_host", "System: log stream to server.example.test: certificate does not match the host name"},
      {"expired", "System: log stream to server.example.test: certificate expired or not yet valid"},
  };
  for (auto& r : rows) {
    child_process service;
    uint16_t port = 0;
    ASSERT_TRUE(start_service(service, r.leaf, &port)) << r.leaf;
    log_reader* reader = log_reader_create(log_system_ring());
    while (log_reader_peek(reader)) log_reader_advance(reader);
    log_stream stream;
    ASSERT_TRUE(log_stream_setup(&stream, "server.example.test", port, short_retry_ms));
    log_stream_begin(&stream);
    int seen = 0;
    int handshakes = 0;
    // several attempts fail the same way; the reason is logged at the first
    EXPECT_TRUE(pump([&] {
      while (const char* line = log_reader_peek(reader)) {
        if (std::string(line).find(r.line) != std::string::npos) seen++;
        log_reader_advance(reader);
      }
      while (!service.take("handshake").empty()) handshakes++;
      return handshakes >= 3;
    }, 20000)) << r.leaf;
    EXPECT_EQ(seen, 1) << r.leaf;
    log_stream_teardown(&stream);
    log_reader_release(reader);
  }
}

} // namespace
