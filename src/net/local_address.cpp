/*
 * Keeps the host's usable interface addresses in a sorted list, refreshed lazily, picks a source
 * address towards a destination, and keeps multicast memberships in line with the interfaces. A
 * refresh moves every current record into the former list, re-reads getifaddrs and the kernel's
 * IPv6 listing, and pulls each still-present address back by its key or makes a new record. It
 * then reports the announced records left behind as removed and the unannounced current ones as
 * added, and finally runs sync_family for each family to join or leave groups on new or vanished
 * interfaces. Callers of the list, the global-IPv6 test, local_address_for and multicast_join
 * trigger a refresh once next_refresh has passed.
 */
#include "net/local_address.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/buffer.h"
#include "core/clock.h"
#include "core/key.h"
#include "core/list.h"
#include "core/memory.h"
#include "net/socket.h"
#include "net/udp_socket.h"

namespace {

constexpr uint8_t record_type = 24;
constexpr uint8_t membership_type = 93;

// The list in order, the records that vanished, and the two fixed loopback
// records, which are never in either list.
local_address* current = nullptr;
// Records missing from the latest read. They are kept so that an address that returns gets its old
// record back, matched by key.
local_address* former = nullptr;
// Made once by local_addresses_init and never put in current, so they are never reported, never
// joined to groups and only reached through local_address_for.
local_address* loopback_ipv4 = nullptr;
local_address* loopback_ipv6 = nullptr;

// Deadline in clock_ms terms. At 0 the first query always refreshes, because no unsigned clock
// value is below it.
uint64_t next_refresh = 0;
// Set for the whole of a refresh, so a callback that asks for another refresh returns at once
// instead of re-entering the lists.
bool refreshing = false;

local_address_added_callback on_added = nullptr;
local_address_removed_callback on_removed = nullptr;
void* callback_context = nullptr;

// ---- address tests ---------------------------------------------------------------

// The class tests this list needs, all from the one classifier.
bool is_class(address a, address_class k) { return address_classify(a) == k; }
bool is_link_local(address a) { return is_class(a, address_class::ipv6_link_local); }

// Unicast that may be reached through a router: IPv4 private and public, IPv6
// unique local and global.
bool is_routable(address a) {
  switch (address_classify(a)) {
  case address_class::ipv4_private:
  case address_class::ipv4_public:
  case address_class::ipv6_unique_local:
  case address_class::ipv6_global: return true;
  default: return false;
  }
}

bool same_family(address a, address b) { return address_is_ipv4(a) == address_is_ipv4(b); }

bool subnet_contains(const local_address* record, address a) {
  return same_family(record->ip, a) && ((record->ip.high ^ a.high) & record->mask.high) == 0 &&
         ((record->ip.low ^ a.low) & record->mask.low) == 0;
}

// Counts down from bit bits-1 and stops at the first zero, so ones after a gap are ignored:
// 0xFFFFFF00 with 32 bits gives 24. bits must be at least 1.
uint32_t leading_ones(uint64_t word, uint32_t bits) {
  uint32_t n = 0;
  for (uint64_t bit = uint64_t(1) << (bits - 1); bit && (word & bit); bit >>= 1) n++;
  return n;
}

// An IPv6 mask spans two words. The low word counts only when the high word is all ones, so a /64
// gives 64 + 0 and a /48 gives 48.
uint32_t prefix_length(address mask, bool ipv4) {
  if (ipv4) return leading_ones(address_ipv4(mask), 32);
  uint32_t n = leading_ones(mask.high, 64);
  return n == 64 ? 64 + leading_ones(mask.low, 64) : n;
}

// The same interface index, address and mask always give the same key. This is what lets
// keep_address find a record again across refreshes.
uint64_t record_key(uint32_t interface_index, address ip, address mask) {
  uint8_t bytes[16];
  uint64_t key = key_update(key_start, &interface_index, sizeof interface_index);
  address_to_bytes(ip, bytes);
  key = key_update(key, bytes, sizeof bytes);
  address_to_bytes(mask, bytes);
  return key_update(key, bytes, sizeof bytes);
}

// List order: interface index, then precedence, then address.
int record_order(const local_address* a, const local_address* b) {
  if (a->interface_index != b->interface_index) return a->interface_index < b->interface_index ? -1 : 1;
  if (a->precedence != b->precedence) return a->precedence < b->precedence ? -1 : 1;
  if (a->ip.high != b->ip.high) return a->ip.high < b->ip.high ? -1 : 1;
  if (a->ip.low != b->ip.low) return a->ip.low < b->ip.low ? -1 : 1;
  return 0;
}

void insert_in_order(local_address* record) {
  list_insert_sorted(&current, record, [](local_address* element, local_address* added) {
    return record_order(element, added) > 0 ? 1 : 0;
  });
}

// Linear scan that returns the first record with the key, or nullptr.
local_address* find_by_key(local_address* first, uint64_t key) {
  for (; first; first = first->next)
    if (first->key == key) return first;
  return nullptr;
}

local_address* new_record(uint32_t interface_index, address ip, address mask, uint64_t key) {
  auto* record = tracked_new<local_address>(pkg::infra, record_type);
  if (!record) return nullptr;
  record->key = key;
  record->interface_index = interface_index;
  record->ip = ip;
  record->mask = mask;
  // Fixed at creation from the address class, so the record_order position of a record never
  // changes.
  record->precedence = address_precedence(ip);
  return record;
}

// ---- reading the interfaces ------------------------------------------------------

// The kernel's list of IPv6 addresses with their flags, as one text, or nullptr
// when it cannot be read (then the host has no IPv6).
buffer* read_ipv6_listing() {
  // Reads in 4096-byte chunks, reserving room before each read and retrying on EINTR. A failed
  // reserve returns nullptr, so every IPv6 address is skipped for this refresh.
  int fd = open("/proc/net/if_inet6", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  buffer* text = buffer_create();
  while (text) {
    if (!buffer_reserve(text, 4096)) {
      buffer_free(text);
      text = nullptr;
      break;
    }
    ssize_t got = read(fd, buffer_cursor(text), 4096);
    if (got > 0) buffer_advance(text, size_t(got));
    buffer_end_to_cursor(text);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  close(fd);
  if (text) *buffer_end(text) = 0;  // the spare byte terminates the text
  return text;
}

// Keeps only interfaces that are up, running and multicast-capable, that are neither loopback nor
// point-to-point, and that carry an IPv4 or IPv6 address and a netmask.
bool interface_wanted(const ifaddrs* entry) {
  constexpr unsigned needed = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  return entry->ifa_addr && entry->ifa_netmask && (entry->ifa_flags & needed) == needed &&
         !(entry->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) &&
         (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6);
}

// Keep one interface address: its old record comes back, or a new one is made.
void keep_address(uint32_t interface_index, address ip, address mask) {
  uint64_t key = record_key(interface_index, ip, mask);
  // getifaddrs can list the same address twice. The second time it is already in current, so it is
  // not added again.
  if (find_by_key(current, key)) return;
  local_address* record = find_by_key(former, key);
  if (record) list_remove(&former, record);
  else record = new_record(interface_index, ip, mask, key);
  if (record) insert_in_order(record);  // out of memory: found again at the next refresh
}

void read_interfaces() {
  ifaddrs* interfaces = nullptr;
  // On failure current stays empty, because the refresh has already moved everything into former,
  // so every announced record is reported removed.
  if (getifaddrs(&interfaces) != 0) return;
  buffer* listing = read_ipv6_listing();
  for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    if (!interface_wanted(entry)) continue;
    uint32_t index = if_nametoindex(entry->ifa_name);
    if (!index) continue;
    address ip = socket_address_read(entry->ifa_addr, nullptr, nullptr);
    address mask = socket_address_read(entry->ifa_netmask, nullptr, nullptr);
    bool ipv4 = entry->ifa_addr->sa_family == AF_INET;
    if (ipv4 != address_is_ipv4(ip)) continue;  // an IPv4-mapped address on an IPv6 slot
    uint32_t prefix = prefix_length(mask, ipv4);
    if (ipv4) {
      if (prefix < 1 || prefix > 31) continue;
    } else {
      uint32_t flags = 0;
      // An IPv6 address is kept only if the kernel listing shows it on this interface with usable
      // flags. Without a listing, every IPv6 address is skipped.
      if (prefix < 1 || !listing ||
          !local_address_ipv6_flags_find(reinterpret_cast<const char*>(buffer_begin(listing)), ip, index, &flags) ||
          !local_address_ipv6_flags_usable(flags))
        continue;
    }
    if (!local_address_usable(ip) || address_is_zero(mask)) continue;
    keep_address(index, ip, mask);
  }
  buffer_free(listing);
  freeifaddrs(interfaces);
}

// ---- multicast memberships ---------------------------------------------------------

// One (socket, group), and one joined interface: IPv4 interfaces by (address,
// index), IPv6 interfaces by index alone. Tracked, package 128, type 93.
struct multicast_group {
  multicast_group* next;
  udp_socket* socket;
  address group;
};

struct multicast_interface {
  multicast_interface* next;
  address ip;
  uint32_t index;
  uint8_t seen;
};

multicast_group* groups_ipv4 = nullptr;
multicast_group* groups_ipv6 = nullptr;
multicast_interface* interfaces_ipv4 = nullptr;
multicast_interface* interfaces_ipv6 = nullptr;

// IPv4 names the interface by both address and index through ip_mreqn, while IPv6 uses the index
// alone. The setsockopt result is not checked.
void membership(const multicast_group* group, const multicast_interface* interface, bool join) {
  int fd = group->socket->descriptor;
  if (address_is_ipv4(group->group)) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(address_ipv4(group->group));
    request.imr_address.s_addr = htonl(address_ipv4(interface->ip));
    request.imr_ifindex = int(interface->index);
    setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request);
  } else {
    ipv6_mreq request{};
    address_to_bytes(group->group, request.ipv6mr_multiaddr.s6_addr);
    request.ipv6mr_interface = interface->index;
    setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof request);
  }
}

