/*
 * Computes CRC-64 keys with a 256-entry table built at compile time. key_update folds in one byte
 * per table lookup, and key_of_text runs it over a text's bytes, starting from key_start.
 */
#include "core/key.h"

#include <cstring>

namespace {

constexpr uint64_t polynomial = 0xC96C5795D7870F42ull;  // ECMA-182, reflected

struct key_table_t {
  uint64_t entry[256];
  constexpr key_table_t() : entry() {
    for (uint64_t i = 0; i < 256; i++) {
      uint64_t crc = i;
      for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ polynomial : crc >> 1;
      entry[i] = crc;
    }
  }
};
constexpr key_table_t key_table;

} // namespace

uint64_t key_update(uint64_t key, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  // The low byte of key xor input picks the entry, and the shift right by 8 drops that byte.
  for (size_t i = 0; i < length; i++) key = key_table.entry[(key ^ p[i]) & 0xFF] ^ (key >> 8);
  return key;
}

uint64_t key_of_text(const char* text) { return key_update(key_start, text, strlen(text)); }
