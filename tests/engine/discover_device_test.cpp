/*
 * Tests how discover reply datagrams become device records and how those records merge into the
 * sorted device list a sweep keeps. Helpers from the test support build whole packets from item
 * lists; `with` and `without` vary one field at a time, and `read` turns them into a record or
 * null. Most cases compare `memory_block_count` before and after, so a refused reply must free
 * whatever it allocated partway. The `DeviceList` fixture merges records as replies arrive and
 * calls `discover_devices_sweep_end` between them to mark where one sweep ends, so the order of
 * `add` and `sweep_end` calls is the timeline each test checks.
 */
#include "engine/discover_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/list.h"
#include "core/memory.h"
#include "discover_test_support.h"
#include "../support/address_text.h"

namespace {

using namespace discover_test;
using test_support::parse_address;

// Builds a complete datagram of the given type, with header and CRC, and parses it at once, so
// each case is a single call. Null means the reader refused it; `scope` reaches the reader
// unchanged.
discover_device* read(const std::vector<item>& items, uint32_t scope = 0, uint16_t type = discover_type_reply) {
  std::vector<uint8_t> d = packet(type, items);
  return discover_reply_read(d.data(), d.size(), scope);
}

// Returns a copy with one more item, so a row can add a field without changing the shared base
// item list.
std::vector<item> with(std::vector<item> items, const item& extra) {
  items.push_back(extra);
  return items;
}

// Drops every item with this tag. Used together with `with`, it replaces a field, for example
// swapping the device type for `u32(1, 2)`.
std::vector<item> without(std::vector<item> items, uint8_t tag) {
  std::vector<item> kept;
  for (const item& i : items)
    if (i.tag != tag) kept.push_back(i);
  return kept;
}

TEST(DiscoverDevice, AcceptanceRules) {
  const std::string base = "http://10.77.1.2:80";
  auto t = tuner(0x10203040, base);
  auto e = engine("http://10.77.1.3:5004");
  struct Row {
    const char* name;
    std::vector<item> items;
    uint32_t scope;
    // Whether the reader should return a record. Each refused row breaks exactly one rule of the
    // accepted `tuner` or `engine` base.
    bool accepted;
  } rows[] = {
      {"tuner", t, 0, true},
      {"record engine without device id", e, 0, true},
      {"type only in the multi-type list", with(without(t, discover_tag::device_type), u32s(45, {7, 1})), 0, true},
      {"no wanted type", without(t, discover_tag::device_type), 0, false},
      {"type 2", with(without(t, discover_tag::device_type), u32(1, 2)), 0, false},
      {"short type item", with(without(t, discover_tag::device_type), text(1, "\x00\x01")), 0, false},
      {"no base URL", without(t, discover_tag::base_url), 0, false},
      {"neither lineup nor storage URL", without(e, discover_tag::storage_url), 0, false},
      {"device id 0xFFFFFFFF", with(without(t, discover_tag::device_id), u32(2, 0xFFFFFFFF)), 0, false},
      {"tuner with device id 0", with(without(t, discover_tag::device_id), u32(2, 0)), 0, false},
      {"tuner without device id", without(t, discover_tag::device_id), 0, false},
      {"two-byte device id", with(without(t, discover_tag::device_id), text(2, "\x01\x02")), 0, false},
      {"lineup URL not under the base URL",
       with(without(t, discover_tag::lineup_url), text(39, "http://10.77.1.9:80/lineup.json")), 0, false},
      {"lineup URL under the base URL in another case",
       with(without(t, discover_tag::lineup_url), text(39, "HTTP://10.77.1.2:80/lineup.json")), 0, true},
      {"tuner with storage URL but no StorageID", with(t, text(40, "x")), 0, false},
      {"tuner with storage URL and StorageID", with(with(t, text(40, "x")), text(44, storage_id_text)), 0, true},
      {"engine without StorageID", without(e, discover_tag::storage_id), 0, false},
      {"engine with all-zero StorageID",
       with(without(e, discover_tag::storage_id), text(44, "00000000-0000-0000-0000-000000000000")), 0, false},
      {"StorageID of 35 bytes", with(without(e, discover_tag::storage_id), text(44, std::string(storage_id_text, 35))),
       0, false},
      {"StorageID of 37 bytes", with(without(e, discover_tag::storage_id), text(44, storage_id_text + std::string("0"))),
       0, false},
      {"StorageID that is no GUID",
       with(without(e, discover_tag::storage_id), text(44, "0A1B2C3D_4E5F-6071-8293-A4B5C6D7E8F9")), 0, false},
      {"base URL that does not parse", tuner(5, "http://10.77.1.2:80 x"), 0, false},
      {"IPv4 host with a scope", t, 3, false},
      {"link-local host without scope", tuner(5, "http://[fe80::1]:80"), 0, false},
      {"link-local host with scope", tuner(5, "http://[fe80::1]:80"), 3, true},
      {"link-local multicast host with scope", tuner(5, "http://[ff02::9]:80"), 3, true},
      {"link-local multicast host without scope", tuner(5, "http://[ff02::9]:80"), 0, true},
      {"global IPv6 host with a scope", tuner(5, "http://[2001:db8::1]:80"), 3, false},
      {"unknown tags are skipped", with(t, text(200, "whatever")), 0, true},
      {"device auth of 128 bytes", tuner(5, base, std::string(128, 'A')), 0, true},
      {"device auth of 129 bytes", tuner(5, base, std::string(129, 'A')), 0, false},
      {"device auth of 600 bytes", tuner(5, base, std::string(600, 'A')), 0, false},
  };
  // `discover_device_free` runs on every row, refused ones included, where `d` is null. The block
  // count check catches a reader that leaks on its way to a refusal.
  for (const Row& row : rows) {
    uint64_t blocks = memory_block_count();
    discover_device* d = read(row.items, row.scope);
    EXPECT_EQ(d != nullptr, row.accepted) << row.name;
    discover_device_free(d);
    EXPECT_EQ(memory_block_count(), blocks) << row.name;
  }
}

// Each bad datagram breaks one framing rule: the CRC, the packet type, the total length, or an
// item's length.
TEST(DiscoverDevice, MalformedDatagramsAreDropped) {
  std::vector<uint8_t> good = packet(discover_type_reply, tuner(9, "http://10.0.0.2:80"));
  discover_device* d = discover_reply_read(good.data(), good.size(), 0);
  ASSERT_NE(d, nullptr);
  discover_device_free(d);

  // The CRC sits in the last four bytes, least significant byte first (see the loop below), so
  // flipping one bit there leaves the payload intact.
  std::vector<uint8_t> bad_crc = good;
  bad_crc.back() ^= 0x40;
  std::vector<uint8_t> request = packet(discover_type_request, tuner(9, "http://10.0.0.2:80"));
  // One byte short: the CRC no longer lines up with the declared payload length.
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  // an item whose length runs past the payload (the CRC is made right)
  std::vector<item> overlong = tuner(9, "http://10.0.0.2:80");
  std::vector<uint8_t> past = packet(discover_type_reply, overlong);
  // Index 5 is the first item's length byte: the four header bytes come first, then the item's tag
  // at index 4. A length of 0x7F runs past the end of the payload.
  past[4 + 1] = 0x7F; // the first item's length
  // The CRC is recomputed over everything except its own four bytes, so the overlong item is the
  // only thing wrong with the datagram.
  uint32_t crc = discover_crc(past.data(), past.size() - 4);
  for (int i = 0; i < 4; i++) past[past.size() - 4 + i] = uint8_t(crc >> (8 * i));
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::vector<uint8_t>>>{
           {"bad crc", bad_crc}, {"request", request}, {"cut", cut}, {"length past payload", past}}) {
    uint64_t blocks = memory_block_count();
    EXPECT_EQ(discover_reply_read(bytes.data(), bytes.size(), 0), nullptr) << name;
    EXPECT_EQ(memory_block_count(), blocks) << name;
  }
}

