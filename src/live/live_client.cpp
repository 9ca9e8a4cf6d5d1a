#include "live/live_client.h"

#include <algorithm>

#include "core/clock.h"
#include "core/file.h"
#include "core/key.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/timer.h"
#include "engine/recording_worker.h"
#include "engine/scheduler.h"
#include "live/live_channel.h"

namespace {

constexpr const char* category = "Recording";

// Forget the client's channel; the channel goes when no client is left on it.
void drop_channel(live_client* client) {
  live_channel* channel = client->channel;
  client->session_key = 0;
  client->current_file = nullptr;
  client->channel = nullptr;
  if (channel) live_channel_release(channel);
}

// A channel whose worker has failed goes when no viewer is using it (its
// idle clients only wait to come back): a viewer who tries again gets a new
// tuner attempt instead of the old failure.
void drop_failed_channel(live_tv* tv, live_channel* channel) {
  if (live_channel_writing(channel)) return;
  for (const live_client* c = tv->clients; c; c = c->next)
    if (c->channel == channel && c->expiry == live_client_in_use) return;
  for (live_client* c = tv->clients; c; c = c->next) {
    if (c->channel != channel) continue;
    c->channel = nullptr;
    c->current_file = nullptr;
    c->session_key = 0;
  }
  live_channel_release(channel);
}

void set_live_edge(live_client* client) { client->base = int64_t(live_channel_live_edge(client->channel)); }

// Bits per second of a file from `start` to `end` (now while current).
uint32_t file_bit_rate(const live_channel_file* file, uint64_t size) {
  int64_t end = file->end ? file->end : scheduler_now();
  int64_t duration = end - file->start;
  if (duration <= 0) return 0;
  uint64_t rate = size * 8 / uint64_t(duration);
  return rate > UINT32_MAX ? UINT32_MAX : uint32_t(rate);
}

bool checks_pass(const live_client* client) {
  if (!tracked_is_valid(client)) {
    log_message(category, "live_client_get_file: live_client %p invalid", static_cast<const void*>(client));
    return false;
  }
  if (!tracked_is_valid(client->channel)) {
    log_message(category, "live_client_get_file: live_channel %p invalid", static_cast<const void*>(client->channel));
    return false;
  }
  return true;
}

} // namespace

live_client* live_client_find(live_tv* tv, uint64_t client_key) {
  for (live_client* c = tv->clients; c; c = c->next)
    if (c->client_key == client_key) return c;
  return nullptr;
}

live_client* live_client_find_create(live_tv* tv, uint64_t client_key, uint64_t session_key,
                                     const char* channel_text) {
  live_client* client = live_client_find(tv, client_key);
  if (client && client->expiry == live_client_in_use) {
    log_message(category, "live_client_find_create: attempted reuse of inuse live_client 0x%016llx", client_key);
    return nullptr;
  }
  if (!client) {
    client = tracked_new<live_client>(pkg::dvr, live_type::client);
    if (!client) return nullptr;
    client->client_key = client_key;
    client->tv = tv;
    list_push_front(&tv->clients, client);
  }
  uint64_t channel_key = key_of_text(channel_text);
  if (live_channel* failed = live_channel_find(tv, channel_key)) drop_failed_channel(tv, failed);
  client->expiry = live_client_in_use;

  if (client->channel && client->channel->channel_key == channel_key) {
    // The same session resumes where it was; a new one starts at the live edge.
    if (client->session_key != session_key) {
      client->session_key = session_key;
      set_live_edge(client);
    }
    return client;
  }
  if (client->channel) drop_channel(client);

  live_channel* channel = live_channel_find(tv, channel_key);
  if (!channel) channel = live_channel_create(tv, channel_text);
  if (!channel) {
    list_remove(&tv->clients, client);
    tracked_free(client);
    return nullptr;
  }
  client->session_key = session_key;
  client->channel = channel;
  set_live_edge(client);
  return client;
}

