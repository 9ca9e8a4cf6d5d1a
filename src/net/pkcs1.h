// PKCS #1 v1.5 paddings and the digests they carry: the block type 2 padding
// that wraps the TLS pre-master secret, the type 1 padding of signatures, and
// the signature check of certificates.
#pragma once
#include <cstddef>
#include <cstdint>

enum class digest_kind : uint8_t { sha1, sha256, sha384, sha512 };

// Largest digest (SHA-512).
constexpr size_t digest_size_max = 64;
// Largest padded block: a 4096-bit key.
constexpr size_t pkcs1_block_max = 512;

// Length of the digest in bytes (20, 32, 48, 64).
size_t digest_length(digest_kind kind);
// Digest of `length` bytes into `out` (digest_length bytes). False when the
// hash refused the input.
bool digest_compute(digest_kind kind, const void* bytes, size_t length, uint8_t* out);

// Block type 2 (encryption): 0x00 0x02, non-zero random bytes, 0x00, message,
// filling `size` bytes at `out`. False when the message leaves fewer than 8
// padding bytes.
bool pkcs1_pad_encrypt(uint8_t* out, size_t size, const uint8_t* message, size_t length);
// Block type 1 (signature): 0x00 0x01, 0xFF bytes, 0x00, the DER DigestInfo of
// `kind` and the digest, filling `size` bytes at `out`. False when it does not fit.
bool pkcs1_pad_sign(uint8_t* out, size_t size, digest_kind kind, const uint8_t* digest);
// The signature check of a decrypted block of the key's size: the block must
// be byte for byte the one pkcs1_pad_sign builds for `kind` and `digest`
// (0x00 0x01, 0xFF bytes, 0x00, DigestInfo, digest). Nothing of the block is
// parsed, so no padding byte, block type or length field is taken on trust.
bool pkcs1_check_signature(const uint8_t* block, size_t size, digest_kind kind, const uint8_t* digest);
