// Test support: addresses from their usual text, for tables of cases.
#pragma once
#include <arpa/inet.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "core/address.h"

namespace test_support {

// The address written as dotted IPv4 or as IPv6 text. `*ok`, when given, says
// whether the text read; text that does not gives the zero IPv6 address.
inline address parse_address(const char* text, bool* ok = nullptr) {
  uint8_t bytes[16] = {};
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    if (ok) *ok = true;
    return address_from_ipv4(ntohl(v4.s_addr));
  }
  bool read = inet_pton(AF_INET6, text, bytes) == 1;
  if (ok) *ok = read;
  return address_from_bytes(bytes);
}

// The same, with a test failure naming the text when it does not read.
inline address expect_address(const char* text) {
  bool ok = false;
  address a = parse_address(text, &ok);
  EXPECT_TRUE(ok) << text;
  return a;
}

} // namespace test_support
