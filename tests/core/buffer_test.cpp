/*
 * Exercises the byte buffer through its functions and also checks its raw pointers:
 * storage..storage_end is the allocated block, begin..end is the content, and cursor is the read
 * or write position. Writers must first call buffer_reserve or buffer_reserve_front, which grow or
 * move the block, and only then fill the reserved room with put or prepend calls. Block sizes
 * round the request up to a multiple of 256 and add 512, leaving 256 spare bytes on the side away
 * from the growth. buffer_bytes_total and memory_block_count must return to their starting values
 * once every buffer is freed. Later tests cover big-endian integers, number parsing, comparisons,
 * chains, CRC and read-only byte views.
 */
#include "core/buffer.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/memory.h"

namespace {

// Block size taken straight from the raw storage pointers rather than from any accessor, so tests
// can check the sizing rule directly.
size_t storage_size(const buffer* b) { return static_cast<size_t>(b->storage_end - b->storage); }

// Copies begin..end without regard to the cursor, so callers compare the whole content whatever
// the read position is.
std::string content(const buffer* b) {
  return std::string(reinterpret_cast<const char*>(b->begin), buffer_length(b));
}

// Reserves room at the cursor and appends the text without its terminator, which leaves the cursor
// at end; an ASSERT inside a void helper returns only from the helper, not from the calling test.
void put_text(buffer* b, const char* text) {
  ASSERT_TRUE(buffer_reserve(b, strlen(text)));
  buffer_put_bytes(b, text, strlen(text));
}

// A fresh buffer has no storage; reserving 10 rounds up to 256, adds 512 to give 768, places begin
// 256 bytes in, and sets end 10 bytes past the cursor.
TEST(buffer, reserve_on_empty_buffer_allocates_with_head_room) {
  uint64_t before = buffer_bytes_total();
  buffer* b = buffer_create();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->storage, nullptr);
  ASSERT_TRUE(buffer_reserve(b, 10));
  EXPECT_EQ(storage_size(b), 768u);
  EXPECT_EQ(b->begin - b->storage, 256);
  EXPECT_EQ(b->cursor, b->begin);
  EXPECT_EQ(b->end, b->begin + 10);
  EXPECT_EQ(buffer_bytes_total() - before, 768u);
  buffer_free(b);
  EXPECT_EQ(buffer_bytes_total(), before);
}

// Traces the sizing rule: 257 rounds up to 512 and becomes 1024, 1000 rounds up to 1024 and
// becomes 1536, and 0 stays 0 and becomes 512.
TEST(buffer, storage_sizes_round_to_256_plus_512) {
  struct {
    size_t request;
    size_t storage;
  } cases[] = {{0, 512}, {1, 768}, {256, 768}, {257, 1024}, {1000, 1536}};
  for (const auto& c : cases) {
    buffer* b = buffer_create_size(c.request);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(storage_size(b), c.storage) << "request " << c.request;
    EXPECT_EQ(buffer_length(b), c.request);
    buffer_free(b);
  }
}

// Byte values are round*10+i, which is the byte's own position truncated to 8 bits, so the check
// loop can compare every byte with its index.
TEST(buffer, small_appends_survive_reallocation) {
  uint64_t before = buffer_bytes_total();
  buffer* b = buffer_create();
  // 600 bytes outgrow the first 768-byte block (256 of head room), so the
  // content is moved at least once
  for (int round = 0; round < 60; round++) {
    ASSERT_TRUE(buffer_reserve(b, 10));
    for (int i = 0; i < 10; i++) buffer_put_u8(b, static_cast<uint8_t>(round * 10 + i));
  }
  EXPECT_GT(storage_size(b), 768u);
  ASSERT_EQ(buffer_length(b), 600u);
  EXPECT_EQ(b->cursor, b->end);
  for (int i = 0; i < 600; i++) ASSERT_EQ(b->begin[i], static_cast<uint8_t>(i)) << "byte " << i;
  // only the live block is counted
  EXPECT_EQ(buffer_bytes_total() - before, storage_size(b));
  // The moved content again starts 256 bytes into the new block.
  EXPECT_EQ(b->begin - b->storage, 256);
  buffer_free(b);
  EXPECT_EQ(buffer_bytes_total(), before);
}

