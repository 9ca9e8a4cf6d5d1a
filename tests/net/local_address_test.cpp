/*
 * Tests the core's address classification, its precedence and usability rules, and the parser for
 * the kernel's IPv6 address listing with its flag checks. They then build a veth pair la0/la1 and
 * run the local address list against it: how the list is ordered, what it leaves out, whether
 * records are reused, the added/removed callbacks, how a source address is chosen for a
 * destination, and how multicast groups follow interfaces. Each fixture test calls
 * local_addresses_refresh after changing the link, then reads the list or the callback log. The
 * log is kept in the fixture and reached through the global `changes`.
 */
#include "net/local_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/list.h"
#include "core/memory.h"
#include "net/udp_socket.h"
#include "net_test_support.h"
#include "../support/address_text.h"

namespace {

using test_support::expect_address;

std::string text_of(address a) {
  char out[INET6_ADDRSTRLEN] = {};
  if (address_is_zero(a)) return "none";
  if (address_is_ipv4(a)) {
    in_addr v4{htonl(address_ipv4(a))};
    inet_ntop(AF_INET, &v4, out, sizeof out);
  } else {
    uint8_t bytes[16];
    address_to_bytes(a, bytes);
    inet_ntop(AF_INET6, bytes, out, sizeof out);
  }
  return out;
}

// ---- classes and flags -----------------------------------------------------------

// The precedence of each class (the classes themselves are the core's).
TEST(AddressClass, Precedences) {
  struct {
    const char* ip;
    uint8_t klass;
    uint8_t precedence;
  } const rows[] = {
      {"::", 0, 255},
      {"0.0.0.1", 1, 255},           {"0.255.255.255", 1, 255},   {"127.0.0.1", 2, 1},
      {"127.255.0.9", 2, 1},         {"169.254.3.3", 3, 7},       {"10.0.0.1", 4, 3},
      {"172.16.0.1", 4, 3},          {"172.31.255.255", 4, 3},    {"172.32.0.1", 5, 2},
      {"192.168.1.10", 4, 3},        {"192.169.0.1", 5, 2},       {"8.8.8.8", 5, 2},
      {"223.255.255.255", 5, 2},     {"224.0.0.1", 6, 255},       {"224.0.0.255", 6, 255},
      {"224.0.1.1", 8, 255},         {"238.1.2.3", 8, 255},       {"239.255.255.250", 7, 255},
      {"240.0.0.1", 1, 255},         {"254.1.1.1", 1, 255},       {"255.255.255.255", 9, 255},
      {"255.255.255.254", 1, 255},   {"::1", 10, 0},              {"fe80::1", 11, 6},
      {"febf::1", 11, 6},            {"fec0::1", 1, 255},         {"fc00::1", 12, 5},
      {"fd12:3456::1", 12, 5},       {"2001:db8::1", 13, 4},      {"3fff::1", 13, 4},
      {"4000::1", 1, 255},           {"::2", 1, 255},             {"ff02::176", 14, 255},
      {"ff12::1", 14, 255},          {"ff03::1", 15, 255},        {"ff04::1", 15, 255},
      {"ff05::176", 15, 255},        {"ff08::1", 15, 255},        {"ff0e::1", 16, 255},
      {"ff01::1", 1, 255},           {"ff06::1", 1, 255},         {"ff0f::1", 1, 255},
  };
  for (const auto& row : rows) {
    // The ip is streamed into each failure message, so a failing row names its address.
    EXPECT_EQ(static_cast<uint8_t>(address_classify(expect_address(row.ip))), row.klass) << row.ip;
    EXPECT_EQ(address_precedence(expect_address(row.ip)), row.precedence) << row.ip;
  }
}

// Loopback, 0/8, multicast, 240/4, the unspecified address, site-local fec0:: and IPv6 outside
// 2000::/3 (except ULA and link-local) must be rejected. IPv4 and IPv6 link-local must still be
// accepted.
TEST(AddressClass, UsableUnicast) {
  struct {
    const char* ip;
    bool usable;
  } const rows[] = {
      {"0.1.2.3", false},   {"1.0.0.1", true},      {"126.1.1.1", true},  {"127.0.0.1", false},
      {"128.0.0.1", true},  {"169.254.1.1", true},  {"223.1.1.1", true},  {"224.0.0.1", false},
      {"240.0.0.1", false}, {"::", false},          {"::1", false},       {"2001:db8::1", true},
      {"fd00::1", true},    {"fe80::1", true},      {"fec0::1", false},   {"ff02::1", false},
      {"4000::1", false},
  };
  for (const auto& row : rows) EXPECT_EQ(local_address_usable(expect_address(row.ip)), row.usable) << row.ip;
}

TEST(Ipv6Flags, UsableFlags) {
  struct {
    uint32_t flags;
    bool usable;
  } const rows[] = {
      {0x00, true},  {0x80, true},  {0x82, true},  {0x04, true},  // permanent, no DAD, optimistic
      {0x01, false}, {0x08, false}, {0x20, false}, {0x40, false}, // temporary, duplicate, deprecated, tentative
      {0xC0, false}, {0xA0, false}, {0x81, false},
  };
  // A single bit decides usability. 0x80, 0x02 and 0x04 are accepted, while 0x01, 0x08, 0x20 and
  // 0x40 each reject. A mix fails if any rejecting bit is present, e.g. 0xC0 = 0x80|0x40 is
  // refused although 0x80 alone passes.
  for (const auto& row : rows) EXPECT_EQ(local_address_ipv6_flags_usable(row.flags), row.usable) << row.flags;
}

// The columns are address (32 hex digits), interface index, prefix length, scope and flags, all in
// hex, then the device name. So "0a" must match index 10 for 2001:db8::10. The malformed middle
// line must be skipped, and the last line must be found without a trailing newline.
TEST(Ipv6Flags, FoundInTheKernelListing) {
  const char* listing =
      "fd000000000000000000000000000005 03 40 00 82       v0\n"
      "00000000000000000000000000000001 01 80 10 80       lo\n"
      "broken line\n"
      "fe80000000000000f4e42bfffe6f902f 03 40 20 c0       v0\n"
      "20010db8000000000000000000000010 0a 40 00 a0     eth1";  // no final line end
  struct {
    const char* ip;
    uint32_t index;
    bool found;
    uint32_t flags;
  } const rows[] = {
      {"fd00::5", 3, true, 0x82},
      {"::1", 1, true, 0x80},
      {"fe80::f4e4:2bff:fe6f:902f", 3, true, 0xC0},
      {"2001:db8::10", 10, true, 0xA0},
      {"fd00::5", 4, false, 0},        // another interface
      {"fd00::6", 3, false, 0},        // not listed
  };
  for (const auto& row : rows) {
    // Seeded with a value no row expects, so a found result must overwrite it. On a miss the
    // output is not checked.
    uint32_t flags = 0xDEAD;
    EXPECT_EQ(local_address_ipv6_flags_find(listing, expect_address(row.ip), row.index, &flags), row.found) << row.ip;
    if (row.found) {
      EXPECT_EQ(flags, row.flags) << row.ip;
    }
  }
  uint32_t flags = 0;
  // An empty listing finds nothing.
  EXPECT_FALSE(local_address_ipv6_flags_find("", expect_address("fd00::5"), 3, &flags));
}

// ---- the list on test interfaces ------------------------------------------------------

struct Change {
  char kind;  // '+' added, '-' removed
  local_address* record;
};

// The callbacks have no fixture pointer, so they append through this global. It is null outside a
// test, so a callback firing then records nothing.
std::vector<Change>* changes = nullptr;

void on_added(void* context, local_address* record, uint32_t reserved) {
  // The context must be the pointer registered in SetUp, here the address of `changes` itself.
  EXPECT_EQ(context, &changes);
  EXPECT_EQ(reserved, 0u);
  if (changes) changes->push_back({'+', record});
}

void on_removed(void* context, local_address* record) {
  EXPECT_EQ(context, &changes);
  if (changes) changes->push_back({'-', record});
}

// Adds a fresh veth pair per test to NetTest. On it, only addresses the test adds show up.
struct LocalAddresses : NetTest {
  std::vector<Change> seen;
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    // local_addresses_init runs once per process, shared by every test of this fixture. Later
    // tests only re-register callbacks.
    static bool initialised = false;
    if (!initialised) {
      initialised = true;
      local_addresses_init();
    }
    // A link of two ends that carry no addresses of their own making.
    for (const char* command : {"link add la0 type veth peer name la1", "link set la0 addrgenmode none",
                                "link set la1 addrgenmode none"})
      ASSERT_TRUE(net_test::ip(command)) << command;
    // Slow duplicate detection, so an address added without nodad stays tentative.
    ASSERT_TRUE(net_test::sysctl("net/ipv6/neigh/la0/retrans_time_ms", "30000"));
    // Both ends must be up and report their links before any address is added. A test relying on
    // carrier (see InterfacesThatAreNotRunningAreLeftOut) needs la0 running first.
    ASSERT_TRUE(net_test::ip("link set la0 up"));
    ASSERT_TRUE(net_test::ip("link set la1 up"));
    ASSERT_TRUE(net_test::wait_link("la0", true));
    ASSERT_TRUE(net_test::wait_link("la1", true));
    changes = &seen;
    // With the last argument false, records already in the list are not replayed as additions, so
    // `seen` starts empty.
    local_addresses_set_callbacks(on_added, on_removed, &changes, false);
  }
  void TearDown() override {
    // Cleared before deleting the link: `seen` belongs to this fixture, so removals caused by
    // teardown are not logged into it. Deleting la0 also removes its veth peer, and the refresh
    // then drops their records from the list.
    changes = nullptr;
    net_test::ip("link del la0");
    local_addresses_refresh();
  }
  static void add(std::initializer_list<const char*> commands) {
    for (const char* command : commands) ASSERT_TRUE(net_test::ip(command)) << command;
  }
  // The records on the test link, in list order, as text.
  static std::vector<std::string> on_link() {
    // Keeps only records on la0/la1, as "ip/prefix@dev" in list order, so addresses on other
    // interfaces of the host don't disturb the tests.
    std::vector<std::string> found;
    uint32_t la0 = net_test::interface_index("la0"), la1 = net_test::interface_index("la1");
    for (local_address* r = local_addresses_list(); r; r = r->next)
      if (r->interface_index == la0 || r->interface_index == la1)
        found.push_back(text_of(r->ip) + "/" + std::to_string(local_address_prefix_length(r)) +
                        (r->interface_index == la0 ? "@la0" : "@la1"));
    return found;
  }
  static local_address* find(const char* ip) {
    // First record with this ip on any interface, or null.
    for (local_address* r = local_addresses_list(); r; r = r->next)
      if (address_equal(r->ip, expect_address(ip))) return r;
    return nullptr;
  }
};

