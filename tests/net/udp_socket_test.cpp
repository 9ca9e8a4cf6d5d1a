/*
 * Tests the UDP socket wrapper against the live Linux network stack. Sockets are set up with
 * udp_socket_create and then udp_socket_bind, and each received datagram reaches on_receive, which
 * appends it to the Receiver passed as the bind context. Traffic comes from three sources: the
 * wrapper's own send, plain kernel sockets, or hand-built IPv4 packets from ip_packet written to
 * raw sockets. Tests then call pump to wait up to 3000 ms for delivery. Veth pairs built with the
 * ip helper give the link-local and broadcast cases a real second interface.
 */
#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "net/local_address.h"
#include "net_test_support.h"
#include "../support/address_text.h"

namespace {

using net_test::pump;
using test_support::parse_address;

// One delivery as on_receive saw it: the sender's address and port, the scope index, and a copy of
// the payload. The scope is 0 for loopback senders and the receiving interface index for a
// link-local one.
struct datagram {
  address source;
  uint16_t port;
  uint32_t scope;
  std::string bytes;
};

// Receivers outlive their tests: sockets are never closed, and a datagram that
// arrives late must not reach a destroyed owner.
struct Receiver {
  // Deliveries in arrival order; tests read got[0] as the first one.
  std::vector<datagram> got;
  // Linear scan for an exact payload match, ignoring order and other deliveries. This lets a test
  // wait for one expected payload while unrelated datagrams also arrive.
  bool has(const std::string& bytes) const {
    for (const auto& d : got)
      if (d.bytes == bytes) return true;
    return false;
  }
};

// Receive callback registered at bind, with the Receiver as context. It checks that the world lock
// is held on every delivery. It copies only the bytes from the buffer cursor to its end.
void on_receive(void* context, address source, uint16_t port, uint32_t scope, buffer* bytes) {
  EXPECT_TRUE(world_lock_held());
  static_cast<Receiver*>(context)->got.push_back(
      {source, port, scope, std::string(reinterpret_cast<char*>(buffer_cursor(bytes)), buffer_remaining(bytes))});
}

// Returns a buffer holding exactly text, owned by the caller, who releases it with buffer_free.
buffer* text_buffer(const std::string& text) {
  buffer* b = buffer_create_size(text.size());
  memcpy(buffer_begin(b), text.data(), text.size());
  return b;
}

// A socket bound to the wildcard address and a system-chosen port.
udp_socket* bound(uint32_t family, Receiver* receiver) {
  udp_socket* socket = udp_socket_create(family);
  // A helper that returns a value cannot use ASSERT, so failure is recorded and null returned for
  // the caller's ASSERT_NE to stop on.
  EXPECT_NE(socket, nullptr);
  if (!socket) return nullptr;
  // A null local address with port 0 asks for the wildcard address and a kernel-chosen port, which
  // the wrapper stores in socket->port.
  EXPECT_EQ(udp_socket_bind(socket, nullptr, 0, on_receive, receiver), udp_bind_ok);
  return socket;
}

// Plain IPv4 socket sending `text` to 127.0.0.1:port.
void send_plain(uint16_t port, const std::string& text) {
  // A separate, unbound socket gets its own ephemeral source port, distinct from the socket under
  // test.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// Internet checksum. Bytes are summed as big-endian 16-bit words, carries are folded back until
// none remain, and the result is complemented. For example, a sum of 0x12345 folds to 0x2346.
uint16_t checksum(const uint8_t* bytes, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 header and UDP datagram (no UDP checksum) from `source` to
// `destination`, as a raw packet.
std::vector<uint8_t> ip_packet(uint32_t source, uint32_t destination, uint16_t port, const std::string& text) {
  // 28 bytes are the 20-byte IPv4 header without options plus the 8-byte UDP header. Zero-filling
  // leaves identification, fragment fields, both checksum slots and the UDP checksum at zero.
  std::vector<uint8_t> packet(28 + text.size());
  uint8_t* p = packet.data();
  // Version 4 in the high nibble, and a header length of 5 32-bit words.
  p[0] = 0x45;
  // Total length is big-endian; a 12-byte text gives 40, written as 0x00 0x28.
  p[2] = uint8_t(packet.size() >> 8);
  p[3] = uint8_t(packet.size());
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  // Most significant byte first, matching the network order the header needs.
  for (int i = 0; i < 4; i++) {
    p[12 + i] = uint8_t(source >> (24 - 8 * i));
    p[16 + i] = uint8_t(destination >> (24 - 8 * i));
  }
  // Computed while bytes 10 and 11 are still zero, as the header checksum requires.
  uint16_t sum = checksum(p, 20);
  p[10] = uint8_t(sum >> 8);
  p[11] = uint8_t(sum);
  p[20] = 0x30;  // source port 12345
  p[21] = 0x39;
  p[22] = uint8_t(port >> 8);
  p[23] = uint8_t(port);
  // UDP length counts its 8-byte header plus the payload. The UDP checksum stays zero, which IPv4
  // treats as absent.
  p[24] = uint8_t((8 + text.size()) >> 8);
  p[25] = uint8_t(8 + text.size());
  memcpy(p + 28, text.data(), text.size());
  return packet;
}

struct UdpSocket : NetTest {};

// IPV6_V6ONLY keeps IPv4 traffic off the IPv6 socket, so each family needs its own socket. The
// 1460 receive size is the limit the drop test probes later.
TEST_F(UdpSocket, CreateSetsTheSocketUp) {
  struct {
    uint32_t family;
    int domain;
  } const rows[] = {{socket_family_ipv4, AF_INET}, {socket_family_ipv6, AF_INET6}};
  for (const auto& row : rows) {
    udp_socket* socket = udp_socket_create(row.family);
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(tracked_is_valid(socket));
    EXPECT_EQ(socket->family, row.family);
    EXPECT_EQ(socket->receive_size, 1460u);
    int fd = socket->descriptor;
    int value = 0;
    // length is not reset between reads; each option read here is int-sized, so the kernel writes
    // back the same size.
    socklen_t length = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length);
    EXPECT_EQ(value, row.domain);
    for (int option : {SO_REUSEADDR, SO_REUSEPORT}) {
      getsockopt(fd, SOL_SOCKET, option, &value, &length);
      EXPECT_NE(value, 0) << option;
    }
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length);
    EXPECT_GE(value, 131072);  // the kernel doubles what it is given
    if (row.domain == AF_INET6) {
      getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, &length);
      EXPECT_NE(value, 0);
    }
    // Non-blocking mode is a file status flag, not a socket option, so it is read with fcntl.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(udp_socket_enable_broadcast(socket));
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &length);
    EXPECT_NE(value, 0);
  }
}

