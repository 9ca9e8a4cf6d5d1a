#include "net/tls_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Both ends of one direction with the same keys.
struct Pair {
  tls_direction sender{};
  tls_direction receiver{};
  Pair() {
    uint8_t mac[tls_mac_size], key[16], chain[16];
    for (int i = 0; i < 20; i++) mac[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(0x40 + i), chain[i] = static_cast<uint8_t>(0x80 + i);
    EXPECT_TRUE(tls_direction_setup(&sender, mac, key, chain));
    EXPECT_TRUE(tls_direction_setup(&receiver, mac, key, chain));
  }
};

std::vector<uint8_t> seal(Pair& p, const std::string& text, uint8_t type = tls_application_data) {
  buffer* out = buffer_create();
  EXPECT_TRUE(tls_record_put_sealed(out, &p.sender, type, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::vector<uint8_t> bytes(buffer_begin(out), buffer_end(out));
  buffer_free(out);
  return bytes;
}

bool open(Pair& p, std::vector<uint8_t>& record, std::string* text, uint8_t type = tls_application_data) {
  uint8_t* plain;
  size_t length;
  bool ok = tls_record_open(&p.receiver, type, record.data() + 5, record.size() - 5, &plain, &length);
  if (ok) text->assign(reinterpret_cast<char*>(plain), length);
  return ok;
}

TEST(tls_record, sealed_records_open_in_order_with_their_lengths) {
  Pair p;
  struct {
    size_t plain;
    size_t body;
  } rows[] = {{1, 48}, {11, 48}, {12, 64}, {7232, 7280}, {16384, 16432}};
  for (auto& r : rows) {
    std::string text(r.plain, 'x');
    auto record = seal(p, text);
    ASSERT_EQ(record.size(), 5 + r.body) << r.plain;
    EXPECT_EQ(record[0], tls_application_data);
    EXPECT_EQ((record[1] << 8) | record[2], 0x0303);
    EXPECT_EQ(size_t((record[3] << 8) | record[4]), r.body);
    std::string back;
    ASSERT_TRUE(open(p, record, &back)) << r.plain;
    EXPECT_EQ(back, text);
  }
  EXPECT_EQ(p.sender.sequence, 5u);
  EXPECT_EQ(p.receiver.sequence, 5u);
  // an empty record leaves exactly 20 bytes after the padding: not more than 20, refused
  auto empty = seal(p, "");
  ASSERT_EQ(empty.size(), 5u + 48u);
  std::string back;
  EXPECT_FALSE(open(p, empty, &back));
  buffer* out = buffer_create();
  std::string too_long(16385, 'y');
  EXPECT_FALSE(tls_record_put_sealed(out, &p.sender, tls_application_data,
                                     reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size()));
  buffer_free(out);
}

TEST(tls_record, any_damage_fails_the_same_way) {
  struct {
    const char* name;
    int damage; // byte of the body to flip, counted from the end; -1: the type, -2: replay
  } rows[] = {
      {"last MAC byte", 6}, // a 22-byte text: 6 bytes of padding (0-5 from the end), then the MAC
      {"padding byte", 1},
      {"padding length", 0},
      {"first plaintext byte", 47},
      {"content type in the MAC", -1},
  };
  for (auto& r : rows) {
    Pair p;
    auto record = seal(p, "twenty-two bytes text.");
    ASSERT_EQ(record.size(), 5u + 64u);
    std::string back;
    uint8_t type = tls_application_data;
    if (r.damage >= 0) {
      // flip a plaintext byte: encrypt a changed block by flipping the cipher byte of the block before
      size_t at = record.size() - 1 - static_cast<size_t>(r.damage);
      record[at - 16] ^= 0x01;
    } else {
      type = tls_handshake;
    }
    EXPECT_FALSE(open(p, record, &back, type)) << r.name;
  }
  Pair p;
  auto record = seal(p, "hello");
  std::vector<uint8_t> cut(record.begin(), record.end() - 16);
  std::string back;
  EXPECT_FALSE(open(p, cut, &back)) << "37 bytes or fewer, or not whole blocks";
}

} // namespace
