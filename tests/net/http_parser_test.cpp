/*
 * Drives the incremental HTTP/1.x parser, which takes bytes through http_parser_feed and reports
 * each parsed element to one callback by numeric kind, and each header to a table of name
 * handlers. A recorder turns every callback into a string and can stop, release or reset the
 * parser from inside a chosen callback. Each message case is fed whole, one byte per feed, and
 * split at every position, and once body pieces are joined the results must match, which shows
 * that partial tokens are carried across feeds. Further tests cover boundary reporting, the exact
 * carry-over bound, that release and reset return all memory, and that a carried token grows
 * without being copied on every feed.
 */
#include "net/http_parser.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"

// Tracked memory's report logs; the logging module may not be linked into
// this test, so a quiet stand-in serves (a real definition takes precedence).
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

using list = std::vector<std::string>;

// Records every element as "kind" or "kind:bytes", and every header that
// reaches the extra table's catch-all as "H:name=value".
struct recorder {
  // The parser is stored here so take can query at_boundary and release or reset it from inside a
  // callback.
  http_parser* parser = nullptr;
  list events;
  // Optional actions when the n-th event (counting from 0) is recorded.
  int act_at = -1;
  // Action done at event act_at: stop returns 1 from the callback, release frees the parser, and
  // reset restarts it.
  enum class action { none, stop, release, reset } act = action::none;
  // Set by a release inside a callback so that run neither feeds nor releases the freed parser
  // again.
  bool released = false;
  std::vector<bool> boundary; // at_boundary seen inside each callback

  // The index is the count before the push, so act_at counts elements and headers together from 0,
  // and the returned value becomes the callback's return to the parser.
  int take(std::string event) {
    int index = static_cast<int>(events.size());
    events.push_back(std::move(event));
    boundary.push_back(http_parser_at_boundary(parser));
    if (index != act_at) return 0;
    switch (act) {
    case action::none: return 0;
    case action::stop: return 1;
    case action::release:
      released = true;
      http_parser_release(parser);
      return 0;
    case action::reset: http_parser_reset(parser); return 0;
    }
    return 0;
  }
};

std::string bytes_of(const buffer* b) {
  // Only the bytes from the cursor to the end are taken, since the parser presents an element's
  // bytes starting at the buffer's cursor.
  return std::string(reinterpret_cast<const char*>(buffer_cursor(b)), buffer_remaining(b));
}

int on_element(void* user, http_element_kind kind, buffer* data) {
  auto* r = static_cast<recorder*>(user);
  // The kind is printed as its number; kinds that carry no bytes come with a null data buffer and
  // record the bare number.
  std::string event = std::to_string(kind);
  if (data) event += ":" + bytes_of(data);
  return r->take(event);
}

int on_header(void* context, const char* name, buffer* value) {
  auto* r = static_cast<recorder*>(context);
  return r->take("H:" + std::string(name) + "=" + bytes_of(value));
}

// A null name marks the catch-all entry, so every header reaches on_header with the recorder as
// context.
constexpr http_header_entry catch_all_table[] = {{nullptr, on_header}};

void feed_bytes(http_parser* p, const std::string& bytes) {
  // Each feed gets a fresh buffer of exactly the input's size, rewound so the parser reads from
  // the start, and freed as soon as the feed returns.
  buffer* b = buffer_create_size(bytes.size());
  ASSERT_NE(b, nullptr);
  buffer_put_bytes(b, bytes.data(), bytes.size());
  buffer_rewind(b);
  http_parser_feed(p, b);
  buffer_free(b);
}

enum class split { whole, bytewise, at };