// Bring one family's interfaces in line with the records: a new interface
// joins every group of the family, a vanished one leaves them all.
void sync_family(bool ipv4) {
  // Mark and sweep. Every interface is unmarked, each record of the family marks or creates its
  // interface, and interfaces left unmarked leave every group and are freed.
  multicast_interface** interfaces = ipv4 ? &interfaces_ipv4 : &interfaces_ipv6;
  multicast_group* groups = ipv4 ? groups_ipv4 : groups_ipv6;
  for (multicast_interface* interface = *interfaces; interface; interface = interface->next) interface->seen = 0;
  for (local_address* record = current; record; record = record->next) {
    if (address_is_ipv4(record->ip) != ipv4) continue;
    // IPv6 entries store the zero address, so all IPv6 records on one interface index share one
    // entry and join each group once.
    address ip = ipv4 ? record->ip : address_none;
    multicast_interface* interface = *interfaces;
    while (interface && !(interface->index == record->interface_index && address_equal(interface->ip, ip)))
      interface = interface->next;
    if (!interface) {
      interface = tracked_new<multicast_interface>(pkg::infra, membership_type);
      // Out of memory: this record gets no interface now, and the next refresh tries again.
      if (!interface) continue;
      interface->ip = ip;
      interface->index = record->interface_index;
      list_append(interfaces, interface);
      for (multicast_group* group = groups; group; group = group->next) membership(group, interface, true);
    }
    interface->seen = 1;
  }
  list_remove_if(
      interfaces, groups, [](multicast_interface* interface, size_t, multicast_group*) { return !interface->seen; },
      [groups](multicast_interface* interface) {
        for (multicast_group* group = groups; group; group = group->next) membership(group, interface, false);
        tracked_free(interface);
      });
}

