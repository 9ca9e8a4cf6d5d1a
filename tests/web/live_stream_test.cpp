#include "web/live_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/clock.h"
#include "core/file_sender.h"
#include "core/identity.h"
#include "core/key.h"
#include "core/list.h"
#include "core/memory.h"
#include "library/file_deleter.h"
#include "live/live_channel.h"
#include "live/live_client.h"
#include "live/live_tv.h"
#include "web/http_server.h"
#include "web/play.h"
#include "web/webserver.h"
#include "../engine/engine_fixture.h"
#include "../net/net_test_support.h"

namespace {

using net_test::pump;
using test_support::count_of;
using test_support::log_watch;

TEST(live_stream_client_key, is_the_crc_of_the_address_then_the_client_id) {
  address v4 = address_from_ipv4(0xC0A80105);  // 192.168.1.5, IPv4-mapped
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 5};
  uint64_t plain = key_update(key_start, mapped, sizeof mapped);
  EXPECT_EQ(live_stream_client_key(v4, nullptr), plain);
  EXPECT_EQ(live_stream_client_key(v4, "x"), key_update(plain, "x", 1));

  struct row {
    address peer;
    const char* client_id;
  } rows[] = {
      {v4, nullptr}, {v4, "x"}, {v4, "y"}, {address_from_ipv4(0xC0A80106), "x"}, {address{0, 1}, nullptr},
  };
  for (size_t i = 0; i < std::size(rows); i++)
    for (size_t j = i + 1; j < std::size(rows); j++)
      EXPECT_NE(live_stream_client_key(rows[i].peer, rows[i].client_id),
                live_stream_client_key(rows[j].peer, rows[j].client_id))
          << i << " " << j;
}

// A viewer: a socket to the server that reads whatever has come whenever the
// test looks, without blocking the thread that holds the world lock.
struct viewer {
  int fd = -1;
  std::string received;
  bool closed = false;

  // `receive_buffer`: a small one makes a viewer that stops reading stall at once.
  bool connect_to(uint16_t port, int receive_buffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
  }
  bool send_request(const std::string& target, const std::string& extra = "") {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }
  // Take what has come; true when anything did or the peer closed.
  void read_some() {
    char chunk[65536];
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        received.append(chunk, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      return;
    }
  }
  size_t header_end() const {
    size_t at = received.find("\r\n\r\n");
    return at == std::string::npos ? at : at + 4;
  }
  std::string status() const { return received.substr(0, received.find("\r\n")); }
  std::string head() const { return header_end() == std::string::npos ? "" : received.substr(0, header_end()); }
  std::string body() const { return header_end() == std::string::npos ? "" : received.substr(header_end()); }
  void close_now() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~viewer() { close_now(); }
};

