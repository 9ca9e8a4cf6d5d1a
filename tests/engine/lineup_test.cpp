#include "engine/lineup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/key.h"
#include "core/timer.h"
#include "engine/discover_device.h"
#include "net/webclient.h"
#include "sim_tuner_peer.h"
#include "../net/net_test_support.h"
#include "../support/http_peer.h"
#include "../support/log_watch.h"

namespace {

using test_support::count_of;
using test_support::log_watch;

buffer* text_buffer(const std::string& text) {
  buffer* b = buffer_create_size(text.size());
  buffer_put_bytes(b, text.data(), text.size());
  buffer_rewind(b);
  return b;
}

// A lineup fed by the test, with what a refresh would deliver. (Leaks are
// caught by the sanitizer build: the log lines written here are tracked blocks
// too, so counting blocks would not tell.)
struct LineupParts : ::testing::Test {
  lineup_list list{};
  lineup* l = nullptr;

  void SetUp() override {
    l = lineup_create(&list, 0x1A2B3C4D, 0);
    ASSERT_NE(l, nullptr);
  }
  void TearDown() override { lineup_free(l); }

  // One refresh: begin, the body in pieces of `piece` bytes, the finish.
  bool refresh(const std::string& body, uint8_t result = WEBCLIENT_RESULT_SUCCESS, uint16_t status = 0,
               size_t piece = 7) {
    lineup_begin(l);
    for (size_t at = 0; at < body.size(); at += piece) {
      buffer* b = text_buffer(body.substr(at, piece));
      lineup_feed(l, b);
      buffer_free(b);
    }
    return lineup_finish(l, result, status);
  }

