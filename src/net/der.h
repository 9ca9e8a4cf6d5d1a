// DER reader: walks the tag-length-value elements of a certificate in place and
// reads the few element kinds the certificate checks need.
#pragma once
#include <cstddef>
#include <cstdint>

// Tags the certificate code reads.
namespace der_tag {
constexpr uint8_t boolean = 0x01;
constexpr uint8_t integer = 0x02;
constexpr uint8_t bit_string = 0x03;
constexpr uint8_t octet_string = 0x04;
constexpr uint8_t object_identifier = 0x06;
constexpr uint8_t utf8_string = 0x0C;
constexpr uint8_t printable_string = 0x13;
constexpr uint8_t utc_time = 0x17;
constexpr uint8_t sequence = 0x30;
constexpr uint8_t set = 0x31;
constexpr uint8_t context_0 = 0x80;          // [0] implicit
constexpr uint8_t context_2 = 0x82;          // [2] implicit: dNSName
constexpr uint8_t context_0_explicit = 0xA0; // [0] explicit
constexpr uint8_t context_3_explicit = 0xA3; // [3] explicit
}

// One element over memory owned by someone else. `start` is its tag byte,
// `content` the first content byte, `end` just past it; `cursor` walks the
// children of a constructed element. An element whose start is nullptr is
// "none" (an optional part that is absent).
struct der_element {
  const uint8_t* start;
  const uint8_t* content;
  const uint8_t* end;
  const uint8_t* cursor;
  uint8_t tag;
};

// Buffer size of der_read_oid: dotted text of at most 63 characters.
constexpr size_t der_oid_size = 64;

// The first element of `bytes`; it must fit inside them. Lengths are DER's:
// one byte below 0x80, or 0x81 to 0x84 followed by 1 to 4 big-endian bytes.
bool der_open(der_element* out, const uint8_t* bytes, size_t length);
// The next child at the parent's cursor, which must fit inside the parent;
// the parent's cursor moves past it. False at the parent's end or on a bad length.
bool der_next(der_element* parent, der_element* child);
// As der_next, and the child must carry `tag`.
bool der_next_tagged(der_element* parent, der_element* child, uint8_t tag);

inline bool der_present(const der_element* e) { return e->start != nullptr; }
inline size_t der_content_length(const der_element* e) { return static_cast<size_t>(e->end - e->content); }
inline size_t der_total_length(const der_element* e) { return static_cast<size_t>(e->end - e->start); }
inline bool der_at_end(const der_element* e) { return e->cursor >= e->end; }
// Cursor back to the first child.
inline void der_rewind(der_element* e) { e->cursor = e->content; }

// Element readers; each checks the tag and returns false when the element is
// not what it accepts.
// BOOLEAN of exactly one content byte; non-zero is true.
bool der_read_boolean(const der_element* e, bool* out);
// INTEGER of 1 to 4 content bytes, big-endian, taken as unsigned.
bool der_read_integer(const der_element* e, uint32_t* out);
// BIT STRING of at least 2 content bytes whose first (unused bits) is at most 7.
bool der_read_bit_string(const der_element* e, const uint8_t** bits, size_t* length, uint8_t* unused);
// OCTET STRING of at least one byte.
bool der_read_octet_string(const der_element* e, const uint8_t** bytes, size_t* length);
// Non-empty UTF8String (copied unchanged) or PrintableString (each byte put as
// UTF-8) into `out`, terminated and cut to the room before `out_end`.
bool der_read_text(const der_element* e, char* out, char* out_end);
// UTCTime: YYMMDDHHMMSS, years 50-99 are 1950-1999 and 0-49 are 2000-2049;
// month 1-12, day 1-31, hour 0-24, minute and second 0-60; taken as UTC.
// Whatever follows the seconds is not read. GeneralizedTime is refused.
bool der_read_time(const der_element* e, int64_t* out);
// OBJECT IDENTIFIER as dotted text into `out` (der_oid_size bytes). The first
// byte gives value / 40 and value % 40, then base-128 groups with the high bit
// as continuation. A cut-off group or a text too long fails.
bool der_read_oid(const der_element* e, char* out);
// True when `e` is an OBJECT IDENTIFIER whose dotted text is `dotted`.
bool der_oid_is(const der_element* e, const char* dotted);
