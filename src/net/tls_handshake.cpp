/*
 * Builds the client's side of an RSA key-exchange TLS handshake. The ClientHello and client
 * Certificate messages are written straight into buffers, and tls_key_exchange runs the rest as
 * one job. That job checks the server's certificate list and encrypts a fresh pre-master secret to
 * the server's key. When a client certificate was requested it also signs the transcript; it then
 * derives the master secret and key block and computes both Finished values. Each prepared message
 * joins the connection's transcript as it is made, so the order of the steps fixes what every
 * later hash and signature covers.
 */
#include "net/tls_handshake.h"

#include <tomcrypt.h>

#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "net/pkcs1.h"
#include "net/tls_connection.h"
#include "net/trust_store.h"
#include "net/x509.h"

namespace {

// RSA keys up to 4096 bits.
constexpr size_t rsa_size_limit = 513;
constexpr size_t pre_master_size = 48;
// Must equal sizeof(tls_key_block); the static_assert in derive_keys enforces it.
constexpr size_t key_block_size = 104;

// Append a handshake message (header and body) at the buffer's cursor.
bool put_message(buffer* out, uint8_t type, const uint8_t* body, size_t length) {
  // Reserving header plus body up front lets the puts that follow write without further checks;
  // the type byte and 24-bit length make up the 4-byte header.
  if (!buffer_reserve(out, tls_handshake_header_size + length)) return false;
  buffer_put_u8(out, type);
  buffer_put_u24be(out, static_cast<uint32_t>(length));
  buffer_put_bytes(out, body, length);
  return true;
}

// New buffer holding one handshake message, also appended to the transcript.
buffer* message_to_transcript(tls_connection* c, uint8_t type, const uint8_t* body, size_t length) {
  buffer* message = buffer_create_size(tls_handshake_header_size + length);
  // Any failure (allocation, writing or the transcript append) frees the buffer and gives nullptr,
  // so callers see a single outcome.
  if (!message || !put_message(message, type, body, length) || !tls_transcript_add(c, message)) {
    buffer_free(message);
    return nullptr;
  }
  // Rewound so a reader of the prepared message starts at its header.
  buffer_rewind(message);
  return message;
}

// SHA-256 over every handshake byte added so far; the 32-byte result matches the hash arrays
// callers pass.
void transcript_hash(const tls_connection* c, uint8_t* out) {
  digest_compute(digest_kind::sha256, buffer_begin(c->transcript), buffer_length(c->transcript), out);
}

// Parse the server's list: each entry a 3-byte length and a DER certificate.
bool parse_server_list(const buffer* list, x509_certificate** out) {
  const uint8_t* p = buffer_begin(list);
  const uint8_t* end = buffer_end(list);
  x509_certificate* last = nullptr;
  while (p < end) {
    if (end - p < 3) return false;
    // A 24-bit big-endian length: bytes 00 03 20 give 800.
    size_t length = (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2];
    p += 3;
    if (static_cast<size_t>(end - p) < length) return false;
    x509_certificate* c = x509_parse(p, length);
    // A certificate whose parsed DER length differs from its entry's length is refused, so no
    // bytes of an entry go unparsed.
    if (!c || c->der_length != length) {
      x509_list_free(&c);
      return false;
    }
    // Certificates already linked into *out stay there when a later entry fails; check_server
    // frees the whole list either way.
    if (last) last->next = c;
    else *out = c;
    last = c;
    p += length;
  }
  // An empty list yields false.
  return *out != nullptr;
}

// The server's certificate must name the host, serve as a server and chain
// to the trust store; then its key is taken.
bool check_server(tls_connection* c, rsa_key* key) {
  x509_certificate* list = nullptr;
  bool ok = false;
  // Validity dates are checked only when now exceeds x509_clock_set_after, while chain validation
  // is given now in every case.
  int64_t now = wall_time();
  // A reference, so each branch below writes the connection's failure text directly.
  const char*& failure = c->key_exchange_failure;
  if (!parse_server_list(c->server_certificates, &list)) failure = "certificate not accepted";
  else if (!x509_has_server_auth(list)) failure = "certificate not for a server";
  else if (!x509_matches_host(list, c->host)) failure = "certificate does not match the host name";
  else if (now > x509_clock_set_after && !x509_valid_at(list, now)) failure = "certificate expired or not yet valid";
  else if (!x509_validate_chain_at(list, c->credentials->trust_store, true, now)) failure = "certificate chain not trusted";
  else if (!x509_public_key(list, key)) failure = "certificate key not usable";
  // the key that carries the pre-master secret is held to the floor of the
  // signatures: a short one gives the secret away as surely as a forged chain
  else if (ltc_mp.count_bits(key->N) < static_cast<int>(x509_strict_key_bits_min)) {
    failure = "certificate key too short";
    // Freed here because the caller frees server_key only after check_server returns true.
    rsa_free(key);
  } else ok = true;
  // The list is freed on success too; the key taken from it is held separately in key.
  x509_list_free(&list);
  return ok;
}

// RSA operation of `key` on `in` (the key's size) into `out`, result
// right-aligned to the key size.
bool rsa_raw(rsa_key* key, int which, const uint8_t* in, size_t size, uint8_t* out) {
  unsigned long length = size;
  // A result longer than the key size is refused; a shorter one is right-aligned below.
  if (rsa_exptmod(in, size, out, &length, which, key) != CRYPT_OK || length > size) return false;
  // With size 256 and length 255 the bytes shift right by one and out[0] becomes 0.
  if (length < size) {
    memmove(out + (size - length), out, length);
    memset(out, 0, size - length);
  }
  return true;
}

bool prepare_key_exchange(tls_connection* c, rsa_key* server_key, const uint8_t* pre_master) {
  size_t size = static_cast<size_t>(rsa_get_size(server_key));
  // Only key sizes from 1 to 512 bytes fit the stack arrays; anything else fails before padding.
  if (size == 0 || size >= rsa_size_limit) return false;
  uint8_t padded[rsa_size_limit], body[2 + rsa_size_limit];
  if (!pkcs1_pad_encrypt(padded, size, pre_master, pre_master_size)) return false;
  // The body is a 2-byte big-endian length then the ciphertext: a 2048-bit key gives size 256,
  // prefix 01 00 and a 258-byte body.
  if (!rsa_raw(server_key, PK_PUBLIC, padded, size, body + 2)) return false;
  body[0] = static_cast<uint8_t>(size >> 8);
  body[1] = static_cast<uint8_t>(size);
  // Adding it to the transcript now places ClientKeyExchange before the CertificateVerify hash and
  // both Finished hashes.
  c->prepared[tls_prepared_key_exchange] = message_to_transcript(c, tls_client_key_exchange, body, size + 2);
  return c->prepared[tls_prepared_key_exchange] != nullptr;
}

bool prepare_verify(tls_connection* c) {
  rsa_key* key = const_cast<rsa_key*>(&c->credentials->client_key);
  size_t size = static_cast<size_t>(rsa_get_size(key));
  if (size == 0 || size >= rsa_size_limit) return false;
  uint8_t hash[32], padded[rsa_size_limit], body[4 + rsa_size_limit];
  // The transcript already holds the ClientKeyExchange from prepare_key_exchange, so this must run
  // after it and before prepare_finished.
  transcript_hash(c, hash);
  if (!pkcs1_pad_sign(padded, size, digest_kind::sha256, hash)) return false;
  if (!rsa_raw(key, PK_PRIVATE, padded, size, body + 4)) return false;
  // The body is a 2-byte signature algorithm, a 2-byte length and the size-byte signature, hence
  // size + 4.
  body[0] = 0x04; // RSA with SHA-256
  body[1] = 0x01;
  body[2] = static_cast<uint8_t>(size >> 8);
  body[3] = static_cast<uint8_t>(size);
  c->prepared[tls_prepared_verify] = message_to_transcript(c, tls_certificate_verify, body, size + 4);
  return c->prepared[tls_prepared_verify] != nullptr;
}

bool derive_keys(tls_connection* c, const uint8_t* pre_master) {
  uint8_t seed[64];
  // The master secret's seed is client random then server random.
  memcpy(seed, c->client_random, 32);
  memcpy(seed + 32, c->server_random, 32);
  if (!tls_prf(pre_master, pre_master_size, "master secret", seed, 64, c->master_secret, 48)) return false;
  // Key expansion swaps the order to server random then client random; using one order for both
  // would derive different keys.
  memcpy(seed, c->server_random, 32);
  memcpy(seed + 32, c->client_random, 32);
  static_assert(sizeof(tls_key_block) == key_block_size);
  // The PRF output is written straight over c->keys, all 104 bytes of it.
  return tls_prf(c->master_secret, 48, "key expansion", seed, 64, reinterpret_cast<uint8_t*>(&c->keys),
                 key_block_size);
}

bool prepare_finished(tls_connection* c) {
  uint8_t hash[32], verify[tls_verify_data_size];
  transcript_hash(c, hash);
  // The client verify data covers the transcript before its own Finished message is added.
  tls_prf(c->master_secret, 48, "client finished", hash, sizeof hash, verify, sizeof verify);
  c->prepared[tls_prepared_finished] = message_to_transcript(c, tls_finished, verify, sizeof verify);
  if (!c->prepared[tls_prepared_finished]) return false;
  // Rehashed after the client Finished joins the transcript, so the expected server value covers
  // it.
  transcript_hash(c, hash);
  return tls_prf(c->master_secret, 48, "server finished", hash, sizeof hash, c->expected_server_verify,
                 tls_verify_data_size);
}

} // namespace

