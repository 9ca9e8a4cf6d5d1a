/*
 * Runs the recording schedule: workers are kept in a list sorted by record end time, and live-TV
 * workers in a second list. scheduler_pass stops the workers whose end has come, waits while the
 * library is still loading, then decides each event in list order. It runs the live-TV space check
 * last and sets the timer for the earliest moment it found. Admission creates a worker, weighs
 * free disk space against what the other workers still reserve, checks the tuner streams and asks
 * the other engines. A worker that reaches state start is attached to a stream through the worker
 * hooks. Both the clock and the free-space query can be replaced, so tests can set time and space
 * themselves.
 */
#include "engine/scheduler.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/file.h"
#include "core/identity.h"
#include "core/list.h"
#include "core/log.h"
#include "engine/multistorage.h"
#include "library/library.h"
#include "library/recording_name.h"

namespace {

scheduler main_scheduler;
// When this is null, scheduler_free_space asks fs_free about the record path instead.
uint64_t (*free_space_query)(const char* path) = nullptr;
// It is stored and loaded atomically; when null, scheduler_now falls back to wall_time.
std::atomic<int64_t (*)()> engine_clock{nullptr};

// A pass that ends with next still at this value finds nothing to plan, and arm_timer then sets no
// timer.
constexpr int64_t never = INT64_MAX;

int64_t earlier(int64_t a, int64_t b) { return a < b ? a : b; }

// What a live worker reserves: its bytes until the next space check.
constexpr uint64_t live_reserve_bytes = uint64_t(scheduler_live_check_seconds) * worker_reserve_bytes_per_second;

// Workers in these three states reserve space as committed. checking_other_storage counts
// separately as pending, and the failed and other-storage states reserve nothing.
bool is_writing_state(worker_state state) {
  return state == worker_state::start || state == worker_state::data || state == worker_state::transition;
}

// Stop the workers whose end has come; returns the first remaining end.
int64_t stop_ended_workers(scheduler* s, int64_t now) {
  // Because the list is sorted by end time, the ended workers are all at the front. Each one is
  // finished and freed by recording_worker_stop.
  while (s->workers && s->workers->record_end_time <= now) {
    recording_worker* worker = list_pop_front(&s->workers);
    recording_worker_stop(worker);
  }
  // The front worker now has the earliest end of all, so this is the earliest moment at which a
  // worker must stop.
  return s->workers ? s->workers->record_end_time : never;
}

// Link a new worker after the last one that does not end later.
void link_worker(scheduler* s, recording_worker* worker) {
  // Keeping the front worker the one that ends earliest is what stop_ended_workers relies on.
  list_insert_sorted(&s->workers, worker, [](const recording_worker* listed, const recording_worker* added) {
    return listed->record_end_time > added->record_end_time ? 1 : 0;
  });
}

// Decide one event of the pass; returns false when the walk ends here.
bool pass_event(scheduler* s, recording_event* event, int64_t now, int64_t* next) {
  const char* name = event->name;
  // An event that has not begun makes its start a candidate for the timer and ends the walk, so
  // the events after it wait for a later pass.
  if (event->record_start_time > now) {
    log_message("Recording", "event %s in future", name);
    *next = earlier(*next, event->record_start_time);
    return false;
  }
  // An ended event is skipped without adding a wake-up time.
  if (event->record_end_time <= now) {
    log_message("Recording", "event %s already ended", name);
    return true;
  }
  // A worker with the same channel, programme and start time already covers this event. This also
  // holds for one that failed, so a failed admission is not retried before the event ends.
  if (recording_worker* worker = scheduler_worker_for_event(s, event)) {
    log_message("Recording", "event %s existing file state = %s", name, worker_state_name(worker->state));
    *next = earlier(*next, event->record_end_time);
    return true;
  }
  if (recording_worker* worker = scheduler_same_show_worker(s, event)) {
    log_message("Recording", "event %s same show worker state = %s", name, worker_state_name(worker->state));
    // While that worker is still deciding, the event is looked at again soon; once it has decided,
    // the next look is at the event's end.
    bool deciding = worker->state == worker_state::checking_other_storage || worker->state == worker_state::start;
    *next = earlier(*next, deciding ? now + scheduler_same_show_recheck_seconds : event->record_end_time);
    return true;
  }

  char path[recording_path_size];
  bool resuming = false;
  // The path is only computed here, without creating folders. An existing readable file means the
  // recording resumes, and that skips the duplicate check below.
  if (recording_file_path(path, path + sizeof path, &event->metadata, event->name, "mpg", false)) {
    if (open_file* existing = file_open_read(path)) {
      file_close(existing);
      log_message("Recording", "%s resuming interrupted recording", name);
      resuming = true;
    } else if (errno == file_error_not_regular) {
      // Not a file the worker could write: the next pass looks again.
      log_message("Recording", "refusing %s: not a regular file", static_cast<const char*>(path));
      return true;
    }
  }
  // A programme the library already holds is skipped unless the event asks for duplicates.
  if (!resuming && !event->record_duplicate && library_has_programme(event->programme_key)) {
    log_message("Recording", "%s same as previous recording", name);
    return true;
  }

  log_message("Recording", "event %s creating new worker", name);
  // A worker comes back even when admission failed, and it is linked all the same so the next pass
  // finds it. Null means the worker could not be allocated.
  if (recording_worker* worker = scheduler_admit(s, event, worker_state::checking_other_storage)) {
    link_worker(s, worker);
    *next = earlier(*next, event->record_end_time);
  }
  return true;
}

void arm_timer(scheduler* s, int64_t next, int64_t now) {
  if (next == never) {
    log_message("Recording", "no timer events planned");
    return;
  }
  // The log splits the wait into hours, minutes and seconds: 3725 s shows as "1h02m05s".
  uint32_t d = static_cast<uint32_t>(next - now);
  log_message("Recording", "next timer event in %uh%02um%02us", d / 3600, (d / 60) % 60, d % 60);
  timer_set(&s->event_timer, scheduler_timer_delay_ms(next, now), scheduler_pass, s);
}

// Admission by space and streams, for a worker checking other storage.
// Returns the state it goes on in.
worker_state admit_checking(scheduler* s, recording_worker* worker, const recording_event* event, int64_t now) {
  // Without a valid storage ID there is no space check, stream check or vote, and the worker
  // starts at once.
  if (!identity.storage_id_valid) return worker_state::start;
  if (now >= worker->record_end_time) return worker_state::failed;
  space_info space;
  space_info_fill(s, &space, now, worker->channel_key, worker);
  // The engines weigh each other by what each had free when it began asking,
  // the same figure all through the round, so their votes always agree.
  worker->offered_free = space_info_offer(&space);
  worker->offered_overlap = space.can_share_stream;
  // The worker needs 2,000,000 bytes for every second left: with 1800 s left that is 3,600,000,000
  // bytes. Free space must cover this plus what the writing workers have committed.
  uint64_t needed = recording_reserve_bytes(worker->record_end_time, now);
  if (space.free_space < recording_reserve_sum(needed, space.committed)) {
    log_event("Recording", "%s not recorded: not enough disk space", static_cast<const char*>(worker->name));
    return worker_state::failed;
  }
  // The stream check fails only when no existing stream can be shared and every stream slot is
  // taken.
  if (!space.can_share_stream && space.free_streams == 0) {
    log_event("Recording", "%s not recorded: no free tuner stream", static_cast<const char*>(worker->name));
    return worker_state::failed;
  }
  // The other engines on the LAN are asked; with none, the recording starts.
  if (multistorage_ask_all(s, worker, event, &space, s->discovery) == 0) return worker_state::start;
  return worker_state::checking_other_storage;
}

} // namespace