// Refreshes only when the 5000 ms deadline set by the last refresh has passed.
void refresh_if_due() {
  if (clock_ms() >= next_refresh) local_addresses_refresh();
}

} // namespace

// ---- address classes -------------------------------------------------------------

uint8_t address_precedence(address a) {
  // index: class; lower is preferred
  static constexpr uint8_t by_class[17] = {255, 255, 1, 7, 3, 2, 255, 255, 255, 255, 0, 6, 5, 4, 255, 255, 255};
  return by_class[static_cast<uint8_t>(address_classify(a))];
}

// Unlike is_routable, this also accepts IPv4 and IPv6 link-local addresses.
bool local_address_usable(address a) {
  switch (address_classify(a)) {
  case address_class::ipv4_link_local:
  case address_class::ipv4_private:
  case address_class::ipv4_public:
  case address_class::ipv6_link_local:
  case address_class::ipv6_unique_local:
  case address_class::ipv6_global: return true;
  default: return false;
  }
}

bool local_address_ipv6_flags_usable(uint32_t flags) {
  using namespace ipv6_address_flag;
  // Only the four listed bits matter. Any other flag bits leave an address usable.
  return !(flags & (temporary | dad_failed | deprecated | tentative));
}

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only after is_hex_digit. OR with 0x20 folds upper case to lower, so 'C' becomes 'c' and
// gives 12.
uint32_t hex_value(char c) { return c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10); }

