// TLS client handshake messages: the ClientHello, the client Certificate and
// the key exchange computed on a worker thread. Shared by the TLS connection only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

struct tls_connection;

// Handshake message types.
constexpr uint8_t tls_hello_request = 0;
constexpr uint8_t tls_client_hello_type = 1;
constexpr uint8_t tls_server_hello = 2;
constexpr uint8_t tls_certificate = 11;
constexpr uint8_t tls_certificate_request = 13;
constexpr uint8_t tls_server_hello_done = 14;
constexpr uint8_t tls_certificate_verify = 15;
constexpr uint8_t tls_client_key_exchange = 16;
constexpr uint8_t tls_finished = 20;

constexpr uint16_t tls_rsa_with_aes_128_cbc_sha = 0x002F;
constexpr size_t tls_handshake_header_size = 4;
constexpr size_t tls_verify_data_size = 12;

// Append the message's content (begin to end) to the handshake transcript.
bool tls_transcript_add(tls_connection* connection, const buffer* message);
// The client Certificate message: the client certificates in list order (none
// without a client key), with header. nullptr when out of memory.
buffer* tls_client_certificate(const tls_connection* connection);
// On a worker, without the world lock: check the server's chain, then prepare
// the ClientKeyExchange, the CertificateVerify (when a client certificate goes
// out), the keys and both Finished values. False with
// connection->key_exchange_failure set. The server's RSA key must have at least
// x509_strict_key_bits_min bits.
bool tls_key_exchange(void* connection);