// Feed `input` to a new parser: whole, one byte per feed, or in two feeds cut
// at `position`. The recorder's parser is released afterwards unless a
// callback released it.
list run(const std::string& input, split how, size_t position = 0, recorder* r_in = nullptr) {
  // The local recorder serves when the caller does not need to inspect or act on the events
  // afterwards.
  recorder local;
  recorder& r = r_in ? *r_in : local;
  r.parser = http_parser_create(on_element, &r);
  EXPECT_NE(r.parser, nullptr);
  http_parser_set_header_table(r.parser, catch_all_table, &r);
  switch (how) {
  case split::whole: feed_bytes(r.parser, input); break;
  case split::bytewise:
    // Feeding stops as soon as a callback has released the parser.
    for (size_t i = 0; i < input.size() && !r.released; i++) feed_bytes(r.parser, input.substr(i, 1));
    break;
  case split::at:
    feed_bytes(r.parser, input.substr(0, position));
    if (!r.released) feed_bytes(r.parser, input.substr(position));
    break;
  }
  // A parser released inside a callback is not released a second time.
  if (!r.released) http_parser_release(r.parser);
  return r.events;
}

// Adjacent body elements joined, so sequences fed in different pieces compare.
list join_bodies(const list& events) {
  list out;
  for (const std::string& e : events) {
    // Bodies delivered in different-sized pieces (e.g. "10:a" then "10:b") become one "10:ab". Any
    // other event ends the run of body pieces, so separate messages' bodies stay apart.
    if (e.rfind("10:", 0) == 0 && !out.empty() && out.back().rfind("10:", 0) == 0) out.back() += e.substr(3);
    else out.push_back(e);
  }
  return out;
}

std::string describe(const list& events) {
  std::string s;
  // Events are cut to 40 characters plus "..." so that long bodies keep failure messages readable.
  for (const std::string& e : events) s += "[" + (e.size() > 40 ? e.substr(0, 40) + "..." : e) + "]";
  return s;
}

struct message_case {
  const char* name;
  // Only the whole-feed test compares this literally; the split tests compare it after
  // join_bodies.
  std::string input;
  list expected; // element sequence when fed whole
};

