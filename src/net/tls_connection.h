// TLS client: TLS 1.2 with TLS_RSA_WITH_AES_128_CBC_SHA only, over one TCP
// connection. The handshake's public-key work runs on a worker thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"
#include "net/tls_record.h"

struct tcp_connection;
struct tls_credentials;

// Handshake states; every failure leads back to idle.
enum class tls_state : uint8_t {
  idle = 0,              // or closed
  tcp_connecting = 1,
  wait_server_hello = 2, // ClientHello sent
  wait_certificate = 3,
  wait_hello_done = 4,   // CertificateRequest or ServerHelloDone
  key_exchange = 5,      // computing on a worker thread
  wait_change_cipher = 6,
  wait_finished = 7,
  established = 8,
};

// Close reasons given to the closed callback.
constexpr uint8_t tls_close_peer = 0;   // the peer closed or sent close_notify
constexpr uint8_t tls_close_error = 255;

// The largest record: header plus the longest body a peer may send.
constexpr uint32_t tls_read_size = 16437;

// Callbacks, under the world lock, owner's context first.
using tls_connected_callback = void (*)(void* context);
// data: decrypted application data; the buffer is freed when the callback returns.
using tls_data_callback = void (*)(void* context, buffer* plaintext);
using tls_closed_callback = void (*)(void* context, uint8_t reason);

// Key material from the key block, in its order.
struct tls_key_block {
  uint8_t client_mac[tls_mac_size];
  uint8_t server_mac[tls_mac_size];
  uint8_t client_key[aes128_key_size];
  uint8_t server_key[aes128_key_size];
  uint8_t client_chain[aes_block_size];
  uint8_t server_chain[aes_block_size];
};

// The client's second flight, each message with its 4-byte handshake header,
// sent together once the key exchange is done.
enum tls_prepared : uint8_t {
  tls_prepared_certificate,  // only when the server asked for one
  tls_prepared_key_exchange,
  tls_prepared_verify,       // only with a client key
  tls_prepared_finished,
  tls_prepared_count
};

// One connection (tracked, package 128, type 32). Under the world lock, except
// that the worker computing the key exchange (state 5) reads the handshake
// fields and writes the prepared messages, the secrets and its own failure
// reason; nothing else touches them meanwhile. The worker's results are read
// only by its completion, which the main queue orders after it.
struct tls_connection {
  tcp_connection* tcp;
  buffer* carry;                        // an incomplete record, or nullptr
  char* host;                           // SNI and name check (package 128, type 32)
  uint8_t close_reason;                 // 255 at creation, 0 after a peer close
  uint32_t references;
  buffer* transcript;                   // every handshake message so far
  buffer* server_certificates;          // the Certificate message after its list length
  buffer* prepared[tls_prepared_count];
  uint8_t expected_server_verify[12];
  uint8_t client_random[32];
  uint8_t server_random[32];
  uint8_t master_secret[48];
  uint8_t client_certificate_requested;
  tls_key_block keys;
  uint8_t encryption_on;
  tls_direction write;                  // carries the write sequence number
  tls_direction read;                   // carries the read sequence number
  tls_state state;
  const char* failure;                  // why the last handshake or record failed (static text), or nullptr;
                                        // under the world lock only
  const char* key_exchange_failure;     // the worker's reason, written by the worker alone
  uint8_t worker_busy;                  // a key exchange is queued or running, or its completion is
                                        // pending: the connection may not be reused until it ends
  const tls_credentials* credentials;   // the process's, unless a test sets its own
  tls_connected_callback on_connected;
  tls_data_callback on_data;
  tls_closed_callback on_closed;
  void* context;
};

// New connection in state idle with one reference and the process's
// credentials, or nullptr.
tls_connection* tls_connection_create();
// Connect over TCP to ip/port/scope and run the handshake for `host`. False
// when the state is not idle, a key exchange of an earlier handshake has not
// ended yet (its worker still reads the handshake fields), the host cannot be
// copied or the TCP connect cannot start; then no callback follows. Otherwise exactly one of: connected
// (then data until closed), or closed with a reason.
bool tls_connection_connect(tls_connection* connection, address ip, uint16_t port, uint32_t scope, const char* host,
                            tls_connected_callback connected, tls_data_callback data, tls_closed_callback closed,
                            void* context);
// Send the buffer's bytes from its cursor as application data, in records of
// at most 16384 bytes, all handed to TCP at once. Only when established; false
// when not, or TCP refused (still sending, or failed).
bool tls_connection_send(tls_connection* connection, buffer* bytes);
// Established and TCP would take a send now.
bool tls_connection_send_state(tls_connection* connection);
// The TCP connection's local address, or zero.
void tls_connection_local_address(tls_connection* connection, address* out);
// Close silently: no callback follows.
void tls_connection_close(tls_connection* connection);
// Drop a reference; the last one closes if needed and frees everything.
void tls_connection_release(tls_connection* connection);

// The TCP data path: bytes as they came from the server. Exposed so tests and
// the fuzz target can play the server without a socket.
void tls_connection_receive(tls_connection* connection, buffer* bytes);
// The ClientHello for `host` with `random`, as a handshake message; nullptr
// when out of memory. Exposed for the tests of its layout.
buffer* tls_client_hello(const char* host, const uint8_t* random);
