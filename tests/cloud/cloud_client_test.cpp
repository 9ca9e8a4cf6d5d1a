/*
 * Tests the cloud client against a local HTTP peer on a fixed loopback port: request URLs built
 * from the joined device auths, the JSON bodies, whole cycles of sweep, sync, event download and
 * the after-download pass, retries after failures, sync planning from recorded notes, the clock
 * correction from the Date header, the wait for lineups and live guide requests. The fixture sets
 * CloudURL and starts the timers once per process. For each test it creates the peer, a scheduler
 * on a fixed clock and the client with its sweep replaced by a counter, so a cycle only leaves
 * discovering when the test calls cloud_sweep_complete. The answers queued on the peer are taken
 * in request order: the sync goes first, then the event download.
 */
#include "cloud/cloud_client.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/key.h"
#include "core/list.h"
#include "core/timer.h"
#include "engine/discover_client.h"
#include "engine/discover_device.h"
#include "engine/scheduler.h"
#include "library/recorded_notes.h"
#include "../engine/discover_test_support.h"
#include "../library/library_fixture.h"
#include "../net/net_test_support.h"
#include "../support/address_text.h"
#include "../support/buffer_text.h"
#include "../support/http_peer.h"
#include "../support/log_watch.h"

namespace {

using library_test::count_of;
using library_test::log_watch;
using test_support::http_peer;

// Port of the HTTP peer that CloudURL points to; the URL tests check it comes back in the parsed
// url.
constexpr uint16_t cloud_port = 18631;
constexpr int64_t t0 = 1709317800;  // 2024-03-01 18:30:00 UTC
// The moment t0 in HTTP Date form, carried by the peer's answers in most tests.
constexpr const char* date_t0 = "Fri, 01 Mar 2024 18:30:00 GMT";

// Scheduler clock pinned to t0, so events built as t0 plus a minute or two lie just ahead of it.
int64_t fixed_clock() { return t0; }

// An event object as the service sends it.
std::string event_json(const char* program_id, const char* channel, int64_t start, int64_t end) {
  char text[512];
  // StartTime and RecordStartTime both get `start`, and RecordEndTime gets `end`; 512 bytes hold
  // any of the ids and channels used here.
  snprintf(text, sizeof text,
           "{\"ProgramID\":\"%s\",\"Title\":\"News\",\"ChannelNumber\":\"%s\",\"StartTime\":%lld,"
           "\"RecordStartTime\":%lld,\"RecordEndTime\":%lld,\"_Priority\":1}",
           program_id, channel, static_cast<long long>(start), static_cast<long long>(start),
           static_cast<long long>(end));
  return text;
}

struct cloud_test : NetTest {
  static void SetUpTestSuite() {
    // The guard keeps CloudURL from being appended twice and the timers from being started twice
    // within one process.
    static bool once = false;
    if (once) return;
    once = true;
    char base[64];
    snprintf(base, sizeof base, "http://127.0.0.1:%u/", cloud_port);  // the trailing '/' is dropped
    option_append("CloudURL", base);
    ASSERT_TRUE(timers_init());
    ASSERT_TRUE(timers_start());
  }

  void SetUp() override {
    NetTest::SetUp();
    // NetTest skips when the network cannot be used; nothing here is created then, and TearDown
    // checks the same mark.
    if (IsSkipped()) return;
    peer = std::make_unique<http_peer>(cloud_port);
    ASSERT_TRUE(peer->ok());
    // The clock is set before scheduler_init so the scheduler reads t0 from the start.
    scheduler_set_clock(fixed_clock);
    scheduler_init(&sched);
    ASSERT_TRUE(cloud_init(&cloud, &discovery, &sched));
    // The stub only counts sweeps and reports that one started; the cycle stays in discovering
    // until cloud_sweep_complete is called.
    cloud.sweep_start = [](cloud_client*) {
      sweeps++;
      return true;
    };
    cloud_set_after_download(&cloud, [](void*) { after_downloads++; }, nullptr);
    // The counters are static, so they are reset for each test.
    sweeps = 0;
    after_downloads = 0;
  }