// buffer_reserve raises end only when cursor+n is beyond it: with the cursor at 5 and end at 20,
// reserving 3 keeps length 20, while reserving 2000 moves end to 5+2000 = 2005 and keeps the
// cursor offset even though the block is replaced.
TEST(buffer, reserve_keeps_cursor_offset_and_raises_end_only) {
  buffer* b = buffer_create_size(20);
  buffer_advance(b, 5);
  ASSERT_TRUE(buffer_reserve(b, 3));
  EXPECT_EQ(buffer_length(b), 20u) << "end above cursor + n stays";
  ASSERT_TRUE(buffer_reserve(b, 2000));
  EXPECT_EQ(buffer_offset(b), 5u);
  EXPECT_EQ(buffer_length(b), 2005u);
  EXPECT_GT(b->storage_end, b->end) << "spare byte after end";
  buffer_free(b);
}

// The whole struct is compared bytewise with a saved copy, so a refused size near SIZE_MAX must
// fail before any pointer or the byte total changes.
TEST(buffer, reserve_refuses_absurd_sizes_and_leaves_buffer_unchanged) {
  buffer* b = buffer_create();
  put_text(b, "abc");
  buffer saved = *b;
  uint64_t before = buffer_bytes_total();
  EXPECT_FALSE(buffer_reserve(b, SIZE_MAX - 10));
  EXPECT_FALSE(buffer_reserve_front(b, SIZE_MAX - 10));
  EXPECT_EQ(memcmp(&saved, b, sizeof saved), 0);
  EXPECT_EQ(buffer_bytes_total(), before);
  buffer_free(b);
}

// buffer_create_front reserves room in front of empty content, with end 256 bytes short of
// storage_end; each prepend moves the cursor back by its width and writes most significant byte
// first.
TEST(buffer, prepend_u16be_leaves_reading_order) {
  buffer* b = buffer_create_front(2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->storage_end - b->end, 256);
  buffer_prepend_u16be(b, 0x1234);
  EXPECT_EQ(b->cursor, b->begin);
  EXPECT_EQ(b->cursor[0], 0x12);
  EXPECT_EQ(b->cursor[1], 0x34);
  EXPECT_EQ(buffer_length(b), 2u);
  buffer_free(b);
}

// Fields appear in reverse order of prepending, so the 32-bit length 5 prepended last is read
// first; the 18 reserved bytes (4+1+2+3+8) fit in the 256 bytes of head room, so nothing is
// reallocated.
TEST(buffer, header_goes_in_front_of_payload_without_moving_it) {
  buffer* b = buffer_create();
  put_text(b, "hello");
  buffer_end_to_cursor(b);
  buffer_rewind(b);
  uint8_t* storage = b->storage;
  uint8_t* payload = b->begin;
  ASSERT_TRUE(buffer_reserve_front(b, 4 + 1 + 2 + 3 + 8));
  buffer_prepend_u64be(b, 0x0102030405060708ull);
  buffer_prepend_u24be(b, 0xABCDEF);
  buffer_prepend_u16be(b, 0x55AA);
  buffer_prepend_u8(b, 0x7F);
  buffer_prepend_u32be(b, 5);
  EXPECT_EQ(b->storage, storage);
  EXPECT_EQ(b->begin, b->cursor);
  // end is still 5 bytes past the old payload address, which shows the payload was not moved.
  EXPECT_EQ(b->end - payload, 5);
  const uint8_t expected[] = {0, 0, 0, 5, 0x7F, 0x55, 0xAA, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8,
                              'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(buffer_length(b), sizeof expected);
  EXPECT_EQ(memcmp(b->begin, expected, sizeof expected), 0);
  buffer_free(b);
}

// 1000 front bytes exceed the 256 of head room, so a new block is made: 1000 plus the 8 content
// bytes is 1008, which rounds up to 1024, and adding 512 gives 1536, with the content placed so
// that 256 bytes follow end.
TEST(buffer, reserve_front_beyond_head_room_moves_content) {
  uint64_t before = buffer_bytes_total();
  buffer* b = buffer_create();
  put_text(b, "payload!");
  buffer_end_to_cursor(b);
  buffer_rewind(b);
  ASSERT_TRUE(buffer_reserve_front(b, 1000));
  EXPECT_EQ(b->storage_end - b->end, 256) << "content ends 256 bytes before the new block's end";
  EXPECT_EQ(storage_size(b), ((1008 + 255) / 256) * 256 + 512);
  EXPECT_EQ(b->begin, b->cursor - 1000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->cursor), 8), "payload!");
  // Each prepend goes in front of the previous one, so begin[0] holds the last value written (999
  // truncated to a byte) and begin[999] holds the first.
  for (int i = 0; i < 1000; i++) buffer_prepend_u8(b, static_cast<uint8_t>(i));
  EXPECT_EQ(b->cursor, b->begin);
  ASSERT_EQ(buffer_length(b), 1008u);
  EXPECT_EQ(b->begin[0], static_cast<uint8_t>(999));
  EXPECT_EQ(b->begin[999], 0);
  EXPECT_EQ(content(b).substr(1000), "payload!");
  EXPECT_EQ(buffer_bytes_total() - before, storage_size(b));
  buffer_free(b);
}

