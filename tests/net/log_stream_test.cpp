#include "net/log_stream.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/clock.h"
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

// Replace the names file (the one mounted before is taken away first).
std::string set_hosts(const std::string& text) {
  umount2("/etc/hosts", MNT_DETACH);
  return mount_text("/etc/hosts", text.c_str());
}

// A list of lines standing in for the log reader.
struct line_list {
  std::vector<std::string> lines;
  size_t next = 0;
  static const char* peek(void* c) {
    auto* l = static_cast<line_list*>(c);
    return l->next < l->lines.size() ? l->lines[l->next].c_str() : nullptr;
  }
  static void advance(void* c) { static_cast<line_list*>(c)->next++; }
};

// One batch from the lines: its text, and how many lines it took.
std::string gather(line_list& list, size_t* taken) {
  log_line_source source{line_list::peek, line_list::advance, &list};
  buffer* batch = buffer_create_room(log_stream_batch);
  size_t before = list.next;
  size_t added = log_stream_gather(&source, batch);
  std::string text(reinterpret_cast<const char*>(batch->begin), buffer_length(batch));
  buffer_free(batch);
  EXPECT_EQ(added, text.size());
  *taken = list.next - before;
  return text;
}

TEST(LogStreamBatch, AtMost7680BytesAndALongLineCutTo7679) {
  std::string l255(255, 'a'), l256(256, 'e'), l7679(7679, 'b'), l7680(7680, 'c'), l9000(9000, 'd');
  std::vector<std::string> one_byte_over(29, l255);
  one_byte_over.push_back(l256);
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::vector<size_t> batches;      // lines taken by each gather until all are gone
    std::vector<size_t> batch_bytes;  // and the bytes of each
  } rows[] = {
      {"thirty lines of 255 bytes fill 7680 exactly", std::vector<std::string>(30, l255), {30}, {7680}},
      {"the thirty-first waits for the next batch", std::vector<std::string>(31, l255), {30, 1}, {7680, 256}},
      {"a line that fits only without its line feed waits", one_byte_over, {29, 1}, {7424, 257}},
      {"a line of 7679 bytes goes whole", {l7679}, {1}, {7680}},
      {"a line of 7680 bytes is cut by one", {l7680}, {1}, {7680}},
      {"a line of 9000 bytes is cut to 7679", {l9000}, {1}, {7680}},
      {"a short line is not followed by a long one that does not fit", {"x", l9000, "y"}, {1, 1, 1}, {2, 7680, 2}},
      {"short lines share a batch", {"one", "two", "three"}, {3}, {14}},
      {"an empty line is a line feed", {""}, {1}, {1}},
  };
  for (const Row& row : rows) {
    line_list list{row.lines};
    std::vector<size_t> batches, bytes;
    std::string all;
    for (int guard = 0; guard < 10 && list.next < list.lines.size(); guard++) {
      size_t taken = 0;
      std::string text = gather(list, &taken);
      batches.push_back(taken);
      bytes.push_back(text.size());
      EXPECT_LE(text.size(), log_stream_batch) << row.name;
      all += text;
    }
    EXPECT_EQ(batches, row.batches) << row.name;
    EXPECT_EQ(bytes, row.batch_bytes) << row.name;
    // every line arrives in order, each ended by a line feed, cut at 7679 bytes
    std::string expected;
    for (const std::string& l : row.lines) expected += l.substr(0, log_stream_batch - 1) + "\n";
    EXPECT_EQ(all, expected) << row.name;
  }
  line_list empty;
  size_t taken = 1;
  EXPECT_EQ(gather(empty, &taken), "");
  EXPECT_EQ(taken, 0u);
}