// A tuner carries its device id and auth and has an all-zero StorageID. A record engine has device
// id 0, a StorageID, no lineup URL, and keeps the scope it arrived with.
TEST(DiscoverDevice, ReplyFieldsReachTheRecords) {
  discover_device* d = read(tuner(0x1A2B3C4D, "http://192.168.1.20:80", "secret"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->device_id, 0x1A2B3C4Du);
  EXPECT_STREQ(d->device_auth, "secret");
  EXPECT_TRUE(d->seen);
  EXPECT_TRUE(guid_is_zero(&d->storage_id));
  ASSERT_NE(d->addresses, nullptr);
  EXPECT_STREQ(d->addresses->base_url, "http://192.168.1.20:80");
  EXPECT_STREQ(d->addresses->lineup_url, "http://192.168.1.20:80/lineup.json");
  EXPECT_EQ(d->addresses->preference, 3);
  discover_device_free(d);

  d = read(engine("http://[fe80::5]:5004"), 7);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->device_id, 0u);
  EXPECT_EQ(d->addresses->scope, 7u);
  EXPECT_EQ(d->addresses->lineup_url, nullptr);
  char text[guid_text_length + 1];
  guid_format(&d->storage_id, text);
  EXPECT_STREQ(text, storage_id_text);
  discover_device_free(d);
}

