/*
 * Tests DNS answer selection at two levels. dns_first_usable walks an addrinfo chain and returns
 * the first address of the requested family that is not in an excluded range, or the zero address.
 * dns_lookup runs a name lookup off the caller's thread and reports the chosen address through a
 * callback, which must run with the world lock held. The lookup tests resolve names from a hosts
 * file mounted inside the test's private namespace, so their answers are fixed. A lookup accepts
 * one start at a time, can be started again after its answer, and after release neither calls back
 * nor keeps memory.
 */
#include "net/dns.h"
#include "../support/peer_missing.h"

#include <arpa/inet.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "core/memory.h"
#include "net_test_support.h"
#include "../support/address_text.h"

namespace {

using net_test::mount_text;
using net_test::pump;
using test_support::parse_address;

// ---- picking from a result list -------------------------------------------------

struct Results {
  // Fixed storage for at most eight results; chain links these entries in place, so the Results
  // object must outlive the returned chain.
  sockaddr_storage addresses[8];
  addrinfo entries[8];
  // A chain of results in the given order.
  addrinfo* chain(std::initializer_list<const char*> ips) {
    int n = 0;
    for (const char* ip : ips) {
      // The family is chosen by the presence of a colon, so an IPv4-mapped form such as
      // "::ffff:..." is built as IPv6.
      bool v6 = strchr(ip, ':') != nullptr;
      addrinfo& entry = entries[n];
      // Clearing the entry leaves ai_next null, so the last entry ends the chain; an empty list
      // returns nullptr.
      entry = addrinfo{};
      entry.ai_family = v6 ? AF_INET6 : AF_INET;
      entry.ai_addr = reinterpret_cast<sockaddr*>(&addresses[n]);
      entry.ai_addrlen = socket_address_make(&addresses[n], v6 ? socket_family_ipv6 : socket_family_ipv4,
                                             parse_address(ip), 0, 0);
      if (n) entries[n - 1].ai_next = &entry;
      n++;
    }
    return n ? &entries[0] : nullptr;
  }
};

// The IPv4 rows skip addresses in 0/8 and 127/8, multicast, the block above it and broadcast,
// while neighbours just outside 127/8 and below multicast are kept. The IPv6 rows skip loopback,
// multicast and IPv4-mapped addresses, and keep link-local and fd00 addresses. Entries of the
// other family are passed over rather than ending the walk.
TEST(DnsFirstUsable, TakesTheFirstUsableAddressOfTheFamily) {
  struct {
    std::initializer_list<const char*> results;
    uint32_t family;
    const char* expected;  // nullptr: the zero address
  } const rows[] = {
      {{"127.0.0.1", "192.0.2.5"}, DNS_FAMILY_IPV4, "192.0.2.5"},
      {{"192.0.2.5", "198.51.100.1"}, DNS_FAMILY_IPV4, "192.0.2.5"},
      {{"0.1.2.3", "224.0.0.1", "240.0.0.1", "255.255.255.255"}, DNS_FAMILY_IPV4, nullptr},
      {{"126.255.255.255", "128.0.0.1"}, DNS_FAMILY_IPV4, "126.255.255.255"},
      {{"127.0.0.2", "128.0.0.1"}, DNS_FAMILY_IPV4, "128.0.0.1"},
      {{"223.1.1.1"}, DNS_FAMILY_IPV4, "223.1.1.1"},
      {{"2001:db8::7"}, DNS_FAMILY_IPV4, nullptr},  // only AAAA records
      {{"2001:db8::7"}, DNS_FAMILY_IPV6, "2001:db8::7"},
      {{"::1", "ff02::1", "fe80::1"}, DNS_FAMILY_IPV6, "fe80::1"},
      {{"::1", "fd00::9", "2001:db8::1"}, DNS_FAMILY_IPV6, "fd00::9"},
      {{"::ffff:192.0.2.5", "4000::1", "fec0::1"}, DNS_FAMILY_IPV6, nullptr},
      {{"192.0.2.5", "2001:db8::2"}, DNS_FAMILY_IPV6, "2001:db8::2"},
      {{}, DNS_FAMILY_IPV4, nullptr},
  };
  for (const auto& row : rows) {
    Results results;
    address got = dns_first_usable(results.chain(row.results), row.family);
    // address_none stands for "nothing usable", which is also the answer for an empty chain.
    address expected = row.expected ? parse_address(row.expected) : address_none;
    EXPECT_TRUE(address_equal(got, expected))
        << (row.expected ? row.expected : "zero") << " family " << row.family << " first "
        << (row.results.size() ? *row.results.begin() : "none");
  }
}

// ---- lookups on the workers ---------------------------------------------------------

struct Answer {
  int calls = 0;
  uint32_t family = 0;
  address result = address_none;
};

// Every call is counted, so the tests can insist on exactly one answer per start; the family
// argument echoes the family that was asked for.
void on_answer(void* context, uint32_t family, address result) {
  auto* answer = static_cast<Answer*>(context);
  EXPECT_TRUE(world_lock_held());
  answer->calls++;
  answer->family = family;
  answer->result = result;
}

// Names come from a hosts file of our own, mounted over /etc/hosts inside the
// test's private mount namespace; nothing is asked of any name server.
struct DnsLookup : NetTest {
  // problem collects the text returned by both mounts and is empty only when both returned
  // nothing; SetUp turns any text into a missing-peer report.
  static std::string problem;
  static void SetUpTestSuite() {
    // Without the private namespace nothing is mounted, and the static flag keeps the mounts to
    // once per process.
    if (!net_test::namespaces_entered) return;
    static bool mounted = false;
    if (mounted) return;
    mounted = true;
    const char* hosts =
        "2001:db8::7 sixonly.test\n"
        "127.0.0.1 mixed.test\n"
        "192.0.2.5 mixed.test\n"
        "::1 mixed6.test\n"
        "fd00::9 mixed6.test\n"
        "192.0.2.9 fouronly.test\n";
    // Setting nsswitch to files alone keeps lookups to the mounted hosts file.
    problem = mount_text("/etc/hosts", hosts) + mount_text("/etc/nsswitch.conf", "hosts: files\n");
  }
  void SetUp() override {
    NetTest::SetUp();
    // A test already skipped by NetTest is not reported a second time.
    if (IsSkipped()) return;
    if (!problem.empty()) QV_PEER_MISSING() << problem;
  }
};
std::string DnsLookup::problem;

TEST_F(DnsLookup, ResolvesToTheFirstUsableAddressOfTheFamily) {
  struct {
    const char* host;
    uint32_t family;
    const char* expected;  // nullptr: the zero address
  } const rows[] = {
      {"sixonly.test", DNS_FAMILY_IPV4, nullptr},
      {"sixonly.test", DNS_FAMILY_IPV6, "2001:db8::7"},
      {"mixed.test", DNS_FAMILY_IPV4, "192.0.2.5"},
      {"mixed6.test", DNS_FAMILY_IPV6, "fd00::9"},
      {"fouronly.test", DNS_FAMILY_IPV6, nullptr},
      {"fouronly.test", DNS_FAMILY_IPV4, "192.0.2.9"},
      {"nosuch.test", DNS_FAMILY_IPV4, nullptr},
      {"198.51.100.4", DNS_FAMILY_IPV4, "198.51.100.4"},
      {"0.1.2.3", DNS_FAMILY_IPV4, nullptr},
  };
  // A literal address comes back as itself when usable and as the zero address when not, the same
  // as names from the hosts file.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    dns_lookup* lookup = dns_lookup_create();
    ASSERT_NE(lookup, nullptr);
    Answer answer;
    // result is preset to a nonzero address so that rows expecting the zero address prove the
    // callback actually wrote it.
    answer.result = parse_address("1.1.1.1");
    ASSERT_TRUE(dns_lookup_start(lookup, row.host, row.family, on_answer, &answer));
    // pump waits, up to the 10000 bound, until the callback has run at least once.
    ASSERT_TRUE(pump([&] { return answer.calls > 0; }, 10000));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.family, row.family);
    EXPECT_TRUE(address_equal(answer.result, row.expected ? parse_address(row.expected) : address_none));
    // The lookup's copy of the host name is released before or during the answer, so host is null
    // afterwards.
    EXPECT_EQ(lookup->host, nullptr);  // the copy is gone once answered
    dns_lookup_release(lookup);
  }
}