TEST_F(LocalAddresses, ListIsOrderedByInterfacePrecedenceAndAddress) {
  add({"addr add 169.254.1.1/16 dev la0", "addr add 192.168.1.10/24 dev la0", "addr add 198.51.100.7/24 dev la0",
       "addr add 192.168.1.9/24 dev la0", "-6 addr add fe80::10/64 dev la0 nodad",
       "-6 addr add fd00::10/64 dev la0 nodad", "-6 addr add 2001:db8::10/64 dev la0 nodad",
       "addr add 10.0.0.1/8 dev la1"});
  local_addresses_refresh();
  std::vector<std::string> la0 = {"198.51.100.7/24@la0", "192.168.1.9/24@la0",  "192.168.1.10/24@la0",
                                  "2001:db8::10/64@la0", "fd00::10/64@la0",     "fe80::10/64@la0",
                                  "169.254.1.1/16@la0"};
  std::vector<std::string> la1 = {"10.0.0.1/8@la1"};
  std::vector<std::string> expected = la0;
  // Interfaces come first by index, so la1's record leads when its index is the lower one.
  if (net_test::interface_index("la1") < net_test::interface_index("la0")) {
    expected = la1;
    expected.insert(expected.end(), la0.begin(), la0.end());
  } else {
    expected.insert(expected.end(), la1.begin(), la1.end());
  }
  EXPECT_EQ(on_link(), expected);

  local_address* link_local = find("fe80::10");
  ASSERT_NE(link_local, nullptr);
  // A link-local record's scope is its interface index. A private IPv4 record below has scope 0.
  EXPECT_EQ(local_address_scope(link_local), net_test::interface_index("la0"));
  EXPECT_EQ(local_address_interface(link_local), net_test::interface_index("la0"));
  local_address* private4 = find("192.168.1.10");
  ASSERT_NE(private4, nullptr);
  EXPECT_EQ(local_address_scope(private4), 0u);
  // The mask comes from the prefix: /24 gives 255.255.255.0.
  EXPECT_TRUE(address_equal(local_address_mask(private4), expect_address("255.255.255.0")));
  EXPECT_TRUE(address_equal(local_address_address(private4), expect_address("192.168.1.10")));
  EXPECT_EQ(private4->precedence, 3);
  EXPECT_TRUE(tracked_is_valid(private4));
}