// The 21 reserved bytes exactly match the writes, so the cursor ends at end; after rewinding, the
// getters read the same values back in order, and buffer_has is true only up to the byte count
// between cursor and end.
TEST(buffer, put_and_get_big_endian) {
  buffer* b = buffer_create_size(0);
  ASSERT_TRUE(buffer_reserve(b, 1 + 2 + 3 + 4 + 8 + 3));
  buffer_put_u8(b, 0xFE);
  buffer_put_u16be(b, 0xBEEF);
  buffer_put_u24be(b, 0x123456);
  buffer_put_u32be(b, 0xDEADBEEF);
  buffer_put_u64be(b, 0x0011223344556677ull);
  buffer_fill(b, 3, 0x47);
  EXPECT_EQ(b->cursor, b->end);
  const uint8_t expected[] = {0xFE, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0xDE, 0xAD, 0xBE, 0xEF, 0x00,
                              0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x47, 0x47, 0x47};
  ASSERT_EQ(buffer_length(b), sizeof expected);
  EXPECT_EQ(memcmp(b->begin, expected, sizeof expected), 0);
  buffer_rewind(b);
  EXPECT_TRUE(buffer_has(b, sizeof expected));
  EXPECT_FALSE(buffer_has(b, sizeof expected + 1));
  EXPECT_EQ(buffer_get_u8(b), 0xFE);
  EXPECT_EQ(buffer_get_u16be(b), 0xBEEF);
  EXPECT_EQ(buffer_get_u24be(b), 0x123456u);
  EXPECT_EQ(buffer_get_u32be(b), 0xDEADBEEFu);
  EXPECT_EQ(buffer_get_u64be(b), 0x0011223344556677ull);
  uint8_t rest[3];
  buffer_get_bytes(b, rest, 3);
  EXPECT_EQ(rest[2], 0x47);
  EXPECT_EQ(buffer_remaining(b), 0u);
  buffer_free(b);
}

// put_from copies n bytes from the source cursor to the target cursor and advances both;
// prepend_from writes the next source bytes in front of the target cursor, so "de" lands ahead of
// "abc".
TEST(buffer, put_from_and_prepend_from_advance_both_cursors) {
  buffer* source = buffer_create();
  put_text(source, "abcdefgh");
  buffer_rewind(source);
  buffer* target = buffer_create_size(0);
  ASSERT_TRUE(buffer_reserve(target, 3));
  buffer_put_from(target, source, 3);
  EXPECT_EQ(buffer_offset(source), 3u);
  EXPECT_EQ(content(target), "abc");
  buffer_rewind(target);
  ASSERT_TRUE(buffer_reserve_front(target, 2));
  buffer_prepend_from(target, source, 2);
  EXPECT_EQ(buffer_offset(source), 5u);
  EXPECT_EQ(content(target), "deabc");
  buffer_free(source);
  buffer_free(target);
}

