#include "net/tcp_connection.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/list.h"
#include "core/memory.h"
#include "net/socket.h"

namespace {

// The connection thread's state. The list is the thread's alone; entry i of
// the poll array (i >= 1) belongs to the i-th connection of the list.
socket_poll_set service;
socket_added_list<tcp_connection> added;
tcp_connection* connections = nullptr;

std::atomic<uint64_t> turns{0};                // times the thread came out of poll
constexpr uint64_t allocation_retry_ms = 16;   // a short memory dearth stalls reading, it loses nothing

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

void free_connection(tcp_connection* connection) {
  if (connection->descriptor >= 0) close(connection->descriptor);
  buffer_free(connection->pending);
  tracked_free(connection->scratch);
  connection->~tcp_connection();
  tracked_free(connection);
}

// Send buffer, hop limit and traffic class on the connection's socket; a
// traffic class of 0 is the socket's own already. Under the connection's lock.
bool apply_options(tcp_connection* connection) {
  int fd = connection->descriptor;
  connection->options_set.store(1, std::memory_order_release);
  return socket_set_int(fd, SOL_SOCKET, SO_SNDBUF, int(connection->send_buffer)) &&
         socket_set_hop_limit(fd, connection->family, connection->hop_limit, false) &&
         (connection->traffic_class == 0 ||
          socket_set_traffic_class(fd, connection->family, connection->traffic_class));
}

// Before the first send of an accepted socket: its options, once.
void options_before_send(tcp_connection* connection) {
  if (connection->options_set.load(std::memory_order_acquire)) return;
  std::lock_guard guard(connection->lock);
  // an option the kernel refuses leaves its default
  if (!connection->options_set.load() && connection->descriptor >= 0) apply_options(connection);
}

// The connection, which has its socket, takes its callbacks and goes to the
// thread with a reference and a deadline for becoming writable.
void hand_to_thread(tcp_connection* connection, tcp_connected_callback connected, tcp_data_callback data,
                    tcp_closed_callback closed, void* context) {
  connection->on_connected = connected;
  connection->on_data = data;
  connection->on_closed = closed;
  connection->context = context;
  connection->references.fetch_add(1, std::memory_order_relaxed);
  connection->connect_deadline = clock_ms() + tcp_connect_timeout_ms;
  {
    std::lock_guard guard(added.lock);
    list_append(&added.first, connection);
  }
  socket_wake(&service);
}

void mark_closed(tcp_connection* connection) {
  std::lock_guard guard(connection->lock);
  connection->closed.store(1);
}

// ---- deliveries: run under the world lock, where close also runs, so the
// silenced test here cannot race with the owner.

void deliver_connected(void* argument) {
  auto* connection = static_cast<tcp_connection*>(argument);
  if (!connection->silenced.load() && connection->on_connected) connection->on_connected(connection->context);
}

struct data_delivery {
  tcp_connection* connection;
  buffer* bytes;
};

void deliver_data(void* argument) {
  auto* delivery = static_cast<data_delivery*>(argument);
  tcp_connection* connection = delivery->connection;
  if (!connection->silenced.load() && connection->on_data) connection->on_data(connection->context, delivery->bytes);
}

void deliver_closed(void* argument) {
  auto* connection = static_cast<tcp_connection*>(argument);
  if (connection->silenced.exchange(1)) return;
  connection->on_closed(connection->context);
}

// ---- the thread ------------------------------------------------------------------

// Move the added connections into the list and the poll array. When the array
// cannot grow they wait for the next turn.
void adopt_added() {
  std::lock_guard guard(added.lock);
  if (!added.first) return;
  if (!socket_poll_set_reserve(&service, uint32_t(list_count(added.first)))) return;
  tcp_connection** tail = &connections;
  while (*tail) tail = &(*tail)->next;
  while (tcp_connection* connection = list_pop_front(&added.first)) {
    // An accepted socket is writable at once; its request, when already
    // there, is read in the same turn.
    bool accepted = !address_is_zero(connection->peer) && !connection->read_deferred.load();
    socket_poll_set_append(&service, connection->descriptor, short(accepted ? POLLOUT | POLLIN : POLLOUT));
    *tail = connection;
    tail = &connection->next;
  }
}

// What the next poll waits for.
short interest(tcp_connection* connection) {
  if (connection->connect_deadline) return POLLOUT;
  short events = connection->read_deferred.load() ? 0 : POLLIN;
  std::lock_guard guard(connection->lock);
  if (connection->pending) events |= POLLOUT;
  return events;
}

// Send what is pending; a complete send of a closing connection closes it.
void send_pending(tcp_connection* connection) {
  std::lock_guard guard(connection->lock);
  buffer* pending = connection->pending;
  if (!pending) return;
  size_t left = buffer_remaining(pending);
  ssize_t sent = left ? send(connection->descriptor, buffer_cursor(pending), left, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
  if (sent > 0) {
    buffer_advance(pending, size_t(sent));
    left -= size_t(sent);
  } else if (sent < 0 && !would_block(errno)) {
    connection->error_seen = 1;
    return;
  }
  if (left) return;
  buffer_free(pending);
  connection->pending = nullptr;
  if (connection->close_after_send) connection->closed.store(1);
}

// Read what is waiting, at most the read size, and hand it to the owner.
void receive(tcp_connection* connection) {
  int waiting = 0;
  if (ioctl(connection->descriptor, FIONREAD, &waiting) != 0 || waiting <= 0) {
    mark_closed(connection);  // 0 bytes waiting on a readable socket: the peer closed
    return;
  }
  size_t size = size_t(waiting) < connection->read_size ? size_t(waiting) : connection->read_size;
  buffer* bytes;
  while (!(bytes = buffer_create_size(size))) sleep_ms(allocation_retry_ms);
  ssize_t got = recv(connection->descriptor, buffer_begin(bytes), size, MSG_DONTWAIT);
  if (got <= 0) {
    buffer_free(bytes);
    if (got < 0 && would_block(errno)) return;
    mark_closed(connection);
    return;
  }
  buffer_set_end(bytes, buffer_begin(bytes) + got);
  buffer_rewind(bytes);
  data_delivery delivery{connection, bytes};
  world_run(deliver_data, &delivery);
  buffer_free(bytes);
}

void io_step(tcp_connection* connection, short revents) {
  send_pending(connection);
  if (connection->closed.load()) return;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) connection->error_seen = 1;
  // The owner may have deferred reading since the poll was set up.
  if (revents & POLLIN) {
    if (!connection->read_deferred.load()) receive(connection);
  } else if (connection->error_seen) {
    mark_closed(connection);
  }
}

void serve(tcp_connection* connection, short revents) {
  if (!connection->connect_deadline) return io_step(connection, revents);
  // A refused connect reports writable together with the error: the error wins.
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return mark_closed(connection);
  if (revents & POLLOUT) {
    connection->connect_deadline = 0;
    world_run(deliver_connected, connection);
    if (!connection->closed.load()) io_step(connection, revents);
    return;
  }
  if (clock_ms() >= connection->connect_deadline) mark_closed(connection);
}

// A closed connection leaves the thread: the owner hears of it unless it
// closed it itself, the TCP session ends, and the thread's reference goes.
void drop(tcp_connection* connection) {
  if (!connection->on_closed) connection->silenced.store(1);
  else if (!connection->silenced.load()) world_run(deliver_closed, connection);
  // The descriptor stays valid until the last release, so an owner still
  // holding the connection never meets a reused descriptor number.
  shutdown(connection->descriptor, SHUT_RDWR);
  tcp_connection_release(connection);
}

void walk() {
  uint32_t index = 1;
  tcp_connection** link = &connections;
  while (tcp_connection* connection = *link) {
    if (!connection->closed.load()) serve(connection, service.polls[index].revents);
    if (connection->closed.load()) {
      socket_poll_set_remove(&service, index);
      *link = connection->next;
      connection->next = nullptr;
      drop(connection);
      continue;
    }
    service.polls[index].events = interest(connection);
    service.polls[index].revents = 0;
    link = &connection->next;
    index++;
  }
}

// Milliseconds until the earliest connect deadline, or -1 when no connection
// is connecting: the thread then sleeps until a socket or its pipe wakes it.
int poll_timeout() {
  uint64_t earliest = 0;
  for (tcp_connection* connection = connections; connection; connection = connection->next)
    if (connection->connect_deadline && (!earliest || connection->connect_deadline < earliest))
      earliest = connection->connect_deadline;
  if (!earliest) return -1;
  uint64_t now = clock_ms();
  if (earliest <= now) return 0;
  return earliest - now > uint64_t(INT_MAX) ? INT_MAX : int(earliest - now);
}

void connection_thread(void*) {
  for (;;) {
    adopt_added();
    int timeout = poll_timeout();
    if (poll(service.polls, service.count, timeout) < 0)
      for (uint32_t i = 0; i < service.count; i++) service.polls[i].revents = 0;
    turns.fetch_add(1, std::memory_order_relaxed);
    if (service.polls[0].revents & POLLIN) socket_drain(&service);
    walk();
  }
}

} // namespace

