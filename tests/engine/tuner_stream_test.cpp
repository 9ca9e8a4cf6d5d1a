/*
 * Tests tuner streams: how recording workers attach to and share a stream per channel under the
 * record limit, how lock keys are added to stream URLs and reused, and how streams pull data, move
 * between tuners, retry, run the rate check and end. Some tests run against a simulated tuner
 * process and others against a scripted HTTP peer on loopback. The fixture starts engine services
 * and timers once per process. Each test then gets a temporary record path, a lineup list and an
 * installed stream set. Workers come from attach, which builds them as admission would, and
 * TearDown stops every worker still held and checks that no stream outlives them. Tests drive the
 * event loop with pump until a condition holds or its timeout passes.
 */
#include "engine/tuner_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/identity.h"
#include "core/clock.h"
#include "core/key.h"
#include "core/text.h"
#include "core/timer.h"
#include "engine/discover_device.h"
#include "engine/lineup.h"
#include "engine/recording_worker.h"
#include "engine/scheduler.h"
#include "library/recording_file.h"
#include "net/url.h"
#include "net/webclient.h"
#include "engine_fixture.h"
#include "sim_tuner_peer.h"
#include "../net/net_test_support.h"
#include "../support/http_peer.h"

namespace {

using net_test::pump;
using test_support::count_of;
using test_support::log_watch;

// ---- without a network: joining, limits, lock keys, the lockkey parameter ------------

TEST(TunerStreamLockKey, AppendedWithQuestionMarkOrAmpersand) {
  // Each row is a URL, a key and the text expected. The key is written as "0x" plus eight
  // lowercase hex digits, after "?" when the URL has no query and after "&" when it does.
  struct Row {
    const char* url;
    uint32_t key;
    const char* expected;
  } rows[] = {
      {"http://10.0.0.2:5004/auto/v2.1", 0x1234ABCD, "http://10.0.0.2:5004/auto/v2.1?lockkey=0x1234abcd"},
      {"http://10.0.0.2/auto/v2.1?transcode=none", 0x2A, "http://10.0.0.2/auto/v2.1?transcode=none&lockkey=0x0000002a"},
      {"http://[fe80::1]/v?a=1&b=2", 0, "http://[fe80::1]/v?a=1&b=2&lockkey=0x00000000"},
  };
  for (const Row& row : rows) {
    url u;
    ASSERT_TRUE(url_parse_absolute(&u, row.url)) << row.url;
    ASSERT_TRUE(tuner_stream_add_lock_key(&u, row.key)) << row.url;
    char text[url_text_size];
    ASSERT_TRUE(url_format(&u, text, text + sizeof text));
    EXPECT_STREQ(text, row.expected);
  }
  // A 500-character path leaves no room for the parameter in the url, so adding it reports false.
  url full;
  std::string long_path = "http://10.0.0.2/" + std::string(500, 'p');
  ASSERT_TRUE(url_parse_absolute(&full, long_path.c_str()));
  EXPECT_FALSE(tuner_stream_add_lock_key(&full, 1)) << "a path with no room left";
}

// Streams inside the test's network namespace, fed by the simulated tuner.
struct TunerStream : NetTest {
  library_test::temp_dir dir;
  lineup_list lineups{};
  tuner_streams streams{};
  std::vector<recording_worker*> workers;
  // Static so that the captureless lambda given to scheduler_set_free_space_query can read it.
  // SetUp resets it to 1 TiB, and tests lower it to force failures.
  static inline uint64_t free_bytes = uint64_t(1) << 40;

  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Function-static: engine services and timers start once for the whole process and are shared
    // by every test after that.
    static bool started = false;
    if (!started) {
      ASSERT_NO_FATAL_FAILURE(engine_test::start_engine_services());
      ASSERT_TRUE(timers_start());
      started = true;
    }
    identity_set_record_path(dir.path().c_str());
    identity.record_streams_max = 4;
    free_bytes = uint64_t(1) << 40;
    scheduler_set_free_space_query([](const char*) { return free_bytes; });
    ASSERT_TRUE(lineup_list_init(&lineups));
    tuner_streams_init(&streams, &lineups);
    tuner_streams_install(&streams);
    // short waits between tries, the rate check as it is
    streams.settings.next_try_ms = 100;
    streams.settings.give_up_ms = 300;
    streams.settings.give_up_spread_ms = 0;
  }

