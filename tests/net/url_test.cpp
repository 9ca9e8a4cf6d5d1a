/*
 * Tests the URL record's parse, format, compare and query helpers without touching the network.
 * Parsing takes a base record: relative references keep everything but the path from it, while
 * absolute ones replace it. Each refused parse here is checked to leave the output cleared, using
 * a byte comparison with a url_clear result. The buffer forms read from the cursor. The query
 * helpers look up name=value pairs in a buffer, decode percent escapes, and convert numbers within
 * 32 or 64 bits.
 */
#include "net/url.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/memory.h"

// Tracked memory's report logs; the logging module may not be linked into
// this test, so a quiet stand-in serves (a real definition takes precedence).
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

// Builds the host-order value most significant byte first; ipv4(192, 168, 1, 20) becomes
// 0xC0A80114 before address_from_ipv4 wraps it.
constexpr address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return address_from_ipv4(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
}
// fe80::1 as the record's two 64-bit halves, in the form the parser yields for [fe80::1].
constexpr address fe80_1{0xfe80000000000000ull, 1};

// url_text_size bytes are offered to the formatter; a false return fails the test, but the text is
// still returned.
std::string format(const url& u) {
  char text[url_text_size];
  EXPECT_TRUE(url_format(&u, text, text + sizeof text));
  return text;
}

url cleared() {
  url u;
  url_clear(&u);
  return u;
}

// The default base is cleared, so only absolute URLs or leading-slash paths succeed. A failure is
// recorded against the text, and the output is still returned.
url parsed(const char* text, const url* base = nullptr) {
  url u;
  url none = cleared();
  EXPECT_TRUE(url_parse(&u, base ? base : &none, text)) << text;
  return u;
}

// Compares every byte, including padding and the unused tails of the host and path arrays, so any
// stray write counts as not cleared.
bool is_cleared(const url& u) {
  url c = cleared();
  return memcmp(&u, &c, sizeof u) == 0;
}

TEST(url, absolute_urls) {
  struct {
    const char* text;
    uint32_t scheme;
    address addr;
    uint16_t port;
    uint16_t flags;
    const char* host;
    const char* path;
    const char* formatted;
  } cases[] = {
      {"http://192.168.1.20:5004/discover.json", URL_SCHEME_HTTP, ipv4(192, 168, 1, 20), 5004, url_flag_port,
       "192.168.1.20", "/discover.json", "http://192.168.1.20:5004/discover.json"},
      {"https://192.0.2.7", URL_SCHEME_HTTPS, ipv4(192, 0, 2, 7), 443, 0, "192.0.2.7", "/",
       "https://192.0.2.7/"},
      {"http://[fe80::1]:80/x", URL_SCHEME_HTTP, fe80_1, 80, url_flag_port, "[fe80::1]", "/x",
       "http://[fe80::1]:80/x"},
      {"http://[fe80::1]", URL_SCHEME_HTTP, fe80_1, 80, 0, "[fe80::1]", "/", "http://[fe80::1]/"},
      {"HTTP://192.0.2.7/a", URL_SCHEME_HTTP, ipv4(192, 0, 2, 7), 80, 0, "192.0.2.7", "/a", "http://192.0.2.7/a"},
      {"rtsp://192.0.2.7/s?x=1", URL_SCHEME_RTSP, ipv4(192, 0, 2, 7), 554, 0, "192.0.2.7", "/s?x=1",
       "rtsp://192.0.2.7/s?x=1"},
      {"rTp://192.0.2.7:5004", URL_SCHEME_RTP, ipv4(192, 0, 2, 7), 5004, url_flag_port, "192.0.2.7", "/",
       "rtp://192.0.2.7:5004/"},
      {"https://api.example.com/device/record?DeviceAuth=abc", URL_SCHEME_HTTPS, address_none, 443, 0,
       "api.example.com", "/device/record?DeviceAuth=abc", "https://api.example.com/device/record?DeviceAuth=abc"},
      {"http://host:065535/", URL_SCHEME_HTTP, address_none, 65535, url_flag_port, "host", "/",
       "http://host:65535/"},
      {"http://[printer]/", URL_SCHEME_HTTP, address_none, 80, 0, "[printer]", "/", "http://[printer]/"},
  };
  // Scheme names match in any case and are formatted in lower case. A missing port takes the
  // scheme default without url_flag_port. An explicit port sets the flag and is reformatted
  // without leading zeros. An empty path becomes /. Hosts that are not address literals keep addr
  // as address_none.
  for (const auto& c : cases) {
    url u = parsed(c.text);
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_TRUE(address_equal(u.addr, c.addr)) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.flags, c.flags) << c.text;
    EXPECT_EQ(u.scope_id, 0u) << c.text;
    EXPECT_STREQ(u.host, c.host) << c.text;
    EXPECT_STREQ(u.path, c.path) << c.text;
    EXPECT_EQ(format(u), c.formatted) << c.text;
  }
}