// Behind by more than one batch: one batch goes at once, the rest waits for
// the pace timer (armed for 25 ms, the reader's notification off), and the
// lines then all arrive in order.
TEST_F(LogStream, lines_behind_go_one_batch_at_a_time_paced_by_the_send_timer) {
  child_process service;
  uint16_t port = 0;
  ASSERT_TRUE(start_service(service, "server", &port));
  log_stream stream;
  ASSERT_TRUE(log_stream_setup(&stream, "server.example.test", port, short_retry_ms));
  log_stream_begin(&stream);
  // connected, caught up, and TCP would take a send
  ASSERT_TRUE(pump([&] {
    return stream.tls && tls_connection_send_state(stream.tls) && !log_reader_peek(stream.reader) &&
           !timer_is_set(&stream.send_timer);
  }, 15000));
  // 60 lines of 200 bytes (201 with the line feed): 38 fit in 7680 bytes
  log_reader_set_notify(stream.reader, nullptr, nullptr);
  std::vector<std::string> sent;
  for (unsigned i = 0; i < 60; i++) {
    char head[16];
    snprintf(head, sizeof head, "pace %03u ", i);
    sent.push_back(std::string(head) + std::string(200 - strlen(head), 'p'));
    log_ring_append(log_system_ring(), sent.back().c_str());
  }
  uint64_t before = clock_ms();
  log_stream_send_lines(&stream);
  uint64_t after = clock_ms();
  ASSERT_NE(log_reader_peek(stream.reader), nullptr);
  EXPECT_EQ(std::string(log_reader_peek(stream.reader)), sent[38]);
  ASSERT_TRUE(timer_is_set(&stream.send_timer));
  EXPECT_GE(stream.send_timer.deadline, before + log_stream_pace_ms);
  EXPECT_LE(stream.send_timer.deadline, after + log_stream_pace_ms);
  // a line logged while behind waits its turn behind the others
  log_ring_append(log_system_ring(), "pace tail");
  sent.push_back("pace tail");

  size_t received = 0;
  ASSERT_TRUE(pump([&] {
    for (std::string line = service.take("line pace"); !line.empty(); line = service.take("line pace")) {
      EXPECT_LT(received, sent.size());
      if (received < sent.size()) {
        EXPECT_EQ(line, "line " + sent[received]) << received;
      }
      received++;
    }
    return received >= sent.size();
  }, 15000));
  // caught up: the pace timer is idle and the next line is sent when logged
  ASSERT_TRUE(pump([&] { return !log_reader_peek(stream.reader) && !timer_is_set(&stream.send_timer); }, 5000));
  log_message<unsigned>("System", "after pacing %u", 1u);
  EXPECT_TRUE(pump([&] {
    for (std::string line = service.take("line "); !line.empty(); line = service.take("line "))
      if (line.find("System: after pacing 1") != std::string::npos) return true;
    return false;
  }, 5000));
  log_stream_teardown(&stream);
}

// With a global IPv6 address the stream asks for an IPv6 address first; when
// connecting to it cannot even start (no route), or starts and fails (nobody
// listens), the next attempt asks for IPv4 at once and reaches the service.
TEST_F(LogStream, an_ipv6_address_that_cannot_be_reached_falls_back_to_ipv4_at_once) {
  ASSERT_TRUE(net_test::ip("-6 addr add 2001:db8:5::1/64 dev ls0 nodad"));
  ASSERT_TRUE(net_test::wait_address(test_support::parse_address("2001:db8:5::1"), 0));
  local_addresses_refresh();
  ASSERT_TRUE(local_addresses_have_global_ipv6());
  struct Row {
    const char* name;
    const char* ipv6;
  } rows[] = {
      {"no route to the IPv6 address", "2001:db8:99::1"},
      {"nobody listens at the IPv6 address", "2001:db8:5::1"},
  };
  for (const Row& row : rows) {
    std::string hosts = std::string(row.ipv6) + " server.example.test\n" + server_ip + " server.example.test\n";
    ASSERT_EQ(set_hosts(hosts), "") << row.name;
    child_process service;
    uint16_t port = 0;
    ASSERT_TRUE(start_service(service, "server", &port)) << row.name;
    log_stream stream;
    // a retry a minute away: only the fallback can connect within the test
    ASSERT_TRUE(log_stream_setup(&stream, "server.example.test", port, log_stream_retry_ms)) << row.name;
    log_stream_begin(&stream);
    std::string start = wait_line(service, "line ", 10000);
    EXPECT_TRUE(is_start_line(start)) << row.name << ": " << start;
    log_stream_teardown(&stream);
  }
  ASSERT_EQ(set_hosts(std::string(server_ip) + " server.example.test\n"), "");
  ASSERT_TRUE(net_test::ip("-6 addr del 2001:db8:5::1/64 dev ls0"));
  local_addresses_refresh();
}

} // namespace