// A reply can only be as long as its 16-bit payload length, and one that
// repeats its text items thousands of times still makes one copy of each: the
// last. (The socket takes datagrams of udp_receive_size bytes only; the reader
// does not count on that.)
TEST(DiscoverDevice, AReplyRepeatingItsItemsThousandsOfTimesHoldsOneCopyOfEach) {
  // The datagram is framed by hand here so that every item length stays within the single byte
  // written below.
  std::vector<item> items = tuner(0x1A2B3C4D, "http://10.0.0.2:80");
  for (int i = 0; i < 4000; i++) items.push_back(text(discover_tag::device_auth, "a" + std::to_string(i % 10)));
  for (int i = 0; i < 1000; i++) items.push_back(text(discover_tag::lineup_url, "http://10.0.0.2:80/l" + std::to_string(i)));
  for (int i = 0; i < 1000; i++) items.push_back(text(discover_tag::base_url, "http://10.0.0.2:80"));
  // Header: a zero byte, the packet type, then a two-byte big-endian payload length, which is
  // filled in once all items are written.
  std::vector<uint8_t> d = {0, uint8_t(discover_type_reply), 0, 0};
  for (const item& i : items) {
    // Item lengths are written as one byte. Values under 128 keep that byte unambiguous, so this
    // loop needs no other length encoding.
    ASSERT_LT(i.value.size(), 128u);
    d.push_back(i.tag);
    d.push_back(uint8_t(i.value.size()));
    d.insert(d.end(), i.value.begin(), i.value.end());
  }
  // The payload has to fit the 16-bit length field; the ASSERT stops the test rather than let the
  // length wrap.
  size_t payload = d.size() - discover_header_size;
  ASSERT_LE(payload, 0xFFFFu);
  d[2] = uint8_t(payload >> 8);
  d[3] = uint8_t(payload);
  uint32_t crc = discover_crc(d.data(), d.size());
  for (int i = 0; i < 4; i++) d.push_back(uint8_t(crc >> (8 * i)));

  uint64_t blocks = memory_block_count();
  discover_device* device = discover_reply_read(d.data(), d.size(), 0);
  ASSERT_NE(device, nullptr);
  // the device, its address, and one text each for the base URL, the lineup URL and the auth
  EXPECT_EQ(memory_block_count() - blocks, 5u);
  EXPECT_STREQ(device->device_auth, "a9");
  EXPECT_STREQ(device->addresses->lineup_url, "http://10.0.0.2:80/l999");
  discover_device_free(device);
  EXPECT_EQ(memory_block_count(), blocks);
}

// Lower values sort earlier among a device's addresses. IPv6 loopback ranks 0, 127/8 ranks 1,
// public IPv4 2, private IPv4 3, global IPv6 4, fd00::/8 5, fe80:: 6, and 169.254/16 7. Multicast,
// broadcast and the zero address all rank 255.
TEST(DiscoverDevice, AddressPreferences) {
  struct Row {
    const char* host;
    uint8_t preference;
  } rows[] = {
      {"::1", 0},           {"127.0.0.1", 1},     {"127.9.9.9", 1},       {"8.8.8.8", 2},
      {"10.1.2.3", 3},      {"172.16.0.1", 3},    {"172.31.255.1", 3},    {"192.168.0.1", 3},
      {"2001:db8::1", 4},   {"fd00::1", 5},       {"fe80::1", 6},         {"169.254.3.4", 7},
      {"224.0.0.1", 255},   {"255.255.255.255", 255}, {"ff02::1", 255},   {"0.0.0.0", 255},
  };
  for (const Row& row : rows)
    EXPECT_EQ(discover_address_preference(parse_address(row.host)), row.preference) << row.host;
}

