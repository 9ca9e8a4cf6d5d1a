/*
 * Checks that http_server_peer_is_public sorts parsed IPv4 and bracketed IPv6 peers into public
 * and non-public, and that http_method_code maps request tokens to method codes by exact,
 * case-sensitive match.
 */
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/text.h"

namespace {

// Parses through text_scan's "%V" conversion, so both dotted IPv4 and bracketed IPv6 text go
// through one path; a failed scan records the text and returns the zeroed address.
address parse(const char* text) {
  address a{};
  const char* cursor = text;
  EXPECT_TRUE(text_scan(&cursor, "%V", &a)) << text;
  return a;
}

TEST(http_server, public_peers) {
  struct {
    const char* peer;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},          {"1.0.0.1", true},           {"223.255.255.255", true},
      {"172.15.255.255", true},   {"172.32.0.1", true},        {"192.169.0.1", true},
      {"169.253.1.1", true},      {"11.0.0.1", true},          {"203.0.113.7", true},
      {"0.1.2.3", false},         {"10.0.0.5", false},         {"10.255.255.255", false},
      {"127.0.0.1", false},       {"169.254.10.20", false},    {"172.16.0.1", false},
      {"172.31.255.255", false},  {"192.168.1.20", false},     {"224.0.0.251", false},
      {"239.255.255.250", false}, {"255.255.255.255", false},
      {"[2001:db8::1]", true},    {"[2a00:1450::200e]", true}, {"[3fff:ffff::1]", true},
      {"[4000::1]", false},       {"[1fff::1]", false},        {"[fe80::1]", false},
      {"[fd00::5]", false},       {"[::1]", false},            {"[ff02::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_server_peer_is_public(parse(c.peer)), c.is_public) << c.peer;
}

// Only the exact upper-case tokens match. A lower-case or mixed-case spelling, an unknown method,
// a token with extra characters, a prefix, or an empty token all give 0.
TEST(http_server, method_codes_are_case_sensitive) {
  struct {
    const char* token;
    uint32_t code;
  } cases[] = {
      {"GET", HTTP_METHOD_GET},
      {"HEAD", HTTP_METHOD_HEAD},
      {"POST", HTTP_METHOD_POST},
      {"SUBSCRIBE", HTTP_METHOD_SUBSCRIBE},
      {"UNSUBSCRIBE", HTTP_METHOD_UNSUBSCRIBE},
      {"get", 0},
      {"Get", 0},
      {"PUT", 0},
      {"DELETE", 0},
      {"GETX", 0},
      {"GE", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http_method_code(reinterpret_cast<const uint8_t*>(c.token), strlen(c.token)), c.code) << c.token;
}

}  // namespace
