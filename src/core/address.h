// Address value: one IP address of either family in 128 bits, the form every
// socket, lookup and log line of the daemon carries around.
#pragma once
#include <cstdint>

// A 128-bit IPv6 address as two 64-bit words in host order: `high` holds groups
// 0 to 3 (group 0 in its top 16 bits), `low` groups 4 to 7. IPv4 addresses are
// held IPv4-mapped (::ffff:a.b.c.d); the all-zero value means "no address".
struct address {
  uint64_t high;
  uint64_t low;
};

constexpr address address_none{0, 0};

// IPv4 address in host order (first octet in the top byte) → mapped address value.
constexpr address address_from_ipv4(uint32_t ipv4) { return address{0, 0xFFFF00000000ull | ipv4}; }

// True for an IPv4-mapped value (::ffff:a.b.c.d).
constexpr bool address_is_ipv4(address a) { return a.high == 0 && (a.low >> 32) == 0xFFFF; }

// The IPv4 part (host order) of a mapped value; meaningful when address_is_ipv4.
constexpr uint32_t address_ipv4(address a) { return static_cast<uint32_t>(a.low); }

constexpr bool address_is_zero(address a) { return a.high == 0 && a.low == 0; }

constexpr bool address_equal(address a, address b) { return a.high == b.high && a.low == b.low; }

// 16-bit group 0..7 in the order written (group 0 is the leftmost).
constexpr uint16_t address_group(address a, unsigned index) {
  uint64_t word = index < 4 ? a.high : a.low;
  return static_cast<uint16_t>(word >> (48 - 16 * (index & 3)));
}

// 16 bytes in network order (the layout of struct in6_addr) → address value.
constexpr address address_from_bytes(const uint8_t* bytes) {
  address a{0, 0};
  for (int i = 0; i < 8; i++) a.high = (a.high << 8) | bytes[i];
  for (int i = 8; i < 16; i++) a.low = (a.low << 8) | bytes[i];
  return a;
}

// Address value → 16 bytes in network order.
constexpr void address_to_bytes(address a, uint8_t* bytes) {
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(a.high >> (56 - 8 * i));
  for (int i = 0; i < 8; i++) bytes[8 + i] = static_cast<uint8_t>(a.low >> (56 - 8 * i));
}