  void TearDown() override {
    if (IsSkipped()) return;
    // The client was given discovery and sched in cloud_init, so it is shut down before they are
    // cleared.
    cloud_shutdown(&cloud);
    discover_devices_clear(&discovery.devices, nullptr, nullptr);
    scheduler_clear(&sched);
    recorded_notes_clear();
    scheduler_set_clock(nullptr);
    wall_time_reset();
    peer.reset();
  }

  void add_tuner(uint32_t id, const char* auth) {
    auto bytes = discover_test::packet(discover_type_reply,
                                       discover_test::tuner(id, "http://192.168.1." + std::to_string(id), auth));
    discover_device* d = discover_reply_read(bytes.data(), bytes.size(), 0);
    ASSERT_NE(d, nullptr);
    discover_devices_merge(&discovery.devices, d);
  }

  // A whole cycle up to the end of its download.
  void run_cycle() {
    // Taken before the cycle starts, so armed_for's lower bound cannot be later than the arming.
    since = clock_ms();
    cloud_event_download_start(&cloud);
    ASSERT_EQ(cloud.cycle, cloud_cycle::discovering);
    cloud_sweep_complete(&cloud);
    // Pumps the network until the sync and download have finished and the client is idle, giving
    // up after 10000.
    ASSERT_TRUE(net_test::pump([&] { return cloud.cycle == cloud_cycle::idle; }, 10000));
  }

  // True when `t` was armed, at some moment since `since`, for min_s to max_s
  // seconds: its deadline lies between since + min and now + max. No time
  // the test itself took enters the check.
  bool armed_for(const timer* t, uint64_t min_s, uint64_t max_s) const {
    // Deadlines are in milliseconds: with min 60 and max 1740 the deadline must lie within since +
    // 60000 and now + 1740000.
    return timer_is_set(t) && t->deadline >= since + min_s * 1000 && t->deadline <= clock_ms() + max_s * 1000;
  }
  uint64_t since = 0;  // the clock before the action under test

  std::unique_ptr<http_peer> peer;
  discover_client discovery{};
  scheduler sched{};
  cloud_client cloud{};
  static inline int sweeps = 0;
  static inline int after_downloads = 0;
};

TEST_F(cloud_test, device_auth_query_joins_the_texts_in_device_order) {
  url u;
  // cloud_request_url fails while no known device has an auth.
  EXPECT_FALSE(cloud_request_url(&cloud, "/device/record", &u)) << "no device has auth";
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x20, "B"));
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  ASSERT_TRUE(cloud_request_url(&cloud, "/device/record", &u));
  // The auths are joined in device id order: 0x10 "A" before 0x20 "B", although B was added first.
  EXPECT_STREQ(u.path, "/device/record?DeviceAuth=AB");
  EXPECT_STREQ(u.host, "127.0.0.1");
  EXPECT_EQ(u.port, cloud_port);

  // Texts from the LAN cannot break the request line.
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x30, "x y\r\nHost: evil&"));
  ASSERT_TRUE(cloud_request_url(&cloud, "/device/files", &u));
  // Space becomes %20, CR LF %0D%0A, ':' %3A and '&' %26, so none of them can end the query or the
  // request line.
  EXPECT_STREQ(u.path, "/device/files?DeviceAuth=ABx%20y%0D%0AHost%3A%20evil%26");
}