TEST(url, refused_urls_leave_the_record_cleared) {
  const char* cases[] = {
      "ftp://192.0.2.7/a",        // unknown scheme
      "://192.0.2.7/a",           // no scheme
      "http://192.0.2.7:0/",      // port 0
      "http://192.0.2.7:80x",     // stray text after the port
      "http://192.0.2.7:/",       // empty port
      "http://192.0.2.7:65536/",  // port beyond 16 bits
      "http://192.0.2.7:99999999999999999999/",
      "http:///a",                // empty host
      "http://",                  // empty host
      "http://[fe80::1/x",        // unterminated bracket
      "http://[fe80::1]x/",       // text after the bracket
      "http://[8080:/80:2]:80",   // a path separator inside the brackets
      "http://[::]/",             // the all-zero address
      "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", // 64-character host
      "x",                        // relative without a base path
  };
  for (const char* text : cases) {
    // Each case starts from a fully populated record, so any field left behind by a refused parse
    // is visible.
    url u = parsed("http://192.0.2.1:8080/old");
    url none = cleared();
    EXPECT_FALSE(url_parse(&u, &none, text)) << text;
    EXPECT_TRUE(is_cleared(u)) << text;
    EXPECT_EQ(u.scheme, URL_SCHEME_NONE);
  }
  // 63 characters are allowed.
  std::string host63 = "http://" + std::string(63, 'h') + "/";
  // The 63-character host is accepted, while the 64-character host above is refused.
  EXPECT_STREQ(parsed(host63.c_str()).host, std::string(63, 'h').c_str());
}

// A URL goes verbatim into a request line and a Host header, so one that
// carries a blank or a control byte (a line break above all) is refused,
// wherever it stands and whichever form of parsing reads it.
TEST(url, blanks_and_control_bytes_are_refused) {
  // The NUL case is given length 20 explicitly, so the bytes after the NUL stay in the string for
  // the buffer form.
  const std::string cases[] = {
      "http://192.0.2.7/a\r\nX-Injected: 1",
      "http://192.0.2.7/a b",
      "http://192.0.2.7/a\tb",
      "http://ho st/a",
      "http://host\r\nX: y/a",
      std::string("http://192.0.2.7/a\0b", 20),
      "http://192.0.2.7/\x7f",
      "/a\nb",
      "d.json ",
  };
  url base = parsed("http://192.0.2.7/a/b/c.json");
  for (const std::string& text : cases) {
    url u = base;
    // The C-string form stops at the NUL, where the text is a valid URL. For that case the find
    // term forces the condition false; every other case must be refused.
    EXPECT_FALSE(url_parse(&u, &base, text.c_str()) && text.find('\0') == std::string::npos) << text;
    buffer* b = buffer_create();
    ASSERT_TRUE(buffer_reserve(b, text.size()));
    buffer_put_bytes(b, text.data(), text.size());
    buffer_rewind(b);
    u = base;
    // The buffer form reads the full length, NUL included, so every case must be refused and the
    // output left cleared.
    EXPECT_FALSE(url_parse_buffer(&u, &base, b)) << text;
    EXPECT_TRUE(is_cleared(u)) << text;
    buffer_free(b);
  }
  // Bytes above 0x7f and percent escapes pass as they are.
  EXPECT_STREQ(parsed("http://192.0.2.7/caf\xc3\xa9%20x").path, "/caf\xc3\xa9%20x");
}

