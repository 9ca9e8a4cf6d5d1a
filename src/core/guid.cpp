/*
 * Converts GUIDs between their 16-byte form and the 36-character text form, fills new ones from
 * getrandom, and compares them. Parsing checks each dash-separated hex field against fixed
 * positions through parse_field, and guid_print writes the output of guid_format into a buffer.
 */
#include "core/guid.h"

#include <cstring>
#include <sys/random.h>

#include "core/text.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits from text[from] up to the first non-digit; true when they run
// exactly to `to` (where the separator or the end must stand).
bool parse_field(const char* text, unsigned from, unsigned to, uint32_t* value) {
  uint32_t v = 0;
  unsigned i = from;
  // A run longer than its field fails: nine hex digits where the 8-digit first field belongs stop
  // at 9 instead of 8. The bound of 36 keeps the scan inside the copy.
  for (int d; i < guid_text_length && (d = hex_digit(text[i])) >= 0; i++) v = (v << 4) | static_cast<uint32_t>(d);
  *value = v;
  return i == to && i > from;
}

} // namespace

void guid_generate(guid* g) {
  uint32_t words[4] = {};
  size_t got = 0;
  // Repeats until all 16 bytes have arrived, because one call may return fewer bytes or fail with
  // -1.
  while (got < sizeof words) {
    ssize_t n = getrandom(reinterpret_cast<uint8_t*>(words) + got, sizeof words - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  auto* bytes = reinterpret_cast<uint8_t*>(g);
  // Byte i of word w goes to bytes[w*4+i], low byte first, so the result does not depend on host
  // byte order.
  for (int w = 0; w < 4; w++)
    for (int i = 0; i < 4; i++) bytes[w * 4 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
}

bool guid_parse(guid* g, const char* text) {
  // A shorter text ends with its zero inside the fields, which fails them.
  bool valid = strnlen(text, guid_text_length + 1) == guid_text_length;
  // The copy is zero-filled, so a shorter text still has zeros up to index 36, and indexes 24 to
  // 35 read below stay inside it.
  char copy[guid_text_length + 1] = {};
  strncpy(copy, text, guid_text_length);
  uint32_t value;
  valid &= parse_field(copy, 0, 8, &value) && copy[8] == '-';
  g->data1 = value;
  valid &= parse_field(copy, 9, 13, &value) && copy[13] == '-';
  g->data2 = static_cast<uint16_t>(value);
  valid &= parse_field(copy, 14, 18, &value) && copy[18] == '-';
  g->data3 = static_cast<uint16_t>(value);
  valid &= parse_field(copy, 19, 23, &value) && copy[23] == '-';
  // The four digits after the third dash go to data4[0] as the high byte and data4[1] as the low
  // byte; for example, 8A3F gives 0x8A and 0x3F.
  g->data4[0] = static_cast<uint8_t>(value >> 8);
  g->data4[1] = static_cast<uint8_t>(value);
  for (unsigned i = 0; i < 6; i++) {
    int high = hex_digit(copy[24 + 2 * i]), low = hex_digit(copy[25 + 2 * i]);
    valid &= high >= 0 && low >= 0;
    // An invalid digit counts as 0 here, so the byte is still filled while the result is false.
    g->data4[2 + i] = static_cast<uint8_t>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
  }
  return valid;
}

bool guid_parse_buffer(guid* g, const buffer* b) {
  if (!b->storage || b->end < b->cursor || !buffer_has(b, guid_text_length)) return false;
  char text[guid_text_length + 1];
  memcpy(text, b->cursor, guid_text_length);
  text[guid_text_length] = 0;
  // a zero byte inside the 36 would shorten the text and fail the parse
  return guid_parse(g, text);
}

void guid_format(const guid* g, char* output) {
  const uint8_t* d = g->data4;
  text_format(output, output + guid_text_length + 1, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g->data1,
              g->data2, g->data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

bool guid_print(const guid* g, buffer* b) {
  char text[guid_text_length + 1];
  guid_format(g, text);
  if (!buffer_reserve(b, guid_text_length)) return false;
  buffer_put_bytes(b, text, guid_text_length);
  return true;
}

bool guid_is_zero(const guid* g) {
  static const guid zero = {};
  return memcmp(g, &zero, sizeof zero) == 0;
}

bool guid_equal(const guid* a, const guid* b) { return memcmp(a, b, sizeof *a) == 0; }

int guid_compare(const guid* a, const guid* b) {
  // data1 to data3 are compared as numbers because their bytes in memory follow host byte order,
  // and a byte-wise memcmp would not order them numerically.
  if (a->data1 != b->data1) return a->data1 < b->data1 ? -1 : 1;
  if (a->data2 != b->data2) return a->data2 < b->data2 ? -1 : 1;
  if (a->data3 != b->data3) return a->data3 < b->data3 ? -1 : 1;
  int order = memcmp(a->data4, b->data4, sizeof a->data4);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}
