/*
 * Implements the buffers, chains, CRC-32 and views declared in the header. Every storage block is
 * a malloc block sized by block_size and obtained or released only through block_allocate and
 * block_free, which keep the process-wide byte counter under counter_lock. buffer_reserve and
 * buffer_reserve_front place, grow or move that block. The put and prepend writers only assert, so
 * they must follow the matching reserve. The text helpers write a zero into the spare byte at end
 * before handing the cursor to C string functions, and views share the same big-endian readers as
 * buffers.
 */
#include "core/buffer.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "core/memory.h"

namespace {

// Tracked type under which buffer records, not their storage blocks, are allocated.
constexpr uint8_t buffer_type = 1;
// Data written forwards starts this far into a new block; data written
// backwards ends this far before the block's end.
constexpr size_t head_room = 256;
// Requests beyond this are refused before any size arithmetic can overflow.
constexpr size_t largest_request = size_t(1) << 46;

// Guards counter_bytes; it is held only for one update or read and no other lock is taken under
// it.
std::mutex counter_lock;
uint64_t counter_bytes = 0;

void count_bytes(size_t added, size_t removed) {
  std::lock_guard guard(counter_lock);
  counter_bytes += added;
  counter_bytes -= removed;
}

// The `n` bytes at `*cursor` as a big-endian number; the cursor moves past them.
template <class T, class Byte>
T read_be(Byte*& cursor, int n) {
  // Example: bytes 01 02 with n = 2 give (0 << 8 | 1) = 1, then (1 << 8 | 2) = 258. The Byte
  // parameter lets mutable buffer cursors and const view cursors share this code.
  T value = 0;
  for (int i = 0; i < n; i++) value = static_cast<T>((value << 8) | cursor[i]);
  cursor += n;
  return value;
}

// `n` bytes from `*cursor` to `destination`; the cursor moves past them.
template <class Byte>
void read_bytes(Byte*& cursor, void* destination, size_t n) {
  // Returning on zero keeps memcpy from seeing a cursor that may be null on a buffer without
  // storage.
  if (n == 0) return;
  memcpy(destination, cursor, n);
  cursor += n;
}

// Storage size for `n` bytes: n rounded up to 256, plus 512 bytes of slack
// (256 of head room and 256 behind).
size_t block_size(size_t n) { return ((n + 255) & ~size_t(255)) + 512; }

uint8_t* block_allocate(size_t size) {
  auto* block = static_cast<uint8_t*>(malloc(size));
  if (block) count_bytes(size, 0);
  return block;
}

// The size is recomputed from block_end so the counter drops by exactly what block_allocate added
// for this block.
void block_free(uint8_t* block, uint8_t* block_end) {
  if (!block) return;
  count_bytes(0, static_cast<size_t>(block_end - block));
  free(block);
}

// Read-only zero byte returned instead of writing into a buffer that has no storage or whose
// cursor is past end.
const uint8_t empty_text[1] = {0};

// Zero at end so the content from the cursor reads as a terminated text; the
// spare byte behind end is always inside the storage. Without storage, or with
// the cursor beyond end, the text is empty.
const char* terminated(buffer* b) {
  if (!b->storage || b->cursor > b->end) return reinterpret_cast<const char*>(empty_text);
  *b->end = 0;
  return reinterpret_cast<const char*>(b->cursor);
}

// Where a number parsed from terminated(b) stopped, as a position in the buffer.
void set_stop(buffer* b, const char* text, char* after, uint8_t** stop) {
  // When text was empty_text, `after` does not point into the buffer, so the cursor is reported
  // instead; strtoul also leaves `after` at text when no digits are found, which gives the cursor
  // too.
  if (stop) *stop = text == reinterpret_cast<const char*>(b->cursor) ? reinterpret_cast<uint8_t*>(after) : b->cursor;
}

// Eight rounds per index, each shifting right and XORing the polynomial when the dropped bit was
// set; entry 1, for example, comes out as 0x77073096.
constexpr uint32_t crc32_table_entry(uint32_t index) {
  uint32_t crc = index;
  for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  return crc;
}

struct crc32_table_t {
  uint32_t entry[256];
  constexpr crc32_table_t() : entry() {
    for (uint32_t i = 0; i < 256; i++) entry[i] = crc32_table_entry(i);
  }
};
// Built at compile time, so the table needs no run-time start-up or locking.
constexpr crc32_table_t crc32_table;

} // namespace