// A list built from replies, as a sweep builds it.
struct DeviceList : ::testing::Test {
  discover_device* list = nullptr;
  std::vector<std::string> removed;

  // An ASSERT failure here only returns from `add`, as gtest works, so the test body continues
  // after a refused reply.
  void add(const std::vector<item>& items, uint32_t scope = 0) {
    discover_device* d = read(items, scope);
    ASSERT_NE(d, nullptr);
    discover_devices_merge(&list, d);
  }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (discover_device* d = list; d; d = d->next) {
      char id[guid_text_length + 1];
      guid_format(&d->storage_id, id);
      // Record engines have device id 0 and are shown by their StorageID text; tuners are shown by
      // their decimal id.
      std::string entry = d->device_id ? std::to_string(d->device_id) : std::string(id);
      for (discover_address* a = d->addresses; a; a = a->next) entry += " " + std::string(a->base_url);
      out.push_back(entry);
    }
    return out;
  }
  static void on_removed(void* context, discover_device* d) {
    static_cast<DeviceList*>(context)->removed.push_back(d->addresses->base_url);
  }
  void TearDown() override { discover_devices_clear(&list, nullptr, nullptr); }
};

TEST_F(DeviceList, OrderedByDeviceIdThenStorageIdAndAddressesByPreference) {
  add(tuner(300, "http://10.0.0.3:80"));
  add(engine("http://10.0.0.9:5004", "00000002-0000-0000-0000-000000000000"));
  add(tuner(0x80000000, "http://10.0.0.4:80"));
  add(engine("http://10.0.0.8:5004", "00000001-FFFF-0000-0000-000000000000"));
  add(tuner(7, "http://[2001:db8::7]:80"));
  add(tuner(7, "http://10.0.0.7:80"));
  add(tuner(7, "http://8.8.8.7:80"));
  add(tuner(7, "http://[fe80::7]:80"), 2);
  EXPECT_EQ(order(), (std::vector<std::string>{
                         "00000001-FFFF-0000-0000-000000000000 http://10.0.0.8:5004",
                         "00000002-0000-0000-0000-000000000000 http://10.0.0.9:5004",
                         "7 http://8.8.8.7:80 http://10.0.0.7:80 http://[2001:db8::7]:80 http://[fe80::7]:80",
                         "300 http://10.0.0.3:80",
                         "2147483648 http://10.0.0.4:80",
                     }));
}

// A second reply from the same base URL replaces that address instead of adding one. The device
// auth follows the latest reply, and becomes null if that reply carries none.
// `discover_devices_have_auth` is true as soon as any device in the list has an auth.
TEST_F(DeviceList, SameAddressIsReplacedAndAuthenticationFollowsTheLastReply) {
  add(tuner(7, "http://10.0.0.7:80", "first"));
  add(tuner(7, "http://10.0.0.7:80", "second"));
  EXPECT_EQ(order(), std::vector<std::string>{"7 http://10.0.0.7:80"});
  EXPECT_STREQ(list->device_auth, "second");
  add(without(tuner(7, "http://10.0.0.7:80"), discover_tag::device_auth));
  EXPECT_EQ(list->device_auth, nullptr);
  EXPECT_FALSE(discover_devices_have_auth(list));
  add(tuner(8, "http://10.0.0.8:80", "a"));
  EXPECT_TRUE(discover_devices_have_auth(list));
}

