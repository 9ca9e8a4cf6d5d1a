/*
 * Tests the status pages' SSI variable codes and their helpers: HTML blocks and escaping, the DVR
 * status block with gigabyte rounding, the fixed entries of ssi_variable_table, the system status
 * block, the replaceable handler behind code 49, the event-log reader that sends the log ring in
 * pieces, and the JSON list of recordings. page builds the minimal server, connection and context
 * a code expects and runs one table entry per call. When destroyed, it releases any iterator a
 * code left attached, along with the query. with_identity resets options and sets up identity
 * around each test. Recording tests hang stack-allocated workers on the main scheduler and unhook
 * them before any assertion.
 */
#include "web/status.h"
#include "../support/peer_missing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../net/net_test_support.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/memory.h"
#include "engine/scheduler.h"
#include "net/local_address.h"
#include "../support/buffer_text.h"

namespace {

using test_support::buffer_text;
using test_support::owned_buffer;

// A connection and context as the ssi producer hands them to the codes.
struct page {
  webserver server{};
  webserver_connection connection{};
  ssi_context context{};
  page() {
    server.ssi_count = ssi_variable_count;
    connection.server = &server;
    context.connection = &connection;
  }
  ~page() {
    // A code such as the event log keeps a reader in the context between calls; releasing it here
    // frees it when a test stops early.
    if (context.iterator && context.iterator_release) context.iterator_release(context.iterator);
    buffer_free(context.query);
  }
  void set_query(const char* text) {
    context.query = buffer_create();
    buffer_printf(context.query, "%s", text);
    buffer_rewind(context.query);
  }
  // Output of one code call and its result.
  std::string run(uint32_t code, int* result = nullptr) {
    owned_buffer out;
    // The table is indexed directly, so callers pass codes below ssi_variable_count.
    int r = ssi_variable_table[code](&connection, &context, out.b);
    if (result) *result = r;
    return buffer_text(out.b);
  }
};

struct with_identity : ::testing::Test {
  void SetUp() override {
    // Options are reset before and after each test so that changes such as an appended RecordPath
    // do not reach other tests.
    options_reset();
    identity_init();
  }
  void TearDown() override { options_reset(); }
};

// ---- page pieces ------------------------------------------------------------------------------

TEST(page_pieces, texts) {
  owned_buffer o;
  ASSERT_TRUE(page_block_start(o.b, "DVR Status"));
  ASSERT_TRUE(page_row(o.b, "Active Recordings", "%u", 3u));
  ASSERT_TRUE(page_separator(o.b));
  // Row values are HTML-escaped: & becomes &amp; and the angle brackets become &lt; and &gt;.
  ASSERT_TRUE(page_row(o.b, "Record Path", "%s", "/mnt/tv & <films>/"));
  ASSERT_TRUE(page_block_end(o.b));
  EXPECT_EQ(buffer_text(o.b),
            "<div class=\"B C\" style=\"background: #c0c0c0\">\n<div class=\"T\">DVR Status</div>\n<table>\n"
            "<tr><td>Active Recordings</td><td>3</td></tr>\n"
            "<tr class=\"L\"><td colspan=\"2\"></td></tr>\n"
            "<tr><td>Record Path</td><td>/mnt/tv &amp; &lt;films&gt;/</td></tr>\n"
            "</table>\n</div>\n");
}

TEST(page_pieces, html_escape) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"\"q\" & 'a'", "&quot;q&quot; &amp; 'a'"},
      {"</textarea><script>", "&lt;/textarea&gt;&lt;script&gt;"},
  };
  // html_escaped_length must equal the output length; for example "a<b>c" (5 chars) grows to 11 as
  // "a&lt;b&gt;c". Double quotes are escaped, apostrophes are not.
  for (const auto& c : cases) {
    owned_buffer o;
    ASSERT_TRUE(html_escape(o.b, c.in, strlen(c.in)));
    EXPECT_EQ(buffer_text(o.b), c.out) << c.in;
    EXPECT_EQ(html_escaped_length(c.in, strlen(c.in)), strlen(c.out)) << c.in;
  }
}