// begin_to_cursor drops what lies before the cursor, end_back shortens from the end, and remaining
// is clamped to 0 once end_back pulls end below the cursor.
TEST(buffer, positions) {
  buffer* b = buffer_create();
  put_text(b, "0123456789");
  buffer_rewind(b);
  buffer_advance(b, 4);
  EXPECT_EQ(buffer_offset(b), 4u);
  EXPECT_EQ(buffer_remaining(b), 6u);
  buffer_back(b, 1);
  EXPECT_EQ(*buffer_cursor(b), '3');
  buffer_begin_to_cursor(b);
  EXPECT_EQ(content(b), "3456789");
  buffer_end_back(b, 2);
  EXPECT_EQ(content(b), "34567");
  buffer_cursor_to_end(b);
  EXPECT_EQ(buffer_remaining(b), 0u);
  buffer_end_back(b, 1);  // cursor now beyond end
  EXPECT_EQ(buffer_remaining(b), 0u);
  EXPECT_FALSE(buffer_has(b, 1));
  // Moving end back up to the cursor restores "34567"; with the cursor at begin+1, end_to_cursor
  // then cuts the content to "3".
  buffer_set_end(b, buffer_cursor(b));
  buffer_set_cursor(b, buffer_begin(b) + 1);
  buffer_end_to_cursor(b);
  EXPECT_EQ(content(b), "3");
  // The bytes past end are still in storage, so end can move forward again to give "345", and
  // raising begin by one leaves "45".
  buffer_set_end(b, buffer_begin(b) + 3);
  buffer_set_begin(b, buffer_begin(b) + 1);
  EXPECT_EQ(content(b), "45");
  EXPECT_EQ(buffer_end(b) - buffer_begin(b), 2);
  buffer_free(b);
}

// With end pulled back by 2, the parse sees only "42"; the "99" behind end is ignored, and stop
// points two bytes past begin.
TEST(buffer, parse_stops_at_end_even_with_digits_behind_it) {
  buffer* b = buffer_create();
  put_text(b, "4299");
  buffer_end_back(b, 2);
  buffer_rewind(b);
  uint8_t* stop = nullptr;
  EXPECT_EQ(buffer_parse_ulong(b, &stop, 10), 42ul);
  EXPECT_EQ(stop, b->begin + 2);
  buffer_free(b);
}

// Each row checks the value and the bytes consumed: a sign counts, base 16 stops before ';', base
// 0 accepts a 0x prefix, and text without digits consumes nothing and yields 0.
TEST(buffer, parse_numbers) {
  struct {
    const char* text;
    int base;
    long long expected;
    size_t consumed;
  } cases[] = {
      {"-17 rest", 10, -17, 3},
      {"ff;", 16, 255, 2},
      {"0x1F", 0, 31, 4},
      {"x", 10, 0, 0},
  };
  for (const auto& c : cases) {
    buffer* b = buffer_create();
    put_text(b, c.text);
    buffer_rewind(b);
    uint8_t* stop = nullptr;
    EXPECT_EQ(buffer_parse_long(b, &stop, c.base), c.expected) << c.text;
    EXPECT_EQ(static_cast<size_t>(stop - b->cursor), c.consumed) << c.text;
    buffer_free(b);
  }
  buffer* b = buffer_create();
  put_text(b, "18446744073709551615");
  buffer_rewind(b);
  // The largest unsigned 64-bit value parses without overflow, and a null stop pointer is allowed.
  EXPECT_EQ(buffer_parse_ullong(b, nullptr, 10), 18446744073709551615ull);
  buffer_free(b);
}

// The comparison functions return 0 on a match: equals needs the whole content to match,
// starts_with compares n bytes, and the nocase forms ignore letter case.
TEST(buffer, text_comparisons_at_cursor) {
  struct {
    const char* content;
    const char* text;
    size_t n;
    bool equals, starts, equals_nocase, starts_nocase;
  } cases[] = {
      {"GET", "GET", 3, true, true, true, true},
      {"GET /", "GET", 3, false, true, false, true},
      {"get", "GET", 3, false, false, true, true},
      {"Host: x", "host:", 5, false, false, false, true},
      {"GE", "GET", 3, false, false, false, false},
  };
  for (const auto& c : cases) {
    buffer* b = buffer_create();
    put_text(b, c.content);
    // Without the cut, "GE" followed by "TRAILING" would read as "GETRAILING" and so start with
    // "GET"; the "GE" row therefore proves the comparisons stop at end.
    put_text(b, "TRAILING");
    buffer_end_back(b, 8);  // bytes behind end must not take part
    buffer_rewind(b);
    EXPECT_EQ(buffer_equals(b, c.text) == 0, c.equals) << c.content;
    EXPECT_EQ(buffer_starts_with(b, c.text, c.n) == 0, c.starts) << c.content;
    EXPECT_EQ(buffer_equals_nocase(b, c.text) == 0, c.equals_nocase) << c.content;
    EXPECT_EQ(buffer_starts_with_nocase(b, c.text, c.n) == 0, c.starts_nocase) << c.content;
    buffer_free(b);
  }
}