  void TearDown() override {
    // Workers are stopped before the check because each one detaches from its stream on stop. Only
    // then can streams.first be expected to be null.
    for (recording_worker* w : workers) recording_worker_stop(w);
    workers.clear();
    EXPECT_EQ(streams.first, nullptr) << "every stream went with its workers";
    worker_hooks_set(nullptr);
    lineup_list_clear(&lineups);
    scheduler_set_free_space_query(nullptr);
    identity_set_record_path("");
  }

  // A worker in state start attached to a stream of its channel, as admission does.
  recording_worker* attach(const char* channel, const char* program = "EP001") {
    // The event spans one hour from now. Using the program as its title gives each worker a name
    // of its own, which the log checks rely on.
    engine_test::event_fields s;
    s.channel = channel;
    s.program_id = program;
    s.title = program; // a name of its own for each worker
    s.record_start = wall_time();
    s.record_end = wall_time() + 3600;
    recording_event* event = engine_test::make_event(s);
    EXPECT_NE(event, nullptr);
    recording_worker* w = recording_worker_create(event);
    recording_event_free(event);
    EXPECT_NE(w, nullptr);
    w->state = worker_state::start;
    // Returns null when the record limit refuses a new channel. The worker is kept either way so
    // TearDown stops it.
    w->stream = tuner_stream_attach(&streams, w, w->channel_key);
    workers.push_back(w);
    return w;
  }

  void stop(recording_worker* w) {
    // Removed from the list first so that TearDown does not stop the same worker a second time.
    std::erase(workers, w);
    recording_worker_stop(w);
  }

  // The tuner's lineup, fetched as a refresh does.
  void add_lineup(uint32_t id, const std::string& base) {
    // Builds a discovered device with one address pointing at base. The strings only need to live
    // until the pump below, because the refresh request finishes before this function returns.
    std::string lineup_url = base + "/lineup.json";
    discover_address a{};
    a.base_url = const_cast<char*>(base.c_str());
    a.lineup_url = lineup_url.data();
    discover_device d{};
    d.device_id = id;
    d.addresses = &a;
    lineup_refresh(&lineups, &d);
    lineup* l = lineup_find(&lineups, id);
    ASSERT_NE(l, nullptr);
    // Waits up to 10 s for the lineup request to finish, then requires that at least one channel
    // was read.
    ASSERT_TRUE(pump([&] { return !l->request; }, 10000));
    ASSERT_GT(hash_count(&l->channels), 0u) << "lineup of " << base;
  }

  // Eight uppercase hex digits, for example 0x11111111 gives "11111111".
  static std::string hex(uint32_t v) {
    char text[16];
    text_format(text, text + sizeof text, "%08X", v);
    return text;
  }
};

TEST_F(TunerStream, OverlappingRecordingsShareAStreamWithinTheLimit) {
  // With a limit of 2: a and b share one stream, which is then full (can_share is false). c opens
  // a second stream, which reaches the limit, so a new channel is refused. e still joins c's
  // stream, which has room for a second worker.
  identity.record_streams_max = 2;
  log_watch log;
  recording_worker* a = attach("2.1", "EP1");
  recording_worker* b = attach("2.1", "EP2");
  ASSERT_NE(a->stream, nullptr);
  EXPECT_EQ(b->stream, a->stream);
  EXPECT_EQ(a->stream->references, 2);
  EXPECT_FALSE(tuner_stream_can_share(&streams, key_of_text("2.1")));
  recording_worker* c = attach("2.1", "EP3");
  ASSERT_NE(c->stream, nullptr);
  EXPECT_NE(c->stream, a->stream) << "a third gets a stream of its own";
  EXPECT_EQ(tuner_stream_count(&streams), 2u);
  EXPECT_TRUE(tuner_stream_can_share(&streams, key_of_text("2.1")));
  recording_worker* d = attach("5.1", "EP4");
  EXPECT_EQ(d->stream, nullptr) << "a new channel is refused at the limit";
  recording_worker* e = attach("2.1", "EP5");
  EXPECT_EQ(e->stream, c->stream) << "a second worker for a running channel still joins";
  std::vector<std::string> lines = log.take();
  EXPECT_EQ(count_of(lines, "record limit reached"), 1u);
  // The overlap is logged once, naming both workers of the first shared stream.
  EXPECT_EQ(count_of(lines, std::string("overlapping recordings ") + a->name + " " + b->name), 1u);

  // the first leaves: the second becomes the first, the stream stays
  tuner_stream* shared = a->stream;
  stop(a);
  EXPECT_EQ(shared->first, b);
  EXPECT_EQ(shared->second, nullptr);
  EXPECT_EQ(shared->references, 1);
  // Detaching a worker that belongs to another stream leaves this stream's references unchanged.
  tuner_stream_detach(shared, c); // a worker of another stream is ignored
  EXPECT_EQ(shared->references, 1);
}

