/*
 * Checks the discovery packet code against a CRC-32 written out here and against hand-built byte
 * sequences. The tests cover the value-length encoding, the exact bytes of a request, and a reply
 * built item by item and read back. They also cover what the writer refuses and how the reader
 * handles short, cut or mis-summed datagrams. Writing goes discover_packet_begin, then put calls,
 * then discover_packet_finish. Reading opens the datagram first, which checks the header and CRC,
 * then calls discover_reader_next until it returns end or malformed.
 */
#include "engine/discover_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/discover_client.h"

namespace {

// Bitwise CRC-32 (reflected 0xEDB88320), written out here so the packet code is
// checked against something other than itself.
uint32_t reference_crc(const uint8_t* p, size_t n) {
  // The register starts as all ones and is inverted on return, so an empty input gives 0.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    // 0u - (crc & 1) is all ones when the shifted-out bit is 1 and zero otherwise, so the
    // polynomial is XORed in only for a set low bit.
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// Seven bits go in the first byte, with 0x80 set when a second byte follows, and that byte holds
// the rest. For example, 200 becomes 0x48|0x80 = 0xC8, then 200>>7 = 1. The largest value, 32767,
// gives FF FF. 32768 and above return 0 bytes, which the empty rows expect.
TEST(DiscoverPacket, ValueLengths) {
  struct Row {
    uint32_t length;
    std::vector<uint8_t> encoded; // empty: refused
  } rows[] = {
      {0, {0x00}},         {1, {0x01}},         {127, {0x7F}},       {128, {0x80, 0x01}},
      {200, {0xC8, 0x01}}, {255, {0xFF, 0x01}}, {256, {0x80, 0x02}}, {32767, {0xFF, 0xFF}},
      {32768, {}},         {70000, {}},
  };
  for (const Row& row : rows) {
    // The 0xAA fill is not compared: only the n bytes the encoder reports are checked.
    uint8_t out[2] = {0xAA, 0xAA};
    size_t n = discover_length_encode(row.length, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), row.encoded) << "length " << row.length;
  }
}

TEST(DiscoverPacket, RequestOfEverySweepHasTheExpectedBytes) {
  uint8_t packet[32];
  size_t n = discover_request_build(packet, sizeof packet);
  const std::vector<uint8_t> expected = {0x00, 0x02, 0x00, 0x0A, 0x2D, 0x08, 0x00, 0x00, 0x00,
                                         0x01, 0x00, 0x00, 0x00, 0x05, 0x4F, 0x63, 0x39, 0x1F};
  EXPECT_EQ(std::vector<uint8_t>(packet, packet + n), expected);
  // The last four bytes are the CRC of the first fourteen, low byte first.
  EXPECT_EQ(reference_crc(packet, 14), 0x1F39634Fu);
  // A 17-byte buffer is one short of the 18-byte request, so building returns 0.
  EXPECT_EQ(discover_request_build(packet, 17), 0u);
}

TEST(DiscoverPacket, ItemsRoundTripWithOneAndTwoByteLengths) {
  discover_packet p;
  discover_packet_begin(&p, discover_type_reply);
  std::string long_text(200, 'x');
  ASSERT_TRUE(discover_packet_put_u32(&p, discover_tag::device_id, 0x1234ABCD));
  ASSERT_TRUE(discover_packet_put_text(&p, discover_tag::base_url, long_text.c_str()));
  ASSERT_TRUE(discover_packet_put(&p, 99, nullptr, 0));
  ASSERT_TRUE(discover_packet_finish(&p));
  // item 2: tag, C8 01, 200 bytes
  EXPECT_EQ(p.bytes[4 + 6], discover_tag::base_url);
  EXPECT_EQ(p.bytes[4 + 7], 0xC8);
  EXPECT_EQ(p.bytes[4 + 8], 0x01);
  // 6 for device_id, 3 for the text item's tag and two length bytes, 200 for its text, and 2 for
  // tag 99 with a zero length byte.
  size_t payload = 6 + 3 + 200 + 2;
  // Total = 4 header bytes + 211 payload + 4 CRC = 219.
  EXPECT_EQ(p.length, 4 + payload + 4);
  // Header bytes 2 and 3 hold the payload length, high byte first.
  EXPECT_EQ(size_t(p.bytes[2] << 8 | p.bytes[3]), payload);
  uint32_t crc = reference_crc(p.bytes, 4 + payload);
  EXPECT_EQ(p.bytes[4 + payload], uint8_t(crc));
  EXPECT_EQ(p.bytes[4 + payload + 3], uint8_t(crc >> 24));

  uint16_t type = 0;
  discover_reader reader;
  ASSERT_TRUE(discover_packet_open(p.bytes, p.length, &type, &reader));
  EXPECT_EQ(type, discover_type_reply);
  discover_item item;
  ASSERT_EQ(discover_reader_next(&reader, &item), discover_next::item);
  EXPECT_EQ(item.tag, discover_tag::device_id);
  EXPECT_EQ(discover_item_u32(&item), 0x1234ABCDu);
  ASSERT_EQ(discover_reader_next(&reader, &item), discover_next::item);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.value), item.length), long_text);
  ASSERT_EQ(discover_reader_next(&reader, &item), discover_next::item);
  EXPECT_EQ(item.tag, 99);
  EXPECT_EQ(item.length, 0u);
  EXPECT_EQ(discover_reader_next(&reader, &item), discover_next::end);
}