scheduler* scheduler_main() { return &main_scheduler; }

uint64_t scheduler_timer_delay_ms(int64_t next, int64_t now) {
  int64_t delay;
  // An overflow means the times lie very far apart: a far future gives the longest wait, a far
  // past gives 0. With next - now = 90 and a larger maximum, the result is 90000 ms.
  if (__builtin_sub_overflow(next, now, &delay)) return next > now ? scheduler_timer_max_s * 1000 : 0;
  if (delay <= 0) return 0;
  return static_cast<uint64_t>(delay < scheduler_timer_max_s ? delay : scheduler_timer_max_s) * 1000;
}

void scheduler_init(scheduler* s) {
  s->discovery = nullptr;
  s->events = nullptr;
  s->workers = nullptr;
  s->live_workers = nullptr;
  s->vote_first = false;
  timer_init(&s->event_timer);
}

void scheduler_clear(scheduler* s) {
  timer_cancel(&s->event_timer);
  while (recording_worker* worker = list_pop_front(&s->workers)) recording_worker_stop(worker);
  event_list_clear(&s->events);
}

int64_t scheduler_now() {
  int64_t (*clock)() = engine_clock.load();
  return clock ? clock() : wall_time();
}

void scheduler_set_clock(int64_t (*clock)()) { engine_clock.store(clock); }

