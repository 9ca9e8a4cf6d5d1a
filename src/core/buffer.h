// Byte buffers: growable bytes with head room for prepending headers, one cursor
// for reading and writing, chains of buffers, and read-only views of foreign memory.
#pragma once
#include <cstddef>
#include <cstdint>

// One tracked record (package 128, type 1). While storage exists:
// storage <= begin <= end < storage_end, and the cursor lies inside the storage.
// The bytes from begin to end are the content. The byte at end is always
// writable (the spare byte), so text helpers can terminate the content there.
struct buffer {
  buffer* next;          // link while the buffer sits in a buffer_chain
  uint8_t* storage;      // plain malloc block, or nullptr for an empty buffer
  uint8_t* storage_end;  // just past the storage block
  uint8_t* begin;        // first byte of the content
  uint8_t* end;          // just past the content
  uint8_t* cursor;       // read/write position
};

// Queue of buffers linked through their next field.
struct buffer_chain {
  buffer* first;
  buffer* last;
  uint32_t count;
};

// Read-only cursor over memory owned by someone else (an archive entry, a
// certificate being parsed). The view never frees anything.
struct byte_view {
  const uint8_t* begin;
  const uint8_t* end;
  const uint8_t* cursor;
};

// ---- process-wide byte counter ------------------------------------------

// Reset the buffer-bytes counter; called at the very start of daemon_main
// (the lock itself is statically initialised, so tests may skip this).
void buffer_init();
// Total size of all buffers' storage blocks (the status report's "nbk").
// Any thread; takes the counter's leaf lock.
uint64_t buffer_bytes_total();

// ---- life cycle ----------------------------------------------------------

// Empty buffer (no storage), or nullptr when out of memory.
buffer* buffer_create();
// Buffer with room for `n` bytes written forwards from begin, or nullptr.
buffer* buffer_create_size(size_t n);
// Empty buffer (no content) with room for `n` bytes written forwards from
// begin, for a writer that appends less than or up to `n`; nullptr.
buffer* buffer_create_room(size_t n);
// Buffer prepared for writing `n` bytes backwards before its cursor, or nullptr.
buffer* buffer_create_front(size_t n);
// Give back the storage (and its count) and the record. nullptr is ignored.
void buffer_free(buffer* b);
// Give back the storage and reset every position; the record stays.
void buffer_clear(buffer* b);
// New record that takes over the storage and positions of `b`, leaving `b`
// empty; nullptr when out of memory (then `b` is unchanged). Used to hand the
// content to another thread without copying.
buffer* buffer_detach(buffer* b);
// New buffer with a copy of the content (begin to end), cursor at the same
// offset, 256 bytes of head room; an empty source gives an empty buffer.
// nullptr when out of memory.
buffer* buffer_copy(const buffer* b);

// ---- room ----------------------------------------------------------------

// Make room for writing `n` bytes at the cursor plus one spare byte, and raise
// end to cursor + n when it is below. May move the storage (pointers into the
// old block become invalid). Out of memory → false, the buffer unchanged.
bool buffer_reserve(buffer* b, size_t n);
// Make room for writing `n` bytes backwards before the cursor, and lower begin
// to cursor − n when it is above. Out of memory → false, the buffer unchanged.
bool buffer_reserve_front(buffer* b, size_t n);
// True when at least `n` bytes of content lie at and after the cursor (false
// when the cursor stands beyond end).
inline bool buffer_has(const buffer* b, size_t n) {
  return b->end >= b->cursor && static_cast<size_t>(b->end - b->cursor) >= n;
}

// ---- positions -----------------------------------------------------------

inline uint8_t* buffer_cursor(const buffer* b) { return b->cursor; }
inline void buffer_set_cursor(buffer* b, uint8_t* p) { b->cursor = p; }
inline void buffer_rewind(buffer* b) { b->cursor = b->begin; }
inline void buffer_cursor_to_end(buffer* b) { b->cursor = b->end; }
inline void buffer_advance(buffer* b, size_t n) { b->cursor += n; }
inline void buffer_back(buffer* b, size_t n) { b->cursor -= n; }
inline uint8_t* buffer_begin(const buffer* b) { return b->begin; }
inline void buffer_set_begin(buffer* b, uint8_t* p) { b->begin = p; }
// Drop what was read: begin moves up to the cursor.
inline void buffer_begin_to_cursor(buffer* b) { b->begin = b->cursor; }
inline uint8_t* buffer_end(const buffer* b) { return b->end; }
inline void buffer_set_end(buffer* b, uint8_t* p) { b->end = p; }
// Cut the content at the cursor.
inline void buffer_end_to_cursor(buffer* b) { b->end = b->cursor; }
inline void buffer_end_back(buffer* b, size_t n) { b->end -= n; }
inline size_t buffer_length(const buffer* b) { return static_cast<size_t>(b->end - b->begin); }
// end − cursor; 0 when the cursor stands beyond end.
inline size_t buffer_remaining(const buffer* b) {
  return b->end > b->cursor ? static_cast<size_t>(b->end - b->cursor) : 0;
}
inline size_t buffer_offset(const buffer* b) { return static_cast<size_t>(b->cursor - b->begin); }

// ---- writing forwards at the cursor (after buffer_reserve) ---------------
// Each writes at the cursor and advances it; big-endian = most significant first.