void buffer_init() {
  std::lock_guard guard(counter_lock);
  counter_bytes = 0;
}

uint64_t buffer_bytes_total() {
  std::lock_guard guard(counter_lock);
  return counter_bytes;
}

// ---- life cycle ----------------------------------------------------------------

buffer* buffer_create() { return tracked_new<buffer>(pkg::infra, buffer_type); }

buffer* buffer_create_size(size_t n) {
  buffer* b = buffer_create();
  // On failure the fresh record is freed, so the caller only ever gets a prepared buffer or
  // nullptr.
  if (b && !buffer_reserve(b, n)) {
    buffer_free(b);
    return nullptr;
  }
  return b;
}

buffer* buffer_create_room(size_t n) {
  buffer* b = buffer_create_size(n);
  // buffer_reserve set end to begin + n; pulling end back to the cursor (at begin) leaves length 0
  // with the room still there.
  if (b) buffer_end_to_cursor(b);
  return b;
}

buffer* buffer_create_front(size_t n) {
  buffer* b = buffer_create();
  // On an empty buffer this puts cursor and end 256 bytes before the storage end and begin n bytes
  // below them.
  if (b && !buffer_reserve_front(b, n)) {
    buffer_free(b);
    return nullptr;
  }
  return b;
}

void buffer_free(buffer* b) {
  if (!b) return;
  block_free(b->storage, b->storage_end);
  tracked_free(b);
}

void buffer_clear(buffer* b) {
  block_free(b->storage, b->storage_end);
  b->storage = b->storage_end = b->begin = b->end = b->cursor = nullptr;
}

buffer* buffer_detach(buffer* b) {
  buffer* taker = buffer_create();
  if (!taker) return nullptr;
  *taker = *b;
  // The taker starts unlinked; `b` keeps its own place in any chain.
  taker->next = nullptr;
  b->storage = b->storage_end = b->begin = b->end = b->cursor = nullptr;
  return taker;
}

buffer* buffer_copy(const buffer* b) {
  buffer* copy = buffer_create();
  // A source without content gives a copy without storage, so its cursor position is not carried
  // over.
  if (!copy || !b->storage || b->end == b->begin) return copy;
  size_t length = buffer_length(b);
  size_t size = block_size(length);
  uint8_t* block = block_allocate(size);
  if (!block) {
    buffer_free(copy);
    return nullptr;
  }
  copy->storage = block;
  copy->storage_end = block + size;
  copy->begin = block + head_room;
  copy->end = copy->begin + length;
  memcpy(copy->begin, b->begin, length);
  // a cursor outside the content is brought back to its nearest edge
  if (b->cursor < b->begin) copy->cursor = copy->begin;
  else if (b->cursor > b->end) copy->cursor = copy->end;
  else copy->cursor = copy->begin + (b->cursor - b->begin);
  return copy;
}

// ---- room -----------------------------------------------------------------------

bool buffer_reserve(buffer* b, size_t n) {
  // Checked first so that block_size(n) and cursor_at + n + 1 below cannot wrap.
  if (n > largest_request) return false;
  if (!b->storage) {
    size_t size = block_size(n);
    uint8_t* block = block_allocate(size);
    if (!block) return false;
    b->storage = block;
    b->storage_end = block + size;
    b->begin = b->cursor = block + head_room;
    b->end = b->begin + n;
    return true;
  }
  size_t cursor_at = static_cast<size_t>(b->cursor - b->storage);
  size_t room = static_cast<size_t>(b->storage_end - b->storage);
  // Grows when the n bytes plus the spare byte would pass the storage end. Example: a 1024-byte
  // block with the cursor at offset 556 and n = 468 gives 556 + 468 + 1 = 1025 > 1024, so it
  // moves; with n = 467 it does not.
  if (cursor_at + n + 1 > room) {
    // The new block spans from the lower of begin and cursor to the higher of
    // end and cursor + n; the content lands 256 bytes into it.
    uint8_t* low = b->cursor < b->begin ? b->cursor : b->begin;
    size_t high = static_cast<size_t>(b->end - low);
    size_t wanted = static_cast<size_t>(b->cursor - low) + n;
    if (wanted > high) high = wanted;
    size_t size = block_size(high);
    uint8_t* block = block_allocate(size);
    if (!block) return false;
    uint8_t* base = block + head_room;
    // Only begin..end is copied; when the cursor was below begin, the gap below the content keeps
    // its size but not its bytes.
    memcpy(base + (b->begin - low), b->begin, buffer_length(b));
    uint8_t* old_storage = b->storage;
    uint8_t* old_end = b->storage_end;
    b->begin = base + (b->begin - low);
    b->end = base + (b->end - low);
    b->cursor = base + (b->cursor - low);
    b->storage = block;
    b->storage_end = block + size;
    // Freed last, because the new positions are computed from pointers into the old block.
    block_free(old_storage, old_end);
  }
  // Bytes between the old end and cursor + n are left as they are, for the caller to fill with the
  // put functions.
  if (b->end < b->cursor + n) b->end = b->cursor + n;
  return true;
}