TEST_F(LocalAddresses, UnusableAddressesAreLeftOut) {
  // Expected drops: an IPv4 /32, loopback, 0/8, deprecated (preferred_lft 0), tentative (DAD
  // slowed to 30 s in SetUp) and site-local. A /31 is still kept for IPv4, and a /128 is kept for
  // IPv6.
  add({"addr add 192.168.5.5/32 dev la0",                                       // a host route, no subnet
       "addr add 127.2.0.1/8 dev la0",                                          // loopback range
       "addr add 0.1.2.3/8 dev la0",                                            // this-network range
       "-6 addr add 2001:db8:1::5/64 dev la0 nodad preferred_lft 0",            // deprecated
       "-6 addr add 2001:db8:2::5/64 dev la0",                                  // tentative (DAD running)
       "-6 addr add fec0::5/64 dev la0 nodad",                                  // site-local, retired
       "addr add 192.168.6.6/31 dev la0",                                       // the longest prefix taken
       "-6 addr add 2001:db8:3::5/128 dev la0 nodad"});                         // a /128 is fine for IPv6
  local_addresses_refresh();
  EXPECT_EQ(on_link(), (std::vector<std::string>{"192.168.6.6/31@la0", "2001:db8:3::5/128@la0"}));
}

TEST_F(LocalAddresses, InterfacesThatAreNotRunningAreLeftOut) {
  add({"addr add 192.168.1.10/24 dev la0"});
  local_addresses_refresh();
  EXPECT_EQ(on_link().size(), 1u);
  // Taking la1 down drops la0's carrier. Its address stays configured, but the refresh must leave
  // it out.
  add({"link set la1 down"});  // la0 loses its carrier
  ASSERT_TRUE(net_test::wait_link("la0", false));
  local_addresses_refresh();
  EXPECT_TRUE(on_link().empty());
}

