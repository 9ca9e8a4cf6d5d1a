// Recording worker: one recording in progress. It takes transport-stream bytes
// from a tuner stream and turns them into a recording file: the 64-packet
// metadata header, then whole 188-byte packets, finished with its outcome flags.
#pragma once
#include <cstdint>

#include "core/buffer.h"
#include "core/dict.h"
#include "core/guid.h"

struct recording_event;   // engine/recording_event.h
struct recording_type;    // library/recording_file.h
struct wasync_file;       // core/wasync.h
struct tuner_stream;      // the tuner stream feeding a worker (opaque here)
struct multistorage_query; // a question to another engine (opaque here)
struct segment_index;     // library/segment_index.h

// States; the numbers are what the log lines and peers see.
enum class worker_state : uint8_t {
  checking_other_storage = 0,
  start = 1,
  data = 2,
  transition = 3,
  failed = 4,
  other_storage_existing = 5,
  other_storage_data = 6,
};

// Outcome bits, printed as "0x%04x".
constexpr uint32_t worker_flag_interrupted = 0x0004; // the stream broke off after data and was retried
constexpr uint32_t worker_flag_resumed = 0x0008;     // resumed in an existing file
constexpr uint32_t worker_flag_late_start = 0x0010;  // file begun more than 60 s after the record start
constexpr uint32_t worker_flag_early_end = 0x0020;   // file finished more than 60 s before the record end
constexpr uint32_t worker_flag_write_error = 0x0040; // a write was refused
// Begun while an engine on the LAN could not be asked (it never answered):
// it may hold a copy too.
constexpr uint32_t worker_flag_unconfirmed = 0x0080;

// Reasons a worker fails with; live TV hands them to its viewers.
inline constexpr const char* worker_reason_unknown_channel = "801 Unknown Channel";
inline constexpr const char* worker_reason_dvr_failure = "808 DVR Failure";
inline constexpr const char* worker_reason_dvr_full = "810 DVR Full";

// Called when the next data arrives after recording_worker_set_transition:
// the old file is finished and the worker is in state transition. The callback
// reinitialises the worker (state start) to go on in a new file, or fails it.
using worker_transition_function = void (*)(void* argument, struct recording_worker* worker, uint64_t position);

// One recording (tracked, package 254, type 7, zero-filled).
struct recording_worker {
  recording_worker* next;         // worker list of the scheduler
  tuner_stream* stream;           // feeding this worker, or nullptr
  dict metadata;                  // the event's metadata without '_' members, plus the outcome
  wasync_file* file;              // open writer, or nullptr
  char* name;                     // the event's name (package 254, type 9)
  const recording_type* type;     // nullptr before the first data
  worker_state state;
  uint32_t flags;
  uint64_t programme_key;
  uint64_t channel_key;
  uint64_t file_id;               // key_of_text of the file's path; 0 until a file is opened
  int64_t start_time;
  int64_t record_start_time;
  int64_t record_end_time;
  char* reason;                   // failure text (package 254, type 9), or nullptr
  multistorage_query* queries;    // this round's questions to the other engines, answered or not
  multistorage_query* watch;      // in state other-storage-data: asks the engine recording it now and then
  uint64_t offered_free;          // free space less commitments at the admission, as told to the other engines
  bool offered_overlap;           // could share a tuner stream at the admission, as told
  guid distrusted;                // an engine that said it records this but showed no file: not asked again
  worker_transition_function transition;
  void* transition_argument;
  char* path;                     // full path of the file once opened (package 254, type 9)
  segment_index* index;           // where a new file's video can be entered, kept as it is written; or nullptr
  // The start of a packet whose end has not come yet: the file only ever gets
  // whole packets, so a reader or a crash never sees half of one.
  uint8_t carry[188];
  uint8_t carry_length;
};

