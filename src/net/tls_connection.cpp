/*
 * Runs a TLS 1.2 client, handshake and record layer, over one TCP connection. Bytes from TCP enter
 * tls_connection_receive, which cuts them into records, holds back an incomplete one in carry and
 * hands each whole record to process_record. Handshake records go through handshake_message, which
 * moves the state from wait_server_hello towards established and appends each accepted message to
 * the transcript. At ServerHelloDone the key exchange goes to a worker holding an extra reference;
 * its completion on the main queue sends the second flight and turns encryption on. Any error goes
 * through fail, which drops TCP, returns to idle and runs the closed callback at most once.
 */
#include "net/tls_connection.h"

#include <cstdlib>
#include <cstring>

#include "core/dispatcher.h"
#include "core/memory.h"
#include "net/tcp_connection.h"
#include "net/tls_handshake.h"
#include "net/trust_store.h"

namespace {

// The type tag given with each tracked allocation made here: the connection itself and its copy of
// the host name.
constexpr uint8_t connection_type = 32;
// The alert description compared against the second byte of a received alert.
constexpr uint8_t alert_close_notify = 0;

// Holds a reference across a delivery, so an owner may release from inside
// its callback.
struct connection_hold {
  tls_connection* c;
  // The destructor may free the connection when this was the last reference, so nothing may touch
  // c after the hold's scope ends.
  explicit connection_hold(tls_connection* connection) : c(connection) { c->references++; }
  ~connection_hold() { tls_connection_release(c); }
  connection_hold(const connection_hold&) = delete;
  connection_hold& operator=(const connection_hold&) = delete;
};

// Nulls tcp after closing and releasing it, so a second call (a fail after a close, a release
// after a fail) does nothing.
void drop_tcp(tls_connection* c) {
  if (!c->tcp) return;
  tcp_connection_close(c->tcp);
  tcp_connection_release(c->tcp);
  c->tcp = nullptr;
}

// Once these are null no owner callback can run again; this keeps tls_connection_close silent and
// limits on_closed to one call.
void clear_callbacks(tls_connection* c) {
  c->on_connected = nullptr;
  c->on_data = nullptr;
  c->on_closed = nullptr;
  c->context = nullptr;
}

// Leaves the transcript null, so tls_transcript_add returns false until the next connect allocates
// a new one.
void free_handshake(tls_connection* c) {
  buffer_free(c->transcript);
  c->transcript = nullptr;
  buffer_free(c->server_certificates);
  c->server_certificates = nullptr;
  for (buffer*& message : c->prepared) {
    buffer_free(message);
    message = nullptr;
  }
}

// Close with notification: the closed callback that was installed runs last.
void close_notify_owner(tls_connection* c) {
  drop_tcp(c);
  c->state = tls_state::idle;
  // Callback and context are copied and cleared before the call, so the owner may reconnect or
  // release from inside it, and a later fail finds no callback.
  tls_closed_callback closed = c->on_closed;
  void* context = c->context;
  clear_callbacks(c);
  if (closed) closed(context, c->close_reason);
}

// Every protocol error ends here, whatever it was: one close reason (255
// unless the peer closed first), no alert.
void fail(tls_connection* c, const char* why) {
  // Only the first reason is kept; failures raised while closing do not overwrite it.
  if (!c->failure) c->failure = why;
  close_notify_owner(c);
}

// Takes ownership of out and frees it whether or not it was sent; rewinds it first so TCP sends
// from its start.
bool send_all(tls_connection* c, buffer* out) {
  buffer_rewind(out);
  bool ok = c->tcp && tcp_connection_send(c->tcp, out) == tcp_send_ok;
  buffer_free(out);
  return ok;
}

// ---- handshake messages -----------------------------------------------------------

void server_hello(tls_connection* c, const uint8_t* body, size_t length) {
  // 35 bytes are 2 of version, 32 of random and the session id length byte.
  if (length < 35) return fail(c, "short ServerHello");
  if (((body[0] << 8) | body[1]) != tls_version_12) return fail(c, "server chose another version");
  memcpy(c->server_random, body + 2, 32);
  // For example a 32-byte session id puts the cipher suite at offset 67; the check below needs its
  // 2 bytes and the compression byte after it.
  size_t at = 35 + body[34]; // after the session id
  if (length < at + 3) return fail(c, "short ServerHello");
  if (((body[at] << 8) | body[at + 1]) != tls_rsa_with_aes_128_cbc_sha)
    return fail(c, "server chose another cipher suite");
  c->state = tls_state::wait_certificate;
}

void server_certificate(tls_connection* c, const uint8_t* body, size_t length) {
  if (length < 3) return fail(c, "short Certificate");
  // The 24-bit length of the certificate list; bytes 00 04 10 give 1040.
  size_t list = (size_t(body[0]) << 16) | (size_t(body[1]) << 8) | body[2];
  // Compared against length - 3 so the sum cannot overflow; bytes after the list are not copied.
  if (list > length - 3) return fail(c, "short Certificate");
  buffer* copy = buffer_create_size(list);
  if (!copy || !buffer_reserve(copy, list)) {
    buffer_free(copy);
    return fail(c, "out of memory");
  }
  buffer_put_bytes(copy, body + 3, list);
  // Replaces any copy left from an earlier Certificate.
  buffer_free(c->server_certificates);
  c->server_certificates = copy;
  c->state = tls_state::wait_hello_done;
}

void key_exchange_done(void* argument);
void key_exchange_failed(void* argument);

void server_hello_done(tls_connection* c) {
  if (c->client_certificate_requested) {
    if (!c->credentials->has_client_key) c->client_certificate_requested = 0; // an empty list, no signature
    buffer* certificate = tls_client_certificate(c);
    // The certificate joins the transcript before the worker starts, so the worker's hashes
    // include it.
    if (!certificate || !tls_transcript_add(c, certificate)) {
      buffer_free(certificate);
      return fail(c, "out of memory");
    }
    c->prepared[tls_prepared_certificate] = certificate;
  }
  // The worker's completion (done or failed) takes this reference over; when queueing fails it is
  // given back below.
  c->references++; // the worker's
  c->state = tls_state::key_exchange;
  c->key_exchange_failure = nullptr;
  // Stays set until a completion runs, even when the connection closes meanwhile, so connect
  // refuses reuse while the worker still reads the handshake fields.
  c->worker_busy = 1;
  if (worker_run(tls_key_exchange, key_exchange_done, key_exchange_failed, c)) return;
  c->worker_busy = 0;
  c->references--;
  fail(c, "worker queue full");
}

void server_finished(tls_connection* c, const uint8_t* body, size_t length) {
  if (length != tls_verify_data_size) return fail(c, "Finished mismatch");
  uint8_t difference = 0;
  // Each byte's difference is ORed in, so the time taken does not depend on where a mismatch lies.
  for (size_t i = 0; i < tls_verify_data_size; i++) difference |= body[i] ^ c->expected_server_verify[i];
  if (difference) return fail(c, "Finished mismatch");
  c->state = tls_state::established;
  // The owner's callback runs from inside record processing; the hold taken in
  // tls_connection_receive keeps c alive if it releases.
  if (c->on_connected) c->on_connected(c->context);
}

// One handshake message of `length` body bytes; `message` includes the header.
// Every accepted message but the server's Finished joins the transcript.
void handshake_message(tls_connection* c, uint8_t type, const uint8_t* body, size_t length, const uint8_t* message) {
  tls_state state = c->state;
  if (type == tls_server_hello && state == tls_state::wait_server_hello) server_hello(c, body, length);
  else if (type == tls_certificate && state == tls_state::wait_certificate) server_certificate(c, body, length);
  else if (type == tls_certificate_request && state == tls_state::wait_hello_done) c->client_certificate_requested = 1;
  else if (type == tls_server_hello_done && state == tls_state::wait_hello_done) {
  } else if (type == tls_finished && state == tls_state::wait_finished) return server_finished(c, body, length);
  else return fail(c, "unexpected handshake message");
  // A handler that failed has left the state idle; its message is then not recorded.
  if (c->state == tls_state::idle) return;
  byte_view view = view_of(message, tls_handshake_header_size + length);
  buffer_cursor_to_end(c->transcript);
  if (!view_copy_to_buffer(&view, c->transcript, view_length(&view))) return fail(c, "out of memory");
  // Runs only after ServerHelloDone has joined the transcript, so the worker sees it.
  if (type == tls_server_hello_done) server_hello_done(c);
}

void handshake_record(tls_connection* c, const uint8_t* plain, size_t length) {
  size_t at = 0;
  // Stops once a message has failed the connection.
  while (at < length && c->state != tls_state::idle) {
    if (length - at < tls_handshake_header_size) return fail(c, "handshake message split across records");
    const uint8_t* message = plain + at;
    // Byte 0 is the message type, bytes 1 to 3 the body length.
    size_t body = (size_t(message[1]) << 16) | (size_t(message[2]) << 8) | message[3];
    if (body > length - at - tls_handshake_header_size) return fail(c, "handshake message split across records");
    handshake_message(c, message[0], message + tls_handshake_header_size, body, message);
    at += tls_handshake_header_size + body;
  }
  // An empty record never enters the loop and fails here.
  if (length == 0) fail(c, "empty handshake record");
}

// ---- records ------------------------------------------------------------------------

// The plaintext of a received record; false (the connection failed) when its
// protection does not hold.
bool unprotect(tls_connection* c, uint8_t type, uint8_t* body, size_t length, uint8_t** plain, size_t* plain_length) {
  // Before encryption is on, plain points into the received bytes themselves.
  if (!c->encryption_on) {
    *plain = body;
    *plain_length = length;
    return true;
  }
  if (tls_record_open(&c->read, type, body, length, plain, plain_length)) return true;
  fail(c, "bad record padding or MAC");
  return false;
}

void application_data(tls_connection* c, const uint8_t* plain, size_t length) {
  // Empty records are dropped, and with no data callback nothing is copied.
  if (length == 0 || !c->on_data) return;
  buffer* copy = buffer_create_size(length);
  if (!copy || !buffer_reserve(copy, length)) {
    buffer_free(copy);
    return fail(c, "out of memory");
  }
  buffer_put_bytes(copy, plain, length);
  // Rewound so the callback reads from the first byte; the copy is freed once it returns.
  buffer_rewind(copy);
  c->on_data(c->context, copy);
  buffer_free(copy);
}

void process_record(tls_connection* c, uint8_t type, uint16_t version, uint8_t* body, size_t length) {
  // The version is checked before anything else, whatever the type.
  if (version != tls_version_12) return fail(c, "wrong record version");
  // the handshake fields belong to the worker now
  if (c->state == tls_state::key_exchange) return fail(c, "record during the key exchange");
  uint8_t* plain;
  size_t plain_length;
  switch (type) {
  case tls_change_cipher_spec:
    // ChangeCipherSpec is never protected: exactly one byte of value 1, and only in
    // wait_change_cipher.
    if (c->state != tls_state::wait_change_cipher || length != 1 || body[0] != 1)
      return fail(c, "unexpected ChangeCipherSpec");
    c->state = tls_state::wait_finished;
    return;
  case tls_alert:
    if (!unprotect(c, type, body, length, &plain, &plain_length)) return;
    // Only close_notify makes the reason a peer close (0); any other alert keeps the error reason.
    if (plain_length >= 2 && plain[1] == alert_close_notify) c->close_reason = tls_close_peer;
    return fail(c, plain_length >= 2 && plain[1] == alert_close_notify ? "close_notify" : "alert");
  case tls_handshake:
    if (!unprotect(c, type, body, length, &plain, &plain_length)) return;
    return handshake_record(c, plain, plain_length);
  case tls_application_data:
    // Checked before unprotect, so nothing is decrypted for application data before the handshake
    // ends.
    if (c->state != tls_state::established) return fail(c, "application data before the handshake ended");
    if (!unprotect(c, type, body, length, &plain, &plain_length)) return;
    return application_data(c, plain, plain_length);
  default:
    return fail(c, "unknown record type");
  }
}

// Keep the bytes from the cursor on as the carry-over.
void keep_rest(tls_connection* c, buffer* in) {
  // The copy gets room for a whole record; with nothing left the carry becomes null.
  size_t rest = buffer_remaining(in);
  buffer* kept = nullptr;
  if (rest) {
    kept = buffer_create_room(tls_read_size);
    if (!kept || !buffer_reserve(kept, rest)) {
      buffer_free(kept);
      return fail(c, "out of memory");
    }
    buffer_put_bytes(kept, buffer_cursor(in), rest);
  }
  // The old carry is freed only after the copy, since in may be the carry itself.
  buffer_free(c->carry);
  c->carry = kept;
}

// ---- key exchange completion (main thread, world lock) --------------------------------

void key_exchange_done(void* argument) {
  auto* c = static_cast<tls_connection*>(argument);
  connection_hold worker(c);
  // The hold adds one and this removes the worker's, so the last reference may go when the hold
  // ends.
  c->references--; // the hold above took over the worker's reference
  c->worker_busy = 0;
  // Closed meanwhile: the results are dropped, but worker_busy is already cleared so the
  // connection can be reused.
  if (c->state != tls_state::key_exchange) return; // closed meanwhile
  buffer_free(c->transcript);
  c->transcript = nullptr;
  buffer_free(c->server_certificates);
  c->server_certificates = nullptr;
  buffer* out = buffer_create_room(4096);
  bool ok = out != nullptr;
  // Sends Certificate, ClientKeyExchange and CertificateVerify in enum order, skipping empty
  // slots, all before keys change.
  for (int i = tls_prepared_certificate; ok && i < tls_prepared_finished; i++) {
    buffer* message = c->prepared[i];
    if (message) ok = tls_record_put_plain(out, tls_handshake, buffer_begin(message), buffer_length(message));
  }
  static const uint8_t change_cipher_spec = 1;
  // ChangeCipherSpec goes out plain, then the write direction is keyed, so Finished is the first
  // sealed record.
  ok = ok && tls_record_put_plain(out, tls_change_cipher_spec, &change_cipher_spec, 1);
  const tls_key_block& k = c->keys;
  ok = ok && tls_direction_setup(&c->write, k.client_mac, k.client_key, k.client_chain) &&
       tls_direction_setup(&c->read, k.server_mac, k.server_key, k.server_chain);
  c->encryption_on = 1;
  buffer* finished = c->prepared[tls_prepared_finished];
  ok = ok && finished && tls_record_put_sealed(out, &c->write, tls_handshake, buffer_begin(finished), buffer_length(finished));
  // The prepared messages are freed on every path; the state moves on before the check, and fail
  // sets idle anyway.
  free_handshake(c);
  c->state = tls_state::wait_change_cipher;
  if (!ok) {
    buffer_free(out);
    return fail(c, "out of memory");
  }
  if (!send_all(c, out)) fail(c, "send failed");
}

void key_exchange_failed(void* argument) {
  auto* c = static_cast<tls_connection*>(argument);
  connection_hold worker(c);
  // The same handoff of the worker's reference as in key_exchange_done; a failure is reported only
  // if the handshake still waits for it.
  c->references--;
  c->worker_busy = 0;
  if (c->state == tls_state::key_exchange)
    fail(c, c->key_exchange_failure ? c->key_exchange_failure : "key exchange failed");
}

// ---- TCP events ------------------------------------------------------------------------

void on_tcp_connected(void* context) {
  auto* c = static_cast<tls_connection*>(context);
  connection_hold hold(c);
  // The owner closed before TCP connected.
  if (c->state != tls_state::tcp_connecting) return;
  // A new client random for every handshake, later needed for the key derivation.
  arc4random_buf(c->client_random, sizeof c->client_random);
  buffer* hello = tls_client_hello(c->host, c->client_random);
  buffer* out = buffer_create_room(512);
  // The ClientHello is the transcript's first entry; the hello buffer is freed on every path once
  // written.
  bool ok = hello && out && tls_transcript_add(c, hello) &&
            tls_record_put_plain(out, tls_handshake, buffer_begin(hello), buffer_length(hello));
  buffer_free(hello);
  if (!ok) {
    buffer_free(out);
    return fail(c, "out of memory");
  }
  c->state = tls_state::wait_server_hello;
  if (!send_all(c, out)) fail(c, "send failed");
}

// TCP data feeds the same entry the tests use.
void on_tcp_data(void* context, buffer* bytes) { tls_connection_receive(static_cast<tls_connection*>(context), bytes); }

void on_tcp_closed(void* context) {
  auto* c = static_cast<tls_connection*>(context);
  connection_hold hold(c);
  // Any TCP close, even mid-handshake, is reported as a peer close.
  c->close_reason = tls_close_peer;
  fail(c, "connection closed");
}

} // namespace

