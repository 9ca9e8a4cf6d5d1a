// Streaming endpoints: "/recorded/play" sends a recording by its file ID, with byte
// ranges, following a recording in progress until its scheduled end; "/recorded/live" for live TV.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"
#include "net/http_header.h"

struct webserver;
struct webserver_connection;
struct open_file;
struct file_send_job;

// Tracked-memory types (package 145).
namespace play_type {
constexpr uint8_t stream = 3;
constexpr uint8_t name = 4;
}

// Streaming connections get three times the usual send buffer, and the
// traffic class of video (IP type of service 0xA0).
constexpr uint32_t play_send_buffer = 393216;
constexpr uint8_t play_traffic_class = 160;
constexpr const char* play_content_type = "video/mpeg";
constexpr const char* play_error_limit = "809 Playback Connection Limit";
constexpr const char* play_error_dvr_failure = "808 DVR Failure";

// One "/recorded/play" request (tracked, package 145, type 3), in the play
// list from its creation until its transfer or its connection ends.
struct playback_stream {
  playback_stream* next;
  playback_stream* previous;
  webserver_connection* connection;  // nullptr once the connection has gone
  open_file* file;                   // nullptr until opened
  file_send_job* transfer;           // nullptr when not sending
  char* name;                        // the file name without folder and extension (package 145, type 4)
  int64_t record_end_time;           // RecordEndTime, seconds since 1970 (0: none)
  address peer;                      // the client, kept for the status report
  bool listed;
};

// ---- set-up (start-up, world lock held) --------------------------------------------------------

// Register "/recorded/live" and "/recorded/play" with the webserver, in that
// order. False when out of memory.
bool play_register(webserver* server);

// ---- the streams (world lock held) -------------------------------------------------------------

// Playback and live streams running now; their sum is held against
// PlaybackStreamsMax.
uint32_t playback_count();
uint32_t live_count();
// The playback streams in the order they started; walk on with `next`.
const playback_stream* playback_list();

// ---- shared by the streaming handlers (world lock held) -----------------------------------------

// Send a streaming error header; returns WEBSERVER_CLOSE for the handler.
int play_answer_error(webserver_connection* connection, const char* status, const http_range* range,
                      const char* error);
// A playback whose client has taken no bytes for this long gives its place to
// a new request once the limit is reached: a client that stopped reading (or
// never read) must not keep the others out for good.
constexpr uint64_t play_stall_limit_ms = 5000;
// A client that takes less than a tenth of its stream's bit rate over 10 s is
// as good as stalled: a few bytes a second must not keep a place, a tuner and
// open files.
constexpr uint32_t play_min_rate_share = 10;
constexpr uint64_t play_slow_window_ms = 10000;
// Hold the transfer to that minimum rate for a stream of `bit_rate` bits per
// second (0: unknown, no minimum).
void play_watch_rate(file_send_job* transfer, uint32_t bit_rate);

// True when a new playback or live stream may start: below PlaybackStreamsMax,
// or at it once the stream of either kind stalled longest has been ended, when
// one has been stalled play_stall_limit_ms or more ("closing stalled playback
// %s" is logged; its place is free at once).
bool play_place_free();
// "play error - connection limit reached" and the 503 with its error text.
int play_answer_limit(webserver_connection* connection);
// Streams own their connection: no deadline, a large send buffer, video traffic class.
void play_prepare_connection(webserver_connection* connection);

// ---- pure pieces, for the handlers and for tests ---------------------------------------------

// How a play request is answered.
enum class play_answer : uint8_t {
  whole,        // 200 OK
  partial,      // 206 Partial Content
  bad_range,    // 416: the Range header cannot be used
  beyond_end,   // 416: the range starts at or after the end of the file as it is
};

struct play_plan {
  play_answer answer;
  bool growing;          // the recording is still running: the file grows
  uint64_t first;        // where sending starts
  int64_t count;         // bytes to send and Content-Length; -1: until the recording ends, no length
  http_range range;      // Content-Range of a partial or 416 answer
  uint32_t duration;     // X-Content-Duration (0: not sent)
  uint32_t bit_rate;     // X-Content-BitsPerSecond (0: not sent)
};

// Decide the answer for a file of `length` bytes (> 0) recorded from
// `record_start` to `record_end` (seconds; 0 when absent) at wall time `now`,
// with the connection's Range flags (webserver_flag) and values.
play_plan play_plan_make(uint64_t length, int64_t record_start, int64_t record_end, int64_t now, uint8_t flags,
                         uint64_t range_start, uint64_t range_end);

// The more-data answer for a recording whose scheduled end is
// `remaining_seconds` away: milliseconds until the next question, or -1 when
// the transfer must end now.
int64_t play_more_delay(int64_t remaining_seconds);

// The stream name of a recording's path: the file name without its folder and
// without the text from its last '.', cut to fit `size` (terminator included).
void play_stream_name(const char* path, char* out, size_t size);

// The streaming success header: status, Server, Connection, Content-Type,
// Content-Length when `length` ≥ 0, Content-Range when `range` is given,
// X-Content-Duration and X-Content-BitsPerSecond when not 0, Accept-Ranges,
// Date and the DLNA transfer mode. False when out of memory.
bool play_write_success_header(buffer* out, const char* status, int64_t length, const http_range* range,
                               uint32_t duration, uint32_t bit_rate);
// The streaming error header (no body): Content-Length 0, Content-Range when
// `range` is given, and X-Quillvane-Error when `error` is not nullptr.
bool play_write_error_header(buffer* out, const char* status, const http_range* range, const char* error);
