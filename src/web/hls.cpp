#include "web/hls.h"

#include <cstring>

#include "core/buffer.h"
#include "core/clock.h"
#include "core/dict.h"
#include "core/dispatcher.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "engine/recording_worker.h"
#include "engine/scheduler.h"
#include "library/library.h"
#include "library/segment_index.h"
#include "net/http_parser.h"
#include "net/url.h"
#include "web/webserver.h"

namespace {

constexpr const char* category = log_category::playback;

// A playlist request waiting for its recording's scan (tracked, package 145, type 6).
struct hls_request {
  hls_request* next;
  hls_request* previous;
  webserver_connection* connection;
  uint64_t file_id;
  uint32_t method;
  bool listed;
};

// A scan handed to a worker (package 145, type 7); the path is its own copy.
struct hls_scan {
  segment_index* index;
  bool ended;
  char path[];
};

// All state of the playlists.
struct hls_state {
  dlist<hls_request> waiting;
};

hls_state state;

void answer(webserver_connection* connection, uint32_t method, segment_index* index) {
  if (index->failed) {
    webserver_send_error(connection, "404 Not Found");
    return;
  }
  // a playlist once served as growing stays EVENT for whoever reloads it
  if (!index->complete) index->grew = true;
  webserver_send_document(connection, method, hls_content_type,
                          [](void* i, buffer* body) {
                            auto* x = static_cast<const segment_index*>(i);
                            return hls_write_playlist(body, x, x->file_id);
                          },
                          index);
}

// On the main thread once the worker's scan has ended: answer everyone who waited for it.
void scan_done(void* argument) {
  auto* scan = static_cast<hls_scan*>(argument);
  segment_index* index = scan->index;
  segment_table_done(segment_table_main(), index);
  if (index->failed) log_message(category, "hls error - no video random-access point in %s", scan->path);
  tracked_free(scan);
  hls_request* request = state.waiting.first;
  while (request) {
    hls_request* next = request->next;
    if (request->file_id == index->file_id) {
      dlist_unlink(&state.waiting, request);
      request->listed = false;
      answer(request->connection, request->method, index);
      webserver_close(request->connection);  // the release handler frees the request
    }
    request = next;
  }
}

bool scan_work(void* argument) {
  auto* scan = static_cast<hls_scan*>(argument);
  segment_index_scan(scan->index, scan->path, scan->ended);
  return true;
}

void request_release(void*, webserver_connection*, void* slot) {
  auto* request = static_cast<hls_request*>(slot);
  if (!request) return;
  if (request->listed) dlist_unlink(&state.waiting, request);
  tracked_free(request);
}

// Hand the index to a worker for a scan. False when no worker would take it.
bool scan_start(segment_index* index, const char* path, bool ended) {
  size_t length = strlen(path);
  auto* scan = static_cast<hls_scan*>(tracked_alloc(sizeof(hls_scan) + length + 1, pkg::streaming, hls_type::scan));
  if (!scan) return false;
  scan->index = index;
  scan->ended = ended;
  memcpy(scan->path, path, length + 1);
  index->busy = true;
  if (worker_run(scan_work, scan_done, scan_done, scan)) return true;
  index->busy = false;
  tracked_free(scan);
  return false;
}

int hls_playlist_request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer* query,
                         void** slot) {
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD) {
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  uint64_t file_id = 0;
  if (!query || !http_query_get_u64(query, "id", &file_id, 16)) {
    log_message(category, "hls error - no file id specified");
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  // As for playing: a recording being written is known by its worker before the index sees it.
  library_entry* entry = library_find(file_id);
  const recording_worker* worker = scheduler_worker_for_file(scheduler_main(), file_id);
  const char* path = entry ? entry->path : worker ? worker->path : nullptr;
  const dict* metadata = worker ? &worker->metadata : entry ? &entry->metadata : nullptr;
  if (!path || !metadata) {
    log_message(category, "hls error - unknown file id %016llx", file_id);
    webserver_send_error(connection, "404 Not Found");
    return WEBSERVER_CLOSE;
  }
  int64_t start = dict_get_int(metadata, "RecordStartTime", 0);
  // growing while its scheduled end lies ahead, as the play path follows it
  bool ended = !(dict_get_int(metadata, "RecordEndTime", 0) > wall_time());

  segment_index* index = segment_table_get(segment_table_main(), file_id);
  if (!index) {
    webserver_send_error(connection, "503 Service Unavailable");
    return WEBSERVER_CLOSE;
  }
  if (!index->busy && !index->writing && index->record_start != start) {
    segment_index_reset(index);  // another recording now has this path
    index->record_start = start;
  }
  // a recording's writer keeps its index up to date as it writes
  if (!index->busy && (index->writing || index->complete || (index->failed && ended))) {
    answer(connection, method, index);
    return WEBSERVER_CLOSE;
  }
  auto* request = tracked_new<hls_request>(pkg::streaming, hls_type::request);
  if (!request || (!index->busy && !scan_start(index, path, ended))) {
    tracked_free(request);
    webserver_send_error(connection, "503 Service Unavailable");
    return WEBSERVER_CLOSE;
  }
  request->connection = connection;
  request->file_id = file_id;
  request->method = method;
  request->listed = true;
  dlist_append(&state.waiting, request);
  *slot = request;
  return WEBSERVER_DETACH;
}

} // namespace

