/*
 * Builds and checks PKCS #1 v1.5 blocks on libtomcrypt hashes: info_of gives each digest kind its
 * DigestInfo prefix and length, shared by digest_length and pkcs1_pad_sign. The signature check
 * rebuilds the expected block with pkcs1_pad_sign and compares it whole, so building and checking
 * share one layout.
 */
#include "net/pkcs1.h"

#include <tomcrypt.h>

#include <cstdlib>
#include <cstring>

namespace {

// The DER DigestInfo prefixes: SEQUENCE { AlgorithmIdentifier, OCTET STRING }
// up to the digest itself.
constexpr uint8_t sha1_prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t sha256_prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t sha384_prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t sha512_prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct digest_info {
  const uint8_t* prefix;
  size_t prefix_length;
  size_t digest_length;
};

// A value outside the four kinds gets SHA-256's entry.
digest_info info_of(digest_kind kind) {
  switch (kind) {
  case digest_kind::sha1: return {sha1_prefix, sizeof sha1_prefix, 20};
  case digest_kind::sha256: return {sha256_prefix, sizeof sha256_prefix, 32};
  case digest_kind::sha384: return {sha384_prefix, sizeof sha384_prefix, 48};
  case digest_kind::sha512: return {sha512_prefix, sizeof sha512_prefix, 64};
  }
  return {sha256_prefix, sizeof sha256_prefix, 32};
}

} // namespace

size_t digest_length(digest_kind kind) { return info_of(kind).digest_length; }

// Init, process and done run in turn; && stops at the first result other than CRYPT_OK.
bool digest_compute(digest_kind kind, const void* bytes, size_t length, uint8_t* out) {
  hash_state state;
  const auto* p = static_cast<const unsigned char*>(bytes);
  switch (kind) {
  case digest_kind::sha1:
    return sha1_init(&state) == CRYPT_OK && sha1_process(&state, p, length) == CRYPT_OK &&
           sha1_done(&state, out) == CRYPT_OK;
  case digest_kind::sha256:
    return sha256_init(&state) == CRYPT_OK && sha256_process(&state, p, length) == CRYPT_OK &&
           sha256_done(&state, out) == CRYPT_OK;
  case digest_kind::sha384:
    return sha384_init(&state) == CRYPT_OK && sha384_process(&state, p, length) == CRYPT_OK &&
           sha384_done(&state, out) == CRYPT_OK;
  case digest_kind::sha512:
    return sha512_init(&state) == CRYPT_OK && sha512_process(&state, p, length) == CRYPT_OK &&
           sha512_done(&state, out) == CRYPT_OK;
  }
  return false;
}

bool pkcs1_pad_encrypt(uint8_t* out, size_t size, const uint8_t* message, size_t length) {
  // Three fixed bytes plus at least eight of padding: size 256 and length 48 give padding 205, the
  // zero at 207 and the message at 208 to 255.
  if (size < length + 11) return false;
  size_t padding = size - length - 3;
  out[0] = 0x00;
  out[1] = 0x02;
  arc4random_buf(out + 2, padding);
  // A zero padding byte would end the padding early, so each zero drawn is redrawn.
  for (size_t i = 0; i < padding; i++)
    while (out[2 + i] == 0) out[2 + i] = static_cast<uint8_t>(arc4random());
  out[2 + padding] = 0x00;
  memcpy(out + 3 + padding, message, length);
  return true;
}

bool pkcs1_pad_sign(uint8_t* out, size_t size, digest_kind kind, const uint8_t* digest) {
  digest_info info = info_of(kind);
  size_t t = info.prefix_length + info.digest_length;
  // For SHA-256, t is 19 + 32 = 51; size 256 gives 202 bytes of 0xFF at 2 to 203, the zero at 204,
  // the prefix at 205 and the digest at 224.
  if (size < t + 11) return false;
  out[0] = 0x00;
  out[1] = 0x01;
  memset(out + 2, 0xFF, size - t - 3);
  out[size - t - 1] = 0x00;
  memcpy(out + size - t, info.prefix, info.prefix_length);
  memcpy(out + size - info.digest_length, digest, info.digest_length);
  return true;
}

bool pkcs1_check_signature(const uint8_t* block, size_t size, digest_kind kind, const uint8_t* digest) {
  // Build the one block a genuine signature opens to and compare all of it:
  // a parser that skips "padding" up to a zero lets a cube root with garbage
  // in the padding pass for a signature under a small exponent.
  uint8_t expected[pkcs1_block_max];
  // An oversized block fails rather than overrun the local buffer.
  if (size > sizeof expected || !pkcs1_pad_sign(expected, size, kind, digest)) return false;
  uint8_t difference = 0;
  // Every byte's XOR goes into one OR, so the loop does the same work whichever byte differs.
  for (size_t i = 0; i < size; i++) difference |= block[i] ^ expected[i];
  return difference == 0;
}