// Compared with getsockname so the recorded port must be the kernel's actual choice, not just
// nonzero.
TEST_F(UdpSocket, BindWithPortZeroRecordsTheChosenPort) {
  for (uint32_t family : {socket_family_ipv4, socket_family_ipv6}) {
    // Never freed: the bound socket stays open and may still deliver to this receiver after the
    // test ends.
    Receiver& receiver = *new Receiver;
    udp_socket* socket = bound(family, &receiver);
    ASSERT_NE(socket, nullptr);
    sockaddr_storage local;
    socklen_t length = sizeof local;
    getsockname(socket->descriptor, reinterpret_cast<sockaddr*>(&local), &length);
    uint16_t port = 0;
    socket_address_read(reinterpret_cast<sockaddr*>(&local), &port, nullptr);
    EXPECT_NE(socket->port, 0);
    EXPECT_EQ(socket->port, port);
  }
}

TEST_F(UdpSocket, BindToAnAddressTheHostLacksFails) {
  local_address stranger{};
  stranger.ip = parse_address("192.0.2.99");
  stranger.mask = address_from_ipv4(0xFFFFFF00);
  stranger.interface_index = 1;
  uint64_t blocks = memory_block_count();
  udp_socket* socket = udp_socket_create(socket_family_ipv4);
  ASSERT_NE(socket, nullptr);
  int fd = socket->descriptor;
  Receiver receiver;  // the socket never reaches the receive thread
  EXPECT_EQ(udp_socket_bind(socket, &stranger, 0, on_receive, &receiver), udp_bind_failed);
  // The failed socket can be given back: descriptor closed, record freed.
  EXPECT_TRUE(udp_socket_destroy(socket));
  // F_GETFD returns -1 once the descriptor number is no longer open.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(memory_block_count(), blocks);
}

