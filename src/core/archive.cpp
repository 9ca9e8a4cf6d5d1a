#include "core/archive.h"

#include <tomcrypt.h>

#include <cstring>

#include "core/memory.h"

// The image the build's packer generated (see cmake/archive.cmake).
extern const uint8_t archive_image[];
extern const size_t archive_image_size;

namespace {

constexpr uint8_t type_copy = 78;  // the deciphered archive
constexpr uint8_t type_view = 2;   // a view handed out by archive_open
constexpr size_t block_size = 512;
constexpr size_t name_field = 100;
constexpr size_t size_offset = 124;
constexpr size_t size_field = 12;

uint8_t* archive_copy = nullptr;  // tracked block, or nullptr while empty
size_t archive_length = 0;

void archive_clear() {
  tracked_free(archive_copy);
  archive_copy = nullptr;
  archive_length = 0;
}

// CBC decryption in place: each block is deciphered and XORed with the cipher
// text before it (the initial vector for the first).
bool cbc_decrypt_in_place(uint8_t* data, size_t length, const uint8_t* key, const uint8_t* iv) {
  symmetric_key schedule;
  if (aes_setup(key, 16, 0, &schedule) != CRYPT_OK) return false;
  uint8_t previous[16], cipher[16], plain[16];
  memcpy(previous, iv, 16);
  for (size_t at = 0; at < length; at += 16) {
    memcpy(cipher, data + at, 16);
    if (aes_ecb_decrypt(cipher, plain, &schedule) != CRYPT_OK) return false;
    for (int i = 0; i < 16; i++) data[at + i] = plain[i] ^ previous[i];
    memcpy(previous, cipher, 16);
  }
  aes_done(&schedule);
  return true;
}

bool digest_matches(const uint8_t* data, size_t length, const uint8_t* expected) {
  hash_state md;
  uint8_t digest[32];
  if (sha256_init(&md) != CRYPT_OK || sha256_process(&md, data, static_cast<unsigned long>(length)) != CRYPT_OK ||
      sha256_done(&md, digest) != CRYPT_OK)
    return false;
  return memcmp(digest, expected, sizeof(digest)) == 0;
}

// The size field: octal digits, optionally after spaces, ended by a zero, a
// space or the end of the field. False for anything else (a corrupt header).
bool header_size(const uint8_t* header, uint64_t* size) {
  const uint8_t* p = header + size_offset;
  const uint8_t* end = p + size_field;
  while (p < end && *p == ' ') p++;
  uint64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '7'; p++) value = (value << 3) | static_cast<uint64_t>(*p - '0');
  if (p < end && *p != 0 && *p != ' ') return false;
  *size = value;  // 12 octal digits are at most 36 bits: no overflow
  return true;
}

// Forms the member name from base and path into `name`; false when the
// combination does not start with '/', is 100 characters or more, or names
// nothing (an empty name would match the zero blocks that end the archive).
bool member_name(const char* path, const char* base, char name[name_field]) {
  if (!path) return false;
  if (!base) base = "";
  size_t base_length = strlen(base);
  size_t path_length = strlen(path);
  if (base_length + path_length >= name_field) return false;
  char combined[name_field];
  memcpy(combined, base, base_length);
  memcpy(combined + base_length, path, path_length + 1);
  if (combined[0] != '/' || combined[1] == 0) return false;
  memcpy(name, combined + 1, base_length + path_length);  // with the terminating zero
  return true;
}

// Walks the members from the start. The walk stops, finding nothing, at the
// end of the data or at a header whose size is unreadable or runs past the end.
const uint8_t* member_find(const char* name, size_t* size) {
  size_t name_length = strlen(name);
  size_t at = 0;
  while (archive_length - at >= block_size) {
    const uint8_t* header = archive_copy + at;
    uint64_t member_size;
    if (!header_size(header, &member_size)) break;
    size_t data_start = at + block_size;
    if (member_size > archive_length - data_start) break;
    if (memcmp(header, name, name_length) == 0 && header[name_length] == 0) {
      *size = static_cast<size_t>(member_size);
      return header + block_size;
    }
    size_t padded = (static_cast<size_t>(member_size) + block_size - 1) / block_size * block_size;
    if (padded > archive_length - data_start) break;  // the last member's padding is cut off
    at = data_start + padded;
  }
  return nullptr;
}

}  // namespace

bool archive_load(const uint8_t* image, size_t size) {
  archive_clear();
  if (!image || size <= archive_image_head || (size - archive_image_head) % 16 != 0) return false;
  size_t length = size - archive_image_head;
  auto* copy = static_cast<uint8_t*>(tracked_alloc_raw(length, pkg::infra, type_copy));
  if (!copy) return false;
  memcpy(copy, image + archive_image_head, length);
  // The digest catches a damaged image or a key that does not belong to it,
  // which CBC alone would turn into garbage headers without complaint.
  if (!cbc_decrypt_in_place(copy, length, image, image + 16) || !digest_matches(copy, length, image + 32)) {
    tracked_free(copy);
    return false;
  }
  archive_copy = copy;
  archive_length = length;
  return true;
}

bool archive_init() { return archive_load(archive_image, archive_image_size); }

const uint8_t* archive_read(const char* path, const char* base, size_t* size) {
  *size = 0;
  char name[name_field];
  if (!archive_copy || !member_name(path, base, name)) return nullptr;
  return member_find(name, size);
}

byte_view* archive_open(const char* path, const char* base) {
  size_t size;
  const uint8_t* data = archive_read(path, base, &size);
  if (!data) return nullptr;
  auto* view = static_cast<byte_view*>(tracked_alloc(sizeof(byte_view), pkg::infra, type_view));
  if (!view) return nullptr;
  *view = view_of(data, size);
  return view;
}