// A device auth the URL cannot carry is left out, with a line; the others go.
TEST_F(cloud_test, a_device_auth_that_does_not_fit_the_url_is_left_out_alone) {
  test_support::log_watch log;
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  // 128 bytes each (the most discovery takes), 384 once escaped: only one fits
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x20, std::string(discover_auth_max, '&').c_str()));
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x30, std::string(discover_auth_max, '+').c_str()));
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x40, "D"));
  std::string escaped;
  // Each of the 128 '&' becomes "%26", three characters each.
  for (size_t i = 0; i < discover_auth_max; i++) escaped += "%26";
  for (const char* path : {"/device/record", "/device/files"}) {
    url u;
    ASSERT_TRUE(cloud_request_url(&cloud, path, &u)) << path;
    // Both URLs carry A, then the '&' text, then D: the '+' text, which also takes 384 characters
    // escaped, is the one left out.
    EXPECT_EQ(std::string(u.path), std::string(path) + "?DeviceAuth=A" + escaped + "D") << path;
  }
  std::vector<std::string> lines = log.take();
  // One line for each URL built, so two for the two paths.
  EXPECT_EQ(test_support::count_of(lines, "device auth of 00000030 (128 bytes) does not fit the cloud request: left out"),
            2u);
  size_t about_auth = 0;
  for (const std::string& l : lines) about_auth += l.find("device auth of") != std::string::npos;
  // No other auth line appears, so the '&' text that went in is never reported.
  EXPECT_EQ(about_auth, 2u);

  // alone, the long one fits
  discover_devices_clear(&discovery.devices, nullptr, nullptr);
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x30, std::string(discover_auth_max, '+').c_str()));
  url u;
  ASSERT_TRUE(cloud_request_url(&cloud, "/device/record", &u));
  // On its own the '+' text fits: the path is the prefix plus 3 × 128 = 384 escaped characters.
  EXPECT_EQ(strlen(u.path), strlen("/device/record?DeviceAuth=") + 3 * discover_auth_max);
}