TEST_F(LocalAddresses, AnAddressThatReturnsGetsItsRecordBack) {
  add({"addr add 192.168.50.1/24 dev la0"});
  local_addresses_refresh();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, '+');
  local_address* record = seen[0].record;
  EXPECT_TRUE(address_equal(record->ip, expect_address("192.168.50.1")));
  // announced is already set when the add callback has run.
  EXPECT_TRUE(record->announced);
  local_addresses_refresh();  // nothing changed: nothing reported
  EXPECT_EQ(seen.size(), 1u);

  add({"addr del 192.168.50.1/24 dev la0"});
  local_addresses_refresh();
  add({"addr add 192.168.50.1/24 dev la0"});
  local_addresses_refresh();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].kind, '-');
  EXPECT_EQ(seen[1].record, record);
  EXPECT_EQ(seen[2].kind, '+');
  EXPECT_EQ(seen[2].record, record);  // the same record, not a new one
  EXPECT_EQ(find("192.168.50.1"), record);
  // A different mask is a different record.
  add({"addr del 192.168.50.1/24 dev la0", "addr add 192.168.50.1/25 dev la0"});
  local_addresses_refresh();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[4].record, record);
}

TEST_F(LocalAddresses, RegisteringCanReportWhatIsThere) {
  add({"addr add 192.168.1.10/24 dev la0", "-6 addr add fd00::10/64 dev la0 nodad"});
  local_addresses_refresh();
  // The whole list is counted, not only the test link, because replay reports every record.
  size_t current = list_count(local_addresses_list());
  ASSERT_GE(current, 2u);
  seen.clear();
  // Registering with true replays each current record as one '+'. Registering again with false
  // replays none.
  local_addresses_set_callbacks(on_added, on_removed, &changes, true);
  EXPECT_EQ(seen.size(), current);
  for (const auto& change : seen) EXPECT_EQ(change.kind, '+');
  seen.clear();
  local_addresses_set_callbacks(on_added, on_removed, &changes, false);
  EXPECT_TRUE(seen.empty());
}