// The live endpoint of a real web server in the test's network namespace,
// over a live TV of channels whose tuner streams the test controls and whose
// files the test writes by hand.
struct LiveStream : NetTest {
  static inline http_server* http = nullptr;
  static inline uint16_t port = 0;
  library_test::temp_dir dir;
  live_tv& tv = *live_main();

  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!http) {
      ASSERT_NO_FATAL_FAILURE(engine_test::start_engine_services());
      ASSERT_TRUE(timers_start());
      ASSERT_TRUE(file_sender_init());
      ASSERT_TRUE(file_sender_start());
      ASSERT_TRUE(file_deleter_init());
      http = http_server_create(0);
      ASSERT_NE(http, nullptr);
      webserver* server = webserver_create(http);
      ASSERT_NE(server, nullptr);
      ASSERT_TRUE(play_register(server));
      port = http_server_port(http);
      ASSERT_NE(port, 0);
    }
    identity_set_record_path(dir.path().c_str());
    identity.storage_id_valid = false;  // no other engines to ask
    identity.record_streams_max = 4;
    identity.playback_streams_max = 4;
    engine_test::streams = engine_test::fake_streams{};
    engine_test::install_fake_streams();
    live_tv_init(&tv, nullptr);
  }

  void TearDown() override {
    if (!http) return;
    viewers.clear();
    EXPECT_TRUE(pump([] { return live_count() == 0; }, 10000)) << "every stream ended with its connection";
    live_tv_clear(&tv);
    file_deleter_run();
    worker_hooks_set(nullptr);
    identity_set_record_path("");
  }

  viewer* open_viewer(const std::string& target, const std::string& extra = "", int receive_buffer = 0) {
    viewers.push_back(std::make_unique<viewer>());
    viewer* v = viewers.back().get();
    EXPECT_TRUE(v->connect_to(port, receive_buffer));
    EXPECT_TRUE(v->send_request(target, extra));
    return v;
  }

  // Pump until the viewer has its header and `body_bytes` of body, or closed.
  bool wait_body(viewer* v, size_t body_bytes, uint64_t ms = 10000) {
    return pump([&] {
      v->read_some();
      return v->closed || (v->header_end() != std::string::npos && v->body().size() >= body_bytes);
    }, ms);
  }
  bool wait_closed(viewer* v, uint64_t ms = 10000) {
    return pump([&] {
      v->read_some();
      return v->closed;
    }, ms);
  }

  live_channel* channel(const char* text = "5.1") { return live_channel_find(&tv, key_of_text(text)); }

  // Replace the channel's files with hand-made ones of these sizes (the last
  // is current), each filled with its own letter 'A', 'B', ...
  void make_chain(live_channel* c, std::initializer_list<size_t> sizes) {
    while (live_channel_file* f = list_pop_front(&c->files)) {
      tracked_free(f->path);
      tracked_free(f);
    }
    char letter = 'A';
    size_t i = 0;
    int64_t now = wall_time();
    for (size_t size : sizes) {
      std::string path = dir / (std::string("chain-") + letter + ".mpg");
      ASSERT_TRUE(library_test::write_text(path, std::string(size, letter)));
      auto* f = tracked_new<live_channel_file>(pkg::dvr, live_type::file);
      f->path = tracked_strdup(path.c_str(), pkg::dvr, live_type::file);
      f->start = now - 1000;
      f->expiry = now + 3600;
      if (++i < sizes.size()) {
        f->size = size;
        f->end = now - 100;
      }
      list_append(&c->files, f);
      letter++;
    }
  }

  std::vector<std::unique_ptr<viewer>> viewers;
};