// ---- DVR Status ----------------------------------------------------------------------------------

std::string dvr_block(uint32_t recordings, uint32_t playbacks, const char* capacity, const char* recorded,
                      const char* free) {
  // Builds the expected DVR block: two counts, a separator row, then capacity, recorded and free.
  return std::string("<div class=\"B C\" style=\"background: #c0c0c0\">\n<div class=\"T\">DVR Status</div>\n<table>\n") +
         "<tr><td>Active Recordings</td><td>" + std::to_string(recordings) + "</td></tr>\n" +
         "<tr><td>Active Playbacks</td><td>" + std::to_string(playbacks) + "</td></tr>\n" +
         "<tr class=\"L\"><td colspan=\"2\"></td></tr>\n" + "<tr><td>Capacity</td><td>" + capacity +
         "</td></tr>\n" + "<tr><td>Recorded</td><td>" + recorded + "</td></tr>\n" + "<tr><td>Free</td><td>" + free +
         "</td></tr>\n" + "</table>\n</div>\n";
}

TEST(dvr_status, gigabytes_rounded_to_nearest) {
  struct {
    uint32_t recordings, playbacks;
    uint64_t total, available;
    const char *capacity, *recorded, *free;
  } cases[] = {
      {0, 0, 1600000000, 600000000, "2 GB", "1 GB", "1 GB"},
      {0, 0, 0, 0, "0 GB", "0 GB", "0 GB"},
      {1, 2, 499999999, 499999999, "0 GB", "0 GB", "0 GB"},
      {0, 0, 500000000, 0, "1 GB", "1 GB", "0 GB"},
      {5, 7, 2500000000, 1499999999, "3 GB", "1 GB", "1 GB"},
      {0, 0, 4000000000000, 3999500000000, "4000 GB", "1 GB", "4000 GB"},
  };
  // Recorded is total minus available, and each value is rounded to whole units of 10^9 bytes with
  // halves going up: 1.6e9 gives 2, 0.5e9 gives 1 and 499999999 gives 0. In the last row,
  // available 3999.5e9 rounds to 4000 and recorded 0.5e9 rounds to 1.
  for (const auto& c : cases) {
    owned_buffer o;
    ASSERT_TRUE(status_write_dvr_block(o.b, c.recordings, c.playbacks, c.total, c.available));
    EXPECT_EQ(buffer_text(o.b), dvr_block(c.recordings, c.playbacks, c.capacity, c.recorded, c.free)) << c.total;
  }
}

TEST_F(with_identity, dvr_status_only_without_a_page_parameter) {
  struct {
    const char* query;  // nullptr: no query
    bool shown;
  } cases[] = {
      {nullptr, true}, {"x=1", true}, {"pages=2", true}, {"page=2", false}, {"a=b&page", false}, {"page=", false},
  };
  for (const auto& c : cases) {
    page p;
    if (c.query) p.set_query(c.query);
    int result = 0;
    // Code 48 writes the DVR status block.
    std::string out = p.run(48, &result);
    EXPECT_EQ(result, SSI_CONTINUE);
    // Without a record path the sizes are zero.
    EXPECT_EQ(out, c.shown ? dvr_block(0, 0, "0 GB", "0 GB", "0 GB") : "") << (c.query ? c.query : "(none)");
  }
}

// ---- the variable table ---------------------------------------------------------------------------

