/*
 * Pulls one channel's stream from a tuner over HTTP and hands each received chunk to the one or
 * two recording workers attached to it. Attaching either joins a stream of the channel that lacks
 * a second worker or creates a stream and arms its step timer at 0. request_step walks the lineups
 * and starts a GET with a rate check. A failed rate check or a closed connection goes through
 * retry, which arms request_step again. The reference count is one per worker plus one during each
 * delivery or failure sweep, and the stream is freed by its last release.
 */
#include "engine/tuner_stream.h"

#include <cstring>

#include "core/guid.h"
#include "core/identity.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "engine/lineup.h"
#include "engine/recording_worker.h"
#include "library/recording_file.h"
#include "net/url.h"
#include "net/webclient.h"

namespace {

const char* name_of(const recording_worker* w) { return w->name ? w->name : ""; }

void request_step(void* argument);
void rate_check(void* argument);

// Saving the lock key lets the next stream created by tuner_stream_attach reuse it instead of
// generating a new one.
void stream_free(tuner_stream* s) {
  timer_cancel(&s->step_timer);
  list_remove(&s->owner->first, s);
  if (s->request) webclient_request_cancel(s->request);
  s->request = nullptr;
  if (s->client) webclient_destroy(s->client);
  tracked_free(s->tuner_error);
  s->owner->saved_lock_key = s->lock_key;
  tracked_free(s);
}

void release(tuner_stream* s) {
  // Reaching zero frees the stream, so a caller must not touch it after its last release.
  if (--s->references == 0) stream_free(s);
}

// Worker fail on both workers, the stream kept alive through the detaches.
void fail_workers(tuner_stream* s, const char* reason) {
  recording_worker* first = s->first;
  recording_worker* second = s->second;
  // Failing a worker detaches it and releases a reference; the extra reference keeps the stream
  // valid through both failures, and the release after them frees it when no worker remains.
  s->references++;
  if (second) recording_worker_fail(second, reason);
  if (first) recording_worker_fail(first, reason);
  release(s);
}

void retry(tuner_stream* s, const char* reason) {
  if (s->first) log_message("Recording", "stream from %08X %s - retrying %s", s->device_id, reason, name_of(s->first));
  if (s->second) log_message("Recording", "stream from %08X %s - retrying %s", s->device_id, reason, name_of(s->second));
  if (s->request) webclient_request_cancel(s->request);
  s->request = nullptr;
  s->file_type = nullptr;
  s->offset = 0;
  // Only a stream that had delivered data marks its workers interrupted and resets device_id to 0,
  // so the next walk starts at the first lineup. A stream still connecting keeps device_id, so the
  // walk continues after the tuner that just failed.
  if (s->state == tuner_stream_state::streaming) {
    if (s->first) recording_worker_add_flags(s->first, worker_flag_interrupted);
    if (s->second) recording_worker_add_flags(s->second, worker_flag_interrupted);
    s->state = tuner_stream_state::reconnecting;
    s->device_id = 0;
  }
  timer_set(&s->step_timer, s->owner->settings.next_try_ms, request_step, s);
}

// The tuner's error text: the first of the answer, cut to
// tuner_stream_error_max bytes (never inside a UTF-8 character). A header the
// answer repeats is neither kept nor logged again: one line per request.
int error_header(void* user, const char*, buffer* value) {
  auto* s = static_cast<tuner_stream*>(user);
  // Set before the copy, so a failed allocation also leaves later repeats of the header unread for
  // this request.
  if (s->error_taken) return 0;
  s->error_taken = true;
  const uint8_t* bytes = buffer_cursor(value);
  size_t n = buffer_remaining(value);
  // For example, a 200-byte value is cut to 127 bytes; if byte 127 continues a multi-byte
  // character, the cut moves back to that character's lead byte.
  if (n > tuner_stream_error_max) {
    n = tuner_stream_error_max;
    while (n > 0 && (bytes[n] & 0xC0) == 0x80) n--; // bytes[n] is the first byte left out
  }
  auto* text = static_cast<char*>(tracked_alloc_raw(n + 1, pkg::dvr, tuner_stream_memory::error_text));
  if (!text) return 0;
  memcpy(text, bytes, n);
  text[n] = 0;
  tracked_free(s->tuner_error);
  s->tuner_error = text;
  log_message("Recording", "%08X reported error %s", s->device_id, static_cast<const char*>(text));
  return 0;
}

const http_header_entry stream_headers[] = {{"X-Quillvane-Error", error_header}, {nullptr, nullptr}};

void stream_data(void* user, webclient_request* request, buffer* data) {
  auto* s = static_cast<tuner_stream*>(user);
  // The first chunk on a connection lifts the request timeout, since rate checks take over, and
  // restarts both workers.
  if (s->state != tuner_stream_state::streaming) {
    webclient_request_set_timeout(request, webclient_no_timeout);
    s->state = tuner_stream_state::streaming;
    if (s->second) recording_worker_restart(s->second);
    if (s->first) recording_worker_restart(s->first);
  }
  if (!s->file_type) s->file_type = recording_type_find(".mpg");
  size_t size = buffer_remaining(data);
  // Held so a worker failing inside recording_worker_data cannot free the stream during the
  // delivery.
  s->references++;
  if (recording_worker* second = s->second) {
    // The second worker gets a copy because the first takes the original buffer; if the copy
    // fails, the second worker is restarted instead.
    buffer* copy = buffer_copy(data);
    if (copy) {
      recording_worker_data(second, s->file_type, s->offset, copy);
      buffer_free(copy);
    } else {
      recording_worker_restart(second);
    }
  }
  // the second worker may have failed and left: take the first as it is now
  if (recording_worker* first = s->first) recording_worker_data(first, s->file_type, s->offset, data);
  // retry sets offset back to 0, so it counts bytes of the current connection only.
  s->offset += size;
  s->bytes_since_check += static_cast<uint32_t>(size);
  release(s);
}

void stream_complete(void* user, webclient_request*, uint8_t, uint16_t, const char*) {
  auto* s = static_cast<tuner_stream*>(user);
  // The request has already ended, so it is cleared to keep retry from cancelling it; the pending
  // rate check is dropped.
  s->request = nullptr;
  timer_cancel(&s->step_timer);
  retry(s, "closed");
}

// Start the request for the channel on one lineup's tuner. False when the URL
// does not parse or extend, or the request cannot be made.
bool start_request(tuner_stream* s, const lineup* l, const lineup_channel* channel, url* target) {
  if (!url_parse_absolute(target, channel->url)) return false;
  target->scope_id = l->scope;
  // Every request carries the stream's lock key as a query value.
  if (!tuner_stream_add_lock_key(target, s->lock_key)) return false;
  s->error_taken = false;
  s->request = webclient_get(s->client, target, nullptr, stream_headers, nullptr, stream_data, stream_complete, s);
  return s->request != nullptr;
}

void request_step(void* argument) {
  auto* s = static_cast<tuner_stream*>(argument);
  lineup_list* lineups = s->owner->lineups;
  lineup* l = lineups ? lineups->first : nullptr;
  // The reason stays "unknown channel" only when no lineup has the channel and no tuner was tried.
  const char* failure = worker_reason_unknown_channel;
  // Resumes the walk after the last tried device. With lineups A, B, C and device_id B, only C is
  // tried; if B is no longer listed, the walk starts again at A.
  if (s->device_id != 0) {
    failure = worker_reason_dvr_failure;
    lineup* last = lineups ? lineup_find(lineups, s->device_id) : nullptr;
    if (last) l = last->next;
  }
  for (; l; l = l->next) {
    const lineup_channel* channel = lineup_find_channel(l, s->channel_key);
    if (!channel) continue;
    url target;
    if (!start_request(s, l, channel, &target)) {
      // A URL or request failure counts as a DVR failure, and the walk moves on to the next
      // lineup.
      failure = worker_reason_dvr_failure;
      continue;
    }
    if (s->first)
      log_message("Recording", "sending request to %08X at %V for %s", l->device_id, &target.addr, name_of(s->first));
    if (s->second)
      log_message("Recording", "overlapping request to %08X at %V for %s", l->device_id, &target.addr,
                  name_of(s->second));
    s->device_id = l->device_id;
    s->bytes_since_check = 0;
    // The first rate check comes after rate_first_ms (12 s by default), leaving time to connect.
    timer_set(&s->step_timer, s->owner->settings.rate_first_ms, rate_check, s);
    return;
  }
  if (s->first) log_message("Recording", "no tuners available to record %s", name_of(s->first));
  if (s->second) log_message("Recording", "no tuners available to record %s", name_of(s->second));
  // A stream that once had data never gives up: it restarts from the first lineup after give_up_ms
  // with jitter (30 to 90 s by default).
  if (s->state != tuner_stream_state::connecting) {
    s->device_id = 0;
    const tuner_stream_settings& t = s->owner->settings;
    timer_set_jitter(&s->step_timer, t.give_up_ms, t.give_up_spread_ms, request_step, s);
    return;
  }
  s->state = tuner_stream_state::given_up;
  // The tuner's last reported error, such as "807 No Tuner Available", is preferred over the
  // engine's own reason.
  fail_workers(s, s->tuner_error ? s->tuner_error : failure);
}

void rate_check(void* argument) {
  auto* s = static_cast<tuner_stream*>(argument);
  // With the defaults, fewer than 40000 bytes since the last check, 12 s after the request or 5 s
  // after the previous check, ends the connection as a timeout.
  if (s->bytes_since_check < s->owner->settings.rate_min_bytes) {
    retry(s, "timeout");
    return;
  }
  s->bytes_since_check = 0;
  timer_set(&s->step_timer, s->owner->settings.rate_interval_ms, rate_check, s);
}

// ---- the workers' hooks ------------------------------------------------------------

tuner_stream* hook_attach(void* context, recording_worker* worker, uint64_t channel_key) {
  return tuner_stream_attach(static_cast<tuner_streams*>(context), worker, channel_key);
}
void hook_detach(void*, tuner_stream* stream, recording_worker* worker) { tuner_stream_detach(stream, worker); }
uint32_t hook_count(void* context) { return tuner_stream_count(static_cast<tuner_streams*>(context)); }
bool hook_can_share(void* context, uint64_t channel_key) {
  return tuner_stream_can_share(static_cast<tuner_streams*>(context), channel_key);
}
uint32_t hook_device_id(void*, const tuner_stream* stream) { return stream ? stream->device_id : 0; }

} // namespace

