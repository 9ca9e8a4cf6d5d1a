// HTTP server: the listening sockets on one port (IPv4 and IPv6), one parser per
// accepted connection, the 10-second deadline list, and the request takers a request is offered to.
#include "web/http_server.h"

#include <unistd.h>

#include <cstring>

#include "core/clock.h"
#include "core/memory.h"
#include "net/socket.h"
#include "net/url.h"

namespace {

struct method_entry {
  const char* name;
  uint32_t code;
};

constexpr method_entry methods[] = {
    {"GET", HTTP_METHOD_GET},
    {"HEAD", HTTP_METHOD_HEAD},
    {"POST", HTTP_METHOD_POST},
    {"SUBSCRIBE", HTTP_METHOD_SUBSCRIBE},
    {"UNSUBSCRIBE", HTTP_METHOD_UNSUBSCRIBE},
};

// ---- deadline list ------------------------------------------------------------------

void deadline_expired(void* argument);

// Arm the timer for the first entry, or leave it disarmed when nothing has a deadline.
void deadline_arm(http_server* server) {
  http_server_connection* first = server->connections.first;
  if (!first || first->deadline == http_server_no_deadline) {
    timer_cancel(&server->deadline_timer);
    return;
  }
  uint64_t now = clock_ms();
  uint64_t delay = first->deadline > now ? first->deadline - now : 0;
  timer_set(&server->deadline_timer, delay, deadline_expired, server);
}

// Insert after the last entry whose deadline is not later, so equal deadlines
// keep their arrival order. Walks from the back: new deadlines are the latest.
void deadline_insert(http_server* server, http_server_connection* connection) {
  http_server_connection* before = server->connections.last;
  while (before && before->deadline > connection->deadline) before = before->previous;
  if (!before) {
    dlist_push_front(&server->connections, connection);
    return;
  }
  connection->previous = before;
  connection->next = before->next;
  if (before->next) before->next->previous = connection;
  else server->connections.last = connection;
  before->next = connection;
}

// Free the server's side of a connection: out of the list, socket closed once
// its queued output is out, parser and record released.
void connection_free(http_server_connection* connection) {
  http_server* server = connection->server;
  bool was_first = server->connections.first == connection;
  dlist_unlink(&server->connections, connection);
  tcp_connection_close(connection->socket);
  tcp_connection_release(connection->socket);
  http_parser_release(connection->parser);
  tracked_free(connection);
  if (was_first) deadline_arm(server);
}

// The connection ends without its owner asking: the owner hears of it first.
void connection_end(http_server_connection* connection) {
  if (connection->on_closed) connection->on_closed(connection->owner);
  connection_free(connection);
}

void deadline_expired(void* argument) {
  auto* server = static_cast<http_server*>(argument);
  uint64_t now = clock_ms();
  // Each pass takes the first entry afresh: an owner's callback may close others.
  while (http_server_connection* first = server->connections.first) {
    if (first->deadline > now) break;
    connection_end(first);
  }
  deadline_arm(server);
}

// ---- socket and parser callbacks ------------------------------------------------------

void on_data(void* context, buffer* bytes) {
  auto* connection = static_cast<http_server_connection*>(context);
  // The feed may close the connection; nothing of it is touched afterwards.
  http_parser_feed(connection->parser, bytes);
}

void on_closed(void* context) { connection_end(static_cast<http_server_connection*>(context)); }

// Offer the path to each taker in turn.
int offer_path(http_server_connection* connection, buffer* data) {
  url target;
  if (!data || !url_parse_absolute_buffer(&target, data)) {
    http_server_connection_close(connection);
    return 1;
  }
  for (http_server_taker* taker = connection->server->takers; taker; taker = taker->next) {
    int answer = taker->callback(taker->user, connection, connection->method, target.path);
    // Taken: the connection may be closed already, so it is not touched again;
    // the parser notices a release by itself.
    if (answer == 1) return 0;
    if (answer == 2) break;
  }
  http_server_connection_close(connection);
  return 1;
}

// Elements up to the path, before any taker owns the request.
int on_element(void* user, http_element_kind kind, buffer* data) {
  auto* connection = static_cast<http_server_connection*>(user);
  switch (kind) {
  case HTTP_ELEMENT_METHOD:
    connection->method = http_method_code(buffer_cursor(data), buffer_remaining(data));
    if (connection->method) return 0;
    break;
  case HTTP_ELEMENT_PATH:
    return offer_path(connection, data);
  default:
    // No other element may come first (a status line, a parse error): the
    // connection ends without an answer.
    break;
  }
  http_server_connection_close(connection);
  return 1;
}

void on_accept(void* context, tcp_listener* listener) {
  auto* server = static_cast<http_server*>(context);
  auto* connection = tracked_new<http_server_connection>(pkg::infra, http_server_type::connection);
  tcp_connection* socket = connection ? tcp_connection_create() : nullptr;
  http_parser* parser = socket ? http_parser_create(on_element, connection) : nullptr;
  if (!parser) {
    if (socket) tcp_connection_release(socket);
    tracked_free(connection);
    tcp_listener_refuse(listener);
    return;
  }
  connection->socket = socket;
  connection->parser = parser;
  connection->server = server;
  if (!tcp_listener_take(listener, socket, nullptr, on_data, on_closed, connection)) {
    tcp_connection_release(socket);
    http_parser_release(parser);
    tracked_free(connection);
    return;
  }
  // Answers to the internet must die out within a few hops.
  address peer;
  tcp_connection_peer_address(socket, &peer);
  tcp_connection_set_hop_limit(socket, http_server_peer_is_public(peer) ? server->hop_limit_public
                                                                         : server->hop_limit_private);
  connection->deadline = clock_ms() + http_server_deadline_ms;
  deadline_insert(server, connection);
  if (server->connections.first == connection) deadline_arm(server);
}

// A listener of the family on the port, or nullptr. A socket that cannot be
// bound was never handed to the accept thread and is given back here.
tcp_listener* listen_on(http_server* server, uint32_t family, uint16_t port) {
  tcp_listener* listener = tcp_listener_create(family);
  if (!listener) return nullptr;
  if (tcp_listener_listen(listener, port, on_accept, server) == tcp_listen_ok) return listener;
  close(listener->descriptor);
  tracked_free(listener);
  return nullptr;
}

} // namespace

