#include "engine/multistorage.h"

#include <cstring>

#include "core/identity.h"
#include "core/key.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "engine/discover_client.h"
#include "engine/discover_device.h"
#include "engine/lineup.h"
#include "library/library.h"
#include "net/json.h"
#include "net/webclient.h"

namespace {

constexpr uint8_t package_streaming = 142;
constexpr uint8_t type_query = 30;

void send(void* argument);

void retry_later(multistorage_query* q) {
  timer_set_jitter(&q->retry, multistorage_retry_ms, multistorage_retry_spread_ms, send, q);
}

void watch_later(multistorage_query* q) {
  q->holds = false;
  q->again = false;
  json_reader_reset(q->reader);
  timer_set_jitter(&q->retry, multistorage_watch_ms, multistorage_watch_spread_ms, send, q);
}

// An engine that voted for this one is remembered for the rest of the round:
// the query keeps only its StorageID, its timers and connection are released.
void keep_concession(multistorage_query* q) {
  timer_cancel(&q->deadline);
  timer_cancel(&q->retry);
  // the deadline may end the query while its answered request still closes
  if (q->request) webclient_request_cancel(q->request);
  if (q->client) webclient_destroy(q->client);
  if (q->reader) json_reader_release(q->reader);
  q->request = nullptr;
  q->client = nullptr;
  q->reader = nullptr;
  list_push_front(&q->worker->conceded, q);
}

void free_concessions(recording_worker* worker) {
  while (multistorage_query* q = list_pop_front(&worker->conceded)) multistorage_query_free(q);
}

// The worker's state is decided, or every engine has answered (or the deadline
// passed): the query leaves, and with the last one the recording starts. The
// query of the engine that records the programme stays as the worker's watch.
void query_done(multistorage_query* q) {
  recording_worker* worker = q->worker;
  scheduler* owner = q->owner;
  list_remove(&worker->queries, q);
  bool watch = q->holds && worker->state == worker_state::other_storage_data && !worker->watch;
  if (watch) {
    timer_cancel(&q->deadline);
    worker->watch = q;
    watch_later(q);
  } else if (q->conceded && worker->state == worker_state::checking_other_storage) {
    keep_concession(q);
  } else {
    multistorage_query_free(q);
  }
  if (worker->state != worker_state::checking_other_storage) {
    while (multistorage_query* other = list_pop_front(&worker->queries)) multistorage_query_free(other);
    free_concessions(worker);
    return;
  }
  if (!worker->queries) scheduler_worker_start(owner, worker);
}

// The watch's request ended: the engine still records the programme, or the
// programme is taken up.
void watch_done(multistorage_query* q) {
  recording_worker* worker = q->worker;
  if (q->holds || worker->state != worker_state::other_storage_data ||
      worker->record_end_time - scheduler_now() < multistorage_take_up_min_seconds) {
    watch_later(q);
    return;
  }
  log_message("Recording", "multistorage: %V no longer records %s", &q->target.addr,
              static_cast<const char*>(worker->name));
  scheduler* owner = q->owner;
  worker->watch = nullptr;
  multistorage_query_free(q);
  scheduler_take_up(owner, worker);
}

void deadline_passed(void* argument) { query_done(static_cast<multistorage_query*>(argument)); }

json_capture answer_begin(void*, const char*) { return json_capture::none; }

// The top-level JSON string is the answer.
void answer_end(void* argument, const char* path, dict* d) {
  auto* q = static_cast<multistorage_query*>(argument);
  const char* word = dict_get_string(d, "", nullptr);
  if (path[0] != 0 || !word) return;
  log_message("Recording", "multistorage: %V returned %s", &q->target.addr, word);
  if (q == q->worker->watch) {
    q->holds = strcmp(word, multistorage_word::recording_data) == 0 ||
               strcmp(word, multistorage_word::recording_start) == 0 || strcmp(word, multistorage_word::existing) == 0;
    return;
  }
  if (q->worker->state != worker_state::checking_other_storage) return;
  if (strcmp(word, multistorage_word::existing) == 0) {
    q->worker->state = worker_state::other_storage_existing;
  } else if (strcmp(word, multistorage_word::recording_data) == 0) {
    q->worker->state = worker_state::other_storage_data;
    q->holds = true;
  } else if (strcmp(word, multistorage_word::vote_yours) == 0) {
    q->conceded = true;
  } else if (strcmp(word, multistorage_word::vote_mine) == 0 || strcmp(word, multistorage_word::ask_again) == 0 ||
             strcmp(word, multistorage_word::recording_start) == 0) {
    q->again = true;
  }
}

void upload(void* argument, webclient_request* request) {
  auto* q = static_cast<multistorage_query*>(argument);
  buffer* body = buffer_create();
  bool ok = body && multistorage_body(body, q) && webclient_request_send_body(request, body, true);
  buffer_free(body);
  if (ok) return;
  webclient_request_cancel(request);
  q->request = nullptr;
  retry_later(q);
}

void data(void* argument, webclient_request*, buffer* bytes) {
  json_reader_feed(static_cast<multistorage_query*>(argument)->reader, bytes);
}

void complete(void* argument, webclient_request*, uint8_t, uint16_t, const char*) {
  auto* q = static_cast<multistorage_query*>(argument);
  q->request = nullptr;  // gone once this returns
  if (q == q->worker->watch) {
    watch_done(q);
    return;
  }
  if (q->again) {
    q->again = false;
    json_reader_reset(q->reader);
    retry_later(q);
    return;
  }
  query_done(q);
}

void send(void* argument) {
  auto* q = static_cast<multistorage_query*>(argument);
  q->request = webclient_post(q->client, &q->target, nullptr, nullptr, nullptr, upload, data, complete, q);
  q->sent = true;
  if (q->request) webclient_request_set_timeout(q->request, multistorage_request_timeout_ms);
  else retry_later(q);
}

bool put_member(buffer* out, const dict* metadata, const char* name) {
  const dict_entry* e = dict_find(metadata, name);
  if (!e) return true;
  if (e->string) return buffer_printf_json(out, ",\"%s\":\"%s\"", name, e->string);
  return buffer_printf_json(out, ",\"%s\":%lld", name, static_cast<long long>(e->integer));
}

// The lower StorageID records when all else is equal, so two engines asking
// each other at the same moment never both record.
bool local_wins_tie(const guid* asker) { return guid_compare(&identity.storage_id, asker) < 0; }

const char* by_space(uint64_t asker_free, uint64_t local_free, const guid* asker) {
  if (asker_free < local_free) return multistorage_word::vote_mine;
  if (asker_free == local_free && local_wins_tie(asker)) return multistorage_word::vote_mine;
  return multistorage_word::vote_yours;
}

} // namespace