// Both workers of a shared stream record it: the overlapping recording holds
// the same stream bytes as the first.
TEST_F(TunerStream, BothWorkersOfASharedStreamRecordTheData) {
  sim_tuner::peer tuner;
  ASSERT_TRUE(tuner.start("127.0.0.1", "11111111"));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, tuner.base_url("127.0.0.1")));
  recording_worker* a = attach("2.1", "EP1");
  recording_worker* b = attach("2.1", "EP2");
  ASSERT_NE(a->stream, nullptr);
  ASSERT_EQ(b->stream, a->stream);
  // The recording header plus 200000 stream bytes.
  constexpr uint64_t enough = recording_header_size + 200000;
  ASSERT_TRUE(pump([&] { return recording_worker_position(a) > enough && recording_worker_position(b) > enough; },
                   20000))
      << worker_state_name(a->state) << " " << recording_worker_position(a) << ", " << worker_state_name(b->state)
      << " " << recording_worker_position(b);
  EXPECT_EQ(b->state, worker_state::data);
  std::string path_a = a->path, path_b = b->path;
  ASSERT_NE(path_a, path_b);
  // Both workers are stopped before their files are read. The pump below then waits until the data
  // has reached the files.
  stop(b);
  stop(a);
  // Both joined before the first byte: their files hold the stream from its start.
  std::string data_a, data_b;
  ASSERT_TRUE(pump([&] {
    data_a = test_support::read_file(path_a);
    data_b = test_support::read_file(path_b);
    return data_a.size() > enough && data_b.size() > enough;
  }, 10000)) << data_a.size() << " " << data_b.size();
  // The first byte after the header is the transport stream sync byte, 0x47, so b's file begins on
  // a packet boundary.
  EXPECT_EQ(static_cast<uint8_t>(data_b[recording_header_size]), 0x47);
  EXPECT_TRUE(data_a.compare(recording_header_size, 200000, data_b, recording_header_size, 200000) == 0)
      << "the second file holds the same stream bytes";
}

TEST_F(TunerStream, LockKeyOfAFreedStreamIsUsedOnce) {
  // The lock key of the last freed stream is saved and given to the next new stream once, then
  // cleared to 0. Any stream after that gets a different, new key.
  recording_worker* a = attach("2.1");
  uint32_t key = a->stream->lock_key;
  stop(a);
  EXPECT_EQ(streams.first, nullptr);
  EXPECT_EQ(streams.saved_lock_key, key);
  recording_worker* b = attach("5.1");
  EXPECT_EQ(b->stream->lock_key, key);
  EXPECT_EQ(streams.saved_lock_key, 0u);
  recording_worker* c = attach("7.1");
  EXPECT_NE(c->stream->lock_key, key) << "a random key for the next one";
}

