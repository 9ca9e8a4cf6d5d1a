// Build-time packer of the built-in file archive: collects the website and the
// TLS trust files into one ustar archive, enciphers it and writes the image.
//
// Usage:
//   archive_pack [--roots PEM] [--client-key DER --client-cert DER]
//                [--tree PREFIX DIR]... [--file NAME PATH]...
//                (--output-source FILE | --output-image FILE)...
//
// --roots        a PEM bundle of root certificates; the ones the engine's X.509
//                code can use as trust anchors become tls/public_root_certs, as
//                consecutive DER certificates
// --client-key   the TLS client key (DER) as tls/client.key, with
// --client-cert  its certificate chain (consecutive DER) as tls/client.crt
// --tree         every regular file below DIR as PREFIX/<relative path>, in name
//                order, leaving out hidden files and names ending in '~'; a
//                file whose first line is "#!ssi" is compiled (below)
// --file         one file, stored unchanged under NAME
// --output-image  the image as a binary file (for tests)
// --output-source the image as a C++ array `archive_image` for the executable
//
// Image layout: key (16 bytes), initial vector (16), SHA-256 of the plain
// archive (32), then the archive enciphered with AES-128 in CBC mode. Key and
// vector are derived from the content, so the same input builds the same image.
//
// SSI sources: after the first line "#!ssi" the text is literal except for
// markers "<!--#ssi N-->" (N a code 0 to 52), each replaced by the code byte N.
// The stored form is "#!ssi\n", then literal blocks (0xFF, 16-bit big-endian
// length, bytes) and code bytes.

#include <dirent.h>
#include <sys/stat.h>

#include <tomcrypt.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t name_limit = 98;  // lookups form "/" + name and must stay below 100
constexpr int ssi_code_count = 53;

[[noreturn]] void fail(const char* format, const char* detail = "") {
  fprintf(stderr, "archive_pack: ");
  fprintf(stderr, format, detail);
  fprintf(stderr, "\n");
  exit(1);
}

bool read_file(const std::string& path, bytes& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  uint8_t block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), f)) > 0) out.insert(out.end(), block, block + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  // Write beside the target and rename, so an interrupted build never leaves a
  // half-written output that looks up to date.
  std::string temporary = path + ".tmp";
  FILE* f = fopen(temporary.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  ok = (fclose(f) == 0) && ok;
  if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) remove(temporary.c_str());
  return ok;
}

// ---------------------------------------------------------------- PEM

int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes base64 text, skipping white space; false on any other character or
// a bad length.
bool base64_decode(const char* text, size_t length, bytes& out) {
  uint32_t accumulator = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < length; i++) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding++;
      continue;
    }
    int v = base64_value(c);
    if (v < 0 || padding) return false;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(accumulator >> bits));
    }
  }
  return padding <= 2 && bits < 6;
}

// Every CERTIFICATE block of a PEM text, decoded, in file order.
bool pem_certificates(const bytes& pem, std::vector<bytes>& out) {
  static const char begin_line[] = "-----BEGIN CERTIFICATE-----";
  static const char end_line[] = "-----END CERTIFICATE-----";
  std::string text(pem.begin(), pem.end());
  size_t at = 0;
  while ((at = text.find(begin_line, at)) != std::string::npos) {
    size_t start = at + sizeof(begin_line) - 1;
    size_t stop = text.find(end_line, start);
    if (stop == std::string::npos) return false;
    bytes der;
    if (!base64_decode(text.data() + start, stop - start, der)) return false;
    out.push_back(std::move(der));
    at = stop + sizeof(end_line) - 1;
  }
  return true;
}

// ---------------------------------------------------------------- DER

// One DER element: tag, content [begin, end).
struct element {
  uint8_t tag = 0;
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  size_t size() const { return static_cast<size_t>(end - begin); }
};

// Reads the element at *cursor that must fit before `limit`, with the length
// rules the engine's reader applies (short form, or 1 to 4 length bytes).
bool der_next(const uint8_t** cursor, const uint8_t* limit, element& e) {
  const uint8_t* p = *cursor;
  if (limit - p < 2) return false;
  e.tag = *p++;
  size_t length = *p++;
  if (length >= 0x80) {
    size_t count = length & 0x7F;
    if (count < 1 || count > 4 || static_cast<size_t>(limit - p) < count) return false;
    length = 0;
    for (size_t i = 0; i < count; i++) length = (length << 8) | *p++;
  }
  if (static_cast<size_t>(limit - p) < length) return false;
  e.begin = p;
  e.end = p + length;
  *cursor = e.end;
  return true;
}

