// The TLS client's constructions on libtomcrypt's primitives: HMAC over SHA-1
// and SHA-256, the TLS 1.2 PRF (P_SHA256), and AES-128 in CBC mode.
#pragma once
#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>

#include "net/pkcs1.h"

// ---- HMAC ---------------------------------------------------------------------

constexpr size_t hmac_block_size = 64; // SHA-1 and SHA-256 blocks

// An HMAC being computed: the inner hash runs, the outer key pad waits.
struct tls_hmac_state {
  digest_kind kind;   // sha1 or sha256
  hash_state inner;
  uint8_t outer_pad[hmac_block_size];
};

// Start HMAC with `key` (a key longer than 64 bytes is hashed first). Only
// digest_kind::sha1 and sha256. False when the hash fails.
bool tls_hmac_init(tls_hmac_state* state, digest_kind kind, const uint8_t* key, size_t key_length);
void tls_hmac_process(tls_hmac_state* state, const void* bytes, size_t length);
// The MAC (digest_length(kind) bytes) into `out`.
void tls_hmac_done(tls_hmac_state* state, uint8_t* out);
// One-shot form.
void tls_hmac(digest_kind kind, const uint8_t* key, size_t key_length, const void* bytes, size_t length,
                  uint8_t* out);

// ---- SHA-1 work ---------------------------------------------------------------------

// Compression-function calls that hashing `length` bytes with SHA-1 takes,
// the final padding (0x80 and the 8-byte length) included.
constexpr size_t sha1_compressions_for(size_t length) { return (length + 8) / hmac_block_size + 1; }
// Run the SHA-1 compression function `count` times on a throwaway state: the
// work that evens out hashing of secret-dependent length.
void tls_sha1_burn(size_t count);
// SHA-1 compression-function calls this thread has made through the HMAC and
// tls_sha1_burn, as libtomcrypt's hash state shows them. Lets the tests of the
// record layer compare the work of records that fail in different ways.
uint64_t tls_sha1_compressions();

// ---- PRF ------------------------------------------------------------------------

constexpr size_t tls_prf_max = 255;

// TLS 1.2 PRF with HMAC-SHA256: P_SHA256(secret, label + seed) cut to
// `out_length` bytes (at most 255). False when the length is too large.
bool tls_prf(const uint8_t* secret, size_t secret_length, const char* label, const uint8_t* seed,
             size_t seed_length, uint8_t* out, size_t out_length);

// ---- CBC ------------------------------------------------------------------------

constexpr size_t aes_block_size = 16;
constexpr size_t aes128_key_size = 16;

// One direction of AES-128-CBC: the key schedule and the chaining block, which
// carries over from one call to the next (the last cipher block).
struct cbc_state {
  symmetric_key schedule;
  uint8_t chain[aes_block_size];
};

// False when the key schedule fails.
bool cbc_setup(cbc_state* state, const uint8_t* key, const uint8_t* chain);
// Encrypt or decrypt `length` bytes in place; `length` a multiple of 16.
void cbc_encrypt(cbc_state* state, uint8_t* bytes, size_t length);
void cbc_decrypt(cbc_state* state, uint8_t* bytes, size_t length);
