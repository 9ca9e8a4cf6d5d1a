// Tuner streams: one channel's transport stream pulled over HTTP from a tuner
// chosen by the lineups, fed to one recording worker (two when recordings of
// the channel overlap), with failover to the next tuner, reconnection and a
// minimum data rate.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/timer.h"

struct lineup_list;
struct recording_type;
struct recording_worker;
struct webclient;
struct webclient_request;

// Tracked-memory types (package 254).
namespace tuner_stream_memory {
constexpr uint8_t stream = 8;
constexpr uint8_t error_text = 28;
}

// Bytes per receive of a stream connection.
constexpr uint32_t tuner_stream_read_size = 131072;
// A tuner's error is a code and a few words ("807 No Tuner Available"); a
// longer text is cut to this many bytes before it is kept, logged or given to
// the workers as their failure reason.
constexpr size_t tuner_stream_error_max = 127;

enum class tuner_stream_state : uint8_t {
  connecting = 0,   // no data yet on any connection
  streaming = 1,
  reconnecting = 2, // data had flowed before
  given_up = 3,     // every tuner was tried without data ever flowing
};

// The timings of every stream, in one place. The defaults are the engine's;
// tests may shorten them to keep their runs brief.
struct tuner_stream_settings {
  uint32_t rate_first_ms = 12000;       // first rate check after a request
  uint32_t rate_interval_ms = 5000;     // later rate checks
  uint32_t rate_min_bytes = 40000;      // bytes each interval must bring
  uint32_t next_try_ms = 1000;          // to the next tuner, or back to the first
  uint32_t give_up_ms = 60000;          // after a full walk without a connection ...
  uint32_t give_up_spread_ms = 30000;   // ... ± half of this, uniformly
};

struct tuner_streams;

// One stream (package 254, type 8).
struct tuner_stream {
  tuner_stream* next;              // the stream list; new streams go first
  recording_worker* first;         // the worker that made the stream
  recording_worker* second;        // a worker that joined for the same channel, or nullptr
  int32_t references;              // 1 per worker, +1 during each data delivery
  tuner_stream_state state;
  uint32_t device_id;              // tuner of the current or last attempt; 0: start over
  uint32_t lock_key;
  uint64_t channel_key;            // key_of_text of the channel number
  timer step_timer;                // request step, rate check
  webclient* client;
  webclient_request* request;
  char* tuner_error;               // last error text a tuner reported (type 28), or nullptr
  bool error_taken;                // the current request's answer had its error header read
  const recording_type* file_type; // passed to the workers with the data
  uint64_t offset;                 // bytes the current connection delivered
  uint32_t bytes_since_check;
  tuner_streams* owner;
};

// All streams. The daemon has one (tuner_streams_main); tests make their own.
struct tuner_streams {
  tuner_stream* first;
  uint32_t saved_lock_key;          // lock key of the last stream freed, 0: none
  lineup_list* lineups;
  tuner_stream_settings settings;
};

// ---- world lock held for everything below ------------------------------------

tuner_streams* tuner_streams_main();
// Clear the record (default settings) and take the lineups to walk.
void tuner_streams_init(tuner_streams* streams, lineup_list* lineups);
// Install the streams as the workers' stream hooks (attach, detach, count,
// sharing, device id).
void tuner_streams_install(tuner_streams* streams);

// Attach a worker entering state start: it joins a stream of the channel that
// has no second worker yet ("overlapping recordings %s %s"), or a new stream
// is made if fewer than RecordStreamsMax exist ("record limit reached"
// otherwise). nullptr when none can be had.
tuner_stream* tuner_stream_attach(tuner_streams* streams, recording_worker* worker, uint64_t channel_key);
// Drop a worker; the stream is freed with its last worker (its lock key kept
// for the next stream). A worker the stream does not hold is ignored.
void tuner_stream_detach(tuner_stream* stream, recording_worker* worker);
// The number of streams, and whether one of the channel can take a second worker.
uint32_t tuner_stream_count(const tuner_streams* streams);
bool tuner_stream_can_share(const tuner_streams* streams, uint64_t channel_key);

// The lock key's query value ("0x%08x") added to a stream URL: "?lockkey=..."
// or "&lockkey=..." when the URL has a query. False when it did not fit.
struct url;
bool tuner_stream_add_lock_key(url* target, uint32_t lock_key);
