#include "web/play.h"

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/dict.h"
#include "core/file.h"
#include "core/file_sender.h"
#include "core/identity.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "engine/scheduler.h"
#include "library/library.h"
#include "net/tcp_connection.h"
#include "net/url.h"
#include "web/http_server.h"
#include "web/hls_live.h"
#include "web/live_stream.h"
#include "web/webserver.h"

namespace {

constexpr const char* category = log_category::playback;
constexpr size_t name_size = 256;

dlist<playback_stream> play_list;
uint32_t play_count = 0;

// ---- the playback stream's life -------------------------------------------------------------

void stream_free(playback_stream* stream) {
  file_close(stream->file);
  tracked_free(stream->name);
  tracked_free(stream);
}

// The transfer ended or the connection went: whichever comes last frees.
void stream_end(playback_stream* stream) {
  if (stream->listed) {
    dlist_unlink(&play_list, stream);
    stream->listed = false;
    play_count--;
  }
  if (stream->transfer) {
    // its done function comes back here
    file_send_cancel(stream->transfer);
  } else if (stream->connection) {
    // the release handler comes back here
    webserver_close(stream->connection);
  } else {
    stream_free(stream);
  }
}

int64_t stream_more(void* argument) {
  auto* stream = static_cast<playback_stream*>(argument);
  int64_t delay = play_more_delay(stream->record_end_time - wall_time());
  if (delay >= 0) return delay;
  file_send_cancel(stream->transfer);
  return 0;
}

void stream_done(void* argument, file_send_result, uint64_t) {
  auto* stream = static_cast<playback_stream*>(argument);
  stream->transfer = nullptr;
  stream_end(stream);
}

void play_release(void*, webserver_connection*, void* state) {
  auto* stream = static_cast<playback_stream*>(state);
  if (!stream) return;
  stream->connection = nullptr;
  stream_end(stream);
}

playback_stream* stream_create(webserver_connection* connection, const char* path) {
  auto* stream = tracked_new<playback_stream>(pkg::streaming, play_type::stream);
  if (!stream) return nullptr;
  char name[name_size];
  play_stream_name(path, name, sizeof name);
  stream->name = tracked_strdup(name, pkg::streaming, play_type::name);
  if (!stream->name) {
    tracked_free(stream);
    return nullptr;
  }
  stream->connection = connection;
  webserver_peer_address(connection, &stream->peer);
  dlist_append(&play_list, stream);
  stream->listed = true;
  play_count++;
  return stream;
}

// ---- "/recorded/play" -----------------------------------------------------------------------

int play_request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer* query, void** state) {
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD) {
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  uint64_t file_id = 0;
  if (!query || !http_query_get_u64(query, "id", &file_id, 16)) {
    log_message(category, "play error - no file id specified");
    return play_answer_error(connection, "400 Bad Request", nullptr, nullptr);
  }
  // A recording being written plays by its worker's metadata, which holds the
  // scheduled end it grows towards, even before the index has seen the file.
  library_entry* entry = library_find(file_id);
  const recording_worker* worker = scheduler_worker_for_file(scheduler_main(), file_id);
  const char* path = entry ? entry->path : worker ? worker->path : nullptr;
  const dict* metadata = worker ? &worker->metadata : entry ? &entry->metadata : nullptr;
  if (!path || !metadata) {
    log_message(category, "play error - unknown file id %016llx", file_id);
    return play_answer_error(connection, "404 Not Found", nullptr, nullptr);
  }
  if (!play_place_free()) return play_answer_limit(connection);

  playback_stream* stream = stream_create(connection, path);
  if (!stream) return WEBSERVER_CLOSE;
  *state = stream;
  play_prepare_connection(connection);

  stream->file = file_open_read(path);
  if (!stream->file) {
    log_message(category, "play error - failed to open file %s", static_cast<const char*>(stream->name));
    return play_answer_error(connection, "404 Not Found", nullptr, nullptr);
  }
  uint64_t length = file_seek_end(stream->file) ? file_tell(stream->file, 0) : 0;
  if (length == 0) {
    int error = errno;
    log_message(category, "play error - failed to determine length of file %s (%d)",
                static_cast<const char*>(stream->name), error);
    return play_answer_error(connection, "500 Internal Server Error", nullptr, nullptr);
  }

  int64_t start = dict_get_int(metadata, "RecordStartTime", 0);
  stream->record_end_time = dict_get_int(metadata, "RecordEndTime", 0);
  play_plan plan = play_plan_make(length, start, stream->record_end_time, wall_time(), connection->flags,
                                  connection->range_start, connection->range_end);
  switch (plan.answer) {
  case play_answer::bad_range:
    log_message(category, "play error - invalid content range request");
    return play_answer_error(connection, "416 Requested Range Not Satisfiable", &plan.range, nullptr);
  case play_answer::beyond_end:
    log_message(category, "play error - invalid content range for file %s (%llu/%llu)",
                static_cast<const char*>(stream->name), connection->range_start, length);
    return play_answer_error(connection, "416 Requested Range Not Satisfiable", &plan.range, nullptr);
  case play_answer::whole:
  case play_answer::partial:
    break;
  }

  bool partial = plan.answer == play_answer::partial;
  buffer* header = buffer_create();
  bool written = header && file_seek(stream->file, plan.first) &&
                 play_write_success_header(header, partial ? "206 Partial Content" : "200 OK", plan.count,
                                           partial ? &plan.range : nullptr, plan.duration, plan.bit_rate);
  if (written) buffer_rewind(header);
  if (!written || method == HTTP_METHOD_HEAD) {
    if (written) webserver_send(connection, header);
    buffer_free(header);
    return WEBSERVER_CLOSE;
  }
  // The sender sends the header itself, in one segment with the first bytes
  // of the file (or alone at once when a growing file has none yet).
  stream->transfer = file_send(stream->file, &tcp_connection_file_sink, connection->socket, plan.count, stream_more,
                               stream_done, stream, header);
  buffer_free(header);
  if (!stream->transfer) return WEBSERVER_CLOSE;
  play_watch_rate(stream->transfer, plan.bit_rate);
  log_message(category, "Streaming: %s to %V starting at %uMB", static_cast<const char*>(stream->name),
              &stream->peer, static_cast<uint32_t>(plan.first / 1000000));
  return WEBSERVER_DETACH;
}

} // namespace

