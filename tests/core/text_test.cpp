/*
 * Tests the text module in three layers. Compile-time `static_assert`s check which argument types
 * each format and scan directive accepts. Runtime cases cover formatting into fixed arrays,
 * growing buffers and escaped JSON or URL output, then scanning numbers, addresses, MACs and
 * strings back through a cursor. The last layer covers the small helpers: trimming, prefix
 * comparison, UTF-8 stepping and HTTP dates. The `format`, `format_json` and `format_url` helpers
 * each wrap one call, expect it to report success, and return the text as a `std::string` so cases
 * can be compared directly.
 */
#include "core/text.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// ---- compile-time checking -------------------------------------------------------

enum class state : uint8_t { idle, busy };
// An unscoped enum is accepted for %d below, while the `uint8_t`-based enum class goes with %u.
enum plain_enum { plain_a, plain_b };

// Formats that must compile.
static_assert(is_valid_format<>("plain text, %% and %c stay literal"));
// The argument types are template parameters. Each conversion must consume the next type, and the
// number of conversions must equal the number of types.
static_assert(is_valid_format<unsigned, int, uint32_t, int32_t>("%u %d %x %X"));
static_assert(is_valid_format<bool, uint8_t, uint16_t, int16_t, char>("%u %u %u %d %d"));
static_assert(is_valid_format<state, plain_enum>("%u %d"));
// 64-bit values need the l or ll length; `size_t` and `long long` are accepted under either.
static_assert(is_valid_format<uint64_t, int64_t, size_t, long long>("%lu %ld %llx %lld"));
static_assert(is_valid_format<const char*, char*, std::nullptr_t>("%s %s %s"));
// %p takes any pointer, including an address pointer.
static_assert(is_valid_format<void*, const char*, const address*>("%p %p %p"));
static_assert(is_valid_format<double, float>("%.2f %f"));
// %m and %M read the bytes of a MAC from a byte pointer; the runtime case prints six of them.
static_assert(is_valid_format<uint8_t*, const uint8_t*>("%m %M"));
static_assert(is_valid_format<uint32_t>("%v"));
static_assert(is_valid_format<const address*, address*>("%V %V"));
// Flags, width, precision and an h length do not change the argument type expected.
static_assert(is_valid_format<unsigned>("%05.3hu"));
// Formats that must not compile.
static_assert(!is_valid_format<uint64_t>("%u"), "64-bit value for a 32-bit conversion");
static_assert(!is_valid_format<size_t>("%x"));
static_assert(!is_valid_format<unsigned>("%lu"), "32-bit value for a 64-bit conversion");
static_assert(!is_valid_format<int>("%s"));
static_assert(!is_valid_format<const uint8_t*>("%s"));
static_assert(!is_valid_format<const char*>("%u"));
static_assert(!is_valid_format<int>("%f"));
// `long double` is refused even for %f, which accepts `double` and `float`.
static_assert(!is_valid_format<long double>("%f"));
static_assert(!is_valid_format<int>("%p"));
static_assert(!is_valid_format<const char*>("%m"));
static_assert(!is_valid_format<int>("%v"), "an IPv4 address is unsigned");
static_assert(!is_valid_format<uint16_t>("%v"));
static_assert(!is_valid_format<uint32_t>("%V"));
static_assert(!is_valid_format<const uint8_t*>("%V"));
static_assert(!is_valid_format<>("%u"), "missing argument");
static_assert(!is_valid_format<int>("%d %d"), "missing second argument");
static_assert(!is_valid_format<int>("no conversion"), "argument left over");
// %c is copied literally, so a `char` argument is left over.
static_assert(!is_valid_format<char>("%c"), "%c is not a conversion and takes nothing");
static_assert(!is_valid_format<>("trailing %"));
// A format that ends inside a conversion, even after its length letters, is invalid.
static_assert(!is_valid_format<>("trailing %ll"));
// Scanning formats.
static_assert(is_valid_scan_format<uint32_t*, uint32_t*, uint32_t*>("%u %x %v"));
static_assert(is_valid_scan_format<address*, uint8_t*, char*, size_t>("%V %m %s"));
static_assert(!is_valid_scan_format<const uint32_t*>("%u"));
static_assert(!is_valid_scan_format<uint64_t*>("%u"));
static_assert(!is_valid_scan_format<int*>("%u"));
static_assert(!is_valid_scan_format<const address*>("%V"));
static_assert(!is_valid_scan_format<char*>("%s"), "capacity missing");
static_assert(!is_valid_scan_format<char*, unsigned>("%s"), "capacity must be a size_t");
static_assert(!is_valid_scan_format<uint8_t*, size_t>("%s"));
// Scanning knows fewer directives than formatting: %d and even %% are refused.
static_assert(!is_valid_scan_format<uint32_t*>("%d"), "unknown directive");
static_assert(!is_valid_scan_format<>("100%%"));