bool buffer_reserve_front(buffer* b, size_t n) {
  if (n > largest_request) return false;
  if (!b->storage) {
    size_t size = block_size(n);
    uint8_t* block = block_allocate(size);
    if (!block) return false;
    b->storage = block;
    b->storage_end = block + size;
    b->cursor = b->end = b->storage_end - head_room;
    b->begin = b->cursor - n;
    return true;
  }
  size_t cursor_at = static_cast<size_t>(b->cursor - b->storage);
  // Moves when fewer than n bytes lie below the cursor. Example: cursor at offset 100, end 100
  // bytes above it, n = 300: span = 400, block_size(400) = 1024, and the top lands at offset 768.
  if (cursor_at < n) {
    // The new block spans from cursor − n to the higher of end and cursor;
    // that top lands 256 bytes before the block's end.
    uint8_t* high = b->end > b->cursor ? b->end : b->cursor;
    size_t span = static_cast<size_t>(high - b->cursor) + n;
    size_t size = block_size(span);
    uint8_t* block = block_allocate(size);
    if (!block) return false;
    uint8_t* top = block + size - head_room;
    uint8_t* new_begin = top - (high - b->begin);
    memcpy(new_begin, b->begin, buffer_length(b));
    uint8_t* old_storage = b->storage;
    uint8_t* old_end = b->storage_end;
    b->end = top - (high - b->end);
    b->cursor = top - (high - b->cursor);
    b->begin = new_begin;
    b->storage = block;
    b->storage_end = block + size;
    block_free(old_storage, old_end);
  }
  // The first test keeps cursor − n from pointing before the block.
  if (static_cast<size_t>(b->cursor - b->storage) >= n && b->begin > b->cursor - n) b->begin = b->cursor - n;
  return true;
}

// ---- writing forwards --------------------------------------------------------

void buffer_put_u8(buffer* b, uint8_t value) {
  // The strict less-than keeps the spare byte at the new cursor inside the storage; the put
  // functions check only through assert, so builds with NDEBUG check nothing.
  assert(b->cursor + 1 < b->storage_end);
  *b->cursor++ = value;
}

void buffer_put_u16be(buffer* b, uint16_t value) {
  assert(b->cursor + 2 < b->storage_end);
  b->cursor[0] = static_cast<uint8_t>(value >> 8);
  b->cursor[1] = static_cast<uint8_t>(value);
  b->cursor += 2;
}

void buffer_put_u24be(buffer* b, uint32_t value) {
  assert(b->cursor + 3 < b->storage_end);
  b->cursor[0] = static_cast<uint8_t>(value >> 16);
  b->cursor[1] = static_cast<uint8_t>(value >> 8);
  b->cursor[2] = static_cast<uint8_t>(value);
  b->cursor += 3;
}

