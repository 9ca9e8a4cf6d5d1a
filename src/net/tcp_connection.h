// TCP connections: one non-blocking TCP stream, outgoing or accepted, served by
// the TCP connection thread, which delivers its events to the owner under the world lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/address.h"
#include "core/buffer.h"
#include "core/file_sender.h"

// Callbacks, each run by the TCP connection thread under the world lock and
// never after tcp_connection_close:
// connected(context): the connect finished (or an accepted socket is ready).
using tcp_connected_callback = void (*)(void* context);
// data(context, bytes): bytes arrived; the buffer (content = the bytes, cursor
// at their start) is freed when the callback returns.
using tcp_data_callback = void (*)(void* context, buffer* bytes);
// closed(context): the peer closed, a read or write failed, or the connect
// failed or timed out. At most once.
using tcp_closed_callback = void (*)(void* context);

// Results of the send functions.
constexpr uint8_t tcp_send_ok = 0;
constexpr uint8_t tcp_send_no_data = 253;  // the file gave no bytes
constexpr uint8_t tcp_send_pending = 254;  // a previous send is still going out / would block
constexpr uint8_t tcp_send_failed = 255;   // silenced (closed by the owner) or the socket failed

// Defaults of a new connection.
constexpr uint32_t tcp_read_size_default = 3072;
constexpr uint32_t tcp_send_buffer_default = 131072;
constexpr uint8_t tcp_hop_limit_default = 64;
constexpr uint64_t tcp_connect_timeout_ms = 5000;

// One connection (tracked, package 128, type 10).
//
// Sharing between the owner (under the world lock) and the connection thread
// (without it): the descriptor is fixed from connect or take until the last
// release, so either side may use it without a lock. The pending send and the
// closed and close-after-send flags change under the connection's own `lock`,
// a leaf lock held only for a few instructions or one non-blocking send. The
// silenced flag is set by the owner's close under the world lock and tested by
// the thread under the world lock right before each callback, so no callback
// can slip in after close; it is atomic only because the thread also reads it
// for bookkeeping outside the lock. The reference count is atomic: the thread
// drops its reference without the world lock.
struct tcp_connection {
  tcp_connection* next;                // the connection thread's list
  std::atomic<uint32_t> references;    // 1 at creation, +1 while in the thread's list
  int descriptor;                      // -1 until connected or taken
  uint32_t family;                     // 1 IPv6, 0 IPv4
  uint8_t hop_limit;                   // IP_TTL / IPV6_UNICAST_HOPS
  uint8_t traffic_class;               // IP_TOS / IPV6_TCLASS
  std::atomic<uint8_t> read_deferred;  // no reads while set
  uint8_t error_seen;                  // thread only
  uint8_t close_after_send;            // under lock
  std::atomic<uint8_t> silenced;       // no callback any more
  std::atomic<uint8_t> closed;         // written under lock; the thread drops the socket
  buffer* pending;                     // under lock: what the socket has not taken yet
  uint32_t read_size;                  // most bytes per receive
  uint32_t send_buffer;                // SO_SNDBUF
  uint64_t connect_deadline;           // clock_ms; 0 once writable
  std::atomic<uint8_t> options_set;    // send buffer, hop limit and traffic class are on the socket
  address peer;                        // from accept; the zero address: ask the socket
  uint32_t peer_scope;
  uint8_t* scratch;                    // file sends (tracked, package 128, type 97)
  size_t scratch_size;
  tcp_connected_callback on_connected;
  tcp_data_callback on_data;
  tcp_closed_callback on_closed;
  void* context;
  std::mutex lock;
};

// New connection with the defaults (read size 3072, send buffer 131072, hop
// limit 64, traffic class 0) and one reference for the caller, or nullptr.
tcp_connection* tcp_connection_create();
// Most bytes read per receive; 0 restores the default. Before connecting.
void tcp_connection_set_read_size(tcp_connection* connection, uint32_t bytes);
// The three options below reach the socket of an outgoing connection when it
// is made; an accepted socket gets them with its first send, so an owner that
// changes them first (a stream's larger buffer) costs no second call. Once on
// the socket, a change is applied at once. Under the world lock.
// SO_SNDBUF.
void tcp_connection_set_send_buffer(tcp_connection* connection, uint32_t bytes);
// Hop limit (IP_TTL or IPV6_UNICAST_HOPS).
void tcp_connection_set_hop_limit(tcp_connection* connection, uint8_t hops);
// Traffic class (IP_TOS or IPV6_TCLASS).
void tcp_connection_set_traffic_class(tcp_connection* connection, uint8_t value);
// Stop (true) or resume (false) reading; the peer is held back by TCP's own
// flow control meanwhile. Under the world lock.
void tcp_connection_set_read_deferred(tcp_connection* connection, bool deferred);