TEST_F(cloud_test, bodies_byte_for_byte) {
  address local = test_support::expect_address("10.0.0.5");
  test_support::owned_buffer b;
  ASSERT_TRUE(cloud_event_body(b.b, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", local, 5004));
  EXPECT_EQ(test_support::buffer_text(b.b),
            "{\"StorageID\":\"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\",\"Version\":\"20250815\","
            "\"LocalIP\":\"10.0.0.5:5004\"}");

  test_support::owned_buffer empty;
  // An empty storage id is still written, as "", and each list is present even when it is empty.
  ASSERT_TRUE(cloud_sync_body(empty.b, "", local, 5004));
  EXPECT_EQ(test_support::buffer_text(empty.b),
            "{\"StorageID\":\"\",\"Version\":\"20250815\",\"LocalIP\":\"10.0.0.5:5004\",\"RecordedFiles\":[],"
            "\"DeletedDoRerecord\":[],\"DeletedDontRerecord\":[]}");

  // EP2 is noted before EP1, so the order of the list shows the key order and not the order of
  // notes.
  recorded_notes_note(key_of_text("EP2"), "EP2", recorded_kind::recorded);
  recorded_notes_note(key_of_text("EP1"), "EP1", recorded_kind::recorded);
  // A deletion kept from rerecording goes to DeletedDontRerecord; nothing is deleted for
  // rerecording here.
  recorded_notes_note(key_of_text("EP3"), "EP3", recorded_kind::deleted_keep);
  test_support::owned_buffer s;
  ASSERT_TRUE(cloud_sync_body(s.b, "", local, 5004));
  // Key order: the lists follow the CRC-64 keys, not the texts.
  std::string first = key_of_text("EP1") < key_of_text("EP2") ? "EP1" : "EP2";
  std::string second = first == "EP1" ? "EP2" : "EP1";
  EXPECT_EQ(test_support::buffer_text(s.b),
            "{\"StorageID\":\"\",\"Version\":\"20250815\",\"LocalIP\":\"10.0.0.5:5004\",\"RecordedFiles\":[\"" +
                first + "\",\"" + second + "\"],\"DeletedDoRerecord\":[],\"DeletedDontRerecord\":[\"EP3\"]}");
  // Building the body marks each note it carries as sent.
  for (const recorded_note* n = recorded_notes_first(); n; n = recorded_notes_next(n)) EXPECT_TRUE(n->sent);
}

TEST_F(cloud_test, a_cycle_syncs_downloads_and_runs_the_pass) {
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x20, "B"));
  recorded_notes_note(key_of_text("OLD1"), "OLD1", recorded_kind::recorded);
  // The first answer goes to the sync request and the second, with the events, to the download.
  peer->answer(http_peer::chunked("200 OK", "", date_t0));
  // The object holding only ProgramID lacks the members an event needs, so two events are left.
  std::string events = "[" + event_json("EP1", "5.1", t0 + 60, t0 + 1860) + "," +
                       "{\"ProgramID\":\"BROKEN\"}," + event_json("EP2", "7.1", t0 + 120, t0 + 1920) + "]";
  peer->answer(http_peer::chunked("200 OK", events, date_t0), 7);
  // An event of the last download that this one no longer lists was cancelled.
  dict d{};
  dict_set_string(&d, "ProgramID", "CANCELLED");
  dict_set_string(&d, "Title", "Cancelled");
  dict_set_string(&d, "ChannelNumber", "2.1");
  dict_set_int(&d, "StartTime", t0 + 60);
  dict_set_int(&d, "RecordStartTime", t0 + 60);
  dict_set_int(&d, "RecordEndTime", t0 + 600);
  // Planted as if from the last download; this download does not list it.
  event_list_insert(&sched.events, recording_event_create(&d));
  log_watch log;
  ASSERT_NO_FATAL_FAILURE(run_cycle());
  // One sweep began the cycle and one after-download pass ended it.
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(after_downloads, 1);
  EXPECT_EQ(list_count(sched.events), 2u) << "the object without the needed members is dropped";
  for (const recording_event* e = sched.events; e; e = e->next)
    EXPECT_NE(e->programme_key, key_of_text("CANCELLED")) << "an event the service dropped is not recorded";
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "event download from 127.0.0.1"), 1u);
  EXPECT_EQ(count_of(lines, "event download success"), 1u);
  EXPECT_EQ(count_of(lines, "recorded sync to 127.0.0.1"), 1u);
  // Two hours ± 7.5 minutes to the next cycle.
  EXPECT_TRUE(armed_for(&cloud.download_timer, 7200 - 450, 7200 + 450));

  // The sync succeeded, so the OLD1 note it carried is dropped.
  ASSERT_TRUE(net_test::pump([&] { return recorded_notes_count() == 0; }, 5000)) << "the sync carried the note";
  EXPECT_FALSE(timer_is_set(&cloud.sync_timer)) << "nothing left to sync, nothing planned";
  auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The sync to /device/files is asked before the download from /device/record, both with the
  // joined auth "AB".
  EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")), "POST /device/files?DeviceAuth=AB HTTP/1.1");
  EXPECT_NE(requests[0].body.find("\"RecordedFiles\":[\"OLD1\"]"), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[1].head.substr(0, requests[1].head.find("\r\n")), "POST /device/record?DeviceAuth=AB HTTP/1.1");
  EXPECT_NE(requests[1].head.find("User-Agent: QuillvaneRECORD/20250815 (Linux)\r\n"), std::string::npos);
  EXPECT_NE(requests[1].head.find("Content-Type: application/json; charset=\"utf-8\"\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("{\"StorageID\":\""), 0u);
  // LocalIP is the loopback address of the connection to the peer, followed by the port.
  EXPECT_NE(requests[1].body.find("\"LocalIP\":\"127.0.0.1:"), std::string::npos) << requests[1].body;
}