// False when no handshake is running (no transcript) or the copy fails; always appends at the end.
bool tls_transcript_add(tls_connection* c, const buffer* message) {
  if (!c->transcript) return false;
  byte_view view = view_of(buffer_begin(message), buffer_length(message));
  buffer_cursor_to_end(c->transcript);
  return view_copy_to_buffer(&view, c->transcript, view_length(&view));
}

tls_connection* tls_connection_create() {
  auto* c = tracked_new<tls_connection>(pkg::infra, connection_type);
  if (!c) return nullptr;
  // Failures report the error reason unless a peer close is seen.
  c->close_reason = tls_close_error;
  c->references = 1;
  c->credentials = tls_credentials_process();
  return c;
}

bool tls_connection_connect(tls_connection* c, address ip, uint16_t port, uint32_t scope, const char* host,
                            tls_connected_callback connected, tls_data_callback data, tls_closed_callback closed,
                            void* context) {
  // Refuses reuse while an earlier key exchange may still read the handshake fields.
  if (c->state != tls_state::idle || c->tcp || c->worker_busy) return false;
  // nothing of an earlier handshake carries over
  free_handshake(c);
  buffer_free(c->carry);
  c->carry = nullptr;
  c->failure = nullptr;
  c->client_certificate_requested = 0;
  c->encryption_on = 0;
  tracked_free(c->host);
  c->host = tracked_strdup(host, pkg::infra, connection_type);
  c->transcript = buffer_create_room(4096);
  // On these failures the state stays idle and no callbacks are installed.
  if (!c->host || !c->transcript) return false;
  c->tcp = tcp_connection_create();
  if (!c->tcp) return false;
  // Lets one TCP delivery hold a whole record.
  tcp_connection_set_read_size(c->tcp, tls_read_size);
  c->on_connected = connected;
  c->on_data = data;
  c->on_closed = closed;
  c->context = context;
  c->state = tls_state::tcp_connecting;
  if (tcp_connection_connect(c->tcp, ip, port, scope, on_tcp_connected, on_tcp_data, on_tcp_closed, c)) return true;
  // The connect never started, so the TCP connection is released without closing.
  tcp_connection_release(c->tcp);
  c->tcp = nullptr;
  c->state = tls_state::idle;
  clear_callbacks(c);
  return false;
}