// A hexadecimal field after optional blanks; false when there is none.
bool hex_field(const char** cursor, uint32_t* value) {
  const char* p = *cursor;
  while (*p == ' ' || *p == '\t') p++;
  if (!is_hex_digit(*p)) return false;
  uint32_t n = 0;
  for (; is_hex_digit(*p); p++) n = (n << 4) | hex_value(*p);
  *value = n;
  *cursor = p;
  return true;
}

} // namespace

// A line whose hex fields read 02 40 20 80 gives index 2, prefix 0x40, scope 0x20 and flags 0x80.
// Those flags set none of the four unusable bits.
bool local_address_ipv6_flags_find(const char* listing, address a, uint32_t interface_index, uint32_t* flags) {
  // Lines: 32 hex digits of address, then interface index, prefix length, scope
  // and flags in hex, then the interface name.
  for (const char* line = listing; *line;) {
    const char* p = line;
    uint8_t bytes[16];
    bool whole = true;
    // Stops at the first pair that is not two hex digits. Such a line cannot match and is skipped.
    for (int i = 0; i < 16 && whole; i++) {
      whole = is_hex_digit(p[0]) && is_hex_digit(p[1]);
      if (whole) bytes[i] = uint8_t(hex_value(p[0]) << 4 | hex_value(p[1]));
      p += whole ? 2 : 0;
    }
    uint32_t index = 0, prefix = 0, scope = 0, value = 0;
    if (whole && hex_field(&p, &index) && hex_field(&p, &prefix) && hex_field(&p, &scope) &&
        hex_field(&p, &value) && index == interface_index && address_equal(address_from_bytes(bytes), a)) {
      *flags = value;
      return true;
    }
    while (*line && *line != '\n') line++;
    if (*line) line++;
  }
  return false;
}

// ---- the list ------------------------------------------------------------------------

void local_addresses_init() {
  // The loopback records are made only once, so a later init only refreshes. If "lo" is missing,
  // if_nametoindex gives index 0.
  if (!loopback_ipv4) {
    uint32_t loopback = if_nametoindex("lo");
    address v4 = address_from_ipv4(0x7F000001);
    address v4_mask = address_from_ipv4(0xFF000000);
    // ::1 as high and low words, with an all-ones mask for /128.
    address v6{0, 1};
    address v6_mask{~uint64_t(0), ~uint64_t(0)};
    loopback_ipv4 = new_record(loopback, v4, v4_mask, record_key(loopback, v4, v4_mask));
    loopback_ipv6 = new_record(loopback, v6, v6_mask, record_key(loopback, v6, v6_mask));
  }
  local_addresses_refresh();
}

void local_addresses_set_callbacks(local_address_added_callback added, local_address_removed_callback removed,
                                   void* context, bool report_existing) {
  on_added = added;
  on_removed = removed;
  callback_context = context;
  if (!report_existing || !added) return;
  for (local_address* record = current; record; record = record->next) {
    // Marked so that the next refresh does not report these records as added a second time.
    record->announced = 1;
    added(context, record, 0);
  }
}

// Every record starts in former. read_interfaces moves the present ones back, and the deadline is
// set before any callback runs.
void local_addresses_refresh() {
  if (refreshing) return;  // a callback asking again while the lists are being reported
  refreshing = true;
  list_concat(&former, &current);
  read_interfaces();
  next_refresh = clock_ms() + local_addresses_refresh_ms;
  for (local_address* record = former; record; record = record->next) {
    if (!record->announced) continue;
    // Cleared so that if the address comes back it is reported as added again.
    record->announced = 0;
    if (on_removed) on_removed(callback_context, record);
  }
  for (local_address* record = current; record; record = record->next) {
    if (record->announced) continue;
    // Set even without an added callback, so records that exist before registration are reported
    // only through report_existing.
    record->announced = 1;
    if (on_added) on_added(callback_context, record, 0);
  }
  sync_family(true);
  sync_family(false);
  refreshing = false;
}

