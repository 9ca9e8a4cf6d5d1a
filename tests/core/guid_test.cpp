/*
 * Checks the 36-character dashed text form of guid: how parsing fills data1 to data4, the
 * uppercase formatting, comparison, the buffer variants and generation. text_of formats into a
 * local array, and the table-driven cases check both the parse result and the formatted round
 * trip.
 */
#include "core/guid.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/text.h"

namespace {

std::string text_of(const guid& g) {
  // 36 characters plus a terminator. The 'Z' fill keeps any byte that guid_format does not write
  // from looking like a digit or dash.
  char out[37];
  memset(out, 'Z', sizeof out);
  guid_format(&g, out);
  return out;
}

TEST(guid, parse_fills_fields_in_layout_order) {
  guid g;
  // Eight digits go to data1 and four each to data2 and data3. The last two groups give the eight
  // data4 bytes pair by pair, here 0x88 to 0xFF.
  ASSERT_TRUE(guid_parse(&g, "00112233-4455-6677-8899-AABBCCDDEEFF"));
  EXPECT_EQ(g.data1, 0x00112233u);
  EXPECT_EQ(g.data2, 0x4455);
  EXPECT_EQ(g.data3, 0x6677);
  const uint8_t tail[8] = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(memcmp(g.data4, tail, 8), 0);
  EXPECT_EQ(text_of(g), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST(guid, parse_cases) {
  struct {
    const char* text;
    bool valid;
    const char* formatted;  // for valid texts
  } cases[] = {
      {"9f1c3e2a-7b4d-4e8f-a1b2-c3d4e5f60718", true, "9F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F60718"},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
      {"0123456789ABCDEF0123456789ABCDEF0123", false, nullptr},  // 36 digits, no dashes
      {"9F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F6071", false, nullptr},   // 35 characters
      {"9F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F607189", false, nullptr}, // 37 characters
      {"9F1C3E2A7-B4D-4E8F-A1B2-C3D4E5F60718", false, nullptr},  // dash misplaced
      {"9F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F6071G", false, nullptr},  // bad pair
      {"9F1C3E2A-7B4D-4E8F-A1B2+C3D4E5F60718", false, nullptr},
      {"+F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F60718", false, nullptr},  // no signs
      {"0x1C3E2A-7B4D-4E8F-A1B2-C3D4E5F60718", false, nullptr},  // no 0x prefix
      {" F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F60718", false, nullptr},  // no leading space
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    guid g;
    EXPECT_EQ(guid_parse(&g, c.text), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(text_of(g), c.formatted) << c.text;
    }
  }
}

// The fields before the bad pair are stored although the result is false. data4 pairs: 12 34 56 78
// 9A BC DE FX, so data4[6] is 0xDE.
TEST(guid, fields_are_filled_even_when_invalid) {
  guid g = {};
  EXPECT_FALSE(guid_parse(&g, "12345678-9ABC-DEF0-1234-56789ABCDEFX"));
  EXPECT_EQ(g.data1, 0x12345678u);
  EXPECT_EQ(g.data3, 0xDEF0);
  EXPECT_EQ(g.data4[6], 0xDE);
}

TEST(guid, zero_guid_formats_as_pattern) {
  guid g = {};
  EXPECT_TRUE(guid_is_zero(&g));
  EXPECT_EQ(text_of(g), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(text_of(g).size(), 36u);
}

// guid_print appends to the buffer, and guid_parse_buffer reads 36 bytes at the cursor without
// moving it.
TEST(guid, buffer_forms) {
  buffer* b = buffer_create();
  guid g;
  ASSERT_TRUE(guid_parse(&g, "9F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F60718"));
  ASSERT_TRUE(buffer_reserve(b, 4));
  buffer_put_bytes(b, "id: ", 4);
  ASSERT_TRUE(guid_print(&g, b));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->begin), buffer_length(b)),
            "id: 9F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F60718");
  buffer_rewind(b);
  buffer_advance(b, 4);
  guid back = {};
  EXPECT_TRUE(guid_parse_buffer(&back, b));
  EXPECT_TRUE(guid_equal(&back, &g));
  EXPECT_EQ(buffer_offset(b), 4u) << "the cursor does not move";
  buffer_advance(b, 1);
  // After "id: " the buffer holds 36 more bytes, so the cursor at 5 leaves 35.
  EXPECT_FALSE(guid_parse_buffer(&back, b)) << "only 35 bytes remain";
  // text behind the 36 bytes does not matter
  buffer_cursor_to_end(b);
  // The buffer held 4 + 36 = 40 bytes, so advancing 40 lands on the new text, and ";more" after
  // its 36 bytes is ignored.
  ASSERT_TRUE(buffer_printf(b, "%s;more", "9F1C3E2A-7B4D-4E8F-A1B2-C3D4E5F60718"));
  buffer_rewind(b);
  buffer_advance(b, 40);
  EXPECT_TRUE(guid_parse_buffer(&back, b));
  buffer* empty = buffer_create();
  EXPECT_FALSE(guid_parse_buffer(&back, empty));
  buffer_free(empty);
  buffer_free(b);
}

// Order goes by data1, then data2, data3 and the data4 bytes. The first case shows data1 is
// compared unsigned. The fourth shows data4 byte 0x01 beats 0x00 regardless of the bytes after it.
TEST(guid, compare_orders_by_parts) {
  struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"00000001-0000-0000-0000-000000000000", "80000000-0000-0000-0000-000000000000", -1},  // unsigned
      {"00000001-0002-0000-0000-000000000000", "00000001-0001-FFFF-0000-000000000000", 1},
      {"00000001-0001-0002-0000-000000000000", "00000001-0001-0003-0000-000000000000", -1},
      {"00000001-0001-0001-0100-000000000000", "00000001-0001-0001-00FF-FFFFFFFFFFFF", 1},
      {"00000001-0001-0001-0000-0000000000FF", "00000001-0001-0001-0000-0000000000FF", 0},
  };
  for (const auto& c : cases) {
    guid a, b;
    ASSERT_TRUE(guid_parse(&a, c.a));
    ASSERT_TRUE(guid_parse(&b, c.b));
    EXPECT_EQ(guid_compare(&a, &b), c.order) << c.a << " vs " << c.b;
    // Swapping the operands must negate the result.
    EXPECT_EQ(guid_compare(&b, &a), -c.order) << c.b << " vs " << c.a;
    EXPECT_EQ(guid_equal(&a, &b), c.order == 0);
  }
}

// Two generated values are expected to differ, be nonzero and survive a format and parse round
// trip.
TEST(guid, generate_gives_distinct_nonzero_values) {
  guid a, b;
  guid_generate(&a);
  guid_generate(&b);
  EXPECT_FALSE(guid_is_zero(&a));
  EXPECT_FALSE(guid_equal(&a, &b));
  guid parsed;
  EXPECT_TRUE(guid_parse(&parsed, text_of(a).c_str()));
  EXPECT_TRUE(guid_equal(&parsed, &a));
}

} // namespace
