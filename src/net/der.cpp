/*
 * Reads DER in place over the caller's bytes. read_element decodes one tag and length and checks
 * that the content fits before a limit. der_open reads the outermost element, and der_next reads
 * the child at a parent's cursor within the parent's end, then moves the cursor past that child.
 * The readers check the tag and content size of an element already read. Only der_read_text and
 * der_read_oid copy anything out.
 */
#include "net/der.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "core/text.h"

namespace {

// Read the element at `p`, which must end by `limit`.
bool read_element(const uint8_t* p, const uint8_t* limit, der_element* out) {
  // At least a tag byte and a length byte are needed; the tag is this single byte.
  if (!p || p >= limit || limit - p < 2) return false;
  const uint8_t* q = p + 1;
  size_t length = *q++;
  // Long form: the low 7 bits count the length bytes that follow, so 0x82 0x01 0x00 gives count 2
  // and length 256. A count of 0 or above 4 is refused.
  if (length >= 0x80) {
    size_t count = length & 0x7F;
    if (count < 1 || count > 4 || static_cast<size_t>(limit - q) < count) return false;
    length = 0;
    for (size_t i = 0; i < count; i++) length = (length << 8) | *q++;
  }
  // The content must end by `limit`; with the parent's end as the limit, this keeps every child
  // inside its parent.
  if (static_cast<size_t>(limit - q) < length) return false;
  out->start = p;
  out->tag = *p;
  out->content = q;
  out->end = q + length;
  out->cursor = q;
  return true;
}

// Two decimal digits at `p`; false unless both are digits.
bool two_digits(const uint8_t* p, int* out) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

} // namespace

bool der_open(der_element* out, const uint8_t* bytes, size_t length) {
  return bytes && read_element(bytes, bytes + length, out);
}

bool der_next(der_element* parent, der_element* child) {
  if (der_at_end(parent) || !read_element(parent->cursor, parent->end, child)) return false;
  // The cursor moves past the whole child, so the next call reads its sibling; on failure the
  // cursor is left unchanged.
  parent->cursor = child->end;
  return true;
}

bool der_next_tagged(der_element* parent, der_element* child, uint8_t tag) {
  return der_next(parent, child) && child->tag == tag;
}

bool der_read_boolean(const der_element* e, bool* out) {
  if (e->tag != der_tag::boolean || der_content_length(e) != 1) return false;
  *out = e->content[0] != 0;
  return true;
}

bool der_read_integer(const der_element* e, uint32_t* out) {
  size_t n = der_content_length(e);
  if (e->tag != der_tag::integer || n < 1 || n > 4) return false;
  uint32_t value = 0;
  // Big-endian: content 01 00 gives 256. A leading 0xFF byte counts as 255, not as a sign.
  for (size_t i = 0; i < n; i++) value = (value << 8) | e->content[i];
  *out = value;
  return true;
}

bool der_read_bit_string(const der_element* e, const uint8_t** bits, size_t* length, uint8_t* unused) {
  size_t n = der_content_length(e);
  if (e->tag != der_tag::bit_string || n < 2 || e->content[0] > 7) return false;
  *unused = e->content[0];
  *bits = e->content + 1;
  *length = n - 1;
  return true;
}

bool der_read_octet_string(const der_element* e, const uint8_t** bytes, size_t* length) {
  size_t n = der_content_length(e);
  if (e->tag != der_tag::octet_string || n < 1) return false;
  *bytes = e->content;
  *length = n;
  return true;
}

bool der_read_text(const der_element* e, char* out, char* out_end) {
  size_t n = der_content_length(e);
  if (n == 0 || out >= out_end) return false;
  if (e->tag == der_tag::utf8_string) {
    // One byte is kept for the terminator: with a 10-byte buffer and 20 content bytes, 9 are
    // copied and out[9] is set to 0.
    size_t room = static_cast<size_t>(out_end - out) - 1;
    size_t copied = n < room ? n : room;
    memcpy(out, e->content, copied);
    out[copied] = 0;
    return true;
  }
  if (e->tag != der_tag::printable_string) return false;
  // utf8_put leaves room for the terminator and zero-fills when full
  char* position = out;
  for (size_t i = 0; i < n; i++)
    if (!utf8_put(&position, out_end, e->content[i])) break;
  text_terminate(position, out_end);
  return true;
}

bool der_read_time(const der_element* e, int64_t* out) {
  if (e->tag != der_tag::utc_time || der_content_length(e) < 12) return false;
  int field[6];
  for (int i = 0; i < 6; i++)
    if (!two_digits(e->content + 2 * i, &field[i])) return false;
  if (field[1] < 1 || field[1] > 12 || field[2] < 1 || field[2] > 31 || field[3] > 24 || field[4] > 60 ||
      field[5] > 60)
    return false;
  struct tm utc {};
  // Two-digit years: 49 gives 2049 and 50 gives 1950.
  utc.tm_year = (field[0] >= 50 ? 1900 + field[0] : 2000 + field[0]) - 1900;
  utc.tm_mon = field[1] - 1;
  utc.tm_mday = field[2];
  utc.tm_hour = field[3];
  utc.tm_min = field[4];
  utc.tm_sec = field[5];
  *out = utc_to_time(&utc);
  return true;
}

bool der_read_oid(const der_element* e, char* out) {
  size_t n = der_content_length(e);
  if (e->tag != der_tag::object_identifier || n < 1) return false;
  char* position = out;
  char* out_end = out + der_oid_size;
  // The first byte holds two arcs: 0x2A (42) gives "1.2".
  if (!text_append(&position, out_end, "%u.%u", unsigned(e->content[0] / 40), unsigned(e->content[0] % 40)))
    return false;
  uint32_t value = 0;
  bool open = false;
  for (size_t i = 1; i < n; i++) {
    uint8_t byte = e->content[i];
    // The check comes before the shift, so the seven new bits never push set bits past 32.
    if (value > (UINT32_MAX >> 7)) return false; // the arc would not fit in 32 bits
    // Groups are joined seven bits at a time: 0x86 0x48 gives 6 * 128 + 72 = 840.
    value = (value << 7) | (byte & 0x7F);
    open = (byte & 0x80) != 0;
    if (open) continue;
    if (!text_append(&position, out_end, ".%u", value)) return false;
    value = 0;
  }
  // When the last byte still has its high bit set, the arc is left open and the read fails.
  return !open;
}

bool der_oid_is(const der_element* e, const char* dotted) {
  char text[der_oid_size];
  // A wrong tag, a bad encoding or text too long for the buffer counts as no match.
  return der_read_oid(e, text) && strcmp(text, dotted) == 0;
}