uint64_t scheduler_free_space() {
  const char* path = identity.record_path;
  // An empty record path reports no free space, so open_file_for_data refuses to begin a file.
  if (!path[0]) return 0;
  return free_space_query ? free_space_query(path) : fs_free(path);
}

void scheduler_set_free_space_query(uint64_t (*query)(const char* path)) { free_space_query = query; }

void scheduler_after_download(scheduler* s) {
  const char* path = identity.record_path;
  if (!path[0]) {
    log_event("Recording", "RecordPath not specified");
    return;
  }
  if (!path_is_directory(path)) {
    log_event("Recording", "RecordPath '%s' not found", path);
    return;
  }
  // Gigabytes are counted here as 10^9 bytes.
  log_message("Recording", "disk space available = %lluGB", scheduler_free_space() / 1000000000);
  timer_cancel(&s->event_timer);
  scheduler_pass(s);
}

void scheduler_pass(void* argument) {
  auto* s = static_cast<scheduler*>(argument);
  // Every pass plans the next moment itself, whoever called it.
  timer_cancel(&s->event_timer);
  int64_t now = scheduler_now();
  char text[time_text_size];
  time_text(now, text);
  log_message("Recording", "current time = %s (correction of %llds)", static_cast<const char*>(text),
              wall_time_skew());

  int64_t next = stop_ended_workers(s, now);
  // The workers are stopped first, but no event is decided until the library scan is done. The
  // pass tries again after scheduler_library_wait_ms.
  if (library_scan_pending()) {
    log_message("Recording", "loading existing recorded files - event processing deferred");
    timer_set(&s->event_timer, scheduler_library_wait_ms, scheduler_pass, s);
    return;
  }
  for (recording_event* event = s->events; event; event = event->next)
    if (!pass_event(s, event, now, &next)) break;
  // The live check runs after the events, so the reservations of workers admitted in this pass
  // count against live TV.
  scheduler_live_space_check(s, now);
  arm_timer(s, next, now);
}

recording_worker* scheduler_worker_for_event(const scheduler* s, const recording_event* event) {
  for (recording_worker* w = s->workers; w; w = w->next)
    if (w->channel_key == event->channel_key && w->programme_key == event->programme_key &&
        w->start_time == event->start_time)
      return w;
  return nullptr;
}

recording_worker* scheduler_same_show_worker(const scheduler* s, const recording_event* event) {
  for (recording_worker* w = s->workers; w; w = w->next)
    if (w->programme_key == event->programme_key && w->start_time == event->start_time &&
        w->state != worker_state::failed)
      return w;
  return nullptr;
}

recording_worker* scheduler_worker_for_file(const scheduler* s, uint64_t file_id) {
  // A file_id of 0 means the worker has no file yet, so it must never match.
  if (file_id == 0) return nullptr;
  for (recording_worker* w = s->workers; w; w = w->next)
    if (w->file_id == file_id) return w;
  return nullptr;
}

recording_worker* scheduler_admit(scheduler* s, const recording_event* event, worker_state initial) {
  recording_worker* worker = recording_worker_create(event);
  if (!worker) return nullptr;
  // The failed worker is still returned, so the caller links it and the event is not tried again
  // in every pass.
  if (!identity.record_path[0]) {
    log_message("Recording", "event %s RecordPath not specified", static_cast<const char*>(event->name));
    recording_worker_fail(worker, worker_reason_dvr_failure);
    return worker;
  }
  worker->state = initial;
  // Any other initial state skips admission and is used as it stands.
  if (initial == worker_state::checking_other_storage)
    worker->state = admit_checking(s, worker, event, scheduler_now());
  if (worker->state == worker_state::start) scheduler_worker_start(s, worker);
  return worker;
}