// The first `sweep_end` removes nothing, because every entry was seen, but it clears the seen
// flags of every device and address, so the next sweep starts from nothing seen.
TEST_F(DeviceList, SweepEndRemovesWhatDidNotAnswer) {
  add(tuner(7, "http://10.0.0.7:80"));
  add(tuner(7, "http://[2001:db8::7]:80"));
  add(tuner(8, "http://10.0.0.8:80"));
  discover_devices_sweep_end(&list, on_removed, this);
  EXPECT_TRUE(removed.empty());
  for (discover_device* d = list; d; d = d->next) {
    EXPECT_FALSE(d->seen);
    for (discover_address* a = d->addresses; a; a = a->next) EXPECT_FALSE(a->seen);
  }
  // next sweep: 7 answers on IPv4 only, 8 not at all
  add(tuner(7, "http://10.0.0.7:80"));
  // Device 8 is dropped and passed to the hook. Device 7 only loses its unanswered IPv6 address,
  // which does not reach the hook.
  discover_devices_sweep_end(&list, on_removed, this);
  EXPECT_EQ(removed, std::vector<std::string>{"http://10.0.0.8:80"});
  EXPECT_EQ(order(), std::vector<std::string>{"7 http://10.0.0.7:80"});
  // and the one after: nobody
  discover_devices_sweep_end(&list, on_removed, this);
  EXPECT_EQ(list, nullptr);
  // Two entries: 8 from the previous sweep and 7 now. An address dropped on its own never adds to
  // `removed`.
  EXPECT_EQ(removed.size(), 2u);
}

// A reply from a new address, whatever it claims, does not take the place of
// the address a listed device answered from before: the device keeps being
// reached (its lineup fetched) where it was, until that address falls silent.
TEST_F(DeviceList, ANewAddressNeverTakesThePlaceOfASettledOne) {
  add(tuner(7, "http://10.0.0.7:80"));
  add(tuner(7, "http://192.168.0.7:80"));
  discover_devices_sweep_end(&list, nullptr, nullptr);
  // next sweep: the device again, and claims from addresses it would prefer
  add(tuner(7, "http://10.0.0.7:80"));
  add(tuner(7, "http://10.0.0.1:80"));     // same preference, sorts first
  add(tuner(7, "http://127.0.0.1:80"));    // loopback, the best preference
  add(tuner(7, "http://8.8.8.8:80"));
  add(tuner(7, "http://192.168.0.7:80"));
  EXPECT_EQ(order(), std::vector<std::string>{"7 http://10.0.0.7:80 http://192.168.0.7:80 http://127.0.0.1:80 "
                                              "http://8.8.8.8:80 http://10.0.0.1:80"});
  discover_devices_sweep_end(&list, nullptr, nullptr);
  // the old addresses fall silent: the newer ones move up, in their order
  add(tuner(7, "http://10.0.0.1:80"));
  add(tuner(7, "http://8.8.8.8:80"));
  add(tuner(7, "http://127.0.0.1:80"));
  discover_devices_sweep_end(&list, nullptr, nullptr);
  EXPECT_EQ(order(), std::vector<std::string>{"7 http://127.0.0.1:80 http://8.8.8.8:80 http://10.0.0.1:80"});
}

// Why a reply was refused: only an oversized device auth is worth a line.
TEST(DiscoverDevice, RefusalReasons) {
  struct Row {
    const char* name;
    std::vector<uint8_t> datagram;
    discover_refusal why;
  } rows[] = {
      {"good", packet(discover_type_reply, tuner(5, "http://10.0.0.5:80")), discover_refusal::none},
      {"auth too long", packet(discover_type_reply, tuner(5, "http://10.0.0.5:80", std::string(600, 'x'))),
       discover_refusal::auth_too_long},
      {"no base URL", packet(discover_type_reply, without(tuner(5, "http://10.0.0.5:80"), discover_tag::base_url)),
       discover_refusal::unread},
      {"a request", packet(discover_type_request, tuner(5, "http://10.0.0.5:80")), discover_refusal::unread},
  };
  for (const Row& row : rows) {
    // Starts from a value no row expects, so a reader that never writes `why` fails the check.
    discover_refusal why = discover_refusal::memory;
    discover_device* d = discover_reply_read(row.datagram.data(), row.datagram.size(), 0, &why);
    EXPECT_EQ(why, row.why) << row.name;
    EXPECT_EQ(d != nullptr, row.why == discover_refusal::none) << row.name;
    discover_device_free(d);
  }
}