multistorage_query* multistorage_query_create(scheduler* s, recording_worker* worker, const discover_device* device,
                                              const space_info* space, const recording_event* event) {
  const discover_address* where = device->addresses;
  if (!where || !where->base_url) return nullptr;
  auto* q = tracked_new<multistorage_query>(package_streaming, type_query);
  if (!q) return nullptr;
  q->worker = worker;
  q->owner = s;
  q->storage_id = device->storage_id;
  q->space = *space;
  const dict_entry* duplicate = dict_find(&event->metadata, "_RecordDuplicate");
  q->has_record_duplicate = duplicate && !duplicate->string;
  q->record_duplicate = q->has_record_duplicate ? duplicate->integer : 0;
  timer_init(&q->deadline);
  timer_init(&q->retry);

  char text[url_text_size];
  char agent[128];
  tuner_user_agent(agent, sizeof agent);
  bool ok = text_format(text, text + sizeof text, "%s/recording_events.post?multistorage", where->base_url) &&
            url_parse_absolute(&q->target, text);
  q->target.scope_id = where->scope;
  q->reader = ok ? json_reader_create() : nullptr;
  q->client = q->reader ? webclient_create(agent, 0) : nullptr;
  if (!q->client) {
    multistorage_query_free(q);
    return nullptr;
  }
  webclient_set_connect_timeout(q->client, 2000);
  json_reader_set_callbacks(q->reader, answer_begin, answer_end, q);
  timer_set(&q->deadline, multistorage_deadline_ms, deadline_passed, q);
  timer_set(&q->retry, 0, send, q);
  return q;
}

void multistorage_query_free(multistorage_query* q) {
  if (!q) return;
  timer_cancel(&q->deadline);
  timer_cancel(&q->retry);
  if (q->request) webclient_request_cancel(q->request);
  if (q->client) webclient_destroy(q->client);
  if (q->reader) json_reader_release(q->reader);
  tracked_free(q);
}

void multistorage_withdraw(recording_worker* worker) {
  while (multistorage_query* q = list_pop_front(&worker->queries)) multistorage_query_free(q);
  multistorage_query_free(worker->watch);
  worker->watch = nullptr;
  free_concessions(worker);
}

bool multistorage_conceded(const recording_worker* worker, const guid* storage_id) {
  for (const multistorage_query* q = worker->conceded; q; q = q->next)
    if (guid_equal(&q->storage_id, storage_id)) return true;
  return false;
}

size_t multistorage_ask_all(scheduler* s, recording_worker* worker, const recording_event* event,
                            const space_info* space, const discover_client* discovery) {
  size_t made = 0;
  free_concessions(worker);  // a new round of asking
  if (!discovery) return 0;
  for (const discover_device* d = discover_devices(discovery); d; d = d->next) {
    if (guid_is_zero(&d->storage_id) || guid_equal(&d->storage_id, &identity.storage_id)) continue;
    if (multistorage_query* q = multistorage_query_create(s, worker, d, space, event)) {
      list_push_front(&worker->queries, q);
      made++;
    }
  }
  return made;
}

bool multistorage_in_flight(const recording_worker* worker, const guid* storage_id) {
  for (const multistorage_query* q = worker->queries; q; q = q->next)
    if (guid_equal(&q->storage_id, storage_id) && (!q->sent || q->request)) return true;
  return false;
}

