// UDP sockets for discovery, served by the UDP receive thread, which screens
// each datagram's source and hands it to the owner under the world lock.
#pragma once
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"

struct local_address;

// receive(context, source, source port, scope id, datagram): scope id is the
// IPv6 scope (interface index) of a link-local source, otherwise 0; a zero
// source means the sender had no address yet. The buffer (content = the
// datagram, cursor at its start) is freed when the callback returns.
using udp_receive_callback = void (*)(void* context, address source, uint16_t port, uint32_t scope, buffer* datagram);

// Results of udp_socket_bind.
constexpr uint8_t udp_bind_ok = 0;
constexpr uint8_t udp_bind_failed = 254;
// Largest datagram read; longer ones arrive cut and are dropped.
constexpr uint32_t udp_receive_size = 1460;
constexpr int udp_send_buffer = 131072;

// One socket (tracked, package 128, type 8). Sockets live until the process
// ends. Everything but the receive thread's list link is used under the world lock.
struct udp_socket {
  udp_socket* next;            // the receive thread's list
  int descriptor;
  uint16_t port;               // bound port
  uint32_t family;             // 0 IPv4, 1 IPv6
  uint8_t hop_limit;           // current hop limit, 0 until first set
  uint8_t traffic_class;       // current traffic class
  uint32_t receive_size;       // largest datagram read
  udp_receive_callback on_receive;
  void* context;
  // Linux stand-in for sending limited broadcasts through one interface:
  uint32_t bound_interface;    // interface of the bound local address record, 0 without one
  address bound_address;       // that record's address
  uint8_t all_ones_broadcast;  // IPv4 sends go to 255.255.255.255 through bound_interface
  uint8_t serving;             // handed to the receive thread by a successful bind
};

// New socket of the family (0 IPv4, 1 IPv6): non-blocking, SO_SNDBUF 131072,
// SO_REUSEADDR and SO_REUSEPORT, IPV6_V6ONLY for IPv6, and the arrival
// information of each datagram asked for. nullptr on failure.
udp_socket* udp_socket_create(uint32_t family);
// Bind to the record's address (its interface as the scope of an IPv6
// link-local address), or to the wildcard address without a record, and
// `port` (0: the system chooses, and the chosen port is read back). With a
// record the outgoing multicast interface follows it. The socket then goes to
// the receive thread. Returns 0, or 254 when bind failed. Under the world lock.
uint8_t udp_socket_bind(udp_socket* socket, const local_address* record, uint16_t port, udp_receive_callback receive,
                        void* context);
// Send the buffer's content (begin to end) as one datagram to `destination`,
// `port` and `scope` with the hop limit (unicast and multicast) and traffic
// class, setting each option only when it changes. Returns 0 when the whole
// datagram went out, else the error number. Under the world lock.
int udp_socket_send(udp_socket* socket, address destination, uint16_t port, uint32_t scope, uint8_t hops,
                    uint8_t traffic_class, const buffer* datagram);
// Close and free a socket that never reached the receive thread (its bind
// failed or never happened), so a failed set-up leaks no descriptor. False,
// and nothing done, for a bound socket: those live until the process ends.
// Under the world lock.
bool udp_socket_destroy(udp_socket* socket);
// SO_BROADCAST on. True when set.
bool udp_socket_enable_broadcast(udp_socket* socket);
// All-ones broadcast for an IPv4 socket bound to a local address record: while
// on, every datagram is sent to 255.255.255.255 out of that record's interface
// whatever destination is given (the directed broadcast address, as a rule).
// Needs broadcast enabled. False for sockets not bound to a record.
bool udp_socket_set_all_ones_broadcast(udp_socket* socket, bool on);

// Create the receive thread's pipe and poll array, and ignore SIGPIPE. Once,
// at start. False on failure.
[[nodiscard]] bool udp_init();
// Start the receive thread. False when it could not be started.
[[nodiscard]] bool udp_start();