TEST_F(with_identity, fixed_codes) {
  struct {
    uint32_t code;
    const char* out;
  } cases[] = {
      {0, ""},
      {1, "00000000"},
      {2, "00000000-0000-0000-0000-000000000000"},
      {3, ""},
      {4, "Quillvane"},
      {5, "qvrn"},
      {6, "Quillvane DMS"},
      {7, "Quillvane RECORD"},
      {8, "Orvellstone"},
      {9, identity.maker_url},
      {10, "20250815"},
      {12, ""},
      {13, ""},
      {14, "Quillvane/1.0"},
      {15, "<li><a href=\"/recorded_files.html\">Recorded Files</a></li>\n"
           "<li><a href=\"/dvr.html\">DVR Status</a></li>\n"
           "<li><a href=\"/system.html\">System Menu</a></li>\n"},
      {18, ""},
      {19, " checked=\"checked\""},
      {49, ""},
      {50, ""},
      {51, ""},
      {52, ""},
  };
  for (const auto& c : cases) {
    page p;
    int result = 0;
    EXPECT_EQ(p.run(c.code, &result), c.out) << c.code;
    EXPECT_EQ(result, SSI_CONTINUE) << c.code;
  }
  // 21 to 28 are the DVR page's tables (dvr_page_test).
  for (uint32_t code = 29; code <= 47; code++) {
    page p;
    int result = 0;
    EXPECT_EQ(p.run(code, &result), "") << code;
    EXPECT_EQ(result, SSI_CONTINUE) << code;
  }
  // Slot 17 holds the shared skip-block handler, the same one ssi_step uses.
  EXPECT_EQ(ssi_variable_table[17], ssi_skip_block);
}

TEST_F(with_identity, local_address_of_a_connection_without_socket) {
  page p;
  // A connection with no socket reports the all-zero IPv4 text as its local address.
  EXPECT_EQ(p.run(11), "0.0.0.0");
}

TEST_F(with_identity, system_status_rows) {
  // The addresses listed are those of this test's own network namespace: one
  // veth end with an address, its peer without.
  if (!net_test::namespaces_entered || !net_test::ip_tool()) QV_PEER_MISSING() << "no network namespace";
  ASSERT_TRUE(net_test::ip("link set lo up"));
  ASSERT_TRUE(net_test::ip("link add st0 type veth peer name st1"));
  // No IPv6 link-local address whose arrival would race with the listing.
  ASSERT_TRUE(net_test::sysctl("net/ipv6/conf/st0/disable_ipv6", "1"));
  ASSERT_TRUE(net_test::sysctl("net/ipv6/conf/st1/disable_ipv6", "1"));
  ASSERT_TRUE(net_test::ip("addr add 10.66.0.1/24 dev st0"));
  ASSERT_TRUE(net_test::ip("link set st0 up"));
  ASSERT_TRUE(net_test::ip("link set st1 up"));
  ASSERT_TRUE(net_test::wait_link("st0", true));
  local_addresses_init();

  // The option holds ';'-separated paths with an empty element; the expected output lists only
  // /nowhere/a/ and /nowhere/b/, each ending in a slash.
  ASSERT_TRUE(option_append("RecordPath", "/nowhere/a;/nowhere/b/;;/nowhere/c"));
  identity_set_record_path("/nowhere/a/");
  page p;
  int result = 0;
  std::string out = p.run(16, &result);
  // Cleanup runs before the assertions, so a failure leaves neither the record path nor the veth
  // pair behind.
  identity_set_record_path("");
  net_test::ip("link del st0");
  EXPECT_EQ(result, SSI_CONTINUE);
  char id[guid_text_length + 1];
  // The storage ID row holds identity.storage_id in its formatted GUID text.
  guid_format(&identity.storage_id, id);
  std::string expected =
      std::string("<div class=\"B C\" style=\"background: #c0c0c0\">\n<div class=\"T\">System Status</div>\n<table>\n") +
      "<tr><td>Version</td><td>20250815</td></tr>\n" + "<tr><td>Storage ID</td><td>" + id + "</td></tr>\n" +
      "<tr class=\"L\"><td colspan=\"2\"></td></tr>\n" + "<tr><td>Record Path</td><td>/nowhere/a/</td></tr>\n" +
      "<tr><td>Search Path</td><td>/nowhere/a/</td></tr>\n" + "<tr><td>Search Path</td><td>/nowhere/b/</td></tr>\n" +
      "<tr><td>Free Space</td><td>0 GB</td></tr>\n" + "<tr class=\"L\"><td colspan=\"2\"></td></tr>\n" +
      "<tr><td>IP Address</td><td>10.66.0.1</td></tr>\n" + "</table>\n</div>\n";
  EXPECT_EQ(out, expected);
}

