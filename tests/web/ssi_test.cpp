/*
 * Tests the server-side-include layer: content types by extension, ssi_step, which either sends a
 * plain file or walks an encoded body item by item, and how ssi_context is created and freed.
 * ssi_file builds bodies in which a literal is the ssi_literal byte, a two-byte big-endian length
 * and the text, and a code is a single byte indexing a handler table. runner links a byte view to
 * a server, connection, context and response, then calls ssi_step with a private 20-entry table
 * and records each step's output and result. The expected cases show that a step carries at most
 * 7680 bytes of literal text, that a code's output may share a step with the literal after it, and
 * that a damaged item ends the response.
 */
#include "web/ssi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/text.h"

namespace {

// ---- content types ----------------------------------------------------------------------------

TEST(ssi_mime, by_extension_case_sensitive) {
  // The type follows the text after the last dot of the final path part, matched with case:
  // "/archive.tar.css" is CSS, while "/dir.html/file", "/html", "/file." and upper-case or
  // unlisted extensions fall back to text/plain.
  struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=\"utf-8\""},
      {"/style.css", "text/css; charset=\"utf-8\""},
      {"/recorded_files.js", "text/javascript; charset=\"utf-8\""},
      {"/recorded_files.json", "application/json; charset=\"utf-8\""},
      {"/page.xhtml", "application/ce-html+xml; charset=\"utf-8\""},
      {"/a.xml", "text/xml; charset=\"utf-8\""},
      {"/a.xsl", "text/xml; charset=\"utf-8\""},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/logo.png", "image/png"},
      {"/photo.jpg", "image/jpeg"},
      {"/x.JSON", "text/plain"},
      {"/INDEX.HTML", "text/plain"},
      {"/photo.jpeg", "text/plain"},
      {"/archive.tar.css", "text/css; charset=\"utf-8\""},
      {"/html", "text/plain"},
      {"/dir.html/file", "text/plain"},
      {"/file.", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ssi_mime_type(c.path), c.type) << c.path;
}

// ---- one step at a time --------------------------------------------------------------------------