TEST(url, relative_references) {
  // Trace for ../d.json: dropping the last segment with its query, c.json?x=1, leaves /a/b/. The
  // leading ../ removes b/, giving /a/d.json. Three ../ steps from /a/b/ go above the root and are
  // refused.
  url base = parsed("http://192.0.2.7/a/b/c.json?x=1");
  // A nonzero scope shows that the scope is inherited along with the rest of the base.
  base.scope_id = 3;
  struct {
    const char* reference;
    const char* path; // nullptr: refused
  } cases[] = {
      {"d.json", "/a/b/d.json"},
      {"../d.json", "/a/d.json"},
      {"../../d.json", "/d.json"},
      {"/z", "/z"},
      {"", "/"},
      {"d.json?y=2", "/a/b/d.json?y=2"},
      {"./d", "/a/b/./d"},        // "./" is not interpreted
      {"e/../d", "/a/b/e/../d"},  // nor "../" in mid-reference
      {"../../../d", nullptr},    // above the root
  };
  for (const auto& c : cases) {
    url u;
    bool ok = url_parse(&u, &base, c.reference);
    if (!c.path) {
      EXPECT_FALSE(ok) << c.reference;
      EXPECT_TRUE(is_cleared(u)) << c.reference;
      continue;
    }
    ASSERT_TRUE(ok) << c.reference;
    EXPECT_STREQ(u.path, c.path) << c.reference;
    // Everything but the path comes from the base.
    EXPECT_EQ(u.scheme, base.scheme);
    EXPECT_EQ(u.scope_id, 3u);
    EXPECT_TRUE(address_equal(u.addr, base.addr));
    EXPECT_EQ(u.port, base.port);
    EXPECT_EQ(u.flags, base.flags);
    EXPECT_STREQ(u.host, base.host);
  }
}

// The base's resolved address carries over only when the new host name is byte-for-byte the same.
// Otherwise addr is address_none, to be looked up later. The scope returns to 0 in every row.
TEST(url, absolute_reference_replaces_everything) {
  url base = parsed("http://tuner.local:5004/lineup.json");
  base.addr = ipv4(10, 0, 0, 9); // as if the name had been looked up
  base.scope_id = 2;
  struct {
    const char* reference;
    address addr;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://tuner.local/auto/v5", ipv4(10, 0, 0, 9), 80, "/auto/v5"}, // same name: the base's address
      {"http://other.local/auto/v5", address_none, 80, "/auto/v5"},      // another name: to be looked up
      {"http://TUNER.local/x", address_none, 80, "/x"},                  // names compare exactly
      {"http://10.0.0.1:81/y", ipv4(10, 0, 0, 1), 81, "/y"},             // a literal
  };
  for (const auto& c : cases) {
    url u = parsed(c.reference, &base);
    EXPECT_TRUE(address_equal(u.addr, c.addr)) << c.reference;
    EXPECT_EQ(u.port, c.port) << c.reference;
    EXPECT_EQ(u.scope_id, 0u) << c.reference;
    EXPECT_STREQ(u.path, c.path) << c.reference;
  }
}

// Output and base may be the same record. The failing second parse then clears the base as well.
TEST(url, parse_in_place_over_the_base) {
  url u = parsed("http://192.0.2.7/a/b/c.json");
  ASSERT_TRUE(url_parse(&u, &u, "../d.json"));
  EXPECT_STREQ(u.path, "/a/d.json");
  EXPECT_FALSE(url_parse(&u, &u, "../../x"));
  EXPECT_TRUE(is_cleared(u));
}

TEST(url, against_a_cleared_base_only_a_leading_slash_works) {
  url u;
  // Parses against a cleared base, so a leading slash gives a path-only record with no scheme and
  // an empty host.
  ASSERT_TRUE(url_parse_absolute(&u, "/recorded/play?id=1"));
  EXPECT_EQ(u.scheme, URL_SCHEME_NONE);
  EXPECT_STREQ(u.path, "/recorded/play?id=1");
  EXPECT_STREQ(u.host, "");
  EXPECT_FALSE(url_parse_absolute(&u, "recorded/play"));
  EXPECT_TRUE(is_cleared(u));
}

// Over-long paths are cut to 511 characters rather than refused, both when parsed and when joined.
// Joining the base directory of 502 characters with 100 r's gives 602, which is cut to 511; the
// first 503 characters are the directory plus one r.
TEST(url, long_paths_are_cut) {
  std::string long_path = "/" + std::string(700, 'p');
  url u = parsed(("http://h" + long_path).c_str());
  EXPECT_EQ(strlen(u.path), 511u);
  url base = parsed(("http://h/" + std::string(500, 'd') + "/f").c_str());
  ASSERT_TRUE(url_parse(&u, &base, std::string(100, 'r').c_str()));
  EXPECT_EQ(strlen(u.path), 511u);
  EXPECT_EQ(std::string(u.path).substr(0, 503), "/" + std::string(500, 'd') + "/r");
}