// What is listed stays listed: a full list takes no newcomer, wherever it
// would sort, and a device with the most addresses it may have takes no
// other address; neither refused reply changes the listed device.
TEST_F(DeviceList, AFullListTakesNoNewcomerAndKnownDevicesStay) {
  // A refused read already fails the EXPECT. Returning `list_full` then just gives the row a
  // result to compare against.
  auto merge = [&](const std::vector<item>& items) {
    discover_device* d = read(items);
    EXPECT_NE(d, nullptr);
    return d ? discover_devices_merge(&list, d) : discover_merge::list_full;
  };
  // Fills the list to its cap with ids starting at 100, each carrying auth "real", so any forged
  // auth reaching a listed device would show.
  for (uint32_t i = 0; i < discover_devices_max; i++) {
    ASSERT_EQ(merge(tuner(100 + i, "http://10.1.0." + std::to_string(i + 1) + ":80", "real")), discover_merge::added);
  }
  // Each refused merge has to free the incoming record, so the block count stays flat across the
  // rows.
  uint64_t blocks = memory_block_count();
  struct Row {
    const char* name;
    std::vector<item> reply;
    discover_merge result;
  } rows[] = {
      {"a newcomer that would sort first", tuner(1, "http://10.2.0.1:80", "forged"), discover_merge::list_full},
      {"a newcomer that would sort last", tuner(0xFFFFFFF0, "http://10.2.0.2:80", "forged"), discover_merge::list_full},
      {"a newcomer with a listed id and a StorageID",
       with(with(tuner(100, "http://10.2.0.3:80"), text(40, "x")), text(44, storage_id_text)),
       discover_merge::list_full},
      {"a record engine", engine("http://10.2.0.4:5004"), discover_merge::list_full},
  };
  for (const Row& row : rows) EXPECT_EQ(merge(row.reply), row.result) << row.name;
  EXPECT_EQ(memory_block_count(), blocks);
  EXPECT_EQ(list_count(list), discover_devices_max);
  // Id 100 is still at the head. A newcomer with id 1 would sort before it but was never inserted.
  EXPECT_EQ(list->device_id, 100u);
  EXPECT_STREQ(list->device_auth, "real");

  // a listed device still answers
  EXPECT_EQ(merge(tuner(100, "http://10.1.0.1:80", "renewed")), discover_merge::updated);
  EXPECT_STREQ(list->device_auth, "renewed");
  // once the others missed a sweep there is room again
  for (discover_device* d = list; d; d = d->next) d->seen = d->device_id == 100;
  discover_devices_sweep_end(&list, nullptr, nullptr);
  ASSERT_EQ(list_count(list), 1u);
  EXPECT_EQ(merge(tuner(1, "http://10.2.0.1:80")), discover_merge::added);
}

TEST_F(DeviceList, ADeviceWithTheMostAddressesTakesNoOtherButKeepsAnsweringFromItsOwn) {
  add(tuner(7, "http://10.0.0.1:80", "real"));
  for (uint32_t i = 2; i <= discover_addresses_max; i++) add(tuner(7, "http://10.0.0." + std::to_string(i) + ":80", "real"));
  ASSERT_EQ(list_count(list->addresses), discover_addresses_max);
  std::string preferred = list->addresses->base_url;
  uint64_t blocks = memory_block_count();
  // another address claiming the id, one the device would prefer (loopback),
  // without auth or with another: refused whole
  for (const auto& reply : {tuner(7, "http://127.0.0.2:80", "forged"),
                            without(tuner(7, "http://8.8.8.8:80"), discover_tag::device_auth)}) {
    discover_device* d = read(reply);
    ASSERT_NE(d, nullptr);
    // The seen flag is cleared before each merge, so the check afterwards proves a refused reply
    // does not count as an answer from the device.
    list->seen = false;
    EXPECT_EQ(discover_devices_merge(&list, d), discover_merge::addresses_full);
    EXPECT_FALSE(list->seen);
  }
  EXPECT_EQ(memory_block_count(), blocks);
  EXPECT_EQ(list_count(list->addresses), discover_addresses_max);
  EXPECT_EQ(list->addresses->base_url, preferred);
  EXPECT_STREQ(list->device_auth, "real");
  // one of its own addresses answering again is taken
  discover_device* d = read(tuner(7, "http://10.0.0.9:80", "renewed"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(discover_devices_merge(&list, d), discover_merge::updated);
  EXPECT_STREQ(list->device_auth, "renewed");
  EXPECT_TRUE(list->seen);
  EXPECT_EQ(list_count(list->addresses), discover_addresses_max);
}

} // namespace
