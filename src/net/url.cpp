// URLs: the parsed URL record with parsing against a base, text output, query
// appending and comparison, and the reading of a request's query parameters.
#include "net/url.h"

#include <cstring>

#include "core/text.h"

namespace {

struct scheme_entry {
  const char* name;
  uint32_t scheme;
  uint16_t default_port;
};

constexpr scheme_entry schemes[] = {
    {"http", URL_SCHEME_HTTP, 80},
    {"https", URL_SCHEME_HTTPS, 443},
    {"rtsp", URL_SCHEME_RTSP, 554},
    {"rtp", URL_SCHEME_RTP, 5004},
};

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

const scheme_entry* scheme_find(const char* s, size_t n) {
  for (const scheme_entry& entry : schemes) {
    if (strlen(entry.name) != n) continue;
    size_t i = 0;
    while (i < n && ascii_lower(s[i]) == entry.name[i]) i++;
    if (i == n) return &entry;
  }
  return nullptr;
}

// Copy at most size − 1 bytes and terminate.
void copy_cut(char* out, size_t size, const char* s, size_t n) {
  if (n > size - 1) n = size - 1;
  memcpy(out, s, n);
  out[n] = 0;
}

const char* find_byte(const char* s, const char* e, char c) {
  const void* hit = memchr(s, c, static_cast<size_t>(e - s));
  return static_cast<const char*>(hit);
}

// Resolve a relative reference [ref, ref_end) against the base path: its last
// segment is replaced, each leading "../" climbs one level.
bool resolve_path(char* out, const char* base_path, const char* ref, const char* ref_end) {
  size_t length = strcspn(base_path, "?");
  for (;;) {
    size_t slash = length;
    while (slash > 0 && base_path[slash - 1] != '/') slash--;
    if (slash == 0) return false; // no '/' left: no base path, or above the root
    slash--;
    if (ref_end - ref >= 3 && memcmp(ref, "../", 3) == 0) {
      length = slash;
      ref += 3;
      continue;
    }
    size_t keep = slash + 1;
    memcpy(out, base_path, keep);
    copy_cut(out + keep, url_path_size - keep, ref, static_cast<size_t>(ref_end - ref));
    return true;
  }
}

// The host [s, e) as a literal address, if it is one.
bool host_address(const char* host, address* out) {
  const char* cursor = host;
  address a{};
  if (!text_scan(&cursor, "%V", &a) || *cursor) return false;
  *out = a;
  return true;
}

// Scheme, host and port of an absolute URL; *rest is left at its path.
bool parse_authority(url* u, const url* base, const char* s, const char* e, const char* slash, const char** rest) {
  const scheme_entry* entry = scheme_find(s, static_cast<size_t>(slash - 1 - s));
  if (!entry) return false;
  u->scheme = entry->scheme;
  u->port = entry->default_port;
  u->flags = 0;
  u->scope_id = 0;

  const char* host = slash + 2;
  const char* host_end;
  if (host < e && *host == '[') {
    const char* close = find_byte(host, e, ']');
    if (!close) return false;
    // the path begins at the first '/', brackets or not: a host never holds one
    if (find_byte(host, close, '/')) return false;
    host_end = close + 1;
    if (host_end < e && *host_end != '/' && *host_end != ':') return false;
  } else {
    host_end = host;
    while (host_end < e && *host_end != '/' && *host_end != ':') host_end++;
  }
  size_t host_length = static_cast<size_t>(host_end - host);
  if (host_length == 0 || host_length > url_host_size - 1) return false;
  char name[url_host_size];
  memcpy(name, host, host_length);
  name[host_length] = 0;

  address literal;
  if (host_address(name, &literal)) {
    if (address_is_zero(literal)) return false;
    u->addr = literal;
  } else if (strcmp(name, base->host) == 0) {
    u->addr = base->addr;
  } else {
    u->addr = address_none;
  }
  memcpy(u->host, name, host_length + 1);

  const char* q = host_end;
  if (q < e && *q == ':') {
    q++;
    uint32_t port = 0;
    const char* digits = q;
    while (q < e && *q >= '0' && *q <= '9') {
      port = port * 10 + static_cast<uint32_t>(*q - '0');
      if (port > 65535) return false;
      q++;
    }
    if (q == digits || port == 0) return false;
    if (q < e && *q != '/') return false;
    u->port = static_cast<uint16_t>(port);
    u->flags |= url_flag_port;
  }
  *rest = q;
  return true;
}

// True when [s, e) holds a blank, a control byte or DEL. A URL never does,
// and its host and path go verbatim into a request line and a Host header,
// where a line break would smuggle in lines of its own.
bool has_unsafe_byte(const char* s, const char* e) {
  for (; s < e; s++) {
    auto c = static_cast<uint8_t>(*s);
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool parse_range(url* u, const url* base, const char* s, const char* e) {
  if (has_unsafe_byte(s, e)) {
    url_clear(u);
    return false;
  }
  url result;
  url_clear(&result);
  const char* slash = find_byte(s, e, '/');
  const char* rest = s;
  bool absolute = slash && slash > s && slash[-1] == ':' && slash + 1 < e && slash[1] == '/';
  if (absolute) {
    if (!parse_authority(&result, base, s, e, slash, &rest)) {
      url_clear(u);
      return false;
    }
  } else {
    result.scheme = base->scheme;
    result.scope_id = base->scope_id;
    result.addr = base->addr;
    result.port = base->port;
    result.flags = base->flags;
    memcpy(result.host, base->host, sizeof result.host);
  }

  if (rest == e) {
    strcpy(result.path, "/");
  } else if (*rest == '/') {
    copy_cut(result.path, sizeof result.path, rest, static_cast<size_t>(e - rest));
  } else if (!resolve_path(result.path, base->path, rest, e)) {
    url_clear(u);
    return false;
  }
  *u = result;
  return true;
}

url cleared_url() {
  url u;
  url_clear(&u);
  return u;
}

// Parse an unsigned number in `base` that must fill [s, e) and stay ≤ max.
bool parse_unsigned(const char* s, const char* e, int base, uint64_t max, uint64_t* out) {
  if (s == e) {
    *out = 0;
    return true;
  }
  if (base != 0 && (base < 2 || base > 36)) return false;
  bool hex_prefix = e - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (base == 0) base = hex_prefix ? 16 : (s[0] == '0' ? 8 : 10);
  if (base == 16 && hex_prefix) {
    s += 2;
    if (s == e) return false;
  }
  uint64_t value = 0;
  for (; s < e; s++) {
    char c = ascii_lower(*s);
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else return false;
    if (digit >= base) return false;
    uint64_t b = static_cast<uint64_t>(base);
    if (value > (max - static_cast<uint64_t>(digit)) / b) return false;
    value = value * b + static_cast<uint64_t>(digit);
  }
  *out = value;
  return true;
}

inline int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<uint8_t>(ascii_lower(static_cast<char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Find `name` in the query and copy its decoded value. *cut is set when the
// value did not fit in out.
bool query_find(buffer* query, const char* name, char* out, size_t out_size, bool* cut) {
  *cut = false;
  buffer_rewind(query);
  const uint8_t* s = buffer_begin(query);
  const uint8_t* e = buffer_end(query);
  size_t name_length = strlen(name);
  if (!s) return false;
  for (;;) {
    if (static_cast<size_t>(e - s) >= name_length && memcmp(s, name, name_length) == 0) {
      const uint8_t* q = s + name_length;
      if (q == e || *q == '&' || *q == '=') {
        size_t n = 0;
        if (q < e && *q == '=') {
          for (q++; q < e && *q != '&';) {
            uint8_t c = *q++;
            if (c == '%' && e - q >= 2 && hex_value(q[0]) >= 0 && hex_value(q[1]) >= 0) {
              c = static_cast<uint8_t>(hex_value(q[0]) << 4 | hex_value(q[1]));
              q += 2;
            }
            if (n + 1 < out_size) out[n++] = static_cast<char>(c);
            else *cut = true;
          }
        }
        if (out_size) out[n] = 0;
        return true;
      }
    }
    const void* amp = memchr(s, '&', static_cast<size_t>(e - s));
    if (!amp) return false;
    s = static_cast<const uint8_t*>(amp) + 1;
  }
}

bool query_get_number(buffer* query, const char* name, int base, uint64_t max, uint64_t* out) {
  char text[32];
  bool cut;
  // A value longer than the text is refused rather than read cut short.
  if (!query_find(query, name, text, sizeof text, &cut) || cut) return false;
  return parse_unsigned(text, text + strlen(text), base, max, out);
}

} // namespace

void url_clear(url* u) { memset(u, 0, sizeof *u); }

bool url_parse(url* u, const url* base, const char* text) {
  return parse_range(u, base, text, text + strlen(text));
}

bool url_parse_buffer(url* u, const url* base, const buffer* b) {
  const char* s = reinterpret_cast<const char*>(buffer_cursor(b));
  const char* e = reinterpret_cast<const char*>(buffer_end(b));
  if (!s) s = e = "";
  return parse_range(u, base, s, e);
}

bool url_parse_absolute(url* u, const char* text) {
  url base = cleared_url();
  return url_parse(u, &base, text);
}

bool url_parse_absolute_buffer(url* u, const buffer* b) {
  url base = cleared_url();
  return url_parse_buffer(u, &base, b);
}

bool url_format(const url* u, char* out, char* out_end) {
  static constexpr const char* prefixes[] = {"", "http://", "https://", "rtsp://", "rtp://"};
  if (out >= out_end) return false;
  char* position = out;
  *position = 0;
  const char* prefix = u->scheme < 5 ? prefixes[u->scheme] : "";
  bool ok = text_append(&position, out_end, "%s", prefix);
  if (u->host[0]) ok = ok && text_append(&position, out_end, "%s", static_cast<const char*>(u->host));
  else if (!address_is_zero(u->addr)) ok = ok && text_append(&position, out_end, "%V", &u->addr);
  if (u->flags & url_flag_port) ok = ok && text_append(&position, out_end, ":%u", static_cast<uint32_t>(u->port));
  return ok && text_append(&position, out_end, "%s", static_cast<const char*>(u->path));
}

bool url_append_query(url* u, const char* name, const char* value) {
  size_t length = strlen(u->path);
  char* position = u->path + length;
  char* end = u->path + sizeof u->path;
  bool ok = strchr(u->path, '?') ? text_append(&position, end, "&%s=%s", name, value)
                                 : text_append(&position, end, "?%s=%s", name, value);
  if (!ok) u->path[length] = 0; // a cut parameter would change the request's meaning
  return ok;
}

bool url_equal(const url* a, const url* b) {
  return strcmp(a->path, b->path) == 0 && strcmp(a->host, b->host) == 0 && a->scheme == b->scheme &&
         a->scope_id == b->scope_id && address_equal(a->addr, b->addr) && a->port == b->port &&
         a->flags == b->flags;
}

bool http_query_get(buffer* query, const char* name, char* out, size_t out_size) {
  bool cut;
  return query_find(query, name, out, out_size, &cut);
}

bool http_query_get_u32(buffer* query, const char* name, uint32_t* out, int base) {
  uint64_t value;
  if (!query_get_number(query, name, base, UINT32_MAX, &value)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool http_query_get_u64(buffer* query, const char* name, uint64_t* out, int base) {
  return query_get_number(query, name, base, UINT64_MAX, out);
}
