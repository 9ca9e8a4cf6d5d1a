// The scheduler: holds the recording events and the running workers, decides at
// each pass what to start, stop, skip or wait for, and arms one timer for the
// next moment something is due. Also the admission test for a new recording.
#pragma once
#include <cstdint>

#include "core/timer.h"
#include "engine/recording_event.h"
#include "engine/recording_worker.h"

struct discover_client;

// What admission and other engines weigh a new recording by.
struct space_info {
  uint64_t free_space;            // bytes free to unprivileged users in the record path
  uint64_t committed;             // still to be written by workers in start, data, transition
  uint64_t pending;               // still to be written by workers checking other storage
  uint32_t free_streams;          // RecordStreamsMax minus the tuner streams, not below 0
  uint32_t workers_without_stream;
  bool can_share_stream;          // a stream of the asked channel can take a second recording
  uint64_t live;                  // live TV's writing workers, each until its next space check
};

// All state of the scheduler. One lives in the daemon (scheduler_main); tests
// make their own.
struct scheduler {
  recording_event* events;    // ordered by record start time
  recording_worker* workers;  // ordered by record end time
  // Live TV's workers, oldest first, linked by `next`: held by their live
  // channels, counted only in the space accounting.
  recording_worker* live_workers;
  timer event_timer;          // runs the next pass
  // The other engines are found here (nullptr: none are asked).
  const discover_client* discovery;
  // Vote and answer as engines of the first protocol do (a live vote, no
  // memory of the round, no watch): MultistorageVote=first, for running
  // beside this version in tests.
  bool vote_first;
};

// Seconds between passes while a worker of the same show is still deciding,
// and the wait while the library is still loading.
constexpr int64_t scheduler_same_show_recheck_seconds = 2;
constexpr uint64_t scheduler_library_wait_ms = 5000;

// ---- world lock held for everything below ------------------------------------

// The daemon's scheduler (zeroed, with its timer cleared, by scheduler_init).
scheduler* scheduler_main();
// Clear a scheduler (nothing armed, no events, no workers).
void scheduler_init(scheduler* s);
// Stop every worker, free every event, cancel the timer. For tests.
void scheduler_clear(scheduler* s);

// The hook the event download calls at the end of each cycle, successful or
// not: the record path is checked, the free space logged, and a pass run.
void scheduler_after_download(scheduler* s);
// One scheduling pass (also the event timer's callback, with the scheduler).
void scheduler_pass(void* s);

// The longest the event timer is armed for: a pass a day later that finds
// nothing due just arms it again, and no time, however far, can wrap the
// milliseconds into a timer that fires at once.
constexpr int64_t scheduler_timer_max_s = 86400;
// Milliseconds from `now` to `next` (seconds since 1970) for the event timer:
// 0 when next is not after now, at most scheduler_timer_max_s seconds. Pure.
uint64_t scheduler_timer_delay_ms(int64_t next, int64_t now);

// The first worker of the same channel, programme and start time as the event
// (any state), or nullptr.
recording_worker* scheduler_worker_for_event(const scheduler* s, const recording_event* event);
// The first worker of the same programme and start time, on any channel, that
// has not failed, or nullptr.
recording_worker* scheduler_same_show_worker(const scheduler* s, const recording_event* event);
// The worker writing the file with this file ID, or nullptr.
recording_worker* scheduler_worker_for_file(const scheduler* s, uint64_t file_id);

// Create a worker for the event in `initial` state and admit it: record path,
// space, tuner stream. The worker is returned in whatever state it reached (not
// linked anywhere); nullptr when out of memory.
recording_worker* scheduler_admit(scheduler* s, const recording_event* event, worker_state initial);

// Now in seconds since 1970 as the engine reads it: wall_time, the system time
// corrected by the cloud service's clock. Tests may replace the clock
// (nullptr: wall_time again). Any thread.
int64_t scheduler_now();
void scheduler_set_clock(int64_t (*clock)());

// Free bytes in the active record path for unprivileged users (0 when it
// cannot be queried). Tests may replace the query (nullptr: the file system's).
uint64_t scheduler_free_space();
void scheduler_set_free_space_query(uint64_t (*query)(const char* path));

// A worker that may record now: state start and a tuner stream of its channel,
// or state failed when none can be had.
void scheduler_worker_start(scheduler* s, recording_worker* worker);
// The engine a worker left its programme to no longer records it: the worker
// asks the other engines again, as at its admission, and records the rest of
// the programme when none does (state checking-other-storage, start or failed).
void scheduler_take_up(scheduler* s, recording_worker* worker);

// Fill `out` for `now` and the channel asked about.
void space_info_fill(const scheduler* s, space_info* out, int64_t now, uint64_t channel_key,
                     const recording_worker* except = nullptr);
// Free space less committed and pending bytes, 0 when that is not positive:
// what the engine tells the others it has free.
uint64_t space_info_offer(const space_info* space);

// ---- live TV's workers -----------------------------------------------------------
// A live viewer has no end the engine knows, so a live worker reserves room
// only up to its next space check, and it yields when the disk runs short:
// scheduled recordings keep the room they were admitted with.
constexpr int64_t scheduler_live_check_seconds = 60;

// A live worker joins (or leaves, before it is stopped) the accounting.
void scheduler_live_add(scheduler* s, recording_worker* worker);
void scheduler_live_remove(scheduler* s, recording_worker* worker);
// Fail each live worker, oldest kept first, for which the free space does not
// hold what the scheduled workers still have to write plus the live workers'
// reservations: "%s stopped: disk space kept for scheduled recordings" goes
// into the event log and the reason is "810 DVR Full". Run after each pass, when
// a live file starts and by the live timer every scheduler_live_check_seconds.
void scheduler_live_space_check(scheduler* s, int64_t now);
