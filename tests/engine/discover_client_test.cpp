#include "engine/discover_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discover_test_support.h"
#include "core/timer.h"
#include "net/local_address.h"
#include "../net/net_test_support.h"
#include "../support/address_text.h"
#include "../support/log_watch.h"

namespace {

using namespace discover_test;
using net_test::pump;
using test_support::count_of;
using test_support::log_watch;
using test_support::parse_address;

// A tuner of the test on UDP port 65001 of every address in the namespace:
// it answers each discover request while `answering` is set.
struct FakeTuner {
  udp_socket* socket = nullptr;
  bool answering = true;
  std::vector<std::string> requesters; // "<address>" of each request seen
  std::vector<uint8_t> reply = packet(discover_type_reply, tuner(0x1234ABCD, "http://127.0.0.1:8080"));

  static void received(void* context, address source, uint16_t port, uint32_t scope, buffer* datagram) {
    auto* t = static_cast<FakeTuner*>(context);
    uint16_t type;
    discover_reader reader;
    if (!discover_packet_open(buffer_cursor(datagram), buffer_remaining(datagram), &type, &reader) ||
        type != discover_type_request)
      return;
    char text[64];
    text_format(text, text + sizeof text, "%V", &source);
    t->requesters.push_back(text);
    if (!t->answering) return;
    buffer* b = buffer_create_size(t->reply.size());
    buffer_put_bytes(b, t->reply.data(), t->reply.size());
    udp_socket_send(t->socket, source, port, scope, 64, 0, b);
    buffer_free(b);
  }
};

// Hook calls in the order they came.
struct Owner {
  std::vector<std::string> calls;
  int done = 0;
  static void added(void* c, discover_device* d) {
    static_cast<Owner*>(c)->calls.push_back("added " + std::to_string(d->device_id));
  }
  static void removed(void* c, discover_device* d) {
    static_cast<Owner*>(c)->calls.push_back("removed " + std::to_string(d->device_id));
  }
  static void complete(void* c) { static_cast<Owner*>(c)->calls.push_back("complete"); }
  static void finished(void* c) { static_cast<Owner*>(c)->done++; }
};

// Sockets live until the process ends, so the fixtures' records do too.
struct DiscoverClient : NetTest {
  static FakeTuner* tuner;
  static discover_client* client;
  Owner owner;

  void SetUp() override {
    NetTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!client) {
      ASSERT_TRUE(timers_init());
      ASSERT_TRUE(timers_start());
      local_addresses_init();
      tuner = new FakeTuner;
      tuner->socket = udp_socket_create(socket_family_ipv4);
      ASSERT_EQ(udp_socket_bind(tuner->socket, nullptr, discover_port, FakeTuner::received, tuner), udp_bind_ok);
      client = new discover_client;
      ASSERT_TRUE(discover_client_init(client));
      ASSERT_NE(client->ipv4.socket, nullptr);
      ASSERT_NE(client->ipv6.socket, nullptr);
    }
    tuner->answering = true;
    tuner->requesters.clear();
    discover_hooks hooks{Owner::added, Owner::removed, Owner::complete, &owner};
    discover_set_hooks(client, &hooks);
  }
  void TearDown() override {
    if (client) discover_set_hooks(client, nullptr);
  }

  bool sweep() {
    int before = owner.done;
    if (!discover_sweep_start(client, Owner::finished, &owner)) return false;
    return pump([&] { return owner.done > before; }, 5000);
  }
};
FakeTuner* DiscoverClient::tuner = nullptr;
discover_client* DiscoverClient::client = nullptr;

TEST_F(DiscoverClient, SweepFindsATunerAndDropsItWhenItStopsAnswering) {
  log_watch log;
  ASSERT_TRUE(sweep());
  EXPECT_FALSE(discover_running(client));
  // two requests over loopback
  EXPECT_EQ(std::count(tuner->requesters.begin(), tuner->requesters.end(), "127.0.0.1"), 2);
  ASSERT_NE(discover_devices(client), nullptr);
  EXPECT_EQ(discover_devices(client)->device_id, 0x1234ABCDu);
  EXPECT_TRUE(discover_any_device_auth(client));
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"added 305441741", "complete"}));
  std::vector<std::string> lines = log.take();
  EXPECT_EQ(count_of(lines, "discover response from 1234ABCD http://127.0.0.1:8080"), 1u);

  // answered again: nothing new is announced
  owner.calls.clear();
  ASSERT_TRUE(sweep());
  EXPECT_EQ(owner.calls, std::vector<std::string>{"complete"});

  // silent for one sweep: removed, and the sweep still completes
  tuner->answering = false;
  owner.calls.clear();
  ASSERT_TRUE(sweep());
  EXPECT_EQ(discover_devices(client), nullptr);
  EXPECT_FALSE(discover_any_device_auth(client));
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"removed 305441741", "complete"}));
  lines = log.take();
  EXPECT_EQ(count_of(lines, "discover - no tuners detected"), 1u);

  // back again: announced as new
  tuner->answering = true;
  owner.calls.clear();
  ASSERT_TRUE(sweep());
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"added 305441741", "complete"}));
}