void tls_connection_receive(tls_connection* c, buffer* bytes) {
  // Keeps c alive when an owner releases from inside on_data or on_closed.
  connection_hold hold(c);
  buffer* in = bytes;
  if (c->carry) {
    // resume the record held back: its header has been read already, so
    // only the new bytes are added
    byte_view view = view_of(buffer_cursor(bytes), buffer_remaining(bytes));
    buffer_cursor_to_end(c->carry);
    // New bytes go after those already held, then the carry is read from its start.
    if (!view_copy_to_buffer(&view, c->carry, view_length(&view))) return fail(c, "out of memory");
    buffer_rewind(c->carry);
    in = c->carry;
  }
  while (c->state != tls_state::idle && buffer_remaining(in) >= tls_record_header_size) {
    uint8_t* p = buffer_cursor(in);
    // Bytes 3 and 4 hold the body length; 01 00 gives 256.
    size_t length = (size_t(p[3]) << 8) | p[4];
    // Checked before waiting for the body, so an oversized length fails at once instead of being
    // carried.
    if (length > tls_record_body_max) return fail(c, "record too long");
    if (buffer_remaining(in) < tls_record_header_size + length) break;
    // The cursor moves past the record before it is processed; p still points at its header and
    // body.
    buffer_advance(in, tls_record_header_size + length);
    process_record(c, p[0], static_cast<uint16_t>((p[1] << 8) | p[2]), p + tls_record_header_size, length);
  }
  // After a failure leftover bytes are dropped rather than carried.
  if (c->state != tls_state::idle) keep_rest(c, in);
}

