/*
 * Runs UDP sockets from one receive thread. Binding puts a socket on a locked pending list and
 * wakes the thread. The thread moves pending sockets into its own list and poll set, so each
 * socket keeps the poll index that follows entry 0. For a readable socket the thread reads one
 * datagram, filters its source and hands it to the socket's callback through world_run. Sends set
 * the hop limit and traffic class only when they change, and can pin an IPv4 all-ones broadcast to
 * the bound interface.
 */
#include "net/udp_socket.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/list.h"
#include "core/memory.h"
#include "net/local_address.h"
#include "net/socket.h"

namespace {

// The receive thread's state; entry i of the poll array (i >= 1) belongs to
// the i-th socket of the list. Sockets are never removed.
socket_poll_set service;
socket_added_list<udp_socket> added;
udp_socket* sockets = nullptr;

constexpr uint64_t allocation_retry_ms = 10;
constexpr size_t control_size = 128;  // room for one IP_PKTINFO or IPV6_PKTINFO message

void adopt_added() {
  std::lock_guard guard(added.lock);
  if (!added.first) return;
  // Room is reserved before anything is popped; if that fails the sockets stay pending and the
  // next loop retries.
  if (!socket_poll_set_reserve(&service, uint32_t(list_count(added.first)))) return;
  // New sockets go at the tail, so list order keeps matching poll-array order.
  udp_socket** tail = &sockets;
  while (*tail) tail = &(*tail)->next;
  while (udp_socket* socket = list_pop_front(&added.first)) {
    socket_poll_set_append(&service, socket->descriptor, POLLIN);
    *tail = socket;
    tail = &socket->next;
  }
}

// Built on the receive thread's stack for one callback.
struct datagram_delivery {
  udp_socket* socket;
  address source;
  uint16_t port;
  uint32_t scope;
  buffer* bytes;
};

void deliver_datagram(void* argument) {
  auto* delivery = static_cast<datagram_delivery*>(argument);
  udp_socket* socket = delivery->socket;
  // A socket without a callback drops its datagrams.
  if (socket->on_receive)
    socket->on_receive(socket->context, delivery->source, delivery->port, delivery->scope, delivery->bytes);
}

// The interface a datagram arrived on, from its IPV6_PKTINFO, 0 when absent.
uint32_t arrival_interface(msghdr* message) {
  for (cmsghdr* control = CMSG_FIRSTHDR(message); control; control = CMSG_NXTHDR(message, control)) {
    if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      memcpy(&info, CMSG_DATA(control), sizeof info);
      return info.ipi6_ifindex;
    }
  }
  return 0;
}

// Receive one datagram and offer it to the owner when its source may speak to us.
void receive_one(udp_socket* socket) {
  buffer* bytes;
  while (!(bytes = buffer_create_size(socket->receive_size))) sleep_ms(allocation_retry_ms);
  sockaddr_storage from;
  alignas(cmsghdr) uint8_t control[control_size];
  iovec vector{buffer_begin(bytes), socket->receive_size};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Non-blocking, so a readiness report with nothing to read returns instead of stalling the loop.
  ssize_t got = recvmsg(socket->descriptor, &message, MSG_DONTWAIT);
  // A datagram longer than the receive size arrives cut: it is dropped, not
  // offered half.
  if (got > 0 && !(message.msg_flags & MSG_TRUNC)) {
    uint16_t port = 0;
    uint32_t scope = 0;
    address source = socket_address_read(reinterpret_cast<sockaddr*>(&from), &port, &scope);
    // A zero source is offered, as is any source socket_peer_acceptable allows.
    if (address_is_zero(source) || socket_peer_acceptable(source)) {
      // A link-local source is meaningless without its interface.
      if (!scope && address_classify(source) == address_class::ipv6_link_local)
        scope = arrival_interface(&message);
      // The buffer's end marks the received length: a 300-byte datagram sets it to begin + 300.
      buffer_set_end(bytes, buffer_begin(bytes) + got);
      buffer_rewind(bytes);
      datagram_delivery delivery{socket, source, port, scope, bytes};
      world_run(deliver_datagram, &delivery);
    }
  }
  // Freed once world_run returns, for delivered and dropped datagrams alike, so a callback must
  // not keep the buffer.
  buffer_free(bytes);
}

void receive_thread(void*) {
  for (;;) {
    adopt_added();
    // Waits with no timeout; after a failed poll the revents are cleared so no stale readiness is
    // acted on.
    if (poll(service.polls, service.count, -1) < 0)
      for (uint32_t i = 0; i < service.count; i++) service.polls[i].revents = 0;
    // Entry 0 belongs to no socket; when readable it is drained by socket_drain.
    if (service.polls[0].revents & POLLIN) socket_drain(&service);
    uint32_t index = 1;
    for (udp_socket* socket = sockets; socket; socket = socket->next, index++) {
      if (service.polls[index].revents & POLLIN) receive_one(socket);
      // Cleared for every socket on each pass, so one readiness report leads to at most one
      // receive.
      service.polls[index].revents = 0;
    }
  }
}

} // namespace

bool udp_init() {
  socket_ignore_sigpipe();
  return socket_poll_set_init(&service, socket_type::udp_poll_array);
}

bool udp_start() { return thread_start(receive_thread, nullptr); }