// Only 2000::/3 counts as global: ULA fd00:: and link-local fe80:: leave it false.
TEST_F(LocalAddresses, GlobalIpv6Needs2000Slash3) {
  add({"-6 addr add fd00::10/64 dev la0 nodad", "-6 addr add fe80::10/64 dev la0 nodad"});
  local_addresses_refresh();
  EXPECT_FALSE(local_addresses_have_global_ipv6());
  add({"-6 addr add 2001:db8::10/64 dev la0 nodad"});
  local_addresses_refresh();
  EXPECT_TRUE(local_addresses_have_global_ipv6());
}

struct ForCase {
  const char* destination;
  const char* interface;  // nullptr: no interface index
  const char* expected;   // "none": the zero address
};

void check_cases(std::initializer_list<ForCase> rows) {
  for (const auto& row : rows) {
    // Preset to a non-zero value, so an expected "none" proves the call wrote the zero address
    // rather than leaving `out` as it was.
    address out = expect_address("1.2.3.4");
    // A null interface means index 0, i.e. none given.
    uint32_t index = row.interface ? net_test::interface_index(row.interface) : 0;
    local_address_for(expect_address(row.destination), index, &out);
    EXPECT_EQ(text_of(out), row.expected) << row.destination << " via " << (row.interface ? row.interface : "-");
  }
}

TEST_F(LocalAddresses, LocalAddressForADestination) {
  add({"addr add 192.168.1.10/24 dev la0", "-6 addr add fe80::10/64 dev la0 nodad",
       "-6 addr add fd00::10/64 dev la0 nodad", "-6 addr add fe80::20/64 dev la1 nodad"});
  local_addresses_refresh();
  check_cases({
      {"192.168.1.50", nullptr, "192.168.1.10"},      // same subnet
      {"8.8.8.8", nullptr, "192.168.1.10"},           // both routable
      {"10.1.1.1", nullptr, "192.168.1.10"},
      {"169.254.3.3", nullptr, "none"},               // link-local, no subnet of ours
      {"0.1.2.3", nullptr, "none"},
      {"239.255.255.250", nullptr, "192.168.1.10"},   // multicast
      {"255.255.255.255", nullptr, "192.168.1.10"},   // limited broadcast
      {"127.0.0.5", nullptr, "127.0.0.1"},
      {"::1", nullptr, "::1"},
      {"fd00::77", nullptr, "fd00::10"},              // same subnet
      {"2001:db8::5", nullptr, "fd00::10"},           // lowest IPv6 precedence, both routable
      {"fe80::99", nullptr, "none"},                  // two links: which one is unknown
      {"fe80::99", "la0", "fe80::10"},
      {"fe80::99", "la1", "fe80::20"},
      {"ff02::176", "la0", "fe80::10"},
      {"ff12::176", "la1", "fe80::20"},
      {"ff05::176", "la0", "none"},                   // not a link scope
      {"192.168.1.50", "la0", "none"},                // an interface only for link scopes
      {"ff05::176", nullptr, "fd00::10"},
  });
  add({"-6 addr del fe80::20/64 dev la1"});
  local_addresses_refresh();
  // With a single link-local address left, an unqualified fe80 destination takes it. Naming la1,
  // which now has none, gives none.
  check_cases({
      {"fe80::99", nullptr, "fe80::10"},  // one link-local address: that one
      {"fe80::99", "la1", "none"},
  });
}

TEST_F(LocalAddresses, LocalAddressForWithOnlyLinkLocalIpv4) {
  // A link-local-only IPv4 address serves its own subnet and broadcast, but not routable or IPv6
  // destinations.
  add({"addr add 169.254.1.1/16 dev la0"});
  local_addresses_refresh();
  check_cases({
      {"169.254.7.7", nullptr, "169.254.1.1"},      // its subnet
      {"8.8.8.8", nullptr, "none"},                 // ours is not routable
      {"255.255.255.255", nullptr, "169.254.1.1"},
      {"2001:db8::5", nullptr, "none"},             // no IPv6 at all
  });
}

