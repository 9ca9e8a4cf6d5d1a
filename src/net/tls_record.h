// TLS records: the 5-byte header and the protection of TLS_RSA_WITH_AES_128_CBC_SHA
// (HMAC-SHA1 then AES-128-CBC with an explicit random first block), one
// direction at a time, so a test can stand on either side.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "net/tls_crypto.h"

// Content types.
constexpr uint8_t tls_change_cipher_spec = 20;
constexpr uint8_t tls_alert = 21;
constexpr uint8_t tls_handshake = 22;
constexpr uint8_t tls_application_data = 23;

constexpr uint16_t tls_version_12 = 0x0303;
constexpr size_t tls_record_header_size = 5;
constexpr size_t tls_plaintext_max = 16384;     // application data per record
constexpr size_t tls_record_body_max = 16432;   // the most a peer may send in one record
constexpr size_t tls_mac_size = 20;             // HMAC-SHA1

// One direction of an established connection.
struct tls_direction {
  uint8_t mac_key[tls_mac_size];
  cbc_state cbc;
  uint64_t sequence; // records protected or opened so far
};

// Keys of one direction; false when the key schedule fails.
bool tls_direction_setup(tls_direction* direction, const uint8_t* mac_key, const uint8_t* write_key,
                         const uint8_t* chain);

// Append an unprotected record (header and bytes) at the buffer's cursor.
// False when out of memory or the bytes are longer than a record holds.
bool tls_record_put_plain(buffer* out, uint8_t type, const uint8_t* bytes, size_t length);
// Append a protected record: MAC over sequence, header fields and plaintext;
// then 16 random bytes, plaintext, MAC and padding, encrypted in CBC with the
// chaining block carried on. False when out of memory or too long.
bool tls_record_put_sealed(buffer* out, tls_direction* direction, uint8_t type, const uint8_t* plaintext,
                           size_t length);
// Open a protected record body of `length` bytes in place. On true the
// plaintext is at *plaintext for *plaintext_length bytes. A bad length, bad
// padding and a bad MAC all give the same false, after the same work: the
// padding is always scanned over the most it could span, the MAC is always
// computed, and its hashing is made up to the SHA-1 compressions of a MAC over
// the whole record without padding, so every record of one length costs the
// same number of compression-function calls whatever its padding says.
bool tls_record_open(tls_direction* direction, uint8_t type, uint8_t* body, size_t length, uint8_t** plaintext,
                     size_t* plaintext_length);