udp_socket* udp_socket_create(uint32_t family) {
  bool ipv6 = family == socket_family_ipv6;
  // Non-blocking and close-on-exec from creation.
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return nullptr;
  bool ready = socket_set_int(fd, SOL_SOCKET, SO_SNDBUF, udp_send_buffer) &&
               socket_set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) && socket_set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1) &&
               (ipv6 ? socket_set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) &&
                           socket_set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
                     : socket_set_int(fd, IPPROTO_IP, IP_PKTINFO, 1));
  // If any option or the allocation fails, the descriptor is closed and nullptr returned.
  auto* socket = ready ? tracked_new<udp_socket>(pkg::infra, socket_type::udp_socket) : nullptr;
  if (!socket) {
    close(fd);
    return nullptr;
  }
  socket->descriptor = fd;
  socket->family = ipv6 ? socket_family_ipv6 : socket_family_ipv4;
  socket->receive_size = udp_receive_size;
  return socket;
}

uint8_t udp_socket_bind(udp_socket* socket, const local_address* record, uint16_t port, udp_receive_callback receive,
                        void* context) {
  // Without a wake descriptor the receive thread could not learn of a new socket, so binding fails
  // before anything changes.
  if (service.wake_write < 0) return udp_bind_failed;
  address ip = record ? local_address_address(record) : address_none;
  sockaddr_storage local;
  // A null record binds to address_none with scope 0.
  socklen_t length = socket_address_make(&local, socket->family, ip, port, record ? local_address_scope(record) : 0);
  if (bind(socket->descriptor, reinterpret_cast<sockaddr*>(&local), length) != 0) return udp_bind_failed;
  if (record) {
    socket->bound_interface = local_address_interface(record);
    socket->bound_address = ip;
    if (socket->family == socket_family_ipv6) {
      // Multicast leaves through the bound record's interface: IPv6 sets it by index, IPv4 by the
      // record's address.
      socket_set_int(socket->descriptor, IPPROTO_IPV6, IPV6_MULTICAST_IF, int(socket->bound_interface));
    } else {
      in_addr interface{htonl(address_ipv4(ip))};
      setsockopt(socket->descriptor, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    }
  }
  socket->port = port;
  // Port 0 lets the system choose, and getsockname reads the chosen port back into socket->port.
  if (!port) {
    length = sizeof local;
    if (getsockname(socket->descriptor, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      socket_address_read(reinterpret_cast<sockaddr*>(&local), &socket->port, nullptr);
  }
  socket->on_receive = receive;
  socket->context = context;
  // From here the socket belongs to the receive thread, and udp_socket_destroy refuses it.
  socket->serving = 1;
  {
    std::lock_guard guard(added.lock);
    list_append(&added.first, socket);
  }
  // Woken after the append, so the thread's adopt_added finds the socket.
  socket_wake(&service);
  return udp_bind_ok;
}

int udp_socket_send(udp_socket* socket, address destination, uint16_t port, uint32_t scope, uint8_t hops,
                    uint8_t traffic_class, const buffer* datagram) {
  int fd = socket->descriptor;
  // Set only when it differs from the cached value, and the cache updates only on success.
  if (hops != socket->hop_limit) {
    // A zero errno is replaced by EINVAL, so a failure is never reported as 0.
    if (!socket_set_hop_limit(fd, socket->family, hops, true)) return errno ? errno : EINVAL;
    socket->hop_limit = hops;
  }
  if (traffic_class != socket->traffic_class) {
    if (!socket_set_traffic_class(fd, socket->family, traffic_class)) return errno ? errno : EINVAL;
    socket->traffic_class = traffic_class;
  }
  bool all_ones = socket->all_ones_broadcast && socket->family == socket_family_ipv4;
  // Replaces the caller's destination with the all-ones address.
  if (all_ones) destination = address_from_ipv4(0xFFFFFFFF);
  // The destination must match the socket's family: IPv4 sockets take IPv4 or zero destinations,
  // while IPv6 sockets refuse both, so a zero destination on IPv6 gives EAFNOSUPPORT.
  if ((socket->family == socket_family_ipv4) != (address_is_ipv4(destination) || address_is_zero(destination)))
    return EAFNOSUPPORT;
  sockaddr_storage to;
  size_t length = buffer_length(datagram);
  iovec vector{buffer_begin(datagram), length};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = socket_address_make(&to, socket->family, destination, port, scope);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  // The interface and source of an all-ones broadcast are pinned, so it
  // leaves through the bound record's interface and no other.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (all_ones) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = int(socket->bound_interface);
    info.ipi_spec_dst.s_addr = htonl(address_ipv4(socket->bound_address));
    memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) return errno ? errno : EIO;
  // Returns 0 only when every byte went out; a partial send reports EMSGSIZE.
  return size_t(sent) == length ? 0 : EMSGSIZE;
}

bool udp_socket_destroy(udp_socket* socket) {
  // Bound sockets stay with the receive thread, so only sockets never bound can be destroyed.
  if (socket->serving) return false;
  close(socket->descriptor);
  tracked_free(socket);
  return true;
}

bool udp_socket_enable_broadcast(udp_socket* socket) {
  return socket_set_int(socket->descriptor, SOL_SOCKET, SO_BROADCAST, 1);
}

bool udp_socket_set_all_ones_broadcast(udp_socket* socket, bool on) {
  // Refused on IPv6 or without a bound interface, because sending pins the broadcast to
  // bound_interface and bound_address.
  if (on && (socket->family != socket_family_ipv4 || !socket->bound_interface)) return false;
  socket->all_ones_broadcast = on ? 1 : 0;
  return true;
}