local_address* local_addresses_list() {
  refresh_if_due();
  return current;
}

bool local_addresses_have_global_ipv6() {
  refresh_if_due();
  for (local_address* record = current; record; record = record->next)
    if (is_class(record->ip, address_class::ipv6_global)) return true;
  return false;
}

// Tries these steps in order: the interface's link-local address, the only link-local address, a
// loopback, the first record whose subnet holds the destination, and finally the best-precedence
// record of the family.
void local_address_for(address destination, uint32_t interface_index, address* out) {
  refresh_if_due();
  *out = address_none;
  if (interface_index) {
    // With an interface index, only link-local or link-local multicast destinations get an answer:
    // the first link-local record on that interface.
    if (!is_link_local(destination) && !is_class(destination, address_class::ipv6_link_multicast)) return;
    for (local_address* record = current; record; record = record->next) {
      if (record->interface_index == interface_index && is_link_local(record->ip)) {
        *out = record->ip;
        return;
      }
    }
    return;
  }
  if (is_link_local(destination)) {
    local_address* only = nullptr;
    for (local_address* record = current; record; record = record->next) {
      if (!is_link_local(record->ip)) continue;
      if (only) return;  // several links: the destination's is unknown
      only = record;
    }
    if (only) *out = only->ip;
    return;
  }
  if (is_class(destination, address_class::ipv6_loopback)) {
    if (loopback_ipv6) *out = loopback_ipv6->ip;
    return;
  }
  if (loopback_ipv4 && subnet_contains(loopback_ipv4, destination)) {
    *out = loopback_ipv4->ip;
    return;
  }
  for (local_address* record = current; record; record = record->next) {
    if (subnet_contains(record, destination)) {
      *out = record->ip;
      return;
    }
  }
  local_address* best = nullptr;
  for (local_address* record = current; record; record = record->next)
    if (same_family(record->ip, destination) && (!best || record->precedence < best->precedence)) best = record;
  if (!best) return;
  bool routable = is_routable(destination) && is_routable(best->ip);
  if (routable || address_is_multicast(destination) || is_class(destination, address_class::ipv4_broadcast))
    *out = best->ip;
}

address local_address_address(const local_address* record) { return record->ip; }
address local_address_mask(const local_address* record) { return record->mask; }
uint32_t local_address_interface(const local_address* record) { return record->interface_index; }

uint32_t local_address_scope(const local_address* record) {
  // Non-zero only for IPv6 link-local addresses. IPv4 link-local addresses also give 0.
  return is_link_local(record->ip) ? record->interface_index : 0;
}

uint32_t local_address_prefix_length(const local_address* record) {
  return prefix_length(record->mask, address_is_ipv4(record->ip));
}

// ---- multicast ---------------------------------------------------------------------

void multicast_join(udp_socket* socket, address group) {
  if (!address_is_multicast(group)) return;
  refresh_if_due();
  bool ipv4 = address_is_ipv4(group);
  multicast_group** groups = ipv4 ? &groups_ipv4 : &groups_ipv6;
  for (multicast_group* known = *groups; known; known = known->next)
    if (known->socket == socket && address_equal(known->group, group)) return;
  auto* membership_record = tracked_new<multicast_group>(pkg::infra, membership_type);
  // Out of memory: the join is dropped silently and is not retried.
  if (!membership_record) return;
  membership_record->socket = socket;
  membership_record->group = group;
  list_append(groups, membership_record);
  for (multicast_interface* interface = ipv4 ? interfaces_ipv4 : interfaces_ipv6; interface;
       interface = interface->next)
    membership(membership_record, interface, true);
}

uint32_t multicast_membership_count() {
  // Counts (socket, group) records. It does not count per-interface memberships.
  return uint32_t(list_count(groups_ipv4) + list_count(groups_ipv6));
}