TEST_F(TunerStream, PullsTheChannelWithTheLockKey) {
  sim_tuner::peer tuner;
  ASSERT_TRUE(tuner.start("127.0.0.1", "11111111"));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, tuner.base_url("127.0.0.1")));
  log_watch log;
  recording_worker* w = attach("2.1");
  ASSERT_NE(w->stream, nullptr);
  uint32_t key = w->stream->lock_key;
  ASSERT_TRUE(pump([&] { return w->state == worker_state::data && recording_worker_position(w) > 200000; }, 20000))
      << worker_state_name(w->state);
  EXPECT_EQ(w->stream->state, tuner_stream_state::streaming);
  EXPECT_EQ(w->stream->device_id, 0x11111111u);
  // The request's timeout bounds the wait for the first data only: a stream
  // that flows is never cut by it, however long the recording.
  ASSERT_NE(w->stream->request, nullptr);
  // The timeout timer is not set and no timeout is pending, so a stream that is flowing cannot be
  // cut by it.
  EXPECT_FALSE(timer_is_set(&w->stream->request->timeout_timer));
  EXPECT_EQ(w->stream->request->pending_timeout, 0u);
  char lock[16];
  text_format(lock, lock + sizeof lock, "0x%08x", key);
  // The tuner's last log entry shows the lockkey in the same lowercase "0x%08x" form that is built
  // just above.
  EXPECT_EQ(tuner.log().back(), std::string("11111111 GET /auto/v2.1?lockkey=") + lock + " 200");
  std::vector<std::string> lines = log.take();
  EXPECT_EQ(count_of(lines, std::string("sending request to 11111111 at 127.0.0.1 for ") + w->name), 1u);
  stop(w);
  // Stopping the only worker frees the stream and saves its key for reuse.
  EXPECT_EQ(streams.saved_lock_key, key);
}

TEST_F(TunerStream, ErrorTunerIsLeftForTheNext) {
  sim_tuner::peer bad, good;
  // The first tuner answers channel 2.1 with an error, so the walk moves on to the second tuner.
  // The interrupted flag stays clear because no data had flowed yet.
  ASSERT_TRUE(bad.start("127.0.0.1", "11111111", {"--error-channel", "2.1"}));
  ASSERT_TRUE(good.start("127.0.0.2", "22222222"));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, bad.base_url("127.0.0.1")));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x22222222, good.base_url("127.0.0.2")));
  log_watch log;
  recording_worker* w = attach("2.1");
  ASSERT_TRUE(pump([&] { return w->state == worker_state::data; }, 20000)) << worker_state_name(w->state);
  EXPECT_EQ(w->stream->device_id, 0x22222222u);
  std::string name = w->name;
  std::vector<std::string> lines = log.take();
  EXPECT_EQ(count_of(lines, "sending request to 11111111 at 127.0.0.1 for " + name), 1u);
  EXPECT_EQ(count_of(lines, "11111111 reported error 807 No Tuner Available"), 1u);
  EXPECT_EQ(count_of(lines, "stream from 11111111 closed - retrying " + name), 1u);
  EXPECT_EQ(count_of(lines, "sending request to 22222222 at 127.0.0.2 for " + name), 1u);
  EXPECT_EQ(w->flags & worker_flag_interrupted, 0u) << "no data had flowed before the switch";
}

TEST_F(TunerStream, WorkersFailWithTheTunerErrorOrUnknownChannel) {
  sim_tuner::peer bad;
  ASSERT_TRUE(bad.start("127.0.0.1", "11111111", {"--error-channel", "2.1", "--error-text", "805 All Tuners In Use"}));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, bad.base_url("127.0.0.1")));
  log_watch log;
  recording_worker* w = attach("2.1", "EP1");
  // Both workers on the shared stream fail with the tuner's own error text. The channel missing
  // from the lineup fails with the unknown-channel reason.
  recording_worker* overlap = attach("2.1", "EP2");
  recording_worker* unknown = attach("9.9", "EP3");
  ASSERT_TRUE(pump([&] { return w->state == worker_state::failed && unknown->state == worker_state::failed; }, 20000));
  EXPECT_STREQ(w->reason, "805 All Tuners In Use");
  EXPECT_EQ(overlap->state, worker_state::failed);
  EXPECT_STREQ(overlap->reason, "805 All Tuners In Use");
  EXPECT_STREQ(unknown->reason, worker_reason_unknown_channel);
  EXPECT_EQ(streams.first, nullptr) << "a given-up stream goes with its workers";
  std::vector<std::string> lines = log.take();
  EXPECT_EQ(count_of(lines, std::string("no tuners available to record ") + w->name), 1u);
  EXPECT_EQ(count_of(lines, std::string("no tuners available to record ") + overlap->name), 1u);
  std::vector<std::string> answers = bad.log();
  // Exactly one request for 2.1 reached the tuner: one stream serves both workers, and after the
  // error it is not tried again.
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                          [](const std::string& l) { return l.find("/auto/v2.1") != std::string::npos; }),
            1)
      << "each tuner is tried once";
}