// Events whose times are out of bounds are refused one by one, each with a
// line; the good ones of the same download stay.
TEST_F(cloud_test, events_with_times_out_of_bounds_are_refused_and_the_others_stay) {
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  // The sync comes first and is answered with an empty body.
  peer->answer(http_peer::chunked("200 OK", "", date_t0));  // the sync
  std::string events = "[" + event_json("GOOD1", "5.1", t0 + 60, t0 + 1860) + "," +
                       event_json("OLD", "5.2", 900000000, 900000600) + "," +
                       event_json("FAR", "5.3", t0 + 18446744073709552, t0 + 18446744073709552 + 60) + "," +
                       event_json("LONG", "5.4", t0, t0 + 30 * 86400) + "," +
                       event_json("WRAP", "5.5", t0, INT64_MAX) + "," +
                       event_json("GOOD2", "7.1", t0 + 120, t0 + 1920) + "]";
  peer->answer(http_peer::chunked("200 OK", events, date_t0), 7);
  log_watch log;
  ASSERT_NO_FATAL_FAILURE(run_cycle());
  // GOOD1 and GOOD2 are the only events left, in the order they were downloaded.
  ASSERT_EQ(list_count(sched.events), 2u);
  EXPECT_EQ(sched.events->programme_key, key_of_text("GOOD1"));
  EXPECT_EQ(sched.events->next->programme_key, key_of_text("GOOD2"));
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "event download success"), 1u);
  // The same value is used for FAR's start and record start, which share it.
  const std::string far = std::to_string(t0 + 18446744073709552);
  // WRAP's end at INT64_MAX is refused as too far ahead, not as a recording that is too long.
  for (const std::string& expected : {
           std::string("event OLD on 5.2 refused: a time before 2000 (start 900000000, record 900000000 to 900000600)"),
           "event FAR on 5.3 refused: a time more than ten years ahead (start " + far + ", record " + far + " to " +
               std::to_string(t0 + 18446744073709552 + 60) + ")",
           "event LONG on 5.4 refused: a recording longer than two days (start " + std::to_string(t0) + ", record " +
               std::to_string(t0) + " to " + std::to_string(t0 + 30 * 86400) + ")",
           "event WRAP on 5.5 refused: a time more than ten years ahead (start " + std::to_string(t0) + ", record " +
               std::to_string(t0) + " to " + std::to_string(INT64_MAX) + ")",
       })
    EXPECT_EQ(count_of(lines, expected), 1u) << expected;
}

TEST_F(cloud_test, failed_downloads_keep_unseen_events_and_retry_by_their_kind) {
  struct {
    const char* why;
    std::string answer;
    const char* logged;
    int64_t delay_s;
  } cases[] = {
      {"cut-off body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\n[{\"ProgramID\":\"EP9\",",
       "myquillvane_record json error", 120},
      {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "myquillvane_record webclient error 500 http error 500", 120},
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "myquillvane_record authorization error (403)", 600},
  };
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  dict d{};
  dict_set_string(&d, "ProgramID", "KEPT");
  dict_set_string(&d, "Title", "Kept");
  dict_set_string(&d, "ChannelNumber", "2.1");
  dict_set_int(&d, "StartTime", t0 + 60);
  dict_set_int(&d, "RecordStartTime", t0 + 60);
  dict_set_int(&d, "RecordEndTime", t0 + 600);
  // KEPT stands for the events of an earlier download; a failed download must leave it in place.
  event_list_insert(&sched.events, recording_event_create(&d));
  for (const auto& c : cases) {
    // Each case queues a good sync answer first, so only the download fails.
    peer->answer(http_peer::chunked("200 OK", "", date_t0));  // the sync
    peer->answer(c.answer);
    log_watch log;
    ASSERT_NO_FATAL_FAILURE(run_cycle());
    auto lines = log.take();
    EXPECT_EQ(count_of(lines, c.logged), 1u) << c.why;
    EXPECT_EQ(count_of(lines, "event download failed"), 1u) << c.why;
    ASSERT_EQ(list_count(sched.events), 1u) << c.why;
    EXPECT_EQ(sched.events->programme_key, key_of_text("KEPT")) << c.why;
    // For 120 s the window is 112 to 128; for 600 s it is 562 to 638, the sixteenth plus one
    // second each way.
    EXPECT_TRUE(armed_for(&cloud.download_timer, c.delay_s - c.delay_s / 16 - 1, c.delay_s + c.delay_s / 16 + 1))
        << c.why;
    EXPECT_EQ(after_downloads, 1) << "the pass runs after a failure too: " << c.why;
    // Reset for the next case, which expects exactly one pass again.
    after_downloads = 0;
  }
}

