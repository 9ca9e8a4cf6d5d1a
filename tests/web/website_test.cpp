/*
 * Tests the website layer in two ways: its pure helpers, the path rewrite hook and the HTML error
 * page, are called directly, and the full server is exercised over loopback. For the loopback
 * tests a fixture writes a temporary file tree, packs it into an image with an external packer,
 * loads that image as the archive, deletes the tree and starts the server once for the whole
 * process. Each fetch opens a fresh connection on a client thread while the test thread pumps the
 * engine until the client has read to end of stream. The tests then check the status line, the
 * header lines and the body.
 */
#include "web/website.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../net/net_test_support.h"
#include "core/archive.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/memory.h"
#include "core/text.h"
#include "core/timer.h"
#include "web/ssi.h"
#include "../support/buffer_text.h"

// Declared for posix_spawn, so the packer inherits this process's environment.
extern char** environ;

namespace {

using test_support::buffer_text;

// ---- rewrite hook ------------------------------------------------------------------------------

TEST(website_rewrite, paths_and_queries) {
  // "/" becomes "/index.html" and keeps any query. "/auto/v" followed by a channel becomes
  // "/recorded/live" with "&Channel=" and the channel appended to the query, which is created when
  // absent. The channel is cut to 15 characters, so "1234567890123456789" gives "123456789012345".
  // An empty channel, another letter or a different case leaves the path alone.
  struct {
    const char* path;
    const char* query;  // nullptr: none
    const char* new_path;
    const char* new_query;
  } cases[] = {
      {"/", nullptr, "/index.html", nullptr},
      {"/", "a=1", "/index.html", "a=1"},
      {"/auto/v5.1", nullptr, "/recorded/live", "&Channel=5.1"},
      {"/auto/v5.1", "transcode=none", "/recorded/live", "transcode=none&Channel=5.1"},
      {"/auto/v1234567890123456789", nullptr, "/recorded/live", "&Channel=123456789012345"},
      {"/auto/v", nullptr, "/auto/v", nullptr},
      {"/auto/x5", nullptr, "/auto/x5", nullptr},
      {"/Auto/v5", nullptr, "/Auto/v5", nullptr},
      {"/index.html", nullptr, "/index.html", nullptr},
      {"//", nullptr, "//", nullptr},
  };
  for (const auto& c : cases) {
    buffer* path = buffer_create();
    buffer_printf(path, "%s", c.path);
    // Buffers are rewound before the call and must come back rewound, so the hook's reading and
    // writing leave each cursor at the start.
    buffer_rewind(path);
    buffer* query = nullptr;
    if (c.query) {
      query = buffer_create();
      buffer_printf(query, "%s", c.query);
      buffer_rewind(query);
    }
    // The query is passed by address so the hook can create one. The hook returns true for every
    // row, including those it leaves unchanged.
    EXPECT_TRUE(website_rewrite(nullptr, path, &query)) << c.path;
    EXPECT_EQ(buffer_text(path), c.new_path) << c.path;
    EXPECT_EQ(buffer_cursor(path), buffer_begin(path));
    if (c.new_query) {
      ASSERT_NE(query, nullptr) << c.path;
      EXPECT_EQ(buffer_text(query), c.new_query) << c.path;
      EXPECT_EQ(buffer_cursor(query), buffer_begin(query));
    } else {
      EXPECT_EQ(query, nullptr) << c.path;
    }
    buffer_free(path);
    buffer_free(query);
  }
}

TEST(website_error_page, html_page) {
  // The expected page carries a fixed heading, so options and identity are reset to their defaults
  // first.
  options_reset();
  identity_init();
  buffer* page = buffer_create();
  ASSERT_TRUE(website_write_error_page(page, "404 Not Found"));
  EXPECT_EQ(buffer_text(page),
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\r\n"
            "<html>\r\n<head>\r\n<title>404 Not Found</title>\r\n"
            "<link rel=\"stylesheet\" type=\"text/css\" href=\"/style.css\" />\r\n</head>\r\n<body>\r\n"
            "<div class=\"B C BE\">\r\n<a href=\"/\"><div class=\"T TE\">Quillvane RECORD</div></a>\r\n"
            "404 Not Found\r\n</div>\r\n</body>\r\n</html>\r\n");
  buffer_free(page);
}

// ---- the engine's web server on a test site, over loopback ----------------------------------------

std::string pattern(size_t n) {
  // Fills n bytes with (i*31+7) mod 256, for example 7, 38, 69 for the first three, so a misplaced
  // or repeated chunk of the 20000-byte file shows up in the comparison.
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

// A stored literal block: 0xFF, the 16-bit big-endian length, the bytes.
std::string literal(const std::string& text) {
  // For "before" this gives FF 00 06 followed by the six bytes; the length is cut to 16 bits.
  return std::string(1, '\xFF') + static_cast<char>(text.size() >> 8) + static_cast<char>(text.size() & 0xFF) + text;
}

bool write_file(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose is checked too, since buffered data may only fail to reach the file when it is flushed
  // there.
  return fclose(f) == 0 && ok;
}

std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty string.
  if (!f) return out;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
  fclose(f);
  return out;
}

// Arguments are taken by value so their data() gives the writable char pointers that argv needs.
int run_packer(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = QV_ARCHIVE_PACK;
  argv.push_back(program.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // Returns -1 when the packer cannot be started or does not exit normally, otherwise its exit
  // status; the program path comes from the QV_ARCHIVE_PACK definition.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The producer of website files, counted.
std::atomic<int> producer_calls{0};
// Installed as the website entry's producer by start_site, so tests can count how many production
// steps a response took; it then does the normal work through ssi_file_produce.
int counting_producer(void* user, webserver_connection* connection, void* state) {
  producer_calls++;
  return ssi_file_produce(user, connection, state);
}

// Set once by start_site from the identity port and read by every client thread.
uint16_t site_port = 0;

struct exchange {
  std::string response;
  bool closed = false;  // the server closed (end of stream) within the wait
};

// One request over a fresh connection, read until the server closes. The
// client runs on its own thread while this one lets the server work.
exchange fetch(const std::string& request) {
  // The client runs on its own thread because the server only makes progress while this thread
  // pumps it.
  exchange result;
  std::atomic<bool> done{false};
  std::thread client([&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A 5-second receive timeout ends the client if the server stops sending without closing.
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(site_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char block[4096];
      for (;;) {
        ssize_t n = recv(fd, block, sizeof block, 0);
        if (n > 0) {
          result.response.append(block, size_t(n));
          continue;
        }
        // Only an orderly end of stream, where recv returns 0, counts as closed; an error or
        // timeout leaves it false. If connect or send fails, the response stays empty and closed
        // stays false.
        result.closed = n == 0;
        break;
      }
    }
    close(fd);
    done = true;
  });
  // Pumps the engine until the client sets done, with 8000 as the limit passed to pump, then joins
  // so the client no longer writes to result.
  net_test::pump([&] { return done.load(); }, 8000);
  client.join();
  return result;
}

// Everything up to and including the blank line that ends the header.
std::string header_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& response) {
  // Without a blank line there is no body, so an empty string is returned.
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}
bool has_line(const std::string& header, const std::string& line) {
  // The CRLF on both sides forces a whole-line match, so "Content-Length: 18" does not match a
  // longer value, and the status line, which has no CRLF before it, never matches.
  return header.find("\r\n" + line + "\r\n") != std::string::npos;
}

struct site : NetTest {
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Only the first test starts the site, and later tests share it; if that start fails, later
    // tests still fail at the port check below.
    static bool ready = false;
    if (!ready) {
      start_site();
      ready = true;
    }
    ASSERT_NE(site_port, 0);
  }

  // Timers are started before the site. The tree is written, packed and loaded from memory into
  // the archive, so the served files come from the archive and the temporary directory can be
  // removed right away.
  static void start_site() {
    ASSERT_TRUE(timers_init());
    ASSERT_TRUE(timers_start());
    char directory[] = "/tmp/qv-site-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string root = directory;
    std::string tree = root + "/website";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(tree + "/index.html", "<html>home</html>\n"));
    ASSERT_TRUE(write_file(tree + "/x.JSON", "{}"));
    ASSERT_TRUE(write_file(tree + "/favicon.ico", std::string("\0\0\1\0", 4)));
    ASSERT_TRUE(write_file(tree + "/big.bin", pattern(20000)));
    // The ssi page test expects A, then the text the first directive produces, then B and C, with
    // "secret" left out.
    ASSERT_TRUE(write_file(tree + "/page.html", "#!ssi\nA<!--#ssi 7-->B<!--#ssi 17-->secret<!--#ssi 0-->C"));
    // An ssi file whose second literal block announces 100 bytes and holds 3.
    ASSERT_TRUE(write_file(root + "/overrun", "#!ssi\n" + literal("before") + std::string("\xFF\x00\x64" "abc", 6)));
    std::string image = root + "/site.img";
    // The tree goes into the image under "website", and the overrun file, kept outside the tree on
    // disk, is added as the single file website/overrun.html.
    ASSERT_EQ(run_packer({"--tree", "website", tree, "--file", "website/overrun.html", root + "/overrun",
                          "--output-image", image}),
              0);
    std::string bytes = read_file(image);
    ASSERT_TRUE(archive_load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    std::string clean = "rm -rf '" + root + "'";
    EXPECT_EQ(system(clean.c_str()), 0);

    options_reset();
    identity_init();  // Port 0: the system chooses
    website_init();
    ASSERT_NE(website_server(), nullptr);
    // The producer is swapped after init, so every file served through the default website entry
    // is counted.
    website_server()->default_path->producer = counting_producer;
    site_port = identity.port;
  }
};

// The 20000-byte file must arrive whole as text/plain, with its length and a long cache life, in
// exactly three producer calls, and the server must close the connection after the body.
TEST_F(site, plain_file_of_20000_bytes_in_three_pump_steps) {
  producer_calls = 0;
  exchange e = fetch("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(e.closed);
  std::string header = header_of(e.response);
  EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
  EXPECT_TRUE(has_line(header, "Content-Length: 20000")) << header;
  EXPECT_TRUE(has_line(header, "Cache-Control: max-age=1800")) << header;
  EXPECT_TRUE(has_line(header, "Content-Type: text/plain")) << header;
  EXPECT_EQ(body_of(e.response), pattern(20000));
  EXPECT_EQ(producer_calls.load(), 3);
}

// ".JSON" is served as text/plain like ".bin", ".ico" gets its own type, and ".html" carries a
// UTF-8 charset; the icon body is not compared.
TEST_F(site, content_types_by_extension) {
  struct {
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"/x.JSON", "text/plain", "{}"},
      {"/favicon.ico", "image/vnd.microsoft.icon", nullptr},
      {"/index.html", "text/html; charset=\"utf-8\"", "<html>home</html>\n"},
  };
  for (const auto& c : cases) {
    exchange e = fetch(std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n");
    std::string header = header_of(e.response);
    EXPECT_TRUE(has_line(header, std::string("Content-Type: ") + c.type)) << header;
    EXPECT_TRUE(has_line(header, "Cache-Control: max-age=1800")) << header;
    if (c.body) {
      EXPECT_EQ(body_of(e.response), c.body) << c.path;
    }
  }
}

// Unlike a plain file, an ssi page is sent without Content-Length and with no-cache, and the close
// marks the end of its body.
TEST_F(site, ssi_page_with_skip_block) {
  exchange e = fetch("GET /page.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(e.closed);
  std::string header = header_of(e.response);
  EXPECT_TRUE(has_line(header, "Cache-Control: no-cache")) << header;
  EXPECT_EQ(header.find("Content-Length"), std::string::npos) << header;
  EXPECT_EQ(body_of(e.response), "AQuillvane RECORDBC");
}

// The 200 header is already sent when the second literal block turns out to run past the end of
// the file, so the response ends after the first block's text and the connection closes.
TEST_F(site, literal_block_that_overruns_the_file_ends_the_response) {
  exchange e = fetch("GET /overrun.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(e.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(body_of(e.response), "before");
}

// HEAD gives the same header lines as a GET of the ssi page and no body.
TEST_F(site, head_of_an_ssi_file) {
  exchange e = fetch("HEAD /page.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(e.closed);
  std::string header = header_of(e.response);
  EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(has_line(header, "Cache-Control: no-cache")) << header;
  EXPECT_EQ(header.find("Content-Length"), std::string::npos) << header;
  EXPECT_EQ(body_of(e.response), "");
}

// A POST to an existing file is refused with 400, while one to a missing file gets 404, so the
// file is looked up before the method is checked. A request target without a leading slash gets no
// answer at all.
TEST_F(site, methods_and_missing_files) {
  struct {
    const char* request;
    const char* status;
  } cases[] = {
      {"POST /index.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "400 Bad Request"},
      {"POST /nothing.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "404 Not Found"},
      {"GET /nothing.html HTTP/1.0\r\n\r\n", "404 Not Found"},
      {"GET index.html HTTP/1.0\r\n\r\n", nullptr},  // not a path: closed without an answer
      {"GET / HTTP/1.0\r\n\r\n", "200 OK"},
  };
  for (const auto& c : cases) {
    exchange e = fetch(c.request);
    EXPECT_TRUE(e.closed) << c.request;
    if (!c.status) {
      EXPECT_EQ(e.response, "") << c.request;
      continue;
    }
    EXPECT_EQ(e.response.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << e.response;
  }
  // The 404 body is the error page, recognised by its heading.
  exchange missing = fetch("GET /nothing.html HTTP/1.0\r\n\r\n");
  EXPECT_NE(body_of(missing.response).find("<div class=\"T TE\">Quillvane RECORD</div>"), std::string::npos);
}

// "/" is served as index.html, whose 18 bytes match the Content-Length, and the connection is
// closed after the body.
TEST_F(site, get_root_is_the_index_file_with_a_long_cache_life) {
  exchange e = fetch("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(e.closed);
  std::string header = header_of(e.response);
  EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
  EXPECT_TRUE(has_line(header, "Connection: close")) << header;
  EXPECT_TRUE(has_line(header, "Content-Length: 18")) << header;
  EXPECT_TRUE(has_line(header, "Cache-Control: max-age=1800")) << header;
  EXPECT_EQ(body_of(e.response), "<html>home</html>\n");
}

// A connection that sent only half a request line must not keep the server from answering another
// client; the idle socket stays open until the fetch has finished.
TEST_F(site, an_idle_connection_does_not_hold_up_another) {
  int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(site_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Half a request line, then nothing.
  ASSERT_EQ(send(idle, "GET /big", 8, MSG_NOSIGNAL), 8);
  exchange e = fetch("GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(body_of(e.response), "<html>home</html>\n");
  close(idle);
}

}  // namespace
