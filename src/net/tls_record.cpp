#include "net/tls_record.h"

#include <cstdlib>
#include <cstring>

namespace {

// The most padding bytes a record may carry (p + 1 with p up to 255).
constexpr size_t padding_max = 256;

void put_u16(uint8_t* p, size_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

void put_header(buffer* out, uint8_t type, size_t length) {
  buffer_put_u8(out, type);
  buffer_put_u16be(out, tls_version_12);
  buffer_put_u16be(out, static_cast<uint16_t>(length));
}

// What the MAC covers before the plaintext: sequence (8) + type (1) + version (2) + length (2).
constexpr size_t mac_head_size = 13;

// MAC of one record: the head above, then the plaintext.
void record_mac(const tls_direction* direction, uint8_t type, const uint8_t* plaintext, size_t length,
                uint8_t* out) {
  uint8_t head[mac_head_size];
  for (int i = 0; i < 8; i++) head[i] = static_cast<uint8_t>(direction->sequence >> (56 - 8 * i));
  head[8] = type;
  put_u16(head + 9, tls_version_12);
  put_u16(head + 11, length);
  tls_hmac_state state;
  tls_hmac_init(&state, digest_kind::sha1, direction->mac_key, tls_mac_size);
  tls_hmac_process(&state, head, sizeof head);
  tls_hmac_process(&state, plaintext, length);
  tls_hmac_done(&state, out);
}

// All ones when a == b, else 0, without a branch on the values.
uint32_t equal_mask(uint32_t a, uint32_t b) {
  uint32_t x = a ^ b;
  return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32);
}

// All ones when a < b (both below 2^31), else 0.
uint32_t less_mask(uint32_t a, uint32_t b) { return static_cast<uint32_t>(0 - ((a - b) >> 31)); }

} // namespace

bool tls_direction_setup(tls_direction* direction, const uint8_t* mac_key, const uint8_t* write_key,
                         const uint8_t* chain) {
  memcpy(direction->mac_key, mac_key, tls_mac_size);
  direction->sequence = 0;
  return cbc_setup(&direction->cbc, write_key, chain);
}

bool tls_record_put_plain(buffer* out, uint8_t type, const uint8_t* bytes, size_t length) {
  if (length > tls_record_body_max) return false;
  if (!buffer_reserve(out, tls_record_header_size + length)) return false;
  put_header(out, type, length);
  buffer_put_bytes(out, bytes, length);
  return true;
}

bool tls_record_put_sealed(buffer* out, tls_direction* direction, uint8_t type, const uint8_t* plaintext,
                           size_t length) {
  if (length > tls_plaintext_max) return false;
  size_t unpadded = aes_block_size + length + tls_mac_size;
  size_t p = (aes_block_size - (unpadded + 1) % aes_block_size) % aes_block_size;
  size_t total = unpadded + p + 1;
  if (!buffer_reserve(out, tls_record_header_size + total)) return false;
  put_header(out, type, total);
  uint8_t* block = buffer_cursor(out);
  arc4random_buf(block, aes_block_size);
  memcpy(block + aes_block_size, plaintext, length);
  record_mac(direction, type, plaintext, length, block + aes_block_size + length);
  direction->sequence++;
  memset(block + unpadded, static_cast<int>(p), p + 1);
  cbc_encrypt(&direction->cbc, block, total);
  buffer_advance(out, total);
  return true;
}

bool tls_record_open(tls_direction* direction, uint8_t type, uint8_t* body, size_t length, uint8_t** plaintext,
                     size_t* plaintext_length) {
  // The length is public (it is in the header), so failing on it early tells nothing.
  if (length % aes_block_size != 0 || length <= 37 || length > tls_record_body_max) return false;
  cbc_decrypt(&direction->cbc, body, length);
  uint8_t* data = body + aes_block_size;
  uint32_t n = static_cast<uint32_t>(length - aes_block_size);
  uint32_t pad = static_cast<uint32_t>(data[n - 1]) + 1;
  // good: all ones while the padding is sound; more than 20 bytes must remain
  uint32_t good = less_mask(pad + tls_mac_size, n);
  uint32_t scan = n < padding_max ? n : static_cast<uint32_t>(padding_max);
  for (uint32_t i = 0; i < scan; i++) {
    uint32_t inside = less_mask(i, pad);
    good &= ~inside | equal_mask(data[n - 1 - i], pad - 1);
  }
  // With bad padding the MAC is taken as if there were none. Either way the
  // MAC's hashing is topped up with compression-function calls to what a MAC
  // over the longest content this record could carry (no padding) takes, so
  // the padding length cannot be read off the time: the bytes hashed alone
  // would not do, the compressions they cost depend on where blocks end.
  uint32_t removed = pad & good;
  uint32_t content = n - tls_mac_size - removed;
  uint8_t expected[tls_mac_size];
  record_mac(direction, type, data, content, expected);
  constexpr size_t inner = hmac_block_size + mac_head_size; // the key block and the header go first
  tls_sha1_burn(sha1_compressions_for(inner + n - tls_mac_size) - sha1_compressions_for(inner + content));
  direction->sequence++;
  uint32_t difference = 0;
  for (size_t i = 0; i < tls_mac_size; i++) difference |= static_cast<uint32_t>(expected[i] ^ data[content + i]);
  good &= equal_mask(difference, 0);
  *plaintext = data;
  *plaintext_length = content;
  return good != 0;
}