// ---- formatting ---------------------------------------------------------------

template <class... A>
std::string format(format_of<A...> f, A... args) {
  // The 256-byte array bounds every case here; longer output would fail the EXPECT.
  char out[256];
  EXPECT_TRUE(text_format(out, out + sizeof out, f, args...)) << f.text;
  return out;
}

template <class... A>
std::string format_json(format_of<A...> f, A... args) {
  // The buffer's text runs from `begin` for `buffer_length` bytes and has no terminator, hence the
  // explicit length.
  buffer* b = buffer_create();
  EXPECT_TRUE(buffer_printf_json(b, f, args...));
  std::string s(reinterpret_cast<char*>(b->begin), buffer_length(b));
  buffer_free(b);
  return s;
}

template <class... A>
std::string format_url(format_of<A...> f, A... args) {
  char out[256];
  EXPECT_TRUE(text_format_url(out, out + sizeof out, f, args...));
  return out;
}

// Packs eight 16-bit groups into two 64-bit halves, first group highest. For example,
// v6(0xfe80,0,0,0,0,0,0,1) gives {0xfe80000000000000, 1}.
address v6(uint16_t g0, uint16_t g1, uint16_t g2, uint16_t g3, uint16_t g4, uint16_t g5, uint16_t g6,
           uint16_t g7) {
  return address{(uint64_t(g0) << 48) | (uint64_t(g1) << 32) | (uint64_t(g2) << 16) | g3,
                 (uint64_t(g4) << 48) | (uint64_t(g5) << 32) | (uint64_t(g6) << 16) | g7};
}

struct format_case {
  const char* name;
  std::string got;
  const char* expected;
};

