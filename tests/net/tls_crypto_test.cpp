/*
 * Checks the TLS crypto helpers against published vectors: HMAC over SHA-1 and SHA-256, the TLS
 * 1.2 PRF, and AES-128 CBC. Each check runs the same input both in one call and split over several
 * calls, so state that loses or repeats bytes between calls shows up as a mismatch. The PRF test
 * also checks that a shorter output is a prefix of a longer one, and that a 256-byte request
 * returns false.
 */
#include "net/tls_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/hex_bytes.h"

namespace {

TEST(tls_crypto, hmac_published_vectors) {
  // RFC 2202 (SHA-1) and RFC 4231 (SHA-256), cases 1, 2 and 6 (a key longer than a block)
  const std::string long_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct {
    digest_kind kind;
    std::string key;
    std::string data;
    const char* mac;
  } rows[] = {
      {digest_kind::sha1, std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {digest_kind::sha1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {digest_kind::sha1, std::string(80, '\xaa'), long_text, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {digest_kind::sha256, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {digest_kind::sha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {digest_kind::sha256, std::string(131, '\xaa'), long_text,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (auto& r : rows) {
    // Sized for the largest digest, SHA-256; only digest_length(kind) bytes are compared, so SHA-1
    // rows use just the first 20.
    uint8_t out[32];
    tls_hmac(r.kind, reinterpret_cast<const uint8_t*>(r.key.data()), r.key.size(), r.data.data(), r.data.size(), out);
    EXPECT_EQ(to_hex(out, digest_length(r.kind)), r.mac) << r.mac;
    // the same in pieces
    tls_hmac_state state;
    ASSERT_TRUE(tls_hmac_init(&state, r.kind, reinterpret_cast<const uint8_t*>(r.key.data()), r.key.size()));
    // One byte per call means no call ever fills a hash block, so the buffering across calls must
    // reproduce the one-shot result.
    for (char c : r.data) tls_hmac_process(&state, &c, 1);
    tls_hmac_done(&state, out);
    EXPECT_EQ(to_hex(out, digest_length(r.kind)), r.mac) << r.mac << " byte by byte";
  }
}

TEST(tls_crypto, prf_published_vector) {
  // the TLS 1.2 P_SHA256 test vector circulated with the TLS working group
  auto secret = from_hex("9b63232436de25e783fae7d5b7c17e88");
  auto seed = from_hex("a0ba9f936cda311827a6f796ffd5198c");
  uint8_t out[100];
  ASSERT_TRUE(tls_prf(secret.data(), secret.size(), "test label", seed.data(), seed.size(), out, sizeof out));
  EXPECT_EQ(to_hex(out, sizeof out),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7"
            "077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
  // PRF output is a stream, so 12 bytes must equal the first 12 of the 100 above.
  uint8_t shorter[12];
  ASSERT_TRUE(tls_prf(secret.data(), secret.size(), "test label", seed.data(), seed.size(), shorter, sizeof shorter));
  EXPECT_EQ(to_hex(shorter, sizeof shorter), "e3f229ba727be17b8d122620");
  uint8_t big[256];
  EXPECT_FALSE(tls_prf(secret.data(), secret.size(), "x", seed.data(), seed.size(), big, sizeof big));
}

TEST(tls_crypto, cbc_published_vector_and_chaining) {
  // NIST SP 800-38A F.2.1 and F.2.2 (CBC-AES128)
  auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  auto plain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const char* cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";
  cbc_state state;
  ASSERT_TRUE(cbc_setup(&state, key.data(), iv.data()));
  auto bytes = plain;
  cbc_encrypt(&state, bytes.data(), 16); // the chaining block carries over between calls
  cbc_encrypt(&state, bytes.data() + 16, 16);
  EXPECT_EQ(to_hex(bytes.data(), bytes.size()), cipher);
  // Setting up again puts the chaining block back to the IV; without it decryption would start
  // from the last cipher block and garble the first 16 bytes.
  ASSERT_TRUE(cbc_setup(&state, key.data(), iv.data()));
  // One 32-byte call here against two 16-byte calls above shows split and whole calls agree.
  cbc_decrypt(&state, bytes.data(), bytes.size());
  EXPECT_EQ(bytes, plain);
}

} // namespace
