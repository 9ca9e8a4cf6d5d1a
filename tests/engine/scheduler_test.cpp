#include "engine/scheduler.h"

#include <sys/stat.h>

#include "core/key.h"
#include "core/list.h"
#include "library/dir_change_notification.h"
#include "library/library.h"
#include "engine_fixture.h"
#include "../support/fifo_watch.h"

namespace {

using namespace engine_test;

class scheduler_test : public engine_fixture {
protected:
  void add(const event_fields& fields) {
    recording_event* e = make_event(fields);
    ASSERT_NE(e, nullptr);
    event_list_insert(&sched.events, e);
  }

  // Run a pass as the timer does; the messages it logged.
  std::vector<std::string> pass() {
    log_watch log;
    since = clock_ms();
    world_run([](void* s) { scheduler_pass(s); }, &sched);
    return log.take();
  }


  // True when the last pass armed the event timer for `seconds`: its deadline
  // lies between the clock before the pass plus that and now plus that, so no
  // time the test itself took enters the check.
  bool timer_armed_for(uint64_t seconds) const {
    const timer* t = &sched.event_timer;
    return timer_is_set(t) && t->deadline >= since + seconds * 1000 && t->deadline <= clock_ms() + seconds * 1000;
  }
  uint64_t since = 0;
};

TEST_F(scheduler_test, a_due_event_gets_a_worker_attached_to_a_stream) {
  add({.record_start = t0 - 10, .record_end = t0 + 100});
  auto lines = pass();
  EXPECT_EQ(count_of(lines, "current time = Fri Mar  1 18:30:00 2024 (correction of 0s)"), 1u);
  EXPECT_EQ(count_of(lines, "event News [20240301-1829] creating new worker"), 1u);
  EXPECT_EQ(count_of(lines, "next timer event in 0h01m40s"), 1u);
  ASSERT_EQ(list_count(sched.workers), 1u);
  recording_worker* w = sched.workers;
  EXPECT_EQ(w->state, worker_state::start);
  EXPECT_EQ(w->stream, the_stream);
  ASSERT_EQ(streams.attached.size(), 1u);
  EXPECT_TRUE(timer_armed_for(100));

  // The next pass leaves it to that worker; at its end the worker is stopped.
  lines = pass();
  EXPECT_EQ(count_of(lines, "event News [20240301-1829] existing file state = start"), 1u);
  fake_now = t0 + 100;
  lines = pass();
  EXPECT_EQ(count_of(lines, "stop News [20240301-1829] (result = 0x0000)"), 1u);
  EXPECT_EQ(count_of(lines, "event News [20240301-1829] already ended"), 1u);
  EXPECT_EQ(count_of(lines, "no timer events planned"), 1u);
  EXPECT_EQ(sched.workers, nullptr);
  EXPECT_EQ(streams.detached.size(), 1u) << "the stopped worker left its stream";
  EXPECT_FALSE(timer_is_set(&sched.event_timer));
}

TEST_F(scheduler_test, a_future_event_ends_the_walk) {
  add({.channel = "1", .record_start = t0 - 5, .record_end = t0 + 600});
  add({.channel = "0", .program_id = "EP0", .record_start = t0, .record_end = t0 + 600, .title = "Now"});
  add({.channel = "2", .program_id = "EP2", .record_start = t0 + 50, .record_end = t0 + 600, .title = "Soon"});
  add({.channel = "3", .program_id = "EP3", .record_start = t0 + 60, .record_end = t0 + 600, .title = "Later"});
  auto lines = pass();
  EXPECT_EQ(count_of(lines, "event Soon [20240301-1830] in future"), 1u);
  for (const auto& line : lines) EXPECT_EQ(line.find("Later"), std::string::npos) << line;
  EXPECT_EQ(count_of(lines, "next timer event in 0h00m50s"), 1u);
  EXPECT_EQ(list_count(sched.workers), 2u) << "one that begins this very second is due";
  EXPECT_EQ(count_of(lines, "event Now [20240301-1830] creating new worker"), 1u);
}

TEST_F(scheduler_test, nothing_due_plans_no_timer) {
  auto lines = pass();
  EXPECT_EQ(count_of(lines, "no timer events planned"), 1u);
  EXPECT_FALSE(timer_is_set(&sched.event_timer));
}

TEST_F(scheduler_test, the_same_show_on_two_channels_is_recorded_once) {
  add({.channel = "5.1", .record_start = t0 - 10, .record_end = t0 + 600});
  add({.channel = "9.1", .record_start = t0 - 10, .record_end = t0 + 600});
  auto lines = pass();
  EXPECT_EQ(list_count(sched.workers), 1u);
  // Whichever channel the list holds first gets the worker; the other waits on it.
  EXPECT_EQ(count_of(lines, "event News [20240301-1829] same show worker state = start"), 1u);
  EXPECT_EQ(count_of(lines, "next timer event in 0h00m02s"), 1u) << "a deciding worker is looked at again soon";

  // Once it writes, the other channel is not looked at before the end.
  sched.workers->state = worker_state::data;
  lines = pass();
  EXPECT_EQ(count_of(lines, "event News [20240301-1829] same show worker state = data"), 1u);
  EXPECT_EQ(count_of(lines, "next timer event in 0h10m00s"), 1u);

  // A failed worker does not hold the show: the other channel gets one.
  sched.workers->state = worker_state::failed;
  lines = pass();
  EXPECT_EQ(list_count(sched.workers), 2u);
}

TEST_F(scheduler_test, recorded_before_is_skipped_unless_duplicates_are_asked_for) {
  ASSERT_NO_FATAL_FAILURE(index_recording("EP001"));
  add({.record_start = t0 - 10});
  auto lines = pass();
  EXPECT_EQ(count_of(lines, "News [20240301-1829] same as previous recording"), 1u);
  EXPECT_EQ(sched.workers, nullptr);

  event_list_clear(&sched.events);
  add({.record_start = t0 - 10, .duplicate = true});
  lines = pass();
  EXPECT_EQ(count_of(lines, "event News [20240301-1829] creating new worker"), 1u);
  EXPECT_EQ(list_count(sched.workers), 1u);
}

TEST_F(scheduler_test, an_existing_file_is_resumed_even_when_recorded_before) {
  ASSERT_NO_FATAL_FAILURE(index_recording("EP001"));
  ASSERT_EQ(mkdir((dir / "News").c_str(), 0777), 0);
  ASSERT_TRUE(library_test::write_text(dir / "News/News [20240301-1829].mpg", "partial"));
  add({.record_start = t0 - 10});
  auto lines = pass();
  EXPECT_EQ(count_of(lines, "News [20240301-1829] resuming interrupted recording"), 1u);
  EXPECT_EQ(count_of(lines, "event News [20240301-1829] creating new worker"), 1u);
  EXPECT_EQ(list_count(sched.workers), 1u);
}

// A FIFO at the recording's path is refused without waiting for a writer (a
// wait here would hold the world lock for ever); the next event still records.
TEST_F(scheduler_test, a_fifo_at_the_recording_path_is_refused_and_the_pass_goes_on) {
  ASSERT_EQ(mkdir((dir / "News").c_str(), 0777), 0);
  test_support::fifo_watch fifo(dir / "News/News [20240301-1829].mpg");
  ASSERT_TRUE(fifo.ok());
  add({.record_start = t0 - 10});
  add({.channel = "6.1", .program_id = "EP002", .record_start = t0 - 5, .title = "Weather"});
  auto lines = pass();
  EXPECT_FALSE(fifo.opened()) << "the check opened the FIFO";
  EXPECT_EQ(count_of(lines, "refusing " + (dir / "News/News [20240301-1829].mpg") + ": not a regular file"), 1u);
  EXPECT_EQ(count_of(lines, "News [20240301-1829] resuming interrupted recording"), 0u);
  ASSERT_EQ(list_count(sched.workers), 1u) << "only the other event records";
  EXPECT_EQ(sched.workers->channel_key, key_of_text("6.1"));
}

// A recording the pass admits keeps its room: a live worker that would eat into
// it stops, said in the event log, and the recording goes ahead.
TEST_F(scheduler_test, a_recording_admitted_by_the_pass_makes_a_live_worker_yield) {
  recording_event* live_event = make_event({.channel = "8.1", .program_id = "LIVE", .title = "Live"});
  ASSERT_NE(live_event, nullptr);
  recording_worker* live = recording_worker_create(live_event);
  recording_event_free(live_event);
  ASSERT_NE(live, nullptr);
  live->state = worker_state::data;
  struct held {
    scheduler* s;
    recording_worker* worker;
  } h{&sched, live};
  world_run([](void* a) {
    auto* p = static_cast<held*>(a);
    scheduler_live_add(p->s, p->worker);
  }, &h);

  // Room for the recording of 100 s and half the live worker's minute.
  free_bytes = 100u * 2000000 + 60u * 2000000 / 2;
  add({.record_start = t0 - 10, .record_end = t0 + 100});
  auto lines = pass();
  ASSERT_EQ(list_count(sched.workers), 1u);
  EXPECT_EQ(sched.workers->state, worker_state::start) << "the recording was admitted";
  EXPECT_EQ(live->state, worker_state::failed);
  EXPECT_STREQ(live->reason, "810 DVR Full");
  EXPECT_EQ(count_of(lines, "Live [20240301-1830] stopped: disk space kept for scheduled recordings"), 1u);

  world_run([](void* a) {
    auto* p = static_cast<held*>(a);
    scheduler_live_remove(p->s, p->worker);
    recording_worker_stop(p->worker);
  }, &h);
  EXPECT_EQ(sched.live_workers, nullptr);
}

TEST_F(scheduler_test, a_pass_waits_while_the_library_is_loading) {
  dir_change_notification* pending = dir_change_notification_create(dir.path().c_str(), nullptr);
  ASSERT_NE(pending, nullptr);
  add({.record_start = t0 - 10});
  auto lines = pass();
  EXPECT_EQ(count_of(lines, "loading existing recorded files - event processing deferred"), 1u);
  EXPECT_EQ(sched.workers, nullptr);
  EXPECT_TRUE(timer_armed_for(5));
  library_scan_run_due();
  lines = pass();
  EXPECT_EQ(list_count(sched.workers), 1u);
  dir_change_notification_destroy(pending);
}

// Admission by space and streams: a refused worker stays failed (and keeps the
// event from being tried again before its end); an admitted one starts.
TEST_F(scheduler_test, admission_decides_by_space_and_streams_and_says_why) {
  struct {
    const char* why;
    bool storage_id;
    uint64_t free;
    bool streams_available;
    uint32_t stream_count;
    bool can_share;
    worker_state expected;
    const char* logged;
    int64_t record_end = t0 + 610;
  } cases[] = {
      {"no space, with a StorageID", true, 0, false, 4, false, worker_state::failed,
       "News [20240301-1829] not recorded: not enough disk space"},
      {"no space, no StorageID: the stream step decides", false, 0, false, 4, false, worker_state::failed,
       "News [20240301-1829] not recorded: no free tuner stream"},
      {"all streams taken", true, uint64_t(1) << 40, true, 4, false, worker_state::failed,
       "News [20240301-1829] not recorded: no free tuner stream"},
      {"the stream cannot be had", true, uint64_t(1) << 40, false, 0, false, worker_state::failed,
       "News [20240301-1829] not recorded: no free tuner stream"},
      {"all streams taken, but one of the channel takes a second recording", true, uint64_t(1) << 40, true, 4, true,
       worker_state::start, "event News [20240301-1829] creating new worker"},
      {"exactly the space the recording needs", true, 610u * 2000000, true, 0, false, worker_state::start,
       "event News [20240301-1829] creating new worker"},
      {"a byte short of the space the recording needs", true, 610u * 2000000 - 1, true, 0, false,
       worker_state::failed, "News [20240301-1829] not recorded: not enough disk space"},
      // (end − now) × 2,000,000 is 1.86e19 here, past 64 bits: wrapped, it
      // would be 1.5e17 and fit in the free space
      {"an end so far ahead that its reservation passes 64 bits", true, uint64_t(1) << 62, true, 0, false,
       worker_state::failed, "News [20240301-1829] not recorded: not enough disk space", t0 + 9300000000000},
  };
  for (const auto& c : cases) {
    scheduler_clear(&sched);
    identity.storage_id_valid = c.storage_id;
    free_bytes = c.free;
    streams.available = c.streams_available;
    streams.count = c.stream_count;
    streams.can_share = c.can_share;
    add({.record_start = t0 - 10, .record_end = c.record_end});
    log_watch log;
    world_run([](void* s) { scheduler_pass(s); }, &sched);
    auto lines = log.take();
    ASSERT_EQ(list_count(sched.workers), 1u) << c.why;
    EXPECT_EQ(sched.workers->state, c.expected) << c.why;
    EXPECT_EQ(count_of(lines, c.logged), 1u) << c.why;
    EXPECT_EQ(sched.workers->stream != nullptr, c.expected == worker_state::start) << c.why;
    // The worker keeps the event from being tried again before its end.
    lines = pass();
    EXPECT_EQ(count_of(lines, std::string("event News [20240301-1829] existing file state = ") +
                                  worker_state_name(c.expected)),
              1u)
        << c.why;
    EXPECT_EQ(list_count(sched.workers), 1u) << c.why;
  }
}

TEST_F(scheduler_test, space_needed_counts_what_running_recordings_still_write) {
  add({.channel = "1", .record_start = t0 - 10, .record_end = t0 + 100});
  pass();
  ASSERT_EQ(list_count(sched.workers), 1u);
  space_info space;
  space_info_fill(&sched, &space, t0, key_of_text("1"));
  EXPECT_EQ(space.committed, 100u * 2000000);
  EXPECT_EQ(space.pending, 0u);
  EXPECT_EQ(space.free_streams, 4u);
  EXPECT_EQ(space.workers_without_stream, 0u);
  EXPECT_FALSE(space.can_share_stream);
  EXPECT_EQ(space.free_space, uint64_t(1) << 40);

  // A worker still asking the other engines counts as pending; one without a
  // stream is counted as such; the streams in use lower the free ones.
  sched.workers->state = worker_state::checking_other_storage;
  sched.workers->stream = nullptr;
  streams.count = 3;
  streams.can_share = true;
  space_info_fill(&sched, &space, t0 + 40, key_of_text("1"));
  EXPECT_EQ(space.committed, 0u);
  EXPECT_EQ(space.pending, 60u * 2000000);
  EXPECT_EQ(space.workers_without_stream, 1u);
  EXPECT_EQ(space.free_streams, 1u);
  EXPECT_TRUE(space.can_share_stream);
  // A failed worker writes nothing more.
  sched.workers->state = worker_state::failed;
  streams.count = 6;  // more than the limit: none free, not a wrap-around
  space_info_fill(&sched, &space, t0 + 40, key_of_text("1"));
  EXPECT_EQ(space.committed, 0u);
  EXPECT_EQ(space.pending, 0u);
  EXPECT_EQ(space.workers_without_stream, 0u);
  EXPECT_EQ(space.free_streams, 0u);
  sched.workers->state = worker_state::start;
  sched.workers->stream = the_stream;
  streams.count = 0;
  streams.can_share = false;

  // A second recording of 100 s needs 200 MB more than the first still writes.
  free_bytes = 100u * 2000000 * 2 - 1;
  add({.channel = "2", .program_id = "EP2", .record_start = t0 - 10, .record_end = t0 + 100, .title = "Other"});
  auto lines = pass();
  EXPECT_EQ(count_of(lines, "Other [20240301-1829] not recorded: not enough disk space"), 1u);
}

// The workers are kept in the order of their ends: a shorter recording that
// began after a longer one is still stopped at its own end.
TEST_F(scheduler_test, a_shorter_recording_behind_a_longer_one_stops_at_its_end) {
  add({.channel = "1", .record_start = t0 - 10, .record_end = t0 + 600, .title = "Long"});
  add({.channel = "2", .program_id = "EP2", .record_start = t0 - 5, .record_end = t0 + 100, .title = "Short"});
  add({.channel = "3", .program_id = "EP3", .record_start = t0 - 1, .record_end = t0 + 300, .title = "Middle"});
  auto lines = pass();
  ASSERT_EQ(list_count(sched.workers), 3u);
  EXPECT_EQ(count_of(lines, "next timer event in 0h01m40s"), 1u);
  fake_now = t0 + 100;
  lines = pass();
  EXPECT_EQ(count_of(lines, "stop Short [20240301-1829] (result = 0x0000)"), 1u);
  EXPECT_EQ(list_count(sched.workers), 2u);
  EXPECT_EQ(count_of(lines, "next timer event in 0h03m20s"), 1u) << "the middle one ends next";
  fake_now = t0 + 300;
  lines = pass();
  EXPECT_EQ(count_of(lines, "stop Middle [20240301-1829] (result = 0x0000)"), 1u);
  ASSERT_EQ(list_count(sched.workers), 1u);
  EXPECT_STREQ(sched.workers->name, "Long [20240301-1829]");
}

// The event timer is armed for the next moment due, at most a day ahead: no
// time, however far, wraps the milliseconds into a timer that fires at once.
TEST_F(scheduler_test, the_event_timer_is_armed_at_most_a_day_ahead) {
  struct {
    const char* why;
    int64_t next;
    uint64_t ms;
  } cases[] = {
      {"ten seconds", t0 + 10, 10000},
      {"now", t0, 0},
      {"past", t0 - 5, 0},
      {"a day", t0 + 86400, 86400000},
      {"a day and a second", t0 + 86401, 86400000},
      {"far enough that the milliseconds wrap to 384", t0 + 18446744073709552, 86400000},
      {"the largest time", INT64_MAX, 86400000},
      {"the smallest time", INT64_MIN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduler_timer_delay_ms(c.next, t0), c.ms) << c.why;

  // through a pass: an event that starts so far ahead waits for a later pass
  add({.record_start = t0 + 18446744073709552, .record_end = t0 + 18446744073709552 + 60});
  auto lines = pass();
  EXPECT_EQ(sched.workers, nullptr);
  EXPECT_TRUE(timer_armed_for(86400));
}

// The reservation for a recording saturates instead of wrapping.
TEST(scheduler_space, reservations_saturate) {
  struct {
    int64_t end, now;
    uint64_t bytes;
  } cases[] = {
      {t0 + 100, t0, 200000000},
      {t0, t0, 0},
      {t0 - 100, t0, 0},
      {t0 + 9223372036854, t0, 9223372036854ull * 2000000},  // the last second that fits
      {t0 + 9300000000000, t0, UINT64_MAX},
      {INT64_MAX, t0, UINT64_MAX},
      {INT64_MAX, -5, UINT64_MAX},  // the difference itself passes 64 bits
      {INT64_MIN, t0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(recording_reserve_bytes(c.end, c.now), c.bytes) << c.end << " " << c.now;
  EXPECT_EQ(recording_reserve_sum(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(recording_reserve_sum(5, 7), 12u);
}

TEST_F(scheduler_test, without_a_record_path_workers_fail_with_808) {
  add({.record_start = t0 - 10});
  identity_set_record_path("");
  auto lines = pass();
  EXPECT_EQ(count_of(lines, "event News [20240301-1829] RecordPath not specified"), 1u);
  ASSERT_EQ(list_count(sched.workers), 1u);
  EXPECT_STREQ(sched.workers->reason, "808 DVR Failure");

  log_watch log;
  world_run([](void* s) { scheduler_after_download(static_cast<scheduler*>(s)); }, &sched);
  EXPECT_EQ(count_of(log.take(), "RecordPath not specified"), 1u) << "no pass runs";
}

TEST_F(scheduler_test, after_download_logs_the_space_and_runs_a_pass) {
  free_bytes = 12345678901;
  add({.record_start = t0 + 30});
  log_watch log;
  world_run([](void* s) { scheduler_after_download(static_cast<scheduler*>(s)); }, &sched);
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "disk space available = 12GB"), 1u);
  EXPECT_EQ(count_of(lines, "next timer event in 0h00m30s"), 1u);

  identity_set_record_path((dir / "missing/").c_str());
  world_run([](void* s) { scheduler_after_download(static_cast<scheduler*>(s)); }, &sched);
  lines = log.take();
  EXPECT_EQ(count_of(lines, "RecordPath '" + (dir / "missing/") + "' not found"), 1u);
}

TEST_F(scheduler_test, workers_are_found_by_event_and_by_file) {
  add({.record_start = t0 - 10});
  pass();
  ASSERT_EQ(list_count(sched.workers), 1u);
  recording_worker* w = sched.workers;
  EXPECT_EQ(scheduler_worker_for_event(&sched, sched.events), w);
  EXPECT_EQ(scheduler_worker_for_file(&sched, 0), nullptr) << "no file yet";
  w->file_id = key_of_text("/x.mpg");
  EXPECT_EQ(scheduler_worker_for_file(&sched, key_of_text("/x.mpg")), w);
}

} // namespace
