#include "web/hls_live.h"

#include <cstring>

#include "core/buffer.h"
#include "core/clock.h"
#include "core/key.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "core/timer.h"
#include "library/segment_index.h"
#include "live/live_channel.h"
#include "live/live_client.h"
#include "net/http_parser.h"
#include "net/url.h"
#include "web/hls.h"
#include "web/live_stream.h"
#include "web/play.h"
#include "web/webserver.h"

namespace {

constexpr const char* category = log_category::playback;
constexpr size_t channel_size = 16;      // channel text, at most 15 characters
constexpr size_t client_text_size = 128; // ClientID and SessionID, at most 127 characters
// The newest files a playlist looks at: far more than a window's worth.
constexpr size_t files_max = 8;
// Without a ClientID of its own, a viewer is known by its address and this.
constexpr const char* default_client_id = "hls";

// A first playlist request waiting for the channel's first segment (tracked,
// package 145, type 8).
struct live_wait {
  webserver_connection* connection;
  timer poll;
  uint64_t deadline;   // clock_ms
  uint64_t client_key;
  char uri[];          // the viewer's segment URI
};

dlist<hls_viewer> viewers;

void purge() {
  uint64_t now = clock_ms();
  hls_viewer* viewer = viewers.first;
  while (viewer) {
    hls_viewer* next = viewer->next;
    if (now >= viewer->expiry) {
      dlist_unlink(&viewers, viewer);
      tracked_free(viewer);
    }
    viewer = next;
  }
}

hls_viewer* viewer_find(uint64_t client_key) {
  for (hls_viewer* viewer = viewers.first; viewer; viewer = viewer->next)
    if (viewer->client_key == client_key) return viewer;
  return nullptr;
}

// The viewer asked for its playlist: it stays for another keep. False when out of memory.
bool viewer_touch(uint64_t client_key, const address& peer, const char* channel) {
  hls_viewer* viewer = viewer_find(client_key);
  if (!viewer) {
    viewer = tracked_new<hls_viewer>(pkg::streaming, hls_type::viewer);
    if (!viewer) return false;
    viewer->client_key = client_key;
    dlist_append(&viewers, viewer);
  }
  viewer->peer = peer;
  text_format(viewer->name, viewer->name + sizeof viewer->name, "Live channel %s", channel);
  viewer->expiry = clock_ms() + hls_live_keep_ms;
  return true;
}

// The viewer's live client, taken up for the channel and left idle for its
// segments to take up in turn; nullptr when the channel cannot be had. A
// viewer new to the channel (or to this session) counts its offsets from the
// start of the channel's buffer, since its window reaches back before it came.
live_client* take_up(uint64_t client_key, uint64_t session_key, const char* channel) {
  live_tv* tv = live_main();
  uint64_t channel_key = key_of_text(channel);
  live_client* client = live_client_find(tv, client_key);
  if (client && client->expiry == live_client_in_use) {
    // a segment of the viewer is on its way: the client stays as it is
    return client->channel && client->channel->channel_key == channel_key ? client : nullptr;
  }
  bool fresh = !client || !client->channel || client->channel->channel_key != channel_key ||
               client->session_key != session_key;
  client = live_client_find_create(tv, client_key, session_key, channel);
  if (!client) return nullptr;
  if (fresh) client->base = 0;
  live_client_release(client);
  return client;
}

// The channel's newest files as the client sees them.
size_t gather(const live_client* client, hls_live_file* files) {
  size_t count = 0;
  int64_t skipped = 0;  // stream bytes of the files before this one
  for (const live_channel_file* f = client->channel->files; f; f = f->next) {
    if (const segment_index* index = segment_table_find(segment_table_main(), key_of_text(f->path))) {
      if (count == files_max) {
        memmove(files, files + 1, (files_max - 1) * sizeof *files);
        count--;
      }
      files[count++] = hls_live_file{index, skipped - client->base, f->first_segment};
    }
    skipped += int64_t(f->size);
  }
  return count;
}

// Answer the playlist when it lists a segment, or anyway when `last`; false
// when it is to wait. The connection is answered (and to be closed) when true.
bool try_answer(webserver_connection* connection, live_client* client, const char* uri,
                bool last) {
  hls_live_file files[files_max];
  size_t count = client && client->channel ? gather(client, files) : 0;
  buffer* body = buffer_create();
  uint32_t segments = 0;
  if (!body || !hls_live_write_playlist(body, files, count, uri, &segments)) {
    buffer_free(body);
    webserver_send_error(connection, "503 Service Unavailable");
    return true;
  }
  if (segments == 0) {
    bool failed = !client || !client->channel || !live_channel_writing(client->channel);
    if (!failed && !last) {
      buffer_free(body);
      return false;
    }
    if (failed || !client->channel->files) {
      const char* error = client ? live_client_error_text(client) : nullptr;
      buffer_free(body);
      play_answer_error(connection, "503 Service Unavailable", nullptr, error ? error : play_error_dvr_failure);
      return true;
    }
  }
  buffer_rewind(body);
  if (webserver_send_header(connection, "200 OK", hls_content_type, int64_t(buffer_length(body)), 0))
    webserver_send(connection, body);
  buffer_free(body);
  return true;
}

void poll(void* argument) {
  auto* wait = static_cast<live_wait*>(argument);
  live_client* client = live_client_find(live_main(), wait->client_key);
  // waiting keeps the viewer and its client as asking again would
  if (client && client->expiry != live_client_in_use) live_client_release(client);
  if (hls_viewer* viewer = viewer_find(wait->client_key)) viewer->expiry = clock_ms() + hls_live_keep_ms;
  if (try_answer(wait->connection, client, wait->uri, clock_ms() >= wait->deadline)) {
    webserver_close(wait->connection);  // the release handler frees the wait
    return;
  }
  timer_set(&wait->poll, hls_live_poll_ms, poll, wait);
}

void wait_release(void*, webserver_connection*, void* slot) {
  auto* wait = static_cast<live_wait*>(slot);
  if (!wait) return;
  timer_cancel(&wait->poll);
  tracked_free(wait);
}

int playlist_request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer* query,
                     void** slot) {
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD) {
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  char channel[channel_size];
  if (!query || !http_query_get(query, "Channel", channel, sizeof channel) || !channel[0]) {
    log_message(category, "hls error - no channel specified");
    return play_answer_error(connection, "400 Bad Request", nullptr, nullptr);
  }
  // HEAD asks only what the answer would look like: it starts no channel and takes no place.
  if (method == HTTP_METHOD_HEAD) {
    webserver_send_header(connection, "200 OK", hls_content_type, -1, 0);
    return WEBSERVER_CLOSE;
  }
  char client_id[client_text_size];
  char session_id[client_text_size];
  if (!http_query_get(query, "ClientID", client_id, sizeof client_id) || !client_id[0])
    text_format(client_id, client_id + sizeof client_id, "%s", default_client_id);
  bool has_session = http_query_get(query, "SessionID", session_id, sizeof session_id);
  address peer;
  webserver_peer_address(connection, &peer);
  uint64_t client_key = live_stream_client_key(peer, client_id);
  uint64_t session_key = has_session ? key_of_text(session_id) : 0;

  purge();
  if (!viewer_find(client_key) && !play_place_free()) return play_answer_limit(connection);
  live_client* client = take_up(client_key, session_key, channel);
  if (!client || !viewer_touch(client_key, peer, channel)) {
    log_message(category, "Live channel %s failed to start", static_cast<const char*>(channel));
    return play_answer_error(connection, "404 Not Found", nullptr, nullptr);
  }
  // The segments are the viewer's own live stream, asked by byte range; the
  // ".ts" ending tells players that judge a segment by its URL what it is.
  char uri[64 + 3 * (channel_size + 2 * client_text_size)];
  bool fits = has_session ? text_format_url(uri, uri + sizeof uri, "/recorded/live?Channel=%s&ClientID=%s&SessionID=%s&format=.ts",
                                            channel, client_id, session_id)
                          : text_format_url(uri, uri + sizeof uri, "/recorded/live?Channel=%s&ClientID=%s&format=.ts", channel,
                                            client_id);
  if (!fits) return play_answer_error(connection, "400 Bad Request", nullptr, nullptr);
  if (try_answer(connection, client, uri, false)) return WEBSERVER_CLOSE;

  size_t length = strlen(uri);
  auto* wait = static_cast<live_wait*>(tracked_alloc(sizeof(live_wait) + length + 1, pkg::streaming, hls_type::live_wait));
  if (!wait) {
    webserver_send_error(connection, "503 Service Unavailable");
    return WEBSERVER_CLOSE;
  }
  wait->connection = connection;
  timer_init(&wait->poll);
  wait->deadline = clock_ms() + hls_live_wait_ms;
  wait->client_key = client_key;
  memcpy(wait->uri, uri, length + 1);
  *slot = wait;
  timer_set(&wait->poll, hls_live_poll_ms, poll, wait);
  return WEBSERVER_DETACH;
}

} // namespace

