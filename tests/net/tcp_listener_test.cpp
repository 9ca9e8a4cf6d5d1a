/*
 * Exercises the TCP listener end to end on loopback. One listener per family is created once and
 * reused, and each test drives real client sockets against it. on_accept runs with the world lock
 * held, records what it was offered, and then takes, refuses or ignores the descriptor as the
 * Server's reply says. pump runs the event loop until a callback's effect shows, and server()
 * resets the per-test counters so every test starts from zero accepts. The tests cover socket
 * options, port conflicts, closing on refusal, screening by source address, and the accept
 * thread's behaviour when descriptors run out.
 */
#include "net/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "net_test_support.h"

namespace {

using net_test::pump;
using net_test::pump_for;

// How on_accept answers an offered descriptor: take it into a new connection, refuse it, or leave
// it alone.
enum class answer { take, refuse, ignore };

// Shared by the test body and the callbacks: callbacks bump the counters, and pump predicates read
// them back.
struct Server {
  tcp_listener* listener = nullptr;
  answer reply = answer::take;
  int accepts = 0;
  bool took = false;
  int connected = 0;
  int closed = 0;
  std::string data;
  // Created in on_accept only when the reply is take; the test that takes it must release it.
  tcp_connection* connection = nullptr;
  int offered = -1;  // the descriptor offered in the last callback
};

void on_connected(void* context) { static_cast<Server*>(context)->connected++; }
void on_data(void* context, buffer* bytes) {
  static_cast<Server*>(context)->data.append(reinterpret_cast<char*>(buffer_begin(bytes)), buffer_length(bytes));
}
void on_closed(void* context) { static_cast<Server*>(context)->closed++; }

// listener->accepted holds the pending descriptor during the callback. After take or refuse it
// must be -1 again, showing the listener no longer holds it. With ignore it is left untouched, and
// RefusedOrIgnoredConnectionsAreClosed shows the listener still closes it afterwards.
void on_accept(void* context, tcp_listener* listener) {
  auto* server = static_cast<Server*>(context);
  EXPECT_TRUE(world_lock_held());
  EXPECT_EQ(listener, server->listener);
  server->accepts++;
  // Saved before take or refuse reset the field to -1, so a test can later check that this
  // descriptor number was closed.
  server->offered = listener->accepted;
  EXPECT_GE(listener->accepted, 0);
  if (server->reply == answer::take) {
    server->connection = tcp_connection_create();
    server->took = tcp_listener_take(listener, server->connection, on_connected, on_data, on_closed, server);
  } else if (server->reply == answer::refuse) {
    tcp_listener_refuse(listener);
  }
  if (server->reply != answer::ignore) {
    EXPECT_EQ(listener->accepted, -1);
  }
}

// A client socket of the family, bound to `source` when given, connected
// (blocking, bounded by a 3 s send timeout) to `destination` and `port`.
int client(const char* source, const char* destination, uint16_t port) {
  // Any colon in the destination text selects IPv6, so "::1" and "4000::1" give AF_INET6 sockets
  // and dotted quads give AF_INET.
  bool v6 = strchr(destination, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The same 3 s limit is set for sending and receiving, so blocking connect and recv calls in the
  // tests fail instead of hanging.
  timeval limit{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_storage a{};
  uint32_t family = v6 ? socket_family_ipv6 : socket_family_ipv4;
  // Tries IPv4 text first and converts it from network to host order for address_from_ipv4;
  // otherwise reads IPv6 text into a zeroed 16-byte array.
  auto parse = [](const char* text) {
    uint8_t bytes[16] = {};
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) return address_from_ipv4(ntohl(v4.s_addr));
    inet_pton(AF_INET6, text, bytes);
    return address_from_bytes(bytes);
  };
  // Binding a chosen source address is what lets OnlyUnicastPeersReachTheOwner present peers that
  // the listener screens out.
  if (source) {
    socklen_t length = socket_address_make(&a, family, parse(source), 0, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
      close(fd);
      return -1;
    }
  }
  socklen_t length = socket_address_make(&a, family, parse(destination), port, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the peer ends the connection (end of stream or reset) within 3 s.
bool sees_close(int fd) {
  char byte;
  pollfd entry{fd, POLLIN, 0};
  // No readiness within 3000 ms means the peer kept the connection open. recv returning 0 (end of
  // stream) or -1 (reset) counts as closed, but a data byte does not.
  if (poll(&entry, 1, 3000) != 1) return false;
  return recv(fd, &byte, 1, 0) <= 0;
}

struct TcpListener : NetTest {
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    // Sources outside the unicast ranges the daemon talks to.
    ASSERT_TRUE(net_test::ip("addr replace 240.0.0.1/32 dev lo"));
    ASSERT_TRUE(net_test::ip("-6 addr replace 4000::1/128 dev lo nodad"));
  }
  // One listener per family for the whole process: listeners are never freed.
  static Server* server(uint32_t family) {
    // Indexed directly by the family value, so that value must be below 2; the Server objects and
    // their listeners live for the rest of the process.
    static Server* servers[2] = {};
    Server*& s = servers[family];
    if (!s) {
      s = new Server;
      s->listener = tcp_listener_create(family);
      EXPECT_NE(s->listener, nullptr);
      // Port 0 lets the system pick a free port, which tests read back with tcp_listener_port.
      EXPECT_EQ(tcp_listener_listen(s->listener, 0, on_accept, s), tcp_listen_ok);
    }
    // Only the per-test state is reset here. offered keeps its last value until the next callback
    // overwrites it.
    s->reply = answer::take;
    s->accepts = s->connected = s->closed = 0;
    s->took = false;
    s->data.clear();
    s->connection = nullptr;
    return s;
  }
};

TEST_F(TcpListener, CreateSetsTheSocketUp) {
  struct {
    uint32_t family;
    int domain;
  } const rows[] = {{socket_family_ipv4, AF_INET}, {socket_family_ipv6, AF_INET6}};
  for (const auto& row : rows) {
    tcp_listener* listener = tcp_listener_create(row.family);
    ASSERT_NE(listener, nullptr);
    EXPECT_TRUE(tracked_is_valid(listener));
    EXPECT_EQ(listener->family, row.family);
    EXPECT_EQ(listener->accepted, -1);
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(listener->descriptor, SOL_SOCKET, SO_REUSEADDR, &value, &length);
    EXPECT_NE(value, 0);
    getsockopt(listener->descriptor, SOL_SOCKET, SO_DOMAIN, &value, &length);
    EXPECT_EQ(value, row.domain);
    if (row.domain == AF_INET6) {
      getsockopt(listener->descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &value, &length);
      EXPECT_NE(value, 0);
    }
    // The listening socket must be non-blocking, as well as having SO_REUSEADDR set and, for IPv6,
    // v6-only.
    EXPECT_NE(fcntl(listener->descriptor, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(tcp_listener_port(listener), 0);  // not bound yet
  }
}

TEST_F(TcpListener, ListenOnATakenPortFails) {
  Server* first = server(socket_family_ipv4);
  uint16_t port = tcp_listener_port(first->listener);
  ASSERT_NE(port, 0);
  // Counted before the second listener exists, so after it is destroyed the count must match
  // again, proving its record was freed.
  uint64_t blocks = memory_block_count();
  tcp_listener* second = tcp_listener_create(socket_family_ipv4);
  ASSERT_NE(second, nullptr);
  int fd = second->descriptor;
  EXPECT_EQ(tcp_listener_listen(second, port, on_accept, first), tcp_listen_failed);
  // The failed listener can be given back: descriptor closed, record freed.
  EXPECT_TRUE(tcp_listener_destroy(second));
  // F_GETFD failing on the saved number shows the descriptor was closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(memory_block_count(), blocks);
  // A listening one stays.
  EXPECT_FALSE(tcp_listener_destroy(first->listener));
  EXPECT_EQ(tcp_listener_port(first->listener), port);
}

TEST_F(TcpListener, TakenConnectionTalksBothWays) {
  struct {
    uint32_t family;
    const char* ip;
  } const rows[] = {{socket_family_ipv4, "127.0.0.1"}, {socket_family_ipv6, "::1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    Server* s = server(row.family);
    uint16_t port = tcp_listener_port(s->listener);
    int fd = client(nullptr, row.ip, port);
    ASSERT_GE(fd, 0);
    // Waits up to 3000 ms for on_connected; the listener must have taken the connection by then.
    ASSERT_TRUE(pump([&] { return s->connected > 0; }, 3000));
    EXPECT_EQ(s->accepts, 1);
    EXPECT_TRUE(s->took);
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(s->connection->descriptor, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_NE(value, 0);
    EXPECT_NE(fcntl(s->connection->descriptor, F_GETFL) & O_NONBLOCK, 0);

    ASSERT_EQ(send(fd, "GET /", 5, 0), 5);
    EXPECT_TRUE(pump([&] { return s->data == "GET /"; }, 3000));
    buffer* reply = buffer_create_size(2);
    memcpy(buffer_begin(reply), "OK", 2);
    EXPECT_EQ(tcp_connection_send(s->connection, reply), tcp_send_ok);
    char got[2] = {};
    // MSG_WAITALL together with the 3 s receive timeout waits for both reply bytes, or fails the
    // test.
    EXPECT_EQ(recv(fd, got, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(got, 2), "OK");
    buffer_free(reply);

    // The peer closes: the owner hears it.
    close(fd);
    EXPECT_TRUE(pump([&] { return s->closed == 1; }, 3000));
    // Released only after the closed callback has run.
    tcp_connection_release(s->connection);
  }
}

TEST_F(TcpListener, RefusedOrIgnoredConnectionsAreClosed) {
  for (answer reply : {answer::refuse, answer::ignore}) {
    Server* s = server(socket_family_ipv4);
    s->reply = reply;
    int fd = client(nullptr, "127.0.0.1", tcp_listener_port(s->listener));
    ASSERT_GE(fd, 0);
    // Waits only for the offer; the client seeing the close is checked separately by sees_close.
    ASSERT_TRUE(pump([&] { return s->accepts > 0; }, 3000));
    EXPECT_TRUE(sees_close(fd));
    // The descriptor went back to the system: its number is free again.
    EXPECT_EQ(fcntl(s->offered, F_GETFD), -1);
    close(fd);
  }
}

TEST_F(TcpListener, TakeIntoAConnectionThatHasASocketFails) {
  Server* s = server(socket_family_ipv4);
  s->reply = answer::take;
  int first = client(nullptr, "127.0.0.1", tcp_listener_port(s->listener));
  ASSERT_TRUE(pump([&] { return s->connected > 0; }, 3000));
  tcp_connection* busy = s->connection;
  // The rule on its own, with a listener the accept thread does not serve.
  tcp_listener* idle = tcp_listener_create(socket_family_ipv4);
  ASSERT_NE(idle, nullptr);
  idle->accepted = dup(first);
  int offered = idle->accepted;
  // busy already owns a socket from taking the first connection, so take must fail. Even then it
  // clears accepted and closes the planted descriptor.
  EXPECT_FALSE(tcp_listener_take(idle, busy, on_connected, on_data, on_closed, s));
  EXPECT_EQ(idle->accepted, -1);
  EXPECT_EQ(fcntl(offered, F_GETFD), -1);  // closed, not leaked
  tcp_connection_close(busy);
  tcp_connection_release(busy);
  close(first);
}

TEST_F(TcpListener, OnlyUnicastPeersReachTheOwner) {
  struct {
    uint32_t family;
    const char* source;
    const char* destination;
    bool offered;
  } const rows[] = {
      {socket_family_ipv4, "127.0.0.1", "127.0.0.1", true},
      {socket_family_ipv4, "240.0.0.1", "127.0.0.1", false},  // reserved class E source
      {socket_family_ipv6, "::1", "::1", true},
      {socket_family_ipv6, "4000::1", "4000::1", false},      // outside every unicast range we serve
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    Server* s = server(row.family);
    s->reply = answer::refuse;
    int fd = client(row.source, row.destination, tcp_listener_port(s->listener));
    ASSERT_GE(fd, 0);
    // The accept thread polls at least every 100 ms; a screened peer is closed
    // without any callback.
    pump([&] { return s->accepts > 0; }, row.offered ? 3000 : 300);
    EXPECT_TRUE(sees_close(fd));
    EXPECT_EQ(s->accepts, row.offered ? 1 : 0);
    close(fd);
  }
}

// User plus system CPU time of the whole process in milliseconds. For example, 900000 µs user and
// 200000 µs system with zero seconds give 1100000 / 1000 = 1100 ms.
uint64_t cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         uint64_t(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

TEST_F(TcpListener, OutOfDescriptorsWaitsWithoutSpinningAndRecovers) {
  Server* s = server(socket_family_ipv4);
  s->reply = answer::refuse;
  uint16_t port = tcp_listener_port(s->listener);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // Take every descriptor number below a lowered limit.
  rlimit low = saved;
  // The client socket is opened before the limit is lowered, and the limit is only 16 above it.
  // The filler loop then uses every free number below the limit and stops at the first failed
  // open.
  low.rlim_cur = rlim_t(fd + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int filler; (filler = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(filler);
  sockaddr_storage a;
  socklen_t length = socket_address_make(&a, socket_family_ipv4, address_from_ipv4(0x7F000001), port, 0);
  // connect needs no new descriptor on the client side. The kernel completes the connection into
  // the backlog, but the accept thread cannot get a descriptor for it.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), length), 0);  // the kernel completes it

  uint64_t cpu_before = cpu_ms();
  // Runs the loop for one second while every accept attempt fails, so accepts must stay 0.
  pump_for(1000);
  uint64_t cpu_used = cpu_ms() - cpu_before;
  EXPECT_EQ(s->accepts, 0);
  // A thread retrying a failing accept without pause burns most of that
  // second; pausing costs a few milliseconds.
  EXPECT_LT(cpu_used, 150u);

  // Freeing the fillers and restoring the limit lets the waiting connection be accepted exactly
  // once; the refuse reply then closes it, which sees_close observes.
  for (int filler : fillers) close(filler);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(pump([&] { return s->accepts == 1; }, 3000));
  EXPECT_TRUE(sees_close(fd));
  close(fd);
}

} // namespace
