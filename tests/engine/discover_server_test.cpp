/*
 * Tests how the discovery server turns a request into reply plans, builds reply packets, picks a
 * reply hop limit from the requester's address, and answers over loopback. Requests are made with
 * discover_test::packet. plans_text and items_of flatten plans and reply items into strings that
 * the tables compare. The wire test starts a server with a set identity and checks that it has
 * both IPv4 and IPv6 sockets. It then sends two requests from an IPv4 client socket and parses
 * each answer with discover_reply_read.
 */
#include "engine/discover_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/identity.h"
#include "discover_test_support.h"
#include "engine/discover_device.h"
#include "net/local_address.h"
#include "../net/net_test_support.h"
#include "../support/address_text.h"

namespace {

using namespace discover_test;
using test_support::parse_address;

// Renders each plan as its device type, or "-" when the type is 0, with "+list" appended when
// with_list is set. Plans are joined by ", ", so no plans gives an empty string.
std::string plans_text(const std::vector<item>& items, uint16_t type = discover_type_request) {
  std::vector<uint8_t> d = packet(type, items);
  discover_reply_plan plans[discover_replies_max];
  // n is the number of plans filled, at most discover_replies_max. It is 0 for anything that is
  // not a well-formed request.
  size_t n = discover_request_read(d.data(), d.size(), plans);
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (!out.empty()) out += ", ";
    out += plans[i].device_type ? std::to_string(plans[i].device_type) : "-";
    if (plans[i].with_list) out += "+list";
  }
  return out;
}

TEST(DiscoverServer, ReplySetsOfTheRequestKinds) {
  struct Row {
    const char* name;
    std::vector<item> items;
    const char* replies;
  } rows[] = {
      {"tuners only (type 1)", {u32(1, 1)}, ""},
      {"wildcard id, no type", {u32(2, 0xFFFFFFFF)}, "5, 5+list"},
      {"nothing asked", {}, "5, 5+list"},
      {"wildcard type", {u32(1, 0xFFFFFFFF)}, "5, 5+list"},
      {"type 5 in tag 1", {u32(1, 5)}, "5, 5+list, 5+list"},
      {"tuners and storage (a sweep)", {u32s(45, {1, 5})}, "5, -+list"},
      {"storage only in the list", {u32s(45, {5})}, "5, -+list"},
      {"list without storage", {u32s(45, {1})}, ""},
      {"list without storage, and type 5", {u32(1, 5), u32s(45, {1})}, ""},
      {"another device's id", {u32(2, 0x12345678)}, ""},
      {"device id 0 (this engine has none)", {u32(2, 0)}, "5, 5+list"},
      {"short type and id items are passed over", {text(1, "\x01"), text(2, "\x02")}, "5, 5+list"},
      {"unknown tags", {text(99, "zz"), u32(1, 5)}, "5, 5+list, 5+list"},
  };
  for (const Row& row : rows) EXPECT_EQ(plans_text(row.items), row.replies) << row.name;
  // The same empty item list as type reply gives no plans, while as a request it gives two.
  EXPECT_EQ(plans_text({}, discover_type_reply), "") << "a reply is no request";
  std::vector<uint8_t> d = packet(discover_type_request, {u32(1, 5)});
  discover_reply_plan plans[discover_replies_max];
  // Flipping a CRC byte makes the whole request unreadable, not just one item.
  d[d.size() - 1] ^= 1;
  EXPECT_EQ(discover_request_read(d.data(), d.size(), plans), 0u) << "bad CRC";
  d = packet(discover_type_request, {u32(1, 5)});
  // Byte 5 is the first item's length byte (header 4, then tag). 0x50 runs far past the 6-byte
  // payload.
  d[5] = 0x50; // the item's length runs past the payload
  // The CRC is recomputed so that this case fails in the item walk and not on the checksum.
  uint32_t crc = discover_crc(d.data(), d.size() - 4);
  for (int i = 0; i < 4; i++) d[d.size() - 4 + i] = uint8_t(crc >> (8 * i));
  EXPECT_EQ(discover_request_read(d.data(), d.size(), plans), 0u) << "length past the payload";
}

// The items of a built packet as "tag=value" texts (numbers in hex).
std::vector<std::string> items_of(const discover_packet& p) {
  uint16_t type;
  discover_reader reader;
  std::vector<std::string> out;
  // Anything that does not open, or is not a reply, gives an empty list, which never equals the
  // expected vectors.
  if (!discover_packet_open(p.bytes, p.length, &type, &reader) || type != discover_type_reply) return out;
  discover_item item;
  while (discover_reader_next(&reader, &item) == discover_next::item) {
    std::string value(reinterpret_cast<const char*>(item.value), item.length);
    // Device type and multi-type values are shown as hex numbers read with discover_item_u32. All
    // other items are shown as their raw bytes.
    if (item.tag == discover_tag::device_type || item.tag == discover_tag::multi_type) {
      char hex[16];
      snprintf(hex, sizeof hex, "%X", discover_item_u32(&item));
      value = hex;
    }
    out.push_back(std::to_string(item.tag) + "=" + value);
  }
  return out;
}

