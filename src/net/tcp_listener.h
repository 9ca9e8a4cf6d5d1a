// Listening TCP sockets, served by the accept thread, which screens each new
// peer and offers the connection to the owner under the world lock.
#pragma once
#include <cstdint>

#include "net/tcp_connection.h"

struct tcp_listener;

// accept(context, listener): a connection from a unicast peer is waiting. Runs
// under the world lock; the owner calls tcp_listener_take or
// tcp_listener_refuse before returning (one it left alone is refused).
using tcp_accept_callback = void (*)(void* context, tcp_listener* listener);

// Results of tcp_listener_listen.
constexpr uint8_t tcp_listen_ok = 0;
constexpr uint8_t tcp_listen_failed = 254;
// Backlog of pending connections. Players reconnect for every range request,
// so a burst of 16 clients at once must not overflow it: an overflowed SYN is
// only retried by the client a second later.
constexpr int tcp_listen_backlog = 128;

// One listener (tracked, package 128, type 9). Listeners live until the
// process ends.
struct tcp_listener {
  tcp_listener* next;      // the accept thread's list
  uint32_t family;         // 0 IPv4, 1 IPv6
  int descriptor;
  int accepted;            // the connection being offered, -1 when none
  address accepted_peer;   // its peer, as accept gave it
  uint32_t accepted_scope; // and the peer's IPv6 scope id
  tcp_accept_callback on_accept;
  void* context;
  uint8_t serving;         // handed to the accept thread by a successful listen
};

// New listener of the family (0 IPv4, 1 IPv6): non-blocking, SO_REUSEADDR, and
// IPV6_V6ONLY for IPv6. nullptr when the socket cannot be made.
tcp_listener* tcp_listener_create(uint32_t family);
// Bind to the wildcard address and `port` (0: the system chooses), listen
// with a backlog of tcp_listen_backlog and hand the listener to the accept thread. Returns 0,
// or 254 when bind or listen failed. Under the world lock.
uint8_t tcp_listener_listen(tcp_listener* listener, uint16_t port, tcp_accept_callback accept, void* context);
// Close and free a listener that never reached the accept thread (its listen
// failed or never happened), so a failed set-up leaks no descriptor. False,
// and nothing done, for a listening one: those live until the process ends.
// Under the world lock.
bool tcp_listener_destroy(tcp_listener* listener);
// Bound port (getsockname), 0 on failure.
uint16_t tcp_listener_port(tcp_listener* listener);
// Inside the accept callback: give the offered socket to `connection` (one
// without a socket) with its callbacks; the connected callback follows once it
// is writable. False when nothing is offered or the connection has a socket
// (the offered socket is then closed). Either way nothing is offered afterwards.
bool tcp_listener_take(tcp_listener* listener, tcp_connection* connection, tcp_connected_callback connected,
                       tcp_data_callback data, tcp_closed_callback closed, void* context);
// Inside the accept callback: close the offered socket.
void tcp_listener_refuse(tcp_listener* listener);

// ---- for the socket layer's own start-up ---------------------------------------

// Create the accept thread's pipe and poll array. False on failure.
bool tcp_listener_service_init();
// Start the accept thread. False when it could not be started.
bool tcp_listener_service_start();