  std::string url_of(const char* guide_number) const {
    lineup_channel* c = lineup_find_channel(l, key_of_text(guide_number));
    return c ? c->url : "(none)";
  }
};

TEST_F(LineupParts, ChannelsOfTheDocument) {
  struct Row {
    const char* name;
    std::string body;
    bool success;
    std::vector<std::pair<const char*, const char*>> channels; // what the lineup then holds
  } rows[] = {
      {"three channels",
       R"([{"GuideNumber":"2.1","GuideName":"Two","URL":"http://10.0.0.2/auto/v2.1"},)"
       R"({"GuideNumber":"5.1","URL":"http://10.0.0.2/auto/v5.1","Tags":["a",{"x":1}]},)"
       R"({"GuideNumber":"7.1","URL":"http://10.0.0.2/auto/v7.1?x=1"}])",
       true,
       {{"2.1", "http://10.0.0.2/auto/v2.1"}, {"5.1", "http://10.0.0.2/auto/v5.1"},
        {"7.1", "http://10.0.0.2/auto/v7.1?x=1"}}},
      {"objects without GuideNumber or URL, a bad URL, a number for a guide number",
       R"([{"URL":"http://10.0.0.2/a"},{"GuideNumber":"2.1"},{"GuideNumber":"3.1","URL":"http://bad host/"},)"
       R"({"GuideNumber":4,"URL":"http://10.0.0.2/b"},{"GuideNumber":"5.1","URL":"http://10.0.0.2/v5.1"}])",
       true,
       {{"5.1", "http://10.0.0.2/v5.1"}, {"2.1", "(none)"}, {"3.1", "(none)"}, {"4", "(none)"}}},
      {"objects outside the top-level array are no channels",
       R"({"GuideNumber":"2.1","URL":"http://10.0.0.2/x","L":[{"GuideNumber":"3.1","URL":"http://10.0.0.2/y"}]})",
       true, {{"2.1", "(none)"}, {"3.1", "(none)"}}},
      {"not JSON", "<html>hello</html>", false, {}},
      {"cut off", R"([{"GuideNumber":"2.1","URL":"http://10.0.0.2/v2.1"},{"GuideNumber":"5.1","UR)", false,
       {{"2.1", "http://10.0.0.2/v2.1"}}},
      // the reader finds nothing open in an empty body; nothing was confirmed either
      {"empty body", "", true, {}},
  };
  for (const Row& row : rows) {
    lineup_free(l);
    l = lineup_create(&list, 0x1A2B3C4D, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(refresh(row.body), row.success) << row.name;
    size_t expected = 0;
    for (const auto& [gn, url] : row.channels) {
      EXPECT_EQ(url_of(gn), url) << row.name << ": " << gn;
      expected += std::string(url) != "(none)";
      if (lineup_channel* c = lineup_find_channel(l, key_of_text(gn))) {
        EXPECT_STREQ(c->guide_number, gn) << row.name;
      }
    }
    EXPECT_EQ(hash_count(&l->channels), expected) << row.name;
  }
}

TEST_F(LineupParts, ALongGuideNumberIsKeptCutForThePages) {
  ASSERT_TRUE(refresh(R"([{"GuideNumber":"1234567890.1234567","URL":"http://10.0.0.2/v"}])"));
  lineup_channel* c = lineup_find_channel(l, key_of_text("1234567890.1234567"));
  ASSERT_NE(c, nullptr) << "the whole number keys the channel";
  EXPECT_STREQ(c->guide_number, "1234567890.1234");
}

TEST_F(LineupParts, RefreshOutcomesKeepOrDropChannels) {
  const std::string two = R"([{"GuideNumber":"2.1","URL":"http://10.0.0.2/v2.1"},)"
                          R"({"GuideNumber":"5.1","URL":"http://10.0.0.2/v5.1"}])";
  log_watch log;
  ASSERT_TRUE(refresh(two));
  lineup_channel* kept = lineup_find_channel(l, key_of_text("2.1"));
  // 304: success, every channel stays although none was confirmed
  EXPECT_TRUE(refresh("", WEBCLIENT_RESULT_HTTP_ERROR, 304));
  EXPECT_EQ(hash_count(&l->channels), 2u);
  // a changed URL replaces its entry, an unchanged one is the same entry, and
  // one no longer listed goes
  ASSERT_TRUE(refresh(R"([{"GuideNumber":"2.1","URL":"http://10.0.0.2/v2.1"},)"
                      R"({"GuideNumber":"7.1","URL":"http://10.0.0.2/v7.1"}])"));
  EXPECT_EQ(lineup_find_channel(l, key_of_text("2.1")), kept);
  EXPECT_EQ(url_of("5.1"), "(none)");
  EXPECT_EQ(url_of("7.1"), "http://10.0.0.2/v7.1");
  // a failed request confirms nothing: everything goes
  EXPECT_FALSE(refresh("", WEBCLIENT_RESULT_CONNECT_FAILED, 0));
  EXPECT_EQ(hash_count(&l->channels), 0u);
  // an HTTP error other than 304, after a complete body, is still a failure
  EXPECT_FALSE(refresh(two, WEBCLIENT_RESULT_HTTP_ERROR, 500));
  std::vector<std::string> lines = log.take();
  EXPECT_EQ(count_of(lines, "1A2B3C4D lineup request success (found 2 channels)"), 3u);
  EXPECT_EQ(count_of(lines, "1A2B3C4D lineup request failed (found 0 channels)"), 1u);
  EXPECT_EQ(count_of(lines, "1A2B3C4D lineup request failed (found 2 channels)"), 1u);
}

TEST_F(LineupParts, EtagOfUpTo69BytesIsKept) {
  struct Row {
    size_t length;
    bool kept;
  } rows[] = {{0, false}, {1, true}, {69, true}, {70, false}, {500, false}};
  for (const Row& row : rows) {
    l->etag[0] = 0;
    std::string value(row.length, 'e');
    buffer* b = text_buffer(value);
    lineup_store_etag(l, b);
    buffer_free(b);
    EXPECT_EQ(std::string(l->etag), row.kept ? value : "") << row.length;
  }
}

// A channel object of about 100 bytes, as real lineups have them.
std::string channel_object(size_t n, const std::string& base = "http://10.0.0.2:5004") {
  std::string number = std::to_string(n) + ".1";
  return R"({"GuideNumber":")" + number + R"(","GuideName":"CH)" + std::to_string(n) + R"(","URL":")" + base +
         "/auto/v" + number + R"("})";
}

// A lineup document of channels 1.1, 2.1, ...
std::string lineup_of(size_t channels, const std::string& base = "http://10.0.0.2:5004") {
  std::string body = "[";
  for (size_t n = 1; n <= channels; n++) body += (n > 1 ? "," : "") + channel_object(n, base);
  return body + "]";
}

size_t lines_about_lineups(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find("lineup request") != std::string::npos;
  return n;
}

// A lineup holds at most lineup_channels_max channels: a document with more is
// refused at the piece that brings one too many, the refresh fails with the
// channels taken so far and forgets its ETag, and it costs one line. The same
// document read again is refused again; one within the bound reads whole.
TEST_F(LineupParts, ALineupHoldsAtMostItsChannelBound) {
  struct Row {
    size_t channels;
    bool success;
  } rows[] = {{500, true}, {lineup_channels_max, true}, {lineup_channels_max + 1, false}, {100000, false}};
  constexpr size_t piece = 65536;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channels);
    lineup_free(l);
    l = lineup_create(&list, 0x1A2B3C4D, 0);
    ASSERT_NE(l, nullptr);
    std::string body = lineup_of(row.channels);
    size_t kept = row.channels < lineup_channels_max ? row.channels : lineup_channels_max;
    for (int pass = 0; pass < 2; pass++) {
      log_watch log;
      lineup_begin(l);
      buffer* etag = text_buffer("\"v1\"");
      lineup_store_etag(l, etag);
      buffer_free(etag);
      // As a refresh reads: piece after piece until one is refused.
      size_t fed = 0;
      bool refused = false;
      while (fed < body.size() && !refused) {
        buffer* b = text_buffer(body.substr(fed, piece));
        refused = !lineup_feed(l, b);
        buffer_free(b);
        fed += piece;
      }
      EXPECT_EQ(lineup_finish(l, WEBCLIENT_RESULT_SUCCESS, 0), row.success);
      EXPECT_EQ(refused, !row.success);
      if (row.channels == 100000) {
        EXPECT_LT(fed, body.size() / 4) << "the rest of the document was not read";
      }
      EXPECT_EQ(hash_count(&l->channels), kept);
      EXPECT_EQ(std::string(l->etag), row.success ? "\"v1\"" : "");
      std::vector<std::string> lines = log.take();
      EXPECT_EQ(lines_about_lineups(lines), 1u);
      EXPECT_EQ(count_of(lines, "1A2B3C4D lineup request " + std::string(row.success ? "success" : "failed") +
                                    " (found " + std::to_string(kept) + " channels)"),
                1u);
    }
  }
}

TEST(TunerUserAgent, SaysLinux) {
  char agent[96];
  ASSERT_TRUE(tuner_user_agent(agent, sizeof agent));
  EXPECT_STREQ(agent, "User-Agent: QuillvaneRECORD/20250815 (Linux)\r\n");
}

// ---- over HTTP, from the simulated tuner in the test's network namespace -------------

struct LineupHttp : NetTest {
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static bool timers = false;
    if (!timers) {
      ASSERT_TRUE(timers_init());
      ASSERT_TRUE(timers_start());
      timers = true;
    }
  }
};

