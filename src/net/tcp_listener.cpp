#include "net/tcp_listener.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/list.h"
#include "core/memory.h"
#include "net/socket.h"

namespace {

// The accept thread's state; entry i of the poll array (i >= 1) belongs to the
// i-th listener of the list. Listeners are never removed.
socket_poll_set service;
socket_added_list<tcp_listener> added;
tcp_listener* listeners = nullptr;

constexpr int poll_timeout_ms = 100;

void adopt_added() {
  std::lock_guard guard(added.lock);
  if (!added.first) return;
  if (!socket_poll_set_reserve(&service, uint32_t(list_count(added.first)))) return;
  tcp_listener** tail = &listeners;
  while (*tail) tail = &(*tail)->next;
  while (tcp_listener* listener = list_pop_front(&added.first)) {
    socket_poll_set_append(&service, listener->descriptor, POLLIN);
    *tail = listener;
    tail = &listener->next;
  }
}

void deliver_accept(void* argument) {
  auto* listener = static_cast<tcp_listener*>(argument);
  listener->on_accept(listener->context, listener);
}

// Accept one connection. Only unicast peers reach the owner; anything else
// (multicast, broadcast, 0.x, reserved) is closed at once. Returns false when
// the process or system is out of descriptors or memory.
bool accept_one(tcp_listener* listener) {
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  int fd = accept4(listener->descriptor, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
  // The peer is read here once: the connection keeps it for its owner.
  uint32_t scope = 0;
  address from = socket_address_read(reinterpret_cast<sockaddr*>(&peer), nullptr, &scope);
  if (!socket_peer_acceptable(from) || !socket_set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1)) {
    close(fd);
    return true;
  }
  listener->accepted = fd;
  listener->accepted_peer = from;
  listener->accepted_scope = scope;
  world_run(deliver_accept, listener);
  // The offer ends with the callback: a socket the owner left alone is refused.
  if (listener->accepted >= 0) {
    close(listener->accepted);
    listener->accepted = -1;
  }
  return true;
}

void accept_thread(void*) {
  for (;;) {
    adopt_added();
    if (poll(service.polls, service.count, poll_timeout_ms) < 0)
      for (uint32_t i = 0; i < service.count; i++) service.polls[i].revents = 0;
    if (service.polls[0].revents & POLLIN) socket_drain(&service);
    uint32_t index = 1;
    bool starved = false;
    for (tcp_listener* listener = listeners; listener; listener = listener->next, index++) {
      if (service.polls[index].revents & POLLIN) starved = !accept_one(listener) || starved;
      service.polls[index].revents = 0;
    }
    // Without descriptors the waiting connection stays readable: pause for a
    // poll period instead of spinning until one is closed.
    if (starved) sleep_ms(poll_timeout_ms);
  }
}

} // namespace

bool tcp_listener_service_init() { return socket_poll_set_init(&service, socket_type::tcp_poll_array); }

bool tcp_listener_service_start() { return thread_start(accept_thread, nullptr); }

tcp_listener* tcp_listener_create(uint32_t family) {
  bool ipv6 = family == socket_family_ipv6;
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  if (!socket_set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
      (ipv6 && !socket_set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))) {
    close(fd);
    return nullptr;
  }
  auto* listener = tracked_new<tcp_listener>(pkg::infra, socket_type::tcp_listener);
  if (!listener) {
    close(fd);
    return nullptr;
  }
  listener->family = ipv6 ? socket_family_ipv6 : socket_family_ipv4;
  listener->descriptor = fd;
  listener->accepted = -1;
  return listener;
}

uint8_t tcp_listener_listen(tcp_listener* listener, uint16_t port, tcp_accept_callback accept, void* context) {
  sockaddr_storage local;
  socklen_t length = socket_address_make(&local, listener->family, address_none, port, 0);
  if (service.wake_write < 0 || bind(listener->descriptor, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      listen(listener->descriptor, tcp_listen_backlog) != 0)
    return tcp_listen_failed;
  listener->on_accept = accept;
  listener->context = context;
  listener->serving = 1;
  {
    std::lock_guard guard(added.lock);
    list_append(&added.first, listener);
  }
  socket_wake(&service);
  return tcp_listen_ok;
}

bool tcp_listener_destroy(tcp_listener* listener) {
  if (listener->serving) return false;
  close(listener->descriptor);
  tracked_free(listener);
  return true;
}

uint16_t tcp_listener_port(tcp_listener* listener) {
  sockaddr_storage local;
  socklen_t length = sizeof local;
  if (getsockname(listener->descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  uint16_t port = 0;
  socket_address_read(reinterpret_cast<sockaddr*>(&local), &port, nullptr);
  return port;
}

bool tcp_listener_take(tcp_listener* listener, tcp_connection* connection, tcp_connected_callback connected,
                       tcp_data_callback data, tcp_closed_callback closed, void* context) {
  int fd = listener->accepted;
  listener->accepted = -1;
  if (fd < 0) return false;
  if (tcp_connection_attach(connection, fd, listener->family, listener->accepted_peer, listener->accepted_scope,
                            connected, data, closed, context))
    return true;
  close(fd);
  return false;
}

void tcp_listener_refuse(tcp_listener* listener) {
  if (listener->accepted >= 0) close(listener->accepted);
  listener->accepted = -1;
}
