/*
 * Keeps one process-wide credentials record and fills it with roots from the archive, an optional
 * client RSA key with its certificates, and an optional trust file read into tracked memory. The
 * trust file's bytes stay in extra_roots until the record is cleared, since certificates parsed
 * from them keep referring to them.
 */
#include "net/trust_store.h"

#include <sys/stat.h>

#include <cstring>

#include "core/archive.h"
#include "core/file.h"
#include "core/memory.h"

namespace {

constexpr uint8_t certificate_type = 34;
// A trust file is a handful of roots; anything far larger is not one.
constexpr size_t trust_file_max = 4 << 20;

tls_credentials process_credentials;

void client_clear(tls_credentials* credentials) {
  // The key is freed only while flagged, and the flag is reset, so repeated clears free it once.
  if (credentials->has_client_key) rsa_free(&credentials->client_key);
  credentials->has_client_key = 0;
  x509_list_free(&credentials->client_certificates);
}

// The whole file in a tracked block, or nullptr.
uint8_t* read_whole(const char* path, size_t* length) {
  struct stat info;
  // Refuses anything that is not a regular file, is empty, or exceeds 4 << 20 = 4194304 bytes.
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<uint64_t>(info.st_size) > trust_file_max)
    return nullptr;
  open_file* file = file_open_read(path);
  if (!file) return nullptr;
  size_t size = static_cast<size_t>(info.st_size);
  auto* bytes = static_cast<uint8_t*>(tracked_alloc_raw(size, pkg::infra, certificate_type));
  // A short read counts as failure and frees the block.
  bool ok = bytes && file_read(file, bytes, size) == size;
  file_close(file);
  if (!ok) {
    tracked_free(bytes);
    return nullptr;
  }
  *length = size;
  return bytes;
}

} // namespace

tls_credentials* tls_credentials_process() { return &process_credentials; }

size_t tls_credentials_add_roots(tls_credentials* credentials, const uint8_t* bytes, size_t length) {
  return x509_parse_list(bytes, length, &credentials->trust_store);
}

bool tls_credentials_set_client(tls_credentials* credentials, const uint8_t* key, size_t key_length,
                                const uint8_t* certificates, size_t certificates_length) {
  // Cleared first, so a failed call leaves neither the old identity nor a partial new one.
  client_clear(credentials);
  if (rsa_import(key, static_cast<unsigned long>(key_length), &credentials->client_key) != CRYPT_OK) return false;
  // A key without its private part cannot sign the CertificateVerify and is refused.
  if (credentials->client_key.type != PK_PRIVATE) {
    rsa_free(&credentials->client_key);
    return false;
  }
  credentials->has_client_key = 1;
  if (x509_parse_list(certificates, certificates_length, &credentials->client_certificates) == 0) {
    client_clear(credentials); // a key without a certificate cannot be presented
    return false;
  }
  return true;
}

void tls_credentials_clear(tls_credentials* credentials) {
  client_clear(credentials);
  x509_list_free(&credentials->trust_store);
  tracked_free(credentials->extra_roots);
  credentials->extra_roots = nullptr;
}

size_t tls_credentials_load(const char* trust_file) {
  tls_credentials* credentials = &process_credentials;
  size_t size = 0;
  if (const uint8_t* roots = archive_read("/tls/public_root_certs", "", &size))
    tls_credentials_add_roots(credentials, roots, size);
  size_t key_size = 0, certificates_size = 0;
  const uint8_t* key = archive_read("/tls/client.key", "", &key_size);
  if (key) {
    const uint8_t* certificates = archive_read("/tls/client.crt", "", &certificates_size);
    // Without a certificate file the length is 0, no certificate parses and the key is dropped
    // again.
    tls_credentials_set_client(credentials, key, key_size, certificates, certificates ? certificates_size : 0);
  }
  // A set extra_roots means a trust file was already loaded, so a repeat call adds nothing and
  // returns 0.
  if (!trust_file || !trust_file[0] || credentials->extra_roots) return 0;
  credentials->extra_roots = read_whole(trust_file, &size);
  if (!credentials->extra_roots) return 0;
  return tls_credentials_add_roots(credentials, credentials->extra_roots, size);
}