// Destroy returns false for a bound socket and leaves it open and still receiving. This contrasts
// with the failed-bind socket above, which destroy accepts.
TEST_F(UdpSocket, BoundSocketsAreNotDestroyed) {
  Receiver& receiver = *new Receiver;
  udp_socket* socket = bound(socket_family_ipv4, &receiver);
  ASSERT_NE(socket, nullptr);
  EXPECT_FALSE(udp_socket_destroy(socket));
  EXPECT_NE(fcntl(socket->descriptor, F_GETFD), -1);
  send_plain(socket->port, "still here");
  EXPECT_TRUE(pump([&] { return receiver.has("still here"); }, 3000));
}

TEST_F(UdpSocket, DatagramsGoBothWaysWithSourceAndPort) {
  struct {
    uint32_t family;
    const char* ip;
  } const rows[] = {{socket_family_ipv4, "127.0.0.1"}, {socket_family_ipv6, "::1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    Receiver& a_got = *new Receiver;
    Receiver& b_got = *new Receiver;
    udp_socket* a = bound(row.family, &a_got);
    udp_socket* b = bound(row.family, &b_got);
    ASSERT_TRUE(a && b);
    buffer* hello = text_buffer("hello");
    buffer_cursor_to_end(hello);  // the whole content goes, wherever the cursor is
    // Arguments as used throughout this file are destination, port, scope, hop limit, traffic
    // class and buffer; 0 means sent.
    EXPECT_EQ(udp_socket_send(b, parse_address(row.ip), a->port, 0, 64, 0, hello), 0);
    ASSERT_TRUE(pump([&] { return !a_got.got.empty(); }, 3000));
    EXPECT_EQ(a_got.got[0].bytes, "hello");
    EXPECT_TRUE(address_equal(a_got.got[0].source, parse_address(row.ip)));
    EXPECT_EQ(a_got.got[0].port, b->port);
    // Loopback senders carry no scope.
    EXPECT_EQ(a_got.got[0].scope, 0u);
    // and back to the source it came from
    EXPECT_EQ(udp_socket_send(a, a_got.got[0].source, a_got.got[0].port, 0, 64, 0, hello), 0);
    EXPECT_TRUE(pump([&] { return b_got.has("hello"); }, 3000));
    // a destination of the other family is refused
    address other_family = parse_address(row.family == socket_family_ipv4 ? "::1" : "127.0.0.1");
    EXPECT_NE(udp_socket_send(a, other_family, b->port, 0, 64, 0, hello), 0);
    // The same buffer went out twice, so send leaves it with the caller, who frees it here.
    buffer_free(hello);
  }
}

// The first send sets hop limit 3 and class 0xA0. Masking with 0xFC compares only the upper six
// bits of the class byte.
TEST_F(UdpSocket, HopLimitAndTrafficClassAreSetWhenTheyChange) {
  struct {
    uint32_t family;
    const char* ip;
    int level;
    int hops;
    int multicast_hops;
    int traffic;
  } const rows[] = {
      {socket_family_ipv4, "127.0.0.1", IPPROTO_IP, IP_TTL, IP_MULTICAST_TTL, IP_TOS},
      {socket_family_ipv6, "::1", IPPROTO_IPV6, IPV6_UNICAST_HOPS, IPV6_MULTICAST_HOPS, IPV6_TCLASS},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    Receiver& receiver = *new Receiver;
    udp_socket* socket = bound(row.family, &receiver);
    ASSERT_NE(socket, nullptr);
    buffer* bytes = text_buffer("x");
    auto option = [&](int name) {
      int value = 0;
      uint8_t small = 0;
      socklen_t length = sizeof value;
      // This option is read into a single byte with a one-byte length; every other option here is
      // read as an int.
      if (name == IP_MULTICAST_TTL) {
        length = sizeof small;
        getsockopt(socket->descriptor, row.level, name, &small, &length);
        return int(small);
      }
      getsockopt(socket->descriptor, row.level, name, &value, &length);
      return value;
    };
    EXPECT_EQ(udp_socket_send(socket, parse_address(row.ip), socket->port, 0, 3, 0xA0, bytes), 0);
    EXPECT_EQ(option(row.hops), 3);
    EXPECT_EQ(option(row.multicast_hops), 3);
    EXPECT_EQ(option(row.traffic) & 0xFC, 0xA0);
    // Unchanged values are not set again: a value changed behind the socket's
    // back stays.
    socket_set_int(socket->descriptor, row.level, row.hops, 9);
    EXPECT_EQ(udp_socket_send(socket, parse_address(row.ip), socket->port, 0, 3, 0xA0, bytes), 0);
    EXPECT_EQ(option(row.hops), 9);
    // Hop limit 64 and class 0 differ from the remembered 3 and 0xA0, so all three options are
    // written again, overwriting the 9.
    EXPECT_EQ(udp_socket_send(socket, parse_address(row.ip), socket->port, 0, 64, 0, bytes), 0);
    EXPECT_EQ(option(row.hops), 64);
    EXPECT_EQ(option(row.multicast_hops), 64);
    EXPECT_EQ(option(row.traffic), 0);
    buffer_free(bytes);
  }
}

TEST_F(UdpSocket, DatagramFromTheZeroAddressIsDelivered) {
  Receiver& receiver = *new Receiver;
  udp_socket* socket = bound(socket_family_ipv4, &receiver);
  ASSERT_NE(socket, nullptr);
  // A host without an address yet sends from 0.0.0.0 to the limited broadcast.
  int raw = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  // Zero destination and source MACs; only the EtherType at bytes 12 and 13 is set, to 0x0800.
  std::vector<uint8_t> frame(14, 0);
  frame[12] = 0x08;  // IPv4
  std::vector<uint8_t> packet = ip_packet(0, 0xFFFFFFFF, socket->port, "from nowhere");
  frame.insert(frame.end(), packet.begin(), packet.end());
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_ifindex = int(net_test::interface_index("lo"));
  // Six zero address bytes, matching the zero MACs in the frame.
  link.sll_halen = 6;
  ASSERT_EQ(sendto(raw, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&link), sizeof link),
            ssize_t(frame.size()));
  close(raw);
  ASSERT_TRUE(pump([&] { return receiver.has("from nowhere"); }, 3000));
  // The zero source is kept rather than discarded, and the UDP source port 12345 written by
  // ip_packet arrives intact.
  EXPECT_TRUE(address_is_zero(receiver.got[0].source));
  EXPECT_EQ(receiver.got[0].port, 12345);
}

