// Discovery packets on UDP port 65001: a 4-byte header (type, payload length),
// a payload of tag-length-value items, and a CRC-32 stored low byte first.
#pragma once
#include <cstddef>
#include <cstdint>

// Packet types.
constexpr uint16_t discover_type_request = 2;
constexpr uint16_t discover_type_reply = 3;

// Device types (tag 1, and the entries of tag 45).
constexpr uint32_t discover_device_tuner = 1;
constexpr uint32_t discover_device_storage = 5;
constexpr uint32_t discover_device_wildcard = 0xFFFFFFFF;
// Device id of a request that asks every device.
constexpr uint32_t discover_device_id_wildcard = 0xFFFFFFFF;

constexpr uint16_t discover_port = 65001;

// Tags of the payload items.
namespace discover_tag {
constexpr uint8_t device_type = 1;  // 32-bit device type
constexpr uint8_t device_id = 2;    // 32-bit device id
constexpr uint8_t lineup_url = 39;  // text: the tuner's lineup JSON
constexpr uint8_t storage_url = 40; // text: an engine's recorded_files.json
constexpr uint8_t base_url = 42;    // text: "http://<address>:<port>"
constexpr uint8_t device_auth = 43; // text: a tuner's authentication for the cloud service
constexpr uint8_t storage_id = 44;  // exactly 36 bytes: a StorageID as GUID text
constexpr uint8_t multi_type = 45;  // 32-bit device types, length a multiple of 4
}

// The longest item value a length can express (two length bytes, 15 bits).
constexpr uint32_t discover_value_max = 32767;
// Header (type and length) and trailer (CRC) around the payload.
constexpr size_t discover_header_size = 4;
constexpr size_t discover_crc_size = 4;
// Largest packet this side builds (one datagram the receive thread reads whole).
constexpr size_t discover_packet_capacity = 1460;

// ---- lengths ---------------------------------------------------------------------

// Write the length of an item value: one byte below 128; else two, the low 7
// bits with bit 7 set, then length >> 7 (200 → C8 01). Returns the bytes
// written (1 or 2), or 0 for a length above 32767, which cannot be written.
size_t discover_length_encode(uint32_t length, uint8_t out[2]);

// ---- writing ----------------------------------------------------------------------

// A packet being built in place. Writing past the capacity sets `overflow`
// and leaves the rest unwritten; discover_packet_finish then refuses.
struct discover_packet {
  uint8_t bytes[discover_packet_capacity];
  size_t length;   // bytes written so far, header included
  bool overflow;
};

// Start a packet of `type`: the header with a zero payload length.
void discover_packet_begin(discover_packet* p, uint16_t type);
// Append one item; false (and `overflow` set) when the value is longer than
// 32767 bytes or the packet would pass its capacity.
bool discover_packet_put(discover_packet* p, uint8_t tag, const void* value, size_t length);
// An item with one 32-bit big-endian value.
bool discover_packet_put_u32(discover_packet* p, uint8_t tag, uint32_t value);
// An item of 32-bit big-endian values.
bool discover_packet_put_u32s(discover_packet* p, uint8_t tag, const uint32_t* values, size_t count);
// An item holding a text without its terminator.
bool discover_packet_put_text(discover_packet* p, uint8_t tag, const char* text);
// Fill in the payload length and append the CRC. False when anything did not fit.
bool discover_packet_finish(discover_packet* p);

// CRC-32 (IEEE 802.3, as zlib computes it) of `length` bytes.
uint32_t discover_crc(const uint8_t* bytes, size_t length);

// ---- reading ----------------------------------------------------------------------

// One item of a received payload; `value` points into the datagram.
struct discover_item {
  uint8_t tag;
  uint32_t length;
  const uint8_t* value;
};

// Walk over the items of a payload.
struct discover_reader {
  const uint8_t* cursor;
  const uint8_t* end;
};

// Check a datagram: at least a header, the payload length and the CRC inside
// it (extra bytes after the CRC are ignored), the CRC matching. On success
// *type is the packet type and *reader walks the payload. Nothing is copied.
bool discover_packet_open(const uint8_t* datagram, size_t size, uint16_t* type, discover_reader* reader);

// Results of discover_reader_next.
enum class discover_next : uint8_t { item, end, malformed };
// The next item, the end of the payload, or malformed when a length byte or
// the value would run past the payload.
discover_next discover_reader_next(discover_reader* reader, discover_item* item);

// The first four bytes of a value as a big-endian number (the caller checks
// that the value holds them).
uint32_t discover_item_u32(const discover_item* item, size_t index = 0);
