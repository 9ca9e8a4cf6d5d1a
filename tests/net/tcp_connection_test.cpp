/*
 * Tests for the TCP connection against plain blocking peer sockets inside the test namespaces. A
 * connection is created and then connected with three callbacks and an Owner as context. The test
 * thread drives delivery by pumping, since callbacks run under the world lock, which pump releases
 * while it waits. The Owner records every callback and can close or release the connection from
 * inside one. The tests check callback order and count, that an owner's close silences even events
 * already picked up, pending-send back pressure, file sends and socket options. They also check
 * that tracked memory returns to its baseline once every reference is released.
 */
#include "net/tcp_connection.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "net_test_support.h"
#include "../support/address_text.h"

namespace {

using net_test::pump;
using net_test::pump_for;
using test_support::parse_address;

// ---- a plain blocking peer -----------------------------------------------------

// Listening socket on `ip` (port chosen by the system) with an optional small
// receive buffer, which accepted sockets inherit.
int listen_on(const char* ip, uint16_t* port, int receive_buffer = 0) {
  // The family is taken from the text: a colon means IPv6.
  bool v6 = strchr(ip, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before listen so accepted sockets inherit it; a 4096-byte receive buffer makes large sends
  // back up quickly.
  if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_storage local{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a->sin_addr);
    length = sizeof *a;
  }
  // The bind uses port 0 from the zeroed storage, so the system picks a free port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  length = sizeof local;
  // getsockname reports the chosen port, which socket_address_read stores in *port; the scope is
  // not wanted.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  socket_address_read(reinterpret_cast<sockaddr*>(&local), port, nullptr);
  return fd;
}

// Accept one connection within `ms`, or -1.
int accept_within(int listener, int ms) {
  pollfd entry{listener, POLLIN, 0};
  // On a timeout or poll error this returns -1 without blocking in accept.
  if (poll(&entry, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Read until the peer closes, `limit` bytes arrived, or `ms` passed.
std::vector<uint8_t> read_until_close(int fd, size_t limit, int ms) {
  std::vector<uint8_t> got;
  uint64_t deadline = clock_ms() + uint64_t(ms);
  uint8_t chunk[65536];
  // The limit is only checked before each recv, so up to one 64 KiB chunk more can arrive. Tests
  // pass a limit above the size they expect so that the loop ends on the peer's close instead.
  while (got.size() < limit && clock_ms() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // The 50 ms poll lets the deadline be rechecked while the peer is silent.
    if (poll(&entry, 1, 50) != 1) continue;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed; a negative result is an error. Both end the read.
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  return got;
}

// i*7 alone repeats every 256 bytes. The i>>9 term shifts it every 512: pattern(0)=0,
// pattern(256)=1792&255=0, but pattern(512)=(3584+1)&255=1.
uint8_t pattern(size_t i) { return uint8_t(i * 7 + (i >> 9)); }

// offset continues the sequence, so a later buffer can be checked as part of one stream.
buffer* pattern_buffer(size_t size, size_t offset = 0) {
  buffer* b = buffer_create_size(size);
  for (size_t i = 0; i < size; i++) buffer_begin(b)[i] = pattern(offset + i);
  buffer_rewind(b);
  return b;
}

// ---- the owner ------------------------------------------------------------------

struct Owner {
  tcp_connection* connection = nullptr;
  int connected = 0;
  int closed = 0;
  int data_calls = 0;
  std::vector<uint8_t> data;
  std::string events;               // "c" connected, "d" data, "x" closed
  // Makes the first on_data close and release the connection from inside the callback.
  bool close_in_first_data = false;
  // Makes on_closed drop the owner's reference, so a test can wait for memory to return to its
  // baseline.
  bool release_when_closed = false;
};

void on_connected(void* context) {
  auto* owner = static_cast<Owner*>(context);
  // Every callback asserts that it runs with the world lock held.
  EXPECT_TRUE(world_lock_held());
  owner->connected++;
  owner->events += 'c';
}

void on_data(void* context, buffer* bytes) {
  auto* owner = static_cast<Owner*>(context);
  EXPECT_TRUE(world_lock_held());
  owner->data_calls++;
  owner->events += 'd';
  owner->data.insert(owner->data.end(), buffer_begin(bytes), buffer_end(bytes));
  if (owner->close_in_first_data && owner->data_calls == 1) {
    tcp_connection_close(owner->connection);
    // Close comes before release, so that the callbacks are cut off before the owner's reference
    // goes away.
    tcp_connection_release(owner->connection);
  }
}

void on_closed(void* context) {
  auto* owner = static_cast<Owner*>(context);
  EXPECT_TRUE(world_lock_held());
  owner->closed++;
  owner->events += 'x';
  if (owner->release_when_closed) tcp_connection_release(owner->connection);
}

// Returns false only if creation or the start of the connect fails. A refused connection still
// returns true and is reported later through on_closed. The send buffer is set before the connect;
// scope 0 suits non-link-local addresses.
bool start(Owner* owner, const char* ip, uint16_t port, uint32_t send_buffer = 0) {
  owner->connection = tcp_connection_create();
  if (!owner->connection) return false;
  if (send_buffer) tcp_connection_set_send_buffer(owner->connection, send_buffer);
  return tcp_connection_connect(owner->connection, parse_address(ip), port, 0, on_connected, on_data, on_closed, owner);
}

// Wait until the tracked blocks are back to `baseline` (everything freed).
bool back_to(uint64_t baseline) {
  // Pumping matters here, because frees that happen on the connection thread or in callbacks need
  // it to run.
  return pump([&] { return memory_block_count() == baseline; }, 3000);
}

struct TcpConnection : NetTest {};

TEST_F(TcpConnection, DefaultsOfANewConnection) {
  tcp_connection* c = tcp_connection_create();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(tracked_is_valid(c));
  // The creator holds the only reference.
  EXPECT_EQ(c->references.load(), 1u);
  EXPECT_EQ(c->descriptor, -1);
  EXPECT_EQ(c->hop_limit, 64);
  EXPECT_EQ(c->traffic_class, 0);
  EXPECT_EQ(c->read_size, 3072u);
  EXPECT_EQ(c->send_buffer, 131072u);
  tcp_connection_set_read_size(c, 131072);
  EXPECT_EQ(c->read_size, 131072u);
  // A read size of 0 restores the default of 3072.
  tcp_connection_set_read_size(c, 0);
  EXPECT_EQ(c->read_size, 3072u);
  // Without a socket nothing can be sent, and the addresses are zero.
  buffer* b = pattern_buffer(10);
  EXPECT_EQ(tcp_connection_send(c, b), tcp_send_failed);
  // The address is preset to a nonzero value, so the zero check below shows the call wrote it.
  address a = parse_address("1.2.3.4");
  EXPECT_EQ(tcp_connection_peer_address(c, &a), 0u);
  EXPECT_TRUE(address_is_zero(a));
  buffer_free(b);
  tcp_connection_release(c);
}

TEST_F(TcpConnection, PeerClosingAfterTenBytesGivesDataThenClosed) {
  // The same scenario runs over IPv4 and IPv6 loopback.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    uint64_t baseline = memory_block_count();
    uint16_t port = 0;
    int listener = listen_on(ip, &port);
    ASSERT_GE(listener, 0);
    Owner owner;
    owner.release_when_closed = true;
    ASSERT_TRUE(start(&owner, ip, port));
    int peer = accept_within(listener, 2000);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "0123456789", 10, 0), 10);
    close(peer);
    ASSERT_TRUE(pump([&] { return owner.closed > 0; }, 5000));
    // Extra time after the close, so any stray late callback would be counted.
    pump_for(50);
    EXPECT_EQ(owner.connected, 1);
    EXPECT_EQ(std::string(owner.data.begin(), owner.data.end()), "0123456789");
    EXPECT_EQ(owner.closed, 1);
    // connected first, the closed callback last and only once
    EXPECT_EQ(owner.events.front(), 'c');
    EXPECT_EQ(owner.events.back(), 'x');
    // The first 'x' is at the last index, so there is exactly one and it ends the sequence.
    EXPECT_EQ(owner.events.find('x'), owner.events.size() - 1);
    EXPECT_TRUE(back_to(baseline)) << memory_block_count() << " blocks, " << baseline << " before";
    close(listener);
  }
}

TEST_F(TcpConnection, RefusedConnectEndsInClosedCallbackOnly) {
  uint16_t port = 0;
  int listener = listen_on("127.0.0.1", &port);
  // Closing the listener frees the port, so the SYN is answered with a reset.
  close(listener);  // nothing listens on the port any more
  Owner owner;
  owner.release_when_closed = true;
  ASSERT_TRUE(start(&owner, "127.0.0.1", port));
  ASSERT_TRUE(pump([&] { return owner.closed > 0; }, 3000));
  EXPECT_EQ(owner.connected, 0);
  EXPECT_EQ(owner.closed, 1);
}

TEST_F(TcpConnection, ConnectToASilentAddressTimesOutAfterFiveSeconds) {
  // A link whose far end takes no address: the SYN leaves, nothing answers.
  ASSERT_TRUE(net_test::ip("link add qa0 type veth peer name qa1"));
  ASSERT_TRUE(net_test::ip("link set qa0 up"));
  ASSERT_TRUE(net_test::ip("link set qa1 up"));
  ASSERT_TRUE(net_test::wait_link("qa0", true));
  ASSERT_TRUE(net_test::ip("addr add 10.9.0.1/24 dev qa0"));
  ASSERT_TRUE(net_test::ip("neigh add 10.9.0.2 lladdr 02:00:00:00:00:02 dev qa0 nud permanent"));
  Owner owner;
  owner.release_when_closed = true;
  uint64_t started = clock_ms();
  ASSERT_TRUE(start(&owner, "10.9.0.2", 9));
  ASSERT_TRUE(pump([&] { return owner.closed > 0; }, 10000));
  uint64_t elapsed = clock_ms() - started;
  EXPECT_EQ(owner.connected, 0);
  EXPECT_EQ(owner.closed, 1);
  // The 50 ms margin allows for clock granularity; the 10 s pump bounds the wait.
  EXPECT_GE(elapsed, tcp_connect_timeout_ms - 50);  // not before the deadline
  // Deleting one end of a veth pair removes both ends.
  net_test::ip("link del qa0");
}

// Without connections the thread sleeps in poll until something wakes it; it
// does not turn on a clock of its own. A connection that opens and ends is the
// sentinel that the thread runs and has gone back to sleep.
TEST_F(TcpConnection, AnIdleThreadSleepsUntilWoken) {
  uint16_t port = 0;
  int listener = listen_on("127.0.0.1", &port);
  ASSERT_GE(listener, 0);
  Owner owner;
  owner.release_when_closed = true;
  ASSERT_TRUE(start(&owner, "127.0.0.1", port));
  int peer = accept_within(listener, 5000);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(pump([&] { return owner.connected > 0; }, 5000));
  close(peer);
  ASSERT_TRUE(pump([&] { return owner.closed > 0; }, 5000));
  close(listener);
  // A nonzero count shows that the service thread ran for the connection that just ended.
  uint64_t before = tcp_connection_service_turns();
  ASSERT_GT(before, 0u);
  // The test thread neither pumps nor holds any connection here, so nothing should wake the
  // service thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window watched, not a synchronisation
  // A thread on a 10 ms clock turns about 50 times here; a sleeping one at most
  // once more, for a wake-up already on its way.
  EXPECT_LE(tcp_connection_service_turns() - before, 1u);
}

TEST_F(TcpConnection, CloseBeforeTheConnectFinishesCallsNothing) {
  // The same silent-address setup as above, keeping the connect unfinished while the owner closes.
  ASSERT_TRUE(net_test::ip("link add qb0 type veth peer name qb1"));
  ASSERT_TRUE(net_test::ip("link set qb0 up"));
  ASSERT_TRUE(net_test::ip("link set qb1 up"));
  ASSERT_TRUE(net_test::wait_link("qb0", true));
  ASSERT_TRUE(net_test::ip("addr add 10.9.1.1/24 dev qb0"));
  ASSERT_TRUE(net_test::ip("neigh add 10.9.1.2 lladdr 02:00:00:00:00:02 dev qb0 nud permanent"));
  uint64_t baseline = memory_block_count();
  Owner owner;
  ASSERT_TRUE(start(&owner, "10.9.1.2", 9));
  // Gives the connection thread time to start the connect.
  pump_for(20);
  tcp_connection_close(owner.connection);
  tcp_connection_release(owner.connection);
  // back_to shows that both close and release freed everything, though no callback ran.
  EXPECT_TRUE(back_to(baseline));
  EXPECT_EQ(owner.connected + owner.closed, 0);
  net_test::ip("link del qb0");
}

TEST_F(TcpConnection, CloseInsideTheDataCallbackStopsAllCallbacks) {
  uint16_t port = 0;
  int listener = listen_on("127.0.0.1", &port);
  Owner owner;
  owner.close_in_first_data = true;
  ASSERT_TRUE(start(&owner, "127.0.0.1", port));
  int peer = accept_within(listener, 2000);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "first", 5, 0), 5);
  ASSERT_TRUE(pump([&] { return owner.data_calls > 0; }, 3000));
  // MSG_NOSIGNAL guards against EPIPE ending the process, since the connection may already be
  // closed.
  send(peer, "second", 6, MSG_NOSIGNAL);
  // the peer sees the close, and the owner hears nothing more
  std::vector<uint8_t> rest = read_until_close(peer, 100, 3000);
  // "first" was already consumed by the owner, so an empty read means the close arrived without
  // anything being echoed.
  EXPECT_TRUE(rest.empty());
  pump_for(100);
  EXPECT_EQ(owner.data_calls, 1);
  // An owner's own close never produces the closed callback.
  EXPECT_EQ(owner.closed, 0);
  close(peer);
  close(listener);
}

