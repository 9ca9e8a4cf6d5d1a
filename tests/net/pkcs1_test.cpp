#include "net/pkcs1.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(pkcs1, sign_padding_checks_and_every_deviation_fails) {
  uint8_t digest[32];
  ASSERT_TRUE(digest_compute(digest_kind::sha256, "abc", 3, digest));
  std::vector<uint8_t> block(256);
  ASSERT_TRUE(pkcs1_pad_sign(block.data(), block.size(), digest_kind::sha256, digest));
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  EXPECT_EQ(block[2], 0xFF);
  EXPECT_TRUE(pkcs1_check_signature(block.data(), block.size(), digest_kind::sha256, digest));
  // the block is compared whole: without its leading zero it is another block
  EXPECT_FALSE(pkcs1_check_signature(block.data() + 1, block.size() - 1, digest_kind::sha256, digest));

  // Each row puts one byte into a good block. A check that reads the block
  // (type 1 or 2, then anything nonzero up to a zero) lets the padding rows
  // through, and with them the cube roots of small-exponent forgeries.
  struct {
    const char* name;
    size_t at;
    uint8_t value;
  } rows[] = {
      {"leading byte not zero", 0, 0x01},
      {"block type 2", 1, 0x02},
      {"block type 3", 1, 0x03},
      {"padding byte 0xFE", 2, 0xFE},
      {"padding byte 0x01 in the middle", 100, 0x01},
      {"last padding byte 0x7F", 256 - 32 - 19 - 2, 0x7F},
      {"padding cut short by a zero", 100, 0x00},
      {"separator not zero", 256 - 32 - 19 - 1, 0xFF},
      {"DigestInfo changed", 256 - 32 - 5, 0x99},
      {"digest changed", 255, static_cast<uint8_t>(block[255] ^ 0x01)},
  };
  for (auto& r : rows) {
    auto bad = block;
    ASSERT_NE(bad[r.at], r.value) << r.name;
    bad[r.at] = r.value;
    EXPECT_FALSE(pkcs1_check_signature(bad.data(), bad.size(), digest_kind::sha256, digest)) << r.name;
  }
  EXPECT_FALSE(pkcs1_check_signature(block.data(), block.size(), digest_kind::sha1, digest)) << "other hash";
  // a byte after the digest: shift everything left by one and append
  std::vector<uint8_t> trailing(block.begin() + 1, block.end());
  trailing.push_back(0);
  trailing[0] = 0x01;
  EXPECT_FALSE(pkcs1_check_signature(trailing.data(), trailing.size(), digest_kind::sha256, digest));
  std::vector<uint8_t> no_zero(256, 0xFF);
  no_zero[0] = 0;
  no_zero[1] = 1;
  EXPECT_FALSE(pkcs1_check_signature(no_zero.data(), no_zero.size(), digest_kind::sha256, digest));
  uint8_t tiny[40];
  EXPECT_FALSE(pkcs1_pad_sign(tiny, sizeof tiny, digest_kind::sha256, digest));
}

TEST(pkcs1, encrypt_padding_has_no_zero_before_the_message) {
  uint8_t message[48] = {3, 3};
  std::vector<uint8_t> block(256);
  for (int round = 0; round < 20; round++) {
    ASSERT_TRUE(pkcs1_pad_encrypt(block.data(), block.size(), message, sizeof message));
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 2);
    size_t padding = block.size() - sizeof message - 3;
    for (size_t i = 0; i < padding; i++) ASSERT_NE(block[2 + i], 0) << i;
    EXPECT_EQ(block[2 + padding], 0);
    EXPECT_EQ(memcmp(block.data() + 3 + padding, message, sizeof message), 0);
  }
  EXPECT_FALSE(pkcs1_pad_encrypt(block.data(), 58, message, sizeof message));
}

} // namespace
