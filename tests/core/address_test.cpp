/*
 * Checks the address value type: IPv4 addresses stored in mapped form, round trips through 16
 * network-order bytes and eight 16-bit groups, and a classification table with what each class
 * permits. An address whose high half is zero and whose low half carries the 0xFFFF marker above
 * the IPv4 value counts as IPv4. The classification rows are parsed from text by a test-support
 * helper, so every row names its address when a check fails.
 */
#include "core/address.h"

#include <cstring>

#include <gtest/gtest.h>

#include "../support/address_text.h"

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
    // Even the IPv4 value 0 is not the zero address, because its mapped form keeps the marker bits
    // set in the low half.
    EXPECT_FALSE(address_is_zero(a));
  }
  // The zero address lacks the marker, so it is not IPv4; ::1 is refused for the same reason.
  EXPECT_FALSE(address_is_ipv4(address_none));
  EXPECT_TRUE(address_is_zero(address_none));
  EXPECT_FALSE(address_is_ipv4(address{0, 1}));                    // ::1
  EXPECT_FALSE(address_is_ipv4(address{1, 0x0000FFFF01020304ull})); // upper half set
}

TEST(address, bytes_and_groups) {
  // The bytes are taken in network order: the first eight fill high and the last eight fill low,
  // most significant first. Group i is the i-th big-endian byte pair, so group 4 comes from bytes
  // 8 and 9, giving 0x0211.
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

// One row per class, with its edges, and what the class tells its users.
TEST(address, classes) {
  using c = address_class;
  struct {
    const char* ip;
    address_class klass;
    bool unicast;  // a peer may send from it
    bool is_public;
    bool multicast;
  } const rows[] = {
      {"::", c::zero, false, false, false},
      {"0.0.0.1", c::other, false, false, false},
      {"127.0.0.1", c::ipv4_loopback, true, false, false},
      {"169.254.3.3", c::ipv4_link_local, true, false, false},
      {"10.0.0.1", c::ipv4_private, true, false, false},
      {"172.31.255.255", c::ipv4_private, true, false, false},
      {"172.32.0.1", c::ipv4_public, true, true, false},
      {"192.168.1.10", c::ipv4_private, true, false, false},
      {"223.255.255.255", c::ipv4_public, true, true, false},
      {"224.0.0.251", c::ipv4_local_multicast, false, false, true},
      {"239.255.255.250", c::ipv4_scoped_multicast, false, false, true},
      {"238.1.2.3", c::ipv4_multicast, false, false, true},
      {"255.255.255.255", c::ipv4_broadcast, false, false, false},
      {"240.0.0.1", c::other, false, false, false},
      {"::1", c::ipv6_loopback, true, false, false},
      {"fe80::1", c::ipv6_link_local, true, false, false},
      {"febf:ffff::1", c::ipv6_link_local, true, false, false},
      {"fe7f::1", c::other, false, false, false},
      {"fec0::1", c::other, false, false, false},
      {"fd12:3456::1", c::ipv6_unique_local, true, false, false},
      {"2001:db8::1", c::ipv6_global, true, true, false},
      {"4000::1", c::other, false, false, false},
      {"ff02::176", c::ipv6_link_multicast, false, false, true},
      {"ff05::176", c::ipv6_site_multicast, false, false, true},
      {"ff0e::1", c::ipv6_global_multicast, false, false, true},
      {"ff01::1", c::other, false, false, true},
  };
  // Multicast rows are never unicast or public, and broadcast is neither unicast nor multicast.
  // ff01::1 still reports multicast even though its class is other.
  for (const auto& row : rows) {
    address a = test_support::expect_address(row.ip);
    EXPECT_EQ(address_classify(a), row.klass) << row.ip;
    EXPECT_EQ(address_class_is_unicast(address_classify(a)), row.unicast) << row.ip;
    EXPECT_EQ(address_class_is_public(address_classify(a)), row.is_public) << row.ip;
    EXPECT_EQ(address_is_multicast(a), row.multicast) << row.ip;
  }
}

} // namespace