TEST(DiscoverServer, RepliesCarryTheirItemsInOrder) {
  guid id;
  ASSERT_TRUE(guid_parse(&id, storage_id_text));
  discover_packet p;
  // Device type 5 with the list gives a type item, the multi-type item, the base URL, the
  // StorageID and the storage URL, in that order.
  discover_reply_plan typed{5, true};
  ASSERT_TRUE(discover_reply_build(&p, &typed, parse_address("10.77.1.1"), 5004, &id));
  EXPECT_EQ(items_of(p), (std::vector<std::string>{"1=5", "45=5", "42=http://10.77.1.1:5004",
                                                   std::string("44=") + storage_id_text,
                                                   "40=http://10.77.1.1:5004/recorded_files.json"}));
  // Type 0 drops the device-type item, and a null id drops the StorageID item. The IPv6 address is
  // bracketed in both URLs.
  discover_reply_plan list_only{0, true};
  ASSERT_TRUE(discover_reply_build(&p, &list_only, parse_address("fe80::2"), 80, nullptr));
  EXPECT_EQ(items_of(p), (std::vector<std::string>{"45=5", "42=http://[fe80::2]:80",
                                                   "40=http://[fe80::2]:80/recorded_files.json"}));
}

TEST(DiscoverServer, HopLimitOfReplies) {
  struct Row {
    const char* requester;
    uint8_t hops;
  } rows[] = {
      {"8.8.8.8", 3},      {"100.64.0.1", 3}, {"10.0.0.1", 64},    {"127.0.0.1", 64},  {"169.254.1.1", 64},
      {"172.20.0.1", 64},  {"192.168.1.1", 64}, {"224.0.0.9", 64}, {"2001:db8::1", 3}, {"fd00::1", 64},
      {"fe80::1", 64},     {"::1", 64},
  };
  for (const Row& row : rows) EXPECT_EQ(discover_reply_hops(parse_address(row.requester)), row.hops) << row.requester;
}

// ---- on the wire, inside the test's own network namespace ---------------------------

struct Answers {
  std::vector<std::vector<uint8_t>> got;
};

void on_answer(void* context, address, uint16_t, uint32_t, buffer* datagram) {
  // Copies only the bytes from the cursor to the end of the datagram.
  static_cast<Answers*>(context)->got.emplace_back(buffer_cursor(datagram),
                                                    buffer_cursor(datagram) + buffer_remaining(datagram));
}

struct DiscoverServerWire : NetTest {};

TEST_F(DiscoverServerWire, RequestsOverLoopbackGetTheirReplies) {
  local_addresses_init();
  identity.port = 5004;
  ASSERT_TRUE(guid_parse(&identity.storage_id, storage_id_text));
  identity.storage_id_valid = true;
  // The server has static storage, so it is not destroyed when the test body returns.
  static discover_server server;
  ASSERT_TRUE(discover_server_start(&server));
  ASSERT_NE(server.ipv4, nullptr);
  ASSERT_NE(server.ipv6, nullptr);

  // Static like the server, because the client socket's callback keeps a pointer to it.
  static Answers answers;
  udp_socket* client = udp_socket_create(socket_family_ipv4);
  ASSERT_EQ(udp_socket_bind(client, nullptr, 0, on_answer, &answers), udp_bind_ok);
  auto ask = [&](const std::vector<item>& items) {
    std::vector<uint8_t> d = packet(discover_type_request, items);
    buffer* b = buffer_create_size(d.size());
    buffer_put_bytes(b, d.data(), d.size());
    EXPECT_EQ(udp_socket_send(client, parse_address("127.0.0.1"), discover_port, 0, 64, 0, b), 0);
    buffer_free(b);
  };
  // tuners only: no reply; then type 5: three replies (the negative is proved
  // by the positive that follows it on the same socket)
  ask({u32(1, 1)});
  ask({u32(1, 5)});
  // Pumps the event loop until three answers arrive, matching the three plans a type-5 request
  // gives in the plan table.
  ASSERT_TRUE(net_test::pump([&] { return answers.got.size() >= 3; }, 5000));
  // Keeps pumping a little longer so that any extra reply, including one to the tuners-only
  // request, would be counted before the exact check below.
  net_test::pump_for(100);
  ASSERT_EQ(answers.got.size(), 3u);
  for (const auto& reply : answers.got) {
    discover_device* d = discover_reply_read(reply.data(), reply.size(), 0);
    ASSERT_NE(d, nullptr);
    char id[guid_text_length + 1];
    guid_format(&d->storage_id, id);
    EXPECT_STREQ(id, storage_id_text);
    // The base URL carries the address the request came in on and identity.port.
    EXPECT_STREQ(d->addresses->base_url, "http://127.0.0.1:5004");
    discover_device_free(d);
  }
}

} // namespace