int items_for_test(webserver_connection*, ssi_context* context, buffer* out) {
  // Bumps position and asks to be called again, so the test can see that code 49 passes the
  // context and result straight through.
  context->position++;
  return buffer_printf(out, "{\"item\":1}") ? SSI_AGAIN : SSI_STOP;
}

TEST(recorded_files, code_49_runs_the_installed_handler) {
  page p;
  int result = 0;
  // With no handler installed, code 49 writes nothing and continues; setting nullptr returns it to
  // that state.
  EXPECT_EQ(p.run(49, &result), "");
  EXPECT_EQ(result, SSI_CONTINUE);
  status_set_recorded_files(items_for_test);
  EXPECT_EQ(p.run(49, &result), "{\"item\":1}");
  EXPECT_EQ(result, SSI_AGAIN);
  EXPECT_EQ(p.context.position, 1u);
  status_set_recorded_files(nullptr);
  EXPECT_EQ(p.run(49, &result), "");
}

// ---- event log ----------------------------------------------------------------------------------------

TEST(event_log, pieces_of_at_most_7680_bytes_without_loss_or_repeat) {
  std::vector<std::string> lines;
  for (int i = 0; i < 600; i++) {
    // Padding from 0 to 89 x's varies the line lengths, and each line has exactly one < and one >,
    // which the expected text escapes.
    std::string line = "20250101-00:00:00 Recording: event " + std::to_string(i) + " <" + std::string(i % 90, 'x') + ">";
    lines.push_back(line);
    log_ring_append(log_event_ring(), line.c_str());
  }
  // The block count is taken before the page exists, so the reader and context buffers have to be
  // freed by the end.
  uint64_t blocks = memory_block_count();
  page p;
  int result = 0;
  // The first call only attaches a reader to the ring and asks to be called again.
  EXPECT_EQ(p.run(20, &result), "");
  EXPECT_EQ(result, SSI_AGAIN);  // the first call only attaches
  ASSERT_NE(p.context.iterator, nullptr);

  std::string all;
  int calls = 0;
  for (; calls < 100; calls++) {
    std::string piece = p.run(20, &result);
    // No piece may exceed ssi_event_log_piece; at least four calls show the log really was split.
    EXPECT_LE(piece.size(), ssi_event_log_piece);
    all += piece;
    if (result != SSI_AGAIN) break;
  }
  EXPECT_EQ(result, SSI_CONTINUE);
  EXPECT_GE(calls, 4);
  EXPECT_EQ(p.context.iterator, nullptr);  // the reader went once it caught up
  EXPECT_EQ(memory_block_count(), blocks);

  std::string expected;
  for (const std::string& line : lines) {
    std::string escaped = line;
    size_t at = escaped.find('<');
    escaped.replace(at, 1, "&lt;");
    at = escaped.find('>');
    escaped.replace(at, 1, "&gt;");
    expected += escaped + "\n";
  }
  // Lines logged before this test may come first; ours follow in order, once each.
  ASSERT_GE(all.size(), expected.size());
  // Only the tail is compared, because earlier tests may have left lines in the shared ring.
  EXPECT_EQ(all.substr(all.size() - expected.size()), expected);
}

TEST(event_log, a_full_output_waits_for_the_next_step) {
  log_ring_append(log_event_ring(), "20250101-00:00:00 System: one more line");
  page p;
  int result = 0;
  p.run(20, &result);
  ASSERT_EQ(result, SSI_AGAIN);
  owned_buffer out;
  // 7670 bytes leaves only 10 bytes below 7680, too few for the log line, so the code adds nothing
  // and asks to be called again.
  std::string filler(7670, 'f');
  buffer_printf(out.b, "%s", filler.c_str());
  EXPECT_EQ(ssi_variable_table[20](&p.connection, &p.context, out.b), SSI_AGAIN);
  EXPECT_EQ(buffer_length(out.b), filler.size());
}