int64_t live_client_get_file(live_client* client, int64_t offset, open_file** handle, uint32_t* bit_rate) {
  *bit_rate = 0;
  if (!checks_pass(client)) return live_get_failed;
  live_channel* channel = client->channel;

  // Positions in the channel's stream; the client's offsets are relative to
  // its base. A negative offset, or one past any stream, asks for the live
  // edge; one before the oldest file kept is served from that file's start.
  int64_t base = client->base;
  int64_t sum = 0;
  uint64_t target = UINT64_MAX;
  if (offset >= 0 && !__builtin_add_overflow(base, offset, &sum)) target = sum < 0 ? 0 : uint64_t(sum);

  live_channel_file* file = channel->files;
  if (!tracked_is_valid(file)) {
    log_message(category, "live_client_get_file: live_channel_file %p invalid", static_cast<const void*>(file));
    return live_get_failed;
  }
  uint64_t skipped = 0;  // stream bytes of the files before `file`
  while (file->next && target - skipped >= file->size) {
    if (!tracked_is_valid(file->next)) {
      log_message(category, "live_client_get_file: head next_file %p invalid", static_cast<const void*>(file->next));
      return live_get_failed;
    }
    skipped += file->size;
    file = file->next;
  }
  uint64_t position = target - skipped;

  bool current = file->next == nullptr;
  bool writing = live_channel_writing(channel);
  if (!*handle || file != client->current_file) {
    file_close(*handle);
    *handle = file_open_read(file->path);
    if (!*handle) {
      client->current_file = nullptr;
      if (errno == file_error_not_regular) {
        log_message(category, "refusing %s: not a regular file", file->path);
        return live_get_failed;
      }
      // The writer creates the current file with the first data (and on its
      // own thread): until then it is not ready yet.
      return current && writing ? live_get_not_ready : live_get_failed;
    }
  }
  client->current_file = file;
  uint64_t size = file_seek_end(*handle) ? file_tell(*handle, 0) : 0;
  *bit_rate = file_bit_rate(file, size);
  // The disk writer works on its own thread: bytes the worker has counted may
  // not be in the file yet. A position among them waits for the writer.
  uint64_t known = size;
  if (!current) known = file->size > size ? file->size : size;
  else if (writing && channel->worker->file) known = std::max(size, recording_worker_recorded_size(channel->worker));
  // At or past the end on disk of bytes the writer still holds (a moved
  // file's size is the writer's queued position): wait for them, rather than
  // answer an end that sends nothing and asks again at once.
  if (position >= size && known > size) return writing || !current ? live_get_not_ready : live_get_failed;
  if (position >= size) {
    // Nothing more will come to a file whose worker has failed.
    if (current && !writing) return live_get_failed;
    int64_t end = int64_t(skipped + size) - base;  // the end of the data written so far
    return end >= 0 ? end : live_get_not_ready;
  }
  if (!file_seek(*handle, position)) return live_get_failed;
  return int64_t(skipped + position) - base;
}

void live_client_release(live_client* client) {
  client->expiry = clock_ms() + live_client_keep_ms;
  if (!timer_is_set(&client->tv->expiry_timer))
    timer_set(&client->tv->expiry_timer, live_client_keep_ms, live_client_expire, client->tv);
}

uint32_t live_client_bit_rate(const live_client* client) {
  const live_channel_file* file = client->current_file;
  if (!file) return 0;
  const recording_worker* worker = client->channel ? client->channel->worker : nullptr;
  uint64_t size = file->next || !worker || !worker->file ? file->size : recording_worker_recorded_size(worker);
  return file_bit_rate(file, size);
}

bool live_client_at_newest(const live_client* client) {
  return client->current_file && !client->current_file->next;
}

const char* live_client_error_text(const live_client* client) {
  return client->channel && client->channel->worker ? client->channel->worker->reason : nullptr;
}

void live_client_expire(void* argument) {
  auto* tv = static_cast<live_tv*>(argument);
  uint64_t now = clock_ms();
  uint64_t earliest = live_client_in_use;
  live_client* next = nullptr;
  for (live_client* client = tv->clients; client; client = next) {
    next = client->next;
    if (client->expiry == live_client_in_use) continue;
    if (now >= client->expiry) {
      list_remove(&tv->clients, client);
      drop_channel(client);
      tracked_free(client);
    } else if (client->expiry < earliest) {
      earliest = client->expiry;
    }
  }
  if (earliest != live_client_in_use) timer_set(&tv->expiry_timer, earliest - now, live_client_expire, tv);
}

void live_clients_rebase(live_tv* tv, const live_channel* channel, const live_channel_file* file, int64_t delta) {
  for (live_client* c = tv->clients; c; c = c->next) {
    if (c->channel != channel) continue;
    if (file && c->current_file == file) c->current_file = nullptr;
    c->base += delta;
  }
}

bool live_clients_use(const live_tv* tv, const live_channel* channel) {
  for (const live_client* c = tv->clients; c; c = c->next)
    if (c->channel == channel) return true;
  return false;
}