bool tcp_connection_service_init() { return socket_poll_set_init(&service, socket_type::tcp_poll_array); }

bool tcp_connection_service_start() { return thread_start(connection_thread, nullptr); }

uint64_t tcp_connection_service_turns() { return turns.load(std::memory_order_relaxed); }

tcp_connection* tcp_connection_create() {
  void* block = tracked_alloc(sizeof(tcp_connection), pkg::infra, socket_type::tcp_connection);
  if (!block) return nullptr;
  auto* connection = new (block) tcp_connection{};
  connection->references.store(1);
  connection->descriptor = -1;
  connection->hop_limit = tcp_hop_limit_default;
  connection->read_size = tcp_read_size_default;
  connection->send_buffer = tcp_send_buffer_default;
  return connection;
}

void tcp_connection_set_read_size(tcp_connection* connection, uint32_t bytes) {
  connection->read_size = bytes ? bytes : tcp_read_size_default;
}

// The option is recorded; a socket that has its options already gets it now.
// The lock orders this against the first send's options_before_send.
void tcp_connection_set_send_buffer(tcp_connection* connection, uint32_t bytes) {
  std::lock_guard guard(connection->lock);
  connection->send_buffer = bytes;
  if (connection->options_set.load() && connection->descriptor >= 0)
    socket_set_int(connection->descriptor, SOL_SOCKET, SO_SNDBUF, int(bytes));
}

