// X.509 certificates: a parser that keeps only the parts the checks need, and
// the checks of the TLS client: dates, extended key usage, host name and the
// signature chain up to the trust store. RSA and DER only.
#pragma once
#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "net/der.h"

// Key usage bits, counted from the most significant bit of the first byte.
constexpr uint32_t x509_key_usage_digital_signature = 1u << 0;
constexpr uint32_t x509_key_usage_key_cert_sign = 1u << 5;

// Times up to the end of 1999 mean the clock has not been set: no date is checked.
constexpr int64_t x509_clock_set_after = 946684799;

// The fewest key bits strict mode accepts, for signatures and for the key that
// encrypts the TLS pre-master secret alike.
constexpr size_t x509_strict_key_bits_min = 2048;

// Key identifiers are SHA-1 sized.
constexpr size_t x509_key_id_size = 20;

// One certificate (tracked, package 128, type 34). The elements point into
// the DER bytes, which are the owned copy or the caller's memory.
struct x509_certificate {
  x509_certificate* next;            // certificate lists, in presentation order
  uint8_t* owned;                    // the copy of the DER bytes (package 128, type 34), or nullptr
  const uint8_t* der;
  size_t der_length;
  der_element whole;
  der_element tbs;                   // tbsCertificate: what the signature covers
  der_element signature_algorithm;
  der_element signature;             // the BIT STRING
  der_element issuer;
  der_element subject;
  der_element validity;
  der_element public_key_info;
  der_element alt_names;             // subjectAltName SEQUENCE, or none
  uint8_t key_id[x509_key_id_size];  // subject key identifier
  uint8_t has_key_id;
  der_element authority_key_id;      // authorityKeyIdentifier SEQUENCE, or none
  der_element extended_key_usage;    // extKeyUsage SEQUENCE, or none
  uint8_t version;                   // the version field plus 1
  uint32_t key_usage;                // bit i = keyUsage bit i
};

// A certificate that stays in the caller's memory, or nullptr when the DER is
// not a certificate this parser accepts (version 3 only; unknown critical
// extensions and malformed known ones refused).
x509_certificate* x509_parse(const uint8_t* bytes, size_t length);
// Copy the next certificate out of the buffer (from its cursor) and parse the
// copy, which then belongs to the certificate. The cursor moves past the
// element when a SEQUENCE could be read. nullptr on failure.
x509_certificate* x509_parse_copy(buffer* b);
// Parse consecutive DER certificates (left in the caller's memory) and append
// each to the list; stop silently at the first element that is not a complete
// SEQUENCE or does not parse. Returns the number appended.
size_t x509_parse_list(const uint8_t* bytes, size_t length, x509_certificate** list);
// Free each certificate of the list and its owned copy; the head becomes nullptr.
void x509_list_free(x509_certificate** list);

// The RSA public key of the certificate into *key (the caller frees it with
// rsa_free). False when it is not an rsaEncryption key or does not import.
bool x509_public_key(const x509_certificate* certificate, rsa_key* key);
// The subject's commonName (2.5.4.3) into [out, out_end); false when there is
// none, or it holds a NUL byte, or it does not fit whole.
bool x509_subject_cn(const x509_certificate* certificate, char* out, char* out_end);
// True when an extKeyUsage extension is present and lists serverAuth.
bool x509_has_server_auth(const x509_certificate* certificate);
// The host-name rules: exact, case-sensitive matches of the commonName (a
// leading '*' matches the host from its first '.'), then of the leading
// dNSName entries of the subjectAltName. A host without a '.' never matches.
bool x509_matches_host(const x509_certificate* certificate, const char* host);
// notBefore <= time <= notAfter, both UTCTime.
bool x509_valid_at(const x509_certificate* certificate, int64_t time);
// Check the certificate's RSA PKCS #1 v1.5 signature with the issuer's key.
// Strict mode refuses SHA-1 and signatures under 2048 bits.
bool x509_verify_signature(const x509_certificate* certificate, rsa_key* issuer_key, bool strict);
// Validate the chain `list` (the server's certificate first) against the
// trust store at wall_time(): issuers are found through key identifiers only,
// in the trust store or as the next certificate presented.
bool x509_validate_chain(const x509_certificate* list, const x509_certificate* trust_store, bool strict);
// As x509_validate_chain at `now`; dates are checked only after 1999.
bool x509_validate_chain_at(const x509_certificate* list, const x509_certificate* trust_store, bool strict,
                            int64_t now);