bool hls_register(webserver* server) {
  segment_table_init(segment_table_main(), hls_indexes_max, hls_points_max);
  return webserver_register(server, "/recorded/hls", hls_playlist_request, nullptr, nullptr, request_release,
                            nullptr);
}

segment_table* hls_table() { return segment_table_main(); }

// ---- the playlist ------------------------------------------------------------------------------

uint32_t hls_target_duration(const segment_index* index) {
  uint32_t target = hls_target_floor;
  uint32_t n = segment_count(index);
  for (uint32_t i = 0; i < n; i++) {
    int64_t rounded = (segment_duration_ms(index, i) + 500) / 1000;
    if (rounded > int64_t(target)) target = uint32_t(rounded);
  }
  return target;
}

bool hls_write_playlist(buffer* out, const segment_index* index, uint64_t file_id) {
  uint32_t n = segment_count(index);
  char uri[64];
  text_format(uri, uri + sizeof uri, "play?id=%016llx&format=.mpg", file_id);
  // every segment is about 100 bytes of text: room for all at once, the end
  // where it was (the reservation raises it)
  size_t after = buffer_end(out) > buffer_cursor(out) ? size_t(buffer_end(out) - buffer_cursor(out)) : 0;
  if (!buffer_reserve(out, 256 + size_t(n) * 100)) return false;
  buffer_set_end(out, buffer_cursor(out) + after);
  // Byte ranges need version 4. Every segment carries its own PAT and PMT
  // (it starts with them, or they follow within a tenth of a second), so
  // there is no initialization section: hls.js does not take one for
  // transport streams in byte ranges.
  bool ok = buffer_printf(out, "#EXTM3U\n#EXT-X-VERSION:4\n") &&
            buffer_printf(out, "#EXT-X-TARGETDURATION:%u\n", hls_target_duration(index)) &&
            // a playlist once served as growing only gains its end tag: its type never changes
            buffer_printf(out, "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:%s\n",
                          index->complete && !index->grew ? "VOD" : "EVENT") &&
            buffer_printf(out, "#EXT-X-INDEPENDENT-SEGMENTS\n");
  for (uint32_t i = 0; ok && i < n; i++) {
    int64_t ms = segment_duration_ms(index, i);
    uint64_t first = index->points[i].offset;
    ok = buffer_printf(out, "#EXTINF:%u.%03u,\n#EXT-X-BYTERANGE:%llu@%llu\n%s\n", uint32_t(ms / 1000),
                       uint32_t(ms % 1000), segment_end(index, i) - first, first, static_cast<const char*>(uri));
  }
  if (ok && index->complete) ok = buffer_printf(out, "#EXT-X-ENDLIST\n");
  return ok;
}