TEST_F(UdpSocket, DatagramsFromMulticastSourcesAndOverlongOnesAreDropped) {
  Receiver& receiver = *new Receiver;
  udp_socket* socket = bound(socket_family_ipv4, &receiver);
  ASSERT_NE(socket, nullptr);
  // IPPROTO_RAW implies IP_HDRINCL, so the hand-built header, forged source included, is sent as
  // written.
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct {
    uint32_t source;
    std::string text;
  } const rows[] = {
      {0xE0000001, "from 224.0.0.1"},
      {0xEFFFFFFA, "from 239.255.255.250"},
      {0xFFFFFFFF, "from 255.255.255.255"},
      {0xF0000001, "from 240.0.0.1"},
      {0x7F000001, std::string(1461, 'L')},  // longer than the receive size
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> packet = ip_packet(row.source, 0x7F000001, socket->port, row.text);
    ASSERT_EQ(sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(packet.size()));
  }
  close(raw);
  // A datagram sent after them arrives after them: once it is here they
  // have all been through the receive thread.
  send_plain(socket->port, "control");
  ASSERT_TRUE(pump([&] { return receiver.has("control"); }, 3000));
  // One delivery only, the control datagram, means none of the five injected datagrams got
  // through.
  ASSERT_EQ(receiver.got.size(), 1u);
  EXPECT_TRUE(address_equal(receiver.got[0].source, parse_address("127.0.0.1")));
  // The largest datagram that fits is delivered whole.
  send_plain(socket->port, std::string(1460, 'F'));
  EXPECT_TRUE(pump([&] { return receiver.has(std::string(1460, 'F')); }, 3000));
}