TEST(event_log, a_foreign_iterator_is_left_alone) {
  page p;
  static int other;
  // An iterator the code did not attach is neither used nor released; the code writes nothing and
  // continues.
  p.context.iterator = &other;
  p.context.iterator_release = [](void*) {};
  int result = 0;
  EXPECT_EQ(p.run(20, &result), "");
  EXPECT_EQ(result, SSI_CONTINUE);
  EXPECT_EQ(p.context.iterator, &other);
}

// ---- documents --------------------------------------------------------------------------------------------

TEST(status_json, idle_is_an_empty_array) {
  owned_buffer o;
  // With no workers, the JSON document is an empty array.
  ASSERT_TRUE(status_write_json(o.b));
  EXPECT_EQ(buffer_text(o.b), "[]");
}

TEST(status_json, recordings_that_write_are_listed_and_counted) {
  // Two workers of the daemon's scheduler: one writing, one still starting.
  scheduler* s = scheduler_main();
  // Only the worker in the data state is listed, with its name JSON-escaped and ChannelNumber and
  // ChannelName shown as VctNumber and VctName; the worker still starting is left out.
  recording_worker writing{}, starting{};
  writing.name = const_cast<char*>("News \"Late\" [20240301-1830]");
  writing.state = worker_state::data;
  ASSERT_TRUE(dict_set_string(&writing.metadata, "ChannelNumber", "5.1"));
  ASSERT_TRUE(dict_set_string(&writing.metadata, "ChannelName", "WXYZ"));
  starting.name = const_cast<char*>("Weather");
  starting.state = worker_state::start;
  writing.next = &starting;
  s->workers = &writing;

  owned_buffer o;
  bool ok = status_write_json(o.b);
  uint32_t active = status_active_recordings();
  // The stack workers are unhooked before any ASSERT, so the scheduler never keeps a pointer to
  // them after an early return.
  s->workers = nullptr;
  // dict_clear frees the metadata set on the stack worker, which nothing else owns.
  dict_clear(&writing.metadata);
  ASSERT_TRUE(ok);
  EXPECT_EQ(buffer_text(o.b),
            "[{\"Resource\":\"record\",\"Name\":\"News \\\"Late\\\" [20240301-1830]\",\"VctNumber\":\"5.1\","
            "\"VctName\":\"WXYZ\"}]");
  EXPECT_EQ(active, 1u) << "only a worker in the data state is an active recording";
}

TEST(status_json, recordings_left_to_other_engines_show_their_state) {
  scheduler* s = scheduler_main();
  recording_worker elsewhere{}, failed{};
  elsewhere.name = const_cast<char*>("Match <Final>");
  elsewhere.state = worker_state::other_storage_data;
  failed.name = const_cast<char*>("Weather");
  failed.state = worker_state::failed;
  failed.reason = const_cast<char*>("801 Unknown Channel");
  elsewhere.next = &failed;
  s->workers = &elsewhere;
  owned_buffer json, page;
  // The other-storage worker appears in JSON with its state and an unescaped name. The failed
  // worker is absent from the JSON, yet the HTML block shows it with its reason, and there names
  // are HTML-escaped.
  bool ok = status_write_json(json.b) && status_write_recordings_block(page.b, s->workers);
  s->workers = nullptr;
  ASSERT_TRUE(ok);
  EXPECT_EQ(buffer_text(json.b),
            "[{\"Resource\":\"other-storage\",\"Name\":\"Match <Final>\",\"State\":\"other-storage-data\"}]");
  std::string html = buffer_text(page.b);
  EXPECT_NE(html.find("<tr><td>Match &lt;Final&gt;</td><td>left to another engine, which records it "
                      "(other-storage-data)</td></tr>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<tr><td>Weather</td><td>failed: 801 Unknown Channel</td></tr>"), std::string::npos) << html;
}

}  // namespace
