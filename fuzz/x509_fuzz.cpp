// Fuzz target for the DER reader and the certificate parser and checks: any
// bytes, parsed as one certificate and as a list, every element walked with
// every reader, and every check run on whatever parsed.
//
// Checked beyond the sanitizers: texts stay inside their buffers, a chain is
// never valid against an empty trust store, and every tracked block is given back.
#include <tomcrypt.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/memory.h"
#include "net/der.h"
#include "net/x509.h"

__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Every reader on every element, depth first, to a bounded depth.
void walk(der_element* parent, int depth) {
  der_element child;
  while (der_next(parent, &child)) {
    bool flag;
    uint32_t value;
    const uint8_t* bytes;
    size_t length;
    uint8_t unused;
    int64_t time;
    char text[64];
    char oid[der_oid_size];
    der_read_boolean(&child, &flag);
    der_read_integer(&child, &value);
    if (der_read_bit_string(&child, &bytes, &length, &unused)) check(bytes + length == child.end);
    der_read_octet_string(&child, &bytes, &length);
    if (der_read_text(&child, text, text + sizeof text)) check(strlen(text) < sizeof text);
    der_read_time(&child, &time);
    if (der_read_oid(&child, oid)) check(strlen(oid) < der_oid_size);
    if (depth < 12 && (child.tag & 0x20)) walk(&child, depth + 1);
  }
}

void checks(x509_certificate* c, x509_certificate* list) {
  char cn[256];
  if (x509_subject_cn(c, cn, cn + sizeof cn)) check(strlen(cn) < sizeof cn);
  x509_has_server_auth(c);
  for (const char* host : {"server.example.test", "api.example.test", "nodot", ".", "a."}) x509_matches_host(c, host);
  x509_valid_at(c, 1893456000);
  rsa_key key;
  if (x509_public_key(c, &key)) {
    x509_verify_signature(c, &key, false);
    x509_verify_signature(c, &key, true);
    rsa_free(&key);
  }
  check(!x509_validate_chain_at(list, nullptr, true, 1893456000));
  x509_validate_chain_at(list, list, true, 1893456000);
  x509_validate_chain_at(list, list->next, false, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ltc_mp = ltm_desc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t blocks = memory_block_count();
  der_element whole;
  if (der_open(&whole, data, size)) walk(&whole, 0);

  x509_certificate* one = x509_parse(data, size);
  x509_certificate* list = nullptr;
  x509_parse_list(data, size, &list);
  if (one) {
    checks(one, list ? list : one);
    x509_list_free(&one);
  }
  for (x509_certificate* c = list; c; c = c->next) checks(c, list);
  x509_list_free(&list);
  check(memory_block_count() == blocks);
  return 0;
}