// Until the channel's first file exists the request waits (nothing is
// answered); then the viewer gets the file from its start, and the stream
// stays open at the end of the file that is still being written.
TEST_F(LiveStream, WaitsForTheFirstDataThenStreamsTheFile) {
  viewer* v = open_viewer("/recorded/live?Channel=5.1&ClientID=a");
  ASSERT_TRUE(pump([&] { return live_count() == 1 && channel() != nullptr; }, 10000));
  const live_stream* stream = live_list();
  ASSERT_TRUE(pump([&] { return timer_is_set(&stream->retry_timer); }, 5000)) << "waiting for the buffer";
  live_channel* c = channel();
  ASSERT_NE(c->worker, nullptr);
  EXPECT_EQ(c->worker->state, worker_state::start);
  v->read_some();
  EXPECT_EQ(v->received, "") << "no answer before the first data";

  ASSERT_NO_FATAL_FAILURE(make_chain(c, {3000}));
  ASSERT_TRUE(wait_body(v, 3000));
  EXPECT_EQ(v->status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(v->body(), std::string(3000, 'A'));
  EXPECT_FALSE(v->closed) << "the file is still being written";
  EXPECT_EQ(live_count(), 1u);
}

// A transfer that reaches the end of a file that has ended goes on with the
// next file of the chain, without a gap.
TEST_F(LiveStream, ContinuesIntoTheNextFile) {
  viewer* v = open_viewer("/recorded/live?Channel=5.1&ClientID=a");
  ASSERT_TRUE(pump([&] { return channel() != nullptr; }, 10000));
  ASSERT_NO_FATAL_FAILURE(make_chain(channel(), {5000, 7000, 2000}));
  ASSERT_TRUE(wait_body(v, 14000));
  EXPECT_EQ(v->status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(v->body(), std::string(5000, 'A') + std::string(7000, 'B') + std::string(2000, 'C'));
  EXPECT_FALSE(v->closed);
}

// A viewer still reading a file when it and the next one expire has lost the
// bytes that came after it: the stream ends at the end of that file rather
// than going on with other bytes under the wrong offsets.
TEST_F(LiveStream, AViewerOvertakenByDeletedFilesIsEndedAtTheGap) {
  constexpr size_t big = 4 << 20;
  viewer* v = open_viewer("/recorded/live?Channel=5.1&ClientID=a", "", 4096);
  ASSERT_TRUE(pump([&] { return channel() != nullptr; }, 10000));
  live_channel* c = channel();
  ASSERT_NO_FATAL_FAILURE(make_chain(c, {big, 5000, 3000}));
  ASSERT_TRUE(pump([] {
    uint64_t ms = 0;
    return live_stream_most_stalled(&ms) != nullptr && ms > 0;
  }, 10000)) << "the viewer has stopped reading inside the first file";
  // The first two files expire while the viewer is inside the first.
  c->files->expiry = 0;
  c->files->next->expiry = 0;
  live_timer_run(&tv);
  ASSERT_EQ(list_count(c->files), 1u);
  ASSERT_TRUE(pump([&] {
    v->read_some();
    return v->closed || v->body().size() > big;
  }, 30000)) << v->body().size();
  EXPECT_EQ(v->status(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(v->closed);
  EXPECT_EQ(v->body().size(), big) << "the first file whole, nothing after it";
}

// A closed range is sent and the stream ends there, even across files.
TEST_F(LiveStream, AClosedRangeEndsTheStream) {
  viewer* v = open_viewer("/recorded/live?Channel=5.1&ClientID=a", "Range: bytes=4000-5999\r\n");
  ASSERT_TRUE(pump([&] { return channel() != nullptr; }, 10000));
  ASSERT_NO_FATAL_FAILURE(make_chain(channel(), {5000, 7000}));
  ASSERT_TRUE(wait_closed(v));
  EXPECT_EQ(v->status(), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(v->head().find("Content-Range: bytes 4000-5999/*\r\n"), std::string::npos) << v->head();
  EXPECT_EQ(v->body(), std::string(1000, 'A') + std::string(1000, 'B'));
}

struct refusal_row {
  const char* why;
  const char* range;
  int64_t base;  // the client's base, as files deleted before it left it
  const char* status;
  const char* content_range;
};

// Ranges the live data cannot satisfy are refused with 416 and "*/*".
TEST_F(LiveStream, UnsatisfiableRangesAreRefused) {
  const refusal_row rows[] = {
      {"an unusable Range header", "bytes=x-", 0, "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */*"},
      {"several ranges", "bytes=0-1,5-6", 0, "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */*"},
      {"a closed range the data has passed", "bytes=0-10", -5000, "HTTP/1.1 416 Requested Range Not Satisfiable",
       "bytes */*"},
      {"a closed range that ends where the data begins", "bytes=0-5000", -5000, "HTTP/1.1 206 Partial Content",
       "bytes 5000-5000/*"},
  };
  for (const refusal_row& row : rows) {
    SCOPED_TRACE(row.why);
    // The viewer's client exists already, idle, with the base of its session.
    uint64_t key = live_stream_client_key(address_from_ipv4(0x7F000001), "a");
    live_client* client = live_client_find_create(&tv, key, key_of_text("s"), "5.1");
    ASSERT_NE(client, nullptr);
    ASSERT_NO_FATAL_FAILURE(make_chain(client->channel, {8000}));
    client->base = row.base;
    live_client_release(client);

    log_watch log;
    viewer* v = open_viewer("/recorded/live?Channel=5.1&ClientID=a&SessionID=s",
                            std::string("Range: ") + row.range + "\r\n");
    ASSERT_TRUE(wait_body(v, std::string(row.status).find("206") != std::string::npos ? 1 : 0));
    EXPECT_EQ(v->status(), row.status);
    EXPECT_NE(v->head().find(std::string("Content-Range: ") + row.content_range + "\r\n"), std::string::npos)
        << v->head();
    if (std::string(row.status).find("416") != std::string::npos) {
      ASSERT_TRUE(wait_closed(v));
      EXPECT_EQ(v->body(), "");
      EXPECT_EQ(count_of(log.take(), "play error - invalid content range request"), 1u);
    } else {
      ASSERT_TRUE(wait_closed(v));
      EXPECT_EQ(v->body(), "A");
    }
    viewers.clear();
    ASSERT_TRUE(pump([] { return live_count() == 0; }, 10000));
  }
}

// One viewer has one stream: a second request of the same client closes the
// first connection and takes the client over; the client is idle (and kept)
// once its last connection has gone, so the viewer can come back.
TEST_F(LiveStream, ANewConnectionOfTheSameViewerClosesTheOld) {
  viewer* first = open_viewer("/recorded/live?Channel=5.1&ClientID=a");
  ASSERT_TRUE(pump([&] { return channel() != nullptr; }, 10000));
  ASSERT_NO_FATAL_FAILURE(make_chain(channel(), {3000}));
  ASSERT_TRUE(wait_body(first, 3000));
  viewer* other = open_viewer("/recorded/live?Channel=5.1&ClientID=b");
  ASSERT_TRUE(wait_body(other, 3000));

  log_watch log;
  viewer* second = open_viewer("/recorded/live?Channel=5.1&ClientID=a");
  ASSERT_TRUE(wait_body(second, 3000));
  EXPECT_EQ(second->status(), "HTTP/1.1 200 OK");
  ASSERT_TRUE(wait_closed(first)) << "the old connection was closed";
  EXPECT_EQ(count_of(log.take(), "closing Live channel 5.1 due to new connection"), 1u);
  EXPECT_FALSE(other->closed) << "another viewer is left alone";
  EXPECT_EQ(live_count(), 2u);

  // The viewer goes: its client stays, idle, and its channel with it.
  uint64_t key = live_stream_client_key(address_from_ipv4(0x7F000001), "a");
  second->close_now();
  ASSERT_TRUE(pump([] { return live_count() == 1; }, 10000));
  live_client* client = live_client_find(&tv, key);
  ASSERT_NE(client, nullptr);
  EXPECT_NE(client->expiry, live_client_in_use);
  EXPECT_NE(channel(), nullptr);
  // ... and comes back on a new connection.
  viewer* back = open_viewer("/recorded/live?Channel=5.1&ClientID=a");
  ASSERT_TRUE(wait_body(back, 3000));
  EXPECT_EQ(back->status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(client->expiry, live_client_in_use);
}

// With every place taken, a viewer who stopped reading for the stall limit
// gives up its place to a new one; before that the new one is refused.
TEST_F(LiveStream, AStalledViewerMakesRoomAtTheLimit) {
  identity.playback_streams_max = 1;
  viewer* sleeper = open_viewer("/recorded/live?Channel=5.1&ClientID=a", "", 4096);
  ASSERT_TRUE(pump([&] { return channel() != nullptr; }, 10000));
  ASSERT_NO_FATAL_FAILURE(make_chain(channel(), {8 << 20}));
  ASSERT_TRUE(pump([] {
    uint64_t ms = 0;
    return live_stream_most_stalled(&ms) != nullptr && ms > 0;
  }, 10000)) << "the sleeper stalls";

  viewer* early = open_viewer("/recorded/live?Channel=5.1&ClientID=b");
  ASSERT_TRUE(wait_closed(early));
  EXPECT_EQ(early->status(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(early->head().find("X-Quillvane-Error: 809 Playback Connection Limit\r\n"), std::string::npos);

  ASSERT_TRUE(pump([] {
    uint64_t ms = 0;
    live_stream_most_stalled(&ms);
    return ms >= play_stall_limit_ms;
  }, 20000));
  log_watch log;
  viewer* late = open_viewer("/recorded/live?Channel=5.1&ClientID=c");
  ASSERT_TRUE(wait_body(late, 1000));
  EXPECT_EQ(late->status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(count_of(log.take(), "closing stalled playback Live channel 5.1"), 1u);
  ASSERT_TRUE(pump([&] {
    sleeper->read_some();
    return live_count() == 1 && sleeper->closed;
  }, 20000)) << "the sleeper's connection went";
}

} // namespace