bool der_child(const uint8_t** cursor, const element& parent, uint8_t tag, element& e) {
  return der_next(cursor, parent.end, e) && e.tag == tag;
}

// Dotted text of an OBJECT IDENTIFIER's content.
std::string oid_text(const element& e) {
  std::string out;
  if (e.size() == 0) return out;
  char part[24];
  snprintf(part, sizeof(part), "%u.%u", e.begin[0] / 40, e.begin[0] % 40);
  out = part;
  uint64_t value = 0;
  for (const uint8_t* p = e.begin + 1; p < e.end; p++) {
    value = (value << 7) | (*p & 0x7F);
    if (!(*p & 0x80)) {
      snprintf(part, sizeof(part), ".%llu", static_cast<unsigned long long>(value));
      out += part;
      value = 0;
    }
  }
  return out;
}

// What the packer learns about a root certificate.
struct root_facts {
  bool parses = false;           // the engine's certificate parser accepts it
  bool key_identifier = false;   // 20-byte subject key identifier
  bool cert_sign = false;        // keyUsage with keyCertSign
  bool utc_validity = false;     // both dates in UTCTime
  size_t modulus_bits = 0;       // RSA modulus size, 0 when not RSA
  bytes key_id;                  // the subject key identifier
  int64_t not_after = 0;         // end of validity, seconds since 1970
};

