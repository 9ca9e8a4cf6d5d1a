#include "web/live_stream.h"

#include "net/tcp_connection.h"

#include <cstring>

#include "core/file.h"
#include "core/file_sender.h"
#include "core/key.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "live/live_channel.h"
#include "live/live_client.h"
#include "net/url.h"
#include "web/http_server.h"
#include "web/hls_live.h"
#include "web/play.h"
#include "web/webserver.h"

namespace {

constexpr const char* category = "Playback";
constexpr size_t channel_size = 16;      // channel text, at most 15 characters
constexpr size_t client_text_size = 128; // ClientID and SessionID, at most 127 characters
constexpr size_t name_size = 32;         // "Live channel " and the channel

dlist<live_stream> stream_list;
uint32_t stream_count = 0;

void stream_free(live_stream* stream) {
  file_close(stream->file);
  tracked_free(stream->name);
  tracked_free(stream);
}

// The end of a stream, from every road: whichever of the transfer and the
// connection goes last frees it. The live client is released at once, so the
// same viewer can come back on a new connection.
void stream_end(live_stream* stream) {
  timer_cancel(&stream->retry_timer);
  if (stream->listed) {
    dlist_unlink(&stream_list, stream);
    stream->listed = false;
    stream_count--;
  }
  if (stream->client) {
    live_client_release(stream->client);
    stream->client = nullptr;
  }
  if (stream->transfer) {
    file_send_cancel(stream->transfer);  // its done function comes back here
  } else if (stream->connection) {
    webserver_connection* connection = stream->connection;
    stream->connection = nullptr;
    webserver_close(connection);  // the release handler finds the state and frees it
  } else {
    stream_free(stream);
  }
}

// The current file may still grow while it is the channel's newest and its
// worker is writing; otherwise the transfer ends and the next file is taken.
int64_t stream_more(void* argument) {
  auto* stream = static_cast<live_stream*>(argument);
  if (stream->client && live_client_at_newest(stream->client) && live_channel_writing(stream->client->channel)) {
    // A file just begun has no bit rate yet; the minimum pace follows it.
    uint32_t bit_rate = live_client_bit_rate(stream->client);
    if (bit_rate != stream->bit_rate) {
      stream->bit_rate = bit_rate;
      play_watch_rate(stream->transfer, bit_rate);
    }
    return live_stream_poll_ms;
  }
  file_send_cancel(stream->transfer);
  return 0;
}

void stream_done(void* argument, file_send_result result, uint64_t sent);

bool stream_send(live_stream* stream) {
  stream->transfer = file_send(stream->file, &tcp_connection_file_sink, stream->connection->socket, stream->remaining,
                               stream_more, stream_done, stream);
  if (stream->transfer) play_watch_rate(stream->transfer, stream->bit_rate);
  return stream->transfer != nullptr;
}

// Go on after a transfer that ended before its count: the next bytes of the
// client, in the same file or the next one.
void stream_continue(live_stream* stream) {
  uint32_t bit_rate = 0;
  int64_t at = live_client_get_file(stream->client, stream->offset, &stream->file, &bit_rate);
  stream->bit_rate = bit_rate;
  if (at == live_get_not_ready) {
    timer_set(&stream->retry_timer, live_stream_retry_ms, [](void* s) { stream_continue(static_cast<live_stream*>(s)); },
              stream);
    return;
  }
  if (at == stream->offset && stream_send(stream)) return;
  stream_end(stream);
}

void stream_done(void* argument, file_send_result result, uint64_t sent) {
  auto* stream = static_cast<live_stream*>(argument);
  stream->transfer = nullptr;
  if (stream->listed && stream->connection && stream->client && result != file_send_result::error) {
    int64_t asked = stream->remaining;
    stream->offset += int64_t(sent);
    if (asked >= 0) stream->remaining -= int64_t(sent);
    if (asked < 0 || uint64_t(asked) != sent) {
      stream_continue(stream);
      return;
    }
  }
  stream_end(stream);
}

// The first answer: the header from where the client's data begins, then the
// transfer. Returns what the request handler returns (WEBSERVER_CLOSE after an
// error header, WEBSERVER_DETACH while the stream goes on).
int stream_start(live_stream* stream) {
  webserver_connection* connection = stream->connection;
  uint8_t flags = connection->flags;
  if (flags & webserver_flag::range_unusable) {
    log_message(category, "play error - invalid content range request");
    http_range unknown{};
    return play_answer_error(connection, "416 Requested Range Not Satisfiable", &unknown, nullptr);
  }
  bool ranged = flags & webserver_flag::range;
  bool open = connection->range_end >= webserver_range_to_end;
  // "bytes=0-" is where a new viewer starts anyway, and players built on
  // ffmpeg send it with every first request: answered as a 200 without a
  // length, it reads as a stream of unknown size, which is what live TV is.
  if (ranged && connection->range_start == 0 && open) ranged = false;
  uint64_t wanted = ranged ? connection->range_start : 0;
  int64_t offset = wanted > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(wanted);
  uint32_t bit_rate = 0;
  int64_t at = live_client_get_file(stream->client, offset, &stream->file, &bit_rate);
  stream->bit_rate = bit_rate;
  if (at == live_get_not_ready) {
    timer_set(&stream->retry_timer, live_stream_retry_ms, [](void* s) {
      auto* stream = static_cast<live_stream*>(s);
      if (stream_start(stream) == WEBSERVER_CLOSE) stream_end(stream);
    }, stream);
    return WEBSERVER_DETACH;
  }
  if (at < 0) {
    const char* error = live_client_error_text(stream->client);
    if (!error) error = play_error_dvr_failure;
    log_message(category, "%s failed to start: %s", static_cast<const char*>(stream->name), error);
    return play_answer_error(connection, "503 Service Unavailable", nullptr, error);
  }

  stream->offset = at;
  stream->remaining = file_send_unbounded;
  http_range range{uint64_t(at), connection->range_end, 0, true};
  if (ranged) {
    // An open end counts no bytes; a closed one that the data has passed by
    // (the client's bytes begin after it) is not satisfiable.
    if (open) {
      // The live stream has no end; ffmpeg reads a "/*" total as a size of 0
      // and so reads nothing, so an open range states the largest total.
      range.last = webserver_range_to_end;
      range.total = webserver_range_to_end + 1;
    } else if (connection->range_end < uint64_t(at)) {
      log_message(category, "play error - invalid content range request");
      http_range unknown{};
      return play_answer_error(connection, "416 Requested Range Not Satisfiable", &unknown, nullptr);
    } else {
      stream->remaining = int64_t(connection->range_end + 1 - uint64_t(at));
    }
  }
  buffer* header = buffer_create();
  bool sent = header &&
              play_write_success_header(header, ranged ? "206 Partial Content" : "200 OK", stream->remaining,
                                        ranged ? &range : nullptr, 0, bit_rate) &&
              webserver_send(connection, header);
  buffer_free(header);
  if (!sent) return WEBSERVER_CLOSE;
  if (stream->method == HTTP_METHOD_HEAD) {
    log_message(category, "%s http head request", static_cast<const char*>(stream->name));
    return WEBSERVER_CLOSE;
  }
  if (!stream_send(stream)) return WEBSERVER_CLOSE;
  log_message(category, "Streaming: %s to %V starting at %uMB", static_cast<const char*>(stream->name), &stream->peer,
              static_cast<uint32_t>(ranged ? uint64_t(at) / 1000000 : 0));
  return WEBSERVER_DETACH;
}

// HEAD asks only what the answer would look like: it starts no channel (a
// tuner would be held for a request that takes no bytes), takes no place and
// leaves the viewer's own stream alone.
int stream_head(webserver_connection* connection, const char* channel) {
  char name[name_size];
  text_format(name, name + sizeof name, "Live channel %s", channel);
  buffer* header = buffer_create();
  bool sent = header && play_write_success_header(header, "200 OK", file_send_unbounded, nullptr, 0, 0) &&
              webserver_send(connection, header);
  buffer_free(header);
  if (sent) log_message(category, "%s http head request", static_cast<const char*>(name));
  return WEBSERVER_CLOSE;
}

live_stream* stream_create(webserver_connection* connection, const char* channel, uint64_t client_key,
                           uint32_t method) {
  auto* stream = tracked_new<live_stream>(pkg::streaming, play_type::stream);
  if (!stream) return nullptr;
  char name[name_size];
  text_format(name, name + sizeof name, "Live channel %s", channel);
  stream->name = tracked_strdup(name, pkg::streaming, play_type::name);
  if (!stream->name) {
    tracked_free(stream);
    return nullptr;
  }
  timer_init(&stream->retry_timer);
  stream->connection = connection;
  stream->client_key = client_key;
  stream->method = method;
  stream->remaining = file_send_unbounded;
  webserver_peer_address(connection, &stream->peer);
  dlist_append(&stream_list, stream);
  stream->listed = true;
  stream_count++;
  return stream;
}

} // namespace