http_server* http_server_create(uint16_t port) {
  auto* server = tracked_new<http_server>(pkg::infra, http_server_type::server);
  if (!server) return nullptr;
  timer_init(&server->deadline_timer);
  server->hop_limit_private = http_server_hop_limit_default;
  server->hop_limit_public = http_server_hop_limit_default;
  server->listener_ipv4 = listen_on(server, socket_family_ipv4, port);
  if (server->listener_ipv4 && port == 0) port = tcp_listener_port(server->listener_ipv4);
  server->listener_ipv6 = listen_on(server, socket_family_ipv6, port);
  if (server->listener_ipv6 && port == 0) port = tcp_listener_port(server->listener_ipv6);
  if (server->listener_ipv4 || server->listener_ipv6) server->port = port;
  return server;
}

void http_server_set_hop_limits(http_server* server, uint8_t private_hops, uint8_t public_hops) {
  server->hop_limit_private = private_hops;
  server->hop_limit_public = public_hops;
}

uint16_t http_server_port(const http_server* server) { return server->port; }

bool http_server_add_taker(http_server* server, http_request_taker callback, void* user) {
  auto* taker = tracked_new<http_server_taker>(pkg::infra, http_server_type::taker);
  if (!taker) return false;
  taker->callback = callback;
  taker->user = user;
  list_append(&server->takers, taker);
  return true;
}

void http_server_connection_take(http_server_connection* connection, http_element_callback element, void* user,
                                 const http_header_entry* headers, void* header_context, void* owner,
                                 http_server_closed_callback closed) {
  connection->parser->callback = element;
  connection->parser->user = user;
  http_parser_set_header_table(connection->parser, headers, header_context);
  connection->owner = owner;
  connection->on_closed = closed;
}

void http_server_connection_close(http_server_connection* connection) { connection_free(connection); }

void http_server_connection_set_deadline(http_server_connection* connection, uint64_t deadline) {
  http_server* server = connection->server;
  http_server_connection* old_first = server->connections.first;
  dlist_unlink(&server->connections, connection);
  connection->deadline = deadline;
  deadline_insert(server, connection);
  if (server->connections.first != old_first || old_first == connection) deadline_arm(server);
}

bool http_server_peer_is_public(address a) { return address_class_is_public(address_classify(a)); }

uint32_t http_method_code(const uint8_t* token, size_t length) {
  for (const method_entry& entry : methods)
    if (strlen(entry.name) == length && memcmp(entry.name, token, length) == 0) return entry.code;
  return 0;
}