buffer* tls_client_hello(const char* host, const uint8_t* random) {
  size_t h = strlen(host);
  // Host names over 255 bytes are refused.
  if (h > 255) return nullptr;
  // For host "example.com" (h = 11): server_name 4 + 11 + 5 = 20, renegotiation_info 5,
  // signature_algorithms 12, so extensions = 37 and body = 43 + 37 = 80.
  size_t extensions = (4 + h + 5) + (4 + 1) + (4 + 8);
  size_t body = 2 + 32 + 1 + 2 + 2 + 1 + 1 + 2 + extensions;
  buffer* b = buffer_create_size(tls_handshake_header_size + body);
  if (!b || !buffer_reserve(b, tls_handshake_header_size + body)) {
    buffer_free(b);
    return nullptr;
  }
  buffer_put_u8(b, tls_client_hello_type);
  buffer_put_u24be(b, static_cast<uint32_t>(body));
  buffer_put_u16be(b, tls_version_12);
  buffer_put_bytes(b, random, 32);
  buffer_put_u8(b, 0);                           // no session id
  buffer_put_u16be(b, 2);                        // one cipher suite
  buffer_put_u16be(b, tls_rsa_with_aes_128_cbc_sha);
  buffer_put_u8(b, 1);                           // one compression method: null
  buffer_put_u8(b, 0);
  buffer_put_u16be(b, static_cast<uint16_t>(extensions));
  buffer_put_u16be(b, 0x0000);                   // server_name
  // The extension data is a 2-byte list length, a 1-byte name type, a 2-byte name length and the
  // name, so h + 5; the list inside it is h + 3.
  buffer_put_u16be(b, static_cast<uint16_t>(h + 5));
  buffer_put_u16be(b, static_cast<uint16_t>(h + 3));
  buffer_put_u8(b, 0);                           // host_name
  buffer_put_u16be(b, static_cast<uint16_t>(h));
  buffer_put_bytes(b, host, h);
  buffer_put_u16be(b, 0xFF01);                   // renegotiation_info: empty
  buffer_put_u16be(b, 1);
  buffer_put_u8(b, 0);
  buffer_put_u16be(b, 0x000D);                   // signature_algorithms
  buffer_put_u16be(b, 8);
  buffer_put_u16be(b, 6);
  buffer_put_u16be(b, 0x0401);                   // RSA with SHA-256, SHA-384, SHA-512
  buffer_put_u16be(b, 0x0501);
  buffer_put_u16be(b, 0x0601);
  buffer_rewind(b);
  return b;
}