TEST(url, buffer_forms_read_from_the_cursor) {
  // Parsing starts at the cursor, past XX at offset 2, and leaves the cursor there.
  const char text[] = "XXhttp://192.0.2.7:8080/p";
  buffer* b = buffer_create_size(strlen(text));
  buffer_put_bytes(b, text, strlen(text));
  buffer_rewind(b);
  buffer_advance(b, 2);
  url u;
  ASSERT_TRUE(url_parse_absolute_buffer(&u, b));
  EXPECT_EQ(format(u), "http://192.0.2.7:8080/p");
  EXPECT_EQ(buffer_offset(b), 2u);

  url base = parsed("http://192.0.2.7/a/b");
  // Moving the end to the cursor leaves an empty remainder, which resolves to the base's root, as
  // an empty buffer does.
  buffer_set_end(b, buffer_cursor(b)); // empty remainder: the root
  ASSERT_TRUE(url_parse_buffer(&u, &base, b));
  EXPECT_STREQ(u.path, "/");
  buffer_free(b);

  buffer* empty = buffer_create();
  ASSERT_TRUE(url_parse_buffer(&u, &base, empty));
  EXPECT_STREQ(u.path, "/");
  buffer_free(empty);
}

// Without host text the address is formatted, bracketed for IPv6. With neither, the host is empty.
// The port appears only with url_flag_port, and a record with no scheme formats as its path alone.
TEST(url, format_without_host_uses_the_address) {
  url u = cleared();
  u.scheme = URL_SCHEME_HTTP;
  u.addr = fe80_1;
  u.port = 8080;
  u.flags = url_flag_port;
  strcpy(u.path, "/x");
  EXPECT_EQ(format(u), "http://[fe80::1]:8080/x");
  u.addr = address_none;
  EXPECT_EQ(format(u), "http://:8080/x");
  u.flags = 0;
  EXPECT_EQ(format(u), "http:///x");
  u = cleared();
  strcpy(u.path, "/only");
  EXPECT_EQ(format(u), "/only");

  char small[10];
  u = parsed("http://192.0.2.7/abc");
  // Too small for the 25-character URL, so format returns false but still fills 9 characters and a
  // terminator.
  EXPECT_FALSE(url_format(&u, small, small + sizeof small));
  EXPECT_EQ(strlen(small), 9u);
}

TEST(url, append_query) {
  url u = parsed("http://192.0.2.7/a");
  // The first pair is joined with ?, and later pairs with & because the path already has a query.
  ASSERT_TRUE(url_append_query(&u, "k", "v"));
  EXPECT_STREQ(u.path, "/a?k=v");
  ASSERT_TRUE(url_append_query(&u, "second", "2"));
  EXPECT_STREQ(u.path, "/a?k=v&second=2");

  // What does not fit leaves the path as it was.
  std::string near_full = "/" + std::string(505, 'p');
  u = parsed(("http://h" + near_full).c_str());
  EXPECT_TRUE(url_append_query(&u, "a", "b")); // 4 more: 510 characters
  EXPECT_FALSE(url_append_query(&u, "c", "d"));
  EXPECT_EQ(std::string(u.path), near_full + "?a=b");
}

TEST(url, equality_looks_at_every_field) {
  url a = parsed("http://[fe80::1]:80/x");
  url b = a;
  EXPECT_TRUE(url_equal(&a, &b));
  // Each variant changes one field, and all seven must compare unequal.
  url variants[7] = {b, b, b, b, b, b, b};
  strcpy(variants[0].path, "/y");
  strcpy(variants[1].host, "[fe80::2]");
  variants[2].scheme = URL_SCHEME_HTTPS;
  variants[3].scope_id = 4;
  variants[4].addr = ipv4(1, 2, 3, 4);
  variants[5].port = 81;
  variants[6].flags = 0;
  for (const url& v : variants) EXPECT_FALSE(url_equal(&a, &v)) << format(v);
  // The written default port differs from an unwritten one.
  url with_port = parsed("http://192.0.2.7:80/");
  url without = parsed("http://192.0.2.7/");
  // The port flag is compared too, so an explicit :80 is not equal to the implied 80.
  EXPECT_FALSE(url_equal(&with_port, &without));
}

// ---- query parameters ------------------------------------------------------------

struct query_buffer {
  buffer* b;
  explicit query_buffer(const char* text) {
    b = buffer_create_size(strlen(text));
    buffer_put_bytes(b, text, strlen(text));
  }
  ~query_buffer() { buffer_free(b); }
};

