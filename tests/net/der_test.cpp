/*
 * Checks the DER reader at the level of single tag-length-value elements built by hand. der_open
 * checks one element's tag and length against the given bytes. der_next and der_next_tagged step
 * through the children of an opened parent. Each typed reader (integer, boolean, bit string, octet
 * string, text, time, object identifier) interprets the content of an opened element and either
 * fills its outputs or returns false. Every case either checks the decoded value or checks that
 * the input is refused, and no state carries from one TEST to the next.
 */
#include "net/der.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// A length byte below 0x80 is the length itself. 0x8N means the next N bytes hold the length
// big-endian, so 0x82 0x00 0x01 gives 1. A lone 0x80 is refused, and so are five length bytes even
// when their value is small. Any length whose content runs past the given bytes is refused as
// well, e.g. 0x84 FF FF FF FF asks for 4294967295 bytes when only one is present.
TEST(der, lengths_and_fit) {
  struct {
    const char* name;
    bytes input;
    bool ok;
    size_t content;
  } rows[] = {
      {"short form", {0x04, 0x02, 0xAA, 0xBB}, true, 2},
      {"long form, one byte", {0x04, 0x81, 0x01, 0xAA}, true, 1},
      {"long form, two bytes", {0x04, 0x82, 0x00, 0x01, 0xAA}, true, 1},
      {"0x80 (indefinite) refused", {0x04, 0x80, 0xAA, 0x00, 0x00}, false, 0},
      {"five length bytes refused", {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, false, 0},
      {"content past the bytes", {0x04, 0x03, 0xAA, 0xBB}, false, 0},
      {"length bytes past the bytes", {0x04, 0x82, 0x00}, false, 0},
      {"no length", {0x04}, false, 0},
      {"huge length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, false, 0},
  };
  for (auto& r : rows) {
    der_element e;
    // der_content_length is read only for rows that opened; a refused element's fields are never
    // inspected.
    EXPECT_EQ(der_open(&e, r.input.data(), r.input.size()), r.ok) << r.name;
    if (r.ok) {
      EXPECT_EQ(der_content_length(&e), r.content) << r.name;
    }
  }
}

TEST(der, children_must_fit_their_parent) {
  // SEQUENCE of 4 bytes holding INTEGER 5 and a child that claims 3 bytes
  bytes good = {0x30, 0x06, 0x02, 0x01, 0x05, 0x01, 0x01, 0xFF};
  der_element seq, child;
  ASSERT_TRUE(der_open(&seq, good.data(), good.size()));
  uint32_t value;
  // der_next_tagged advances to the next child and also requires its tag to be INTEGER; the second
  // child is taken with plain der_next, so only der_read_boolean checks its tag.
  ASSERT_TRUE(der_next_tagged(&seq, &child, der_tag::integer));
  ASSERT_TRUE(der_read_integer(&child, &value));
  EXPECT_EQ(value, 5u);
  ASSERT_TRUE(der_next(&seq, &child));
  bool flag;
  ASSERT_TRUE(der_read_boolean(&child, &flag));
  EXPECT_TRUE(flag);
  // Both children together use exactly the sequence's six content bytes, so a third step has
  // nothing left and returns false.
  EXPECT_FALSE(der_next(&seq, &child)) << "at the end";

  // The sequence claims 3 content bytes, but its INTEGER child claims 5 and ends exactly at the
  // end of the outer buffer, so der_next refuses the child for overrunning its parent even though
  // the buffer itself holds those bytes.
  bytes bad = {0x30, 0x03, 0x02, 0x05, 0x05, 0x01, 0x02, 0x03, 0x04};
  ASSERT_TRUE(der_open(&seq, bad.data(), bad.size()));
  EXPECT_FALSE(der_next(&seq, &child)) << "the integer runs past the sequence";
}

// Integers are big-endian and limited to four content bytes, so 01 02 03 04 reads as 0x01020304
// and five bytes are refused. A BOOLEAN with two content bytes is refused. A BIT STRING's first
// content byte is its unused-bit count: a count of 8 is refused, and so is a BIT STRING holding
// only that count byte. An empty OCTET STRING is refused too.
TEST(der, element_readers) {
  der_element e;
  uint32_t value;
  bool flag;
  const uint8_t* p;
  size_t n;
  uint8_t unused;
  bytes integer5 = {0x02, 0x05, 1, 2, 3, 4, 5};
  ASSERT_TRUE(der_open(&e, integer5.data(), integer5.size()));
  EXPECT_FALSE(der_read_integer(&e, &value)) << "more than 4 bytes";
  bytes integer4 = {0x02, 0x04, 0x01, 0x02, 0x03, 0x04};
  ASSERT_TRUE(der_open(&e, integer4.data(), integer4.size()));
  ASSERT_TRUE(der_read_integer(&e, &value));
  EXPECT_EQ(value, 0x01020304u);
  bytes boolean2 = {0x01, 0x02, 0xFF, 0xFF};
  ASSERT_TRUE(der_open(&e, boolean2.data(), boolean2.size()));
  EXPECT_FALSE(der_read_boolean(&e, &flag));
  bytes bits_bad = {0x03, 0x02, 0x08, 0xFF};
  ASSERT_TRUE(der_open(&e, bits_bad.data(), bits_bad.size()));
  EXPECT_FALSE(der_read_bit_string(&e, &p, &n, &unused)) << "8 unused bits";
  bytes bits_short = {0x03, 0x01, 0x00};
  ASSERT_TRUE(der_open(&e, bits_short.data(), bits_short.size()));
  EXPECT_FALSE(der_read_bit_string(&e, &p, &n, &unused));
  bytes octets_empty = {0x04, 0x00};
  ASSERT_TRUE(der_open(&e, octets_empty.data(), octets_empty.size()));
  EXPECT_FALSE(der_read_octet_string(&e, &p, &n));
}

// der_read_text writes into the range [out, out + 8) and always ends the text with a NUL.
TEST(der, text_is_copied_or_converted_and_cut) {
  char out[8];
  der_element e;
  bytes printable = {0x13, 0x03, 'a', 'b', 'c'};
  ASSERT_TRUE(der_open(&e, printable.data(), printable.size()));
  ASSERT_TRUE(der_read_text(&e, out, out + sizeof out));
  EXPECT_STREQ(out, "abc");
  // A PrintableString byte above 0x7F is widened to two UTF-8 bytes rather than copied, so 0xE9
  // becomes C3 A9.
  bytes latin = {0x13, 0x01, 0xE9}; // each byte is a code point: U+00E9
  ASSERT_TRUE(der_open(&e, latin.data(), latin.size()));
  ASSERT_TRUE(der_read_text(&e, out, out + sizeof out));
  EXPECT_STREQ(out, "\xC3\xA9");
  // Ten characters do not fit an eight-byte output, so the text is cut to seven characters plus
  // the NUL, not refused.
  bytes utf8_long = {0x0C, 0x0A, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_TRUE(der_open(&e, utf8_long.data(), utf8_long.size()));
  ASSERT_TRUE(der_read_text(&e, out, out + sizeof out));
  EXPECT_STREQ(out, "0123456");
  bytes empty = {0x0C, 0x00};
  ASSERT_TRUE(der_open(&e, empty.data(), empty.size()));
  EXPECT_FALSE(der_read_text(&e, out, out + sizeof out));
  bytes ia5 = {0x16, 0x01, 'a'};
  ASSERT_TRUE(der_open(&e, ia5.data(), ia5.size()));
  EXPECT_FALSE(der_read_text(&e, out, out + sizeof out)) << "only UTF8String and PrintableString";
}

// Only UTCTime (tag 0x17) is accepted, and GeneralizedTime is refused. Seconds must be present,
// and every field is range-checked and must be a digit. Two-digit years below 50 fall in the 2000s
// and years from 50 up fall in the 1900s, which is what separates the 49 and 50 rows. Results are
// seconds from the Unix epoch, so year 70 gives 0.
TEST(der, times) {
  struct {
    uint8_t tag;
    const char* text;
    bool ok;
    int64_t expected;
  } rows[] = {
      {0x17, "240101000000Z", true, 1704067200},
      {0x17, "491231235959Z", true, 2524607999},
      {0x17, "500101000000Z", true, -631152000}, // 1950
      {0x17, "700101000000Z", true, 0},
      {0x17, "300615120000", true, 1907755200},  // nothing after the seconds is read
      {0x17, "241301000000Z", false, 0},         // month 13
      {0x17, "240100000000Z", false, 0},         // day 0
      {0x17, "240101250000Z", false, 0},         // hour 25
      {0x17, "2401010000Z", false, 0},           // no seconds
      {0x17, "24010100000AZ", false, 0},
      {0x18, "20500101000000Z", false, 0},       // GeneralizedTime
  };
  for (auto& r : rows) {
    // Every row's text is under 128 bytes, so a single short-form length byte suffices.
    bytes b = {r.tag, static_cast<uint8_t>(strlen(r.text))};
    b.insert(b.end(), r.text, r.text + strlen(r.text));
    der_element e;
    ASSERT_TRUE(der_open(&e, b.data(), b.size()));
    // t is preset to -1 so that a success that never wrote t fails the comparison, including for
    // the row expecting 0.
    int64_t t = -1;
    EXPECT_EQ(der_read_time(&e, &t), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(t, r.expected) << r.text;
    }
  }
}

// The first content byte packs the first two arcs as 40*X+Y: 0x55 is 85, which gives 2.5, and 0x2A
// is 42, which gives 1.2. Later arcs are base-128 with the high bit marking continuation, so 0x86
// 0x48 gives 6*128+72 = 840. The forty 0x01 bytes would print as 0.1 followed by 39 more ".1"
// arcs, 81 characters in all, more than the text buffer holds.
TEST(der, object_identifiers) {
  struct {
    bytes content;
    const char* expected; // nullptr: refused
  } rows[] = {
      {{0x55, 0x1D, 0x0E}, "2.5.29.14"},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, "1.2.840.113549.1.1.11"},
      {{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}, "1.3.6.1.5.5.7.3.1"},
      {{0x2A, 0x86}, nullptr},                                     // cut-off group
      {{0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, nullptr},       // arc past 32 bits
      {bytes(40, 0x01), nullptr},                                  // text past 63 characters
  };
  for (auto& r : rows) {
    bytes b = {0x06, static_cast<uint8_t>(r.content.size())};
    b.insert(b.end(), r.content.begin(), r.content.end());
    der_element e;
    ASSERT_TRUE(der_open(&e, b.data(), b.size()));
    // der_oid_size bounds the dotted text including its NUL; der_read_oid takes no separate size
    // argument.
    char text[der_oid_size];
    bool ok = der_read_oid(&e, text);
    // text is compared only when both the reader and the row expect success; refused rows leave
    // its contents unchecked.
    EXPECT_EQ(ok, r.expected != nullptr) << (r.expected ? r.expected : "refused row");
    if (ok && r.expected) {
      EXPECT_STREQ(text, r.expected);
    }
  }
}

} // namespace