void buffer_put_u32be(buffer* b, uint32_t value) {
  assert(b->cursor + 4 < b->storage_end);
  for (int i = 0; i < 4; i++) b->cursor[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  b->cursor += 4;
}

void buffer_put_u64be(buffer* b, uint64_t value) {
  assert(b->cursor + 8 < b->storage_end);
  for (int i = 0; i < 8; i++) b->cursor[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  b->cursor += 8;
}

void buffer_put_bytes(buffer* b, const void* bytes, size_t n) {
  if (n == 0) return;
  assert(b->cursor + n < b->storage_end);
  memcpy(b->cursor, bytes, n);
  b->cursor += n;
}

void buffer_fill(buffer* b, size_t n, uint8_t value) {
  if (n == 0) return;
  assert(b->cursor + n < b->storage_end);
  memset(b->cursor, value, n);
  b->cursor += n;
}

void buffer_put_from(buffer* b, buffer* other, size_t n) {
  // The other buffer is not checked for n readable bytes; the caller must know they are there.
  buffer_put_bytes(b, other->cursor, n);
  other->cursor += n;
}

// ---- writing backwards ---------------------------------------------------------

void buffer_prepend_u8(buffer* b, uint8_t value) {
  // Only the storage start is checked; begin is lowered by buffer_reserve_front, not by the
  // prepend functions.
  assert(b->cursor - 1 >= b->storage);
  *--b->cursor = value;
}

void buffer_prepend_u16be(buffer* b, uint16_t value) {
  assert(b->cursor - 2 >= b->storage);
  b->cursor -= 2;
  b->cursor[0] = static_cast<uint8_t>(value >> 8);
  b->cursor[1] = static_cast<uint8_t>(value);
}

void buffer_prepend_u24be(buffer* b, uint32_t value) {
  assert(b->cursor - 3 >= b->storage);
  b->cursor -= 3;
  b->cursor[0] = static_cast<uint8_t>(value >> 16);
  b->cursor[1] = static_cast<uint8_t>(value >> 8);
  b->cursor[2] = static_cast<uint8_t>(value);
}

void buffer_prepend_u32be(buffer* b, uint32_t value) {
  assert(b->cursor - 4 >= b->storage);
  b->cursor -= 4;
  for (int i = 0; i < 4; i++) b->cursor[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void buffer_prepend_u64be(buffer* b, uint64_t value) {
  assert(b->cursor - 8 >= b->storage);
  b->cursor -= 8;
  for (int i = 0; i < 8; i++) b->cursor[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

void buffer_prepend_bytes(buffer* b, const void* bytes, size_t n) {
  if (n == 0) return;
  assert(static_cast<size_t>(b->cursor - b->storage) >= n);
  b->cursor -= n;
  // memmove, because the source may lie in the same block, as with buffer_prepend_from on one
  // buffer.
  memmove(b->cursor, bytes, n);
}

void buffer_prepend_from(buffer* b, buffer* other, size_t n) {
  buffer_prepend_bytes(b, other->cursor, n);
  other->cursor += n;
}

// ---- reading -----------------------------------------------------------------------

uint8_t buffer_get_u8(buffer* b) { return *b->cursor++; }

// No bounds check; the caller calls buffer_has first, as for every reader here.
uint16_t buffer_get_u16be(buffer* b) { return read_be<uint16_t>(b->cursor, 2); }

uint32_t buffer_get_u24be(buffer* b) { return read_be<uint32_t>(b->cursor, 3); }

uint32_t buffer_get_u32be(buffer* b) { return read_be<uint32_t>(b->cursor, 4); }

uint64_t buffer_get_u64be(buffer* b) { return read_be<uint64_t>(b->cursor, 8); }

void buffer_get_bytes(buffer* b, void* destination, size_t n) { read_bytes(b->cursor, destination, n); }

// ---- text at the cursor ------------------------------------------------------------

unsigned long buffer_parse_ulong(buffer* b, uint8_t** stop, int base) {
  const char* text = terminated(b);
  char* after = nullptr;
  // Example: content "42 x" with the cursor on '4' and base 10 gives 42, and stop points at the
  // space.
  unsigned long value = strtoul(text, &after, base);
  set_stop(b, text, after, stop);
  return value;
}

long buffer_parse_long(buffer* b, uint8_t** stop, int base) {
  const char* text = terminated(b);
  char* after = nullptr;
  long value = strtol(text, &after, base);
  set_stop(b, text, after, stop);
  return value;
}

unsigned long long buffer_parse_ullong(buffer* b, uint8_t** stop, int base) {
  const char* text = terminated(b);
  char* after = nullptr;
  unsigned long long value = strtoull(text, &after, base);
  set_stop(b, text, after, stop);
  return value;
}

uint8_t* buffer_find_char(buffer* b, int c) {
  if (!b->storage || b->cursor >= b->end) return nullptr;
  *b->end = 0;
  // The search is limited to end, so a matching byte left in the storage beyond the content is
  // never found.
  return static_cast<uint8_t*>(memchr(b->cursor, c, static_cast<size_t>(b->end - b->cursor)));
}

// Returns the strcmp sign, so 0 means equal, not false.
int buffer_equals(buffer* b, const char* text) { return strcmp(terminated(b), text); }

int buffer_starts_with(buffer* b, const char* text, size_t n) { return strncmp(terminated(b), text, n); }

int buffer_equals_nocase(buffer* b, const char* text) { return strcasecmp(terminated(b), text); }

int buffer_starts_with_nocase(buffer* b, const char* text, size_t n) {
  return strncasecmp(terminated(b), text, n);
}

int buffer_compare_bytes(const buffer* b, const void* bytes, size_t n) {
  // Zero length returns before memcmp, where the cursor may be null.
  if (n == 0) return 0;
  return memcmp(b->cursor, bytes, n);
}

char* buffer_to_text(const buffer* b, uint8_t package, uint8_t type) {
  // Without storage or with the cursor at or past end the text is "", a one-byte allocation.
  size_t length = b->storage && b->end > b->cursor ? static_cast<size_t>(b->end - b->cursor) : 0;
  auto* text = static_cast<char*>(tracked_alloc_raw(length + 1, package, type));
  if (!text) return nullptr;
  if (length) memcpy(text, b->cursor, length);
  text[length] = 0;
  return text;
}

// ---- chains ----------------------------------------------------------------------------

void buffer_chain_append(buffer_chain* chain, buffer* b) {
  // Cleared so a buffer that came from another chain carries no stale link.
  b->next = nullptr;
  if (chain->last) chain->last->next = b;
  else chain->first = b;
  chain->last = b;
  chain->count++;
}

buffer* buffer_chain_pop(buffer_chain* chain) {
  buffer* b = chain->first;
  if (!b) return nullptr;
  chain->first = b->next;
  // Emptying the chain also clears last, so the next append sets first again.
  if (!chain->first) chain->last = nullptr;
  chain->count--;
  b->next = nullptr;
  return b;
}

void buffer_chain_free(buffer_chain* chain) {
  while (buffer* b = buffer_chain_pop(chain)) buffer_free(b);
}

// ---- checksums ---------------------------------------------------------------------------

uint32_t crc32_update(uint32_t crc, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  // Complementing on entry and exit lets calls continue one another; over "123456789" from 0 the
  // result is 0xCBF43926.
  crc = ~crc;
  for (size_t i = 0; i < n; i++) crc = crc32_table.entry[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t buffer_crc32(const buffer* b) {
  uint32_t crc = b->storage ? crc32_update(0, b->begin, buffer_length(b)) : 0;
  // Example: 0xCBF43926 becomes 0x2639F4CB, what buffer_get_u32be reads from the bytes 26 39 F4
  // CB.
  return __builtin_bswap32(crc);
}

// ---- byte views ---------------------------------------------------------------------------

uint8_t view_get_u8(byte_view* v) { return *v->cursor++; }

uint16_t view_get_u16be(byte_view* v) { return read_be<uint16_t>(v->cursor, 2); }

uint32_t view_get_u24be(byte_view* v) { return read_be<uint32_t>(v->cursor, 3); }

uint32_t view_get_u32be(byte_view* v) { return read_be<uint32_t>(v->cursor, 4); }

void view_get_bytes(byte_view* v, void* destination, size_t n) { read_bytes(v->cursor, destination, n); }

bool view_copy_to_buffer(byte_view* v, buffer* b, size_t n) {
  // Reserving first makes buffer_put_bytes' assertion hold; the view moves only after that
  // succeeds.
  if (!buffer_reserve(b, n)) return false;
  buffer_put_bytes(b, v->cursor, n);
  v->cursor += n;
  return true;
}
