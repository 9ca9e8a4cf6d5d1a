/*
 * Builds HMAC over libtomcrypt's SHA-1 and SHA-256 hash states, the TLS 1.2 PRF on that HMAC, and
 * AES-128 in CBC mode with a chaining block kept across calls. All SHA-1 work passing through
 * hash_process and hash_done is counted per thread, and tls_sha1_burn adds its work through the
 * same counter, so tests can compare how many compressions different record failures cost.
 */
#include "net/tls_crypto.h"

#include <cstring>

namespace {

// SHA-1 compressions made on this thread (see tls_sha1_compressions).
thread_local uint64_t sha1_compression_count;

void hash_init(digest_kind kind, hash_state* state) {
  if (kind == digest_kind::sha1) sha1_init(state);
  else sha256_init(state);
}

void hash_process(digest_kind kind, hash_state* state, const void* bytes, size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  if (kind == digest_kind::sha1) {
    // the state counts the bits of every block it has compressed
    uint64_t before = state->sha1.length;
    sha1_process(state, p, static_cast<unsigned long>(length));
    // The state's bit count grows by 512 per compressed block; 100 bytes on a fresh state compress
    // one block (512 / 512) and leave 36 waiting.
    sha1_compression_count += (state->sha1.length - before) / (8 * hmac_block_size);
  } else {
    sha256_process(state, p, static_cast<unsigned long>(length));
  }
}

void hash_done(digest_kind kind, hash_state* state, uint8_t* out) {
  if (kind == digest_kind::sha1) {
    // the 0x80 and the 8-byte length fit after at most 55 waiting bytes;
    // with more, they take a block of their own
    sha1_compression_count += state->sha1.curlen + 1 + 8 > hmac_block_size ? 2 : 1;
    sha1_done(state, out);
  } else {
    sha256_done(state, out);
  }
}

} // namespace

bool tls_hmac_init(tls_hmac_state* state, digest_kind kind, const uint8_t* key, size_t key_length) {
  // Other kinds are rejected before the state is touched.
  if (kind != digest_kind::sha1 && kind != digest_kind::sha256) return false;
  state->kind = kind;
  uint8_t block[hmac_block_size] = {};
  // A longer key is replaced by its digest; a shorter one is padded with zeros by the initializer.
  if (key_length > hmac_block_size) {
    if (!digest_compute(kind, key, key_length, block)) return false;
  } else if (key_length) {
    memcpy(block, key, key_length);
  }
  uint8_t inner_pad[hmac_block_size];
  for (size_t i = 0; i < hmac_block_size; i++) {
    inner_pad[i] = block[i] ^ 0x36;
    state->outer_pad[i] = block[i] ^ 0x5C;
  }
  hash_init(kind, &state->inner);
  // The inner hash starts with key XOR 0x36; the key XOR 0x5C pad waits for tls_hmac_done.
  hash_process(kind, &state->inner, inner_pad, sizeof inner_pad);
  return true;
}

void tls_hmac_process(tls_hmac_state* state, const void* bytes, size_t length) {
  hash_process(state->kind, &state->inner, bytes, length);
}

// Computes H(outer_pad, H(inner_pad, message)), the second hash fed the inner digest's length of
// bytes.
void tls_hmac_done(tls_hmac_state* state, uint8_t* out) {
  uint8_t inner[digest_size_max];
  hash_done(state->kind, &state->inner, inner);
  hash_state outer;
  hash_init(state->kind, &outer);
  hash_process(state->kind, &outer, state->outer_pad, hmac_block_size);
  hash_process(state->kind, &outer, inner, digest_length(state->kind));
  hash_done(state->kind, &outer, out);
}

void tls_hmac(digest_kind kind, const uint8_t* key, size_t key_length, const void* bytes, size_t length,
                  uint8_t* out) {
  tls_hmac_state state;
  tls_hmac_init(&state, kind, key, key_length);
  tls_hmac_process(&state, bytes, length);
  tls_hmac_done(&state, out);
}

void tls_sha1_burn(size_t count) {
  static const uint8_t block[hmac_block_size] = {};
  hash_state state;
  sha1_init(&state);
  // Each whole 64-byte block compresses exactly once and the state is never finished, so the
  // counter grows by exactly count.
  for (size_t i = 0; i < count; i++) hash_process(digest_kind::sha1, &state, block, sizeof block);
}

uint64_t tls_sha1_compressions() { return sha1_compression_count; }

bool tls_prf(const uint8_t* secret, size_t secret_length, const char* label, const uint8_t* seed,
             size_t seed_length, uint8_t* out, size_t out_length) {
  if (out_length > tls_prf_max) return false;
  constexpr size_t step = 32; // SHA-256
  size_t label_length = strlen(label);
  uint8_t a[step];
  tls_hmac_state state;
  // A(1) = HMAC(secret, label + seed)
  tls_hmac_init(&state, digest_kind::sha256, secret, secret_length);
  tls_hmac_process(&state, label, label_length);
  tls_hmac_process(&state, seed, seed_length);
  tls_hmac_done(&state, a);
  // A 48-byte output takes two steps: 32 bytes, then 16 of the second piece.
  for (size_t done = 0; done < out_length; done += step) {
    uint8_t piece[step];
    tls_hmac_init(&state, digest_kind::sha256, secret, secret_length);
    tls_hmac_process(&state, a, step);
    tls_hmac_process(&state, label, label_length);
    tls_hmac_process(&state, seed, seed_length);
    tls_hmac_done(&state, piece);
    size_t n = out_length - done < step ? out_length - done : step;
    memcpy(out + done, piece, n);
    // in and out may be the same array, since the MAC is written only after a has been read.
    tls_hmac(digest_kind::sha256, secret, secret_length, a, step, a); // A(i+1) = HMAC(secret, A(i))
  }
  return true;
}

bool cbc_setup(cbc_state* state, const uint8_t* key, const uint8_t* chain) {
  // Passing 0 rounds lets libtomcrypt choose the default for the key size.
  if (aes_setup(key, aes128_key_size, 0, &state->schedule) != CRYPT_OK) return false;
  memcpy(state->chain, chain, aes_block_size);
  return true;
}

void cbc_encrypt(cbc_state* state, uint8_t* bytes, size_t length) {
  // A trailing partial block is left untouched.
  for (size_t at = 0; at + aes_block_size <= length; at += aes_block_size) {
    uint8_t block[aes_block_size];
    for (size_t i = 0; i < aes_block_size; i++) block[i] = bytes[at + i] ^ state->chain[i];
    aes_ecb_encrypt(block, bytes + at, &state->schedule);
    memcpy(state->chain, bytes + at, aes_block_size);
  }
}

void cbc_decrypt(cbc_state* state, uint8_t* bytes, size_t length) {
  for (size_t at = 0; at + aes_block_size <= length; at += aes_block_size) {
    uint8_t cipher[aes_block_size], plain[aes_block_size];
    // The ciphertext is saved first because the block is overwritten in place and the next block
    // chains on it.
    memcpy(cipher, bytes + at, aes_block_size);
    aes_ecb_decrypt(cipher, plain, &state->schedule);
    for (size_t i = 0; i < aes_block_size; i++) bytes[at + i] = plain[i] ^ state->chain[i];
    memcpy(state->chain, cipher, aes_block_size);
  }
}
