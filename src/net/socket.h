// Socket layer, shared part: address conversions, the unicast peer test, and the
// wake-up pipe and poll array every socket service thread is built from.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>

#include "core/address.h"

// Address families of listeners, UDP sockets and connections (the family flag).
constexpr uint32_t socket_family_ipv4 = 0;
constexpr uint32_t socket_family_ipv6 = 1;

// Tracked-memory types of the socket layer (package 128).
namespace socket_type {
constexpr uint8_t udp_socket = 8;
constexpr uint8_t tcp_listener = 9;
constexpr uint8_t tcp_connection = 10;
constexpr uint8_t tcp_poll_array = 19;
constexpr uint8_t udp_poll_array = 20;
constexpr uint8_t scratch = 97;
}

// ---- start-up -----------------------------------------------------------------

// Create the wake-up pipes and poll arrays of the accept thread and the TCP
// connection thread, and ignore SIGPIPE for the whole process (sendfile has no
// flag to suppress it). Once, at start, before any connection or listener is
// made. False when a pipe or array could not be had.
[[nodiscard]] bool sockets_init();
// Start the accept thread and the TCP connection thread. False when one of
// them could not be started.
[[nodiscard]] bool sockets_start();
// Ignore SIGPIPE process-wide: every send carries MSG_NOSIGNAL, but sendfile
// cannot. Idempotent; part of sockets_init and udp_init.
void socket_ignore_sigpipe();

// ---- addresses ------------------------------------------------------------------

// Fill `out` with the socket address of `a`, `port` and (IPv6) `scope` for a
// socket of the given family; returns its length. An IPv6 socket takes the
// 128 bits as they are; an IPv4 socket takes the IPv4 part (the zero value is
// 0.0.0.0).
socklen_t socket_address_make(sockaddr_storage* out, uint32_t family, address a, uint16_t port, uint32_t scope);
// Address value of a socket address (IPv4 mapped), with its port and IPv6
// scope id (0 for IPv4) when the pointers are given. 0.0.0.0 and unknown
// families give the zero address.
address socket_address_read(const sockaddr* from, uint16_t* port, uint32_t* scope);
// True for a peer the daemon talks to: IPv4 with a first octet of 1 to 223, or
// IPv6 global unicast (2000::/3), unique local (fc00::/7), link-local
// (fe80::/10) or ::1. Multicast, broadcast, 0.x and reserved sources are not.
bool socket_peer_acceptable(address a);

// ---- socket options ------------------------------------------------------------

// Hop limit for unicast (IP_TTL or IPV6_UNICAST_HOPS) and, when `multicast`,
// also for multicast (IP_MULTICAST_TTL or IPV6_MULTICAST_HOPS). True when set.
bool socket_set_hop_limit(int descriptor, uint32_t family, uint8_t hops, bool multicast);
// IP type of service (IP_TOS) or IPv6 traffic class (IPV6_TCLASS). True when set.
bool socket_set_traffic_class(int descriptor, uint32_t family, uint8_t value);
// Integer socket option; true when set.
bool socket_set_int(int descriptor, int level, int name, int value);

// ---- service threads -----------------------------------------------------------

// One service thread's poll set: entry 0 polls the read end of its wake-up
// pipe, the other entries its sockets in the order of its list. The array is
// owned by the thread alone once it runs; the pipe's write end may be written
// by any thread.
struct socket_poll_set {
  int wake_read = -1;
  int wake_write = -1;
  pollfd* polls = nullptr;   // tracked, package 128, the set's type
  uint32_t count = 0;        // entries in use, entry 0 included
  uint32_t capacity = 0;     // entries allocated
  uint8_t type = 0;          // tracked-memory type of the array
};

// Make both ends of the pipe (non-blocking) and an array holding entry 0.
// False on failure, with nothing left open.
bool socket_poll_set_init(socket_poll_set* set, uint8_t type);
// Room for `extra` more entries (tracked reallocation). False when the array
// could not grow; the old array stays as it was.
bool socket_poll_set_reserve(socket_poll_set* set, uint32_t extra);
// Append an entry; room must have been reserved.
void socket_poll_set_append(socket_poll_set* set, int descriptor, short events);
// Remove entry `index` (> 0), moving the later entries down one place.
void socket_poll_set_remove(socket_poll_set* set, uint32_t index);
// Wake the thread: one byte into the pipe. Any thread; a full pipe is already
// a pending wake-up.
void socket_wake(socket_poll_set* set);
// Read what the pipe holds, up to 32 bytes per call. The set's thread only.
void socket_drain(socket_poll_set* set);

// The sockets handed to a service thread and not yet in its poll array, with
// the mutex that guards them. The thread moves them into its own list at the
// top of each turn. The world lock is never taken while the mutex is held.
template <class T>
struct socket_added_list {
  std::mutex lock;
  T* first = nullptr;
};