// An ssi body (after the header) built item by item.
struct ssi_file {
  std::vector<uint8_t> bytes;
  ssi_file& literal(const std::string& text) {
    bytes.push_back(ssi_literal);
    // The length is written high byte first and only its low 16 bits are kept, so a literal
    // carries at most 65535 bytes.
    bytes.push_back(uint8_t(text.size() >> 8));
    bytes.push_back(uint8_t(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  ssi_file& code(uint8_t c) {
    bytes.push_back(c);
    return *this;
  }
  // Writes bytes exactly as given, which lets the cases build damaged or truncated items.
  ssi_file& raw(std::initializer_list<uint8_t> list) {
    bytes.insert(bytes.end(), list);
    return *this;
  }
};

// Test codes (a table of 20; 17 is the skip block, as on the real table).
int code_nothing(webserver_connection*, ssi_context*, buffer*) { return SSI_CONTINUE; }
int code_x(webserver_connection*, ssi_context*, buffer* out) { return buffer_printf(out, "x") ? SSI_CONTINUE : 0; }
// "a" twice with SSI_AGAIN, then "b" and done (counts in the context).
int code_again(webserver_connection*, ssi_context* context, buffer* out) {
  // position counts calls in the context: calls 0 and 1 write "a" and ask again, the third writes
  // "b", and the counter goes back to 0 so a later use starts over.
  if (context->position++ < 2) return buffer_printf(out, "a") ? SSI_AGAIN : 0;
  context->position = 0;
  return buffer_printf(out, "b") ? SSI_CONTINUE : 0;
}
int code_stop(webserver_connection*, ssi_context*, buffer* out) {
  // The output is written before SSI_STOP; the expected pieces show this "partial" text still
  // comes back from that step.
  buffer_printf(out, "partial");
  return SSI_STOP;
}
int code_big(webserver_connection*, ssi_context*, buffer* out) {
  // 8000 bytes is more than the 7680 a step carries, so no literal may join this code's step.
  std::string big(8000, 'g');
  return buffer_printf(out, "%s", big.c_str()) ? SSI_CONTINUE : 0;
}
int code_7000(webserver_connection*, ssi_context*, buffer* out) {
  // 7000 bytes leaves 680 of the 7680-byte step, which a following literal fills.
  std::string text(7000, 's');
  return buffer_printf(out, "%s", text.c_str()) ? SSI_CONTINUE : 0;
}

// Indices into test_table; 17 must hold ssi_skip_block, since the skip cases rely on it.
constexpr uint8_t X = 1, AGAIN = 2, STOP = 3, BIG = 4, S7000 = 5, SKIP = 17;
constexpr uint32_t test_count = 20;
const ssi_handler test_table[test_count] = {
    code_nothing, code_x,       code_again,   code_stop,    code_big,     code_7000,    code_nothing,
    code_nothing, code_nothing, code_nothing, code_nothing, code_nothing, code_nothing, code_nothing,
    code_nothing, code_nothing, code_nothing, ssi_skip_block, code_nothing, code_nothing,
};

struct step_out {
  std::string bytes;
  ssi_step_result result;
};

struct runner {
  std::vector<uint8_t> data;
  byte_view view{};
  webserver server{};
  webserver_connection connection{};
  ssi_context context{};
  ssi_response response{};

  // An ssi body (plain = false) or a plain file of these bytes.
  runner(std::vector<uint8_t> bytes, bool plain) : data(std::move(bytes)) {
    view = view_of(data.data(), data.size());
    // With 20 handlers, any code byte of 20 or above is outside the table, as in the code 25 case.
    server.ssi_count = test_count;
    connection.server = &server;
    context.connection = &connection;
    context.file = &view;
    response.file = &view;
    // A plain file is sent as one literal run of its full size with no context; an ssi body starts
    // with nothing pending and a context that reads items from the view.
    response.literal_left = plain ? data.size() : 0;
    response.ssi = plain ? nullptr : &context;
  }

  step_out step() {
    buffer* out = buffer_create();
    ssi_step_result result = ssi_step(&connection, &response, test_table, test_count, out);
    std::string bytes(reinterpret_cast<const char*>(buffer_begin(out)), buffer_length(out));
    buffer_free(out);
    return {bytes, result};
  }

  // Every step until one that is not `more` (bounded).
  std::vector<step_out> all() {
    std::vector<step_out> steps;
    // 100 steps bounds a step function that keeps answering more.
    for (int i = 0; i < 100; i++) {
      steps.push_back(step());
      if (steps.back().result != ssi_step_result::more) break;
    }
    return steps;
  }
};

TEST(ssi_step, plain_file_of_20000_bytes_in_three_steps) {
  std::vector<uint8_t> bytes(20000);
  // Byte i is i*7 truncated, so a reordered, lost or repeated step shows up in the joined
  // comparison.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7);
  runner r(bytes, true);
  auto steps = r.all();
  // 20000 bytes = 7680 + 7680 + 4640.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].bytes.size(), 7680u);
  EXPECT_EQ(steps[1].bytes.size(), 7680u);
  EXPECT_EQ(steps[2].bytes.size(), 4640u);
  EXPECT_EQ(steps[0].result, ssi_step_result::more);
  EXPECT_EQ(steps[1].result, ssi_step_result::more);
  EXPECT_EQ(steps[2].result, ssi_step_result::end);
  std::string joined = steps[0].bytes + steps[1].bytes + steps[2].bytes;
  EXPECT_EQ(joined, std::string(bytes.begin(), bytes.end()));
}

TEST(ssi_step, plain_file_of_exactly_one_step) {
  // Exactly 7680 bytes must end in the same step, with no empty step after it.
  runner r(std::vector<uint8_t>(7680, 'p'), true);
  auto steps = r.all();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].bytes.size(), 7680u);
  EXPECT_EQ(steps[0].result, ssi_step_result::end);
}

std::vector<std::string> pieces(const std::vector<step_out>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.bytes);
  return out;
}

using S = std::vector<std::string>;