TEST_F(cloud_test, no_device_auth_retries_in_30_seconds_without_a_request) {
  log_watch log;
  // With no auth, the cycle still ends idle without asking the peer anything.
  ASSERT_NO_FATAL_FAILURE(run_cycle());
  EXPECT_EQ(count_of(log.take(), "event download failed"), 1u);
  // The 30 s retry with a two-second window each way.
  EXPECT_TRUE(armed_for(&cloud.download_timer, 28, 32));
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(cloud_test, a_start_while_discovering_is_absorbed_one_while_downloading_runs_after) {
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  // A sweep that some other code started ends outside a cycle: nothing is asked.
  cloud_sweep_complete(&cloud);
  EXPECT_EQ(cloud.cycle, cloud_cycle::idle);
  EXPECT_EQ(cloud.download, nullptr);
  EXPECT_EQ(cloud.sync, nullptr);
  cloud_event_download_start(&cloud);
  // The second start comes while the sweep still runs, so sweeps stays at 1.
  cloud_event_download_start(&cloud);
  EXPECT_EQ(sweeps, 1) << "absorbed by the sweep that runs";
  peer->answer(http_peer::chunked("200 OK", "", date_t0));
  peer->answer(http_peer::chunked("200 OK", "[]", date_t0));
  // Ending the sweep inside the cycle moves it to downloading, which sends the sync and the
  // download.
  cloud_sweep_complete(&cloud);
  ASSERT_EQ(cloud.cycle, cloud_cycle::downloading);
  // A start during the download is remembered in again instead of being dropped.
  cloud_event_download_start(&cloud);
  EXPECT_TRUE(cloud.again);
  ASSERT_TRUE(net_test::pump([&] { return after_downloads == 1; }, 10000));
  // Once the pass has run, the remembered start begins a new cycle at once and clears again.
  EXPECT_EQ(sweeps, 2) << "the remembered start began the next cycle at once";
  EXPECT_EQ(cloud.cycle, cloud_cycle::discovering);
  EXPECT_FALSE(cloud.again);
}

TEST_F(cloud_test, notes_plan_a_sync_soon_after_deletions_and_later_after_recordings) {
  since = clock_ms();
  recorded_notes_note(key_of_text("EP1"), "EP1", recorded_kind::recorded);
  // A recording plans a sync between 60 and 1740 seconds ahead, and does not mark it soon.
  EXPECT_TRUE(armed_for(&cloud.sync_timer, 60, 1740));
  EXPECT_FALSE(cloud.soon);
  // More recordings do not put the planned sync off: a busy library would
  // otherwise never be synced.
  uint64_t planned = cloud.sync_timer.deadline;
  recorded_notes_note(key_of_text("EP4"), "EP4", recorded_kind::recorded);
  recorded_notes_note(key_of_text("EP5"), "EP5", recorded_kind::recorded);
  EXPECT_EQ(cloud.sync_timer.deadline, planned);

  // An update of a known programme only changes its kind.
  recorded_notes_note(key_of_text("EP1"), "EP1", recorded_kind::deleted_keep);
  // Three notes: EP1, EP4 and EP5; EP1's second note did not add one.
  EXPECT_EQ(recorded_notes_count(), 3u);
  EXPECT_EQ(recorded_notes_find(key_of_text("EP1"))->kind, recorded_kind::deleted_keep);
  EXPECT_FALSE(cloud.soon) << "an update plans nothing";

  since = clock_ms();
  recorded_notes_note(key_of_text("EP2"), "EP2", recorded_kind::deleted_rerecord);
  EXPECT_TRUE(cloud.soon);
  // A deletion plans the sync 5 seconds ahead and marks it soon.
  EXPECT_TRUE(armed_for(&cloud.sync_timer, 5, 5));
  // Nor do more deletions put off the sync they are waiting for.
  planned = cloud.sync_timer.deadline;
  // The short sleep makes any new arming show up as a different deadline.
  sleep_ms(2);
  recorded_notes_note(key_of_text("EP6"), "EP6", recorded_kind::deleted_keep);
  EXPECT_EQ(cloud.sync_timer.deadline, planned);
}

TEST_F(cloud_test, notes_made_during_a_sync_stay_after_its_success) {
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  recorded_notes_note(key_of_text("EP1"), "EP1", recorded_kind::recorded);
  peer->answer(http_peer::chunked("200 OK", "", date_t0));
  log_watch log;
  // The sync is run directly, outside any cycle.
  cloud_sync_run(&cloud);
  // The body goes out when the request is on the wire; note more after that.
  ASSERT_TRUE(net_test::pump([&] { return peer->request_count() == 1; }, 5000));
  // The 5 s timer may be armed by the note itself or by the success after it.
  since = clock_ms();
  recorded_notes_note(key_of_text("EP2"), "EP2", recorded_kind::deleted_keep);
  ASSERT_TRUE(net_test::pump([&] { return cloud.sync == nullptr; }, 5000));
  EXPECT_EQ(count_of(log.take(), "recorded sync success"), 1u);
  // EP1 was in the body that was sent, so the success drops it.
  EXPECT_EQ(recorded_notes_find(key_of_text("EP1")), nullptr) << "carried, so dropped";
  ASSERT_NE(recorded_notes_find(key_of_text("EP2")), nullptr) << "noted after the body was sent";
  EXPECT_TRUE(cloud.soon) << "a deletion is left: a sync follows in 5 s";
  // The deletion left over plans the next sync 5 seconds ahead.
  EXPECT_TRUE(armed_for(&cloud.sync_timer, 5, 5));
}

TEST_F(cloud_test, a_failed_sync_keeps_its_notes) {
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  recorded_notes_note(key_of_text("EP1"), "EP1", recorded_kind::deleted_keep);
  // The only answer queued is a refusal, so the sync fails.
  peer->answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  log_watch log;
  since = clock_ms();
  cloud_sync_run(&cloud);
  ASSERT_TRUE(net_test::pump([&] { return cloud.sync == nullptr; }, 5000));
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "myquillvane_files authorization error (403)"), 1u);
  EXPECT_EQ(count_of(lines, "recorded sync failed"), 1u);
  ASSERT_NE(recorded_notes_find(key_of_text("EP1")), nullptr);
  // Building the body marked the note sent; the failure clears that mark again so the next sync
  // carries it.
  EXPECT_FALSE(recorded_notes_find(key_of_text("EP1"))->sent);
  // The retry uses the same window of 60 to 1740 seconds as a recording.
  EXPECT_TRUE(armed_for(&cloud.sync_timer, 60, 1740)) << "retried later";
}

