// HTTP server: the listening sockets on one port (IPv4 and IPv6), one parser per
// accepted connection, the 10-second deadline list, and the request takers a request is offered to.
#pragma once
#include <cstdint>

#include "core/address.h"
#include "core/list.h"
#include "core/timer.h"
#include "net/http_parser.h"
#include "net/tcp_connection.h"
#include "net/tcp_listener.h"

// Request method codes (the method token is matched case-sensitively).
constexpr uint32_t HTTP_METHOD_GET = 1;
constexpr uint32_t HTTP_METHOD_HEAD = 2;
constexpr uint32_t HTTP_METHOD_POST = 3;
constexpr uint32_t HTTP_METHOD_SUBSCRIBE = 4;
constexpr uint32_t HTTP_METHOD_UNSUBSCRIBE = 5;

// Every connection is closed this long after it was accepted unless its
// owner clears the deadline.
constexpr uint64_t http_server_deadline_ms = 10000;
// A connection without a deadline.
constexpr uint64_t http_server_no_deadline = ~uint64_t(0);
// Hop limits of a new server; the engine lowers the public one to 3.
constexpr uint8_t http_server_hop_limit_default = 64;

// Tracked-memory types (package 128).
namespace http_server_type {
constexpr uint8_t server = 70;
constexpr uint8_t taker = 71;
constexpr uint8_t connection = 72;
}

struct http_server;
struct http_server_connection;

// Request taker: (user data, connection, method code, path text). Returns 0
// when the request is not its own, 1 when it took it (it has installed its own
// element callback with http_server_connection_take, or has closed the
// connection), 2 to refuse it (the server closes the connection).
using http_request_taker = int (*)(void* user, http_server_connection* connection, uint32_t method,
                                   const char* path);

// The owner of a taken connection hears through this that the connection
// ends without its asking: the peer closed, the socket failed, or the
// deadline passed. The server frees its own side right after the call, so
// the owner must not close the connection from here.
using http_server_closed_callback = void (*)(void* owner);

struct http_server_taker {
  http_server_taker* next;
  http_request_taker callback;
  void* user;
};

// One accepted connection (tracked, package 128, type 72). Sorted into the
// server's deadline list, earliest first.
struct http_server_connection {
  http_server_connection* next;  // deadline list
  http_server_connection* previous;
  tcp_connection* socket;        // one reference held
  http_parser* parser;           // one reference held
  http_server* server;
  uint64_t deadline;             // clock_ms, or http_server_no_deadline
  uint32_t method;               // method code once the method was read, else 0
  void* owner;                   // the taker's record, once taken
  http_server_closed_callback on_closed;
};

struct http_server {
  http_server_taker* takers;     // registration order
  timer deadline_timer;
  dlist<http_server_connection> connections; // by deadline, earliest first
  tcp_listener* listener_ipv4;   // nullptr when its socket could not be had
  tcp_listener* listener_ipv6;
  uint16_t port;                 // the port actually bound
  uint8_t hop_limit_private;
  uint8_t hop_limit_public;
};

// ---- world lock held for everything below ---------------------------------------

// New server listening on `port` over IPv4 and IPv6 (0: the system chooses
// one for IPv4 and IPv6 takes the same). A listener whose socket cannot be
// made or bound is simply absent. nullptr only when out of memory. The server
// lives until the process ends.
http_server* http_server_create(uint16_t port);
// Hop limits of the responses to private and to public peers.
void http_server_set_hop_limits(http_server* server, uint8_t private_hops, uint8_t public_hops);
// The port actually bound (0 when no listener could be bound).
uint16_t http_server_port(const http_server* server);
// Append a request taker; takers are asked in registration order. False when
// out of memory.
bool http_server_add_taker(http_server* server, http_request_taker callback, void* user);

// Inside a taker: take the request. From now on the parser's elements go to
// `element` with `user`, header fields to `headers` (may be nullptr) with
// `header_context`, and the end of the connection is reported to `closed`
// with `owner` (unless the owner closes it itself).
void http_server_connection_take(http_server_connection* connection, http_element_callback element, void* user,
                                 const http_header_entry* headers, void* header_context, void* owner,
                                 http_server_closed_callback closed);
// The owner closes: the connection leaves the deadline list, the socket is
// closed once its queued output has gone out, the parser is released and the
// record freed. No closed callback follows. Safe from inside the parser's
// callbacks (the feed in progress then ends).
void http_server_connection_close(http_server_connection* connection);
// Move the deadline to `deadline` (http_server_no_deadline: none), keeping
// the list sorted and the timer armed for the first entry.
void http_server_connection_set_deadline(http_server_connection* connection, uint64_t deadline);

// True when a peer at `a` is on the public internet: IPv6 global unicast
// (2000::/3), or IPv4 below 224.0.0.0 outside 0/8, 10/8, 127/8, 169.254/16,
// 172.16/12 and 192.168/16. Pure.
bool http_server_peer_is_public(address a);
// The method code of a method token, or 0 for a method the server does not
// serve. Case-sensitive. Pure.
uint32_t http_method_code(const uint8_t* token, size_t length);