TEST_F(DiscoverClient, RecordEngineIsListedByItsStorageId) {
  std::vector<uint8_t> tuner_reply = tuner->reply;
  tuner->reply = packet(discover_type_reply, engine("http://127.0.0.1:5004"));
  log_watch log;
  ASSERT_TRUE(sweep());
  tuner->reply = tuner_reply;
  ASSERT_NE(discover_devices(client), nullptr);
  EXPECT_EQ(discover_devices(client)->device_id, 0u);
  EXPECT_EQ(discover_devices(client)->next, nullptr);
  EXPECT_FALSE(discover_any_device_auth(client));
  std::vector<std::string> lines = log.take();
  EXPECT_EQ(count_of(lines, std::string("discover response from ") + storage_id_text + " http://127.0.0.1:5004"), 1u);
}

TEST_F(DiscoverClient, SecondStartWhileASweepRunsIsRefused) {
  Owner other;
  ASSERT_TRUE(discover_sweep_start(client, Owner::finished, &owner));
  EXPECT_TRUE(discover_running(client));
  EXPECT_FALSE(discover_sweep_start(client, Owner::finished, &other));
  ASSERT_TRUE(pump([&] { return owner.done == 1; }, 5000));
  EXPECT_EQ(other.done, 0);
}

// A LAN interface: the request leaves from its address as a broadcast, through
// a sender bound to that address.
TEST_F(DiscoverClient, EachLocalAddressSendsABroadcastFromItself) {
  ASSERT_TRUE(net_test::ip("link add dv0 type veth peer name dv1"));
  ASSERT_TRUE(net_test::ip("addr add 10.99.0.1/24 dev dv0"));
  ASSERT_TRUE(net_test::ip("addr add 10.99.0.2/24 dev dv1"));
  ASSERT_TRUE(net_test::ip("link set dv0 up"));
  ASSERT_TRUE(net_test::ip("link set dv1 up"));
  ASSERT_TRUE(net_test::wait_link("dv0", true));
  local_addresses_refresh();
  log_watch log;
  ASSERT_TRUE(sweep());
  uint32_t index = net_test::interface_index("dv0");
  std::vector<std::string> lines = log.take();
  EXPECT_EQ(count_of(lines, "sending discover using local ip 10.99.0.1 (ifindex " + std::to_string(index) + ")"), 2u);
  EXPECT_GE(std::count(tuner->requesters.begin(), tuner->requesters.end(), "10.99.0.1"), 2);
  bool found = false;
  for (discover_sender* s = client->ipv4.senders; s; s = s->next)
    if (address_equal(s->local, parse_address("10.99.0.1"))) found = s->bound && s->all_ones;
  EXPECT_TRUE(found);
  ASSERT_TRUE(net_test::ip("link del dv0"));
  local_addresses_refresh();
}

