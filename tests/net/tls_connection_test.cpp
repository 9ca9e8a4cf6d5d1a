/*
 * Tests the TLS client connection at three levels. At the lowest, a RawServer socket receives
 * record bytes the test writes by hand; next, establish installs fixed keys to test the record
 * layer directly; and at the top, real Python and openssl servers run as child processes. Each
 * connection reports to an Outcome through on_connected, on_data and on_closed, and the tests
 * check those counts, the close reason and c->failure, the text the connection keeps for why it
 * closed. The fixture adds the test root to one shared credentials object. In TearDown it waits
 * for the memory block count to fall back to its SetUp level, so every test must release all it
 * creates.
 */
#include "net/tls_connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/text.h"
#include "core/timer.h"
#include "net/local_address.h"
#include "net/tls_handshake.h"
#include "net/trust_store.h"
#include "net/url.h"
#include "net/webclient.h"
#include "net_test_support.h"
#include "../support/address_text.h"
#include "../support/child_process.h"
#include "../support/test_pki.h"
#include "../support/tls_test_network.h"

namespace {

using net_test::mount_text;
using net_test::pump;

// The name the client checks certificates against, and the address every server in these tests
// listens on.
constexpr const char* host = "server.example.test";
constexpr const char* server_ip = "10.99.0.1";

// ---- what the owner saw ----------------------------------------------------------------

struct Outcome {
  int connected = 0;
  int closed = 0;
  // Reason from the last on_closed; tests compare it with tls_close_error or tls_close_peer.
  uint8_t reason = 0;
  std::string data;
};

void on_connected(void* context) { static_cast<Outcome*>(context)->connected++; }
void on_data(void* context, buffer* b) {
  // Appends from the buffer's cursor to its end, not from its beginning.
  static_cast<Outcome*>(context)->data.append(reinterpret_cast<char*>(buffer_cursor(b)), buffer_remaining(b));
}
void on_closed(void* context, uint8_t reason) {
  auto* o = static_cast<Outcome*>(context);
  o->closed++;
  o->reason = reason;
}

// ---- the fixture: a test address with a host name, the runtime, the PKI ---------------------

struct TlsTest : TlsNetTest {
  // Shared by every connection made through connect(). Tests needing other roots or a client key
  // build their own tls_credentials.
  static tls_credentials credentials;     // this test's trust store: the test root
  uint64_t baseline = 0;

  std::string prepare() override {
    std::string problem = tls_test::prepare_network("tv0", "tv1", server_ip);
    const std::string& root = tls_test::root_bytes();
    tls_credentials_add_roots(&credentials, reinterpret_cast<const uint8_t*>(root.data()), root.size());
    return problem;
  }

  void SetUp() override {
    TlsNetTest::SetUp();
    // Taken after the base SetUp, so memory that set-up keeps does not count against the test.
    baseline = memory_block_count();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    // Pumps instead of checking once: a released connection may be freed only later, for example
    // when a key-exchange worker drops its own reference.
    EXPECT_TRUE(pump([&] { return memory_block_count() <= baseline; }, 3000))
        << memory_block_count() << " blocks, " << baseline << " before";
  }

  // A Python ssl server with the given chain (the server's certificate first).
  static bool start_python(child_process& peer, std::initializer_list<const char*> chain, uint16_t* port,
                           const std::vector<std::string>& extra = {}) {
    *port = 0;
    // The port starts at 0, and start_peer reports the server's actual port through it.
    return tls_test::start_peer(peer, chain, server_ip, port, extra);
  }

  // Connect a new TLS connection to the test address; nullptr on failure.
  static tls_connection* connect(uint16_t port, Outcome* outcome, const char* name = host) {
    tls_connection* c = tls_connection_create();
    if (!c) return nullptr;
    // The credentials are only pointed to, so they must outlive the connection.
    c->credentials = &credentials;
    if (!tls_connection_connect(c, test_support::parse_address(server_ip), port, 0, name, on_connected, on_data,
                                on_closed, outcome)) {
      // A failed connect still needs its one release, or TearDown sees a leaked block.
      tls_connection_release(c);
      return nullptr;
    }
    return c;
  }
};
tls_credentials TlsTest::credentials;

// ---- a raw server: the test plays the server byte for byte ---------------------------------

struct RawServer {
  int listener = -1;
  int peer = -1;
  uint16_t port = 0;
  std::string received;