// ---- responses --------------------------------------------------------------------------

int play_answer_error(webserver_connection* connection, const char* status, const http_range* range,
                      const char* error) {
  buffer* header = buffer_create();
  if (header) {
    if (play_write_error_header(header, status, range, error)) webserver_send(connection, header);
    buffer_free(header);
  }
  return WEBSERVER_CLOSE;
}

namespace {
bool limit_reached() {
  return playback_count() + live_count() + hls_live_idle_count() >= identity.playback_streams_max;
}
} // namespace

void play_watch_rate(file_send_job* transfer, uint32_t bit_rate) {
  file_send_set_min_rate(transfer, uint64_t(bit_rate) / 8 / play_min_rate_share, play_slow_window_ms);
}

bool play_place_free() {
  if (!limit_reached()) return true;
  // A client that stopped reading (or never read) must not keep the others out.
  uint64_t play_ms, live_ms;
  playback_stream* play = stream_most_stalled(play_list.first, &play_ms);
  live_stream* live = live_stream_most_stalled(&live_ms);
  if (play_ms < play_stall_limit_ms && live_ms < play_stall_limit_ms) return false;
  if (live_ms > play_ms) {
    log_message(category, "closing stalled playback %s", static_cast<const char*>(live->name));
    live_stream_close(live);
  } else {
    log_message(category, "closing stalled playback %s", static_cast<const char*>(play->name));
    stream_end(play);
  }
  return !limit_reached();
}

int play_answer_limit(webserver_connection* connection) {
  log_message(category, "play error - connection limit reached");
  return play_answer_error(connection, "503 Service Unavailable", nullptr, play_error_limit);
}

void play_prepare_connection(webserver_connection* connection) {
  webserver_clear_deadline(connection);
  tcp_connection_set_send_buffer(connection->socket, play_send_buffer);
  tcp_connection_set_traffic_class(connection->socket, play_traffic_class);
}

// ---- set-up and the lists ----------------------------------------------------------------------

bool play_register(webserver* server) {
  return webserver_register(server, "/recorded/live", live_stream_request, nullptr, nullptr, live_stream_release, nullptr) &&
         webserver_register(server, "/recorded/play", play_request, nullptr, nullptr, play_release, nullptr);
}

uint32_t playback_count() { return play_count; }

const playback_stream* playback_list() { return play_list.first; }

// ---- pure pieces ---------------------------------------------------------------------------------

namespace {

// A usable range of a file of `length` bytes as it is on disk now: the part
// that exists, with the length as its total.
play_plan plan_of_file(play_plan plan, uint64_t length, uint64_t range_start, uint64_t range_end) {
  plan.range.total = length;
  if (range_start >= length) {
    plan.answer = play_answer::beyond_end;
    return plan;
  }
  plan.answer = play_answer::partial;
  plan.first = range_start;
  plan.range.first = range_start;
  plan.range.last = range_end < length - 1 ? range_end : length - 1;
  plan.range.satisfied = true;  // "0-0" is the first byte, not an unsatisfied range
  plan.count = int64_t(plan.range.last + 1 - plan.first);
  return plan;
}

} // namespace

