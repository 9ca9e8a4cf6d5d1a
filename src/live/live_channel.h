// Live channels: one channel recorded for live viewers into a chain of files in
// the "Live TV" folder, one file per programme, old files deleted an hour after they end.
#pragma once
#include <cstdint>

#include "live/live_tv.h"

struct recording_worker;
struct cloud_live_guide;
struct dict;

// One file of a channel's chain (tracked, package 254, type 27).
struct live_channel_file {
  live_channel_file* next;
  char* path;      // full path (package 254, type 27)
  int64_t start;   // wall time when the file was started
  int64_t end;     // wall time when it ended; 0 while current
  int64_t expiry;  // when it may be deleted once it is no longer current
  uint64_t size;   // bytes, fixed when it ended; 0 while current
  uint64_t first_segment;  // the HLS media sequence number of its first segment
};

// One channel being watched (tracked, package 254, type 26).
struct live_channel {
  live_channel* next;
  live_channel_file* files;         // oldest first; the last is the current file
  recording_worker* worker;         // held only here, never in the scheduler's list
  cloud_live_guide* guide_request;  // in progress, or nullptr
  uint64_t channel_key;             // key_of_text of the channel text
  int64_t programme_end;            // when the current file is to end; live_never once the move is set
  int64_t guide_time;               // when to ask for guide data; live_never when no more is wanted
  live_tv* tv;                      // the owner
};

// "Not at all" for programme ends, guide times and the timer's next moment.
constexpr int64_t live_never = INT64_MAX;
// A file is kept this long after the end of its programme.
constexpr int64_t live_file_keep_seconds = 3600;
// A programme end from the guide is taken at most this far ahead: a file of a
// forgotten viewer must not grow for days on the cloud's word.
constexpr int64_t live_programme_max_seconds = 6 * 3600;

// ---- world lock held for everything below ------------------------------------

// The channel with this key, or nullptr.
live_channel* live_channel_find(live_tv* tv, uint64_t channel_key);
// Make the channel of `channel_text` and start its first file: on success it
// is at the front of the channel list and the live timer runs at once. nullptr
// when out of memory or the file could not be started (nothing is kept).
live_channel* live_channel_create(live_tv* tv, const char* channel_text);
// Drop the channel unless a live client still refers to it: out of the list,
// its guide request cancelled, its worker stopped and every file's path handed
// to the file deleter; the records are freed.
void live_channel_release(live_channel* channel);
// Begin the next file of the channel (the first one too): a worker is made or
// moved on to it. False when something could not be had; the file record is
// then not kept.
bool live_channel_start_file(live_channel* channel, const char* channel_text);
// The channel's byte stream up to now: every file but the last by its size,
// plus what the worker has written of the current one.
uint64_t live_channel_live_edge(const live_channel* channel);

// True while the channel's worker may still add to its current file (it is
// starting, writing or moving on, not failed).
bool live_channel_writing(const live_channel* channel);

// The live timer's callback (argument: the live_tv): moves at programme ends,
// guide requests, deletion of expired files.
void live_timer_run(void* tv);
// The worker's transition callback (argument: the channel): the finished
// file's size and end are fixed and the next file begins, or the worker fails.
void live_channel_move_on(void* channel, recording_worker* worker, uint64_t position);
// The answer of a live guide request (argument: the channel; nullptr: failed).
void live_channel_guide_result(void* channel, dict* programme);

// The guessed end of a programme begun at `now`: the largest multiple of 1800 s
// not above now + 2700, the half-hour boundary more than 15 and at most 45
// minutes ahead. Pure.
int64_t live_programme_end(int64_t now);