  RawServer() {
    // Non-blocking, so accept_one and receive can poll inside pump. The port is chosen by the
    // system and read back with getsockname.
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, server_ip, &a.sin_addr);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~RawServer() {
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
  }
  bool accept_one() {
    return pump([&] {
      // Retries accept4 on each pump pass for up to 5 s and keeps only the first peer.
      if (peer < 0) peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      return peer >= 0;
    }, 5000);
  }
  // Pump until at least `n` bytes have come.
  bool receive(size_t n) {
    return pump([&] {
      char chunk[65536];
      ssize_t got;
      while ((got = recv(peer, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<size_t>(got));
      return received.size() >= n;
    }, 5000);
  }
  // MSG_NOSIGNAL turns a write to a peer the client already closed into an error instead of a
  // SIGPIPE.
  void send_bytes(const std::string& bytes) { ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
};

// Builds a TLS record: type byte, two version bytes and a big-endian two-byte length, then the
// body; a 300-byte body gives length bytes 0x01, 0x2C.
std::string record(uint8_t type, const std::string& body, uint16_t version = 0x0303) {
  std::string r;
  r += char(type);
  r += char(version >> 8);
  r += char(version & 0xFF);
  r += char(body.size() >> 8);
  r += char(body.size() & 0xFF);
  return r + body;
}

// Handshake framing has a three-byte length; a 70000-byte body gives 0x01, 0x11, 0x70.
std::string handshake_message(uint8_t type, const std::string& body) {
  std::string m;
  m += char(type);
  m += char(body.size() >> 16);
  m += char((body.size() >> 8) & 0xFF);
  m += char(body.size() & 0xFF);
  return m + body;
}

// A minimal ServerHello: 32 fixed random bytes, an empty session id, the chosen suite, the null
// compression method and no extensions.
std::string server_hello(uint16_t version, uint16_t suite) {
  std::string body;
  body += char(version >> 8);
  body += char(version & 0xFF);
  body += std::string(32, '\x42');
  body += '\0'; // no session id
  body += char(suite >> 8);
  body += char(suite & 0xFF);
  body += '\0';
  return handshake_message(tls_server_hello, body);
}

// Big-endian 16-bit value at byte offset at.
uint16_t u16(const std::string& s, size_t at) { return static_cast<uint16_t>((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }

// Bring a connection to the established state with fixed keys, as if the
// handshake had run; `server_write` and `server_read` are the server's ends.
void establish(tls_connection* c, tls_direction* server_write, tls_direction* server_read) {
  // Fills the key block with the bytes i*7 (truncated to 8 bits). The server's write end uses the
  // server keys that the client reads with, and vice versa, so a record sealed on one side opens
  // on the other.
  for (size_t i = 0; i < sizeof c->keys; i++) reinterpret_cast<uint8_t*>(&c->keys)[i] = static_cast<uint8_t>(i * 7);
  const tls_key_block& k = c->keys;
  ASSERT_TRUE(tls_direction_setup(&c->write, k.client_mac, k.client_key, k.client_chain));
  ASSERT_TRUE(tls_direction_setup(&c->read, k.server_mac, k.server_key, k.server_chain));
  ASSERT_TRUE(tls_direction_setup(server_write, k.server_mac, k.server_key, k.server_chain));
  ASSERT_TRUE(tls_direction_setup(server_read, k.client_mac, k.client_key, k.client_chain));
  // Set directly, so receive and send go straight to the sealed record layer with no handshake.
  c->encryption_on = 1;
  c->state = tls_state::established;
}

std::string sealed(tls_direction* d, uint8_t type, const std::string& text) {
  buffer* out = buffer_create();
  EXPECT_TRUE(tls_record_put_sealed(out, d, type, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::string bytes(reinterpret_cast<char*>(buffer_begin(out)), buffer_length(out));
  buffer_free(out);
  return bytes;
}

// As tls_record_put_sealed, but with the last byte of the MAC wrong: the
// record is otherwise perfect, padding included.
std::string sealed_with_bad_mac(tls_direction* d, uint8_t type, const std::string& text) {
  // The MAC input: 8-byte big-endian sequence number, type, version 3.3 and the plaintext length.
  uint8_t head[13];
  for (int i = 0; i < 8; i++) head[i] = static_cast<uint8_t>(d->sequence >> (56 - 8 * i));
  head[8] = type;
  head[9] = 3;
  head[10] = 3;
  head[11] = static_cast<uint8_t>(text.size() >> 8);
  head[12] = static_cast<uint8_t>(text.size());
  tls_hmac_state state;
  tls_hmac_init(&state, digest_kind::sha1, d->mac_key, tls_mac_size);
  tls_hmac_process(&state, head, sizeof head);
  tls_hmac_process(&state, text.data(), text.size());
  uint8_t mac[tls_mac_size];
  tls_hmac_done(&state, mac);
  mac[tls_mac_size - 1] ^= 0x01;
  // Advanced as a real seal would, so records sealed after this one still carry matching sequence
  // numbers.
  d->sequence++;
  // A 16-byte leading block of fixed bytes, ahead of the text and the MAC.
  std::string block(16, '\x11');
  block += text;
  block.append(reinterpret_cast<char*>(mac), tls_mac_size);
  // p is chosen so that appending p+1 bytes of value p reaches a multiple of 16; a 44-byte block
  // gives p = 15 - 12 = 3 and four bytes of 3, for 48.
  size_t p = 15 - block.size() % 16;
  block.append(p + 1, static_cast<char>(p));
  cbc_encrypt(&d->cbc, reinterpret_cast<uint8_t*>(block.data()), block.size());
  return record(type, block);
}

// A connection to the raw server that has sent its ClientHello and is then
// made established with fixed keys; nullptr when that did not happen.
tls_connection* connect_established(RawServer* server, Outcome* outcome, tls_direction* server_write,
                                    tls_direction* server_read) {
  tls_connection* c = TlsTest::connect(server->port, outcome);
  if (!c) return nullptr;
  // A record header from the server's side shows the ClientHello left; waiting for
  // wait_server_hello ensures the client is done with it before establish overwrites its keys.
  bool hello = server->accept_one() && server->receive(5) &&
               pump([&] { return c->state == tls_state::wait_server_hello; }, 5000);
  if (!hello) {
    tls_connection_release(c);
    return nullptr;
  }
  // Cleared so later receives hold only records sent after establish.
  server->received.clear();
  establish(c, server_write, server_read);
  return c;
}

// ---- the ClientHello --------------------------------------------------------------------------

TEST_F(TlsTest, client_hello_offers_one_version_one_suite_and_names_the_host) {
  RawServer server;
  Outcome outcome;
  tls_connection* c = connect(server.port, &outcome);
  ASSERT_NE(c, nullptr);
  // Right after connect the TCP connection is still opening; the ClientHello goes out once it
  // completes.
  EXPECT_EQ(c->state, tls_state::tcp_connecting);
  ASSERT_TRUE(server.accept_one());
  ASSERT_TRUE(server.receive(5));
  // The record length comes from header bytes 3 and 4; then the test waits for the whole record.
  size_t length = u16(server.received, 3);
  ASSERT_TRUE(server.receive(5 + length));
  const std::string& r = server.received;
  EXPECT_EQ(uint8_t(r[0]), tls_handshake);
  EXPECT_EQ(u16(r, 1), 0x0303);
  std::string m = r.substr(5, length);
  EXPECT_EQ(uint8_t(m[0]), tls_client_hello_type);
  // Offsets into the message: 0 type, 1–3 length, 4–5 version, 6–37 random, 38 session id length,
  // 39–40 suite list length, then the one suite, the compression count and method, and from 45 the
  // extensions length.
  EXPECT_EQ(size_t((uint8_t(m[1]) << 16) | (uint8_t(m[2]) << 8) | uint8_t(m[3])), m.size() - 4);
  EXPECT_EQ(u16(m, 4), 0x0303);
  EXPECT_EQ(memcmp(m.data() + 6, c->client_random, 32), 0);
  EXPECT_EQ(uint8_t(m[38]), 0) << "no session id";
  EXPECT_EQ(u16(m, 39), 2);
  EXPECT_EQ(u16(m, 41), 0x002F);
  EXPECT_EQ(uint8_t(m[43]), 1);
  EXPECT_EQ(uint8_t(m[44]), 0);
  size_t h = strlen(host);
  // Extensions are the server name (9 + h bytes) plus a 5-byte and a 12-byte extension, so h + 26
  // in total; for the 19-character host that is 45.
  EXPECT_EQ(u16(m, 45), h + 26) << "extensions length";
  std::string sni = m.substr(47, 9 + h);
  // The server name extension's nested lengths all follow from h: h + 5 for its data, h + 3 for
  // the name list, h for the name itself.
  EXPECT_EQ(sni, std::string("\0\0", 2) + char(0) + char(h + 5) + char(0) + char(h + 3) + char(0) + char(0) + char(h) + host);
  EXPECT_EQ(m.substr(56 + h, 5), std::string("\xFF\x01\x00\x01\x00", 5));
  EXPECT_EQ(m.substr(61 + h), std::string("\x00\x0D\x00\x08\x00\x06\x04\x01\x05\x01\x06\x01", 12));
  EXPECT_EQ(c->state, tls_state::wait_server_hello);
  tls_connection_close(c);
  tls_connection_release(c);
  // A close asked for by the owner does not call on_closed.
  EXPECT_EQ(outcome.closed, 0) << "close is silent";
}

// ---- servers that answer wrongly are left before any certificate is looked at ----------------

TEST_F(TlsTest, wrong_answers_close_with_reason_255) {
  struct {
    const char* name;
    std::string answer;
    const char* failure;
  } rows[] = {
      {"AES-256 chosen", record(tls_handshake, server_hello(0x0303, 0x0035)), "server chose another cipher suite"},
      {"TLS 1.1 in the ServerHello", record(tls_handshake, server_hello(0x0302, 0x002F)), "server chose another version"},
      {"TLS 1.1 records", record(tls_handshake, server_hello(0x0302, 0x002F), 0x0302), "wrong record version"},
      {"HelloRequest", record(tls_handshake, handshake_message(tls_hello_request, "")), "unexpected handshake message"},
      {"Certificate first", record(tls_handshake, handshake_message(tls_certificate, std::string(3, '\0'))),
       "unexpected handshake message"},
      {"message longer than its record", record(tls_handshake, server_hello(0x0303, 0x002F).substr(0, 30)),
       "handshake message split across records"},
      {"record too long", std::string("\x16\x03\x03\x40\x31", 5), "record too long"},
      {"application data early", record(tls_application_data, "x"), "application data before the handshake ended"},
      {"ChangeCipherSpec early", record(tls_change_cipher_spec, "\x01"), "unexpected ChangeCipherSpec"},
      {"unknown content type", record(99, "x"), "unknown record type"},
      {"alert", record(tls_alert, std::string("\x02\x28", 2)), "alert"},
  };
  // A fresh server and connection per row, so no row inherits state from an earlier one.
  for (auto& r : rows) {
    RawServer server;
    Outcome outcome;
    tls_connection* c = connect(server.port, &outcome);
    ASSERT_NE(c, nullptr) << r.name;
    ASSERT_TRUE(server.accept_one()) << r.name;
    ASSERT_TRUE(server.receive(5)) << r.name;
    server.send_bytes(r.answer);
    // Each wrong first answer must close the connection with tls_close_error, never report
    // connected, and leave the state idle.
    EXPECT_TRUE(pump([&] { return outcome.closed > 0; }, 5000)) << r.name;
    EXPECT_EQ(outcome.reason, tls_close_error) << r.name;
    EXPECT_EQ(outcome.connected, 0) << r.name;
    EXPECT_STREQ(c->failure, r.failure) << r.name;
    EXPECT_EQ(c->state, tls_state::idle) << r.name;
    tls_connection_release(c);
  }
}

// ---- the record layer once established ----------------------------------------------------------

TEST_F(TlsTest, established_connection_sends_40000_bytes_as_three_records_and_closes_on_a_bad_mac) {
  RawServer server;
  Outcome outcome;
  tls_direction server_write{}, server_read{};
  tls_connection* c = connect_established(&server, &outcome, &server_write, &server_read);
  ASSERT_NE(c, nullptr);
  // Sends are accepted once established; after a close_notify they are refused.
  EXPECT_TRUE(tls_connection_send_state(c));

  std::string text(40000, '\0');
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
  buffer* b = buffer_create_size(text.size());
  ASSERT_TRUE(buffer_reserve(b, text.size()));
  buffer_put_bytes(b, text.data(), text.size());
  buffer_rewind(b);
  ASSERT_TRUE(tls_connection_send(c, b));
  buffer_free(b);
  // 40000 bytes become plaintext records of 16384, 16384 and 7232 bytes, each 48 bytes larger when
  // sealed: 3*5 + 2*16432 + 7280 = 40159 bytes in all.
  ASSERT_TRUE(server.receive(3 * 5 + 16432 * 2 + 7280));
  std::vector<size_t> plain_lengths;
  std::string joined;
  size_t at = 0;
  // Walks the bytes header by header, opening each record with server_read in order, since its
  // sequence number advances per record.
  while (at + 5 <= server.received.size()) {
    size_t length = u16(server.received, at + 3);
    ASSERT_EQ(uint8_t(server.received[at]), tls_application_data);
    std::string body = server.received.substr(at + 5, length);
    uint8_t* plain;
    size_t plain_length;
    ASSERT_TRUE(tls_record_open(&server_read, tls_application_data, reinterpret_cast<uint8_t*>(body.data()),
                                body.size(), &plain, &plain_length));
    plain_lengths.push_back(plain_length);
    joined.append(reinterpret_cast<char*>(plain), plain_length);
    at += 5 + length;
  }
  EXPECT_EQ(plain_lengths, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(joined, text);

  // data from the server arrives decrypted
  server.send_bytes(sealed(&server_write, tls_application_data, "from the server"));
  ASSERT_TRUE(pump([&] { return outcome.data == "from the server"; }, 5000)) << outcome.data;

  // one wrong MAC byte: closed, reason 255
  server.send_bytes(sealed_with_bad_mac(&server_write, tls_application_data, "tampered"));
  ASSERT_TRUE(pump([&] { return outcome.closed == 1; }, 5000));
  EXPECT_EQ(outcome.reason, tls_close_error);
  EXPECT_STREQ(c->failure, "bad record padding or MAC");
  // Nothing of the tampered record reaches on_data.
  EXPECT_EQ(outcome.data, "from the server") << "nothing of the bad record was delivered";
  tls_connection_release(c);
}

TEST_F(TlsTest, close_notify_closes_with_reason_0) {
  RawServer server;
  Outcome outcome;
  tls_direction server_write{}, server_read{};
  tls_connection* c = connect_established(&server, &outcome, &server_write, &server_read);
  ASSERT_NE(c, nullptr);
  // A sealed alert record from the server after establish must close with tls_close_peer.
  server.send_bytes(sealed(&server_write, tls_alert, std::string("\x01\x00", 2)));
  ASSERT_TRUE(pump([&] { return outcome.closed == 1; }, 5000));
  EXPECT_EQ(outcome.reason, tls_close_peer);
  EXPECT_FALSE(tls_connection_send_state(c));
  tls_connection_release(c);
}

// No socket here: callbacks are set by hand and bytes are fed straight to tls_connection_receive.
// The two reference records are sealed once, using a throwaway connection.
TEST_F(TlsTest, records_split_at_every_position_are_read_whole) {
  tls_direction server_write{}, server_read{};
  std::string reference;
  {
    tls_connection* c = tls_connection_create();
    establish(c, &server_write, &server_read);
    reference = sealed(&server_write, tls_application_data, "one");
    reference += sealed(&server_write, tls_application_data, "two");
    tls_connection_release(c);
  }
  // Every split from 0 (all bytes in the second piece) to the full length (all in the first) is
  // fed as two receive calls; both records must come out whole with no close.
  for (size_t split = 0; split <= reference.size(); split++) {
    tls_connection* c = tls_connection_create();
    Outcome outcome;
    c->on_data = on_data;
    c->on_closed = on_closed;
    c->context = &outcome;
    establish(c, &server_write, &server_read);
    for (const std::string& piece : {reference.substr(0, split), reference.substr(split)}) {
      buffer* b = buffer_create_room(piece.size() + 1);
      ASSERT_TRUE(buffer_reserve(b, piece.size()));
      buffer_put_bytes(b, piece.data(), piece.size());
      buffer_rewind(b);
      tls_connection_receive(c, b);
      buffer_free(b);
    }
    EXPECT_EQ(outcome.data, "onetwo") << "split at " << split;
    EXPECT_EQ(outcome.closed, 0) << "split at " << split << ": " << (c->failure ? c->failure : "");
    tls_connection_release(c);
  }
}

// ---- the key exchange against a server the test plays ----------------------------------------------

std::string u24(size_t n) { return {char(n >> 16), char((n >> 8) & 0xFF), char(n & 0xFF)}; }

// The Certificate message of the named certificates of the test PKI, in order.
std::string certificate_message(std::initializer_list<const char*> names) {
  // Each DER certificate gets a three-byte length prefix, and the whole list gets one more.
  std::string list;
  for (const char* name : names) {
    std::string der = test_pki::read(std::string(name) + ".der");
    list += u24(der.size()) + der;
  }
  return handshake_message(tls_certificate, u24(list.size()) + list);
}

// The server's first flight, a record per message.
std::string server_flight(std::initializer_list<const char*> chain) {
  // The server's flight as three records: ServerHello, Certificate and ServerHelloDone, one
  // message each.
  return record(tls_handshake, server_hello(0x0303, 0x002F)) + record(tls_handshake, certificate_message(chain)) +
         record(tls_handshake, handshake_message(tls_server_hello_done, ""));
}

TEST_F(TlsTest, key_exchange_refuses_forged_chains_names_with_nul_and_short_server_keys) {
  static const std::string e3_root = test_pki::read("e3_root.der");
  struct {
    const char* name;
    std::initializer_list<const char*> chain;
    const std::string* anchor;
    const char* host;
    const char* failure; // nullptr: the client's second flight goes out
  } rows[] = {
      {"good chain", {"server", "inter"}, &tls_test::root_bytes(), host, nullptr},
      {"1024-bit server key", {"server_rsa1024", "inter"}, &tls_test::root_bytes(), host,
       "certificate key too short"},
      {"genuine leaf under an exponent-3 root", {"e3_leaf"}, &e3_root, "victim.example.test", nullptr},
      {"forged leaf under an exponent-3 root", {"e3_forged_leaf"}, &e3_root, host, "certificate chain not trusted"},
      {"forged leaf under an exponent-3 intermediate", {"e3_inter_forged_leaf", "e3_inter"}, &tls_test::root_bytes(),
       host, "certificate chain not trusted"},
      {"commonName with a NUL byte", {"cn_nul", "inter"}, &tls_test::root_bytes(), "api.example.test",
       "certificate does not match the host name"},
  };
  for (auto& r : rows) {
    tls_credentials own{};
    // Exactly one root must be added from each anchor.
    ASSERT_EQ(tls_credentials_add_roots(&own, reinterpret_cast<const uint8_t*>(r.anchor->data()), r.anchor->size()),
              1u) << r.name;
    RawServer server;
    Outcome outcome;
    tls_connection* c = tls_connection_create();
    c->credentials = &own;
    ASSERT_TRUE(tls_connection_connect(c, test_support::parse_address(server_ip), server.port, 0, r.host, on_connected,
                                       on_data, on_closed, &outcome)) << r.name;
    ASSERT_TRUE(server.accept_one()) << r.name;
    ASSERT_TRUE(server.receive(5)) << r.name;
    server.send_bytes(server_flight(r.chain));
    // The RawServer never answers the client's second flight, so reaching wait_change_cipher is
    // the success case. The wait is 20 s because the key exchange takes time.
    EXPECT_TRUE(pump([&] { return outcome.closed || c->state == tls_state::wait_change_cipher; }, 20000)) << r.name;
    if (!r.failure) {
      EXPECT_EQ(outcome.closed, 0) << r.name << ": " << (c->failure ? c->failure : "");
      EXPECT_EQ(c->state, tls_state::wait_change_cipher) << r.name;
    } else {
      EXPECT_EQ(outcome.closed, 1) << r.name;
      EXPECT_EQ(outcome.reason, tls_close_error) << r.name;
      EXPECT_STREQ(c->failure, r.failure) << r.name;
    }
    // Closing first, then releasing, then clearing the row's own credentials keeps TearDown's
    // block count balanced.
    tls_connection_close(c);
    tls_connection_release(c);
    tls_credentials_clear(&own);
  }
}

// The worker computing the key exchange reads the handshake fields without
// the world lock. A record that closes the connection meanwhile must not
// race with the worker's own verdict, and the object may not start another
// handshake (which replaces those fields) before the worker is done. This
// thread holds the world lock outside pump(), so the worker's completion
// waits for pump() and everything before it is in the window.
TEST_F(TlsTest, a_connection_is_not_reused_while_its_key_exchange_runs) {
  RawServer server;
  Outcome outcome;
  tls_connection* c = connect(server.port, &outcome);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(server.accept_one());
  ASSERT_TRUE(pump([&] { return c->state == tls_state::wait_server_hello; }, 5000));
  auto feed = [&](const std::string& bytes) {
    buffer* b = buffer_create_room(bytes.size() + 1);
    ASSERT_TRUE(buffer_reserve(b, bytes.size()));
    buffer_put_bytes(b, bytes.data(), bytes.size());
    buffer_rewind(b);
    tls_connection_receive(c, b);
    buffer_free(b);
  };
  // a chain the worker refuses, so that it has a reason of its own to give
  feed(server_flight({"wrong_host", "inter"}));
  // feed runs under the world lock, so the flight is handled at once and the worker's completion
  // cannot run before the next pump.
  ASSERT_EQ(c->state, tls_state::key_exchange);
  EXPECT_EQ(c->references, 2u) << "the worker holds its own reference";
  // A ChangeCipherSpec during the key exchange closes the connection immediately, under the reason
  // checked later.
  feed(record(tls_change_cipher_spec, "\x01"));
  EXPECT_EQ(c->state, tls_state::idle);
  EXPECT_EQ(outcome.closed, 1);
  EXPECT_FALSE(tls_connection_connect(c, test_support::parse_address(server_ip), server.port, 0, host, on_connected,
                                      on_data, on_closed, &outcome))
      << "a new handshake while the worker still reads the old one's fields";
  // Dropping back to one reference shows the worker's completion ran during pump.
  ASSERT_TRUE(pump([&] { return c->references == 1; }, 20000)) << "the worker's completion ran";
  EXPECT_STREQ(c->failure, "record during the key exchange") << "the first reason stays";
  EXPECT_EQ(outcome.closed, 1) << "the late verdict closes nothing again";
  // with the worker done the object is free again
  RawServer second;
  // The same object connects again once the worker is done, and the new handshake clears failure.
  ASSERT_TRUE(tls_connection_connect(c, test_support::parse_address(server_ip), second.port, 0, host, on_connected,
                                     on_data, on_closed, &outcome));
  EXPECT_EQ(c->failure, nullptr);
  ASSERT_TRUE(second.accept_one());
  EXPECT_TRUE(pump([&] { return c->state == tls_state::wait_server_hello; }, 5000));
  tls_connection_close(c);
  tls_connection_release(c);
}

// ---- real servers ---------------------------------------------------------------------------------

TEST_F(TlsTest, python_server_good_chain_and_every_bad_one) {
  struct {
    const char* name;
    std::initializer_list<const char*> chain;
    const char* failure; // nullptr: the handshake completes
  } rows[] = {
      {"good chain", {"server", "inter"}, nullptr},
      {"wildcard commonName", {"cn_wildcard", "inter"}, nullptr},
      {"unknown extension, not critical", {"noncritical_unknown", "inter"}, nullptr},
      {"expired", {"expired", "inter"}, "certificate expired or not yet valid"},
      {"not yet valid", {"not_yet_valid", "inter"}, "certificate expired or not yet valid"},
      {"wrong host", {"wrong_host", "inter"}, "certificate does not match the host name"},
      {"wildcard after an IP address entry", {"san_after_ip", "inter"}, "certificate does not match the host name"},
      {"version 1", {"version1", "inter"}, "certificate not accepted"},
      {"16-byte key identifier", {"key_id_16", "inter"}, "certificate not accepted"},
      {"unknown critical extension", {"critical_unknown", "inter"}, "certificate not accepted"},
      {"no extKeyUsage", {"no_eku", "inter"}, "certificate not for a server"},
      {"clientAuth only", {"client_auth_only", "inter"}, "certificate not for a server"},
      {"intermediate missing", {"server"}, "certificate chain not trusted"},
      {"root without keyUsage", {"server_under_no_ku", "inter_under_no_ku"}, "certificate chain not trusted"},
      {"SHA-1 signature", {"sha1_signed", "inter"}, "certificate chain not trusted"},
  };
  for (auto& r : rows) {
    child_process peer;
    uint16_t port = 0;
    ASSERT_TRUE(start_python(peer, r.chain, &port)) << r.name;
    Outcome outcome;
    tls_connection* c = connect(port, &outcome);
    ASSERT_NE(c, nullptr) << r.name;
    // Waits up to 20 s for either outcome.
    EXPECT_TRUE(pump([&] { return outcome.connected || outcome.closed; }, 20000)) << r.name;
    if (!r.failure) {
      EXPECT_EQ(outcome.connected, 1) << r.name << ": " << (c->failure ? c->failure : "");
      EXPECT_EQ(c->state, tls_state::established) << r.name;
      // The Python peer must also report the handshake on its side.
      EXPECT_FALSE(peer.wait("handshake ok", 5000).empty()) << r.name;
      // the transcript and the server's certificates went with the key exchange
      EXPECT_EQ(c->transcript, nullptr);
      EXPECT_EQ(c->server_certificates, nullptr);
    } else {
      EXPECT_EQ(outcome.closed, 1) << r.name;
      EXPECT_EQ(outcome.reason, tls_close_error) << r.name;
      EXPECT_STREQ(c->failure, r.failure) << r.name;
    }
    tls_connection_close(c);
    tls_connection_release(c);
  }
}

TEST_F(TlsTest, certificate_request_with_and_without_a_client_key) {
  std::string key = test_pki::read("client.key.der");
  std::string certificates = test_pki::read("client.der") + test_pki::read("inter.der");
  struct {
    const char* name;
    bool with_key;
    const char* seen;
  } rows[] = {{"no client key", false, "client none"}, {"client key", true, "client qv-client"}};
  for (auto& r : rows) {
    tls_credentials own{};
    // Borrows the shared trust store, so the rows differ only in the client key and certificates.
    own.trust_store = credentials.trust_store;
    if (r.with_key) {
      ASSERT_TRUE(tls_credentials_set_client(&own, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                             reinterpret_cast<const uint8_t*>(certificates.data()),
                                             certificates.size()));
    }
    child_process peer;
    uint16_t port = 0;
    // --client-ca makes the Python server ask for a client certificate in both rows.
    ASSERT_TRUE(start_python(peer, {"server", "inter"}, &port, {"--client-ca", test_pki::path("root.pem")}));
    Outcome outcome;
    tls_connection* c = tls_connection_create();
    c->credentials = &own;
    ASSERT_TRUE(tls_connection_connect(c, test_support::parse_address(server_ip), port, 0, host, on_connected, on_data,
                                       on_closed, &outcome));
    EXPECT_TRUE(pump([&] { return outcome.connected || outcome.closed; }, 20000)) << r.name;
    EXPECT_EQ(outcome.connected, 1) << r.name << ": " << (c->failure ? c->failure : "");
    // The Python peer reports which client certificate, if any, it saw.
    EXPECT_FALSE(peer.wait(r.seen, 5000).empty()) << r.name;
    // Expected to be 1 only in the row that has a client key.
    EXPECT_EQ(c->client_certificate_requested, r.with_key ? 1 : 0) << r.name;
    tls_connection_close(c);
    tls_connection_release(c);
    own.trust_store = nullptr; // borrowed
    tls_credentials_clear(&own);
  }
}

// ---- the webclient over https --------------------------------------------------------------------

struct Fetch {
  int completes = 0;
  uint8_t result = 0;
  std::string body;
};

void fetch_data(void* user, webclient_request*, buffer* data) {
  static_cast<Fetch*>(user)->body.append(reinterpret_cast<char*>(buffer_cursor(data)), buffer_remaining(data));
}
// Counts completions and keeps the last result; the status code and text are not used.
void fetch_complete(void* user, webclient_request*, uint8_t result, uint16_t, const char*) {
  auto* f = static_cast<Fetch*>(user);
  f->completes++;
  f->result = result;
}
// Sends the whole POST body in one buffer, passing true to webclient_request_send_body.
void upload_body(void*, webclient_request* request) {
  buffer* body = buffer_create_room(64);
  buffer_printf(body, "posted over tls");
  buffer_rewind(body);
  webclient_request_send_body(request, body, true);
  buffer_free(body);
}

// Issues a GET, or a POST whose body comes from upload_body, then waits up to 20 s for completion
// and returns what was received.
Fetch run_request(webclient* client, const std::string& text, bool post) {
  Fetch f;
  url target;
  EXPECT_TRUE(url_parse_absolute(&target, text.c_str())) << text;
  webclient_request* r = post ? webclient_post(client, &target, nullptr, nullptr, nullptr, upload_body, fetch_data,
                                               fetch_complete, &f)
                              : webclient_get(client, &target, nullptr, nullptr, nullptr, fetch_data, fetch_complete, &f);
  EXPECT_NE(r, nullptr);
  EXPECT_TRUE(pump([&] { return f.completes > 0; }, 20000)) << text;
  return f;
}

TEST_F(TlsTest, webclient_fetches_over_https_from_python_and_openssl) {
  // Python: keep-alive GETs and a POST with 100-continue on one connection
  child_process python_peer;
  uint16_t port = 0;
  ASSERT_TRUE(start_python(python_peer, {"server", "inter"}, &port));
  webclient* client = webclient_create("User-Agent: QuillvaneRECORD/20250815 (FreeBSD)\r\n", 5000);
  std::string base = "https://" + std::string(host) + ":" + std::to_string(port);
  Fetch first = run_request(client, base + "/first", false);
  EXPECT_EQ(first.result, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(first.body, "hello over tls /first");
  Fetch posted = run_request(client, base + "/post", true);
  EXPECT_EQ(posted.result, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(posted.body, "posted over tls");
  // take removes the matching line; finding no second one shows both requests shared one
  // connection.
  EXPECT_EQ(python_peer.take("handshake ok"), "handshake ok");
  EXPECT_EQ(python_peer.take("handshake ok"), "") << "one connection for both";
  webclient_destroy(client);

  // openssl s_server serving a file, closing after the answer
  char dir_pattern[] = "/tmp/qv_www_XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  std::string dir = dir_pattern;
  FILE* f = fopen((dir + "/doc.txt").c_str(), "w");
  fputs("a document over https\n", f);
  fclose(f);
  // Used only to find a free port: its listener is closed, and set to -1 so the destructor does
  // not close it again, before s_server binds the port.
  RawServer reserve; // a free port, handed to s_server
  uint16_t openssl_port = reserve.port;
  close(reserve.listener);
  reserve.listener = -1;
  child_process openssl_peer;
  std::string command = "cd " + dir + " && exec openssl s_server -accept " + std::string(server_ip) + ":" +
                        std::to_string(openssl_port) + " -cert " + test_pki::path("server.pem") + " -key " +
                        test_pki::path("server.key") + " -cert_chain " + test_pki::path("inter.pem") +
                        " -tls1_2 -cipher AES128-SHA -WWW";
  ASSERT_TRUE(openssl_peer.start({"/bin/sh", "-c", command}));
  // Connects only after s_server prints ACCEPT, so the port is listening.
  ASSERT_FALSE(openssl_peer.wait("ACCEPT", 10000).empty());
  client = webclient_create(nullptr, 0);
  Fetch doc = run_request(client, "https://" + std::string(host) + ":" + std::to_string(openssl_port) + "/doc.txt", false);
  EXPECT_EQ(doc.result, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(doc.body, "a document over https\n");
  webclient_destroy(client);
  openssl_peer.stop();
  // Removes the temporary directory that held the served document.
  system(("rm -rf " + dir).c_str());
}

TEST_F(TlsTest, openssl_servers_of_another_version_or_suite_are_refused) {
  struct {
    const char* name;
    const char* options;
    const char* failure;
  } rows[] = {
      // its ServerHello comes in a TLS 1.1 record
      {"TLS 1.1", "-tls1_1 -cipher AES128-SHA@SECLEVEL=0", "wrong record version"},
      // we offer AES128-SHA alone, so this server can only refuse with an alert
      {"AES256-SHA only", "-tls1_2 -cipher AES256-SHA", "alert"},
  };
  for (auto& r : rows) {
    // The same free-port trick as above.
    RawServer reserve;
    uint16_t port = reserve.port;
    close(reserve.listener);
    reserve.listener = -1;
    child_process peer;
    std::string command = "exec openssl s_server -accept " + std::string(server_ip) + ":" + std::to_string(port) +
                          " -cert " + test_pki::path("server.pem") + " -key " + test_pki::path("server.key") +
                          " -cert_chain " + test_pki::path("inter.pem") + " " + r.options + " -www";
    ASSERT_TRUE(peer.start({"/bin/sh", "-c", command})) << r.name;
    ASSERT_FALSE(peer.wait("ACCEPT", 10000).empty()) << r.name;
    Outcome outcome;
    tls_connection* c = connect(port, &outcome);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(pump([&] { return outcome.connected || outcome.closed; }, 10000)) << r.name;
    EXPECT_EQ(outcome.connected, 0) << r.name;
    EXPECT_EQ(outcome.reason, tls_close_error) << r.name;
    // A refused server must leave a failure text, compared against the expected one in the next
    // check.
    ASSERT_NE(c->failure, nullptr) << r.name;
    EXPECT_STREQ(c->failure, r.failure) << r.name;
    tls_connection_release(c);
  }
}

} // namespace