// Bytes waiting unread in the connection's socket.
int unread(tcp_connection* connection) {
  int waiting = -1;
  ioctl(connection->descriptor, FIONREAD, &waiting);
  return waiting;
}

// The connection thread has an event in hand and waits for the world lock,
// which this thread holds; the owner closes meanwhile (as a timer or another
// connection's callback would). The event must not reach the owner.
TEST_F(TcpConnection, CloseWhileTheThreadWaitsForTheWorldLockCallsNothing) {
  struct {
    const char* name;
    bool peer_closes;  // else the peer sends bytes
  } const rows[] = {{"data in hand", false}, {"peer close in hand", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t baseline = memory_block_count();
    uint16_t port = 0;
    int listener = listen_on("127.0.0.1", &port);
    Owner owner;
    ASSERT_TRUE(start(&owner, "127.0.0.1", port));
    int peer = accept_within(listener, 2000);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(pump([&] { return owner.connected > 0; }, 3000));
    tcp_connection* connection = owner.connection;
    // Deferring reads keeps the next event in the kernel until the test is ready to hold the world
    // lock.
    tcp_connection_set_read_deferred(connection, true);
    pump_for(30);  // the thread drops its read interest
    if (row.peer_closes) {
      close(peer);
      peer = -1;
    } else {
      ASSERT_EQ(send(peer, "late", 4, 0), 4);
    }
    // Without pumping, the world lock stays with this thread from here on.
    ASSERT_TRUE(pump([&] { return unread(connection) == (row.peer_closes ? 0 : 4); }, 3000));
    // From here the test does not pump, so the thread can read but cannot take the lock to
    // deliver.
    tcp_connection_set_read_deferred(connection, false);
    // The thread reads the bytes (or notes the close) and then blocks on the lock.
    uint64_t limit = clock_ms() + 3000;
    bool in_hand = false;
    while (!in_hand && clock_ms() < limit) {
      // For data, an empty socket means the thread has read the bytes; for a close, the
      // connection's closed flag shows that the thread saw it.
      in_hand = row.peer_closes ? connection->closed.load() != 0 : unread(connection) == 0;
      if (!in_hand) sleep_ms(1);
    }
    ASSERT_TRUE(in_hand);
    sleep_ms(20);  // well into world_run
    tcp_connection_close(connection);
    tcp_connection_release(connection);
    // Releasing the lock lets the waiting thread run. It must find the connection closed and drop
    // the event.
    pump_for(100);
    EXPECT_EQ(owner.data_calls, 0);
    EXPECT_EQ(owner.closed, 0);
    EXPECT_TRUE(back_to(baseline));
    if (peer >= 0) close(peer);
    close(listener);
  }
}

// The same for the connected event: the connect completes while this thread
// holds the world lock, and the owner closes before letting it go.
TEST_F(TcpConnection, CloseWhileAConnectedEventWaitsCallsNothing) {
  uint64_t baseline = memory_block_count();
  uint16_t port = 0;
  int listener = listen_on("127.0.0.1", &port);
  Owner owner;
  ASSERT_TRUE(start(&owner, "127.0.0.1", port));
  // accept succeeding means the handshake finished, so the connect completion is waiting for the
  // thread.
  int peer = accept_within(listener, 2000);  // the kernel has completed the connect
  ASSERT_GE(peer, 0);
  // No pump, so the thread cannot deliver the connected event before the close.
  sleep_ms(100);  // the thread sees it writable within a poll period and waits for the lock
  tcp_connection_close(owner.connection);
  tcp_connection_release(owner.connection);
  pump_for(100);
  EXPECT_EQ(owner.connected, 0);
  EXPECT_EQ(owner.closed, 0);
  EXPECT_TRUE(back_to(baseline));
  close(peer);
  close(listener);
}

TEST_F(TcpConnection, SendWhilePendingIsRefusedUntilTheBytesDrain) {
  // 4 << 20 is 4194304 bytes, far more than the 4096-byte buffers on both ends can hold, so most
  // of it must wait as a pending send.
  constexpr size_t first_size = 4 << 20;
  uint16_t port = 0;
  int listener = listen_on("127.0.0.1", &port, 4096);
  Owner owner;
  ASSERT_TRUE(start(&owner, "127.0.0.1", port, 4096));
  ASSERT_TRUE(pump([&] { return owner.connected > 0; }, 3000));
  int peer = accept_within(listener, 2000);
  ASSERT_GE(peer, 0);

  buffer* first = pattern_buffer(first_size);
  EXPECT_EQ(tcp_connection_send(owner.connection, first), tcp_send_ok);
  // A length of 0 means the connection took every byte, either into the socket or into its pending
  // send.
  EXPECT_EQ(buffer_length(first), 0u);  // the rest went into the pending send
  EXPECT_EQ(tcp_connection_send_state(owner.connection), tcp_send_pending);

  buffer* second = buffer_create_size(6);
  memcpy(buffer_begin(second), "SECOND", 6);
  // While a send is pending, a new send is refused and consumes nothing, so the caller keeps its
  // bytes.
  EXPECT_EQ(tcp_connection_send(owner.connection, second), tcp_send_pending);
  EXPECT_EQ(buffer_remaining(second), 6u);  // nothing taken

  std::vector<uint8_t> received;
  std::atomic<bool> finished{false};
  // The reader runs on its own thread because the test thread must keep pumping for the pending
  // bytes to drain.
  std::thread reader([&] {
    received = read_until_close(peer, first_size + 1000, 20000);
    finished = true;
  });
  EXPECT_TRUE(pump([&] { return tcp_connection_send_state(owner.connection) == tcp_send_ok; }, 15000));
  buffer* third = pattern_buffer(1000, first_size);
  // The third buffer continues the pattern at offset first_size, so the whole stream can be
  // checked against pattern(i).
  EXPECT_EQ(tcp_connection_send(owner.connection, third), tcp_send_ok);
  pump([&] { return finished.load(); }, 20000);
  reader.join();

  // Exactly first_size + 1000 bytes arrive, so "SECOND" never went out.
  ASSERT_EQ(received.size(), first_size + 1000);
  size_t wrong = 0;
  for (size_t i = 0; i < received.size(); i++) wrong += received[i] != pattern(i);
  EXPECT_EQ(wrong, 0u);
  tcp_connection_close(owner.connection);
  tcp_connection_release(owner.connection);
  pump_for(50);
  EXPECT_EQ(owner.closed, 0);
  // The buffers stay owned by the test after sending and are freed here.
  buffer_free(first);
  buffer_free(second);
  buffer_free(third);
  close(peer);
  close(listener);
}

TEST_F(TcpConnection, CloseDeliversThePendingBytesWithoutClosedCallback) {
  constexpr size_t size = 4 << 20;
  uint64_t baseline = memory_block_count();
  uint16_t port = 0;
  int listener = listen_on("127.0.0.1", &port, 4096);
  Owner owner;
  ASSERT_TRUE(start(&owner, "127.0.0.1", port, 4096));
  ASSERT_TRUE(pump([&] { return owner.connected > 0; }, 3000));
  int peer = accept_within(listener, 2000);
  ASSERT_GE(peer, 0);
  buffer* bytes = pattern_buffer(size);
  ASSERT_EQ(tcp_connection_send(owner.connection, bytes), tcp_send_ok);
  // A pending send exists before the close; the 4096-byte buffers on both ends keep most of the 4
  // MiB waiting.
  ASSERT_EQ(tcp_connection_send_state(owner.connection), tcp_send_pending);
  tcp_connection_close(owner.connection);
  // After close, the send state reads as failed and new sends fail, yet the bytes already queued
  // are still delivered.
  EXPECT_EQ(tcp_connection_send_state(owner.connection), tcp_send_failed);
  EXPECT_EQ(tcp_connection_send(owner.connection, bytes), tcp_send_failed);
  tcp_connection_release(owner.connection);
  buffer_free(bytes);

  std::vector<uint8_t> received;
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    // The limit is one byte above size, so the reader stops only at the close; an exact count
    // proves that everything came before it.
    received = read_until_close(peer, size + 1, 20000);
    finished = true;
  });
  pump([&] { return finished.load(); }, 20000);
  reader.join();
  ASSERT_EQ(received.size(), size);  // everything, then the close
  size_t wrong = 0;
  for (size_t i = 0; i < received.size(); i++) wrong += received[i] != pattern(i);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(owner.closed, 0);
  EXPECT_EQ(owner.data_calls, 0);
  // Memory returns to the baseline only after the pending bytes are written out.
  EXPECT_TRUE(back_to(baseline));
  close(peer);
  close(listener);
}