// A tuner's error header is read once per answer and kept short: an answer
// that repeats it thousands of times costs one line, and a long text is cut
// (never inside a UTF-8 character) before it is logged or becomes the
// workers' failure reason.
TEST_F(TunerStream, AnErrorHeaderCostsOneLineAndIsCutToItsBound) {
  // Filled to one byte below the bound. Appending a two-byte character would pass the bound by
  // one, so the whole character is dropped and the reason is cut alone.
  const std::string cut = std::string(tuner_stream_error_max - 1, 'e');
  struct Row {
    const char* name;
    std::string headers;
    std::string reason;
  } rows[] = {
      {"repeated 5000 times", [] {
         std::string h;
         for (int i = 0; i < 5000; i++) h += "X-Quillvane-Error: 807 No Tuner Available\r\n";
         return h;
       }(), "807 No Tuner Available"},
      {"the first of two is kept", "X-Quillvane-Error: 805 All Tuners In Use\r\nX-Quillvane-Error: 807 Other\r\n",
       "805 All Tuners In Use"},
      {"100 KiB long", "X-Quillvane-Error: " + std::string(100 << 10, 'e') + "\r\n",
       std::string(tuner_stream_error_max, 'e')},
      // a two-byte character that would straddle the bound goes whole
      {"cut before a character", "X-Quillvane-Error: " + cut + "\xC3\xA9" + "tail\r\n", cut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::http_peer tuner;
    ASSERT_TRUE(tuner.ok());
    std::string base = "http://127.0.0.1:" + std::to_string(tuner.port());
    // The first scripted answer is the lineup, pointing channel 2.1 back at this peer. The second
    // answers the stream request with a 503 carrying the row's headers.
    tuner.answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                 "[{\"GuideNumber\":\"2.1\",\"URL\":\"" + base + "/auto/v2.1\"}]");
    tuner.answer("HTTP/1.1 503 Service Unavailable\r\n" + row.headers + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, base));
    log_watch log;
    recording_worker* w = attach("2.1");
    ASSERT_TRUE(pump([&] { return w->state == worker_state::failed; }, 20000)) << worker_state_name(w->state);
    EXPECT_EQ(std::string(w->reason), row.reason);
    size_t reported = 0;
    // Exactly one " reported error " line is expected for each answer, however many headers it
    // carries.
    for (const std::string& line : log.take()) reported += line.find(" reported error ") != std::string::npos;
    EXPECT_EQ(reported, 1u);
    stop(w);
    // The lineup is removed so the next row can add it again under the same id, with a new peer
    // and port.
    lineup_remove(&lineups, 0x11111111);
  }
}

TEST_F(TunerStream, DroppedStreamIsRetriedFromTheFirstTunerAndThenEveryWhile) {
  // Held through unique_ptr so the tuner can be shut down partway through the test with reset.
  auto tuner = std::make_unique<sim_tuner::peer>();
  ASSERT_TRUE(tuner->start("127.0.0.1", "11111111", {"--stop-after", "2.1=1"}));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, tuner->base_url("127.0.0.1")));
  log_watch log;
  recording_worker* w = attach("2.1");
  std::string name = w->name;
  // Counts the stream requests the tuner has logged.
  auto connections = [&] {
    size_t n = 0;
    for (const std::string& line : tuner->log()) n += line.find("GET /auto/v2.1") != std::string::npos;
    return n;
  };
  // Success needs a second request and a stream back in the streaming state, with the worker still
  // writing.
  bool again = pump([&] { return connections() >= 2 && w->state == worker_state::data && w->stream &&
                                  w->stream->state == tuner_stream_state::streaming; }, 20000);
  std::vector<std::string> lines = log.take();
  // On failure, both the engine log and the tuner log are dumped to show where the reconnection
  // stopped.
  if (!again) {
    std::string seen;
    for (const std::string& line : lines) seen += line + "\n";
    for (const std::string& line : tuner->log()) seen += "tuner: " + line + "\n";
    FAIL() << "no second stream: connections " << connections() << ", worker state " << int(w->state)
           << ", stream state " << (w->stream ? int(w->stream->state) : -1) << "\n" << seen;
  }
  EXPECT_NE(w->flags & worker_flag_interrupted, 0u);
  EXPECT_GE(count_of(lines, "stream from 11111111 closed - retrying " + name), 1u);

  // the tuner goes away: after a walk without a connection the stream waits,
  // then walks again from the first tuner, for as long as the worker lasts
  tuner.reset();
  ASSERT_TRUE(pump([&] { return count_of(log.take(), "no tuners available to record " + name) > 0; }, 20000));
  ASSERT_TRUE(pump([&] { return count_of(log.take(), "sending request to 11111111 at 127.0.0.1 for " + name) > 0; },
                   5000))
      << "and tries again after the wait";
  ASSERT_TRUE(pump([&] { return count_of(log.take(), "no tuners available to record " + name) > 0; }, 5000));
  EXPECT_EQ(w->state, worker_state::data) << "the worker waits for the next connection";
  ASSERT_NE(w->stream, nullptr);
  EXPECT_EQ(w->stream->state, tuner_stream_state::reconnecting);
}