// The rules of a send from one local address, without a network: what fails
// before anything is sent.
TEST_F(DiscoverClient, SendFromRefusesWhatCannotBeSent) {
  uint8_t packet_bytes[32];
  size_t size = discover_request_build(packet_bytes, sizeof packet_bytes);
  buffer* b = buffer_create_size(size);
  buffer_put_bytes(b, packet_bytes, size);
  local_address record{};
  record.ip = parse_address("10.1.2.3");
  record.mask = parse_address("255.255.255.255");
  // 10.1.2.3 is not an address of this host: the sender cannot bind, so the
  // broadcast fails (the directed-broadcast rule itself is shown below with
  // an address the host has)
  EXPECT_NE(discover_send_from(client, &client->ipv4, parse_address("255.255.255.255"), 1, &record, 3, b), 0);
  EXPECT_NE(discover_send_from(client, &client->ipv4, address_none, 1, &record, 3, b), 0);
  local_address empty{};
  EXPECT_NE(discover_send_from(client, &client->ipv4, parse_address("10.1.2.4"), 1, &empty, 3, b), 0);
  // an address the host lacks: the bind fails, and is remembered
  record.mask = parse_address("255.255.255.0");
  EXPECT_NE(discover_send_from(client, &client->ipv4, parse_address("10.1.2.4"), 1, &record, 3, b), 0);
  bool remembered = false;
  for (discover_sender* s = client->ipv4.senders; s; s = s->next)
    if (address_equal(s->local, record.ip)) remembered = !s->bound && !s->socket;
  EXPECT_TRUE(remembered);
  buffer_free(b);
}

// The directed broadcast address a request to 255.255.255.255 goes to: host
// bits set from the mask, and never 0.0.0.0 or 255.255.255.255.
TEST(DiscoverDirectedBroadcast, HostBitsSetAndNeverZeroOrAllOnes) {
  struct Row {
    const char* ip;
    const char* mask;
    const char* expected; // nullptr: none
  } rows[] = {
      {"10.1.2.3", "255.255.255.0", "10.1.2.255"},
      {"192.168.7.9", "255.255.252.0", "192.168.7.255"},
      {"172.16.0.1", "255.240.0.0", "172.31.255.255"},
      {"10.1.2.3", "255.255.255.255", "10.1.2.3"},
      {"10.1.2.3", "0.0.0.0", nullptr},           // all ones
      {"128.0.0.1", "128.0.0.0", nullptr},        // all ones too
      {"0.0.0.0", "255.255.255.255", nullptr},    // zero
      {"255.255.255.255", "255.255.255.0", nullptr},
      {"2001:db8::1", "ffff:ffff:ffff:ffff::", nullptr},
  };
  for (const Row& row : rows) {
    local_address record{};
    record.ip = parse_address(row.ip);
    record.mask = parse_address(row.mask);
    address got = discover_directed_broadcast(&record);
    address expected = row.expected ? parse_address(row.expected) : address_none;
    EXPECT_TRUE(address_equal(got, expected)) << row.ip << "/" << row.mask;
  }
}

// With an address the host has, so the sender binds and a send could go out:
// a record whose directed broadcast would be 0.0.0.0 or 255.255.255.255 sends
// nothing, while the same address with its real mask does send.
TEST_F(DiscoverClient, NoBroadcastToTheZeroOrAllOnesDirectedAddress) {
  ASSERT_TRUE(net_test::ip("link add dz0 type veth peer name dz1"));
  ASSERT_TRUE(net_test::ip("addr add 10.96.0.1/24 dev dz0"));
  ASSERT_TRUE(net_test::ip("link set dz0 up"));
  ASSERT_TRUE(net_test::ip("link set dz1 up"));
  ASSERT_TRUE(net_test::wait_link("dz0", true));
  ASSERT_TRUE(net_test::wait_address(parse_address("10.96.0.1"), 0));
  uint8_t packet_bytes[32];
  size_t size = discover_request_build(packet_bytes, sizeof packet_bytes);
  buffer* b = buffer_create_size(size);
  buffer_put_bytes(b, packet_bytes, size);
  struct Row {
    const char* ip;
    const char* mask;
    bool sent;
  } rows[] = {
      {"10.96.0.1", "255.255.255.0", true},  // the sentinel: this one goes out
      {"10.96.0.1", "0.0.0.0", false},       // would be 255.255.255.255
      {"0.0.0.0", "255.255.255.255", false}, // would be 0.0.0.0
  };
  uint32_t index = net_test::interface_index("dz0");
  for (const Row& row : rows) {
    local_address record{};
    record.interface_index = index;
    record.ip = parse_address(row.ip);
    record.mask = parse_address(row.mask);
    int result = discover_send_from(client, &client->ipv4, parse_address("255.255.255.255"), 1, &record, 1, b);
    EXPECT_EQ(result == 0, row.sent) << row.ip << "/" << row.mask << " result " << result;
  }
  buffer_free(b);
  ASSERT_TRUE(net_test::ip("link del dz0"));
  local_addresses_refresh();
}

