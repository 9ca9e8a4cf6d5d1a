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

} // namespace