// After a stream that flowed drops, the walk starts again from the first tuner
// of the lineup list, not after the one that dropped.
TEST_F(TunerStream, DroppedStreamStartsOverFromTheFirstOfTwoTuners) {
  sim_tuner::peer first, second;
  ASSERT_TRUE(first.start("127.0.0.1", "11111111", {"--stop-after", "2.1=1"}));
  ASSERT_TRUE(second.start("127.0.0.2", "22222222"));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, first.base_url("127.0.0.1")));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x22222222, second.base_url("127.0.0.2")));
  log_watch log;
  recording_worker* w = attach("2.1");
  std::string name = w->name;
  std::vector<std::string> lines;
  // log.take drains the log, so lines are collected across polls and the counts below see all of
  // them.
  auto requests = [&] {
    std::vector<std::string> more = log.take();
    lines.insert(lines.end(), more.begin(), more.end());
    return count_of(lines, "sending request to 11111111 at 127.0.0.1 for " + name) +
           count_of(lines, "sending request to 22222222 at 127.0.0.2 for " + name);
  };
  ASSERT_TRUE(pump([&] { return requests() >= 2; }, 20000));
  EXPECT_GE(count_of(lines, "stream from 11111111 closed - retrying " + name), 1u);
  // Both requests went to the first tuner: after the drop, the walk restarted at the head of the
  // lineup list.
  EXPECT_EQ(count_of(lines, "sending request to 11111111 at 127.0.0.1 for " + name), 2u)
      << "the retry went to the first tuner again";
  EXPECT_EQ(count_of(lines, "sending request to 22222222 at 127.0.0.2 for " + name), 0u);
  EXPECT_NE(w->flags & worker_flag_interrupted, 0u);
}

// A connection that breaks off inside a packet: the broken packet is dropped,
// and the next connection's packets are written whole, in step.
TEST_F(TunerStream, APacketBrokenByAReconnectionIsDropped) {
  test_support::http_peer tuner;
  ASSERT_TRUE(tuner.ok());
  std::string base = "http://127.0.0.1:" + std::to_string(tuner.port());
  tuner.answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
               "[{\"GuideNumber\":\"2.1\",\"GuideName\":\"WXYZ\",\"URL\":\"" + base + "/auto/v2.1\"}]");
  // One packet of recording_packet_size bytes that starts with the sync byte and is zero after it.
  std::string packet(recording_packet_size, '\0');
  packet[0] = 0x47;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
  std::string first, second;
  for (int i = 0; i < 1000; i++) first += packet;
  // The first answer carries 1000 whole packets and 94 bytes of one more. The second carries 500
  // whole packets.
  first += packet.substr(0, 94);  // cut off in the middle of a packet
  for (int i = 0; i < 500; i++) second += packet;
  tuner.answer(head + first);
  tuner.answer(head + second);
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, base));
  recording_worker* w = attach("2.1");
  // The header plus 1500 whole packets. The 94-byte fragment must not appear in the file.
  uint64_t whole = recording_header_size + 1500u * recording_packet_size;
  ASSERT_TRUE(pump([&] { return recording_worker_position(w) >= whole; }, 20000)) << recording_worker_position(w);
  EXPECT_NE(w->flags & worker_flag_interrupted, 0u);
  std::string path = w->path;
  stop(w);
  std::string data;
  ASSERT_TRUE(pump([&] {
    data = test_support::read_file(path);
    return data.size() >= whole;
  }, 10000)) << data.size();
  // An exact size shows the fragment was dropped rather than written.
  EXPECT_EQ(data.size(), whole);
  size_t out_of_step = 0;
  // Walks the file at steps of one packet from the end of the header, counting positions without
  // the sync byte.
  for (size_t at = recording_header_size; at < data.size(); at += recording_packet_size)
    out_of_step += static_cast<uint8_t>(data[at]) != 0x47;
  EXPECT_EQ(out_of_step, 0u) << "every packet begins with its sync byte";
}