// A reply handed to the client as the receive thread would.
void deliver(discover_client* c, const std::vector<uint8_t>& reply, const char* source = "10.5.0.9") {
  buffer* b = buffer_create_size(reply.size());
  buffer_put_bytes(b, reply.data(), reply.size());
  buffer_rewind(b);
  discover_reply_received(c, parse_address(source), 65001, 0, b);
  buffer_free(b);
}

size_t device_count(const discover_client* c) {
  size_t n = 0;
  for (const discover_device* d = discover_devices(c); d; d = d->next) n++;
  return n;
}

// A reply that answers no sweep of ours is dropped; the same reply during a
// sweep is listed. Without that, a device that sent one reply between sweeps
// would outlive the next sweep's end without answering in it.
TEST_F(DiscoverClient, RepliesCountOnlyWhileASweepRuns) {
  ASSERT_TRUE(sweep());
  ASSERT_EQ(device_count(client), 1u); // the test's tuner
  std::vector<uint8_t> stray = packet(discover_type_reply, discover_test::tuner(0x0BAD0001, "http://10.5.0.9:80"));
  deliver(client, stray);
  EXPECT_EQ(device_count(client), 1u);
  ASSERT_TRUE(sweep());
  EXPECT_EQ(device_count(client), 1u);
  EXPECT_EQ(discover_devices(client)->device_id, 0x1234ABCDu);

  ASSERT_TRUE(discover_sweep_start(client, Owner::finished, &owner));
  deliver(client, stray);
  int before = owner.done;
  ASSERT_TRUE(pump([&] { return owner.done > before; }, 5000));
  ASSERT_EQ(device_count(client), 2u);
  EXPECT_EQ(discover_devices(client)->device_id, 0x0BAD0001u);
  // it does not answer the next sweep: gone
  ASSERT_TRUE(sweep());
  EXPECT_EQ(device_count(client), 1u);
}

// Thousands of forged replies during one sweep: the list stops at its cap, the
// known tuner stays, and the refusals cost one log line.
TEST_F(DiscoverClient, AFloodOfForgedRepliesFillsTheListToItsCapAndLogsOnce) {
  ASSERT_TRUE(sweep());
  ASSERT_EQ(device_count(client), 1u);
  client->refusal_note_at = 0;
  log_watch log;
  ASSERT_TRUE(discover_sweep_start(client, Owner::finished, &owner));
  for (uint32_t i = 0; i < 5000; i++)
    deliver(client, packet(discover_type_reply, discover_test::tuner(1 + i, "http://10.6." + std::to_string(i / 250) + "." +
                                                               std::to_string(1 + i % 250) + ":80")));
  // and as many addresses claimed for the known tuner
  for (uint32_t i = 0; i < 1000; i++)
    deliver(client, packet(discover_type_reply, discover_test::tuner(0x1234ABCD, "http://10.7." + std::to_string(i / 250) + "." +
                                                                      std::to_string(1 + i % 250) + ":80", "forged")));
  // and device auths no tuner has
  for (uint32_t i = 0; i < 100; i++)
    deliver(client, packet(discover_type_reply, discover_test::tuner(0x1234ABCD, "http://127.0.0.1:8080", std::string(600, 'z'))));
  int before = owner.done;
  ASSERT_TRUE(pump([&] { return owner.done > before; }, 5000));
  EXPECT_EQ(device_count(client), discover_devices_max);
  const discover_device* known = nullptr;
  for (const discover_device* d = discover_devices(client); d; d = d->next)
    if (d->device_id == 0x1234ABCDu) known = d;
  ASSERT_NE(known, nullptr);
  size_t addresses = 0;
  for (const discover_address* a = known->addresses; a; a = a->next) addresses++;
  EXPECT_LE(addresses, discover_addresses_max);
  // its own address stays the preferred one (loopback, before the 10.7 ones)
  EXPECT_STREQ(known->addresses->base_url, "http://127.0.0.1:8080");
  std::vector<std::string> lines = log.take();
  size_t refusals = 0;
  for (const std::string& l : lines)
    if (l.find("discover reply from") != std::string::npos && l.find("refused") != std::string::npos) refusals++;
  EXPECT_EQ(refusals, 1u);
  // the forgers fall silent: the next sweep leaves the tuner alone
  ASSERT_TRUE(sweep());
  EXPECT_EQ(device_count(client), 1u);
  EXPECT_STREQ(discover_devices(client)->device_auth, "auth");
}

} // namespace