void tcp_connection_set_hop_limit(tcp_connection* connection, uint8_t hops) {
  std::lock_guard guard(connection->lock);
  connection->hop_limit = hops;
  if (connection->options_set.load() && connection->descriptor >= 0)
    socket_set_hop_limit(connection->descriptor, connection->family, hops, false);
}

void tcp_connection_set_traffic_class(tcp_connection* connection, uint8_t value) {
  std::lock_guard guard(connection->lock);
  connection->traffic_class = value;
  if (connection->options_set.load() && connection->descriptor >= 0)
    socket_set_traffic_class(connection->descriptor, connection->family, value);
}

void tcp_connection_set_read_deferred(tcp_connection* connection, bool deferred) {
  connection->read_deferred.store(deferred ? 1 : 0);
  if (connection->descriptor >= 0) socket_wake(&service);
}

bool tcp_connection_connect(tcp_connection* connection, address ip, uint16_t port, uint32_t scope,
                            tcp_connected_callback connected, tcp_data_callback data, tcp_closed_callback closed,
                            void* context) {
  if (connection->descriptor >= 0 || service.wake_write < 0) return false;
  uint32_t family = address_is_ipv4(ip) || address_is_zero(ip) ? socket_family_ipv4 : socket_family_ipv6;
  int fd = socket(family == socket_family_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  IPPROTO_TCP);
  if (fd < 0) return false;
  connection->descriptor = fd;
  connection->family = family;
  sockaddr_storage peer;
  socklen_t length = socket_address_make(&peer, family, ip, port, scope);
  bool options;
  {
    std::lock_guard guard(connection->lock);
    options = socket_set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1) && apply_options(connection);
  }
  if (!options ||
      (connect(fd, reinterpret_cast<sockaddr*>(&peer), length) != 0 && errno != EINPROGRESS &&
       errno != EAGAIN && errno != EINTR)) {
    close(fd);
    connection->descriptor = -1;
    return false;
  }
  hand_to_thread(connection, connected, data, closed, context);
  return true;
}