void scheduler_take_up(scheduler* s, recording_worker* worker) {
  log_event("Recording", "%s taken up: the engine recording it no longer does", static_cast<const char*>(worker->name));
  // Whatever comes of it, a copy begun now lacks the programme's start.
  recording_worker_add_flags(worker, worker_flag_late_start);
  recording_event* event = event_list_find(s->events, worker->channel_key, worker->programme_key, worker->start_time);
  if (!event) {
    // no longer scheduled: nothing to take up
    worker->state = worker_state::failed;
    return;
  }
  worker->state = admit_checking(s, worker, event, scheduler_now());
  if (worker->state == worker_state::start) scheduler_worker_start(s, worker);
}

void scheduler_worker_start(scheduler*, recording_worker* worker) {
  worker->state = worker_state::start;
  const worker_hooks* hooks = worker_hooks_get();
  // The state is checked again after the call, because the hook receives the worker and can change
  // it. Only a worker still in start with no stream is failed.
  worker->stream = hooks->stream_attach ? hooks->stream_attach(hooks->context, worker, worker->channel_key) : nullptr;
  if (!worker->stream && worker->state == worker_state::start) {
    log_event("Recording", "%s not recorded: no free tuner stream", static_cast<const char*>(worker->name));
    worker->state = worker_state::failed;
  }
}

uint64_t space_info_offer(const space_info* space) {
  // The offer is free space less committed and pending space, and never below 0: 10 GB free, 3 GB
  // committed and 2 GB pending offer 5 GB.
  uint64_t used = recording_reserve_sum(space->committed, space->pending);
  return space->free_space > used ? space->free_space - used : 0;
}

void space_info_fill(const scheduler* s, space_info* out, int64_t now, uint64_t channel_key,
                     const recording_worker* except) {
  *out = space_info{};
  out->free_space = scheduler_free_space();
  for (const recording_worker* w = s->workers; w; w = w->next) {
    // The worker being admitted is left out, so its own reservation does not count against it.
    if (w == except) continue;
    bool checking = w->state == worker_state::checking_other_storage;
    if (!checking && !is_writing_state(w->state)) continue;
    uint64_t bytes = recording_worker_bytes_to_write(w, now);
    if (checking) out->pending = recording_reserve_sum(out->pending, bytes);
    else out->committed = recording_reserve_sum(out->committed, bytes);
    // This counts the workers on the scheduled list that have no tuner stream yet.
    if (!w->stream) out->workers_without_stream++;
  }
  for (const recording_worker* w = s->live_workers; w; w = w->next)
    if (is_writing_state(w->state)) out->live += live_reserve_bytes;
  const worker_hooks* hooks = worker_hooks_get();
  uint32_t streams = hooks->stream_count ? hooks->stream_count(hooks->context) : 0;
  out->can_share_stream = hooks->stream_can_share && hooks->stream_can_share(hooks->context, channel_key);
  // When the stream count has reached the configured maximum, free_streams stays 0.
  if (streams < identity.record_streams_max) out->free_streams = identity.record_streams_max - streams;
}

void scheduler_live_add(scheduler* s, recording_worker* worker) {
  // next is cleared first so that the appended worker ends the live list.
  worker->next = nullptr;
  list_append(&s->live_workers, worker);
}

void scheduler_live_remove(scheduler* s, recording_worker* worker) { list_remove(&s->live_workers, worker); }

void scheduler_live_space_check(scheduler* s, int64_t now) {
  if (!s->live_workers) return;
  space_info space;
  // Channel 0 and no excluded worker are passed: all the scheduled reservations count.
  space_info_fill(s, &space, now, 0);
  uint64_t needed = space.committed + space.pending;
  // Live workers are given space in list order. One that does not fit fails with "DVR Full" and
  // its share is taken back, so a later live worker can still fit.
  for (recording_worker* w = s->live_workers; w; w = w->next) {
    if (!is_writing_state(w->state)) continue;
    needed += live_reserve_bytes;
    if (space.free_space >= needed) continue;
    needed -= live_reserve_bytes;
    log_event("Recording", "%s stopped: disk space kept for scheduled recordings", static_cast<const char*>(w->name));
    recording_worker_fail(w, worker_reason_dvr_full);
  }
}