// Start connecting to `ip` and `port` (`scope` is the IPv6 scope id): an IPv4
// socket for an IPv4-mapped or zero address, IPv6 otherwise; non-blocking,
// TCP_NODELAY, send buffer, hop limit and traffic class. On true the thread
// holds a reference and the callbacks follow: connected, or closed when the
// connect fails or has not finished within 5000 ms. On false (immediate
// failure, or the connection already has a socket) no callback follows.
// Under the world lock.
bool tcp_connection_connect(tcp_connection* connection, address ip, uint16_t port, uint32_t scope,
                            tcp_connected_callback connected, tcp_data_callback data, tcp_closed_callback closed,
                            void* context);

// Send the bytes from the buffer's cursor to its end (MSG_NOSIGNAL). Returns 0
// when they were sent or queued: what the socket did not take becomes the
// pending send, which takes over the buffer's storage (the buffer is left
// empty) and is finished by the thread. 254 when a previous send is pending
// (nothing taken, the buffer untouched); 255 when silenced or the socket
// failed. Under the world lock.
uint8_t tcp_connection_send(tcp_connection* connection, buffer* bytes);
// 255 when silenced, 254 while a send is pending, 0 when a send would be taken.
uint8_t tcp_connection_send_state(tcp_connection* connection);

// Copying file send for the file sender thread (no world lock needed): read up
// to `count` bytes from the open descriptor `file` at its position into the
// connection's scratch buffer and send them. Returns 0 with *sent > 0, the
// file position moved back over any unsent rest; 254 when a send is pending
// or the socket would block (position restored); 253 when the file gave no
// bytes; 255 when silenced, the socket failed, or the position could not be
// moved back.
uint8_t tcp_connection_send_from_file(tcp_connection* connection, int file, size_t count, size_t* sent);
// Send up to `count` bytes from memory with the results of
// tcp_connection_send_from_file, nothing queued; `more` (MSG_MORE) lets them
// wait for the bytes that follow at once. For the file sender thread.
uint8_t tcp_connection_send_bytes(tcp_connection* connection, const uint8_t* bytes, size_t count, bool more,
                                  size_t* sent);
// Kernel file send (sendfile) with the same results: up to `count` bytes from
// `file` at its position, which advances by the bytes sent. For the file
// sender thread.
uint8_t tcp_connection_sendfile(tcp_connection* connection, int file, size_t count, size_t* sent);

// The connection as the file sender's sink (peer: the tcp_connection): hold
// and release take and drop a reference; send is one of the two calls above;
// push turns TCP_NODELAY on again, which sends what MSG_MORE held back;
// finish shuts the socket's write side (the peer reads the end of the stream).
extern const file_sink_calls tcp_connection_file_sink;

// Close: no callback follows from now on. The socket is closed by the thread
// once the pending send (if any) has gone out. Under the world lock; the owner
// then releases its reference.
void tcp_connection_close(tcp_connection* connection);
// Drop a reference; at zero close the descriptor and free the pending send,
// the scratch buffer and the record. Any thread.
void tcp_connection_release(tcp_connection* connection);

// Local (getsockname) or peer address into *out, the zero address on failure.
// The peer of an accepted socket is the one accept gave; otherwise getpeername.
// Returns the IPv6 scope id, otherwise 0.
uint32_t tcp_connection_local_address(tcp_connection* connection, address* out);
uint32_t tcp_connection_peer_address(tcp_connection* connection, address* out);

// ---- for the socket layer's own start-up and for tcp_listener_take --------------

// Create the connection thread's pipe and poll array. False on failure.
bool tcp_connection_service_init();
// Start the connection thread. False when it could not be started.
bool tcp_connection_service_start();
// How many times the connection thread has come out of its poll (any thread).
// It wakes for socket events, for its pipe and for connect deadlines only.
uint64_t tcp_connection_service_turns();
// Hand an accepted, non-blocking descriptor with TCP_NODELAY on, from the
// peer `peer` (IPv6 scope `scope`), to `connection` (which must have none) and
// to the thread: deadline now + 5000 ms, thread reference taken; the other
// options follow with the first send. False when the connection already has a socket.
bool tcp_connection_attach(tcp_connection* connection, int descriptor, uint32_t family, address peer, uint32_t scope,
                           tcp_connected_callback connected, tcp_data_callback data, tcp_closed_callback closed,
                           void* context);
