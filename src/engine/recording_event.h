// Recording events: what the cloud record service asked this engine to record,
// one record per programme and channel, kept ordered by when recording begins.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/dict.h"
#include "core/guid.h"

// Bytes of an event's display name, terminator included.
constexpr size_t recording_event_name_size = 256;

// One event (tracked, package 254, type 5).
// An engine that asked this one about the event before it had a worker for it.
// An engine answered "vote-yours" or "not-recording" may be recording on the
// strength of it, so the worker made later is bound by the answer until
// `until_ms` where the order puts that engine first, or where this engine gave
// in after holding it back for long.
struct event_consent {
  guid storage_id;
  int64_t first_ms;           // its first question (clock_ms)
  int64_t until_ms;           // a consent binds until then (clock_ms); 0: none given
  uint64_t free_space;        // what it told
  bool overlap;
  bool gave_in;               // consented after holding it back: binds whatever the order
};
constexpr size_t event_consents_max = 8;

struct recording_event {
  recording_event* next;      // the event list
  dict metadata;              // the downloaded object as it came; owned
  char* name;                 // display name (package 254, type 6), at most 255 bytes
  int32_t priority;           // _Priority; higher is more important
  uint64_t programme_key;     // key_of_text of ProgramID
  const char* channel_number; // ChannelNumber, inside the metadata
  uint64_t channel_key;       // key_of_text of ChannelNumber
  int32_t channel_priority;   // _ChannelPriority; higher is more important
  int64_t start_time;         // StartTime: the programme's air time
  int64_t record_start_time;  // RecordStartTime: when recording begins
  int64_t record_end_time;    // RecordEndTime
  bool record_duplicate;      // _RecordDuplicate non-zero: record even if recorded before
  bool seen;                  // inserted or confirmed by the download in progress
  uint8_t consent_count;
  event_consent consents[event_consents_max];
};

// Build an event from one downloaded object, taking the dictionary's entries
// over (`metadata` is left empty either way). nullptr, silently, when
// ProgramID, Title or ChannelNumber is missing, a time is not positive,
// RecordStartTime is not before RecordEndTime, or memory is short.
recording_event* recording_event_create(dict* metadata);

// Bounds on the times of an event from outside, checked before they enter
// timers and space reservations: nothing before 2000, nothing more than ten
// years after now, and no recording longer than two days (the longest
// broadcasts, a telethon or a day of sport with padding, stay well inside).
constexpr int64_t recording_event_time_min = 946684800;           // 2000-01-01 00:00:00 UTC
constexpr int64_t recording_event_ahead_max = 10 * 366 * 86400;   // ten years, in seconds
constexpr int64_t recording_event_length_max = 2 * 86400;         // two days, in seconds

// What the times check found.
enum class event_times : uint8_t { sane = 0, before_2000, too_far_ahead, end_not_after_start, too_long };
// Check StartTime, RecordStartTime and RecordEndTime of a downloaded object
// against the bounds above for `now`. An object lacking one of them, or with
// one that is not positive, passes: recording_event_create drops it silently.
// Pure.
event_times recording_event_check_times(const dict* metadata, int64_t now);
// The words for a check result, for log lines ("" for sane).
const char* event_times_text(event_times result);
void recording_event_free(recording_event* event);

// Write the display name into `out` (recording_event_name_size bytes): Title,
// then " <EpisodeNumber>" or else " - <EpisodeTitle>" when Team2 is present too,
// then " YYYYMMDD" of OriginalAirdate when not 0, then " [YYYYMMDD-HHMM]" of
// `start_time` (UTC); cut at 255 bytes. Returns the length.
size_t recording_event_name(const dict* metadata, int64_t start_time, char* out);

// ---- the event list; world lock held ------------------------------------------

// Place the event by record start time, then priority and channel priority
// (both descending); it goes ahead of equals, and replaces (frees) an event of
// the same channel with the same record start time. Marks it seen.
void event_list_insert(recording_event** list, recording_event* event);
// Clear every seen mark (a download cycle begins).
void event_list_refresh_begin(recording_event* list);
// Remove ended events and, when `success`, unseen ones; then log the rest as
// "record %s on %s (%d %d)".
void event_list_refresh_end(recording_event** list, bool success, int64_t now);
// First event with these channel and programme keys and start time, or nullptr.
recording_event* event_list_find(recording_event* list, uint64_t channel_key, uint64_t programme_key,
                                 int64_t start_time);
// Free every event.
void event_list_clear(recording_event** list);