// Kinds as the sequences show them: 1 error, 2 method, 3 path, 4 query, 5 protocol, 6 version, 7
// status code, 8 reason, 9 end of headers, 10 body bytes, 11 message done, 12 bytes arriving after
// a finished message. After a 1 nothing more is reported. A body that runs until close never
// produces 11.
const message_case message_cases[] = {
    {"request line with query",
     "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
     {"2:GET", "3:/a/b", "4:x=1&y=2", "5:HTTP", "6:1.1", "H:Host=h", "H:Content-Length=0", "9", "11"}},
    {"empty query sends no element, body runs until close",
     "GET /a? HTTP/1.0\r\n\r\nrest",
     {"2:GET", "3:/a", "5:HTTP", "6:1.0", "9", "10:rest"}},
    {"empty path before query is refused", "GET ?x HTTP/1.1\r\n\r\n", {"2:GET", "1"}},
    {"blanks between request tokens are skipped",
     "GET  /x  HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
     {"2:GET", "3:/x", "5:HTTP", "6:1.1", "H:Content-Length=0", "9", "11"}},
    {"bytes above 0x7f are ordinary",
     "GET /\xc3\xa9?q=\xff HTTP/1.1\r\nX: \x80\r\nContent-Length: 0\r\n\r\n",
     {"2:GET", "3:/\xc3\xa9", "4:q=\xff", "5:HTTP", "6:1.1", "H:X=\x80", "H:Content-Length=0", "9", "11"}},
    {"request line without version is refused", "GET / HTTP\r\n", {"2:GET", "3:/", "1"}},
    {"request line ending after the path is refused", "GET /a\r\n", {"2:GET", "1"}},
    {"empty protocol is refused", "GET / /1.1\r\n", {"2:GET", "3:/", "1"}},
    {"empty version is refused", "GET / HTTP/\r\n", {"2:GET", "3:/", "5:HTTP", "1"}},
    {"blank after the version is refused", "GET / HTTP/1.1 \r\n", {"2:GET", "3:/", "5:HTTP", "1"}},
    {"empty line before a request is refused", "\r\nGET / HTTP/1.1\r\n\r\n", {"1"}},
    {"line starting with a blank is refused", " GET / HTTP/1.1\r\n", {"1"}},
    {"status line",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Content-Length=3", "9", "10:abc", "11"}},
    {"status line without reason",
     "HTTP/1.1 204\r\nContent-Length: 0\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:204", "H:Content-Length=0", "9", "11"}},
    {"blank reason sends no element",
     "HTTP/1.1 204  \r\nContent-Length: 0\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:204", "H:Content-Length=0", "9", "11"}},
    {"reason of several words is one element",
     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:404", "8:Not Found", "H:Content-Length=0", "9", "11"}},
    {"empty status code is refused", "HTTP/1.1 \r\n", {"5:HTTP", "6:1.1", "1"}},
    {"empty status version is refused", "HTTP/ 200 OK\r\n", {"5:HTTP", "1"}},
    {"interim 100 then the final response",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
     {"5:HTTP", "6:1.1", "7:100", "8:Continue", "9", "11", "12", "5:HTTP", "6:1.1", "7:200", "8:OK",
      "H:Content-Length=2", "9", "10:hi", "11"}},
    {"no length and no chunking: body until close",
     "HTTP/1.1 200 OK\r\n\r\nabcdef",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "9", "10:abcdef"}},
    {"204 without length has no body",
     "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     {"5:HTTP", "6:1.1", "7:204", "8:No Content", "9", "11", "12", "5:HTTP", "6:1.1", "7:200", "8:OK",
      "H:Content-Length=1", "9", "10:x", "11"}},
    {"304 has no body even with a length",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
     {"5:HTTP", "6:1.1", "7:304", "8:Not Modified", "H:Content-Length=5", "9", "11", "12", "5:HTTP", "6:1.1",
      "7:200", "8:OK", "H:Content-Length=1", "9", "10:x", "11"}},
    {"a chunked 204 still has no body",
     "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:204", "8:No Content", "H:Transfer-Encoding=chunked", "9", "11", "12", "5:HTTP",
      "6:1.1", "7:200", "8:OK", "9"}},
    {"chunked with an extension",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nabcd\r\n5;x=y\r\nefghi\r\n0\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Transfer-Encoding=Chunked", "9", "10:abcd", "10:efghi", "11"}},
    {"chunk sizes in either case of hexadecimal",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0A\r\nabcdefghij\r\n0\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Transfer-Encoding=chunked", "9", "10:0123456789",
      "10:abcdefghij", "11"}},
    {"trailer after the last chunk is refused",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;x=y\r\nefghi\r\n0\r\nX-T: 1\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Transfer-Encoding=chunked", "9", "10:abcd", "10:efghi", "1"}},
    {"chunk size without digits is refused",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Transfer-Encoding=chunked", "9", "1"}},
    {"chunk size followed by junk is refused",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4 \r\nabcd\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Transfer-Encoding=chunked", "9", "1"}},
    {"chunk size beyond 64 bits is refused",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Transfer-Encoding=chunked", "9", "1"}},
    {"chunk data not followed by CR LF is refused",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Transfer-Encoding=chunked", "9", "10:ab", "1"}},
    {"a list of codings ending in chunked is not chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\nabc",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Transfer-Encoding=gzip, chunked", "H:Content-Length=3", "9",
      "10:abc", "11"}},
    {"chunked wins over a length",
     "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Content-Length=100", "H:Transfer-Encoding=chunked", "9", "10:z",
      "11"}},
    {"length in hexadecimal",
     "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n0123456789abcdef",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Content-Length=0x10", "9", "10:0123456789abcdef", "11"}},
    {"length in octal",
     "HTTP/1.1 200 OK\r\nContent-Length: 010\r\n\r\n01234567",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Content-Length=010", "9", "10:01234567", "11"}},
    {"header name with blanks before the colon, value with trailing blanks",
     "HTTP/1.1 200 OK\r\nContent-Length  : 1\r\nX-Pad:  v  \r\n\r\nz",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Content-Length=1", "H:X-Pad=v  ", "9", "10:z", "11"}},
    {"empty header value",
     "HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:X-Empty=", "H:Content-Length=0", "9", "11"}},
    {"line without colon and folded line are dropped",
     "HTTP/1.1 200 OK\r\nX: a\r\n  folded text\r\nNoColonHere\r\nY: b\r\nContent-Length: 0\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:X=a", "H:Y=b", "H:Content-Length=0", "9", "11"}},
    {"header line beginning with a colon is refused",
     "HTTP/1.1 200 OK\r\n: v\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "1"}},
    {"control byte in a header value is refused",
     "HTTP/1.1 200 OK\r\nX: a\x01" "b\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "1"}},
    {"control byte in a folded line is refused",
     "HTTP/1.1 200 OK\r\n\tfold\x02\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "1"}},
    {"CR without LF is refused",
     "HTTP/1.1 200 OK\rX: 1\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "1"}},
    {"blank line with CR and no LF is refused",
     "HTTP/1.1 200 OK\r\n\rX",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "1"}},
    {"keep-alive requests follow one another",
     "GET /1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nxPOST /2 HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
     {"2:GET", "3:/1", "5:HTTP", "6:1.1", "H:Content-Length=1", "9", "10:x", "11", "12", "2:POST", "3:/2",
      "5:HTTP", "6:1.1", "H:Content-Length=0", "9", "11"}},
    {"garbage after a complete message is refused after kind 12",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\r\n",
     {"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Content-Length=0", "9", "11", "12", "1"}},
};

// Whole feeds show the body rules. Transfer-Encoding counts as chunked only when it is "chunked"
// in any letter case, and then it overrides Content-Length. 204, 304 and 100 responses have no
// body. Content-Length accepts 0x and leading-zero prefixes, so "0x10" means 16 and "010" means 8.
// With neither header, the body runs until close.
TEST(http_parser, messages_fed_whole) {
  for (const message_case& c : message_cases) {
    list got = run(c.input, split::whole);
    EXPECT_EQ(got, c.expected) << c.name << ": " << describe(got);
  }
}

TEST(http_parser, messages_fed_one_byte_at_a_time) {
  for (const message_case& c : message_cases) {
    list got = run(c.input, split::bytewise);
    EXPECT_EQ(join_bodies(got), join_bodies(c.expected)) << c.name << ": " << describe(got);
    for (const std::string& e : got) {
      if (e.rfind("10:", 0) == 0) {
        // Four characters means "10:" plus one byte, so body bytes are reported as they arrive
        // rather than held back.
        EXPECT_EQ(e.size(), 4u) << c.name << ": body piece " << e;
      }
    }
  }
}

TEST(http_parser, messages_split_at_every_position) {
  for (const message_case& c : message_cases) {
    // Positions 0 and size are included, so one of the two feeds is empty at each end.
    for (size_t i = 0; i <= c.input.size(); i++) {
      list got = run(c.input, split::at, i);
      EXPECT_EQ(join_bodies(got), join_bodies(c.expected)) << c.name << " split at " << i << ": " << describe(got);
    }
  }
}

TEST(http_parser, nothing_is_left_behind) {
  // Every run, including errors and unfinished bodies, must leave the block count and buffer byte
  // total where they started.
  uint64_t blocks = memory_block_count();
  uint64_t bytes = buffer_bytes_total();
  for (const message_case& c : message_cases) {
    run(c.input, split::whole);
    run(c.input, split::bytewise);
    run(c.input, split::at, c.input.size() / 2);
  }
  EXPECT_EQ(memory_block_count(), blocks);
  EXPECT_EQ(buffer_bytes_total(), bytes);
}

// at_boundary after each byte of a message fed one byte at a time.
std::string boundary_trace(const std::string& input) {
  // The trace begins with a fresh parser's answer, then adds one letter after each fed byte.
  recorder r;
  r.parser = http_parser_create(on_element, &r);
  std::string trace = http_parser_at_boundary(r.parser) ? "T" : "F";
  for (char c : input) {
    feed_bytes(r.parser, std::string(1, c));
    trace += http_parser_at_boundary(r.parser) ? "T" : "F";
  }
  http_parser_release(r.parser);
  return trace;
}

TEST(http_parser, at_boundary_only_in_message_done_or_body_until_close) {
  struct {
    const char* name;
    std::string head; // bytes after which the parser is not at a boundary
    std::string rest; // bytes after which it is
  } cases[] = {
      {"body until close", "HTTP/1.1 200 OK\r\n\r", "\nabc"},
      {"known length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", "c"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r", "\n"},
      {"empty request body", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r", "\n"},
  };
  for (const auto& c : cases) {
    // A fresh parser is not at a boundary. The parser reaches one only after the byte that
    // completes a message, or once a body that runs until close has begun, and stays there for the
    // remaining bytes.
    std::string expected = "F" + std::string(c.head.size(), 'F') + std::string(c.rest.size(), 'T');
    EXPECT_EQ(boundary_trace(c.head + c.rest), expected) << c.name;
  }
  // The next message leaves the boundary again.
  std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nH";
  std::string trace = boundary_trace(two);
  EXPECT_EQ(trace.substr(trace.size() - 2), "TF");
}

TEST(http_parser, at_boundary_inside_the_message_done_callback) {
  recorder r;
  // Passing the recorder to run keeps its boundary record after run releases the parser.
  run("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", split::whole, 0, &r);
  ASSERT_EQ(r.events.back(), "11");
  // The parser already reports the boundary when the message-done callback runs, but not during
  // the body callback before it.
  EXPECT_TRUE(r.boundary.back());
  EXPECT_FALSE(r.boundary[r.boundary.size() - 2]); // the body element
}

TEST(http_parser, callback_stop_on_status_ends_everything) {
  const std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  for (split how : {split::whole, split::bytewise}) {
    recorder r;
    // Index 2 is the status code, so the stop comes in the middle of the status line.
    r.act_at = 2; // "7:200"
    r.act = recorder::action::stop;
    r.parser = http_parser_create(on_element, &r);
    http_parser_set_header_table(r.parser, catch_all_table, &r);
    if (how == split::whole) feed_bytes(r.parser, input);
    else {
      for (char c : input) feed_bytes(r.parser, std::string(1, c));
    }
    EXPECT_EQ(r.events, (list{"5:HTTP", "6:1.1", "7:200"}));
    feed_bytes(r.parser, input);
    // Once a callback has returned nonzero, later feeds produce no callbacks and at_boundary stays
    // false.
    EXPECT_EQ(r.events.size(), 3u) << "a dead parser stays quiet";
    EXPECT_FALSE(http_parser_at_boundary(r.parser));

    // A reset brings it back, and the next message starts without kind 12.
    http_parser_reset(r.parser);
    r.act_at = -1;
    feed_bytes(r.parser, input);
    EXPECT_EQ(list(r.events.begin() + 3, r.events.end()),
              (list{"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Content-Length=0", "9", "11"}));
    http_parser_release(r.parser);
  }
}

TEST(http_parser, header_handler_stop_ends_everything) {
  recorder r;
  // Index 4 is the first header, showing that a nonzero return from a header handler stops the
  // parser just as an element callback's does.
  r.act_at = 4; // "H:X=1"
  r.act = recorder::action::stop;
  run("HTTP/1.1 200 OK\r\nX: 1\r\nContent-Length: 0\r\n\r\n", split::whole, 0, &r);
  EXPECT_EQ(r.events, (list{"5:HTTP", "6:1.1", "7:200", "8:OK", "H:X=1"}));
}

TEST(http_parser, parse_error_is_reported_once) {
  recorder r;
  r.parser = http_parser_create(on_element, &r);
  feed_bytes(r.parser, "\r\n");
  feed_bytes(r.parser, "GET / HTTP/1.1\r\n");
  // The leading empty line gives one error, and the valid request fed afterwards produces nothing.
  EXPECT_EQ(r.events, (list{"1"}));
  http_parser_release(r.parser);
}

// Message with every kind of element and a header, for the re-entrancy tests.
const std::string full_message =
    "HTTP/1.1 100 Continue\r\n\r\n"
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
    "GET /p?q HTTP/1.1\r\nContent-Length: 2\r\n\r\nzz";

TEST(http_parser, release_inside_any_callback) {
  // full_message yields 26 events: 7 for the interim 100 and its following 12, 10 for the chunked
  // 200 and the 12 after it, and 9 for the request with its two-byte body.
  ASSERT_EQ(run(full_message, split::whole).size(), 26u);
  uint64_t blocks = memory_block_count();
  uint64_t bytes = buffer_bytes_total();
  for (split how : {split::whole, split::bytewise}) {
    list all = run(full_message, how);
    for (size_t k = 0; k < all.size(); k++) {
      recorder r;
      r.act_at = static_cast<int>(k);
      r.act = recorder::action::release;
      // Releasing at event k must end parsing with exactly the first k+1 events, whether the feed
      // is whole or one byte at a time.
      list got = run(full_message, how, 0, &r);
      ASSERT_TRUE(r.released);
      EXPECT_EQ(got, list(all.begin(), all.begin() + static_cast<long>(k) + 1))
          << "released at " << all[k];
    }
    // Error cases are included so that a release from inside the error callback is exercised too.
    for (const message_case& c : message_cases) { // errors included
      for (size_t k = 0; k < c.expected.size(); k++) {
        recorder r;
        r.act_at = static_cast<int>(k);
        r.act = recorder::action::release;
        list got = run(c.input, split::whole, 0, &r);
        EXPECT_EQ(got.size(), k + 1) << c.name << " released at " << k;
      }
    }
  }
  // Releases from inside callbacks must return the same memory as releases from outside.
  EXPECT_EQ(memory_block_count(), blocks);
  EXPECT_EQ(buffer_bytes_total(), bytes);
}

TEST(http_parser, reset_inside_any_callback_ends_the_feed) {
  list all = run(full_message, split::whole);
  uint64_t blocks = memory_block_count();
  for (size_t k = 0; k < all.size(); k++) {
    recorder r;
    r.act_at = static_cast<int>(k);
    r.act = recorder::action::reset;
    r.parser = http_parser_create(on_element, &r);
    http_parser_set_header_table(r.parser, catch_all_table, &r);
    // With the whole message in one feed, a reset at event k ends that feed, so nothing after
    // event k is reported.
    feed_bytes(r.parser, full_message);
    EXPECT_EQ(r.events, list(all.begin(), all.begin() + static_cast<long>(k) + 1)) << "reset at " << all[k];
    EXPECT_FALSE(http_parser_at_boundary(r.parser));
    // Fresh again: a new message parses from its start, without kind 12.
    size_t before = r.events.size();
    // The HTTP/1.0 304 message is parsed from its start with no leading 12, so the reset dropped
    // the earlier state.
    feed_bytes(r.parser, "HTTP/1.0 304 Not Modified\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(list(r.events.begin() + static_cast<long>(before), r.events.end()),
              (list{"5:HTTP", "6:1.0", "7:304", "8:Not Modified", "H:Content-Length=0", "9", "11"}))
        << "after reset at " << all[k];
    http_parser_release(r.parser);
  }
  EXPECT_EQ(memory_block_count(), blocks);
}

TEST(http_parser, reset_drops_carried_bytes) {
  recorder r;
  r.parser = http_parser_create(on_element, &r);
  // The feed stops partway through a header name, so its bytes are held; the reset must drop them,
  // or they would be taken as the start of the request line.
  feed_bytes(r.parser, "HTTP/1.1 200 OK\r\nX-Long-Na");
  http_parser_reset(r.parser);
  feed_bytes(r.parser, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(r.events, (list{"5:HTTP", "6:1.1", "7:200", "8:OK", "2:GET", "3:/", "5:HTTP", "6:1.1"}));
  http_parser_release(r.parser);
}

// Header tables: named entries win over the catch-all, names fold case, and
// a table without catch-all drops the rest.
struct table_log {
  // Collected by on_named and on_other in the order the headers arrive.
  list seen;
};
int on_named(void* context, const char* name, buffer* value) {
  static_cast<table_log*>(context)->seen.push_back("named " + std::string(name) + "=" + bytes_of(value));
  return 0;
}
int on_other(void* context, const char* name, buffer* value) {
  static_cast<table_log*>(context)->seen.push_back("other " + std::string(name) + "=" + bytes_of(value));
  return 0;
}
int ignore_element(void*, http_element_kind, buffer*) { return 0; }

// Names match whole and regardless of letter case, and the handler receives the name as it
// appeared, so "ETAG" matches both "ETag" and "etag" while "Etag-Extra" does not. A null name ends
// the table, and its handler, if any, takes the rest. A null table drops every header, yet
// Content-Length still ends the message in each case.
TEST(http_parser, header_tables) {
  const std::string input =
      "HTTP/1.1 200 OK\r\nETAG: \"1\"\r\nContent-Length: 0\r\nServer: s\r\nEtag-Extra: no\r\n\r\n";
  static constexpr http_header_entry with_catch_all[] = {{"ETag", on_named}, {nullptr, on_other}};
  static constexpr http_header_entry without_catch_all[] = {{"etag", on_named}, {nullptr, nullptr}};
  struct {
    const http_header_entry* table;
    list expected;
  } cases[] = {
      {with_catch_all,
       {"named ETAG=\"1\"", "other Content-Length=0", "other Server=s", "other Etag-Extra=no"}},
      {without_catch_all, {"named ETAG=\"1\""}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    table_log log;
    http_parser* p = http_parser_create(ignore_element, nullptr);
    http_parser_set_header_table(p, c.table, &log);
    feed_bytes(p, input);
    EXPECT_EQ(log.seen, c.expected);
    EXPECT_TRUE(http_parser_at_boundary(p)) << "Content-Length 0 is seen with any extra table";
    http_parser_release(p);
  }
}

// A long line that arrives in pieces is held at most up to the bound.
list feed_pieces(const std::vector<std::string>& pieces) {
  // No callback acts, so every piece is fed and the parser is released afterwards.
  recorder r;
  r.parser = http_parser_create(on_element, &r);
  http_parser_set_header_table(r.parser, catch_all_table, &r);
  for (const std::string& piece : pieces) feed_bytes(r.parser, piece);
  http_parser_release(r.parser);
  return r.events;
}

std::vector<std::string> in_pieces(const std::string& s, size_t size) {
  std::vector<std::string> pieces;
  // The last piece is shorter when the size does not divide the string.
  for (size_t i = 0; i < s.size(); i += size) pieces.push_back(s.substr(i, size));
  return pieces;
}

// Each 200000-byte token exceeds the carry bound while it is still incomplete. A long status
// reason, header value, header name or method all end in one error right after the elements
// completed before it.
TEST(http_parser, long_lines_in_pieces_are_refused) {
  std::string big(200000, 'a');
  list status = feed_pieces(in_pieces("HTTP/1.1 200 " + big + "\r\n\r\n", 4096));
  EXPECT_EQ(status, (list{"5:HTTP", "6:1.1", "7:200", "1"}));
  list header = feed_pieces(in_pieces("HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n", 4096));
  EXPECT_EQ(header, (list{"5:HTTP", "6:1.1", "7:200", "8:OK", "1"}));
  list name = feed_pieces(in_pieces("HTTP/1.1 200 OK\r\n" + big + ": v\r\n\r\n", 4096));
  EXPECT_EQ(name, (list{"5:HTTP", "6:1.1", "7:200", "8:OK", "1"}));
  list method = feed_pieces(in_pieces(big + " / HTTP/1.1\r\n", 4096));
  EXPECT_EQ(method, (list{"1"}));
}

TEST(http_parser, carry_over_bound_is_exact) {
  const std::string head = "HTTP/1.1 200 OK\r\nX: ";
  // 131071 value bytes carried, plus the CR: 131072 bytes, just within.
  list within = feed_pieces({head, std::string(100000, 'v'), std::string(31071, 'v'), "\r", "\nContent-Length: 0\r\n\r\n"});
  // The lone CR is carried with the value, and the LF in the next feed completes the line; the
  // eight events are the status line's four, the two headers, 9 and 11.
  ASSERT_EQ(within.size(), 8u) << describe(within);
  EXPECT_EQ(within[4], "H:X=" + std::string(131071, 'v'));
  EXPECT_EQ(within.back(), "11");
  // One byte more passes the bound.
  list beyond = feed_pieces({head, std::string(100000, 'v'), std::string(31072, 'v'), "\r"});
  // The refusal comes on the CR feed itself, before any LF arrives.
  EXPECT_EQ(beyond, (list{"5:HTTP", "6:1.1", "7:200", "8:OK", "1"}));
}

TEST(http_parser, bodies_of_any_size_pass) {
  std::string body(300000, 'b');
  std::string message = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body;
  list got = join_bodies(feed_pieces(in_pieces(message, 7000)));
  // Body bytes are passed through rather than carried, so a 300000-byte body in 7000-byte pieces
  // passes the carry bound.
  EXPECT_EQ(got, (list{"5:HTTP", "6:1.1", "7:200", "8:OK", "H:Content-Length=300000", "9", "10:" + body, "11"}));
  // One feed carries at most one body element per chunk piece.
  list whole = feed_pieces({"HTTP/1.1 200 OK\r\n\r\n" + body});
  // A body that runs until close, fed in one piece, arrives as a single element.
  EXPECT_EQ(whole.back(), "10:" + body);
}

TEST(http_parser, release_from_the_owner_outside_a_feed_frees_at_once) {
  uint64_t blocks = memory_block_count();
  http_parser* p = http_parser_create(ignore_element, nullptr);
  feed_bytes(p, "HTTP/1.1 200 OK\r\nX-Unfinished: abc"); // leaves bytes and a name held
  // The unfinished header keeps held bytes and a name, so the block count is above the baseline
  // until release.
  EXPECT_GT(memory_block_count(), blocks);
  http_parser_release(p);
  EXPECT_EQ(memory_block_count(), blocks);
}

} // namespace

namespace {

// A long token that arrives a byte at a time is appended to what is held, not
// copied in front of every feed: its bytes move to new storage only when the
// held storage is full, which happens a logarithmic number of times.
TEST(http_parser, carried_token_grows_in_place) {
  struct {
    const char* name;
    std::string head;   // fed whole; ends where the long token begins
    std::string tail;   // fed whole after the long token
    list expected_end;  // the last elements
  } cases[] = {
      {"header value", "HTTP/1.1 200 OK\r\nX: ", "\r\nContent-Length: 0\r\n\r\n", {"9", "11"}},
      {"request path", "GET /", " HTTP/1.0\r\n\r\n", {"9"}},
      {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0", "\r\n\r\n", {"9", "11"}},
  };
  for (const auto& c : cases) {
    recorder r;
    r.parser = http_parser_create(on_element, &r);
    http_parser_set_header_table(r.parser, catch_all_table, &r);
    feed_bytes(r.parser, c.head);
    const size_t token = 100000;
    // The chunk-size token is filled with '0' so that it stays valid hexadecimal and ends as the
    // zero-size last chunk.
    const char filler = std::string(c.name) == "chunk size" ? '0' : 'v';
    size_t moves = 0;
    const uint8_t* storage = nullptr;
    for (size_t i = 0; i < token; i++) {
      feed_bytes(r.parser, std::string(1, filler));
      // carry must exist after every byte because the token is never complete mid-stream; its
      // storage pointer is read straight from the parser's fields.
      ASSERT_NE(r.parser->carry, nullptr) << c.name << " at " << i;
      if (r.parser->carry->storage != storage) moves++;
      storage = r.parser->carry->storage;
    }
    // 32 moves allows for growth by doubling, which would take about 17 moves to pass 100000
    // bytes.
    EXPECT_LE(moves, 32u) << c.name;
    // The request-path case expects only 9, since an HTTP/1.0 request without a length has a body
    // that runs until close.
    feed_bytes(r.parser, c.tail);
    ASSERT_GE(r.events.size(), c.expected_end.size()) << c.name;
    list end(r.events.end() - static_cast<ptrdiff_t>(c.expected_end.size()), r.events.end());
    EXPECT_EQ(end, c.expected_end) << c.name << ": " << describe(r.events);
    http_parser_release(r.parser);
  }
}

} // namespace