// find_char searches only from the cursor up to end and returns null when the byte is not found;
// after advancing 4 bytes, the '=' lies behind the cursor.
TEST(buffer, find_char_and_compare_bytes) {
  buffer* b = buffer_create();
  put_text(b, "key=value;x");
  buffer_end_back(b, 2);  // content "key=value"
  buffer_rewind(b);
  EXPECT_EQ(buffer_find_char(b, '='), b->begin + 3);
  EXPECT_EQ(buffer_find_char(b, ';'), nullptr) << "the ';' lies behind end";
  buffer_advance(b, 4);
  EXPECT_EQ(buffer_find_char(b, '='), nullptr);
  EXPECT_EQ(buffer_compare_bytes(b, "value", 5), 0);
  EXPECT_NE(buffer_compare_bytes(b, "valuf", 5), 0);
  buffer_free(b);
}

// buffer_to_text copies cursor..end into a new zero-terminated string that the caller frees with
// tracked_free, and it leaves the cursor where it was; put_text left the cursor at end, which is
// why the first result is empty.
TEST(buffer, to_text) {
  buffer* b = buffer_create();
  put_text(b, "abc");
  char* text = buffer_to_text(b, pkg::infra, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "") << "cursor at end: empty remainder";
  tracked_free(text);
  buffer_rewind(b);
  buffer_advance(b, 1);
  text = buffer_to_text(b, pkg::infra, 1);
  EXPECT_STREQ(text, "bc");
  EXPECT_EQ(buffer_offset(b), 1u);
  tracked_free(text);
  buffer_free(b);
}

// A buffer without storage behaves as empty content: the empty text equals it, parsing returns 0
// and nulls stop (stop starts at the non-null address 1 to show it is overwritten, and it is never
// dereferenced), and to_text yields an empty string.
TEST(buffer, operations_on_a_buffer_without_storage) {
  buffer* b = buffer_create();
  EXPECT_EQ(buffer_length(b), 0u);
  EXPECT_FALSE(buffer_has(b, 1));
  EXPECT_TRUE(buffer_has(b, 0));
  EXPECT_EQ(buffer_equals(b, ""), 0);
  EXPECT_EQ(buffer_find_char(b, 'a'), nullptr);
  uint8_t* stop = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(buffer_parse_ulong(b, &stop, 10), 0ul);
  EXPECT_EQ(stop, nullptr);
  char* text = buffer_to_text(b, pkg::infra, 1);
  EXPECT_STREQ(text, "");
  tracked_free(text);
  EXPECT_EQ(buffer_crc32(b), buffer_crc32(b));
  buffer_free(b);
}

TEST(buffer, copy_detach_clear) {
  uint64_t before = buffer_bytes_total();
  buffer* b = buffer_create();
  put_text(b, "some content");
  buffer_rewind(b);
  buffer_advance(b, 5);

  // The copy gets its own block with the same 256-byte head room and sizing, plus the source's
  // cursor offset.
  buffer* copy = buffer_copy(b);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(content(copy), "some content");
  EXPECT_EQ(buffer_offset(copy), 5u);
  EXPECT_EQ(copy->begin - copy->storage, 256);
  EXPECT_EQ(storage_size(copy), 768u);
  EXPECT_NE(copy->storage, b->storage);

  uint8_t* storage = b->storage;
  // Detaching hands the same block to a new record and leaves the source without storage, so no
  // bytes are copied.
  buffer* taker = buffer_detach(b);
  ASSERT_NE(taker, nullptr);
  EXPECT_EQ(taker->storage, storage);
  EXPECT_EQ(buffer_offset(taker), 5u);
  EXPECT_EQ(b->storage, nullptr);
  EXPECT_EQ(buffer_length(b), 0u);

  buffer* empty_copy = buffer_copy(b);
  ASSERT_NE(empty_copy, nullptr);
  EXPECT_EQ(empty_copy->storage, nullptr);

  uint64_t with_copy = buffer_bytes_total();
  // buffer_clear releases the 768-byte block but keeps the record, which must still be freed.
  buffer_clear(copy);
  EXPECT_EQ(copy->storage, nullptr);
  EXPECT_EQ(with_copy - buffer_bytes_total(), 768u);

  buffer_free(b);
  buffer_free(copy);
  buffer_free(taker);
  buffer_free(empty_copy);
  EXPECT_EQ(buffer_bytes_total(), before);
}

