// TLS credentials: the trust store of root certificates and the optional
// client key with its certificates, loaded once at start and read-only after.
#pragma once
#include <tomcrypt.h>

#include <cstddef>
#include <cstdint>

#include "net/x509.h"

// Everything a TLS handshake needs besides the peer. After loading nothing
// changes, so handshakes on worker threads read it without a lock.
struct tls_credentials {
  x509_certificate* trust_store;          // anchors, found by subject key identifier
  rsa_key client_key;                     // valid while has_client_key
  uint8_t has_client_key;
  x509_certificate* client_certificates;  // sent in list order when a server asks
  uint8_t* extra_roots;                   // bytes of the extra trust file (package 128, type 34)
};

// The process-wide credentials the TLS client uses.
tls_credentials* tls_credentials_process();

// Load the process-wide credentials: the archive's "/tls/public_root_certs",
// then the client key "/tls/client.key" with "/tls/client.crt" when present,
// then the DER certificates of `trust_file` (nullptr or "" for none), which
// are appended to the trust store. Once at start, after archive_init, before
// any connection. Returns the number of certificates `trust_file` gave.
size_t tls_credentials_load(const char* trust_file);

// Append the consecutive DER certificates of `bytes` (which must outlive the
// credentials) to the trust store; returns how many parsed.
size_t tls_credentials_add_roots(tls_credentials* credentials, const uint8_t* bytes, size_t length);
// Replace the client identity: import the RSA private key (PKCS #1 DER) and
// parse the certificates (consecutive DER, kept in place). Without a usable
// key or certificate nothing is kept and the result is false.
bool tls_credentials_set_client(tls_credentials* credentials, const uint8_t* key, size_t key_length,
                                const uint8_t* certificates, size_t certificates_length);
// Free everything; the record is left empty.
void tls_credentials_clear(tls_credentials* credentials);