TEST_F(UdpSocket, LinkLocalSourceCarriesItsInterface) {
  // With address generation off, each veth end carries only the link-local address added here.
  // nodad makes that address usable at once.
  for (const char* command : {"link add ua0 type veth peer name ua1", "link set ua0 addrgenmode none",
                              "link set ua1 addrgenmode none", "link set ua0 up", "link set ua1 up",
                              "-6 addr add fe80::1/64 dev ua0 nodad", "-6 addr add fe80::2/64 dev ua1 nodad"})
    ASSERT_TRUE(net_test::ip(command)) << command;
  ASSERT_TRUE(net_test::wait_link("ua0", true));
  ASSERT_TRUE(net_test::wait_link("ua1", true));
  uint32_t ua0 = net_test::interface_index("ua0");
  uint32_t ua1 = net_test::interface_index("ua1");
  ASSERT_TRUE(net_test::wait_address(parse_address("fe80::1"), ua0));
  ASSERT_TRUE(net_test::wait_address(parse_address("fe80::2"), ua1));
  Receiver& receiver = *new Receiver;
  udp_socket* socket = bound(socket_family_ipv6, &receiver);
  ASSERT_NE(socket, nullptr);
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a;
  // The sender is pinned to fe80::2 on ua1, so its packet crosses the pair and reaches ua0 with a
  // link-local source.
  socklen_t length = socket_address_make(&a, socket_family_ipv6, parse_address("fe80::2"), 0, ua1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
  length = socket_address_make(&a, socket_family_ipv6, parse_address("fe80::1"), socket->port, ua0);
  ASSERT_EQ(sendto(fd, "ll", 2, 0, reinterpret_cast<sockaddr*>(&a), length), 2);
  close(fd);
  ASSERT_TRUE(pump([&] { return receiver.has("ll"); }, 3000));
  EXPECT_TRUE(address_equal(receiver.got[0].source, parse_address("fe80::2")));
  // The scope reported is the receiving interface, ua0, which the reply below reuses.
  EXPECT_EQ(receiver.got[0].scope, ua0);
  // and the reply finds its way back through that scope
  int back = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  length = socket_address_make(&a, socket_family_ipv6, parse_address("fe80::2"), 0, ua1);
  ASSERT_EQ(bind(back, reinterpret_cast<sockaddr*>(&a), length), 0);
  getsockname(back, reinterpret_cast<sockaddr*>(&a), &length);
  uint16_t back_port = 0;
  socket_address_read(reinterpret_cast<sockaddr*>(&a), &back_port, nullptr);
  buffer* reply = text_buffer("reply");
  // The received source and scope are passed back unchanged. A link-local destination needs the
  // scope to pick the interface.
  EXPECT_EQ(udp_socket_send(socket, receiver.got[0].source, back_port, receiver.got[0].scope, 64, 0, reply), 0);
  char got[8] = {};
  timeval limit{3, 0};
  setsockopt(back, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // SO_RCVTIMEO bounds this recv to 3 seconds; the zero-filled 8-byte array leaves the 5 received
  // bytes terminated.
  EXPECT_EQ(recv(back, got, sizeof got, 0), 5);
  EXPECT_STREQ(got, "reply");
  buffer_free(reply);
  close(back);
  // Deleting one end of a veth pair removes both ends.
  net_test::ip("link del ua0");
}

// The destination address of a datagram received by a plain socket with
// IP_PKTINFO, or zero.
uint32_t receive_destination(int fd, std::string* text) {
  char bytes[64] = {};
  // Aligned for cmsghdr so the CMSG macros can read headers in place.
  alignas(cmsghdr) uint8_t control[128];
  iovec vector{bytes, sizeof bytes};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Reads one datagram of up to 64 bytes. It returns 0 on error or timeout, leaving text
  // untouched, and also returns 0 when no IP_PKTINFO control message came.
  ssize_t got = recvmsg(fd, &message, 0);
  if (got <= 0) return 0;
  *text = std::string(bytes, size_t(got));
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof info);
      // The datagram's destination address as received, converted to host order for comparison
      // with the row values.
      return ntohl(info.ipi_addr.s_addr);
    }
  }
  return 0;
}

