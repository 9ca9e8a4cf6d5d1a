/*
 * Tests the TLS credentials: loading a trust file after the built-in roots, clearing the list, and
 * taking a client identity from DER key and certificate bytes. The first test works on the
 * process-wide set, the second on local zeroed sets, which it clears after each row.
 */
#include "net/trust_store.h"

#include <gtest/gtest.h>

#include <string>

#include "core/archive.h"
#include "core/list.h"
#include "../support/test_pki.h"

namespace {

const uint8_t* data_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct TrustStore : ::testing::Test {
  void SetUp() override { QV_REQUIRE_PKI(); }
};

TEST_F(TrustStore, built_in_roots_then_the_trust_file) {
  ASSERT_TRUE(archive_init());
  tls_credentials* process = tls_credentials_process();
  // The file adds one certificate, appended after the built-in roots, so the last list entry is
  // the test root.
  EXPECT_EQ(tls_credentials_load(test_pki::path("root.der").c_str()), 1u);
  size_t count = list_count(process->trust_store);
  EXPECT_GT(count, 1u) << "the built-in roots come first";
  char cn[64];
  x509_certificate* last = list_last(process->trust_store);
  ASSERT_TRUE(x509_subject_cn(last, cn, cn + sizeof cn));
  EXPECT_STREQ(cn, "QV Test Root");
  // every built-in root can anchor: it has a key identifier and may sign
  for (x509_certificate* c = process->trust_store; c; c = c->next) {
    EXPECT_TRUE(c->has_key_id);
    EXPECT_TRUE(c->key_usage & x509_key_usage_key_cert_sign);
  }
  EXPECT_FALSE(process->has_client_key) << "this build packs no client key";
  tls_credentials_clear(process);
  // Clearing empties the whole list, built-in roots included.
  EXPECT_EQ(process->trust_store, nullptr);
  EXPECT_EQ(tls_credentials_load("/nonexistent/trust.der"), 0u);
  // The missing file adds nothing, yet the list is not empty afterwards, so loading puts the
  // built-in roots back even when the file fails.
  EXPECT_GT(list_count(process->trust_store), 0u);
  tls_credentials_clear(process);
}

TEST_F(TrustStore, client_identity_needs_a_private_key_and_a_certificate) {
  std::string key = test_pki::read("client.key.der");
  // Two DER certificates back to back; the kept row expects both in the list, hence a count of 2.
  std::string certificates = test_pki::read("client.der") + test_pki::read("inter.der");
  std::string public_only = test_pki::read("client.der");
  struct {
    const char* name;
    std::string key;
    std::string certificates;
    bool kept;
    size_t count;
  } rows[] = {
      {"key and chain", key, certificates, true, 2},
      {"no certificate", key, "", false, 0},
      {"garbage key", "not a key", certificates, false, 0},
      {"a certificate is no key", public_only, certificates, false, 0},
  };
  for (auto& r : rows) {
    tls_credentials own{};
    EXPECT_EQ(tls_credentials_set_client(&own, data_of(r.key), r.key.size(), data_of(r.certificates),
                                         r.certificates.size()),
              r.kept)
        << r.name;
    // A failed row must leave both the key flag and the certificate list empty, not half set.
    EXPECT_EQ(own.has_client_key != 0, r.kept) << r.name;
    EXPECT_EQ(list_count(own.client_certificates), r.count) << r.name;
    tls_credentials_clear(&own);
  }
}

} // namespace