// UTCTime YYMMDDHHMMSS... as seconds since 1970, -1 when malformed.
int64_t utc_time(const element& e) {
  if (e.size() < 12) return -1;
  int field[6];
  for (int i = 0; i < 6; i++) {
    uint8_t hi = e.begin[2 * i], lo = e.begin[2 * i + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return -1;
    field[i] = (hi - '0') * 10 + (lo - '0');
  }
  struct tm t = {};
  t.tm_year = (field[0] < 50 ? 2000 : 1900) + field[0] - 1900;
  t.tm_mon = field[1] - 1;
  t.tm_mday = field[2];
  t.tm_hour = field[3];
  t.tm_min = field[4];
  t.tm_sec = field[5];
  return static_cast<int64_t>(timegm(&t));
}

// RSA modulus bit count of a subjectPublicKeyInfo, 0 when it is not RSA.
size_t rsa_modulus_bits(const element& spki) {
  const uint8_t* c = spki.begin;
  element algorithm, oid, key;
  if (!der_child(&c, spki, 0x30, algorithm)) return 0;
  const uint8_t* a = algorithm.begin;
  if (!der_child(&a, algorithm, 0x06, oid) || oid_text(oid) != "1.2.840.113549.1.1.1") return 0;
  if (!der_child(&c, spki, 0x03, key) || key.size() < 2 || key.begin[0] != 0) return 0;
  element inner{0, key.begin + 1, key.end}, sequence, modulus;
  const uint8_t* k = inner.begin;
  if (!der_child(&k, inner, 0x30, sequence)) return 0;
  const uint8_t* s = sequence.begin;
  if (!der_child(&s, sequence, 0x02, modulus)) return 0;
  const uint8_t* m = modulus.begin;
  while (m < modulus.end && *m == 0) m++;
  if (m == modulus.end) return 0;
  size_t bits = static_cast<size_t>(modulus.end - m) * 8;
  for (uint8_t top = *m; !(top & 0x80); top <<= 1) bits--;
  return bits;
}

// Applies the extension rules of the engine's parser; false rejects the
// certificate.
bool check_extensions(const element& list, root_facts& facts) {
  const uint8_t* c = list.begin;
  while (c < list.end) {
    element extension, oid, value;
    if (!der_child(&c, list, 0x30, extension)) return false;
    const uint8_t* x = extension.begin;
    if (!der_child(&x, extension, 0x06, oid)) return false;
    bool critical = false;
    element next;
    if (!der_next(&x, extension.end, next)) return false;
    if (next.tag == 0x01) {
      if (next.size() != 1) return false;
      critical = next.begin[0] != 0;
      if (!der_next(&x, extension.end, next)) return false;
    }
    if (next.tag != 0x04 || next.size() < 1) return false;
    value = next;
    std::string name = oid_text(oid);
    const uint8_t* v = value.begin;
    element inner;
    if (name == "2.5.29.14") {
      if (!der_child(&v, value, 0x04, inner) || inner.size() != 20) return false;
      facts.key_identifier = true;
      facts.key_id.assign(inner.begin, inner.end);
    } else if (name == "2.5.29.15") {
      if (!der_child(&v, value, 0x03, inner) || inner.size() < 2 || inner.begin[0] > 7) return false;
      facts.cert_sign = (inner.begin[1] & 0x04) != 0;  // bit 5 from the most significant
    } else if (name == "2.5.29.17" || name == "2.5.29.35" || name == "2.5.29.37") {
      if (!der_child(&v, value, 0x30, inner)) return false;
    } else if (name == "2.5.29.19") {
      // ignored whatever it holds
    } else if (critical) {
      return false;
    }
  }
  return true;
}

root_facts inspect_root(const bytes& der) {
  root_facts facts;
  const uint8_t* c = der.data();
  element certificate, tbs, version_wrap, version, skip, issuer, validity, subject, spki;
  if (!der_next(&c, der.data() + der.size(), certificate) || certificate.tag != 0x30) return facts;
  if (c != der.data() + der.size()) return facts;  // the store is read as back-to-back certificates
  const uint8_t* t = certificate.begin;
  if (!der_child(&t, certificate, 0x30, tbs)) return facts;
  element algorithm, signature;
  if (!der_child(&t, certificate, 0x30, algorithm) || !der_child(&t, certificate, 0x03, signature)) return facts;
  if (signature.size() < 2 || signature.begin[0] > 7) return facts;
  const uint8_t* f = tbs.begin;
  if (!der_child(&f, tbs, 0xA0, version_wrap)) return facts;
  const uint8_t* vw = version_wrap.begin;
  if (!der_child(&vw, version_wrap, 0x02, version) || version.size() < 1 || version.size() > 4) return facts;
  uint32_t number = 0;
  for (const uint8_t* p = version.begin; p < version.end; p++) number = (number << 8) | *p;
  if (number + 1 <= 2) return facts;
  if (!der_next(&f, tbs.end, skip) || !der_next(&f, tbs.end, skip)) return facts;  // serial, signature
  if (!der_child(&f, tbs, 0x30, issuer) || !der_child(&f, tbs, 0x30, validity) ||
      !der_child(&f, tbs, 0x30, subject) || !der_child(&f, tbs, 0x30, spki))
    return facts;
  while (f < tbs.end) {
    element more;
    if (!der_next(&f, tbs.end, more)) return facts;
    if (more.tag != 0xA3) continue;
    const uint8_t* m = more.begin;
    element list;
    if (!der_child(&m, more, 0x30, list) || !check_extensions(list, facts)) return facts;
  }
  const uint8_t* d = validity.begin;
  element not_before, not_after;
  facts.utc_validity = der_next(&d, validity.end, not_before) && der_next(&d, validity.end, not_after) &&
                       not_before.tag == 0x17 && not_after.tag == 0x17 && utc_time(not_after) > 0;
  if (facts.utc_validity) facts.not_after = utc_time(not_after);
  facts.modulus_bits = rsa_modulus_bits(spki);
  facts.parses = true;
  return facts;
}

// A root is kept when the engine can anchor a strict chain on it: it parses,
// carries a 20-byte key identifier and keyCertSign, has dates the engine reads
// and has not expired by `now`, and holds an RSA key of 2048 to 4096 bits.
bool root_usable(const root_facts& f, int64_t now) {
  return f.parses && f.key_identifier && f.cert_sign && f.utc_validity && f.not_after >= now &&
         f.modulus_bits >= 2048 && f.modulus_bits <= 4096;
}

// The build's notion of now: SOURCE_DATE_EPOCH when set (reproducible
// builds), otherwise the clock.
int64_t build_time() {
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch && *epoch) return strtoll(epoch, nullptr, 10);
  return static_cast<int64_t>(time(nullptr));
}

// ---------------------------------------------------------------- SSI

void put_literal(bytes& out, const char* text, size_t length) {
  while (length > 0) {
    size_t piece = std::min<size_t>(length, 65535);
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(piece >> 8));
    out.push_back(static_cast<uint8_t>(piece));
    out.insert(out.end(), text, text + piece);
    text += piece;
    length -= piece;
  }
}