TEST_F(UdpSocket, AllOnesBroadcastLeavesThroughTheBoundInterface) {
  for (const char* command : {"link add ub0 type veth peer name ub1", "link set ub0 addrgenmode none",
                              "link set ub1 addrgenmode none", "link set ub0 up", "link set ub1 up",
                              "addr add 192.168.77.1/24 dev ub0", "addr add 192.168.77.2/24 dev ub1"})
    ASSERT_TRUE(net_test::ip(command)) << command;
  // Both ends are ours: the far end must take packets from our own address.
  ASSERT_TRUE(net_test::sysctl("net/ipv4/conf/ub1/accept_local", "1"));
  ASSERT_TRUE(net_test::wait_link("ub0", true));
  local_addresses_refresh();
  local_address* record = nullptr;
  for (local_address* r = local_addresses_list(); r; r = r->next)
    if (address_equal(r->ip, parse_address("192.168.77.1"))) record = r;
  ASSERT_NE(record, nullptr);

  // A listener on the far end of the link only.
  int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socket_set_int(listener, SOL_SOCKET, SO_REUSEADDR, 1);
  socket_set_int(listener, IPPROTO_IP, IP_PKTINFO, 1);
  // Bound to ub1 so only packets that crossed the veth link count; the length 4 includes the
  // terminating zero.
  ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_BINDTODEVICE, "ub1", 4), 0);
  timeval limit{3, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_storage a;
  // address_none with port 0 binds the wildcard address on a kernel-chosen port, read back below.
  socklen_t length = socket_address_make(&a, socket_family_ipv4, address_none, 0, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), length), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  uint16_t port = 0;
  socket_address_read(reinterpret_cast<sockaddr*>(&a), &port, nullptr);

  Receiver& receiver = *new Receiver;
  udp_socket* unbound = udp_socket_create(socket_family_ipv4);
  // Refused on a socket that has not been bound.
  EXPECT_FALSE(udp_socket_set_all_ones_broadcast(unbound, true));
  udp_socket* socket = udp_socket_create(socket_family_ipv4);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(udp_socket_enable_broadcast(socket));
  ASSERT_EQ(udp_socket_bind(socket, record, 0, on_receive, &receiver), udp_bind_ok);
  // Binding to the record sets bound_interface from the record's interface.
  EXPECT_EQ(socket->bound_interface, net_test::interface_index("ub0"));

  struct {
    bool all_ones;
    uint32_t expected;
  } const rows[] = {{true, 0xFFFFFFFF}, {false, 0xC0A84DFF}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.all_ones);
    ASSERT_TRUE(udp_socket_set_all_ones_broadcast(socket, row.all_ones));
    buffer* bytes = text_buffer("discover");
    EXPECT_EQ(udp_socket_send(socket, parse_address("192.168.77.255"), port, 0, 3, 0, bytes), 0);
    std::string text;
    // Each row sends once and reads once, so a packet that went elsewhere shows up as 0 after the
    // 3-second timeout.
    EXPECT_EQ(receive_destination(listener, &text), row.expected);
    EXPECT_EQ(text, "discover");
    buffer_free(bytes);
  }
  close(listener);
  net_test::ip("link del ub0");
}

} // namespace