// A discovered tuner as the device list holds it.
struct device_record {
  discover_address address{};
  discover_device device{};
  std::string base, lineup;
  device_record(uint32_t id, const std::string& base_url) : base(base_url), lineup(base_url + "/lineup.json") {
    address.base_url = base.data();
    address.lineup_url = lineup.data();
    device.device_id = id;
    device.addresses = &address;
  }
};

TEST_F(LineupHttp, RefreshFetchesThenRevalidatesWithTheEtag) {
  sim_tuner::peer tuner;
  ASSERT_TRUE(tuner.start("127.0.0.1", "1A2B3C4D", {"--channels", "2.1,5.1,7.1"})) << sim_tuner::script();
  lineup_list list;
  ASSERT_TRUE(lineup_list_init(&list));
  device_record d(0x1A2B3C4D, tuner.base_url("127.0.0.1"));
  log_watch log;

  lineup_refresh(&list, &d.device);
  lineup* l = lineup_find(&list, 0x1A2B3C4D);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(l->request, nullptr);
  lineup_refresh(&list, &d.device); // a refresh in progress is not doubled
  ASSERT_TRUE(net_test::pump([&] { return !l->request; }, 10000));
  EXPECT_EQ(hash_count(&l->channels), 3u);
  EXPECT_STRNE(l->etag, "");
  EXPECT_EQ(lineup_find_channel(l, key_of_text("5.1"))->url, tuner.base_url("127.0.0.1") + "/auto/v5.1");

  lineup_refresh(&list, &d.device);
  ASSERT_TRUE(net_test::pump([&] { return !l->request; }, 10000));
  EXPECT_EQ(hash_count(&l->channels), 3u);
  EXPECT_EQ(tuner.log(), (std::vector<std::string>{"1A2B3C4D GET /lineup.json 200", "1A2B3C4D GET /lineup.json 304"}));
  EXPECT_EQ(count_of(log.take(), "1A2B3C4D lineup request success (found 3 channels)"), 2u);

  // a second tuner's lineup goes after the first; removing one leaves the other
  device_record other(0x55, "http://127.0.0.1:1");
  lineup_refresh(&list, &other.device);
  ASSERT_NE(list.first->next, nullptr);
  EXPECT_EQ(list.first->next->device_id, 0x55u);
  ASSERT_TRUE(net_test::pump([&] { return !list.first->next->request; }, 10000));
  EXPECT_EQ(count_of(log.take(), "00000055 lineup request failed (found 0 channels)"), 1u);
  lineup_remove(&list, 0x1A2B3C4D);
  EXPECT_EQ(list.first->device_id, 0x55u);
  EXPECT_EQ(list.first->next, nullptr);
  lineup_list_clear(&list);
}

