// Fuzz target for the TLS client's record and handshake reader, fed as a
// server would feed it, in pieces.
//
// Input layout: byte 0 chooses the mode and the owner's behaviour, byte 1
// seeds the piece sizes, the rest is the server's side:
//   mode 0: raw bytes to a connection waiting for the ServerHello; a
//           ServerHelloDone runs the key exchange (certificate checks) at once;
//   mode 1: records to seal: each is a type byte, a 2-byte length and the
//           plaintext, sealed with the server's keys, for a connection waiting
//           for the ChangeCipherSpec, the Finished, or established;
//   mode 2: raw bytes to an established connection (padding and MAC checks).
//
// Checked beyond the sanitizers: a connection that closes reports once, with
// reason 0 or 255; it is never established without the right Finished; and
// every tracked block is given back.
#include <tomcrypt.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/dispatcher.h"
#include "core/memory.h"
#include "net/tls_connection.h"
#include "net/tls_handshake.h"
#include "net/trust_store.h"

__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct owner {
  tls_connection* connection = nullptr;
  int closed = 0;
  uint8_t reason = 0;
  bool close_in_data = false;
  bool released = false;
};

void on_connected(void*) {}
void on_data(void* context, buffer*) {
  auto* o = static_cast<owner*>(context);
  if (o->close_in_data && !o->released) {
    o->released = true;
    tls_connection_close(o->connection);
    tls_connection_release(o->connection);
  }
}
void on_closed(void* context, uint8_t reason) {
  auto* o = static_cast<owner*>(context);
  o->closed++;
  o->reason = reason;
}

// Run what the connection queued for a worker, and its completion, here.
void run_queues() {
  while (callback_function f = callback_queue_pop(worker_queue)) f(worker_queue);
  while (callback_function f = callback_queue_pop(main_queue)) f(main_queue);
}

void feed(owner* o, const uint8_t* bytes, size_t size, uint8_t seed) {
  size_t at = 0;
  while (at < size && !o->released) {
    size_t piece = 1 + (seed * 31 + at * 7) % 97;
    if (seed & 1) piece = size - at;
    if (piece > size - at) piece = size - at;
    buffer* b = buffer_create_room(piece);
    buffer_reserve(b, piece);
    buffer_put_bytes(b, bytes + at, piece);
    buffer_rewind(b);
    tls_connection_receive(o->connection, b);
    buffer_free(b);
    run_queues();
    at += piece;
  }
}

void establish(tls_connection* c, tls_direction* server_write) {
  for (size_t i = 0; i < sizeof c->keys; i++) reinterpret_cast<uint8_t*>(&c->keys)[i] = static_cast<uint8_t>(i * 13);
  const tls_key_block& k = c->keys;
  tls_direction_setup(&c->write, k.client_mac, k.client_key, k.client_chain);
  tls_direction_setup(&c->read, k.server_mac, k.server_key, k.server_chain);
  tls_direction_setup(server_write, k.server_mac, k.server_key, k.server_chain);
  c->encryption_on = 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ltc_mp = ltm_desc;
  threads_init();
  if (!workers_init() || !main_queue_init()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint64_t blocks = memory_block_count();
  uint8_t mode = data[0] % 3;
  owner o;
  o.close_in_data = (data[0] & 0x10) != 0;
  tls_connection* c = tls_connection_create();
  o.connection = c;
  c->on_connected = on_connected;
  c->on_data = on_data;
  c->on_closed = on_closed;
  c->context = &o;
  c->host = tracked_strdup("server.example.test", pkg::infra, 32);
  c->transcript = buffer_create_room(1024);
  std::string sealed;
  if (mode == 0) {
    c->state = tls_state::wait_server_hello;
    feed(&o, data + 2, size - 2, data[1]);
  } else {
    tls_direction server_write{};
    establish(c, &server_write);
    static const tls_state states[] = {tls_state::wait_change_cipher, tls_state::wait_finished, tls_state::established};
    c->state = states[(data[0] >> 2) % 3];
    if (mode == 1) {
      buffer* out = buffer_create_room(4096);
      for (size_t at = 2; at + 3 <= size;) {
        uint8_t type = data[at];
        size_t length = size_t((data[at + 1] << 8) | data[at + 2]) % 600;
        at += 3;
        if (length > size - at) length = size - at;
        if (type == tls_change_cipher_spec) tls_record_put_plain(out, type, data + at, length);
        else tls_record_put_sealed(out, &server_write, type, data + at, length);
        at += length;
      }
      sealed.assign(reinterpret_cast<char*>(buffer_begin(out)), buffer_length(out));
      buffer_free(out);
      feed(&o, reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(), data[1]);
    } else {
      feed(&o, data + 2, size - 2, data[1]);
    }
  }
  check(o.closed <= 1);
  if (o.closed) check(o.reason == tls_close_peer || o.reason == tls_close_error);
  // the Finished can only match by knowing the keys, which mode 0 never has
  if (mode == 0) check(c->state != tls_state::established || o.released);
  if (!o.released) {
    tls_connection_close(c);
    tls_connection_release(c);
  }
  run_queues();
  check(memory_block_count() == blocks);
  return 0;
}