TEST(url, query_get) {
  // Names match whole and case-sensitively, so i and ID miss, and a name is never percent-decoded.
  // Valid %XX escapes in values decode, while bad or short ones and + pass as they are. A name
  // with no = has an empty value.
  query_buffer q("id=1&idx=2&name=x%41y&pct=%zz&tail=%4&flag&plus=a+b&empty=&last=z");
  struct {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"idx", true, "2"},   {"id", true, "1"},      {"name", true, "xAy"}, {"pct", true, "%zz"},
      {"tail", true, "%4"}, {"flag", true, ""},     {"plus", true, "a+b"}, {"empty", true, ""},
      {"last", true, "z"},  {"other", false, ""},   {"i", false, ""},      {"ID", false, ""},
      {"x%41y", false, ""},
  };
  for (const auto& c : cases) {
    char out[64] = "unchanged";
    buffer_advance(q.b, 3); // the lookup starts from the beginning whatever the cursor
    EXPECT_EQ(http_query_get(q.b, c.name, out, sizeof out), c.found) << c.name;
    if (c.found) {
      EXPECT_STREQ(out, c.value) << c.name;
    }
    // Whatever offset the lookup starts from, it leaves the cursor at offset 0.
    EXPECT_EQ(buffer_offset(q.b), 0u);
  }
}

TEST(url, query_get_prefix_of_a_later_name) {
  // id is a prefix of the earlier name idx; the lookup must skip idx and find id=7.
  query_buffer q("idx=2&id=7");
  char out[8];
  ASSERT_TRUE(http_query_get(q.b, "id", out, sizeof out));
  EXPECT_STREQ(out, "7");
}

TEST(url, query_get_truncates_to_the_output) {
  query_buffer q("v=abcdef&w=%41%42%43");
  char out[4];
  // The size counts the terminator. Size 4 gives abc, size 3 gives two decoded characters AB, and
  // size 0 only reports whether the name exists.
  ASSERT_TRUE(http_query_get(q.b, "v", out, sizeof out));
  EXPECT_STREQ(out, "abc");
  ASSERT_TRUE(http_query_get(q.b, "w", out, 3));
  EXPECT_STREQ(out, "AB");
  out[0] = 'K';
  EXPECT_TRUE(http_query_get(q.b, "v", out, 0));
  EXPECT_EQ(out[0], 'K'); // size 0: found, nothing written
  EXPECT_FALSE(http_query_get(q.b, "nope", out, 0));
}

TEST(url, query_numbers) {
  // Values are decoded before conversion, so %34%32 reads as 42. Base 0 picks the radix from the
  // prefix like strtoul, so 0x1f is 31 and 017 is 15. Empty values give 0, while signs, trailing
  // text or more than 31 characters fail. Values over the target width fail for that width only:
  // 4294967296 fits 64 bits but not 32.
  query_buffer q("a=42&hex=00ff&id=0123456789abcdef&big=4294967296&max=4294967295&bad=12x&empty="
                 "&neg=-1&px=0x1f&long=00000000000000000000000000000001&u64max=18446744073709551615"
                 "&u64over=18446744073709551616&oct=017&enc=%34%32");
  struct {
    const char* name;
    int base;
    bool ok32;
    uint32_t v32;
    bool ok64;
    uint64_t v64;
  } cases[] = {
      {"a", 10, true, 42, true, 42},
      {"hex", 16, true, 255, true, 255},
      {"id", 16, false, 0, true, 0x0123456789abcdefull},
      {"big", 10, false, 0, true, 4294967296ull},
      {"max", 10, true, 4294967295u, true, 4294967295ull},
      {"bad", 10, false, 0, false, 0},
      {"empty", 10, true, 0, true, 0},
      {"neg", 10, false, 0, false, 0},
      {"px", 16, true, 31, true, 31},
      {"px", 0, true, 31, true, 31},
      {"px", 10, false, 0, false, 0},
      {"oct", 0, true, 15, true, 15},
      {"oct", 10, true, 17, true, 17},
      {"long", 10, false, 0, false, 0}, // longer than 31 characters
      {"u64max", 10, false, 0, true, UINT64_MAX},
      {"u64over", 10, false, 0, false, 0},
      {"enc", 10, true, 42, true, 42},
      {"missing", 10, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t v32 = 777;
    uint64_t v64 = 777;
    EXPECT_EQ(http_query_get_u32(q.b, c.name, &v32, c.base), c.ok32) << c.name << " base " << c.base;
    // Outputs start at 777; on failure they keep 777, showing nothing is written.
    EXPECT_EQ(v32, c.ok32 ? c.v32 : 777u) << c.name << " base " << c.base;
    EXPECT_EQ(http_query_get_u64(q.b, c.name, &v64, c.base), c.ok64) << c.name << " base " << c.base;
    EXPECT_EQ(v64, c.ok64 ? c.v64 : 777u) << c.name << " base " << c.base;
  }
}

TEST(url, query_on_an_empty_buffer) {
  buffer* b = buffer_create();
  char out[4];
  // An empty buffer holds no pairs, so every lookup misses.
  EXPECT_FALSE(http_query_get(b, "a", out, sizeof out));
  buffer_free(b);
}

} // namespace