bool tls_connection_send(tls_connection* c, buffer* bytes) {
  if (c->state != tls_state::established || !c->tcp) return false;
  // Nothing is sealed unless TCP takes it: a sealed record advances the
  // sequence number and the chaining block for good.
  if (tcp_connection_send_state(c->tcp) != tcp_send_ok) return false;
  size_t length = buffer_remaining(bytes);
  // Rounds up: 20000 bytes with 16384 per record make 2 records, each given room for a header, two
  // AES blocks and a MAC. With no bytes no record is sealed.
  size_t records = (length + tls_plaintext_max - 1) / tls_plaintext_max;
  buffer* out = buffer_create_room(length + records * (tls_record_header_size + 2 * aes_block_size + tls_mac_size));
  if (!out) return false;
  const uint8_t* p = buffer_cursor(bytes);
  // Reads from the caller's cursor without moving it.
  for (size_t done = 0; done < length; done += tls_plaintext_max) {
    size_t n = length - done < tls_plaintext_max ? length - done : tls_plaintext_max;
    if (!tls_record_put_sealed(out, &c->write, tls_application_data, p + done, n)) {
      buffer_free(out);
      return false;
    }
  }
  return send_all(c, out);
}

bool tls_connection_send_state(tls_connection* c) {
  return c->state == tls_state::established && c->tcp && tcp_connection_send_state(c->tcp) == tcp_send_ok;
}

void tls_connection_local_address(tls_connection* c, address* out) {
  *out = address_none;
  if (c->tcp) tcp_connection_local_address(c->tcp, out);
}

void tls_connection_close(tls_connection* c) {
  // A worker in flight keeps its reference; its completion then finds the state no longer
  // key_exchange.
  drop_tcp(c);
  c->state = tls_state::idle;
  clear_callbacks(c);
}

void tls_connection_release(tls_connection* c) {
  // A null connection is ignored.
  if (!c || --c->references != 0) return;
  drop_tcp(c);
  free_handshake(c);
  buffer_free(c->carry);
  tracked_free(c->host);
  // Keys and master secret are zeroed before the memory is freed.
  memset(&c->keys, 0, sizeof c->keys);
  memset(c->master_secret, 0, sizeof c->master_secret);
  tracked_free(c);
}
