// Local addresses: the host's usable interface addresses ("LocalIP"), kept fresh
// lazily, the choice of a local address towards a destination, and multicast groups that follow the interfaces.
#pragma once
#include <cstdint>

#include "core/address.h"

struct udp_socket;

// One usable interface address (tracked, package 128, type 24). Records are
// never freed: one that vanishes waits in the former list and returns when its
// address does. Everything here runs under the world lock.
struct local_address {
  local_address* next;
  uint64_t key;              // CRC-64 over interface index, address and mask
  uint32_t interface_index;
  address ip;
  address mask;              // address-shaped; IPv4 masks are IPv4-mapped
  uint8_t precedence;        // lower is preferred
  uint8_t announced;         // the added callback has been told
};

// added(context, record, 0) and removed(context, record).
using local_address_added_callback = void (*)(void* context, local_address* record, uint32_t reserved);
using local_address_removed_callback = void (*)(void* context, local_address* record);

// Milliseconds a refresh stays good.
constexpr uint64_t local_addresses_refresh_ms = 5000;

// Install the fixed loopback records (127.0.0.1/8 and ::1/128) and refresh.
// At start.
void local_addresses_init();
// Register the callbacks (one set). With `report_existing` and an added
// callback every current record is reported at once.
void local_addresses_set_callbacks(local_address_added_callback added, local_address_removed_callback removed,
                                   void* context, bool report_existing);
// Refresh now: read the interfaces, report additions and losses, and bring the
// multicast memberships in line.
void local_addresses_refresh();
// First record of the list (ordered by interface index, precedence, address),
// refreshing first when the last refresh is 5000 ms old or more.
local_address* local_addresses_list();
// True when a record holds an IPv6 address in 2000::/3 (refreshing when due).
bool local_addresses_have_global_ipv6();
// The local address to use towards `destination` (with `interface_index` for
// link-local scopes), or the zero address when there is none. Refreshes when due.
void local_address_for(address destination, uint32_t interface_index, address* out);

// Record accessors. The scope is the interface index for an IPv6 link-local
// address, otherwise 0; the prefix length counts the mask's leading one bits
// (within the 32 bits of an IPv4 mask).
address local_address_address(const local_address* record);
address local_address_mask(const local_address* record);
uint32_t local_address_interface(const local_address* record);
uint32_t local_address_scope(const local_address* record);
uint32_t local_address_prefix_length(const local_address* record);

// ---- address classes -------------------------------------------------------------

// Precedence of an address by its class (address_classify; lower is
// preferred; 255 unusable).
uint8_t address_precedence(address a);
// Usable unicast for names and interfaces: IPv6 2000::/3, fc00::/7 or
// fe80::/10; IPv4 with a first octet from 1 to 126 or 128 to 223.
bool local_address_usable(address a);

// ---- Linux IPv6 address flags ------------------------------------------------------

// Flags of IPv6 interface addresses as the kernel lists them.
namespace ipv6_address_flag {
constexpr uint32_t temporary = 0x01;
constexpr uint32_t dad_failed = 0x08;   // duplicate: the address was taken off the link
constexpr uint32_t deprecated = 0x20;
constexpr uint32_t tentative = 0x40;
}
// True when an address with these flags may be used (none of temporary,
// duplicate, deprecated, tentative; the kernel lists no anycast addresses).
bool local_address_ipv6_flags_usable(uint32_t flags);
// Find `a` on interface `interface_index` in the text of /proc/net/if_inet6
// and return its flags in *flags. False when it is not listed.
bool local_address_ipv6_flags_find(const char* listing, address a, uint32_t interface_index, uint32_t* flags);

// ---- multicast ---------------------------------------------------------------------

// Join `group` on the UDP socket on every current interface of its family, and
// on each interface that appears later. Anything that is not multicast (IPv6
// ff00::/8, IPv4 224.0.0.0/4) is ignored, as is a group the socket has joined
// already. Option failures are ignored.
void multicast_join(udp_socket* socket, address group);
// Memberships recorded (one per socket and group).
uint32_t multicast_membership_count();
