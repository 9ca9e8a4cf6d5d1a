/*
 * Builds and reads discovery datagrams: a 4-byte header, then tag-length-value items, then a
 * CRC-32. To build, call discover_packet_begin, then the put functions, then
 * discover_packet_finish; the overflow flag set by any failed put makes finish refuse. To read,
 * discover_packet_open validates the length and CRC and sets a discover_reader bounded to the
 * payload, and discover_reader_next returns the items one by one, pointing into the datagram.
 */
#include "engine/discover_packet.h"

#include <cstring>

#include "core/buffer.h"

size_t discover_length_encode(uint32_t length, uint8_t out[2]) {
  if (length < 0x80) {
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  if (length > discover_value_max) return 0;
  // Example: 300 becomes AC 02, its low seven bits 0x2C with bit 7 set, then 300 >> 7 = 2.
  out[0] = static_cast<uint8_t>(0x80 | (length & 0x7F));
  out[1] = static_cast<uint8_t>(length >> 7);
  return 2;
}

void discover_packet_begin(discover_packet* p, uint16_t type) {
  p->bytes[0] = static_cast<uint8_t>(type >> 8);
  p->bytes[1] = static_cast<uint8_t>(type);
  p->bytes[2] = 0;
  p->bytes[3] = 0;
  p->length = discover_header_size;
  p->overflow = false;
}

bool discover_packet_put(discover_packet* p, uint8_t tag, const void* value, size_t length) {
  uint8_t encoded[2];
  size_t length_bytes = length > discover_value_max ? 0 : discover_length_encode(static_cast<uint32_t>(length), encoded);
  // the CRC must still fit behind the payload
  if (length_bytes == 0 || p->overflow ||
      p->length + 1 + length_bytes + length + discover_crc_size > discover_packet_capacity) {
    p->overflow = true;
    return false;
  }
  p->bytes[p->length++] = tag;
  memcpy(p->bytes + p->length, encoded, length_bytes);
  p->length += length_bytes;
  if (length) memcpy(p->bytes + p->length, value, length);
  p->length += length;
  return true;
}

bool discover_packet_put_u32s(discover_packet* p, uint8_t tag, const uint32_t* values, size_t count) {
  uint8_t value[64];
  // The buffer holds 16 values; more marks the packet overflowed, just as a put past capacity
  // does.
  if (count > sizeof value / 4) {
    p->overflow = true;
    return false;
  }
  for (size_t i = 0; i < count; i++) {
    value[4 * i] = static_cast<uint8_t>(values[i] >> 24);
    value[4 * i + 1] = static_cast<uint8_t>(values[i] >> 16);
    value[4 * i + 2] = static_cast<uint8_t>(values[i] >> 8);
    value[4 * i + 3] = static_cast<uint8_t>(values[i]);
  }
  return discover_packet_put(p, tag, value, 4 * count);
}

bool discover_packet_put_u32(discover_packet* p, uint8_t tag, uint32_t value) {
  return discover_packet_put_u32s(p, tag, &value, 1);
}

bool discover_packet_put_text(discover_packet* p, uint8_t tag, const char* text) {
  return discover_packet_put(p, tag, text, strlen(text));
}

uint32_t discover_crc(const uint8_t* bytes, size_t length) { return crc32_update(0, bytes, length); }

bool discover_packet_finish(discover_packet* p) {
  if (p->overflow) return false;
  size_t payload = p->length - discover_header_size;
  if (payload > 0xFFFF || p->length + discover_crc_size > discover_packet_capacity) return false;
  // The length is written before the CRC is taken, because the CRC covers the header too.
  p->bytes[2] = static_cast<uint8_t>(payload >> 8);
  p->bytes[3] = static_cast<uint8_t>(payload);
  uint32_t crc = discover_crc(p->bytes, p->length);
  // stored least significant byte first
  for (int i = 0; i < 4; i++) p->bytes[p->length++] = static_cast<uint8_t>(crc >> (8 * i));
  return true;
}

bool discover_packet_open(const uint8_t* datagram, size_t size, uint16_t* type, discover_reader* reader) {
  if (size < discover_header_size) return false;
  size_t payload = size_t(datagram[2]) << 8 | datagram[3];
  // Written as a subtraction after the size check, so it cannot wrap; for size 10 a payload length
  // of 2 just fits its CRC.
  if (size - discover_header_size < payload + discover_crc_size) return false;
  const uint8_t* crc_bytes = datagram + discover_header_size + payload;
  uint32_t stored = uint32_t(crc_bytes[0]) | uint32_t(crc_bytes[1]) << 8 | uint32_t(crc_bytes[2]) << 16 |
                    uint32_t(crc_bytes[3]) << 24;
  if (stored != discover_crc(datagram, discover_header_size + payload)) return false;
  *type = static_cast<uint16_t>(datagram[0] << 8 | datagram[1]);
  reader->cursor = datagram + discover_header_size;
  // Ending the reader at the CRC keeps items from reading into it or into trailing bytes.
  reader->end = crc_bytes;
  return true;
}

discover_next discover_reader_next(discover_reader* reader, discover_item* item) {
  const uint8_t* p = reader->cursor;
  if (p >= reader->end) return discover_next::end;
  // a tag needs at least one length byte after it
  if (reader->end - p < 2) return discover_next::malformed;
  item->tag = p[0];
  uint32_t length = p[1];
  p += 2;
  if (length & 0x80) {
    if (p >= reader->end) return discover_next::malformed;
    // The second byte supplies bits 7 to 14, so a length never exceeds 32767: AC 02 reads back as
    // 44 | 2 << 7 = 300.
    length = (length & 0x7F) | uint32_t(p[0]) << 7;
    p++;
  }
  if (static_cast<size_t>(reader->end - p) < length) return discover_next::malformed;
  item->length = length;
  item->value = p;
  reader->cursor = p + length;
  return discover_next::item;
}

uint32_t discover_item_u32(const discover_item* item, size_t index) {
  // Entry `index` sits 4 × index bytes in; callers bound the index by length / 4.
  const uint8_t* v = item->value + 4 * index;
  return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
}
