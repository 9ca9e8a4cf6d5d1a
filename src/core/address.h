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

// ---- classes ---------------------------------------------------------------
// The one classifier of addresses: socket filters, local address preference,
// hop limits and discovery all ask it instead of testing masks themselves.
// The numbers are the classes as logs and tables give them.
enum class address_class : uint8_t {
  zero = 0,                   // the zero address
  other = 1,                  // anything not listed below (0.0.0.0/8, 240/4, fec0::/10, ...)
  ipv4_loopback = 2,          // 127.0.0.0/8
  ipv4_link_local = 3,        // 169.254.0.0/16
  ipv4_private = 4,           // 10/8, 172.16/12, 192.168/16
  ipv4_public = 5,            // any other IPv4 unicast (first octet 1 to 223)
  ipv4_local_multicast = 6,   // 224.0.0.0/24
  ipv4_scoped_multicast = 7,  // 239.0.0.0/8
  ipv4_multicast = 8,         // the rest of 224.0.0.0 to 238.255.255.255
  ipv4_broadcast = 9,         // 255.255.255.255
  ipv6_loopback = 10,         // ::1
  ipv6_link_local = 11,       // fe80::/10
  ipv6_unique_local = 12,     // fc00::/7
  ipv6_global = 13,           // 2000::/3
  ipv6_link_multicast = 14,   // ffx2::/16
  ipv6_site_multicast = 15,   // ffx3, ffx4, ffx5 and ffx8
  ipv6_global_multicast = 16, // ffxe::/16
};

constexpr address_class address_classify(address a) {
  using c = address_class;
  if (address_is_zero(a)) return c::zero;
  if (address_is_ipv4(a)) {
    uint32_t v4 = address_ipv4(a);
    uint32_t first = v4 >> 24;
    if (v4 == 0xFFFFFFFF) return c::ipv4_broadcast;
    if (first == 127) return c::ipv4_loopback;
    if ((v4 >> 16) == 0xA9FE) return c::ipv4_link_local;                              // 169.254/16
    if (first == 10 || (v4 >> 20) == 0xAC1 || (v4 >> 16) == 0xC0A8) return c::ipv4_private;  // 172.16/12, 192.168/16
    if ((v4 >> 8) == 0xE00000) return c::ipv4_local_multicast;                          // 224.0.0/24
    if (first == 239) return c::ipv4_scoped_multicast;
    if (first >= 224 && first <= 238) return c::ipv4_multicast;
    if (first >= 1 && first <= 223) return c::ipv4_public;
    return c::other;
  }
  if (a.high == 0 && a.low == 1) return c::ipv6_loopback;
  if ((a.high >> 54) == (0xFE80ull >> 6)) return c::ipv6_link_local;   // fe80::/10
  if ((a.high >> 57) == (0xFC00ull >> 9)) return c::ipv6_unique_local; // fc00::/7
  if ((a.high >> 61) == 0x1) return c::ipv6_global;                    // 2000::/3
  if ((a.high >> 56) == 0xFF) {
    switch ((a.high >> 48) & 0xF) {  // the scope
    case 2: return c::ipv6_link_multicast;
    case 3: case 4: case 5: case 8: return c::ipv6_site_multicast;
    case 14: return c::ipv6_global_multicast;
    default: return c::other;
    }
  }
  return c::other;
}

// Unicast that a peer may send from: any IPv4 with a first octet of 1 to 223
// (loopback, link-local and private included), and IPv6 ::1, fe80::/10,
// fc00::/7 and 2000::/3.
constexpr bool address_class_is_unicast(address_class k) {
  using c = address_class;
  return (k >= c::ipv4_loopback && k <= c::ipv4_public) || (k >= c::ipv6_loopback && k <= c::ipv6_global);
}

// Unicast beyond the local networks: reached through the Internet.
constexpr bool address_class_is_public(address_class k) {
  return k == address_class::ipv4_public || k == address_class::ipv6_global;
}

// Multicast of either family, every scope (224.0.0.0/4, ff00::/8).
constexpr bool address_is_multicast(address a) {
  if (address_is_ipv4(a)) return (address_ipv4(a) >> 28) == 0xE;
  return (a.high >> 56) == 0xFF;
}