// The engine's bytes-per-second reserve for a recording still to be written.
constexpr uint64_t worker_reserve_bytes_per_second = 2000000;
// Bytes reserved for recording from `now` until `end`: the reserve for every
// second left, 0 when none is. Saturates at UINT64_MAX instead of wrapping,
// whatever the times, so a far end time can only make a space test refuse.
inline uint64_t recording_reserve_bytes(int64_t end, int64_t now) {
  int64_t left;
  if (__builtin_sub_overflow(end, now, &left)) return end > now ? UINT64_MAX : 0;
  if (left <= 0) return 0;
  uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(left), worker_reserve_bytes_per_second, &bytes)) return UINT64_MAX;
  return bytes;
}
// a + b, or UINT64_MAX when that does not fit: sums of reservations.
inline uint64_t recording_reserve_sum(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
// A new file is not begun with this many free bytes or fewer.
constexpr uint64_t worker_free_space_min = 1048575;
// Seconds a start may be late or an end early before it counts.
constexpr int64_t worker_late_early_seconds = 60;

// ---- world lock held for everything below ------------------------------------

// A new zero-filled worker in state checking-other-storage, filled from the
// event; nullptr when out of memory.
recording_worker* recording_worker_create(const recording_event* event);
// Drop the old name and metadata and copy the event's: metadata without '_'
// members, keys, times and name. False when something could not be copied.
bool recording_worker_fill(recording_worker* worker, const recording_event* event);
// For a worker moving on to a new file (live TV): state start, no file type,
// no flags, no file ID, then fill. False as for fill.
bool recording_worker_reinit(recording_worker* worker, const recording_event* event);

// One buffer of the stream. `offset` counts the bytes the stream delivered on
// this connection before the buffer (0 for its first byte). The buffer's bytes
// are consumed: its storage may be taken over by the disk writer.
void recording_worker_data(recording_worker* worker, const recording_type* type, uint64_t offset, buffer* data);
// A new connection of the stream is about to deliver: a writing worker goes back
// to start so the file is realigned to a whole packet first.
void recording_worker_restart(recording_worker* worker);
void recording_worker_add_flags(recording_worker* worker, uint32_t bits);
// Call `function` with the next data (see worker_transition_function).
void recording_worker_set_transition(recording_worker* worker, worker_transition_function function,
                                     void* argument);
// State failed with a copy of `reason`, detached from its stream. An open file
// stays open until the worker is stopped.
void recording_worker_fail(recording_worker* worker, const char* reason);
// Give the recording up because its file is being deleted: state failed
// without a reason, detached from its stream, the writer closed without a
// final header. The worker stays where it is until it is stopped.
void recording_worker_abandon(recording_worker* worker);
// Finish the open file: RecordEndTime, the outcome, the header rewritten, the
// writer closed. Nothing without a file.
void recording_worker_finish_file(recording_worker* worker);
// The end of a worker: "stop %s (result = 0x%04x)", the file finished, and the
// worker freed (its queries withdrawn, detached from its stream).
void recording_worker_stop(recording_worker* worker);
// Free a worker without finishing anything (it must not be in a list).
void recording_worker_free(recording_worker* worker);

// The state's name as logged; "unknown" for a number above 6.
const char* worker_state_name(worker_state state);
// The writer's position rounded down to a whole packet; 0 without a file.
uint64_t recording_worker_recorded_size(const recording_worker* worker);
// The writer's position (0 without a file or once the writer failed).
uint64_t recording_worker_position(const recording_worker* worker);
// Bytes still to be written at `now`: (end - now) x 2,000,000 in the states
// checking-other-storage to transition, otherwise 0.
uint64_t recording_worker_bytes_to_write(const recording_worker* worker, int64_t now);

// ---- where the worker meets tuner streams ----------------------------------------
// The tuner stream code installs these at start-up; until then no stream can be
// had and admission fails at the stream step. Tests install streams of their own.

struct worker_hooks {
  // Attach the worker to a stream of its channel; the stream or nullptr.
  tuner_stream* (*stream_attach)(void* context, recording_worker* worker, uint64_t channel_key);
  // Drop the worker from its stream (which is freed with its last worker).
  void (*stream_detach)(void* context, tuner_stream* stream, recording_worker* worker);
  // The number of tuner streams, and whether one for `channel_key` can take a
  // second recording (space information).
  uint32_t (*stream_count)(void* context);
  bool (*stream_can_share)(void* context, uint64_t channel_key);
  // The device id of the tuner a stream is pulling from (0: none yet).
  uint32_t (*stream_device_id)(void* context, const tuner_stream* stream);
  void* context;
};

// Install the hooks (copied); nullptr restores "no streams, no queries".
void worker_hooks_set(const worker_hooks* hooks);
const worker_hooks* worker_hooks_get();