// What a tuner answers ends where a lineup's bounds say: a body without end at
// lineup_response_max bytes, a head without end too, a document with too many
// channels at lineup_channels_max. Each refresh ends, failed, with one line;
// a real lineup of a few hundred channels still loads.
TEST_F(LineupHttp, AnswersThatWouldNotEndAreCutOffAtTheLineupsBounds) {
  test_support::http_peer tuner;
  ASSERT_TRUE(tuner.ok());
  std::string base = "http://127.0.0.1:" + std::to_string(tuner.port());
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& data) {
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  std::string many = lineup_of(20000, base);  // about 2 MiB, under the byte bound
  ASSERT_LT(many.size(), lineup_response_max);
  std::string real = lineup_of(500, base);
  struct Row {
    const char* name;
    std::string head;
    std::string endless;  // sent after the head for ever when not empty
    bool success;
    size_t channels;
  } rows[] = {
      {"a chunked array that never ends", chunked + chunk("["), chunk(channel_object(1, base) + ","), false, 1},
      {"a head that never ends", "HTTP/1.1 200 OK\r\n", std::string(100, 'X') + ": again\r\n", false, 0},
      {"20000 channels", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + many, "", false, lineup_channels_max},
      {"a real lineup of 500 channels", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + real, "", true, 500},
  };
  lineup_list list;
  ASSERT_TRUE(lineup_list_init(&list));
  device_record d(0x1A2B3C4D, base);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.endless.empty()) tuner.answer(row.head);
    else tuner.answer_endless(row.head, row.endless);
    uint64_t sent_before = tuner.endless_sent();
    log_watch log;
    lineup_refresh(&list, &d.device);
    lineup* l = lineup_find(&list, 0x1A2B3C4D);
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(net_test::pump([&] { return !l->request; }, 20000)) << "the refresh ended";
    EXPECT_EQ(hash_count(&l->channels), row.channels);
    std::vector<std::string> lines = log.take();
    EXPECT_EQ(lines_about_lineups(lines), 1u);
    EXPECT_EQ(count_of(lines, "1A2B3C4D lineup request " + std::string(row.success ? "success" : "failed") +
                                  " (found " + std::to_string(row.channels) + " channels)"),
              1u);
    // What the tuner sent past its head: the bound, and what the kernel's
    // buffers took on top of it before the connection closed.
    EXPECT_LT(tuner.endless_sent() - sent_before, uint64_t(32) << 20);
  }
  lineup_list_clear(&list);
}

} // namespace