play_plan play_plan_make(uint64_t length, int64_t record_start, int64_t record_end, int64_t now, uint8_t flags,
                         uint64_t range_start, uint64_t range_end) {
  play_plan plan{};
  int64_t full = record_end - record_start;
  int64_t elapsed = record_end > now ? now - record_start : full;
  plan.growing = elapsed < full;
  plan.duration = full > 0 ? (full > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(full)) : 0;
  uint64_t bits = length * 8;
  if (elapsed > 0) plan.bit_rate = uint32_t(bits / uint64_t(elapsed));
  else if (full > 0) plan.bit_rate = uint32_t(bits / uint64_t(full));

  if (!(flags & webserver_flag::range)) {
    plan.answer = play_answer::whole;
    plan.first = 0;
    plan.count = plan.growing ? -1 : int64_t(length);
    return plan;
  }
  bool unusable = flags & webserver_flag::range_unusable;
  // "bytes=5-0" passes the header check (an end of 0 stands for none there)
  // but asks for a range that ends before it starts.
  bool inverted = range_end == 0 && range_start > 0;
  if (plan.growing) {
    if (unusable || inverted) {
      plan.answer = play_answer::bad_range;
      return plan;  // Content-Range: bytes */*
    }
    // A range is answered with the file as it is now, its length the total.
    // Players built on ffmpeg take the total as the size they read up to
    // (and read "/*" as a size of 0), and find a seek's target by reading on
    // until the data or that size ends: an answer that followed the growing
    // file would hold such a seek for as long as the recording runs. A
    // request without a range still follows the recording to its end.
    return plan_of_file(plan, length, range_start, range_end);
  }
  if (unusable || inverted) {
    plan.range.total = length;
    plan.answer = play_answer::bad_range;
    return plan;  // Content-Range: bytes */<length>
  }
  return plan_of_file(plan, length, range_start, range_end);
}

int64_t play_more_delay(int64_t remaining_seconds) {
  if (remaining_seconds >= 60) return remaining_seconds * 1000 - 30000;  // ask again 30 s before the end
  if (remaining_seconds >= 2) return remaining_seconds * 1000 - 1000;
  if (remaining_seconds == 1) return 100;
  return -1;
}

void play_stream_name(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* dot = strrchr(name, '.');
  size_t n = dot ? size_t(dot - name) : strlen(name);
  if (n > size - 1) n = size - 1;
  memcpy(out, name, n);
  out[n] = 0;
}

bool play_write_success_header(buffer* out, const char* status, int64_t length, const http_range* range,
                               uint32_t duration, uint32_t bit_rate) {
  bool ok = buffer_printf(out, "HTTP/1.1 %s\r\n", status) &&
            buffer_printf(out, "Server: %s\r\n", webserver_server_name) &&
            buffer_printf(out, "Connection: close\r\n") &&
            buffer_printf(out, "Content-Type: %s\r\n", play_content_type);
  if (ok && length >= 0) ok = buffer_printf(out, "Content-Length: %llu\r\n", static_cast<uint64_t>(length));
  if (ok && range) ok = http_write_content_range(out, range);
  if (ok && duration > 0) ok = buffer_printf(out, "X-Content-Duration: %u\r\n", duration);
  if (ok && bit_rate != 0) ok = buffer_printf(out, "X-Content-BitsPerSecond: %u\r\n", bit_rate);
  return ok && buffer_printf(out, "Accept-Ranges: bytes\r\n") && http_write_date(out) &&
         buffer_printf(out, "transferMode.dlna.org: Streaming\r\n") && buffer_printf(out, "\r\n");
}

bool play_write_error_header(buffer* out, const char* status, const http_range* range, const char* error) {
  bool ok = buffer_printf(out, "HTTP/1.1 %s\r\n", status) &&
            buffer_printf(out, "Server: %s\r\n", webserver_server_name) &&
            buffer_printf(out, "Connection: close\r\n") && buffer_printf(out, "Content-Length: 0\r\n");
  if (ok && range) ok = http_write_content_range(out, range);
  ok = ok && buffer_printf(out, "Accept-Ranges: bytes\r\n") && http_write_date(out);
  if (ok && error) ok = buffer_printf(out, "X-Quillvane-Error: %s\r\n", error);
  return ok && buffer_printf(out, "\r\n");
}