// Compiles an SSI source (its "#!ssi" line already checked) into stored form.
bool ssi_compile(const bytes& source, const std::string& where, bytes& out) {
  static const char open[] = "<!--#ssi ";
  static const char close[] = "-->";
  std::string text(source.begin() + 6, source.end());
  out.assign({'#', '!', 's', 's', 'i', '\n'});
  size_t at = 0;
  bool skipping = false;
  for (;;) {
    size_t marker = text.find(open, at);
    put_literal(out, text.data() + at, (marker == std::string::npos ? text.size() : marker) - at);
    if (marker == std::string::npos) break;
    size_t digits = marker + sizeof(open) - 1;
    size_t end = text.find(close, digits);
    if (end == std::string::npos) fail("%s: unterminated ssi marker", where.c_str());
    std::string number = text.substr(digits, end - digits);
    if (number.empty() || number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos)
      fail("%s: ssi marker needs a code number", where.c_str());
    int code = atoi(number.c_str());
    if (code >= ssi_code_count) fail("%s: ssi code out of range", where.c_str());
    if (code == 12 || code == 13) fail("%s: ssi codes 12 and 13 are reserved", where.c_str());
    if (code == 17) skipping = true;
    if (code == 0) skipping = false;
    out.push_back(static_cast<uint8_t>(code));
    at = end + sizeof(close) - 1;
  }
  if (skipping) fail("%s: skip (code 17) without a closing code 0", where.c_str());
  return true;
}

// ---------------------------------------------------------------- ustar

struct member {
  std::string name;
  bytes data;
};

void octal_field(uint8_t* field, size_t width, uint64_t value) {
  // width - 1 digits and a terminating zero
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = 0;
}

void ustar_append(bytes& archive, const member& m) {
  uint8_t header[512] = {};
  memcpy(header, m.name.data(), m.name.size());
  octal_field(header + 100, 8, 0644);
  octal_field(header + 108, 8, 0);
  octal_field(header + 116, 8, 0);
  octal_field(header + 124, 12, m.data.size());
  octal_field(header + 136, 12, 0);  // fixed time: the same input gives the same archive
  header[156] = '0';
  memcpy(header + 257, "ustar", 6);
  memcpy(header + 263, "00", 2);
  memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (uint8_t b : header) sum += b;
  octal_field(header + 148, 7, sum);
  header[155] = ' ';
  archive.insert(archive.end(), header, header + 512);
  archive.insert(archive.end(), m.data.begin(), m.data.end());
  archive.resize((archive.size() + 511) / 512 * 512, 0);
}

// ---------------------------------------------------------------- inputs

void add_member(std::vector<member>& members, std::string name, bytes data) {
  if (name.empty() || name.size() > name_limit)
    fail("member name too long for the archive (98 characters at most): %s", name.c_str());
  if (name[0] == '/') fail("member names are relative: %s", name.c_str());
  for (const member& m : members)
    if (m.name == name) fail("member added twice: %s", name.c_str());
  members.push_back({std::move(name), std::move(data)});
}

void collect_tree(const std::string& dir, const std::string& relative, std::vector<std::string>& files) {
  std::string path = relative.empty() ? dir : dir + "/" + relative;
  DIR* d = opendir(path.c_str());
  if (!d) fail("cannot read directory %s", path.c_str());
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    // hidden files and editor backups are never part of the site
    if (name[0] == '.' || name.back() == '~') continue;
    std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (stat((dir + "/" + child).c_str(), &st) != 0) fail("cannot stat %s", child.c_str());
    if (S_ISDIR(st.st_mode)) collect_tree(dir, child, files);
    else if (S_ISREG(st.st_mode)) files.push_back(child);
  }
  closedir(d);
}

void add_tree(std::vector<member>& members, const std::string& prefix, const std::string& dir) {
  std::vector<std::string> files;
  collect_tree(dir, "", files);
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    bytes data;
    std::string path = dir + "/" + file;
    if (!read_file(path, data)) fail("cannot read %s", path.c_str());
    if (data.size() >= 6 && memcmp(data.data(), "#!ssi\n", 6) == 0) {
      bytes compiled;
      ssi_compile(data, path, compiled);
      data.swap(compiled);
    }
    add_member(members, prefix.empty() ? file : prefix + "/" + file, std::move(data));
  }
}

void add_roots(std::vector<member>& members, const std::string& pem_path) {
  bytes pem;
  if (!read_file(pem_path, pem)) fail("cannot read %s", pem_path.c_str());
  std::vector<bytes> certificates;
  if (!pem_certificates(pem, certificates)) fail("malformed PEM in %s", pem_path.c_str());
  // The engine takes the first root whose key identifier matches, so of roots
  // that share one (a root re-issued on the same key) only the one valid the
  // longest is kept, in the place of the first.
  int64_t now = build_time();
  std::vector<root_facts> facts;
  std::vector<size_t> chosen;
  for (size_t i = 0; i < certificates.size(); i++) {
    facts.push_back(inspect_root(certificates[i]));
    if (!root_usable(facts[i], now)) continue;
    auto same = std::find_if(chosen.begin(), chosen.end(), [&](size_t c) { return facts[c].key_id == facts[i].key_id; });
    if (same == chosen.end()) chosen.push_back(i);
    else if (facts[i].not_after > facts[*same].not_after) *same = i;
  }
  bytes store;
  for (size_t i : chosen) store.insert(store.end(), certificates[i].begin(), certificates[i].end());
  size_t kept = chosen.size();
  if (kept == 0) fail("no usable root certificate in %s", pem_path.c_str());
  printf("archive_pack: %zu of %zu root certificates kept\n", kept, certificates.size());
  add_member(members, "tls/public_root_certs", std::move(store));
}

