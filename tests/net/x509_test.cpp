/*
 * Tests the X.509 parser and checks against certificates of the test PKI, loaded from DER files.
 * Named certificates are read once into a process-wide cache and concatenated, in the order given,
 * by parsed_list, which parses them into a linked list and frees it on scope exit. Most tests are
 * tables of rows, each parsed fresh, that compare one call (parse, host match, validity, chain
 * validation) against an expected result. The last test also counts memory blocks to show that a
 * parsed copy owns its bytes and that everything it allocated is freed.
 */
#include "net/x509.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/list.h"
#include "core/memory.h"
#include "../support/test_pki.h"

namespace {

const uint8_t* data_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Certificates of the test PKI, kept alive for the whole run (the parsed
// certificates point into them).
const std::string& der(const std::string& name) {
  // Entries are looked up by name, so each file is read from disk once however many tests ask for
  // it.
  static std::vector<std::pair<std::string, std::string>> cache;
  for (auto& entry : cache)
    if (entry.first == name) return entry.second;
  // Reserving 64 slots keeps earlier entries in place while the cache holds up to 64 names, so
  // references handed out before, and certificates parsed from them, stay valid.
  cache.reserve(64);
  cache.emplace_back(name, test_pki::read(name + ".der"));
  return cache.back().second;
}

// A list parsed from the named certificates, in order.
struct parsed_list {
  x509_certificate* first = nullptr;
  std::string bytes;
  // The names' DER bytes are appended into one string and parsed as a single run, so the list's
  // order is the order of `names`. An empty list of names parses nothing and leaves `first` null.
  explicit parsed_list(std::initializer_list<const char*> names) {
    for (const char* name : names) bytes += der(name);
    x509_parse_list(data_of(bytes), bytes.size(), &first);
  }
  // `first` is freed in the destructor body, before the `bytes` member it may point into is
  // destroyed.
  ~parsed_list() { x509_list_free(&first); }
};

struct X509Test : ::testing::Test {
  void SetUp() override { QV_REQUIRE_PKI(); }
};

TEST_F(X509Test, only_version_3_with_understood_extensions_parses) {
  struct {
    const char* name;
    bool parses;
  } rows[] = {
      {"server", true},
      {"root", true},
      {"inter", true},
      {"version1", false},
      {"key_id_16", false},
      {"critical_unknown", false},
      {"noncritical_unknown", true},
      {"until_2050", true},
  };
  for (auto& r : rows) {
    const std::string& bytes = der(r.name);
    ASSERT_FALSE(bytes.empty()) << r.name;
    // Each row is parsed as a single certificate. A parsed one must report version 3 and a DER
    // length equal to the whole file, so no trailing bytes were left unread.
    x509_certificate* c = x509_parse(data_of(bytes), bytes.size());
    EXPECT_EQ(c != nullptr, r.parses) << r.name;
    if (c) {
      EXPECT_EQ(c->version, 3) << r.name;
      EXPECT_EQ(c->der_length, bytes.size()) << r.name;
      x509_list_free(&c);
    }
  }
}

TEST_F(X509Test, key_usage_and_key_identifiers) {
  // The root comes first and the server second, so `first->next` is the server's certificate.
  parsed_list list({"root", "server"});
  ASSERT_NE(list.first, nullptr);
  ASSERT_NE(list.first->next, nullptr);
  EXPECT_TRUE(list.first->key_usage & x509_key_usage_key_cert_sign);
  EXPECT_FALSE(list.first->next->key_usage & x509_key_usage_key_cert_sign);
  EXPECT_TRUE(list.first->next->key_usage & x509_key_usage_digital_signature);
  EXPECT_TRUE(list.first->has_key_id);
  // A certificate without the keyUsage extension parses with no usage bits set, not with all of
  // them.
  parsed_list no_ku({"root_no_ku"});
  ASSERT_NE(no_ku.first, nullptr);
  EXPECT_EQ(no_ku.first->key_usage, 0u);
}

TEST_F(X509Test, server_auth_needs_the_extended_key_usage) {
  struct {
    const char* name;
    bool server_auth;
  } rows[] = {{"server", true}, {"no_eku", false}, {"client_auth_only", false}};
  for (auto& r : rows) {
    parsed_list list({r.name});
    ASSERT_NE(list.first, nullptr) << r.name;
    EXPECT_EQ(x509_has_server_auth(list.first), r.server_auth) << r.name;
  }
}

TEST_F(X509Test, host_names) {
  struct {
    const char* name;
    const char* host;
    bool matches;
  } rows[] = {
      {"cn_exact", "api.example.test", true},
      {"cn_wildcard", "api.example.test", true},
      {"cn_upper", "api.example.test", false},        // byte for byte, case-sensitive
      {"cn_tld_wildcard", "api.example.test", false},
      {"san_wildcard", "api.example.test", true},
      {"san_after_ip", "api.example.test", false},    // dNSName after an iPAddress is never read
      {"san_without_cn", "api.example.test", false},  // no commonName: no match at all
      {"cn_nul", "api.example.test", false},          // "api.example.test\0evil" is not the host
      {"cn_wildcard_nul", "api.example.test", false}, // "*.example.test\0evil" neither
      {"cn_wildcard_nul", "x.example.test", false},
      {"san_nul", "api.example.test", false},         // nor the dNSName "api.example.test\0evil"
      {"cn_wildcard", "example", false},              // a host without a dot
      {"cn_wildcard", "a.b.example.test", false},     // the wildcard covers one label
      {"server", "server.example.test", true},
      {"wrong_host", "server.example.test", false},
  };
  for (auto& r : rows) {
    parsed_list list({r.name});
    ASSERT_NE(list.first, nullptr) << r.name;
    EXPECT_EQ(x509_matches_host(list.first, r.host), r.matches) << r.name << " for " << r.host;
  }
  // x509_subject_cn takes the output as a begin and end pointer, and reports false when the
  // subject has no commonName.
  parsed_list no_cn({"san_without_cn"});
  char cn[64];
  EXPECT_FALSE(x509_subject_cn(no_cn.first, cn, cn + sizeof cn));
}

TEST_F(X509Test, validity_dates) {
  constexpr int64_t year_2030 = 1893456000;
  constexpr int64_t year_2023 = 1672531200;
  struct {
    const char* name;
    int64_t time;
    bool valid;
  } rows[] = {
      {"until_2049", year_2030, true},
      {"until_2049", year_2023, false},
      {"until_2050", year_2030, false}, // GeneralizedTime never reads
      {"expired", year_2030, false},
  };
  for (auto& r : rows) {
    parsed_list list({r.name});
    ASSERT_NE(list.first, nullptr) << r.name;
    EXPECT_EQ(x509_valid_at(list.first, r.time), r.valid) << r.name << " at " << r.time;
  }
}

TEST_F(X509Test, public_key_and_signature) {
  parsed_list list({"server", "inter", "root"});
  // The nested conditional gives 3 only when the list has three links and 0 otherwise, so the
  // assertion fails before any `next` pointer below is dereferenced.
  ASSERT_EQ(list.first ? list.first->next && list.first->next->next ? 3 : 0 : 0, 3);
  rsa_key key;
  // The intermediate's key checks the server's signature, which it issued, and fails on the
  // intermediate's own signature.
  ASSERT_TRUE(x509_public_key(list.first->next, &key));
  EXPECT_EQ(rsa_get_size(&key), 256);
  EXPECT_TRUE(x509_verify_signature(list.first, &key, true));
  EXPECT_FALSE(x509_verify_signature(list.first->next, &key, true)) << "the intermediate is signed by the root";
  rsa_free(&key);
}

TEST_F(X509Test, chains) {
  // Time 0 makes the validator skip dates, so the expired and not-yet-valid rows pass when `at` is
  // clock_not_set and fail at `now`.
  constexpr int64_t clock_not_set = 0;
  int64_t now = time(nullptr);
  struct {
    const char* name;
    std::initializer_list<const char*> presented;
    std::initializer_list<const char*> store;
    bool strict;
    int64_t at;
    bool valid;
  } rows[] = {
      {"good chain", {"server", "inter"}, {"root"}, true, now, true},
      {"intermediate missing", {"server"}, {"root"}, true, now, false},
      {"intermediate in the store", {"server"}, {"root", "inter"}, true, now, true},
      {"empty store", {"server", "inter"}, {}, true, now, false},
      {"anchor without keyUsage", {"server_under_no_ku", "inter_under_no_ku"}, {"root_no_ku"}, true, now, false},
      {"expired server", {"expired", "inter"}, {"root"}, true, now, false},
      {"expired server, clock not set", {"expired", "inter"}, {"root"}, true, clock_not_set, true},
      {"not yet valid", {"not_yet_valid", "inter"}, {"root"}, true, now, false},
      {"SHA-1 signature, strict", {"sha1_signed", "inter"}, {"root"}, true, now, false},
      {"SHA-1 signature, not strict", {"sha1_signed", "inter"}, {"root"}, false, now, true},
      {"issuer not presented next", {"server", "root", "inter"}, {"root"}, true, now, false},
      {"a different root", {"server", "inter"}, {"root_no_ku"}, true, now, false},
      // issuers are held to their dates as the server's certificate is
      {"expired intermediate", {"server", "inter_expired"}, {"root"}, true, now, false},
      {"expired intermediate, clock not set", {"server", "inter_expired"}, {"root"}, true, clock_not_set, true},
      {"intermediate not yet valid", {"server", "inter_not_yet_valid"}, {"root"}, true, now, false},
      {"expired anchor", {"server", "inter"}, {"root_expired"}, true, now, false},
      {"expired anchor, clock not set", {"server", "inter"}, {"root_expired"}, true, clock_not_set, true},
      // cube-root signatures under exponent-3 issuers, forged without their keys
      {"genuine leaf under an exponent-3 root", {"e3_leaf"}, {"e3_root"}, true, now, true},
      {"forged leaf under an exponent-3 root", {"e3_forged_leaf"}, {"e3_root"}, true, now, false},
      {"forged leaf under an exponent-3 root, not strict", {"e3_forged_leaf"}, {"e3_root"}, false, now, false},
      {"genuine leaf under an exponent-3 intermediate", {"e3_inter_leaf", "e3_inter"}, {"root"}, true, now, true},
      {"forged leaf under an exponent-3 intermediate", {"e3_inter_forged_leaf", "e3_inter"}, {"root"}, true, now,
       false},
      // a name with a NUL byte is signed as any other: only the name check refuses it
      {"commonName with a NUL byte", {"cn_nul", "inter"}, {"root"}, true, now, true},
  };
  for (auto& r : rows) {
    parsed_list presented(r.presented);
    parsed_list store(r.store);
    // Every presented name must parse, so a false result below comes from validation and not from
    // a parse that stopped early.
    ASSERT_EQ(list_count(presented.first), r.presented.size()) << r.name;
    EXPECT_EQ(x509_validate_chain_at(presented.first, store.first, r.strict, r.at), r.valid) << r.name;
  }
  parsed_list presented({"server", "inter"});
  parsed_list store({"root"});
  // The same good chain is checked through x509_validate_chain, which takes no time argument.
  EXPECT_TRUE(x509_validate_chain(presented.first, store.first, true)) << "at wall_time()";
}

// The forged leaves pass every other check a server's certificate gets: only
// their signatures stand between them and the host they name.
TEST_F(X509Test, forged_leaves_are_otherwise_perfect_server_certificates) {
  // Each forged leaf must have serverAuth, name the test host, be within its dates and yield a
  // public key, so only the signature check rejects it in the chain rows.
  for (const char* name : {"e3_forged_leaf", "e3_inter_forged_leaf"}) {
    parsed_list list({name});
    ASSERT_NE(list.first, nullptr) << name;
    EXPECT_TRUE(x509_has_server_auth(list.first)) << name;
    EXPECT_TRUE(x509_matches_host(list.first, "server.example.test")) << name;
    EXPECT_TRUE(x509_valid_at(list.first, time(nullptr))) << name;
    rsa_key key;
    ASSERT_TRUE(x509_public_key(list.first, &key)) << name;
    rsa_free(&key);
  }
  // the issuers' keys really have exponent 3
  parsed_list issuers({"e3_root", "e3_inter"});
  for (const x509_certificate* c = issuers.first; c; c = c->next) {
    rsa_key key;
    ASSERT_TRUE(x509_public_key(c, &key));
    // The public exponent is read back as a plain integer through the math descriptor.
    EXPECT_EQ(ltc_mp.get_int(key.e), 3u);
    rsa_free(&key);
  }
  // The count confirms both issuers parsed, so the loop above really checked two keys.
  EXPECT_EQ(list_count(issuers.first), 2u);
}

TEST_F(X509Test, lists_stop_at_the_first_bad_element_and_copies_own_their_bytes) {
  std::string bytes = der("root") + der("version1") + der("inter");
  x509_certificate* list = nullptr;
  // Parsing stops at the version-1 certificate, so only the root counts and the intermediate after
  // it is never reached.
  EXPECT_EQ(x509_parse_list(data_of(bytes), bytes.size(), &list), 1u);
  x509_list_free(&list);
  // Freeing the list also sets its head pointer to null.
  EXPECT_EQ(list, nullptr);

  // Taking the block count before the buffer exists lets the final check cover the buffer, the
  // copy and the copy's own bytes together.
  uint64_t blocks = memory_block_count();
  buffer* b = buffer_create_size(bytes.size());
  ASSERT_TRUE(buffer_reserve(b, bytes.size()));
  buffer_put_bytes(b, bytes.data(), bytes.size());
  // Rewinding puts the cursor back at the start so the parse reads from the root's first byte.
  buffer_rewind(b);
  x509_certificate* copy = x509_parse_copy(b);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->owned, nullptr);
  // The cursor moves past exactly one certificate, leaving the other two unread in the buffer.
  EXPECT_EQ(buffer_offset(b), der("root").size());
  buffer_free(b); // the copy lives on without the buffer
  char cn[64];
  ASSERT_TRUE(x509_subject_cn(copy, cn, cn + sizeof cn));
  EXPECT_STREQ(cn, "QV Test Root");
  x509_list_free(&copy);
  // An equal count means the buffer, the copy and the bytes it owns were all freed.
  EXPECT_EQ(memory_block_count(), blocks);
}

} // namespace