// A chain is a first-in first-out list linked through next: append adds at last, and pop takes
// first, clears its next and lowers count (it returns null on an empty chain); chain_free frees
// every remaining buffer and zeroes the chain.
TEST(buffer, chains_keep_order_and_count) {
  uint64_t blocks = memory_block_count();
  buffer_chain chain = {};
  EXPECT_EQ(buffer_chain_pop(&chain), nullptr);
  buffer* parts[3];
  for (auto& p : parts) {
    p = buffer_create_size(4);
    buffer_chain_append(&chain, p);
  }
  EXPECT_EQ(chain.count, 3u);
  EXPECT_EQ(chain.last, parts[2]);
  buffer* first = buffer_chain_pop(&chain);
  EXPECT_EQ(first, parts[0]);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(chain.count, 2u);
  buffer_free(first);
  buffer_chain_free(&chain);
  EXPECT_EQ(chain.count, 0u);
  EXPECT_EQ(chain.first, nullptr);
  EXPECT_EQ(chain.last, nullptr);
  EXPECT_EQ(memory_block_count(), blocks) << "every buffer record was freed";
}

// After put_text the cursor sits at end, so buffer_crc32 must cover the content from begin; it
// returns crc32_update's value with its four bytes reversed.
TEST(buffer, crc32_check_value_is_byte_swapped) {
  buffer* b = buffer_create();
  put_text(b, "123456789");
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(buffer_crc32(b), 0x2639F4CBu);
  // equals a big-endian read of the CRC stored least significant byte first
  uint32_t crc = crc32_update(0, "123456789", 9);
  ASSERT_TRUE(buffer_reserve(b, 4));
  for (int i = 0; i < 4; i++) buffer_put_u8(b, static_cast<uint8_t>(crc >> (8 * i)));
  buffer_back(b, 4);
  EXPECT_EQ(buffer_get_u32be(b), 0x2639F4CBu);
  // continuing over a split gives the same value
  EXPECT_EQ(crc32_update(crc32_update(0, "1234", 4), "56789", 5), 0xCBF43926u);
  buffer_free(b);
}

// A byte_view reads big-endian from bytes the caller owns: the getters advance it, skip moves
// forward, and seek sets an absolute offset.
TEST(buffer, byte_views) {
  const uint8_t bytes[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x03, 0x01, 0x00, 0x01, 0xAA};
  byte_view v = view_of(bytes, sizeof bytes);
  EXPECT_EQ(view_length(&v), 10u);
  EXPECT_EQ(view_get_u8(&v), 0x30);
  EXPECT_EQ(view_get_u16be(&v), 0x8201);
  EXPECT_EQ(view_remaining(&v), 7u);
  view_skip(&v, 1);
  // The u8, the u16 and the skip leave the offset at 4, so bytes 4 to 6 are read.
  EXPECT_EQ(view_get_u24be(&v), 0x020301u);
  view_seek(&v, 6);
  EXPECT_EQ(view_get_u32be(&v), 0x010001AAu);
  EXPECT_FALSE(view_has(&v, 1));
  view_seek(&v, 2);
  uint8_t two[2];
  view_get_bytes(&v, two, 2);
  EXPECT_EQ(two[1], 0x0A);

  buffer* b = buffer_create();
  // Reading two bytes from offset 2 left the view at 4, so 02 03 01 are copied and 3 of the 10
  // bytes remain; the buffer needed no reserve beforehand, so view_copy_to_buffer makes the room
  // itself.
  ASSERT_TRUE(view_copy_to_buffer(&v, b, 3));
  EXPECT_EQ(view_remaining(&v), 3u);
  ASSERT_EQ(buffer_length(b), 3u);
  EXPECT_EQ(b->begin[0], 0x02);
  EXPECT_EQ(b->begin[2], 0x01);
  buffer_free(b);
}

} // namespace