TEST(text_format, conversions) {
  // Mixed-case input bytes are expected back as lowercase hex in both MAC forms.
  const uint8_t mac[6] = {0x00, 0x1a, 0x2B, 0xc3, 0xD4, 0xff};
  const char* none = nullptr;
  // The "unknown keeps flags" case shows that "%-5s" is copied literally too and takes no
  // argument, just like "%5c".
  format_case cases[] = {
      {"literal", format("no conversions"), "no conversions"},
      {"percent", format("100%%"), "100%"},
      {"%c is literal", format("a%cb"), "a%cb"},
      {"unknown keeps flags", format("%5c|%-5s"), "%5c|%-5s"},
      {"%d negative", format("%d", -5), "-5"},
      {"%u", format("%u", 4294967295u), "4294967295"},
      {"%05u", format("%05u", 42u), "00042"},
      {"%x %X %o", format("%x %X %o", 255u, 255u, 8u), "ff FF 10"},
      {"%02x of a byte", format("%02x", uint8_t(7)), "07"},
      {"%lu 2^40", format("%lu", uint64_t(1) << 40), "1099511627776"},
      {"%llu", format("%llu", uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {"%lld negative", format("%lld", int64_t(-1) << 40), "-1099511627776"},
      {"%016llx", format("%016llx", uint64_t(0xABCDEF)), "0000000000abcdef"},
      {"%.2f", format("%.2f", 3.14159), "3.14"},
      {"%f float", format("%f", 0.5f), "0.500000"},
      {"%p null", format("%p", static_cast<void*>(nullptr)), "(nil)"},
      {"%s", format("<%s>", "text"), "<text>"},
      {"%s width ignored", format("%5s|", "ab"), "ab|"},
      {"%s precision ignored", format("%.1s|", "abc"), "abc|"},
      {"%s null", format("%s", none), "(null)"},
      {"%s nullptr", format("%s", nullptr), "(null)"},
      {"%s empty", format("[%s]", ""), "[]"},
      {"%m", format("%m", mac), "00:1a:2b:c3:d4:ff"},
      {"%M", format("%M", mac), "00-1a-2b-c3-d4-ff"},
      {"%v", format("%v", 0xC0A80105u), "192.168.1.5"},
      {"%v zero", format("%v", 0u), "0.0.0.0"},
      {"enum class", format("%u", state::busy), "1"},
      {"bool", format("%u", true), "1"},
      {"several", format("%s=%u;%s", "a", 1u, "b"), "a=1;b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// %V prints IPv4 addresses dotted and IPv6 addresses in brackets with lowercase hex groups,
// compressing only the first zero run.
TEST(text_format, address_values) {
  struct {
    address a;
    const char* expected;
  } cases[] = {
      {address_from_ipv4(0xC0A80105), "192.168.1.5"},
      {address_none, "0.0.0.0"},
      {v6(0, 0, 0, 0, 0, 0, 0, 1), "[::1]"},
      {v6(0, 0, 0, 0, 0, 0, 0, 2), "[::2]"},
      {v6(0xfe80, 0, 0, 0, 0, 0, 0, 1), "[fe80::1]"},
      {v6(0x2001, 0xdb8, 0, 0, 1, 0, 0, 1), "[2001:db8::1:0:0:1]"},
      {v6(0xfe80, 0, 0, 0, 0, 0, 0, 0), "[fe80::]"},
      {v6(1, 2, 3, 4, 5, 6, 7, 8), "[1:2:3:4:5:6:7:8]"},
      // only the first zero run is compressed, even a single group
      {v6(1, 0, 2, 0, 0, 0, 0, 3), "[1::2:0:0:0:0:3]"},
      {v6(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]"},
      // zero upper half but not mapped: printed as IPv6
      {address{0, 0x0000FFFE00000001ull}, "[::fffe:0:1]"},
  };
  for (const auto& c : cases) {
    // Brackets keep the IPv6 colons apart from the port, so appending ":%u" stays unambiguous.
    EXPECT_EQ(format("%V", &c.a), c.expected) << c.expected;
    // the port is the caller's business
    EXPECT_EQ(format("%V:%u", &c.a, 80u), std::string(c.expected) + ":80");
  }
  const address* missing = nullptr;
  EXPECT_EQ(format("%V", missing), "(null)");
}

TEST(text_format, thirty_two_bits_taken_without_l) {
  // The checked form refuses a 64-bit value for %u; through the unchecked
  // entry point only the low 32 bits are read.
  char out[64];
  // The unchecked entry point takes a `format_mode` and a raw format string, so no compile-time
  // check applies here.
  EXPECT_TRUE(text_format_args(out, out + sizeof out, format_mode::none, "%u", uint64_t(1) << 40));
  EXPECT_STREQ(out, "0");
}

// `size` includes the terminator. Too long output is cut to size-1 characters and reported as
// false. For example, "hello world" is 11 characters, so size 11 gives "hello worl" and size 12
// succeeds.
TEST(text_format, text_sink_cuts_and_fails) {
  struct {
    size_t size;
    const char* format;
    const char* text;
    bool ok;
    const char* expected;
  } cases[] = {
      {10, "%s", "hello world", false, "hello wor"},
      {12, "%s", "hello world", true, "hello world"},
      {11, "%s", "hello world", false, "hello worl"},
      {6, "abc%s", "defgh", false, "abcde"},
      {1, "%s", "x", false, ""},
      {4, "ab%s", "", true, "ab"},
  };
  for (const auto& c : cases) {
    char out[32];
    // The 'Z' fill reveals any byte written at or past `out + size`.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(text_format_args(out, out + c.size, format_mode::none, c.format, c.text), c.ok) << c.format << " into " << c.size;
    EXPECT_STREQ(out, c.expected) << c.format << " into " << c.size;
    EXPECT_EQ(out[c.size], 'Z') << "nothing written past the end";
  }
  char out[4] = {'Z', 'Z', 'Z', 'Z'};
  // With `out == end` there is no room even for the terminator, so nothing is written.
  EXPECT_FALSE(text_format(out, out, "x"));
  EXPECT_EQ(out[0], 'Z') << "no room even for the terminator";
}

TEST(text_format, escape_sequences_are_not_split) {
  char out[4];
  // "ab c" escapes to "ab%20c". Only 3 characters fit, so the output stops at "ab" rather than a
  // partial "ab%2".
  EXPECT_FALSE(text_format_url(out, out + sizeof out, "%s", "ab c"));
  EXPECT_STREQ(out, "ab");
}

TEST(text_format, append_continues_at_the_terminator) {
  char out[32];
  char* p = out;
  // `text_append` leaves `p` on the terminator it wrote. 2025, 8 and 15 under "%04u%02u%02u" give
  // "20250815", 8 characters, so `p` lands at out+8.
  EXPECT_TRUE(text_append(&p, out + sizeof out, "%04u%02u%02u", 2025u, 8u, 15u));
  EXPECT_EQ(p, out + 8);
  EXPECT_TRUE(text_append(&p, out + sizeof out, " %s: ", "System"));
  EXPECT_STREQ(out, "20250815 System: ");
  // On overflow the array is filled up to its last byte and `p` stays on the final terminator,
  // out+31.
  EXPECT_FALSE(text_append(&p, out + sizeof out, "%s", "a message longer than the room left"));
  EXPECT_EQ(strlen(out), sizeof out - 1);
  EXPECT_EQ(p, out + sizeof out - 1);
}

TEST(text_format, json_escaping) {
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a\"b\t", "a\\\"b\\t"},
      {"line\nfeed\rreturn", "line\\nfeed\\rreturn"},
      {"back\\slash", "back\\\\slash"},
      // other control bytes would make invalid JSON
      {"\x01x\x1f", "\\u0001x\\u001f"},
      {"\x7f caf\xc3\xa9", "\x7f caf\xc3\xa9"},
      {"/path/ok", "/path/ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json("%s", c.text), c.expected) << c.expected;
  // The escaped "a\"b\t" is a, backslash, quote, b, backslash, t: 6 bytes.
  EXPECT_EQ(format_json("%s", "a\"b\t").size(), 6u);
  // the format's own text is never escaped
  EXPECT_EQ(format_json("{\"Title\":\"%s\"}\n", "say \"hi\""), "{\"Title\":\"say \\\"hi\\\"\"}\n");
  EXPECT_EQ(format_json("%u", 5u), "5");
}

TEST(text_format, url_escaping) {
  // Letters, digits and "-_.~" stay; every other byte becomes uppercase %XX, so each of é's two
  // UTF-8 bytes is escaped separately.
  EXPECT_EQ(format_url("%s", "a b/\xc3\xa9"), "a%20b%2F%C3%A9");
  EXPECT_EQ(format_url("%s", "AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(format_url("%s", "?&=%+"), "%3F%26%3D%25%2B");
  // The '?', '&' and '=' of the format text are kept; only the argument's '&' becomes %26.
  EXPECT_EQ(format_url("/lineup.json?show=%s&n=%u", "a&b", 3u), "/lineup.json?show=a%26b&n=3");
}

TEST(text_format, buffer_printf_appends_at_the_cursor) {
  buffer* b = buffer_create();
  ASSERT_TRUE(buffer_printf(b, "HTTP/1.1 %u %s\r\n", 200u, "OK"));
  std::string big(1000, 'x');
  // More than 1000 bytes are appended in one call and it still succeeds.
  ASSERT_TRUE(buffer_printf(b, "X-Long: %s\r\n", big.c_str()));
  EXPECT_EQ(b->cursor, b->end);
  std::string s(reinterpret_cast<char*>(b->begin), buffer_length(b));
  EXPECT_EQ(s, "HTTP/1.1 200 OK\r\nX-Long: " + big + "\r\n");
  // `begin` sits 256 bytes into `storage`, and writing does not move it.
  EXPECT_EQ(b->begin - b->storage, 256) << "head room kept for a later header";
  buffer_free(b);
}

// A printf-like function of another module, the way logging wraps the formatter.
bool wrapped_args(char* out, char* end, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = text_vformat(out, end, format, args);
  va_end(args);
  return ok;
}
template <class... A>
bool wrapped(char* out, char* end, format_of<A...> format, A... args) {
  return wrapped_args(out, end, format.text, format_arg(args)...);
}

TEST(text_format, wrappers_forward_through_va_list) {
  char out[64];
  address a = address_from_ipv4(0x7F000001);
  EXPECT_TRUE(wrapped(out, out + sizeof out, "%s %V %u %lu", "at", &a, state::busy, uint64_t(1) << 33));
  EXPECT_STREQ(out, "at 127.0.0.1 1 8589934592");
  // Four bytes leave room for three characters, so "long" is cut to "lon" and reported as false.
  EXPECT_FALSE(wrapped(out, out + 4, "%s", "long"));
  EXPECT_STREQ(out, "lon");
}

// ---- scanning -------------------------------------------------------------------

TEST(text_scan, address_and_port) {
  struct {
    const char* input;
    bool ok;
    address a;
    uint32_t port;
  } cases[] = {
      {"[fe80::1]:5004", true, v6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 5004},
      {"192.168.1.5:80", true, address_from_ipv4(0xC0A80105), 80},
      {"fe80::1:80", false, {}, 0},  // read whole as the address, then the port is missing
      {"[::]:1", true, address_none, 1},
      {"[1:2:3:4:5:6:7:8]:0x10", true, v6(1, 2, 3, 4, 5, 6, 7, 8), 16},
      {"[fe80::1]5004", false, {}, 0},
  };
  for (const auto& c : cases) {
    address a{};
    uint32_t port = 0;
    const char* cursor = c.input;
    EXPECT_EQ(text_scan(&cursor, "%V:%u", &a, &port), c.ok) << c.input;
    if (!c.ok) {
      EXPECT_EQ(cursor, c.input) << "cursor stays on failure";
      continue;
    }
    EXPECT_TRUE(address_equal(a, c.a)) << c.input;
    EXPECT_EQ(port, c.port) << c.input;
    // A successful scan consumes the whole input.
    EXPECT_EQ(*cursor, 0) << c.input;
  }
}

TEST(text_scan, address_forms) {
  struct {
    const char* input;
    bool ok;
    address a;
  } cases[] = {
      {"::", true, address_none},
      {"[::]", true, address_none},
      {"::1", true, v6(0, 0, 0, 0, 0, 0, 0, 1)},
      {"fe80::", true, v6(0xfe80, 0, 0, 0, 0, 0, 0, 0)},
      {"2001:db8::1:0:0:1", true, v6(0x2001, 0xdb8, 0, 0, 1, 0, 0, 1)},
      {"1:2:3:4:5:6:7:8", true, v6(1, 2, 3, 4, 5, 6, 7, 8)},
      {"FFFF::abcd", true, v6(0xffff, 0, 0, 0, 0, 0, 0, 0xabcd)},
      {"10.0.0.1", true, address_from_ipv4(0x0A000001)},
      {"1:2:3:4:5:6:7", false, {}},       // fewer than 8 groups without ::
      {"1:2:3:4:5:6:7:8:9", false, {}},   // more than 8
      {"1:2:3:4::5:6:7:8", false, {}},    // :: must stand for at least one group
      {"1::2::3", false, {}},             // two ::
      {"12345::1", false, {}},            // group above 0xFFFF
      {"[100000001::1]", false, {}},      // too long for 32 bits, not group 1
      {"[000000001::1]", true, v6(1, 0, 0, 0, 0, 0, 0, 1)},  // leading zeros are no overflow
      {"4294967297.0.0.1", false, {}},    // too long for 32 bits, not octet 1
      {"10.0.0.0x100000001", false, {}},
      {"fe80::1 ", false, {}},            // without brackets it must reach the end
      {"[fe80::1", false, {}},
      {":1::", false, {}},
      {"1.2.3.256", false, {}},
      {"1.2.3", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    address a{};
    // `text_scan_string` scans a whole string without handing back a cursor.
    EXPECT_EQ(text_scan_string(c.input, "%V", &a), c.ok) << '"' << c.input << '"';
    if (c.ok) {
      EXPECT_TRUE(address_equal(a, c.a)) << c.input;
    }
  }
  // "[...]" leaves the cursor after the bracket, so text may follow
  address a{};
  const char* cursor = "[::1] rest";
  EXPECT_TRUE(text_scan(&cursor, "%V", &a));
  EXPECT_STREQ(cursor, " rest");
}

// %u reads decimal or 0x-prefixed hex and wraps modulo 2^32: 4294967297 is 2^32+1, which gives 1.
// %x reads bare hex. In %v each octet must be at most 255, with no wrapping. Literal format text
// must match exactly, including case.
TEST(text_scan, numbers) {
  struct {
    const char* input;
    const char* format;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"42", "%u", true, 42},
      {"0x1F", "%u", true, 31},
      {"0", "%u", true, 0},
      {"007", "%u", true, 7},
      {"4294967297", "%u", true, 1},  // wraps at 32 bits
      {"abc", "%u", false, 0},
      {"", "%u", false, 0},
      {"ff", "%x", true, 255},
      {"DEADbeef", "%x", true, 0xDEADBEEF},
      {"g", "%x", false, 0},
      {"10.0.0.1", "%v", true, 0x0A000001},
      {"255.255.255.255", "%v", true, 0xFFFFFFFF},
      {"10.0.0", "%v", false, 0},
      {"10.0.0.300", "%v", false, 0},
      {"10.0.0.4294967297", "%v", false, 0},  // an octet does not wrap into range
      {"id=12;", "id=%u;", true, 12},
      {"ID=12;", "id=%u;", false, 0},
      {"id=12", "id=%u;", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t value = 0;
    const char* cursor = c.input;
    EXPECT_EQ(text_scan_args(&cursor, c.format, &value), c.ok) << c.input << " / " << c.format;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.input;
    }
  }
}

// A MAC may use colons, dashes or no separator, but one kind throughout, and must have exactly six
// bytes of hex.
TEST(text_scan, mac_addresses) {
  const uint8_t expected[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  struct {
    const char* input;
    bool ok;
  } cases[] = {
      {"00:11:22:aa:bb:cc", true}, {"00-11-22-AA-BB-CC", true}, {"001122aabbcc", true},
      {"00:11-22:aa:bb:cc", false}, {"00:11:22:aa:bb", false},  {"0011:22aabbcc", false},
      {"00:11:22:aa:bb:cg", false},
  };
  for (const auto& c : cases) {
    uint8_t mac[6] = {};
    EXPECT_EQ(text_scan_string(c.input, "%m", mac), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(memcmp(mac, expected, 6), 0) << c.input;
    }
  }
}

// %s stops at whitespace or at the format's next literal, and a backslash makes the next character
// literal. Text beyond the capacity is consumed but not stored: "abcdef" with capacity 4 stores
// "abc" and ends at the input's end.
TEST(text_scan, strings) {
  struct {
    const char* input;
    const char* format;
    size_t capacity;
    bool ok;
    const char* stored;
    const char* rest;
  } cases[] = {
      {"abcdef", "%s", 4, true, "abc", ""},          // further characters skipped
      {"abc def", "%s", 16, true, "abc", " def"},    // the terminator is not consumed
      {"a\\ b c", "%s", 16, true, "a b", " c"},      // backslash makes the next one literal
      {"name=value", "%s=", 16, true, "name", "value"},
      {"name", "%s=", 16, false, "name", nullptr},   // end reached without the '='
      {"", "%s", 16, true, "", ""},
  };
  for (const auto& c : cases) {
    char stored[16];
    memset(stored, 'Z', sizeof stored);
    const char* cursor = c.input;
    EXPECT_EQ(text_scan_args(&cursor, c.format, stored, c.capacity), c.ok) << c.input;
    // The stored text is checked even on failure, so what was written before the failure stays in
    // the target.
    EXPECT_STREQ(stored, c.stored) << c.input;
    if (c.ok) {
      EXPECT_STREQ(cursor, c.rest) << c.input;
    }
  }
  char key[8], value[8];
  // Each %s takes its own target and capacity pair.
  EXPECT_TRUE(text_scan_string("k=v;", "%s=%s;", key, sizeof key, value, sizeof value));
  EXPECT_STREQ(key, "k");
  EXPECT_STREQ(value, "v");
}

TEST(text_scan, unknown_directive_fails) {
  uint32_t value;
  const char* cursor = "5";
  // Both calls fail on the directive alone; the unchecked entry point allows them to be written at
  // all.
  EXPECT_FALSE(text_scan_args(&cursor, "%d", &value));
  EXPECT_FALSE(text_scan_args(&cursor, "%%"));
}

TEST(buffer_scan, stays_inside_content_and_restores_cursor) {
  buffer* b = buffer_create();
  ASSERT_TRUE(buffer_printf(b, "12:34"));
  // "12:34" is 5 bytes, and moving `end` back by 3 leaves "12" as the content.
  buffer_end_back(b, 3);  // content "12", ":34" behind end
  buffer_rewind(b);
  uint32_t first = 0, second = 0;
  // The ':' lies behind `end`, so the two-number scan fails and the cursor returns to offset 0.
  EXPECT_FALSE(buffer_scan(b, "%u:%u", &first, &second));
  EXPECT_EQ(buffer_offset(b), 0u) << "cursor put back after a failure";
  EXPECT_TRUE(buffer_scan(b, "%u", &first));
  EXPECT_EQ(first, 12u);
  // Reading "12" advances the cursor by exactly its two digits.
  EXPECT_EQ(buffer_offset(b), 2u);
  buffer_free(b);

  buffer* empty = buffer_create();
  EXPECT_FALSE(buffer_scan(empty, "%u", &first));
  buffer_free(empty);
}

TEST(buffer_scan, address_runs_to_end_of_content) {
  buffer* b = buffer_create();
  ASSERT_TRUE(buffer_printf(b, "fe80::2 trailing"));
  // "fe80::2 trailing" is 16 bytes, and cutting 9 leaves "fe80::2". An unbracketed address then
  // reaches the content's end, which is accepted as the string's end.
  buffer_end_back(b, 9);
  buffer_rewind(b);
  address a{};
  EXPECT_TRUE(buffer_scan(b, "%V", &a));
  EXPECT_TRUE(address_equal(a, v6(0xfe80, 0, 0, 0, 0, 0, 0, 2)));
  buffer_free(b);
}

// ---- small helpers ----------------------------------------------------------------

TEST(text_helpers, trim) {
  // Whitespace and control bytes such as 0x01 are stripped from both ends, but 0x7f stays. The
  // result points into the caller's array.
  struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"  a b \r\n", "a b"}, {"plain", "plain"}, {"\t\t", ""}, {"", ""}, {"\x01x\x7f", "x\x7f"},
  };
  for (const auto& c : cases) {
    char text[32];
    strcpy(text, c.input);
    EXPECT_STREQ(text_trim(text), c.expected) << '"' << c.input << '"';
  }
}

// Returns 0 when the prefix matches, else the unsigned difference of the first differing bytes.
// 'c' against 'd' gives -1, and a text that ends early gives 0 - 'c'.
TEST(text_helpers, prefixes) {
  EXPECT_EQ(text_has_prefix("Content-Length: 5", "Content-"), 0);
  EXPECT_EQ(text_has_prefix("abc", ""), 0);
  EXPECT_EQ(text_has_prefix("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(text_has_prefix("ab", "abc"), -'c');
  EXPECT_GT(text_has_prefix("\xe9", "a"), 0) << "bytes compare unsigned";
  EXPECT_EQ(text_has_prefix_nocase("content-length: 5", "Content-LENGTH"), 0);
  EXPECT_NE(text_has_prefix_nocase("content", "Contend"), 0);
  EXPECT_NE(text_has_prefix("content", "Content"), 0);
}

// Decodes 1 to 3 byte sequences and returns the caller's replacement for anything else. A broken
// sequence is consumed only up to the bad byte, and an empty input returns 0 without moving.
TEST(text_helpers, utf8_next) {
  struct {
    const char* input;
    uint32_t first;
    size_t advance;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0xFFFD, 1},  // 4-byte sequences are not decoded
      {"\x80", 0xFFFD, 1},              // stray continuation byte
      {"\xff", 0xFFFD, 1},
      {"\xc3" "A", 0xFFFD, 1},          // bad continuation is left for the next call
      {"\xe2\x82" "A", 0xFFFD, 2},
      {"\xe2\x82", 0xFFFD, 2},          // cut at the end: the terminator is not passed
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const char* cursor = c.input;
    EXPECT_EQ(utf8_next(&cursor, 0xFFFD), c.first) << "case " << &c - cases;
    EXPECT_EQ(static_cast<size_t>(cursor - c.input), c.advance) << "case " << &c - cases;
  }
  const char* text = "\xc3" "A";
  const char* cursor = text;
  utf8_next(&cursor, '?');
  // After the bad lead byte, the 'A' comes back whole, and then 0 at the terminator.
  EXPECT_EQ(utf8_next(&cursor, '?'), uint32_t('A'));
  EXPECT_EQ(utf8_next(&cursor, '?'), 0u);
}

TEST(text_helpers, utf8_put) {
  char out[8];
  char* p = out;
  char* end = out + sizeof out;
  EXPECT_TRUE(utf8_put(&p, end, 'A'));
  EXPECT_TRUE(utf8_put(&p, end, 0xE9));
  EXPECT_TRUE(utf8_put(&p, end, 0x20AC));
  text_terminate(p, end);
  EXPECT_STREQ(out, "A\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(p, out + 6);
  // 2 bytes plus the terminator do not fit the 2 left: the rest is zeroed and closed
  EXPECT_FALSE(utf8_put(&p, end, 0xE9));
  EXPECT_EQ(p, end);
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[7], 0);
  // Once `p` has reached `end`, every further put fails.
  EXPECT_FALSE(utf8_put(&p, end, 'x'));
  EXPECT_STREQ(out, "A\xc3\xa9\xe2\x82\xac");

  char wide[8];
  p = wide;
  // Code points above U+FFFF are written as the 3-byte U+FFFD.
  EXPECT_TRUE(utf8_put(&p, wide + sizeof wide, 0x1F600));  // beyond U+FFFF: the replacement
  text_terminate(p, wide + sizeof wide);
  EXPECT_STREQ(wide, "\xef\xbf\xbd");
}

// The terminator is written only when `p` is before `end`.
TEST(text_helpers, terminate) {
  char out[2] = {'x', 'y'};
  text_terminate(out + 2, out + 2);
  EXPECT_EQ(out[1], 'y');
  text_terminate(out + 1, out + 2);
  EXPECT_EQ(out[1], 0);
}

// Returns seconds since 1970, or 0 on any failure. Day and month names match without case, and
// full names are accepted. Each field is range-checked, with 29 February only in leap years.
// Second 60 is accepted and carries: 23:59:60 on 31 Dec 2016 gives 1483228800, which is 1 Jan 2017
// 00:00:00. Years before 1970 fail.
TEST(text_helpers, http_date) {
  struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"sun, 06 NOV 1994 08:49:37 GMT", 784111777},
      {"Friday, 15 Aug 2025 12:00:00 GMT", 1755259200},
      {"Fri, 15 August 2025 12:00:00 GMT", 1755259200},
      {"Sun, 06 Foo 1994 08:49:37 GMT", 0},
      // fields out of their range give no time rather than a carried-over one
      {"Tue, 29 Feb 2028 00:00:00 GMT", 1835395200},
      {"Thu, 29 Feb 2029 00:00:00 GMT", 0},
      {"Fri, 31 Apr 2026 00:00:00 GMT", 0},
      {"Sun, 00 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 32 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:61 GMT", 0},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second
      {"Sun, 06 Nov 1969 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994", 0},
      {"garbage", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_date_parse_text(c.text), c.seconds) << c.text;
    buffer* b = buffer_create();
    ASSERT_TRUE(buffer_printf(b, "%s", c.text));
    buffer_rewind(b);
    // The buffer form gives the same result and leaves the cursor at offset 0.
    EXPECT_EQ(http_date_parse(b), c.seconds) << c.text;
    EXPECT_EQ(buffer_offset(b), 0u);
    buffer_free(b);
  }
}

} // namespace