// After a refused put, finish also fails, so a packet with a dropped item is never sealed.
TEST(DiscoverPacket, WritingRefusesWhatCannotBeSent) {
  discover_packet p;
  discover_packet_begin(&p, discover_type_reply);
  std::vector<uint8_t> big(32768, 'a');
  EXPECT_FALSE(discover_packet_put(&p, 1, big.data(), big.size()));
  EXPECT_FALSE(discover_packet_finish(&p));
  discover_packet_begin(&p, discover_type_reply);
  // fits the 15-bit length but not one datagram
  EXPECT_FALSE(discover_packet_put(&p, 1, big.data(), 2000));
  EXPECT_FALSE(discover_packet_finish(&p));
}

// Header checks and item walks over hand-made datagrams: anything short,
// cut or mis-summed is refused or ends the walk as malformed.
TEST(DiscoverPacket, ReadingChecksEveryLength) {
  // Builds a datagram with a valid header and CRC around any body, so each row reaches the item
  // walk with only its body at fault.
  auto sealed = [](std::vector<uint8_t> body) {
    std::vector<uint8_t> d;
    d.reserve(body.size() + 8);
    for (uint8_t b : {uint8_t(0x00), uint8_t(0x03), uint8_t(body.size() >> 8), uint8_t(body.size())}) d.push_back(b);
    for (uint8_t b : body) d.push_back(b);
    uint32_t crc = reference_crc(d.data(), d.size());
    for (int i = 0; i < 4; i++) d.push_back(uint8_t(crc >> (8 * i)));
    return d;
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> datagram;
    bool opens;
    discover_next first;
  } rows[] = {
      {"empty", {}, false, discover_next::end},
      {"three bytes", {0x00, 0x03, 0x00}, false, discover_next::end},
      {"header without crc", {0x00, 0x03, 0x00, 0x00}, false, discover_next::end},
      {"empty payload", sealed({}), true, discover_next::end},
      {"one item", sealed({0x02, 0x01, 0x07}), true, discover_next::item},
      {"tag without length", sealed({0x02}), true, discover_next::malformed},
      {"value past the payload", sealed({0x02, 0x05, 0x01}), true, discover_next::malformed},
      {"second length byte missing", sealed({0x02, 0x85}), true, discover_next::malformed},
      {"two-byte length past the payload", sealed({0x02, 0x80, 0x01, 0x00}), true, discover_next::malformed},
  };
  for (const Row& row : rows) {
    uint16_t type;
    discover_reader reader;
    bool opened = discover_packet_open(row.datagram.data(), row.datagram.size(), &type, &reader);
    EXPECT_EQ(opened, row.opens) << row.name;
    if (!opened) continue;
    discover_item item;
    EXPECT_EQ(discover_reader_next(&reader, &item), row.first) << row.name;
  }
  // a payload length past the datagram, and one flipped bit
  std::vector<uint8_t> good = sealed({0x02, 0x01, 0x07});
  std::vector<uint8_t> long_length = good;
  // This claims a 16-byte payload while only 3 bytes follow the header.
  long_length[3] = 0x10;
  std::vector<uint8_t> flipped = good;
  // Byte 6 is the last payload byte (the 0x07 value), so only the CRC check can catch it.
  flipped[6] ^= 0x01;
  uint16_t type;
  discover_reader reader;
  EXPECT_FALSE(discover_packet_open(long_length.data(), long_length.size(), &type, &reader));
  EXPECT_FALSE(discover_packet_open(flipped.data(), flipped.size(), &type, &reader));
  // trailing bytes after the CRC are ignored
  good.push_back(0xEE);
  EXPECT_TRUE(discover_packet_open(good.data(), good.size(), &type, &reader));
}

} // namespace
