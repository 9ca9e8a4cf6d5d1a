/*
 * Parses DER-encoded X.509 certificates into records whose element views (tbs, issuer, subject,
 * validity, key info, extensions) point into the parsed bytes, then answers questions about them:
 * the RSA public key, the subject commonName, host-name matches, validity dates and signatures. A
 * certificate keeps referring to the bytes it was parsed from, so those bytes must outlive it
 * unless x509_parse_copy made it own a copy. Certificates form lists through `next`, and chain
 * validation walks that list from the leaf, matching each authorityKeyIdentifier against a
 * trust-store subjectKeyIdentifier first and the next list entry second.
 */
#include "net/x509.h"

#include <cstring>

#include "core/clock.h"
#include "core/list.h"
#include "core/memory.h"
#include "net/pkcs1.h"

namespace {

// Tracking type for both the certificate records and the DER copies that x509_parse_copy
// allocates.
constexpr uint8_t certificate_type = 34;
// Signature size bounds in bits; strict mode raises only the lower one.
constexpr size_t signature_bits_min = 1024;
constexpr size_t signature_bits_strict_min = x509_strict_key_bits_min;
constexpr size_t signature_bits_max = 4096;
// Room for a commonName in x509_matches_host, terminator included.
constexpr size_t name_size = 256;


// The DER value inside an extension's OCTET STRING, which must be one element
// with `tag`.
bool extension_value(const der_element* value, uint8_t tag, der_element* out) {
  return der_open(out, value->content, der_content_length(value)) && out->tag == tag;
}

// One Extension SEQUENCE: OID, optional critical BOOLEAN, OCTET STRING value.
bool parse_extension(x509_certificate* c, der_element* extension) {
  der_element oid, part, inner;
  // The element after the OID is either the optional critical BOOLEAN or already the OCTET STRING
  // value.
  if (!der_next_tagged(extension, &oid, der_tag::object_identifier) || !der_next(extension, &part)) return false;
  bool critical = false;
  if (part.tag == der_tag::boolean) {
    if (!der_read_boolean(&part, &critical) || !der_next(extension, &part)) return false;
  }
  if (part.tag != der_tag::octet_string) return false;
  char name[der_oid_size];
  // OIDs are compared as dotted text. A repeated extension overwrites what an earlier one stored.
  if (!der_read_oid(&oid, name)) return false;
  if (strcmp(name, "2.5.29.14") == 0) { // subjectKeyIdentifier
    const uint8_t* id;
    size_t length;
    // A subjectKeyIdentifier of any other length makes the whole certificate fail to parse, not
    // just drop the id.
    if (!extension_value(&part, der_tag::octet_string, &inner) || !der_read_octet_string(&inner, &id, &length) ||
        length != x509_key_id_size)
      return false;
    memcpy(c->key_id, id, x509_key_id_size);
    c->has_key_id = 1;
  } else if (strcmp(name, "2.5.29.15") == 0) { // keyUsage
    const uint8_t* bits;
    size_t length;
    uint8_t unused;
    if (!extension_value(&part, der_tag::bit_string, &inner) || !der_read_bit_string(&inner, &bits, &length, &unused))
      return false;
    // Bit i counted from the most significant bit of the first byte becomes bit i of key_usage, up
    // to 32 bits. Example: first byte 0x06 sets bits 5 and 6, giving 0x60.
    c->key_usage = 0;
    for (size_t i = 0; i < 32 && i / 8 < length; i++)
      if (bits[i / 8] & (0x80 >> (i % 8))) c->key_usage |= 1u << i;
  } else if (strcmp(name, "2.5.29.17") == 0) { // subjectAltName
    // The SEQUENCE is kept unread; x509_matches_host, authority_key_id and x509_has_server_auth
    // walk these views later.
    if (!extension_value(&part, der_tag::sequence, &c->alt_names)) return false;
  } else if (strcmp(name, "2.5.29.19") == 0) { // basicConstraints: not used by these checks
  } else if (strcmp(name, "2.5.29.35") == 0) { // authorityKeyIdentifier
    if (!extension_value(&part, der_tag::sequence, &c->authority_key_id)) return false;
  } else if (strcmp(name, "2.5.29.37") == 0) { // extKeyUsage
    if (!extension_value(&part, der_tag::sequence, &c->extended_key_usage)) return false;
  } else if (critical) {
    return false; // an extension we do not understand may not be ignored
  }
  return true;
}

// The [3] wrapper holds one SEQUENCE of Extension SEQUENCEs; one malformed or rejected extension
// fails the whole certificate.
bool parse_extensions(x509_certificate* c, der_element* explicit3) {
  der_element list, extension;
  if (!der_next_tagged(explicit3, &list, der_tag::sequence)) return false;
  while (!der_at_end(&list)) {
    if (!der_next_tagged(&list, &extension, der_tag::sequence) || !parse_extension(c, &extension)) return false;
  }
  return true;
}

bool parse_tbs(x509_certificate* c) {
  der_element tbs = c->tbs, version, number, skipped;
  uint32_t value;
  // A certificate without the [0] version field fails here.
  if (!der_next_tagged(&tbs, &version, der_tag::context_0_explicit)) return false; // version 1 has none
  // Only an encoded value of 2 or more passes. 0 and 1 fail, and 0xFFFFFFFF wraps to 0 and fails
  // too. Encoded 2 is stored as version 3.
  if (!der_next(&version, &number) || !der_read_integer(&number, &value) || value + 1 <= 2) return false;
  c->version = static_cast<uint8_t>(value + 1);
  // Both are skipped unread; only the outer signatureAlgorithm later picks the digest.
  if (!der_next(&tbs, &skipped) || !der_next(&tbs, &skipped)) return false; // serialNumber, signature
  if (!der_next_tagged(&tbs, &c->issuer, der_tag::sequence) ||
      !der_next_tagged(&tbs, &c->validity, der_tag::sequence) ||
      !der_next_tagged(&tbs, &c->subject, der_tag::sequence) ||
      !der_next_tagged(&tbs, &c->public_key_info, der_tag::sequence))
    return false;
  der_element further;
  // Trailing fields other than [3] are stepped over unread.
  while (!der_at_end(&tbs)) {
    if (!der_next(&tbs, &further)) return false;
    if (further.tag == der_tag::context_3_explicit && !parse_extensions(c, &further)) return false;
  }
  return true;
}

bool parse_into(x509_certificate* c, const uint8_t* bytes, size_t length) {
  // der_length counts only this outer element, so bytes after it within `length` are not part of
  // the certificate.
  if (!der_open(&c->whole, bytes, length) || c->whole.tag != der_tag::sequence) return false;
  c->der = bytes;
  c->der_length = der_total_length(&c->whole);
  // The walk runs on a copy so c->whole keeps pointing at the certificate's start.
  der_element whole = c->whole;
  return der_next_tagged(&whole, &c->tbs, der_tag::sequence) &&
         der_next_tagged(&whole, &c->signature_algorithm, der_tag::sequence) &&
         der_next_tagged(&whole, &c->signature, der_tag::bit_string) && parse_tbs(c);
}

void certificate_free(x509_certificate* c) {
  tracked_free(c->owned);
  tracked_free(c);
}

// The signature algorithm's hash; false for anything but RSA with SHA-1/2.
bool signature_digest(const x509_certificate* c, digest_kind* kind) {
  der_element algorithm = c->signature_algorithm, oid;
  char name[der_oid_size];
  // Only the algorithm OID is read; any parameters after it are ignored.
  if (!der_next(&algorithm, &oid) || !der_read_oid(&oid, name)) return false;
  if (strcmp(name, "1.2.840.113549.1.1.5") == 0) *kind = digest_kind::sha1;
  else if (strcmp(name, "1.2.840.113549.1.1.11") == 0) *kind = digest_kind::sha256;
  else if (strcmp(name, "1.2.840.113549.1.1.12") == 0) *kind = digest_kind::sha384;
  else if (strcmp(name, "1.2.840.113549.1.1.13") == 0) *kind = digest_kind::sha512;
  else return false;
  return true;
}

// The [0] keyIdentifier of the authorityKeyIdentifier, 20 bytes, or nullptr.
const uint8_t* authority_key_id(const x509_certificate* c) {
  if (!der_present(&c->authority_key_id)) return nullptr;
  der_element aki = c->authority_key_id, first;
  // Rewinding makes the walk start at the first child whatever position the stored view holds.
  der_rewind(&aki);
  // An authorityKeyIdentifier carrying only issuer and serial yields nullptr, which makes chain
  // validation fail.
  if (!der_next(&aki, &first) || first.tag != der_tag::context_0 || der_content_length(&first) != x509_key_id_size)
    return nullptr;
  return first.content;
}

// An issuer must be valid (when dates count) and may sign certificates; then
// its key must verify the certificate's signature.
bool issuer_signed(const x509_certificate* issuer, const x509_certificate* c, bool strict, bool dates, int64_t now) {
  // The checks run in this order; the imported key is freed whatever the verification gives.
  if (dates && !x509_valid_at(issuer, now)) return false;
  if (!(issuer->key_usage & x509_key_usage_key_cert_sign)) return false;
  rsa_key key;
  if (!x509_public_key(issuer, &key)) return false;
  bool ok = x509_verify_signature(c, &key, strict);
  rsa_free(&key);
  return ok;
}

} // namespace

