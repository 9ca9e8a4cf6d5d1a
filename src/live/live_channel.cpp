#include "live/live_channel.h"

#include <algorithm>
#include <cstring>

#include "cloud/cloud_client.h"
#include "core/clock.h"
#include "core/dict.h"
#include "core/key.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "core/timer.h"
#include "engine/recording_event.h"
#include "engine/recording_worker.h"
#include "engine/scheduler.h"
#include "library/file_deleter.h"
#include "library/segment_index.h"
#include "library/recording_name.h"
#include "live/live_client.h"

namespace {

constexpr const char* category = "Recording";
constexpr size_t live_name_size = 64;  // "Live channel %s %08x", at most 63 characters

int64_t guide_delay(const live_tv* tv, bool first) {
  const live_tv_settings& t = tv->settings;
  uint32_t spread = first ? t.guide_spread_first_s : t.guide_spread_next_s;
  return int64_t(t.guide_delay_s) + int64_t(spread ? random_u32() % spread : 0);
}

// The channel's worker leaves the space accounting and stops.
void stop_worker(live_channel* channel) {
  if (!channel->worker) return;
  scheduler_live_remove(scheduler_main(), channel->worker);
  recording_worker_stop(channel->worker);
  channel->worker = nullptr;
}

void file_free(live_channel_file* file) {
  tracked_free(file->path);
  tracked_free(file);
}

void arm_live_timer(live_tv* tv, uint64_t delay_ms) {
  timer_cancel(&tv->live_timer);
  timer_set(&tv->live_timer, delay_ms, live_timer_run, tv);
}

// The worker's metadata entries of `programme` replace its own; '_' members
// are never taken, and the Category stays "live": it is what marks the file as
// a live buffer that the library leaves alone.
void take_guide_metadata(recording_worker* worker, const dict* programme) {
  for (const dict_entry* e = programme->first; e; e = e->next) {
    if (e->name[0] == '_' || strcmp(e->name, "Category") == 0) continue;
    if (e->string) dict_set_string(&worker->metadata, e->name, e->string);
    else dict_set_int(&worker->metadata, e->name, e->integer);
  }
}

// Drop the channel's files that have expired, but never the current one. The
// bytes removed from the front of the channel's stream are returned; `next`
// gets the expiry of the oldest file kept when it is sooner.
uint64_t drop_expired_files(live_channel* channel, int64_t now, int64_t* next) {
  uint64_t removed = 0;
  while (channel->files && channel->files->next) {
    live_channel_file* oldest = channel->files;
    if (oldest->expiry > now) {
      if (oldest->expiry < *next) *next = oldest->expiry;
      break;
    }
    list_pop_front(&channel->files);
    removed += oldest->size;
    live_clients_rebase(channel->tv, channel, oldest, 0);
    file_delete_queue(oldest->path, false);
    file_free(oldest);
  }
  return removed;
}

void run_channel(live_channel* channel, int64_t now, int64_t* next) {
  if (channel->programme_end <= now) {
    recording_worker_set_transition(channel->worker, live_channel_move_on, channel);
    channel->programme_end = live_never;
  }
  if (channel->guide_time <= now) {
    channel->guide_time += guide_delay(channel->tv, true);
    const char* number = dict_get_string(&channel->worker->metadata, "ChannelNumber", nullptr);
    if (number && channel->tv->cloud) {
      cloud_live_guide_cancel(channel->guide_request);
      channel->guide_request = cloud_live_guide_request(channel->tv->cloud, number, live_channel_guide_result, channel);
    }
  }
  if (channel->programme_end < *next) *next = channel->programme_end;
  if (channel->guide_time < *next) *next = channel->guide_time;
  uint64_t removed = drop_expired_files(channel, now, next);
  // The clients' offsets keep pointing at the same bytes.
  if (removed) live_clients_rebase(channel->tv, channel, nullptr, -int64_t(removed));
}

} // namespace

int64_t live_programme_end(int64_t now) {
  int64_t limit = now + 2700;
  return limit - limit % 1800;
}

live_channel* live_channel_find(live_tv* tv, uint64_t channel_key) {
  for (live_channel* c = tv->channels; c; c = c->next)
    if (c->channel_key == channel_key) return c;
  return nullptr;
}

live_channel* live_channel_create(live_tv* tv, const char* channel_text) {
  auto* channel = tracked_new<live_channel>(pkg::dvr, live_type::channel);
  if (!channel) return nullptr;
  channel->channel_key = key_of_text(channel_text);
  channel->tv = tv;
  if (!live_channel_start_file(channel, channel_text)) {
    stop_worker(channel);
    tracked_free(channel);
    return nullptr;
  }
  list_push_front(&tv->channels, channel);
  arm_live_timer(tv, 0);
  return channel;
}