TEST_F(TunerStream, TooSlowIsRetriedAsATimeout) {
  sim_tuner::peer tuner;
  ASSERT_TRUE(tuner.start("127.0.0.1", "11111111", {"--slow-channel", "2.1"}));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, tuner.base_url("127.0.0.1")));
  // With the first rate check after 1 s, the deliberately slow channel fails the check, and the
  // retry is logged as a timeout.
  streams.settings.rate_first_ms = 1000;
  log_watch log;
  recording_worker* w = attach("2.1");
  std::string name = w->name;
  ASSERT_TRUE(pump([&] { return count_of(log.take(), "stream from 11111111 timeout - retrying " + name) > 0; }, 20000));
}

// 40000 bytes in the first interval pass the check; 39999 do not. The tuner
// sends exactly that many and then nothing, on a connection that stays open.
TEST_F(TunerStream, RateCheckNeeds40000Bytes) {
  sim_tuner::peer tuner;
  ASSERT_TRUE(tuner.start("127.0.0.1", "11111111", {"--hold-after", "2.1=40000", "--hold-after", "5.1=39999"}));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, tuner.base_url("127.0.0.1")));
  // The first check comes after 3 s. The later interval is ten minutes, so only the first check
  // can act within the test.
  streams.settings.rate_first_ms = 3000;
  streams.settings.rate_interval_ms = 600000;
  log_watch log;
  recording_worker* enough = attach("2.1", "EP1");
  tuner_stream* s = enough->stream;
  std::string name = enough->name;
  // the check ran (the count went back to 0 after all 40000 had come) and kept the connection
  ASSERT_TRUE(pump([&] { return s->offset == 40000 && s->bytes_since_check == 0; }, 20000)) << s->offset;
  // The request is still present, so the connection was kept.
  EXPECT_NE(s->request, nullptr);
  EXPECT_EQ(count_of(log.take(), "stream from 11111111 timeout - retrying " + name), 0u);
  stop(enough);

  // One byte short, the same check fails and the stream is retried as a timeout.
  recording_worker* short_by_one = attach("5.1", "EP2");
  name = short_by_one->name;
  ASSERT_TRUE(pump([&] { return count_of(log.take(), "stream from 11111111 timeout - retrying " + name) > 0; }, 20000));
}

// A worker that fails inside the data delivery detaches there; the stream,
// held by the delivery, is freed when it returns.
TEST_F(TunerStream, WorkerFailingInsideTheDataLeavesSafely) {
  sim_tuner::peer tuner;
  ASSERT_TRUE(tuner.start("127.0.0.1", "11111111"));
  ASSERT_NO_FATAL_FAILURE(add_lineup(0x11111111, tuner.base_url("127.0.0.1")));
  // 1000 bytes is too little for a new file, so both workers fail with the DVR-full reason while
  // data is being delivered.
  free_bytes = 1000; // no room for a new file
  recording_worker* a = attach("2.1", "EP1");
  recording_worker* b = attach("2.1", "EP2");
  ASSERT_EQ(a->stream, b->stream);
  ASSERT_TRUE(pump([&] { return a->state == worker_state::failed && b->state == worker_state::failed; }, 20000));
  EXPECT_STREQ(a->reason, worker_reason_dvr_full);
  EXPECT_STREQ(b->reason, worker_reason_dvr_full);
  // With both workers gone, the stream they shared was freed.
  EXPECT_EQ(streams.first, nullptr);
}

} // namespace