bool tcp_connection_attach(tcp_connection* connection, int descriptor, uint32_t family, address peer, uint32_t scope,
                           tcp_connected_callback connected, tcp_data_callback data, tcp_closed_callback closed,
                           void* context) {
  if (connection->descriptor >= 0) return false;
  connection->descriptor = descriptor;
  connection->family = family;
  connection->peer = peer;
  connection->peer_scope = scope;
  hand_to_thread(connection, connected, data, closed, context);
  return true;
}

uint8_t tcp_connection_send(tcp_connection* connection, buffer* bytes) {
  if (connection->silenced.load() || connection->descriptor < 0) return tcp_send_failed;
  options_before_send(connection);
  {
    std::lock_guard guard(connection->lock);
    if (connection->closed.load()) return tcp_send_failed;
    if (connection->pending) return tcp_send_pending;
    size_t left = buffer_remaining(bytes);
    if (!left) return tcp_send_ok;
    ssize_t sent = send(connection->descriptor, buffer_cursor(bytes), left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (!would_block(errno)) return tcp_send_failed;
      sent = 0;
    }
    buffer_advance(bytes, size_t(sent));
    if (size_t(sent) == left) return tcp_send_ok;
    // Part of the stream is out already, so the rest cannot be dropped: without
    // memory for the record the connection is broken.
    buffer* rest = buffer_detach(bytes);
    if (!rest) return tcp_send_failed;
    connection->pending = rest;
  }
  socket_wake(&service);
  return tcp_send_ok;
}

uint8_t tcp_connection_send_state(tcp_connection* connection) {
  if (connection->silenced.load()) return tcp_send_failed;
  std::lock_guard guard(connection->lock);
  if (connection->closed.load()) return tcp_send_failed;
  return connection->pending ? tcp_send_pending : tcp_send_ok;
}

