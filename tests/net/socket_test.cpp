/*
 * Unit tests for the socket helpers that run without namespaces or the runtime. They cover which
 * peer addresses are accepted and how addresses convert to and from sockaddr structures in both
 * directions. They also cover the poll set that keeps its wake pipe in slot 0, the hop-limit and
 * traffic-class setters, checked by reading the options back with getsockopt, and the SIGPIPE
 * setup. Each test closes the descriptors it made and frees the tracked poll array itself.
 */
#include "net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "core/memory.h"
#include "../support/address_text.h"

// Weak and empty, so the test links when no logger is linked in; any strong definition takes
// precedence.
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

using test_support::expect_address;

// The rows probe range edges. For IPv6, 3fff::1 is accepted but 1fff::1 and 4000::1 are not; fc00
// and fdff are accepted; fe80 and febf are accepted but fe00 and fec0 are not. IPv4 loopback and
// 169.254 are accepted, while 0.x, multicast, 240/4 and broadcast are refused.
TEST(SocketPeer, OnlyUnicastPeersAreAcceptable) {
  struct {
    const char* peer;
    bool acceptable;
  } const rows[] = {
      {"0.0.0.0", false},        {"0.1.2.3", false},          {"1.0.0.1", true},
      {"10.1.2.3", true},        {"127.0.0.1", true},         {"169.254.3.3", true},
      {"192.168.1.50", true},    {"223.255.255.254", true},   {"224.0.0.1", false},
      {"239.255.255.250", false}, {"240.0.0.1", false},       {"255.255.255.255", false},
      {"::", false},             {"::1", true},               {"::2", false},
      {"2001:db8::1", true},     {"3fff::1", true},           {"4000::1", false},
      {"1fff::1", false},        {"fc00::1", true},           {"fdff::1", true},
      {"fe00::1", false},        {"fe80::1", true},           {"febf::1", true},
      {"fec0::1", false},        {"ff02::1", false},          {"ff05::176", false},
  };
  for (const auto& row : rows) EXPECT_EQ(socket_peer_acceptable(expect_address(row.peer)), row.acceptable) << row.peer;
  // The "no address" value is refused as well.
  EXPECT_FALSE(socket_peer_acceptable(address_none));
}

TEST(SocketAddress, RoundTripsThroughSocketAddresses) {
  struct {
    const char* ip;
    uint32_t family;
    uint16_t port;
    uint32_t scope;
  } const rows[] = {
      {"192.168.1.10", socket_family_ipv4, 80, 0},
      {"0.0.0.0", socket_family_ipv4, 65001, 0},
      {"255.255.255.255", socket_family_ipv4, 1, 0},
      {"2001:db8::7", socket_family_ipv6, 443, 0},
      {"fe80::1:2", socket_family_ipv6, 5004, 3},
      {"::", socket_family_ipv6, 0, 0},
  };
  for (const auto& row : rows) {
    sockaddr_storage storage;
    address a = expect_address(row.ip);
    socklen_t length = socket_address_make(&storage, row.family, a, row.port, row.scope);
    // The returned length tells the caller which sockaddr variant was filled.
    EXPECT_EQ(length, row.family == socket_family_ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) << row.ip;
    EXPECT_EQ(storage.ss_family, row.family == socket_family_ipv6 ? AF_INET6 : AF_INET) << row.ip;
    // Port and scope are preset to values no row uses, so the checks below show that the read
    // wrote both.
    uint16_t port = 1234;
    uint32_t scope = 99;
    address back = socket_address_read(reinterpret_cast<sockaddr*>(&storage), &port, &scope);
    // IPv4 0.0.0.0 reads back as the zero value, which means "no address"
    EXPECT_TRUE(address_equal(back, address_ipv4(a) == 0 && address_is_ipv4(a) ? address_none : a)) << row.ip;
    EXPECT_EQ(port, row.port) << row.ip;
    EXPECT_EQ(scope, row.scope) << row.ip;
  }
}

// Byte order on the wire: 192 comes first and the port 0x1234 starts with 0x12, so address and
// port are stored big-endian.
TEST(SocketAddress, WireOrderOfIpv4) {
  sockaddr_storage storage;
  socket_address_make(&storage, socket_family_ipv4, expect_address("192.168.1.10"), 0x1234, 0);
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&v4->sin_addr);
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 10);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&v4->sin_port)[0], 0x12);
}

// An AF_UNIX address gives the zero address and clears port and scope, which were preset to 7.
TEST(SocketAddress, UnknownFamilyReadsAsZero) {
  sockaddr_storage storage{};
  storage.ss_family = AF_UNIX;
  uint16_t port = 7;
  uint32_t scope = 7;
  EXPECT_TRUE(address_is_zero(socket_address_read(reinterpret_cast<sockaddr*>(&storage), &port, &scope)));
  EXPECT_EQ(port, 0);
  EXPECT_EQ(scope, 0u);
}