bool multistorage_body(buffer* out, const multistorage_query* q) {
  char storage_id[guid_text_length + 1];
  guid_format(&identity.storage_id, storage_id);
  uint64_t free_space = space_info_offer(&q->space);
  bool ok = buffer_printf_json(out, "{\"StorageID\":\"%s\",\"FreeSpace\":%llu,\"Overlap\":%u",
                               static_cast<const char*>(storage_id), free_space,
                               static_cast<uint32_t>(q->space.can_share_stream ? 1 : 0)) &&
            put_member(out, &q->worker->metadata, "ProgramID") &&
            put_member(out, &q->worker->metadata, "ChannelNumber") &&
            put_member(out, &q->worker->metadata, "StartTime");
  if (ok && q->has_record_duplicate)
    ok = buffer_printf_json(out, ",\"%s\":%lld", "_RecordDuplicate", static_cast<long long>(q->record_duplicate));
  return ok && buffer_printf(out, "}");
}

bool multistorage_question_read(const dict* members, multistorage_question* out) {
  *out = multistorage_question{};
  const char* storage_id = dict_get_string(members, "StorageID", nullptr);
  out->program_id = dict_get_string(members, "ProgramID", nullptr);
  out->channel_number = dict_get_string(members, "ChannelNumber", nullptr);
  const dict_entry* start = dict_find(members, "StartTime");
  const dict_entry* free_space = dict_find(members, "FreeSpace");
  const dict_entry* overlap = dict_find(members, "Overlap");
  const dict_entry* duplicate = dict_find(members, "_RecordDuplicate");
  if (!storage_id || !guid_parse(&out->storage_id, storage_id) || guid_is_zero(&out->storage_id)) return false;
  if (!out->program_id || !out->channel_number) return false;
  if (!start || start->string || start->integer <= 0) return false;
  if (free_space && (free_space->string || free_space->integer < 0)) return false;
  if (overlap && overlap->string) return false;
  if (duplicate && duplicate->string) return false;
  out->start_time = start->integer;
  out->free_space = free_space ? static_cast<uint64_t>(free_space->integer) : 0;
  out->overlap = overlap && overlap->integer != 0;
  out->record_duplicate = duplicate ? duplicate->integer : 0;
  return true;
}

const char* multistorage_vote(const scheduler* s, uint64_t channel_key, int64_t record_end_time, uint64_t asker_free,
                              bool asker_overlap, const guid* asker, int64_t now, const recording_worker* self) {
  if (now >= record_end_time) return multistorage_word::not_recording;
  space_info local;
  space_info_fill(s, &local, now, channel_key, self);
  uint64_t used = recording_reserve_sum(local.committed, local.pending);
  uint64_t need = recording_reserve_bytes(record_end_time, now);
  if (local.free_space < recording_reserve_sum(need, used)) return multistorage_word::vote_yours;
  // With a worker of its own, the engine weighs what it told the others.
  uint64_t local_free = self ? self->offered_free : local.free_space - used;
  if (local.can_share_stream) {
    if (!asker_overlap) return multistorage_word::vote_mine;
    return by_space(asker_free, local_free, asker);
  }
  if (asker_overlap) return multistorage_word::vote_yours;
  if (local.free_streams < local.workers_without_stream + 1) return multistorage_word::vote_yours;
  return by_space(asker_free, local_free, asker);
}

const char* multistorage_answer(scheduler* s, const multistorage_question* question, int64_t now) {
  uint64_t programme_key = key_of_text(question->program_id);
  uint64_t channel_key = key_of_text(question->channel_number);
  bool has_it = question->record_duplicate == 0 && library_has_programme(programme_key);
  recording_event* event = event_list_find(s->events, channel_key, programme_key, question->start_time);
  if (!event) return has_it ? multistorage_word::existing : multistorage_word::not_recording;

  recording_worker* worker = scheduler_worker_for_event(s, event);
  if (!worker) worker = scheduler_same_show_worker(s, event);
  if (!worker) {
    if (has_it) return multistorage_word::existing;
    return multistorage_vote(s, event->channel_key, event->record_end_time, question->free_space, question->overlap,
                             &question->storage_id, now);
  }
  switch (worker->state) {
  case worker_state::checking_other_storage:
    if (multistorage_in_flight(worker, &question->storage_id)) return multistorage_word::ask_again;
    // The asker has left the programme to this engine already: were this
    // engine to vote for the asker now, both would record it.
    if (multistorage_conceded(worker, &question->storage_id)) return multistorage_word::vote_mine;
    return multistorage_vote(s, worker->channel_key, worker->record_end_time, question->free_space,
                             question->overlap, &question->storage_id, now, worker);
  case worker_state::start:
    return multistorage_word::recording_start;
  case worker_state::data:
  case worker_state::transition:
    return multistorage_word::recording_data;
  case worker_state::failed:
  case worker_state::other_storage_existing:
  case worker_state::other_storage_data:
    return multistorage_word::not_recording;
  }
  return nullptr;
}