// ---- multicast ---------------------------------------------------------------------------

// The groups joined on a device, as the kernel lists them: IPv4 groups as
// eight hex digits of the address in memory order, IPv6 as 32 hex digits.
std::vector<std::string> groups_on(const char* device, bool ipv6) {
  std::vector<std::string> groups;
  // igmp6 has one line per group: device in the second word, group in the third. igmp has a
  // non-indented line per device (name in the second word) followed by indented group lines (group
  // in the first word). So in_device carries the current device across lines.
  std::ifstream file(ipv6 ? "/proc/net/igmp6" : "/proc/net/igmp");
  std::string line;
  bool in_device = false;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (ipv6) {
      if (second == device) groups.push_back(third);
      continue;
    }
    if (!line.empty() && line[0] != '\t' && line[0] != ' ') in_device = second == device;
    else if (in_device) groups.push_back(first);
  }
  return groups;
}

bool has(const std::vector<std::string>& list, const char* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Receive callback that discards datagrams; the sockets are only needed to hold memberships.
void ignore_datagram(void*, address, uint16_t, uint32_t, buffer*) {}

TEST_F(LocalAddresses, MulticastGroupsFollowTheInterfaces) {
  add({"addr add 192.168.1.10/24 dev la0", "-6 addr add fd00::10/64 dev la0 nodad"});
  local_addresses_refresh();
  udp_socket* v4 = udp_socket_create(socket_family_ipv4);
  udp_socket* v6 = udp_socket_create(socket_family_ipv6);
  ASSERT_TRUE(v4 && v6);
  ASSERT_EQ(udp_socket_bind(v4, nullptr, 0, ignore_datagram, nullptr), udp_bind_ok);
  ASSERT_EQ(udp_socket_bind(v6, nullptr, 0, ignore_datagram, nullptr), udp_bind_ok);

  // Other tests may leave memberships, so only the change from here is checked.
  uint32_t before = multicast_membership_count();
  // Unicast addresses are not groups: the count must not change.
  multicast_join(v4, expect_address("192.168.1.1"));  // not a group
  multicast_join(v6, expect_address("fd00::1"));
  EXPECT_EQ(multicast_membership_count(), before);

  multicast_join(v4, expect_address("239.255.255.250"));
  // A repeated join must not add a second membership, which leaves three in all.
  multicast_join(v4, expect_address("239.255.255.250"));  // once is enough
  multicast_join(v6, expect_address("ff02::176"));
  multicast_join(v6, expect_address("ff05::176"));
  EXPECT_EQ(multicast_membership_count(), before + 3);
  const char* group4 = "FAFFFFEF";  // 239.255.255.250
  const char* link6 = "ff020000000000000000000000000176";
  const char* site6 = "ff050000000000000000000000000176";
  EXPECT_TRUE(has(groups_on("la0", false), group4));
  EXPECT_TRUE(has(groups_on("la0", true), link6));
  EXPECT_TRUE(has(groups_on("la0", true), site6));
  // A group is joined only on interfaces holding one of our addresses; la1 has none yet.
  EXPECT_FALSE(has(groups_on("la1", false), group4));  // la1 has no address of ours

  // The interface loses its addresses: the groups are left there.
  add({"addr del 192.168.1.10/24 dev la0", "-6 addr del fd00::10/64 dev la0"});
  local_addresses_refresh();
  EXPECT_FALSE(has(groups_on("la0", false), group4));
  EXPECT_FALSE(has(groups_on("la0", true), site6));
  // A new interface address: the groups are joined there too.
  add({"addr add 192.168.9.1/24 dev la1", "-6 addr add fd00::20/64 dev la1 nodad"});
  local_addresses_refresh();
  EXPECT_TRUE(has(groups_on("la1", false), group4));
  EXPECT_TRUE(has(groups_on("la1", true), link6));
  EXPECT_TRUE(has(groups_on("la1", true), site6));
  // Joining on la1 must not change the count, so it counts groups, not per-interface joins.
  EXPECT_EQ(multicast_membership_count(), before + 3);
}

} // namespace
