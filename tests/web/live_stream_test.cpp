#include "web/live_stream.h"

#include <gtest/gtest.h>

#include "core/key.h"

namespace {

TEST(live_stream_client_key, is_the_crc_of_the_address_then_the_client_id) {
  address v4 = address_from_ipv4(0xC0A80105);  // 192.168.1.5, IPv4-mapped
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 5};
  uint64_t plain = key_update(key_start, mapped, sizeof mapped);
  EXPECT_EQ(live_stream_client_key(v4, nullptr), plain);
  EXPECT_EQ(live_stream_client_key(v4, "x"), key_update(plain, "x", 1));

  struct row {
    address peer;
    const char* client_id;
  } rows[] = {
      {v4, nullptr}, {v4, "x"}, {v4, "y"}, {address_from_ipv4(0xC0A80106), "x"}, {address{0, 1}, nullptr},
  };
  for (size_t i = 0; i < std::size(rows); i++)
    for (size_t j = i + 1; j < std::size(rows); j++)
      EXPECT_NE(live_stream_client_key(rows[i].peer, rows[i].client_id),
                live_stream_client_key(rows[j].peer, rows[j].client_id))
          << i << " " << j;
}

} // namespace