// The certificate refers to `bytes` without copying them.
x509_certificate* x509_parse(const uint8_t* bytes, size_t length) {
  auto* c = tracked_new<x509_certificate>(pkg::infra, certificate_type);
  if (!c) return nullptr;
  if (parse_into(c, bytes, length)) return c;
  certificate_free(c);
  return nullptr;
}

x509_certificate* x509_parse_copy(buffer* b) {
  der_element element;
  size_t available = buffer_remaining(b);
  // On this failure and on an allocation failure the buffer is left unmoved.
  if (!der_open(&element, b->cursor, available) || element.tag != der_tag::sequence) return nullptr;
  size_t length = der_total_length(&element);
  auto* copy = static_cast<uint8_t*>(tracked_alloc_raw(length, pkg::infra, certificate_type));
  if (!copy) return nullptr;
  memcpy(copy, b->cursor, length);
  // The buffer advances before parsing, so a copy that fails to parse is still consumed.
  buffer_advance(b, length);
  x509_certificate* c = x509_parse(copy, length);
  if (!c) {
    tracked_free(copy);
    return nullptr;
  }
  // The copy now belongs to the certificate and is freed with it.
  c->owned = copy;
  return c;
}

// Appends certificates laid end to end to the tail of *list, referring to `bytes` without copying.
// It stops at the first non-SEQUENCE, malformed or unparsable element, keeping those added before.
// Example: three certificates with the second malformed add one and return 1.
size_t x509_parse_list(const uint8_t* bytes, size_t length, x509_certificate** list) {
  x509_certificate* last = list_last(*list);
  size_t added = 0;
  size_t offset = 0;
  der_element element;
  while (offset < length && der_open(&element, bytes + offset, length - offset) &&
         element.tag == der_tag::sequence) {
    x509_certificate* c = x509_parse(bytes + offset, der_total_length(&element));
    if (!c) break;
    if (last) list_insert_after(last, c);
    else *list = c;
    last = c;
    added++;
    offset += der_total_length(&element);
  }
  return added;
}