TEST_F(TcpConnection, AddressesAndSocketOptionsFollowTheFamily) {
  struct {
    const char* ip;
    int level;
    int hops;
    int traffic;
  } const rows[] = {
      {"127.0.0.1", IPPROTO_IP, IP_TTL, IP_TOS},
      {"::1", IPPROTO_IPV6, IPV6_UNICAST_HOPS, IPV6_TCLASS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    uint16_t port = 0;
    int listener = listen_on(row.ip, &port);
    Owner owner;
    ASSERT_TRUE(start(&owner, row.ip, port));
    ASSERT_TRUE(pump([&] { return owner.connected > 0; }, 3000));
    int fd = owner.connection->descriptor;
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(fd, row.level, row.hops, &value, &length);
    // A new connection carries the default hop limit of 64.
    EXPECT_EQ(value, 64);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    // Nagle is turned off on connected sockets.
    EXPECT_NE(value, 0);
    tcp_connection_set_hop_limit(owner.connection, 3);
    tcp_connection_set_traffic_class(owner.connection, 0xA0);
    getsockopt(fd, row.level, row.hops, &value, &length);
    EXPECT_EQ(value, 3);
    getsockopt(fd, row.level, row.traffic, &value, &length);
    // As in the socket tests, the two ECN bits are masked off.
    EXPECT_EQ(value & 0xFC, 0xA0);

    address local = address_none, peer = address_none;
    EXPECT_EQ(tcp_connection_local_address(owner.connection, &local), 0u);
    EXPECT_EQ(tcp_connection_peer_address(owner.connection, &peer), 0u);
    // On loopback, the local and peer addresses are both the row's address.
    EXPECT_TRUE(address_equal(local, parse_address(row.ip)));
    EXPECT_TRUE(address_equal(peer, parse_address(row.ip)));
    tcp_connection_close(owner.connection);
    tcp_connection_release(owner.connection);
    close(listener);
  }
}

using file_send = uint8_t (*)(tcp_connection*, int, size_t, size_t*);

// Both file-send functions share one signature and are expected to behave alike.
TEST_F(TcpConnection, FileSendsMoveTheFilePositionByWhatWasSent) {
  struct {
    const char* name;
    file_send function;
  } const rows[] = {{"copy", tcp_connection_send_from_file}, {"sendfile", tcp_connection_sendfile}};
  constexpr size_t file_size = 2 << 20;
  char path[] = "/tmp/qv_file_send_XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Unlinking right away leaves an anonymous file that disappears at the final close.
  unlink(path);
  std::vector<uint8_t> content(file_size);
  for (size_t i = 0; i < file_size; i++) content[i] = pattern(i);
  ASSERT_EQ(write(file, content.data(), file_size), ssize_t(file_size));

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts reading from the start of the file.
    lseek(file, 0, SEEK_SET);
    uint16_t port = 0;
    int listener = listen_on("127.0.0.1", &port, 4096);
    Owner owner;
    ASSERT_TRUE(start(&owner, "127.0.0.1", port, 4096));
    ASSERT_TRUE(pump([&] { return owner.connected > 0; }, 3000));
    int peer = accept_within(listener, 2000);
    ASSERT_GE(peer, 0);

    // The peer does not read yet: a part goes out, the position follows it.
    size_t sent = 0;
    // The peer is not reading and the buffers are 4096 bytes, so only part of the 1 MiB asked for
    // goes out; the file position moves by exactly that part.
    ASSERT_EQ(row.function(owner.connection, file, 1 << 20, &sent), tcp_send_ok);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, size_t(1 << 20));
    EXPECT_EQ(lseek(file, 0, SEEK_CUR), off_t(sent));
    size_t total = sent;
    // Until the socket is full; then nothing is taken and the position stays.
    size_t more = 0;
    uint8_t result = tcp_send_ok;
    // The loop stops at the first pending result, with at most 1000 tries. Each step keeps the
    // file position equal to the total sent.
    for (int i = 0; i < 1000 && result == tcp_send_ok; i++) {
      result = row.function(owner.connection, file, 1 << 20, &more);
      if (result == tcp_send_ok) total += more;
      EXPECT_EQ(lseek(file, 0, SEEK_CUR), off_t(total));
    }
    EXPECT_EQ(result, tcp_send_pending);
    EXPECT_LT(total, file_size);

    std::vector<uint8_t> received;
    std::atomic<bool> finished{false};
    std::thread reader([&] {
      received = read_until_close(peer, file_size, 20000);
      finished = true;
    });
    // The loop sends until end of file, which reports no_data, and sleeps 1 ms whenever the socket
    // is full.
    uint64_t deadline = clock_ms() + 15000;
    while (clock_ms() < deadline) {
      result = row.function(owner.connection, file, 1 << 20, &more);
      if (result == tcp_send_ok) total += more;
      else if (result == tcp_send_pending) sleep_ms(1);
      else break;
    }
    EXPECT_EQ(result, tcp_send_no_data);
    EXPECT_EQ(total, file_size);
    pump([&] { return finished.load(); }, 20000);
    reader.join();
    // The received bytes must equal the file contents exactly, in order.
    EXPECT_TRUE(received == content);

    tcp_connection_close(owner.connection);
    // A file send on a closed connection fails.
    EXPECT_EQ(row.function(owner.connection, file, 100, &more), tcp_send_failed);
    tcp_connection_release(owner.connection);
    close(peer);
    close(listener);
  }
  close(file);
}

TEST_F(TcpConnection, ReadDeferredHoldsDataBack) {
  uint16_t port = 0;
  int listener = listen_on("127.0.0.1", &port);
  Owner owner;
  ASSERT_TRUE(start(&owner, "127.0.0.1", port));
  ASSERT_TRUE(pump([&] { return owner.connected > 0; }, 3000));
  int peer = accept_within(listener, 2000);
  tcp_connection_set_read_deferred(owner.connection, true);
  ASSERT_EQ(send(peer, "held", 4, 0), 4);
  // With reads deferred, 100 ms of pumping delivers nothing.
  pump_for(100);
  EXPECT_EQ(owner.data_calls, 0);
  tcp_connection_set_read_deferred(owner.connection, false);
  // Clearing the deferral lets the held 4 bytes through.
  EXPECT_TRUE(pump([&] { return owner.data.size() == 4; }, 3000));
  tcp_connection_close(owner.connection);
  tcp_connection_release(owner.connection);
  close(peer);
  close(listener);
}

} // namespace