TEST_F(DnsLookup, OneLookupAtATimeAndAgainAfterTheAnswer) {
  dns_lookup* lookup = dns_lookup_create();
  ASSERT_NE(lookup, nullptr);
  Answer answer;
  // A family value other than the two DNS_FAMILY constants makes start fail; after that, a second
  // start while the first is pending fails until its answer arrives.
  EXPECT_FALSE(dns_lookup_start(lookup, "mixed.test", 5, on_answer, &answer));  // no such family
  ASSERT_TRUE(dns_lookup_start(lookup, "mixed.test", DNS_FAMILY_IPV4, on_answer, &answer));
  EXPECT_FALSE(dns_lookup_start(lookup, "sixonly.test", DNS_FAMILY_IPV6, on_answer, &answer));
  ASSERT_TRUE(pump([&] { return answer.calls > 0; }, 10000));
  EXPECT_TRUE(address_equal(answer.result, parse_address("192.0.2.5")));
  ASSERT_TRUE(dns_lookup_start(lookup, "sixonly.test", DNS_FAMILY_IPV6, on_answer, &answer));
  ASSERT_TRUE(pump([&] { return answer.calls > 1; }, 10000));
  EXPECT_EQ(answer.calls, 2);
  EXPECT_TRUE(address_equal(answer.result, parse_address("2001:db8::7")));
  dns_lookup_release(lookup);
}

TEST_F(DnsLookup, ReleasedLookupCallsNothingAndIsFreed) {
  // The block count taken before create is the target; releasing while the lookup is still in
  // flight must eventually free everything, and pump_for gives a late callback time to show up
  // before calls is checked.
  uint64_t baseline = memory_block_count();
  dns_lookup* lookup = dns_lookup_create();
  ASSERT_NE(lookup, nullptr);
  Answer answer;
  ASSERT_TRUE(dns_lookup_start(lookup, "mixed.test", DNS_FAMILY_IPV4, on_answer, &answer));
  dns_lookup_release(lookup);
  EXPECT_TRUE(pump([&] { return memory_block_count() == baseline; }, 10000));
  net_test::pump_for(50);
  EXPECT_EQ(answer.calls, 0);
}

} // namespace