void x509_list_free(x509_certificate** list) {
  while (x509_certificate* c = list_pop_front(list)) certificate_free(c);
}

// The algorithm must be rsaEncryption and the key BIT STRING must have no unused bits; the caller
// frees the key with rsa_free.
bool x509_public_key(const x509_certificate* c, rsa_key* key) {
  der_element info = c->public_key_info, algorithm, oid, bits_element;
  der_rewind(&info);
  if (!der_next_tagged(&info, &algorithm, der_tag::sequence) || !der_next(&algorithm, &oid) ||
      !der_oid_is(&oid, "1.2.840.113549.1.1.1") || !der_next(&info, &bits_element))
    return false;
  const uint8_t* bits;
  size_t length;
  uint8_t unused;
  if (!der_read_bit_string(&bits_element, &bits, &length, &unused) || unused != 0) return false;
  return rsa_import(bits, length, key) == CRYPT_OK;
}

bool x509_subject_cn(const x509_certificate* c, char* out, char* out_end) {
  der_element name = c->subject, rdn, pair, oid, value;
  der_rewind(&name);
  // RDNs that are not SETs and pairs without OID and value are skipped; the first commonName found
  // decides the result.
  while (der_next(&name, &rdn)) {
    if (rdn.tag != der_tag::set) continue;
    while (der_next(&rdn, &pair)) {
      if (pair.tag != der_tag::sequence || !der_next(&pair, &oid) || !der_next(&pair, &value)) continue;
      if (!der_oid_is(&oid, "2.5.4.3")) continue;
      // Only a name held whole counts: with a NUL byte inside, or cut to the
      // room, "host\0anything" would read as a name it is not.
      if (memchr(value.content, 0, der_content_length(&value)) || !der_read_text(&value, out, out_end)) return false;
      // At least one byte of room must stay spare, since a name that fills the room may have been
      // cut. With 256 bytes, 254 characters pass and 255 fail.
      return strlen(out) + 1 < static_cast<size_t>(out_end - out);
    }
  }
  return false;
}

bool x509_has_server_auth(const x509_certificate* c) {
  if (!der_present(&c->extended_key_usage)) return false;
  der_element usages = c->extended_key_usage, oid;
  der_rewind(&usages);
  while (der_next(&usages, &oid))
    if (der_oid_is(&oid, "1.3.6.1.5.5.7.3.1")) return true;
  return false;
}

