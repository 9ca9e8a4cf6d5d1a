/*
 * Tests the channel side of live TV on the shared fixture. The tests cover rounding of programme
 * ends and the first viewer starting a worker and its first file. They also cover moving the
 * worker to a new file at the programme end, deleting expired files while client offsets shift,
 * applying guide answers and their six-hour cap, yielding disk space to scheduled recordings, and
 * stopping the channel when its last viewer expires. Each test sets fake_now, drives the engine
 * through take, release, feed and make_chain, and calls the timer routines under the world lock.
 * It then checks the channel, worker, file chain, log lines and the stream attach and detach
 * records. A timer firing is imitated by cancelling the timer and then calling its routine, so
 * that any re-arming by the routine shows in timer_is_set.
 */
#include "live/live_channel.h"

#include <sys/stat.h>

#include "core/dict.h"
#include "daemon/system.h"
#include "live_fixture.h"

namespace {

using namespace live_test;

// 2024-03-01 00:00:00 UTC
constexpr int64_t day = t0 - (18 * 3600 + 1800);
// Seconds for a clock time on that day; hours past 23 run into the next day, so at(24, 30, 0) is
// day + 88200.
constexpr int64_t at(int h, int m, int s) { return day + h * 3600 + m * 60 + s; }

// True when stat succeeds; used to check that the deleter really removed a file.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Substring match, because log lines carry generated file names and times after the part a test
// checks.
bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The end is the next half-hour mark strictly more than 900 s and at most 2700 s ahead: 10:14:59
// gives 10:30 (901 s), while at 10:15:00 that mark would be exactly 900 s away, so it becomes
// 11:00; 10:45:00 likewise skips 11:00 for 11:30 (2700 s).
TEST(live_programme_end, lies_on_the_half_hour_more_than_15_and_at_most_45_minutes_ahead) {
  struct row {
    int64_t now;
    int64_t end;
  } rows[] = {
      {at(10, 14, 59), at(10, 30, 0)},
      {at(10, 15, 0), at(11, 0, 0)},
      {at(10, 0, 0), at(10, 30, 0)},
      {at(10, 44, 59), at(11, 0, 0)},
      {at(10, 45, 0), at(11, 30, 0)},
      {at(23, 50, 0), at(24, 30, 0)},
  };
  for (const row& r : rows) {
    // Seconds into the day, so a failing row can be told apart.
    SCOPED_TRACE(r.now - day);
    int64_t end = live_programme_end(r.now);
    EXPECT_EQ(end, r.end);
    // Beyond the table, every row must also keep the general rules: a half-hour multiple and a
    // distance within (900, 2700].
    EXPECT_EQ(end % 1800, 0);
    EXPECT_GT(end - r.now, 900);
    EXPECT_LE(end - r.now, 2700);
  }
}

class live_channel_test : public live_fixture {
protected:
  // The expiry timer fires: disarmed first, then its callback.
  void expire() {
    // The cancel comes first, as when the timer fires, so the test can see whether
    // live_client_expire arms the timer again.
    locked([&] {
      timer_cancel(&tv.expiry_timer);
      live_client_expire(&tv);
    });
  }
};

TEST_F(live_channel_test, the_first_viewer_starts_a_worker_on_a_file_in_live_tv) {
  // Chosen so that the programme end lands on 10:30 by the first table row.
  fake_now = at(10, 14, 59);
  log_watch log;
  live_client* client = take(1, 0);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(tv.channels, channel);
  EXPECT_EQ(channel->channel_key, key_of_text("5.1"));
  ASSERT_NE(channel->worker, nullptr);
  // The worker stays in start until its tuner stream delivers bytes.
  EXPECT_EQ(channel->worker->state, worker_state::start);
  ASSERT_EQ(streams.attached.size(), 1u);
  EXPECT_EQ(streams.attached[0], channel->worker);
  EXPECT_EQ(channel->programme_end, at(10, 30, 0));
  // The first guide question is planned two to four minutes after the start.
  EXPECT_GE(channel->guide_time, fake_now + 120);
  EXPECT_LT(channel->guide_time, fake_now + 240);

  ASSERT_NE(channel->files, nullptr);
  EXPECT_EQ(channel->files->next, nullptr);
  std::string path = channel->files->path;
  // rfind with position 0 is a prefix test: the path begins in the Live TV folder with the
  // channel's name.
  EXPECT_EQ(path.rfind(dir / "Live TV/Live channel 5.1 ", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".mpg");
  EXPECT_EQ(channel->files->start, fake_now);
  // The file is kept until one hour past the programme end of 10:30.
  EXPECT_EQ(channel->files->expiry, at(11, 30, 0));
  EXPECT_EQ(dict_get_string(&channel->worker->metadata, "Category", nullptr), std::string("live"));
  EXPECT_EQ(dict_get_string(&channel->worker->metadata, "ChannelNumber", nullptr), std::string("5.1"));
  // No programme identity exists before a guide answer arrives.
  EXPECT_FALSE(dict_find(&channel->worker->metadata, "ProgramID"));
  EXPECT_TRUE(has_line(log.take(), "starting new file Live channel 5.1 "));

  // A second viewer shares the channel, its worker and its tuner stream.
  live_client* other = take(2, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->channel, channel);
  // The second viewer attaches no second tuner stream.
  EXPECT_EQ(streams.attached.size(), 1u);
}

TEST_F(live_channel_test, the_status_report_shows_channels_with_a_tuner_stream_after_the_recordings) {
  // The generated transport stream must be long enough for the feed below.
  ASSERT_GT(transport_stream().size(), 20000u) << "ffmpeg made no transport stream";
  live_client* client = take(1, 0);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  // Collects only the report lines that name this channel's file.
  auto report = [&] {
    log_watch log;
    locked([] { status_report(nullptr); });
    std::vector<std::string> lines;
    for (const std::string& l : log.take())
      if (l.find("Live channel 5.1 ") != std::string::npos) lines.push_back(l);
    return lines;
  };
  std::vector<std::string> starting = report();
  // Feeding bytes takes the worker from starting to recording.
  ASSERT_NO_FATAL_FAILURE(feed(channel->worker, 0, 20000));
  std::vector<std::string> recording = report();
  locked([&] { recording_worker_fail(channel->worker, worker_reason_unknown_channel); });
  std::vector<std::string> failed = report();

  std::string name = channel->worker->name;
  EXPECT_EQ(starting, std::vector<std::string>{"Starting: " + name});
  // 20000 bytes round down to 0MB in the report.
  EXPECT_EQ(recording, std::vector<std::string>{"Recording: " + name + " from 1234ABCD (0MB)"});
  EXPECT_TRUE(failed.empty()) << "a channel without a tuner stream is not shown";
}

TEST_F(live_channel_test, a_channel_whose_file_cannot_be_placed_is_not_kept) {
  // With no record path the file cannot be placed, so take fails and leaves no channel, client or
  // attached stream behind.
  identity_set_record_path("");
  EXPECT_EQ(take(1, 0), nullptr);
  EXPECT_EQ(tv.channels, nullptr);
  EXPECT_EQ(tv.clients, nullptr);
  EXPECT_TRUE(streams.attached.empty());
}

TEST_F(live_channel_test, the_programme_end_moves_the_worker_on_to_a_new_file_without_losing_bytes) {
  const std::string& ts = transport_stream();
  ASSERT_GT(ts.size(), 40000u) << "ffmpeg made no transport stream";
  live_client* client = take(1, 0);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  recording_worker* worker = channel->worker;
  std::string first_path = channel->files->path;
  std::string first_name = worker->name;

  // Bytes must be flowing (state data) before the move can happen on the next bytes.
  ASSERT_NO_FATAL_FAILURE(feed(worker, 0, 20000));
  ASSERT_EQ(worker->state, worker_state::data);

  // At the programme end the timer sets the move; the next bytes carry it out.
  fake_now = channel->programme_end;
  log_watch log;
  locked([&] { live_timer_run(&tv); });
  // live_never marks a move that is due but not yet carried out.
  EXPECT_EQ(channel->programme_end, live_never);
  ASSERT_NO_FATAL_FAILURE(feed(worker, 20000, 10000));
  EXPECT_TRUE(has_line(log.take(), "transition from " + first_name + " to Live channel 5.1 "));

  ASSERT_NE(channel->files->next, nullptr);
  live_channel_file* first = channel->files;
  live_channel_file* second = first->next;
  // The first file is closed at the moment of the move.
  EXPECT_EQ(first->end, fake_now);
  EXPECT_NE(std::string(second->path), first_path);
  EXPECT_EQ(std::string(worker->name).rfind("Live channel 5.1 ", 0), 0u);
  EXPECT_NE(std::string(worker->name), first_name);
  EXPECT_EQ(worker->state, worker_state::data);
  // The next boundary is computed from the move time, as in the table test.
  EXPECT_EQ(channel->programme_end, live_programme_end(fake_now));
  // The writer is drained so the file on disk is complete before its size is compared.
  drain_writer();
  // The finished file holds exactly what its record says.
  open_file* f = file_open_read(first_path.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(file_seek_end(f));
  EXPECT_EQ(file_tell(f, 0), first->size);
  file_close(f);
  // The cut falls on a whole transport stream packet of 188 bytes.
  EXPECT_EQ(first->size % 188, 0u);
  // The live edge runs on from the first file into the second.
  uint64_t edge = 0;
  locked([&] { edge = live_channel_live_edge(channel); });
  // The live edge is the finished file's size plus what the worker has recorded into the current
  // file.
  EXPECT_EQ(edge, first->size + recording_worker_recorded_size(worker));
  EXPECT_GT(recording_worker_recorded_size(worker), 12032u);
}

TEST_F(live_channel_test, expired_files_are_deleted_and_the_clients_offsets_follow) {
  live_client* client = take(1, 0);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  // Files of 1000, 2000 and 500 bytes, the last one current.
  ASSERT_NO_FATAL_FAILURE(make_chain(channel, {1000, 2000, 500}));
  std::string oldest = channel->files->path;
  client->base = 2500;
  channel->files->expiry = fake_now;  // due now; the second file is not

  locked([&] { live_timer_run(&tv); });
  // Deleting the 1000-byte oldest file lowers the base by its size: 2500 - 1000 = 1500.
  EXPECT_EQ(client->base, 1500);
  ASSERT_NE(channel->files, nullptr);
  EXPECT_EQ(channel->files->size, 2000u);
  // The deleter runs here so that the removal has reached the disk before exists is checked.
  EXPECT_EQ(file_deleter_run(), 0u);
  EXPECT_FALSE(exists(oldest));

  // The current file stays whatever its expiry.
  channel->files->expiry = fake_now;
  list_last(channel->files)->expiry = fake_now;
  locked([&] { live_timer_run(&tv); });
  // The 2000-byte file goes as well: 1500 - 2000 = -500, so this viewer's offset 0 now lies before
  // the oldest byte kept.
  EXPECT_EQ(client->base, -500);
  ASSERT_NE(channel->files, nullptr);
  // Only the current file remains, even though its expiry is also due.
  EXPECT_EQ(channel->files->next, nullptr);
}

TEST_F(live_channel_test, guide_answers_move_the_boundary_or_leave_it) {
  fake_now = at(10, 14, 59);
  live_client* client = take(1, 0);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  recording_worker* worker = channel->worker;
  // Saved so that every row starts from the same state.
  int64_t guessed = channel->programme_end;
  int64_t guide_time = channel->guide_time;

  struct row {
    const char* what;
    bool answer;
    int64_t end_time;  // 0: no EndTime member
    const char* line;
    int64_t programme_end;
    bool guide_done;
  } rows[] = {
      {"failure", false, 0, ": failed to get guide metadata", guessed, false},
      {"no end time", true, 0, ": no guide metadata available", guessed, true},
      {"end before the start", true, fake_now - 60, ": wrong guide metadata", guessed, false},
      {"end equal to the start", true, fake_now, ": wrong guide metadata", guessed, false},
      {"good", true, at(10, 20, 0), ": guide metadata retrieved, end time = Fri Mar  1 10:20:00 2024",
       at(10, 20, 0), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    channel->programme_end = guessed;
    channel->guide_time = guide_time;
    dict programme{};
    dict_set_string(&programme, "Title", "Evening News");
    dict_set_string(&programme, "_Secret", "x");
    dict_set_string(&programme, "Category", "series");
    if (r.end_time) dict_set_int(&programme, "EndTime", r.end_time);
    log_watch log;
    locked([&] { live_channel_guide_result(channel, r.answer ? &programme : nullptr); });
    EXPECT_TRUE(has_line(log.take(), worker->name + std::string(r.line)));
    EXPECT_EQ(channel->programme_end, r.programme_end);
    // guide_time at live_never means no further question is planned.
    EXPECT_EQ(channel->guide_time == live_never, r.guide_done);
    // Whatever the answer, no request is left outstanding.
    EXPECT_EQ(channel->guide_request, nullptr);
    dict_clear(&programme);
  }
  // Only the good answer was taken into the metadata, without '_' members.
  EXPECT_EQ(dict_get_string(&worker->metadata, "Title", nullptr), std::string("Evening News"));
  EXPECT_FALSE(dict_find(&worker->metadata, "_Secret"));
  // The answer's "series" does not replace the live category.
  EXPECT_EQ(dict_get_string(&worker->metadata, "Category", nullptr), std::string("live")) << "still a live buffer";
  EXPECT_EQ(worker->record_end_time, at(10, 20, 0));
  // As with the guessed end, the file expiry is one hour past the programme end.
  EXPECT_EQ(channel->files->expiry, at(11, 20, 0));
  EXPECT_TRUE(timer_is_set(&tv.live_timer));
}

// When the guide's time comes the guide is asked, and the next question is
// planned; the moment is not looked at again and again.
TEST_F(live_channel_test, the_guide_time_reached_plans_the_next_question) {
  live_client* client = take(1, 0);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  channel->guide_time = fake_now;
  locked([&] {
    timer_cancel(&tv.live_timer);  // the timer fires
    live_timer_run(&tv);
  });
  // The next question lies in the future, so the same moment does not trigger a second pass.
  EXPECT_GT(channel->guide_time, fake_now);
  EXPECT_NE(channel->guide_time, live_never);
  ASSERT_TRUE(timer_is_set(&tv.live_timer));
  EXPECT_GT(tv.live_timer.deadline, clock_ms()) << "no pass at once for the same moment";
}

// The guide's end time is the cloud's word: one far ahead (or absurd) is cut
// to six hours, so a forgotten viewer's file does not grow for days.
TEST_F(live_channel_test, a_guide_end_time_far_ahead_is_cut_to_six_hours) {
  live_client* client = take(1, 0);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  recording_worker* worker = channel->worker;
  // The cap is six hours after now.
  int64_t cap = fake_now + 6 * 3600;
  struct {
    const char* what;
    int64_t end_time;
    int64_t programme_end;
  } rows[] = {
      {"an hour ahead", fake_now + 3600, fake_now + 3600},
      {"six hours ahead", cap, cap},
      {"a second more", cap + 1, cap},
      {"a year ahead", fake_now + 365 * 86400, cap},
      {"the largest time", INT64_MAX - 1, cap},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    dict programme{};
    dict_set_int(&programme, "EndTime", r.end_time);
    // Each row applies the answer and then runs one timer round, which sets the boundary, the
    // record end and the file expiry.
    locked([&] {
      live_channel_guide_result(channel, &programme);
      timer_cancel(&tv.live_timer);  // the timer fires
      live_timer_run(&tv);
    });
    dict_clear(&programme);
    EXPECT_EQ(channel->programme_end, r.programme_end);
    EXPECT_EQ(worker->record_end_time, r.programme_end);
    // The expiry follows the capped end plus one hour.
    EXPECT_EQ(channel->files->expiry, r.programme_end + 3600);
    ASSERT_TRUE(timer_is_set(&tv.live_timer));
    // The timer is due no later than the programme end, in milliseconds.
    EXPECT_LE(tv.live_timer.deadline, clock_ms() + uint64_t(r.programme_end - fake_now) * 1000);
  }
}

// A live viewer counts in the space accounting, and when the disk runs short
// it is the live worker that stops, with its reason in the event log: the
// scheduled recordings keep the room they were admitted with.
TEST_F(live_channel_test, live_workers_count_in_the_space_and_yield_to_scheduled_recordings) {
  scheduler* main = scheduler_main();
  live_client* client = take(1, 0);
  ASSERT_NE(client, nullptr);
  recording_worker* live = client->channel->worker;
  ASSERT_EQ(main->live_workers, live);
  const uint64_t reserve = 60 * 2000000;  // a minute at the reserved rate

  // A scheduled recording with ten minutes to go.
  recording_event* event = make_event({.record_start = fake_now - 10, .record_end = fake_now + 600});
  ASSERT_NE(event, nullptr);
  recording_worker* scheduled = recording_worker_create(event);
  recording_event_free(event);
  ASSERT_NE(scheduled, nullptr);
  // Set to data so that it counts as a running scheduled recording.
  scheduled->state = worker_state::data;
  locked([&] { list_push_front(&main->workers, scheduled); });
  // The remaining 600 s at the same rate as the live reserve.
  const uint64_t committed = 600 * 2000000;

  space_info space{};
  locked([&] { space_info_fill(main, &space, fake_now, 0); });
  EXPECT_EQ(space.live, reserve);
  EXPECT_EQ(space.committed, committed) << "the live worker is not a scheduled one";

  struct row {
    const char* what;
    uint64_t free;
    bool kept;
  } rows[] = {
      {"room for both", committed + reserve, true},
      {"a byte short", committed + reserve - 1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The free space the fixture reports to the accounting.
    free_bytes = r.free;
    log_watch log;
    locked([&] {
      timer_cancel(&tv.live_timer);  // the live timer's round
      live_timer_run(&tv);
    });
    EXPECT_EQ(live->state != worker_state::failed, r.kept);
    EXPECT_EQ(has_line(log.take(), live->name + std::string(" stopped: disk space kept for scheduled recordings")),
              !r.kept);
    // Only the live worker gives way; the scheduled one keeps running.
    EXPECT_EQ(scheduled->state, worker_state::data) << "the scheduled recording goes on";
    // The live timer comes back within a minute to look again.
    ASSERT_TRUE(timer_is_set(&tv.live_timer));
    EXPECT_LE(tv.live_timer.deadline, clock_ms() + 60 * 1000);
  }
  EXPECT_STREQ(live->reason, "810 DVR Full");
  EXPECT_STREQ(live_client_error_text(client), "810 DVR Full");
  locked([&] { space_info_fill(main, &space, fake_now, 0); });
  EXPECT_EQ(space.live, 0u) << "a stopped live worker reserves nothing";

  // The scheduled worker is taken out of the list before it is stopped, so the final check sees
  // only the live accounting.
  locked([&] {
    list_remove(&main->workers, scheduled);
    recording_worker_stop(scheduled);
  });
  release(client);
  // An expiry already past lets the next expire pass drop the client and its channel.
  client->expiry = clock_ms() - 1;
  expire();
  EXPECT_EQ(tv.channels, nullptr);
  EXPECT_EQ(main->live_workers, nullptr) << "the stopped channel left the accounting";
}

TEST_F(live_channel_test, the_last_viewer_gone_stops_the_worker_and_deletes_the_files) {
  live_client* a = take(1, 0);
  live_client* b = take(2, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  live_channel* channel = a->channel;
  ASSERT_NO_FATAL_FAILURE(make_chain(channel, {1000, 500}));
  // Paths are copied now, because the records are freed when the channel stops.
  std::vector<std::string> paths = {channel->files->path, channel->files->next->path};

  release(a);
  release(b);
  // Not yet: both are idle but kept.
  expire();
  EXPECT_EQ(tv.channels, channel);
  EXPECT_TRUE(timer_is_set(&tv.expiry_timer));

  // Only a's keep has passed.
  a->expiry = clock_ms() - 1;
  log_watch log;
  expire();
  EXPECT_EQ(tv.clients, b);
  EXPECT_EQ(tv.channels, channel) << "b still refers to it";
  EXPECT_TRUE(timer_is_set(&tv.expiry_timer));

  b->expiry = clock_ms() - 1;
  expire();
  EXPECT_EQ(tv.clients, nullptr);
  EXPECT_EQ(tv.channels, nullptr);
  // With no clients left, the expiry timer stays disarmed.
  EXPECT_FALSE(timer_is_set(&tv.expiry_timer));
  // Stopping the worker detaches its one tuner stream.
  EXPECT_EQ(streams.detached.size(), 1u);
  EXPECT_TRUE(has_line(log.take(), "stop Live channel 5.1 "));
  // The deleter runs so that both chain files are gone from disk before they are checked.
  EXPECT_EQ(file_deleter_run(), 0u);
  for (const std::string& p : paths) EXPECT_FALSE(exists(p)) << p;
}

} // namespace