uint8_t tcp_connection_send_from_file(tcp_connection* connection, int file, size_t count, size_t* sent) {
  *sent = 0;
  uint8_t state = connection->descriptor < 0 ? tcp_send_failed : tcp_connection_send_state(connection);
  if (state != tcp_send_ok) return state;
  options_before_send(connection);
  if (connection->scratch_size < count) {
    tracked_free(connection->scratch);
    connection->scratch_size = 0;
    connection->scratch = static_cast<uint8_t*>(tracked_alloc_raw(count, pkg::infra, socket_type::scratch));
    if (!connection->scratch) return tcp_send_failed;
    connection->scratch_size = count;
  }
  // The disk is read without any lock: a slow disk must not stall the
  // connection thread, which takes the connection's lock every turn.
  ssize_t got;
  do got = read(file, connection->scratch, count);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return tcp_send_no_data;
  ssize_t out;
  {
    std::lock_guard guard(connection->lock);
    if (connection->pending || connection->closed.load()) {
      out = -1;
      errno = connection->pending ? EAGAIN : EPIPE;
    } else {
      out = send(connection->descriptor, connection->scratch, size_t(got), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  if (out < 0) {
    if (!would_block(errno) && errno != EINPROGRESS) return tcp_send_failed;
    out = 0;
  }
  if (out < got && lseek(file, -(got - out), SEEK_CUR) < 0) return tcp_send_failed;
  if (out == 0) return tcp_send_pending;
  *sent = size_t(out);
  return tcp_send_ok;
}

uint8_t tcp_connection_send_bytes(tcp_connection* connection, const uint8_t* bytes, size_t count, bool more,
                                  size_t* sent) {
  *sent = 0;
  if (connection->silenced.load() || connection->descriptor < 0) return tcp_send_failed;
  options_before_send(connection);
  ssize_t out;
  {
    std::lock_guard guard(connection->lock);
    if (connection->closed.load()) return tcp_send_failed;
    if (connection->pending) return tcp_send_pending;
    out = send(connection->descriptor, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
  }
  if (out < 0) return would_block(errno) ? tcp_send_pending : tcp_send_failed;
  *sent = size_t(out);
  return tcp_send_ok;
}

uint8_t tcp_connection_sendfile(tcp_connection* connection, int file, size_t count, size_t* sent) {
  *sent = 0;
  uint8_t state = connection->descriptor < 0 ? tcp_send_failed : tcp_connection_send_state(connection);
  if (state != tcp_send_ok) return state;
  options_before_send(connection);
  ssize_t out = sendfile(connection->descriptor, file, nullptr, count);
  if (out > 0) {
    *sent = size_t(out);
    return tcp_send_ok;
  }
  if (out == 0) return tcp_send_no_data;
  return would_block(errno) ? tcp_send_pending : tcp_send_failed;
}

void tcp_connection_close(tcp_connection* connection) {
  connection->silenced.store(1);
  {
    std::lock_guard guard(connection->lock);
    connection->close_after_send = 1;
    if (!connection->pending) connection->closed.store(1);
  }
  if (connection->descriptor >= 0) socket_wake(&service);
}

void tcp_connection_release(tcp_connection* connection) {
  if (connection->references.fetch_sub(1, std::memory_order_acq_rel) == 1) free_connection(connection);
}

namespace {

using name_function = int (*)(int, sockaddr*, socklen_t*);

uint32_t read_name(tcp_connection* connection, name_function function, address* out) {
  sockaddr_storage name;
  socklen_t length = sizeof name;
  *out = address_none;
  if (connection->descriptor < 0 || function(connection->descriptor, reinterpret_cast<sockaddr*>(&name), &length) != 0)
    return 0;
  uint32_t scope = 0;
  *out = socket_address_read(reinterpret_cast<sockaddr*>(&name), nullptr, &scope);
  return scope;
}

} // namespace

uint32_t tcp_connection_local_address(tcp_connection* connection, address* out) {
  return read_name(connection, getsockname, out);
}

uint32_t tcp_connection_peer_address(tcp_connection* connection, address* out) {
  if (!address_is_zero(connection->peer)) {
    *out = connection->peer;
    return connection->peer_scope;
  }
  return read_name(connection, getpeername, out);
}

// ---- the file sender's sink ---------------------------------------------------------

namespace {

file_sink_result sink_result(uint8_t code) {
  switch (code) {
  case tcp_send_ok: return file_sink_result::ok;
  case tcp_send_no_data: return file_sink_result::no_data;
  case tcp_send_pending: return file_sink_result::pending;
  default: return file_sink_result::failed;
  }
}

file_sink_result sink_state(void* peer) {
  return sink_result(tcp_connection_send_state(static_cast<tcp_connection*>(peer)));
}

file_sink_result sink_send(void* peer, int file, size_t count, size_t* sent, bool use_sendfile) {
  auto* connection = static_cast<tcp_connection*>(peer);
  return sink_result(use_sendfile ? tcp_connection_sendfile(connection, file, count, sent)
                                  : tcp_connection_send_from_file(connection, file, count, sent));
}

int sink_descriptor(void* peer) { return static_cast<tcp_connection*>(peer)->descriptor; }

void sink_hold(void* peer) { static_cast<tcp_connection*>(peer)->references.fetch_add(1); }

void sink_release(void* peer) { tcp_connection_release(static_cast<tcp_connection*>(peer)); }

file_sink_result sink_send_bytes(void* peer, const uint8_t* bytes, size_t count, bool more, size_t* sent) {
  return sink_result(tcp_connection_send_bytes(static_cast<tcp_connection*>(peer), bytes, count, more, sent));
}

void sink_push(void* peer) {
  socket_set_int(static_cast<tcp_connection*>(peer)->descriptor, IPPROTO_TCP, TCP_NODELAY, 1);
}

void sink_finish(void* peer) { shutdown(static_cast<tcp_connection*>(peer)->descriptor, SHUT_WR); }

} // namespace

const file_sink_calls tcp_connection_file_sink = {sink_state, sink_send, sink_descriptor, sink_hold,
                                                  sink_release, sink_send_bytes, sink_push, sink_finish};
