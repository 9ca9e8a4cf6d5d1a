/*
 * Checks the pure helpers of the web server, one table at a time: Range header parsing into a
 * start, an end and flag bits; building the base URL from a Host header or the local address; the
 * order of response header lines; and path lookup by exact match with a fallback website entry.
 * Each row is fed through its helper and the result compared, with the row's input streamed into
 * the failure message so a failing row names itself. The lookup test builds a server struct by
 * hand and frees its entries itself.
 */
#include "web/webserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/memory.h"
#include "core/text.h"
#include "../support/buffer_text.h"

namespace {

using test_support::buffer_text;
using test_support::owned_buffer;

// ---- Range ---------------------------------------------------------------------------------

TEST(webserver_range, table) {
  // A parse that succeeds sets only the range bit, while a rejected one sets range plus
  // range_unusable, so comparing whole flag bytes tells the two apart.
  constexpr uint8_t ok = webserver_flag::range;
  constexpr uint8_t bad = webserver_flag::range | webserver_flag::range_unusable;
  struct {
    const char* value;
    uint8_t flags;
    uint64_t start;
    uint64_t end;
  } cases[] = {
      {"bytes=100-", ok, 100, webserver_range_to_end},
      {"bytes=-500", ok, 0, 500},
      {"bytes=0-499", ok, 0, 499},
      {"bytes=500-999", ok, 500, 999},
      {"BYTES=7-7", ok, 7, 7},
      {"Bytes=0-", ok, 0, webserver_range_to_end},
      {"bytes=5-0", ok, 5, 0},  // an end of 0 is not compared with the start
      {"bytes=500-100", bad, 500, 100},
      {"bytes=0-1,5-6", bad, 0, 1},
      {"items=0-1", bad, 0, 0},
      {"bytes=", bad, 0, 0},
      {"bytes", bad, 0, 0},
      {"bytes=abc", bad, 0, 0},
      {"bytes=10", bad, 10, 0},
      {"bytes=1-2x", bad, 1, 2},
      {"bytes=-x", bad, 0, 0},
      {"bytes= 1-2", bad, 0, 0},
      {"bytes=99999999999999999999-", bad, 0, 0},  // does not fit in 64 bits
      {"bytes=0-99999999999999999999", bad, 0, 0},
      {"bytes=9223372036854775806-", ok, webserver_range_to_end, webserver_range_to_end},
      {"bytes=9223372036854775807-", bad, 0, 0},  // "to the end" lies before such a start
  };
  // Start and end are checked only for accepted rows. For rejected rows the table's numbers are
  // not compared, whatever the parser left in them.
  for (const auto& c : cases) {
    uint64_t start = 0, end = 0;
    // The parser takes a byte pointer and a length, so the strings are passed without their
    // terminator.
    uint8_t flags = webserver_parse_range(reinterpret_cast<const uint8_t*>(c.value), strlen(c.value), &start, &end);
    EXPECT_EQ(flags, c.flags) << c.value;
    if (flags == ok) {
      EXPECT_EQ(start, c.start) << c.value;
      EXPECT_EQ(end, c.end) << c.value;
    }
  }
}

// ---- base URL ---------------------------------------------------------------------------------

TEST(webserver_base_url, from_host_or_local_address) {
  address local_v4 = address_from_ipv4(0xC0A80114);  // 192.168.1.20
  // Built from two 64-bit halves, high then low, which the expected URLs show as fe80::1.
  address link_local{0xFE80000000000000ull, 1};
  struct {
    const char* host;
    address local;
    uint32_t scope;
    uint16_t port;
    const char* url;
  } cases[] = {
      {"10.0.0.5:8080", local_v4, 0, 5004, "http://10.0.0.5:8080"},
      {"10.0.0.5", local_v4, 0, 8080, "http://10.0.0.5:8080"},
      {"10.0.0.5", local_v4, 0, 80, "http://10.0.0.5"},
      {"10.0.0.5:80", local_v4, 0, 5004, "http://10.0.0.5"},
      {"010.000.000.005:8080", local_v4, 0, 80, "http://10.0.0.5:8080"},
      {"[::1]:5004", local_v4, 0, 80, "http://[::1]:5004"},
      {"[0:0:0:0:0:0:0:1]", local_v4, 0, 5004, "http://[::1]:5004"},
      {"recorder.lan:8000", local_v4, 0, 5004, "http://recorder.lan:8000"},
      {"Recorder.LAN", local_v4, 0, 5004, "http://Recorder.LAN:5004"},
      {"quillvane.local", local_v4, 0, 5004, "http://192.168.1.20:5004"},
      {"QuillVane.Local:9000", local_v4, 0, 5004, "http://192.168.1.20:5004"},
      {nullptr, local_v4, 0, 8080, "http://192.168.1.20:8080"},
      {nullptr, local_v4, 0, 80, "http://192.168.1.20"},
      {"", local_v4, 0, 80, "http://192.168.1.20"},
      {"bad host:99999", local_v4, 0, 5004, "http://192.168.1.20:5004"},
      {nullptr, link_local, 2, 80, "http://[fe80::1%2]"},
      {nullptr, link_local, 2, 5004, "http://[fe80::1%2]:5004"},
      {nullptr, address{0, 1}, 0, 5004, "http://[::1]:5004"},
  };
  // A Host that parses as an address or name is used with its own port, or else with the given
  // one, and port 80 is left out. Addresses are written in normal form, so leading zeros are
  // dropped and IPv6 is compressed. A missing, empty or unparsable host, or the table's .local
  // name, falls back to the local address with the given port, and link-local addresses carry the
  // scope after %.
  for (const auto& c : cases) {
    char out[webserver_base_url_size];
    // Every row is expected to succeed, including the fallback ones.
    EXPECT_TRUE(webserver_base_url_of(c.host, c.local, c.scope, c.port, out, sizeof out)) << c.url;
    EXPECT_STREQ(out, c.url) << (c.host ? c.host : "(no host)");
  }
}

// A 300-character host must be shortened to fit the fixed-size output. Only termination inside the
// buffer and the scheme prefix are checked, not the return value or where the cut falls.
TEST(webserver_base_url, long_host_is_cut_not_overrun) {
  std::string host(300, 'a');
  char out[webserver_base_url_size];
  webserver_base_url_of(host.c_str(), address_from_ipv4(0x0A000001), 0, 5004, out, sizeof out);
  EXPECT_LT(strlen(out), sizeof out);
  EXPECT_EQ(std::string(out).rfind("http://", 0), 0u);
}

// ---- response header ------------------------------------------------------------------------------

// The lines of a header up to (not including) the Date line, and the rest.
void split_at_date(const std::string& header, std::string* before, std::string* date, std::string* after) {
  // Splits the text into three parts so the fixed lines can be compared exactly, while the Date
  // line, which changes with time, is only checked for shape.
  size_t at = header.find("Date: ");
  // An ASSERT in a void helper returns from the helper only; the caller then compares empty
  // strings and fails there as well.
  ASSERT_NE(at, std::string::npos) << header;
  size_t line_end = header.find("\r\n", at);
  *before = header.substr(0, at);
  *date = header.substr(at, line_end + 2 - at);
  *after = header.substr(line_end + 2);
}

// The rows fix the line order Server, Connection, Content-Type, Content-Language, Content-Length,
// Cache-Control, Access-Control-Allow-Origin. A negative length drops Content-Length, a max_age of
// 0 gives no-cache, and the status line says HTTP/1.1 whether or not the http11 flag is set.
TEST(webserver_header, lines_in_order) {
  struct {
    uint8_t flags;
    const char* status;
    const char* type;
    int64_t length;
    uint32_t max_age;
    const char* before_date;
  } cases[] = {
      {0, "200 OK", "text/html", 1234, 1800,
       "HTTP/1.1 200 OK\r\nServer: Quillvane/1.0\r\nConnection: close\r\nContent-Type: text/html\r\n"
       "Content-Length: 1234\r\nCache-Control: max-age=1800\r\nAccess-Control-Allow-Origin: *\r\n"},
      {webserver_flag::accept_language, "200 OK", "text/css", -1, 0,
       "HTTP/1.1 200 OK\r\nServer: Quillvane/1.0\r\nConnection: close\r\nContent-Type: text/css\r\n"
       "Content-Language: en\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"},
      // Content-Language only comes with a content type.
      {webserver_flag::accept_language, "200 OK", nullptr, 0, 0,
       "HTTP/1.1 200 OK\r\nServer: Quillvane/1.0\r\nConnection: close\r\nContent-Length: 0\r\n"
       "Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"},
      {webserver_flag::http11, "404 Not Found", "text/plain", 13, 0,
       "HTTP/1.1 404 Not Found\r\nServer: Quillvane/1.0\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Content-Length: 13\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"},
      {0, "206 Partial Content", "video/mpeg", 5000000000ll, 0,
       "HTTP/1.1 206 Partial Content\r\nServer: Quillvane/1.0\r\nConnection: close\r\nContent-Type: video/mpeg\r\n"
       "Content-Length: 5000000000\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\n"},
  };
  for (const auto& c : cases) {
    owned_buffer o;
    // The header is written into an owned buffer that is released when the row ends.
    ASSERT_TRUE(webserver_write_header(o.b, c.flags, c.status, c.type, c.length, c.max_age));
    std::string before, date, after;
    split_at_date(buffer_text(o.b), &before, &date, &after);
    EXPECT_EQ(before, c.before_date) << c.status;
    // The Date line must have the fixed width of the sample date line and end in " GMT" with its
    // CRLF.
    EXPECT_EQ(date.size(), strlen("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n")) << date;
    EXPECT_EQ(date.substr(date.size() - 6), " GMT\r\n");
    // Date is the last header line, so only the blank line that ends the header may follow it.
    EXPECT_EQ(after, "\r\n");
  }
}

// ---- path digests ---------------------------------------------------------------------------------

TEST(webserver_path, digest_is_sha1) {
  uint8_t digest[20];
  webserver_path_digest("abc", 3, digest);
  // The digest of the three bytes "abc" must equal this fixed 20-byte table.
  const uint8_t expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(memcmp(digest, expected, 20), 0);
}

// Three distinct functions, so comparing the found entry's function pointer tells which
// registration matched; none of them is ever called.
int handler_a(void*, webserver_connection*, uint32_t, buffer*, buffer*, void**) { return 0; }
int handler_b(void*, webserver_connection*, uint32_t, buffer*, buffer*, void**) { return 0; }
int handler_default(void*, webserver_connection*, uint32_t, buffer*, buffer*, void**) { return 0; }

TEST(webserver_path, exact_case_sensitive_match_else_default) {
  // Zero-initialised, so the path list and the default entry start empty.
  webserver server{};
  ASSERT_TRUE(webserver_register(&server, "/discover.json", handler_a, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(webserver_register(&server, "/status.json", handler_b, nullptr, nullptr, nullptr, nullptr));
  struct {
    const char* path;
    webserver_request_handler expected;  // nullptr: no entry at all
  } without_default[] = {
      {"/discover.json", handler_a}, {"/status.json", handler_b}, {"/Discover.json", nullptr},
      {"/discover.json/", nullptr},  {"/discover.jso", nullptr},  {"/", nullptr},
  };
  // Without a default entry, lookup is exact and case-sensitive: a different case, a trailing
  // slash, a prefix or the root all give null.
  for (const auto& c : without_default) {
    owned_buffer path;
    buffer_printf(path.b, "%s", c.path);
    webserver_path* found = webserver_find_path(&server, path.b);
    EXPECT_EQ(found ? found->request : nullptr, c.expected) << c.path;
  }
  // Once a website entry is set, any unregistered path returns it, and its root string is kept on
  // the server.
  ASSERT_TRUE(webserver_set_website(&server, "/website", handler_default, nullptr, nullptr, nullptr));
  owned_buffer other;
  buffer_printf(other.b, "/index.html");
  ASSERT_NE(webserver_find_path(&server, other.b), nullptr);
  EXPECT_EQ(webserver_find_path(&server, other.b)->request, handler_default);
  EXPECT_STREQ(server.root, "/website");

  // The test owns this server, so it frees the registered entries and the separate default entry
  // itself with tracked_free.
  list_clear(&server.paths, [](webserver_path* p) { tracked_free(p); });
  tracked_free(server.default_path);
}

}  // namespace