uint64_t live_stream_client_key(const address& peer, const char* client_id) {
  uint8_t bytes[16];
  for (int i = 0; i < 8; i++) {
    bytes[i] = uint8_t(peer.high >> (56 - 8 * i));
    bytes[8 + i] = uint8_t(peer.low >> (56 - 8 * i));
  }
  uint64_t key = key_update(key_start, bytes, sizeof bytes);
  if (client_id) key = key_update(key, client_id, strlen(client_id));
  return key;
}

int live_stream_request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer* query,
                        void** state) {
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD) {
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  char channel[channel_size];
  if (!query || !http_query_get(query, "Channel", channel, sizeof channel)) {
    log_message(category, "live error - no channel specified");
    return play_answer_error(connection, "400 Bad Request", nullptr, nullptr);
  }
  if (method == HTTP_METHOD_HEAD) return stream_head(connection, channel);

  char client_id[client_text_size];
  char session_id[client_text_size];
  bool has_client = http_query_get(query, "ClientID", client_id, sizeof client_id);
  bool has_session = http_query_get(query, "SessionID", session_id, sizeof session_id);
  address peer;
  webserver_peer_address(connection, &peer);
  uint64_t client_key = live_stream_client_key(peer, has_client ? client_id : nullptr);
  uint64_t session_key = has_session ? key_of_text(session_id) : 0;
  // A viewer by HLS holds its place from its playlist on; its segments use it.
  if (!hls_live_holds_place(client_key) && !play_place_free()) return play_answer_limit(connection);

  // One viewer has at most one live stream: the older one gives way.
  for (live_stream* other = stream_list.first; other; other = other->next) {
    if (other->client_key != client_key) continue;
    log_message(category, "closing %s due to new connection", static_cast<const char*>(other->name));
    stream_end(other);
    break;
  }

  live_stream* stream = stream_create(connection, channel, client_key, method);
  if (!stream) return WEBSERVER_CLOSE;
  *state = stream;
  play_prepare_connection(connection);
  stream->client = live_client_find_create(live_main(), client_key, session_key, channel);
  if (!stream->client) {
    log_message(category, "%s failed to start", static_cast<const char*>(stream->name));
    return play_answer_error(connection, "404 Not Found", nullptr, nullptr);
  }
  return stream_start(stream);
}

void live_stream_release(void*, webserver_connection*, void* state) {
  auto* stream = static_cast<live_stream*>(state);
  if (!stream) return;
  stream->connection = nullptr;
  stream_end(stream);
}

live_stream* live_stream_most_stalled(uint64_t* stalled_ms) {
  return stream_most_stalled(stream_list.first, stalled_ms);
}

void live_stream_close(live_stream* stream) { stream_end(stream); }

uint32_t live_count() { return stream_count; }

const live_stream* live_list() { return stream_list.first; }
