/*
 * Gathers what the TCP listener and connection services share: start-up, conversions between
 * address values and sockaddr structures, socket options chosen by family, and the poll set each
 * service thread runs on. A poll set is initialized once, grown with reserve before every append,
 * woken by a byte written into its pipe and emptied by socket_drain on its own thread.
 */
#include "net/socket.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/memory.h"
#include "net/tcp_connection.h"
#include "net/tcp_listener.h"

// ---- start-up -----------------------------------------------------------------

void socket_ignore_sigpipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

bool sockets_init() {
  socket_ignore_sigpipe();
  // Listener setup runs first; when it fails, && skips the connection service's setup.
  return tcp_listener_service_init() && tcp_connection_service_init();
}

bool sockets_start() {
  // The listener's start is taken first so the connection thread is started even when the
  // listener's fails.
  bool listening = tcp_listener_service_start();
  return tcp_connection_service_start() && listening;
}

// ---- addresses ------------------------------------------------------------------

socklen_t socket_address_make(sockaddr_storage* out, uint32_t family, address a, uint16_t port, uint32_t scope) {
  // Zeroing clears the fields not set below, such as sin_zero and the IPv6 flow info.
  memset(out, 0, sizeof *out);
  if (family == socket_family_ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address_to_bytes(a, v6->sin6_addr.s6_addr);
    v6->sin6_scope_id = scope;
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(address_ipv4(a));
  return sizeof *v4;
}

address socket_address_read(const sockaddr* from, uint16_t* port, uint32_t* scope) {
  if (port) *port = 0;
  if (scope) *scope = 0;
  if (from->sa_family == AF_INET) {
    sockaddr_in v4;
    // Copying into a local of the right type reads the fields without relying on the alignment of
    // `from`.
    memcpy(&v4, from, sizeof v4);
    if (port) *port = ntohs(v4.sin_port);
    // 0.0.0.0 is no address at all: the zero value, not a mapped one
    return v4.sin_addr.s_addr ? address_from_ipv4(ntohl(v4.sin_addr.s_addr)) : address_none;
  }
  if (from->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    memcpy(&v6, from, sizeof v6);
    if (port) *port = ntohs(v6.sin6_port);
    if (scope) *scope = v6.sin6_scope_id;
    return address_from_bytes(v6.sin6_addr.s6_addr);
  }
  return address_none;
}

bool socket_peer_acceptable(address a) { return address_class_is_unicast(address_classify(a)); }

// ---- socket options ------------------------------------------------------------

bool socket_set_int(int descriptor, int level, int name, int value) {
  return setsockopt(descriptor, level, name, &value, sizeof value) == 0;
}

bool socket_set_hop_limit(int descriptor, uint32_t family, uint8_t hops, bool multicast) {
  // When the unicast option fails, && leaves the multicast one untried.
  if (family == socket_family_ipv6)
    return socket_set_int(descriptor, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops) &&
           (!multicast || socket_set_int(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops));
  return socket_set_int(descriptor, IPPROTO_IP, IP_TTL, hops) &&
         (!multicast || socket_set_int(descriptor, IPPROTO_IP, IP_MULTICAST_TTL, hops));
}

bool socket_set_traffic_class(int descriptor, uint32_t family, uint8_t value) {
  if (family == socket_family_ipv6) return socket_set_int(descriptor, IPPROTO_IPV6, IPV6_TCLASS, value);
  return socket_set_int(descriptor, IPPROTO_IP, IP_TOS, value);
}

// ---- service threads -----------------------------------------------------------

bool socket_poll_set_init(socket_poll_set* set, uint8_t type) {
  // A set with its pipe already open counts as done, so a second init changes nothing.
  if (set->wake_read >= 0) return true;
  int ends[2];
  // Non-blocking ends let socket_wake return on a full pipe and socket_drain return on an empty
  // one.
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  auto* polls = static_cast<pollfd*>(tracked_alloc(sizeof(pollfd), pkg::infra, type));
  if (!polls) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  polls[0] = pollfd{ends[0], POLLIN, 0};
  set->polls = polls;
  set->count = 1;
  set->capacity = 1;
  set->type = type;
  set->wake_write = ends[1];
  set->wake_read = ends[0];
  return true;
}

bool socket_poll_set_reserve(socket_poll_set* set, uint32_t extra) {
  uint32_t needed = set->count + extra;
  if (needed <= set->capacity) return true;
  // Capacity at least doubles: capacity 4, count 4 and extra 1 give 8; extra 10 needs 14, more
  // than 8, so 14.
  uint32_t capacity = set->capacity * 2 > needed ? set->capacity * 2 : needed;
  void* grown = tracked_realloc(set->polls, sizeof(pollfd) * capacity, pkg::infra, set->type);
  if (!grown) return false;
  set->polls = static_cast<pollfd*>(grown);
  set->capacity = capacity;
  return true;
}

void socket_poll_set_append(socket_poll_set* set, int descriptor, short events) {
  set->polls[set->count++] = pollfd{descriptor, events, 0};
}

void socket_poll_set_remove(socket_poll_set* set, uint32_t index) {
  // Entries after index shift down: count 5 and index 2 move entries 3 and 4 into 2 and 3.
  memmove(&set->polls[index], &set->polls[index + 1], sizeof(pollfd) * (set->count - index - 1));
  set->count--;
}

void socket_wake(socket_poll_set* set) {
  uint8_t byte = 1;
  ssize_t written;
  // Only an interrupted write is retried; any other failure, such as a full pipe, is dropped.
  do written = write(set->wake_write, &byte, 1);
  while (written < 0 && errno == EINTR);
}

void socket_drain(socket_poll_set* set) {
  uint8_t bytes[32];
  ssize_t got;
  // Bytes beyond the 32 read leave the pipe readable, so the next poll returns at once and drains
  // again.
  do got = read(set->wake_read, bytes, sizeof bytes);
  while (got < 0 && errno == EINTR);
}