// Each case lists one string per step: a literal is sent alone, a code's output shares its step
// with the next literal, and damage produces an empty final step whose result is still end.
TEST(ssi_step, items_and_their_pieces) {
  const std::string k7(7000, 's');
  struct {
    const char* name;
    ssi_file file;
    S expected;
    ssi_step_result last;
  } cases[] = {
      {"literal, code with the next literal joined",
       ssi_file().literal("AB").code(X).literal("CD"), S{"AB", "xCD"}, ssi_step_result::end},
      {"a code before a code is not joined", ssi_file().code(X).code(X), S{"x", "x"}, ssi_step_result::end},
      {"code again: the same code is read again",
       ssi_file().literal("<").code(AGAIN).literal(">"), S{"<", "a", "a", "b>"}, ssi_step_result::end},
      {"a stopping code ends without sending", ssi_file().literal("A").code(STOP).literal("B"), S{"A", "partial"},
       ssi_step_result::stop},
      {"a byte that is neither code nor literal ends the response",
       ssi_file().literal("A").raw({53}).literal("B"), S{"A", ""}, ssi_step_result::end},
      {"a code beyond the table ends the response", ssi_file().literal("A").code(25).literal("B"), S{"A", ""},
       ssi_step_result::end},
      {"a literal that overruns the file ends after what came before",
       ssi_file().literal("hello").raw({0xFF, 0x00, 0x64, 'a', 'b', 'c'}), S{"hello", ""}, ssi_step_result::end},
      {"an overrunning literal after a code keeps the code's output",
       ssi_file().code(X).raw({0xFF, 0x00, 0x64, 'a', 'b', 'c'}), S{"x"}, ssi_step_result::end},
      {"a literal of length 0 ends the response", ssi_file().literal("A").raw({0xFF, 0, 0}).literal("B"),
       S{"A", ""}, ssi_step_result::end},
      {"a literal header cut short ends the response", ssi_file().literal("A").raw({0xFF, 0}), S{"A", ""},
       ssi_step_result::end},
      {"a skip block leaves out everything up to its 0",
       ssi_file().literal("A").code(SKIP).literal("hidden").code(X).code(0).literal("B"), S{"A", "B"},
       ssi_step_result::end},
      {"a skip block without its 0 runs to the end", ssi_file().literal("A").code(SKIP).literal("hidden").code(X),
       S{"A", ""}, ssi_step_result::end},
      {"a skip block stops at a damaged item, which ends the response",
       ssi_file().literal("A").code(SKIP).literal("hidden").raw({200}).literal("B"), S{"A", "", ""},
       ssi_step_result::end},
      {"a code that overruns the step is not joined with the literal",
       ssi_file().code(BIG).literal("tail"), S{std::string(8000, 'g'), "tail"}, ssi_step_result::end},
      {"a joined literal stops at the step's limit",
       ssi_file().code(S7000).literal(std::string(2000, 'L')), S{k7 + std::string(680, 'L'), std::string(1320, 'L')},
       ssi_step_result::end},
      {"a code at the very end", ssi_file().literal("A").code(X), S{"A", "x"}, ssi_step_result::end},
  };
  for (auto& c : cases) {
    runner r(c.file.bytes, false);
    auto steps = r.all();
    EXPECT_EQ(pieces(steps), c.expected) << c.name;
    EXPECT_EQ(steps.back().result, c.last) << c.name;
  }
}

// A literal item is split at the same 7680-byte boundaries as a plain file.
TEST(ssi_step, long_literal_block_goes_in_step_sized_pieces) {
  std::string text(20000, 'q');
  runner r(ssi_file().literal(text).bytes, false);
  auto steps = r.all();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].bytes.size(), 7680u);
  EXPECT_EQ(steps[1].bytes.size(), 7680u);
  EXPECT_EQ(steps[2].bytes.size(), 4640u);
  EXPECT_EQ(steps[2].result, ssi_step_result::end);
}

// ---- contexts ----------------------------------------------------------------------------------------

int released = 0;
// Counts calls so the test can tell when the context gave up its iterator.
void count_release(void*) { released++; }

// Create copies the query into a new buffer with its cursor at the start and sets one reference;
// each free drops a reference, and the last releases the iterator and every block, so the block
// count returns to where it began.
TEST(ssi_context, copies_the_query_and_releases_the_iterator) {
  uint64_t blocks = memory_block_count();
  buffer* query = buffer_create();
  buffer_printf(query, "page=2&x=1");
  webserver_connection connection{};
  ssi_context* context = nullptr;
  ASSERT_TRUE(ssi_context_create(&connection, query, &context));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->connection, &connection);
  EXPECT_EQ(context->references, 1u);
  ASSERT_NE(context->query, nullptr);
  EXPECT_NE(context->query, query);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_begin(context->query)), buffer_length(context->query)),
            "page=2&x=1");
  EXPECT_EQ(buffer_cursor(context->query), buffer_begin(context->query));
  buffer_free(query);

  static int item;
  context->iterator = &item;
  context->iterator_release = count_release;
  // Raising the count to 2 makes the first free only drop a reference.
  context->references++;
  released = 0;
  ssi_context_free(context);
  EXPECT_EQ(released, 0);  // a reference is still held
  ssi_context_free(context);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(memory_block_count(), blocks);
}

TEST(ssi_context, without_query) {
  webserver_connection connection{};
  ssi_context* context = nullptr;
  ASSERT_TRUE(ssi_context_create(&connection, nullptr, &context));
  EXPECT_EQ(context->query, nullptr);
  ssi_context_free(context);
  // ssi_context_free must accept null and do nothing.
  ssi_context_free(nullptr);
}

}  // namespace