TEST_F(cloud_test, the_date_header_corrects_the_clock) {
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  int64_t system_now = time(nullptr);
  char date[64];
  struct tm ahead;
  time_t t = static_cast<time_t>(system_now + 3600);
  gmtime_r(&t, &ahead);
  // An HTTP Date an hour ahead of the system clock, sent with both answers of the cycle.
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &ahead);
  peer->answer(http_peer::chunked("200 OK", "", date));
  peer->answer(http_peer::chunked("200 OK", "[]", date));
  log_watch log;
  ASSERT_NO_FATAL_FAILURE(run_cycle());
  int64_t skew = wall_time_skew();
  // The window of 3598 to 3602 allows for seconds passing between reading the clock and the
  // answer.
  EXPECT_GE(skew, 3598);
  EXPECT_LE(skew, 3602);
  // The line gives the correction it made, the same one the clock reports
  // (3599 when the answer's second had begun before the test read the clock).
  std::string correction = "(correction of " + std::to_string(skew) + "s)";
  bool logged = false;
  for (const auto& line : log.take())
    logged |= line.find("server time = ") == 0 && line.find(correction) != std::string::npos;
  EXPECT_TRUE(logged) << correction;
}

TEST_F(cloud_test, the_pass_of_a_cycle_waits_for_its_lineups) {
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  // Static because the hooks are lambdas without captures, which cannot reach locals.
  static bool refreshing;
  static int refreshed;
  refreshing = true;
  refreshed = 0;
  // The first hook counts lineup refreshes for each device, and the third reports whether a
  // refresh is still running.
  cloud_lineup_hooks hooks{[](void*, discover_device*) { refreshed++; }, nullptr, [](void*) { return refreshing; },
                           nullptr};
  cloud_set_lineup_hooks(&cloud, &hooks);
  peer->answer(http_peer::chunked("200 OK", "", date_t0));
  peer->answer(http_peer::chunked("200 OK", "[]", date_t0));
  log_watch log;
  ASSERT_NO_FATAL_FAILURE(run_cycle());
  // One tuner, so one refresh was asked.
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(count_of(log.take(), "event download success"), 1u);
  EXPECT_EQ(after_downloads, 0) << "the lineup is still being fetched";
  refreshing = false;
  EXPECT_TRUE(net_test::pump([&] { return after_downloads == 1; }, 5000));

  // A lineup that never comes holds the pass only up to the cycle's limit.
  refreshing = true;
  peer->answer(http_peer::chunked("200 OK", "", date_t0));
  peer->answer(http_peer::chunked("200 OK", "[]", date_t0));
  ASSERT_NO_FATAL_FAILURE(run_cycle());
  EXPECT_EQ(after_downloads, 1);
  // Putting the limit at the current moment lets the pass run while the refresh still reports that
  // it runs.
  cloud.lineup_wait_until = clock_ms();  // the limit is reached
  EXPECT_TRUE(net_test::pump([&] { return after_downloads == 2; }, 5000));
  EXPECT_TRUE(refreshing);
}