bool live_channel_start_file(live_channel* channel, const char* channel_text) {
  auto* file = tracked_new<live_channel_file>(pkg::dvr, live_type::file);
  if (!file) return false;
  char name[live_name_size];
  text_format(name, name + sizeof name, "Live channel %s %08x", channel_text, random_u32());

  int64_t now = scheduler_now();
  int64_t programme_end = live_programme_end(now);
  int64_t guide_time = now + guide_delay(channel->tv, channel->worker == nullptr);

  // The event is built on the side: a live programme has no ProgramID, and
  // the worker copies what it needs.
  recording_event event{};
  bool ok = dict_set_string(&event.metadata, "Title", name) && dict_set_string(&event.metadata, "Category", "live") &&
            dict_set_string(&event.metadata, "ChannelNumber", channel_text) &&
            dict_set_int(&event.metadata, "RecordStartTime", now) &&
            dict_set_int(&event.metadata, "RecordEndTime", programme_end);
  event.name = name;
  event.channel_number = channel_text;
  event.channel_key = channel->channel_key;
  event.start_time = now;
  event.record_start_time = now;
  event.record_end_time = programme_end;

  char path[recording_path_size];
  ok = ok && recording_file_path(path, path + sizeof path, &event.metadata, name, "mpg", false) &&
       (file->path = tracked_strdup(path, pkg::dvr, live_type::file)) != nullptr;
  file->start = now;
  file->expiry = programme_end + live_file_keep_seconds;
  if (ok && channel->worker) {
    log_message(category, "transition from %s to %s", static_cast<const char*>(channel->worker->name),
                static_cast<const char*>(name));
    ok = recording_worker_reinit(channel->worker, &event);
  } else if (ok) {
    log_message(category, "starting new file %s", static_cast<const char*>(name));
    channel->worker = scheduler_admit(scheduler_main(), &event, worker_state::start);
    ok = channel->worker != nullptr;
    if (ok) scheduler_live_add(scheduler_main(), channel->worker);
  }
  // Each programme's file asks for room again.
  if (ok) scheduler_live_space_check(scheduler_main(), now);
  dict_clear(&event.metadata);
  if (!ok) {
    file_free(file);
    return false;
  }
  // Segment numbers run on from file to file; the file before is finished by
  // now, so its writer's index holds all its segments (when it has gone, a
  // day's worth of numbers is left for it).
  live_channel_file* last = channel->files;
  while (last && last->next) last = last->next;
  if (last) {
    const segment_index* index = segment_table_find(segment_table_main(), key_of_text(last->path));
    file->first_segment = last->first_segment + (index ? index->count : segment_points_max);
  }
  list_append(&channel->files, file);
  channel->programme_end = programme_end;
  channel->guide_time = guide_time;
  arm_live_timer(channel->tv, 1);
  return true;
}

uint64_t live_channel_live_edge(const live_channel* channel) {
  uint64_t edge = 0;
  for (const live_channel_file* f = channel->files; f && f->next; f = f->next) edge += f->size;
  if (channel->worker && channel->worker->file) edge += recording_worker_recorded_size(channel->worker);
  return edge;
}

bool live_channel_writing(const live_channel* channel) {
  const recording_worker* w = channel->worker;
  return w && (w->state == worker_state::start || w->state == worker_state::data || w->state == worker_state::transition);
}

void live_channel_release(live_channel* channel) {
  live_tv* tv = channel->tv;
  if (live_clients_use(tv, channel)) return;
  list_remove(&tv->channels, channel);
  cloud_live_guide_cancel(channel->guide_request);
  channel->guide_request = nullptr;
  stop_worker(channel);
  while (live_channel_file* file = list_pop_front(&channel->files)) {
    file_delete_queue(file->path, false);
    file_free(file);
  }
  tracked_free(channel);
}

void live_timer_run(void* argument) {
  auto* tv = static_cast<live_tv*>(argument);
  int64_t now = scheduler_now();
  int64_t next = live_never;
  for (live_channel* channel = tv->channels; channel; channel = channel->next) run_channel(channel, now, &next);
  if (tv->channels) {
    // The disk is looked at again while anyone watches.
    scheduler_live_space_check(scheduler_main(), now);
    next = std::min(next, now + scheduler_live_check_seconds);
  }
  if (next == live_never) return;
  // A far moment (a guide's end time is the cloud's word) is looked at again
  // after a day rather than overflowing the milliseconds.
  int64_t delay = next > now ? std::min<int64_t>(next - now, 86400) : 0;
  arm_live_timer(tv, uint64_t(delay) * 1000);
}

void live_channel_move_on(void* argument, recording_worker* worker, uint64_t position) {
  auto* channel = static_cast<live_channel*>(argument);
  live_channel_file* last = list_last(channel->files);
  if (last && last->end == 0) {
    last->size = position;
    last->end = scheduler_now();
  }
  const char* number = dict_get_string(&worker->metadata, "ChannelNumber", nullptr);
  // The text lives in the metadata that the next file replaces: copy it first.
  char channel_text[live_name_size];
  if (!number || !text_format(channel_text, channel_text + sizeof channel_text, "%s", number) ||
      !live_channel_start_file(channel, channel_text)) {
    recording_worker_fail(worker, worker_reason_dvr_failure);
  }
}

void live_channel_guide_result(void* argument, dict* programme) {
  auto* channel = static_cast<live_channel*>(argument);
  channel->guide_request = nullptr;
  recording_worker* worker = channel->worker;
  if (!programme) {
    log_message(category, "%s: failed to get guide metadata", static_cast<const char*>(worker->name));
    return;
  }
  int64_t end_time = dict_get_int(programme, "EndTime", 0);
  if (end_time == 0) {
    log_message(category, "%s: no guide metadata available", static_cast<const char*>(worker->name));
    channel->guide_time = live_never;
    return;
  }
  if (worker->record_start_time >= end_time) {
    log_message(category, "%s: wrong guide metadata", static_cast<const char*>(worker->name));
    return;
  }
  char when[time_text_size];
  time_text(end_time, when);
  log_message(category, "%s: guide metadata retrieved, end time = %s", static_cast<const char*>(worker->name),
              static_cast<const char*>(when));
  take_guide_metadata(worker, programme);
  int64_t latest = scheduler_now() + live_programme_max_seconds;
  if (end_time > latest) end_time = latest;
  worker->record_end_time = end_time;
  channel->programme_end = end_time;
  channel->guide_time = live_never;
  if (live_channel_file* last = list_last(channel->files)) last->expiry = end_time + live_file_keep_seconds;
  arm_live_timer(channel->tv, 0);
}
