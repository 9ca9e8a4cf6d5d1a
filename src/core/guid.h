// GUIDs: 16-byte identifiers (the StorageID is one) with their upper-case
// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" text form.
#pragma once
#include <cstdint>

#include "core/buffer.h"

// The usual GUID layout: the first three parts in host byte order.
struct guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(guid) == 16);

// Length of the text form without its terminating zero.
constexpr unsigned guid_text_length = 36;

// 16 bytes from the system's strong random source, 4 bytes per draw, least
// significant byte first. Any thread.
void guid_generate(guid* g);
// Parse exactly 36 characters of text form (either case). The fields are
// filled even when the result is false.
bool guid_parse(guid* g, const char* text);
// Parse the 36 bytes at the buffer's cursor without moving it; false when
// fewer than 36 bytes remain or they do not parse.
bool guid_parse_buffer(guid* g, const buffer* b);
// Text form into `output` (at least 37 bytes, terminated).
void guid_format(const guid* g, char* output);
// Text form into a byte buffer at its cursor; false when out of memory.
bool guid_print(const guid* g, buffer* b);
bool guid_is_zero(const guid* g);
bool guid_equal(const guid* a, const guid* b);
// −1, 0 or 1 ordering by data1 (unsigned), data2, data3, then data4 as bytes.
int guid_compare(const guid* a, const guid* b);
