// Built-in file archive: the website and the TLS trust files ride inside the
// executable as one enciphered ustar image, deciphered once at start and read in place.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

// Image layout (written by the build's packer): AES-128 key (16 bytes), CBC
// initial vector (16), SHA-256 of the plain archive (32), then the archive
// enciphered in CBC mode, a whole number of 16-byte blocks.
constexpr size_t archive_image_head = 64;

// Member names are relative paths without a leading '/'; a ustar header holds
// 100 bytes of name, and a lookup adds the '/' and must stay below 100.
constexpr size_t archive_name_max = 98;

// Decipher the built-in image into one tracked block (package 128, type 78)
// that lives until the process ends. Called first in system_init, before any
// other thread runs. False when the copy cannot be allocated or the image does
// not decipher to the archive it was made from; the archive is then empty and
// every lookup finds nothing.
[[nodiscard]] bool archive_init();

// As archive_init for an image of the layout above held by the caller (the
// caller keeps ownership). Replaces the current archive, which is released;
// on failure the archive is empty. Not safe while other threads read members.
bool archive_load(const uint8_t* image, size_t size);

// Member named by `base` followed by `path` (base may be null or empty), where
// the combination must start with '/', which is dropped, and be shorter than
// 100 characters. Returns a view over the member's data with the cursor at the
// start, as a tracked block (package 128, type 2) the caller releases with
// tracked_free; the data stays owned by the archive. nullptr when not found or
// out of memory. Any thread once archive_init has run.
byte_view* archive_open(const char* path, const char* base);

// The same lookup without an allocation: pointer to the member's data (owned
// by the archive, valid for the life of the process) and its length in *size,
// or nullptr when not found (*size is then 0).
const uint8_t* archive_read(const char* path, const char* base, size_t* size);