bool hls_live_register(webserver* server) {
  return webserver_register(server, "/recorded/live.m3u8", playlist_request, nullptr, nullptr, wait_release, nullptr);
}

void hls_live_clear() {
  while (hls_viewer* viewer = viewers.first) {
    dlist_unlink(&viewers, viewer);
    tracked_free(viewer);
  }
}

bool hls_live_holds_place(uint64_t client_key) {
  purge();
  return viewer_find(client_key) != nullptr;
}

uint32_t hls_live_idle_count() {
  purge();
  uint32_t idle = 0;
  for (const hls_viewer* viewer = viewers.first; viewer; viewer = viewer->next) {
    bool streaming = false;
    for (const live_stream* stream = live_list(); stream && !streaming; stream = stream->next)
      streaming = stream->client_key == viewer->client_key;
    if (!streaming) idle++;
  }
  return idle;
}

const hls_viewer* hls_live_viewers() {
  purge();
  return viewers.first;
}

// ---- the playlist ------------------------------------------------------------------------------

bool hls_live_write_playlist(buffer* out, const hls_live_file* files, size_t count, const char* uri,
                             uint32_t* segments) {
  *segments = 0;
  // From the newest segment back until the window is full, or the viewer's offsets begin.
  size_t first_file = count;
  uint32_t first_segment = 0;
  int64_t total = 0;
  uint32_t target = hls_target_floor;
  for (size_t i = count; i-- > 0 && total < hls_live_window_ms;) {
    const segment_index* index = files[i].index;
    bool reaches_back = true;
    for (uint32_t n = segment_count(index); n-- > 0 && total < hls_live_window_ms;) {
      if (files[i].first + int64_t(index->points[n].offset) < 0) {
        reaches_back = false;
        break;
      }
      first_file = i;
      first_segment = n;
      int64_t ms = segment_duration_ms(index, n);
      total += ms;
      if ((ms + 500) / 1000 > int64_t(target)) target = uint32_t((ms + 500) / 1000);
    }
    if (!reaches_back) break;
  }
  uint64_t sequence = first_file < count ? files[first_file].sequence + first_segment : 0;
  bool ok = buffer_printf(out, "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:%u\n", target) &&
            buffer_printf(out, "#EXT-X-MEDIA-SEQUENCE:%llu\n#EXT-X-INDEPENDENT-SEGMENTS\n", sequence);
  for (size_t i = first_file; ok && i < count; i++) {
    const segment_index* index = files[i].index;
    uint32_t n = segment_count(index);
    for (uint32_t s = i == first_file ? first_segment : 0; ok && s < n; s++) {
      int64_t ms = segment_duration_ms(index, s);
      uint64_t offset = index->points[s].offset;
      ok = buffer_printf(out, "#EXTINF:%u.%03u,\n#EXT-X-BYTERANGE:%llu@%llu\n%s\n", uint32_t(ms / 1000),
                         uint32_t(ms % 1000), segment_end(index, s) - offset, uint64_t(files[i].first + int64_t(offset)),
                         uri);
      ++*segments;
    }
  }
  return ok;
}