bool x509_matches_host(const x509_certificate* c, const char* host) {
  // The host must contain a dot, and the wildcard suffix starts at its first dot.
  const char* suffix = strchr(host, '.');
  if (!suffix) return false;
  char cn[name_size];
  // Without a readable commonName the result is false before any alternative name is looked at.
  if (!x509_subject_cn(c, cn, cn + sizeof cn)) return false;
  if (cn[0] == '*' ? strcmp(cn + 1, suffix) == 0 : strcmp(cn, host) == 0) return true;
  if (!der_present(&c->alt_names)) return false;
  size_t suffix_length = strlen(suffix);
  size_t host_length = strlen(host);
  der_element names = c->alt_names, entry;
  der_rewind(&names);
  while (der_next(&names, &entry)) {
    if (entry.tag != der_tag::context_2) return false; // only the leading dNSName entries count
    size_t length = der_content_length(&entry);
    if (length == 0 || memchr(entry.content, 0, length)) continue; // no host holds a NUL byte
    if (entry.content[0] == '*') {
      // The length check makes the wildcard's rest equal the whole suffix, not merely begin with
      // it.
      if (length == suffix_length + 1 && memcmp(entry.content + 1, suffix, suffix_length) == 0) return true;
    } else if (length == host_length && memcmp(entry.content, host, host_length) == 0) {
      return true;
    }
  }
  return false;
}

bool x509_valid_at(const x509_certificate* c, int64_t time) {
  der_element validity = c->validity, first, second;
  der_rewind(&validity);
  int64_t not_before, not_after;
  // Both ends are inclusive.
  return der_next(&validity, &first) && der_read_time(&first, &not_before) && der_next(&validity, &second) &&
         der_read_time(&second, &not_after) && not_before <= time && time <= not_after;
}

bool x509_verify_signature(const x509_certificate* c, rsa_key* issuer_key, bool strict) {
  digest_kind kind;
  if (!signature_digest(c, &kind) || (strict && kind == digest_kind::sha1)) return false;
  const uint8_t* signature;
  size_t length;
  uint8_t unused;
  if (!der_read_bit_string(&c->signature, &signature, &length, &unused)) return false;
  // Example: 256 bytes with no unused bits give 2048 bits.
  size_t bits = length * 8 - unused;
  if (bits < (strict ? signature_bits_strict_min : signature_bits_min) || bits > signature_bits_max) return false;
  // A signature is exactly as long as the issuer's modulus; the block it
  // opens to is then compared whole, leading zero included.
  if (length != static_cast<size_t>(rsa_get_size(issuer_key))) return false;
  // The bits bound keeps length at most 512 bytes, the size of block: 513 bytes would give at
  // least 4097 bits.
  uint8_t block[signature_bits_max / 8];
  // In: the room in block. Out: the bytes the exponentiation produced.
  unsigned long out_length = length;
  if (rsa_exptmod(signature, length, block, &out_length, PK_PUBLIC, issuer_key) != CRYPT_OK) return false;
  // Example: 255 bytes out for a 256-byte signature move right by one and the first byte becomes
  // zero.
  if (out_length < length) { // right-align the result in the signature's length
    memmove(block + (length - out_length), block, out_length);
    memset(block, 0, length - out_length);
  }
  uint8_t hash[digest_size_max];
  // The digest covers the whole DER tbsCertificate, its tag and length included.
  if (!digest_compute(kind, c->tbs.start, der_total_length(&c->tbs), hash)) return false;
  return pkcs1_check_signature(block, length, kind, hash);
}

bool x509_validate_chain_at(const x509_certificate* list, const x509_certificate* trust_store, bool strict,
                            int64_t now) {
  // Dates are checked only when `now` lies after x509_clock_set_after; otherwise every validity
  // check is skipped, intermediates' and anchors' included.
  bool dates = now > x509_clock_set_after;
  const x509_certificate* current = list;
  if (!current || (dates && !x509_valid_at(current, now))) return false;
  for (;;) {
    const uint8_t* wanted = authority_key_id(current);
    // Every certificate on the walk needs an authorityKeyIdentifier; a list that ends without
    // reaching an anchor fails.
    if (!wanted) return false;
    for (const x509_certificate* anchor = trust_store; anchor; anchor = anchor->next) {
      // the anchor's own signature is never checked: it is trusted as it is
      if (anchor->has_key_id && memcmp(anchor->key_id, wanted, x509_key_id_size) == 0)
        return issuer_signed(anchor, current, strict, dates, now);
    }
    const x509_certificate* issuer = current->next;
    // Only the immediately following list entry can be the issuer; issuers out of order fail.
    if (!issuer || !issuer->has_key_id || memcmp(issuer->key_id, wanted, x509_key_id_size) != 0) return false;
    if (!issuer_signed(issuer, current, strict, dates, now)) return false;
    current = issuer;
  }
}

bool x509_validate_chain(const x509_certificate* list, const x509_certificate* trust_store, bool strict) {
  // Validates against the current wall time.
  return x509_validate_chain_at(list, trust_store, strict, wall_time());
}