void buffer_put_u8(buffer* b, uint8_t value);
void buffer_put_u16be(buffer* b, uint16_t value);
void buffer_put_u24be(buffer* b, uint32_t value);
void buffer_put_u32be(buffer* b, uint32_t value);
void buffer_put_u64be(buffer* b, uint64_t value);
void buffer_put_bytes(buffer* b, const void* bytes, size_t n);
void buffer_fill(buffer* b, size_t n, uint8_t value);
// Copy `n` bytes from the other buffer's cursor, advancing both cursors.
void buffer_put_from(buffer* b, buffer* other, size_t n);

// ---- writing backwards before the cursor (after buffer_reserve_front) ----
// Each moves the cursor down so the bytes end up in reading order.

void buffer_prepend_u8(buffer* b, uint8_t value);
void buffer_prepend_u16be(buffer* b, uint16_t value);
void buffer_prepend_u24be(buffer* b, uint32_t value);
void buffer_prepend_u32be(buffer* b, uint32_t value);
void buffer_prepend_u64be(buffer* b, uint64_t value);
void buffer_prepend_bytes(buffer* b, const void* bytes, size_t n);
// Prepend the `n` bytes at the other buffer's cursor, advancing its cursor.
void buffer_prepend_from(buffer* b, buffer* other, size_t n);

// ---- reading at the cursor (the caller checks buffer_has first) ----------

uint8_t buffer_get_u8(buffer* b);
uint16_t buffer_get_u16be(buffer* b);
uint32_t buffer_get_u24be(buffer* b);
uint32_t buffer_get_u32be(buffer* b);
uint64_t buffer_get_u64be(buffer* b);
void buffer_get_bytes(buffer* b, void* destination, size_t n);

// ---- text at the cursor ---------------------------------------------------
// Each (except buffer_compare_bytes) first writes a zero at end, so the content
// from the cursor reads as a terminated text. On a buffer without storage they
// behave as on an empty text.

// strtoul / strtol / strtoull of the text at the cursor; `stop` (may be
// nullptr) receives the address after the number (the cursor when none).
unsigned long buffer_parse_ulong(buffer* b, uint8_t** stop, int base);
long buffer_parse_long(buffer* b, uint8_t** stop, int base);
unsigned long long buffer_parse_ullong(buffer* b, uint8_t** stop, int base);
// Address of the first `c` at or after the cursor (before end), or nullptr.
uint8_t* buffer_find_char(buffer* b, int c);
// strcmp / strncmp / strcasecmp / strncasecmp of the text at the cursor;
// 0 when equal.
int buffer_equals(buffer* b, const char* text);
int buffer_starts_with(buffer* b, const char* text, size_t n);
int buffer_equals_nocase(buffer* b, const char* text);
int buffer_starts_with_nocase(buffer* b, const char* text, size_t n);
// memcmp of `n` bytes at the cursor (nothing written; the caller checks buffer_has).
int buffer_compare_bytes(const buffer* b, const void* bytes, size_t n);
// New tracked text (package, type) of the bytes from the cursor to end plus a
// zero; the cursor does not move. The caller frees it with tracked_free.
// nullptr when out of memory.
char* buffer_to_text(const buffer* b, uint8_t package, uint8_t type);

// ---- chains ----------------------------------------------------------------

// Append at the tail (count + 1).
void buffer_chain_append(buffer_chain* chain, buffer* b);
// First buffer, unlinked (count − 1), or nullptr when the chain is empty.
buffer* buffer_chain_pop(buffer_chain* chain);
// Pop and free every buffer.
void buffer_chain_free(buffer_chain* chain);

// ---- checksums ------------------------------------------------------------

// CRC-32 (IEEE 802.3, reflected 0xEDB88320, initial all ones, final
// complement) continued over `n` more bytes: start with crc32_update(0, ...).
uint32_t crc32_update(uint32_t crc, const void* bytes, size_t n);
// CRC-32 of the content (begin to end) with its four bytes swapped, so it
// equals buffer_get_u32be of a CRC stored least significant byte first.
uint32_t buffer_crc32(const buffer* b);

// ---- byte views -------------------------------------------------------------

// View of `n` bytes at `bytes`, cursor at the start.
inline byte_view view_of(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return byte_view{p, p + n, p};
}
inline size_t view_length(const byte_view* v) { return static_cast<size_t>(v->end - v->begin); }
inline size_t view_remaining(const byte_view* v) { return static_cast<size_t>(v->end - v->cursor); }
inline bool view_has(const byte_view* v, size_t n) { return view_remaining(v) >= n; }
// Cursor = begin + offset.
inline void view_seek(byte_view* v, size_t offset) { v->cursor = v->begin + offset; }
inline void view_skip(byte_view* v, size_t n) { v->cursor += n; }
// Readers advance the cursor; the caller checks view_has first.
uint8_t view_get_u8(byte_view* v);
uint16_t view_get_u16be(byte_view* v);
uint32_t view_get_u24be(byte_view* v);
uint32_t view_get_u32be(byte_view* v);
void view_get_bytes(byte_view* v, void* destination, size_t n);
// Put `n` bytes from the view's cursor into `b` (reserving room) and advance
// the view. False when out of memory (the view does not move).
bool view_copy_to_buffer(byte_view* v, buffer* b, size_t n);