buffer* tls_client_certificate(const tls_connection* c) {
  size_t list = 0;
  // Without a client key the list is empty, and the message body is just a zero 3-byte length.
  const x509_certificate* first = c->credentials->has_client_key ? c->credentials->client_certificates : nullptr;
  // Each entry costs 3 length bytes plus its DER: one 800-byte certificate gives list 803 and a
  // body of 806.
  for (const x509_certificate* x = first; x; x = x->next) list += 3 + x->der_length;
  buffer* b = buffer_create_size(tls_handshake_header_size + 3 + list);
  if (!b || !buffer_reserve(b, tls_handshake_header_size + 3 + list)) {
    buffer_free(b);
    return nullptr;
  }
  buffer_put_u8(b, tls_certificate);
  buffer_put_u24be(b, static_cast<uint32_t>(3 + list));
  buffer_put_u24be(b, static_cast<uint32_t>(list));
  for (const x509_certificate* x = first; x; x = x->next) {
    buffer_put_u24be(b, static_cast<uint32_t>(x->der_length));
    buffer_put_bytes(b, x->der, x->der_length);
  }
  buffer_rewind(b);
  return b;
}

// Takes void* so it can run as a worker job; the argument must be the tls_connection.
bool tls_key_exchange(void* argument) {
  auto* c = static_cast<tls_connection*>(argument);
  rsa_key server_key;
  if (!check_server(c, &server_key)) return false;
  uint8_t pre_master[pre_master_size];
  // The first two bytes carry 0x0303, the value of tls_version_12; the other 46 are random.
  pre_master[0] = 0x03;
  pre_master[1] = 0x03;
  arc4random_buf(pre_master + 2, pre_master_size - 2);
  bool ok = prepare_key_exchange(c, &server_key, pre_master);
  // The server key is no longer needed once the ClientKeyExchange is encrypted.
  rsa_free(&server_key);
  // CertificateVerify comes only when requested, and only after the ClientKeyExchange is in the
  // transcript.
  if (ok && c->client_certificate_requested) ok = prepare_verify(c);
  ok = ok && derive_keys(c, pre_master) && prepare_finished(c);
  // Wiped on success and on failure alike, after derive_keys has used it.
  memset(pre_master, 0, sizeof pre_master);
  // Failure text already set is kept; only a failure without one gets the generic text.
  if (!ok && !c->key_exchange_failure) c->key_exchange_failure = "key exchange failed";
  return ok;
}
