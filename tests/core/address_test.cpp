#include "core/address.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(address, ipv4_mapping) {
  struct {
    uint32_t ipv4;
    uint64_t low;
  } cases[] = {{0xC0A80105, 0x0000FFFFC0A80105ull}, {0, 0x0000FFFF00000000ull}, {0xFFFFFFFF, 0x0000FFFFFFFFFFFFull}};
  for (const auto& c : cases) {
    address a = address_from_ipv4(c.ipv4);
    EXPECT_EQ(a.high, 0u);
    EXPECT_EQ(a.low, c.low);
    EXPECT_TRUE(address_is_ipv4(a));
    EXPECT_EQ(address_ipv4(a), c.ipv4);
    EXPECT_FALSE(address_is_zero(a));
  }
  EXPECT_FALSE(address_is_ipv4(address_none));
  EXPECT_TRUE(address_is_zero(address_none));
  EXPECT_FALSE(address_is_ipv4(address{0, 1}));                    // ::1
  EXPECT_FALSE(address_is_ipv4(address{1, 0x0000FFFF01020304ull})); // upper half set
}

TEST(address, bytes_and_groups) {
  const uint8_t bytes[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
  address a = address_from_bytes(bytes);
  EXPECT_EQ(a.high, 0xfe80000000000000ull);
  EXPECT_EQ(a.low, 0x021122fffe334455ull);
  EXPECT_EQ(address_group(a, 0), 0xfe80);
  EXPECT_EQ(address_group(a, 3), 0);
  EXPECT_EQ(address_group(a, 4), 0x0211);
  EXPECT_EQ(address_group(a, 7), 0x4455);
  uint8_t back[16];
  address_to_bytes(a, back);
  EXPECT_EQ(memcmp(back, bytes, 16), 0);
  EXPECT_TRUE(address_equal(a, address_from_bytes(back)));
  EXPECT_FALSE(address_equal(a, address_none));
}

} // namespace