// ---------------------------------------------------------------- image

bytes build_image(const bytes& plain) {
  if (register_cipher(&aes_desc) < 0) fail("AES is not available");
  uint8_t digest[32], seed[32];
  hash_state md;
  sha256_init(&md);
  sha256_process(&md, plain.data(), plain.size());
  sha256_done(&md, digest);
  // key and vector from the content: reproducible, and different per content
  static const uint8_t label[] = "quillvane archive key";
  sha256_init(&md);
  sha256_process(&md, label, sizeof(label) - 1);
  sha256_process(&md, digest, sizeof(digest));
  sha256_done(&md, seed);

  bytes image(64 + plain.size());
  memcpy(image.data(), seed, 32);
  memcpy(image.data() + 32, digest, 32);
  symmetric_CBC cbc;
  if (cbc_start(find_cipher("aes"), seed + 16, seed, 16, 0, &cbc) != CRYPT_OK ||
      cbc_encrypt(plain.data(), image.data() + 64, plain.size(), &cbc) != CRYPT_OK)
    fail("enciphering failed");
  cbc_done(&cbc);
  return image;
}

std::string source_text(const bytes& image) {
  std::string out =
      "// Generated by archive_pack: the built-in file archive image. Do not edit.\n"
      "#include <cstddef>\n#include <cstdint>\n\n"
      "extern const uint8_t archive_image[];\nextern const size_t archive_image_size;\n\n"
      "alignas(16) const uint8_t archive_image[] = {\n";
  char cell[8];
  for (size_t i = 0; i < image.size(); i++) {
    snprintf(cell, sizeof(cell), "%u,", image[i]);
    out += cell;
    if (i % 24 == 23) out += '\n';
  }
  out += "\n};\nconst size_t archive_image_size = sizeof(archive_image);\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<member> members;
  std::vector<std::string> sources, images;
  std::string client_key, client_cert;
  for (int i = 1; i < argc; i++) {
    std::string option = argv[i];
    auto value = [&](int n) {
      if (i + n >= argc) fail("%s needs a value", option.c_str());
    };
    if (option == "--roots") {
      value(1);
      add_roots(members, argv[++i]);
    } else if (option == "--client-key") {
      value(1);
      client_key = argv[++i];
    } else if (option == "--client-cert") {
      value(1);
      client_cert = argv[++i];
    } else if (option == "--tree") {
      value(2);
      add_tree(members, argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (option == "--file") {
      value(2);
      bytes data;
      if (!read_file(argv[i + 2], data)) fail("cannot read %s", argv[i + 2]);
      add_member(members, argv[i + 1], std::move(data));
      i += 2;
    } else if (option == "--output-source") {
      value(1);
      sources.push_back(argv[++i]);
    } else if (option == "--output-image") {
      value(1);
      images.push_back(argv[++i]);
    } else {
      fail("unknown option %s", option.c_str());
    }
  }
  if (client_key.empty() != client_cert.empty()) fail("--client-key and --client-cert go together");
  if (!client_key.empty()) {
    bytes key, cert;
    if (!read_file(client_key, key)) fail("cannot read %s", client_key.c_str());
    if (!read_file(client_cert, cert)) fail("cannot read %s", client_cert.c_str());
    add_member(members, "tls/client.key", std::move(key));
    add_member(members, "tls/client.crt", std::move(cert));
  }
  if (sources.empty() && images.empty()) fail("nothing to write: give --output-source or --output-image");

  bytes plain;
  for (const member& m : members) ustar_append(plain, m);
  plain.resize(plain.size() + 1024, 0);  // the two zero blocks that end a tar archive
  bytes image = build_image(plain);

  for (const std::string& path : images)
    if (!write_file(path, image.data(), image.size())) fail("cannot write %s", path.c_str());
  if (!sources.empty()) {
    std::string text = source_text(image);
    for (const std::string& path : sources)
      if (!write_file(path, text.data(), text.size())) fail("cannot write %s", path.c_str());
  }
  printf("archive_pack: %zu members, %zu bytes\n", members.size(), plain.size());
  return 0;
}