tuner_streams* tuner_streams_main() {
  static tuner_streams streams;
  return &streams;
}

void tuner_streams_init(tuner_streams* streams, lineup_list* lineups) {
  *streams = tuner_streams{};
  streams->lineups = lineups;
}

void tuner_streams_install(tuner_streams* streams) {
  worker_hooks hooks{hook_attach, hook_detach, hook_count, hook_can_share, hook_device_id, streams};
  worker_hooks_set(&hooks);
}

bool tuner_stream_add_lock_key(url* target, uint32_t lock_key) {
  char value[16];
  // "0x" plus eight hex digits and a NUL take 11 of the 16 bytes.
  text_format(value, value + sizeof value, "0x%08x", lock_key);
  return url_append_query(target, "lockkey", value);
}

tuner_stream* tuner_stream_attach(tuner_streams* streams, recording_worker* worker, uint64_t channel_key) {
  uint32_t count = 0;
  // A join returns early, so count covers every stream only when no stream could be joined.
  for (tuner_stream* s = streams->first; s; s = s->next, count++) {
    if (s->channel_key != channel_key || s->second || !s->first) continue;
    s->second = worker;
    s->references++;
    log_message("Recording", "overlapping recordings %s %s", name_of(s->first), name_of(worker));
    return s;
  }
  // The limit applies only to new streams; joining a stream as second worker adds no stream.
  if (count >= identity.record_streams_max) {
    log_message("Recording", "record limit reached");
    return nullptr;
  }
  auto* s = tracked_new<tuner_stream>(pkg::dvr, tuner_stream_memory::stream);
  if (!s) return nullptr;
  char agent[96];
  tuner_user_agent(agent, sizeof agent);
  s->client = webclient_create(agent, 0);
  if (!s->client) {
    tracked_free(s);
    return nullptr;
  }
  webclient_set_connect_timeout(s->client, tuner_connect_timeout_ms);
  webclient_set_read_size(s->client, tuner_stream_read_size);
  s->references = 1;
  s->state = tuner_stream_state::connecting;
  s->channel_key = channel_key;
  s->first = worker;
  s->owner = streams;
  // A saved key is used once and then cleared; otherwise the key is taken from a fresh GUID.
  if (streams->saved_lock_key) {
    s->lock_key = streams->saved_lock_key;
    streams->saved_lock_key = 0;
  } else {
    guid random;
    guid_generate(&random);
    s->lock_key = random.data1;
  }
  timer_init(&s->step_timer);
  list_push_front(&streams->first, s);
  // The first request step runs from the timer, not inside attach.
  timer_set(&s->step_timer, 0, request_step, s);
  return s;
}

void tuner_stream_detach(tuner_stream* s, recording_worker* worker) {
  if (!s || !worker) return;
  if (s->second == worker) {
    s->second = nullptr;
  } else if (s->first == worker) {
    // When the first worker leaves, the second is promoted, so a stream holding one worker always
    // holds it as first.
    s->first = s->second;
    s->second = nullptr;
  } else {
    return;
  }
  release(s);
}

uint32_t tuner_stream_count(const tuner_streams* streams) {
  return static_cast<uint32_t>(list_count(streams->first));
}

bool tuner_stream_can_share(const tuner_streams* streams, uint64_t channel_key) {
  for (const tuner_stream* s = streams->first; s; s = s->next)
    if (s->channel_key == channel_key && !s->second && s->first) return true;
  return false;
}