// Init puts the wake pipe's read end in slot 0 with count 1. Every append is preceded by a reserve
// of one slot.
TEST(SocketPollSet, GrowsAppendsAndCompacts) {
  socket_poll_set set;
  ASSERT_TRUE(socket_poll_set_init(&set, socket_type::tcp_poll_array));
  EXPECT_EQ(set.count, 1u);
  EXPECT_EQ(set.polls[0].fd, set.wake_read);
  EXPECT_TRUE(tracked_is_valid(set.polls));
  for (int fd = 100; fd < 105; fd++) {
    ASSERT_TRUE(socket_poll_set_reserve(&set, 1));
    socket_poll_set_append(&set, fd, POLLIN);
  }
  ASSERT_EQ(set.count, 6u);
  socket_poll_set_remove(&set, 2);  // fd 101
  socket_poll_set_remove(&set, 4);  // fd 104, the last
  // Removal keeps order. From [wake,100,101,102,103,104], removing index 2 gives
  // [wake,100,102,103,104], and removing index 4 then drops 104. Swapping in the last entry would
  // have left 104 behind.
  ASSERT_EQ(set.count, 4u);
  const int expected[] = {set.wake_read, 100, 102, 103};
  for (uint32_t i = 0; i < set.count; i++) EXPECT_EQ(set.polls[i].fd, expected[i]) << i;
  // The poll array and both pipe ends are released by the test.
  tracked_free(set.polls);
  close(set.wake_read);
  close(set.wake_write);
}

TEST(SocketPollSet, WakeMakesThePipeReadableAndDrainEmptiesIt) {
  socket_poll_set set;
  ASSERT_TRUE(socket_poll_set_init(&set, socket_type::udp_poll_array));
  // With a zero timeout, poll reports the pipe as empty right after init.
  EXPECT_EQ(poll(set.polls, 1, 0), 0);
  for (int i = 0; i < 40; i++) socket_wake(&set);  // more than one drain takes
  EXPECT_EQ(poll(set.polls, 1, 0), 1);
  socket_drain(&set);
  socket_drain(&set);
  EXPECT_EQ(poll(set.polls, 1, 0), 0);
  // A full pipe never blocks the waker.
  for (int i = 0; i < 200000; i++) socket_wake(&set);
  EXPECT_EQ(poll(set.polls, 1, 0), 1);
  tracked_free(set.polls);
  close(set.wake_read);
  close(set.wake_write);
}

TEST(SocketOptions, HopLimitAndTrafficClassForBothFamilies) {
  struct {
    int domain;
    uint32_t family;
    int level;
    int unicast;
    int multicast;
    int traffic;
  } const rows[] = {
      {AF_INET, socket_family_ipv4, IPPROTO_IP, IP_TTL, IP_MULTICAST_TTL, IP_TOS},
      {AF_INET6, socket_family_ipv6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, IPV6_MULTICAST_HOPS, IPV6_TCLASS},
  };
  for (const auto& row : rows) {
    int fd = socket(row.domain, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int value = 0;
    socklen_t length = sizeof value;
    // With multicast false, only the unicast value is checked.
    ASSERT_TRUE(socket_set_hop_limit(fd, row.family, 9, false));
    getsockopt(fd, row.level, row.unicast, &value, &length);
    EXPECT_EQ(value, 9) << row.domain;
    // With multicast true, the unicast and multicast limits both read back as 3.
    ASSERT_TRUE(socket_set_hop_limit(fd, row.family, 3, true));
    length = sizeof value;
    getsockopt(fd, row.level, row.unicast, &value, &length);
    EXPECT_EQ(value, 3) << row.domain;
    uint8_t small = 0;
    value = 0;
    length = sizeof value;
    // IP_MULTICAST_TTL reads back as one byte
    if (row.domain == AF_INET) {
      length = sizeof small;
      getsockopt(fd, row.level, row.multicast, &small, &length);
      value = small;
    } else {
      getsockopt(fd, row.level, row.multicast, &value, &length);
    }
    EXPECT_EQ(value, 3) << row.domain;
    ASSERT_TRUE(socket_set_traffic_class(fd, row.family, 0xA0));
    length = sizeof value;
    getsockopt(fd, row.level, row.traffic, &value, &length);
    // Only the upper six bits are compared, because the low two bits of TOS/TCLASS carry ECN.
    EXPECT_EQ(value & 0xFC, 0xA0) << row.domain;
    close(fd);
  }
}

TEST(SocketStartup, SigpipeIsIgnored) {
  socket_ignore_sigpipe();
  struct sigaction current{};
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  // A write to a pipe without a reader now fails instead of ending the process.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  // With SIGPIPE ignored, a write to a pipe with no reader returns -1 with EPIPE.
  EXPECT_EQ(write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);
}

} // namespace
