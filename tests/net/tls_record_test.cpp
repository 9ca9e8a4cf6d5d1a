#include "net/tls_record.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Both ends of one direction with the same keys.
struct Pair {
  tls_direction sender{};
  tls_direction receiver{};
  Pair() {
    uint8_t mac[tls_mac_size], key[16], chain[16];
    for (int i = 0; i < 20; i++) mac[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(0x40 + i), chain[i] = static_cast<uint8_t>(0x80 + i);
    EXPECT_TRUE(tls_direction_setup(&sender, mac, key, chain));
    EXPECT_TRUE(tls_direction_setup(&receiver, mac, key, chain));
  }
};

std::vector<uint8_t> seal(Pair& p, const std::string& text, uint8_t type = tls_application_data) {
  buffer* out = buffer_create();
  EXPECT_TRUE(tls_record_put_sealed(out, &p.sender, type, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  std::vector<uint8_t> bytes(buffer_begin(out), buffer_end(out));
  buffer_free(out);
  return bytes;
}

bool open(Pair& p, std::vector<uint8_t>& record, std::string* text, uint8_t type = tls_application_data) {
  uint8_t* plain;
  size_t length;
  bool ok = tls_record_open(&p.receiver, type, record.data() + 5, record.size() - 5, &plain, &length);
  if (ok) text->assign(reinterpret_cast<char*>(plain), length);
  return ok;
}

TEST(tls_record, sealed_records_open_in_order_with_their_lengths) {
  Pair p;
  struct {
    size_t plain;
    size_t body;
  } rows[] = {{1, 48}, {11, 48}, {12, 64}, {7232, 7280}, {16384, 16432}};
  for (auto& r : rows) {
    std::string text(r.plain, 'x');
    auto record = seal(p, text);
    ASSERT_EQ(record.size(), 5 + r.body) << r.plain;
    EXPECT_EQ(record[0], tls_application_data);
    EXPECT_EQ((record[1] << 8) | record[2], 0x0303);
    EXPECT_EQ(size_t((record[3] << 8) | record[4]), r.body);
    std::string back;
    ASSERT_TRUE(open(p, record, &back)) << r.plain;
    EXPECT_EQ(back, text);
  }
  EXPECT_EQ(p.sender.sequence, 5u);
  EXPECT_EQ(p.receiver.sequence, 5u);
  // an empty record leaves exactly 20 bytes after the padding: not more than 20, refused
  auto empty = seal(p, "");
  ASSERT_EQ(empty.size(), 5u + 48u);
  std::string back;
  EXPECT_FALSE(open(p, empty, &back));
  buffer* out = buffer_create();
  std::string too_long(16385, 'y');
  EXPECT_FALSE(tls_record_put_sealed(out, &p.sender, tls_application_data,
                                     reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size()));
  buffer_free(out);
}

TEST(tls_record, any_damage_fails_the_same_way) {
  struct {
    const char* name;
    int damage; // byte of the body to flip, counted from the end; -1: the type, -2: replay
  } rows[] = {
      {"last MAC byte", 6}, // a 22-byte text: 6 bytes of padding (0-5 from the end), then the MAC
      {"padding byte", 1},
      {"padding length", 0},
      {"first plaintext byte", 47},
      {"content type in the MAC", -1},
  };
  for (auto& r : rows) {
    Pair p;
    auto record = seal(p, "twenty-two bytes text.");
    ASSERT_EQ(record.size(), 5u + 64u);
    std::string back;
    uint8_t type = tls_application_data;
    if (r.damage >= 0) {
      // flip a plaintext byte: encrypt a changed block by flipping the cipher byte of the block before
      size_t at = record.size() - 1 - static_cast<size_t>(r.damage);
      record[at - 16] ^= 0x01;
    } else {
      type = tls_handshake;
    }
    EXPECT_FALSE(open(p, record, &back, type)) << r.name;
  }
  Pair p;
  auto record = seal(p, "hello");
  std::vector<uint8_t> cut(record.begin(), record.end() - 16);
  std::string back;
  EXPECT_FALSE(open(p, cut, &back)) << "37 bytes or fewer, or not whole blocks";
}

// ---- the work of a failing record ----------------------------------------------------------

enum class damage { none, mac, padding_byte, padding_length };

struct Opened {
  bool ok;
  uint64_t compressions; // SHA-1 compression-function calls the opening took
};

// Seal `text_length` bytes with `p` + 1 bytes of padding by hand (the sealer
// always pads the least), put in the damage, and open the record, counting.
Opened open_crafted(size_t text_length, size_t p, damage kind) {
  Pair pair;
  std::vector<uint8_t> block(16, 0x11);
  block.insert(block.end(), text_length, 'x');
  uint8_t head[13] = {0, 0, 0, 0, 0, 0, 0, 0, tls_application_data, 3, 3, static_cast<uint8_t>(text_length >> 8),
                      static_cast<uint8_t>(text_length)};
  tls_hmac_state state;
  tls_hmac_init(&state, digest_kind::sha1, pair.sender.mac_key, tls_mac_size);
  tls_hmac_process(&state, head, sizeof head);
  tls_hmac_process(&state, block.data() + 16, text_length);
  uint8_t mac[tls_mac_size];
  tls_hmac_done(&state, mac);
  block.insert(block.end(), mac, mac + tls_mac_size);
  block.insert(block.end(), p + 1, static_cast<uint8_t>(p));
  switch (kind) {
  case damage::none: break;
  case damage::mac: block[16 + text_length + tls_mac_size - 1] ^= 0x01; break;
  case damage::padding_byte: block[16 + text_length + tls_mac_size] ^= 0x01; break; // p > 0 only
  case damage::padding_length: block.back() = static_cast<uint8_t>(p == 255 ? 254 : 255); break;
  }
  EXPECT_EQ(block.size() % 16, 0u);
  cbc_encrypt(&pair.sender.cbc, block.data(), block.size());
  uint64_t before = tls_sha1_compressions();
  uint8_t* plain;
  size_t length;
  bool ok = tls_record_open(&pair.receiver, tls_application_data, block.data(), block.size(), &plain, &length);
  return {ok, tls_sha1_compressions() - before};
}

// A record whose padding is bad must not be told apart from one whose MAC is
// bad (nor from a good one) by the work it takes, or the padding oracle of
// CBC comes back through the clock: every record of one length costs the
// same number of SHA-1 compressions, whatever its padding length says.
TEST(tls_record, every_record_of_one_length_takes_the_same_compressions_however_it_fails) {
  std::vector<size_t> text_lengths;
  for (size_t n = 1; n <= 140; n++) text_lengths.push_back(n);
  for (size_t n : {1000, 8000, 16000}) text_lengths.push_back(n);
  const struct {
    const char* name;
    damage kind;
  } kinds[] = {{"good", damage::none},
               {"bad MAC", damage::mac},
               {"bad padding byte", damage::padding_byte},
               {"bad padding length", damage::padding_length}};
  std::map<size_t, std::pair<uint64_t, std::string>> first_seen; // record length: compressions, by what
  size_t compared = 0;
  for (size_t text_length : text_lengths) {
    size_t p0 = (16 - (16 + text_length + tls_mac_size + 1) % 16) % 16;
    for (size_t p = p0; p <= 255; p += 16) {
      size_t body = 16 + text_length + tls_mac_size + p + 1;
      for (auto& k : kinds) {
        if (k.kind == damage::padding_byte && p == 0) continue; // its only byte is the length
        Opened opened = open_crafted(text_length, p, k.kind);
        std::string what = std::string(k.name) + ", text " + std::to_string(text_length) + ", padding " +
                           std::to_string(p + 1);
        EXPECT_EQ(opened.ok, k.kind == damage::none) << what;
        auto seen = first_seen.emplace(body, std::make_pair(opened.compressions, what));
        if (!seen.second) {
          compared++;
          EXPECT_EQ(opened.compressions, seen.first->second.first)
              << "record of " << body << " bytes: " << what << " against " << seen.first->second.second;
        }
      }
    }
  }
  EXPECT_GT(compared, 5000u);
  // the count is the hashing's own: longer records take more of it
  EXPECT_GT(first_seen.rbegin()->second.first, first_seen.begin()->second.first + 200);
}

} // namespace