TEST_F(cloud_test, live_guide_answers_with_the_programme_or_nothing) {
  ASSERT_NO_FATAL_FAILURE(add_tuner(0x10, "A"));
  struct outcome {
    int calls = 0;
    int64_t end_time = 0;
    bool got = false;
  };
  // Static for the same reason: the callback is a lambda without captures.
  static outcome result;
  auto callback = [](void*, dict* programme) {
    result.calls++;
    result.got = programme != nullptr;
    if (programme) result.end_time = dict_get_int(programme, "EndTime", 0);
  };
  peer->answer(http_peer::chunked("200 OK", "{\"Title\":\"News\",\"EndTime\":1709319600}", date_t0), 3);
  result = {};
  ASSERT_NE(cloud_live_guide_request(&cloud, "5.1", callback, nullptr), nullptr);
  ASSERT_TRUE(net_test::pump([&] { return result.calls == 1; }, 5000));
  EXPECT_TRUE(result.got);
  EXPECT_EQ(result.end_time, 1709319600);
  auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head.substr(0, requests[0].head.find("\r\n")),
            "GET /device/live?DeviceAuth=A&Channel=5.1 HTTP/1.1");

  // A body that stops in the middle of the JSON is answered with a null programme.
  peer->answer(http_peer::chunked("200 OK", "{\"Title\":", date_t0));
  result = {};
  ASSERT_NE(cloud_live_guide_request(&cloud, "5.1", callback, nullptr), nullptr);
  ASSERT_TRUE(net_test::pump([&] { return result.calls == 1; }, 5000));
  EXPECT_FALSE(result.got);

  // A cancelled request never calls back; the next one still does.
  result = {};
  cloud_live_guide* cancelled = cloud_live_guide_request(&cloud, "5.1", callback, nullptr);
  ASSERT_NE(cancelled, nullptr);
  // Cancelled before any answer is queued, so only the next request can take the answer below.
  cloud_live_guide_cancel(cancelled);
  peer->answer(http_peer::chunked("200 OK", "{\"EndTime\":5}", date_t0));
  ASSERT_NE(cloud_live_guide_request(&cloud, "5.1", callback, nullptr), nullptr);
  ASSERT_TRUE(net_test::pump([&] { return result.calls == 1; }, 5000));
  // An end time of 5 with one call shows that the second request's answer was the only one
  // delivered.
  EXPECT_EQ(result.end_time, 5) << "only the request that was not cancelled answered";
}

} // namespace
