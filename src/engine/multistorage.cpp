#include "engine/multistorage.h"

#include <cstring>

#include "core/clock.h"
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
#include "net/webclient.h"

namespace {

constexpr uint8_t package_streaming = 142;
constexpr uint8_t type_query = 30;

void send(void* argument);
void check_round(recording_worker* worker);
bool refreshed_after_sleep(recording_worker* worker);

void cancel_request(multistorage_query* q) {
  if (q->request) webclient_request_cancel(q->request);
  q->request = nullptr;
}

void cancel_document(multistorage_query* q) {
  if (q->document) webclient_request_cancel(q->document);
  q->document = nullptr;
}

void retry_later(multistorage_query* q) {
  timer_set_jitter(&q->retry, multistorage_retry_ms, multistorage_retry_spread_ms, send, q);
}

void ask_now(multistorage_query* q) {
  if (!q->request) timer_set(&q->retry, 0, send, q);
}

void watch_later(multistorage_query* q, uint64_t ms, uint32_t spread) {
  timer_set_jitter(&q->retry, ms, spread, send, q);
}

bool in_round(const multistorage_query* q) {
  return q->worker->state == worker_state::checking_other_storage && q != q->worker->watch;
}

// When the worker's last binding ends (0: it has none in force).
int64_t bound_until(const recording_worker* worker, int64_t now_ms) {
  int64_t until = 0;
  for (const multistorage_query* q = worker->queries; q; q = q->next)
    if (multistorage_peer_binds(&q->peer, now_ms) && q->peer.conceded_until_ms > until) until = q->peer.conceded_until_ms;
  return until;
}

// The worker's state is decided by an answer: the round ends. The query of the
// engine that records the programme stays as the worker's watch.
void end_round(recording_worker* worker, multistorage_query* holder) {
  bool watch = holder && worker->state == worker_state::other_storage_data && !worker->watch &&
               !holder->owner->vote_first;
  if (watch) {
    list_remove(&worker->queries, holder);
    timer_cancel(&holder->deadline);
    cancel_request(holder);
    holder->watch_failures = 0;
    holder->last_look_ms = clock_ms();
    worker->watch = holder;
    // the first look comes soon: the recorder's file is looked for then
    watch_later(holder, multistorage_confirm_ms, multistorage_confirm_spread_ms);
  }
  while (multistorage_query* other = list_pop_front(&worker->queries)) multistorage_query_free(other);
}

// Every engine has answered so that the worker may go on (or its time ran
// out), and no engine this one left the programme to still holds it back:
// the recording starts. When an engine never answered, or its last question
// went unanswered (it was stopped, cut off, or this one was), the file says
// that another may hold a copy too.
void check_round(recording_worker* worker) {
  if (worker->state != worker_state::checking_other_storage) return;
  if (refreshed_after_sleep(worker)) return;
  int64_t now_ms = static_cast<int64_t>(clock_ms());
  bool all_answered = true;
  for (const multistorage_query* q = worker->queries; q; q = q->next) {
    if (!q->peer.settled || multistorage_peer_binds(&q->peer, now_ms)) return;
    all_answered = all_answered && q->answered && !q->silent;
  }
  scheduler* owner = worker->queries ? worker->queries->owner : nullptr;
  if (!owner) return;
  if (!all_answered) {
    log_message("Recording", "multistorage: %s begun without an answer from every engine",
                static_cast<const char*>(worker->name));
    recording_worker_add_flags(worker, worker_flag_unconfirmed);
  }
  while (multistorage_query* q = list_pop_front(&worker->queries)) multistorage_query_free(q);
  scheduler_worker_start(owner, worker);
}

void deadline_passed(void* argument);

void arm_deadline(multistorage_query* q, uint64_t ms) {
  q->deadline_due_ms = clock_ms() + ms;
  timer_set(&q->deadline, ms, deadline_passed, q);
}

// Ask every engine afresh for a short while: the one this engine left the
// programme to dropped out, and whoever records it now must be heard of
// before this one starts.
void reopen(recording_worker* worker) {
  int64_t now = static_cast<int64_t>(clock_ms());
  for (multistorage_query* q = worker->queries; q; q = q->next) {
    if (!multistorage_ask_afresh(&q->peer, static_cast<int64_t>(q->answered_ms), now)) continue;
    q->peer.settled = false;
    if (q->closed) {
      q->closed = false;
      arm_deadline(q, multistorage_short_round_ms);
    }
    ask_now(q);
  }
}

// True, once, when the round has overrun its deadline by far: the process was
// stopped or starved, and what was settled before is stale. Every engine is
// then asked once more, for a short while, before the worker may start.
bool refreshed_after_sleep(recording_worker* worker) {
  int64_t now = static_cast<int64_t>(clock_ms());
  bool late = false;
  // a deadline still armed long after it was due: the timers have not run
  for (const multistorage_query* q = worker->queries; q && !late; q = q->next)
    late = multistorage_overran(q->refreshed, q->closed, static_cast<int64_t>(q->deadline_due_ms), now);
  if (!late) return false;
  log_message("Recording", "multistorage: %s asked again after a pause", static_cast<const char*>(worker->name));
  for (multistorage_query* q = worker->queries; q; q = q->next) {
    q->refreshed = true;
    if (q->peer.holds) continue;
    q->peer.settled = false;
    q->closed = false;
    arm_deadline(q, multistorage_short_round_ms);
    ask_now(q);
  }
  return true;
}

// A word for a question of the worker's present round.
void round_heard(multistorage_query* q, const char* word) {
  recording_worker* worker = q->worker;
  q->answered = true;
  q->answered_ms = clock_ms();
  multistorage_step step;
  if (q->owner->vote_first) {
    step = multistorage_first_heard(word);
    q->peer.settled = step == multistorage_step::settled;
  } else {
    multistorage_offer self = multistorage_worker_offer(worker);
    step = multistorage_heard(&self, multistorage_need(worker), &q->peer, word, static_cast<int64_t>(clock_ms()));
  }
  switch (step) {
  case multistorage_step::give_up_existing:
    worker->state = worker_state::other_storage_existing;
    end_round(worker, nullptr);
    return;
  case multistorage_step::give_up_data:
    worker->state = worker_state::other_storage_data;
    end_round(worker, q);
    return;
  case multistorage_step::ask_again:
    if (q->closed && !multistorage_peer_binds(&q->peer, static_cast<int64_t>(clock_ms()))) {
      q->peer.settled = true;  // its time is up: no objection
      check_round(worker);
      return;
    }
    retry_later(q);
    return;
  case multistorage_step::reopen:
    reopen(worker);
    check_round(worker);
    return;
  case multistorage_step::settled:
    check_round(worker);
    return;
  }
}

// A request of the round ended without a word (no connection, a timeout, an
// HTTP error, a body that is no answer): no objection, unless this engine
// left the programme to that one, which it asks again while that holds.
void round_silent(multistorage_query* q) {
  if (multistorage_peer_binds(&q->peer, static_cast<int64_t>(clock_ms())) && !q->closed) {
    retry_later(q);
    return;
  }
  q->peer.settled = true;
  check_round(q->worker);
}

void deadline_passed(void* argument) {
  auto* q = static_cast<multistorage_query*>(argument);
  int64_t now_ms = static_cast<int64_t>(clock_ms());
  switch (multistorage_deadline(&q->peer, now_ms)) {
  case multistorage_deadline_step::wait_binding:
    // the engine this one left the programme to has its own round to finish
    arm_deadline(q, static_cast<uint64_t>(q->peer.conceded_until_ms - now_ms));
    return;
  case multistorage_deadline_step::reopen:
    // the binding ran out before that engine began: everyone is asked afresh
    arm_deadline(q, multistorage_short_round_ms);
    reopen(q->worker);
    return;
  case multistorage_deadline_step::extend:
    arm_deadline(q, multistorage_short_round_ms);
    return;
  case multistorage_deadline_step::close:
    break;
  }
  q->closed = true;
  if (q->request) q->silent = true;  // its question went unanswered
  cancel_request(q);
  timer_cancel(&q->retry);
  check_round(q->worker);
}

// ---- the watch -----------------------------------------------------------------------

void take_up(multistorage_query* q, const char* why) {
  recording_worker* worker = q->worker;
  log_message("Recording", "multistorage: %V %s %s", &q->target.addr, why, static_cast<const char*>(worker->name));
  scheduler* owner = q->owner;
  worker->watch = nullptr;
  multistorage_query_free(q);
  scheduler_take_up(owner, worker);
}

void confirm_file(multistorage_query* q);

// A poll of the watch ended: still held, or asked once more, or taken up.
void watch_heard(multistorage_query* q, bool holds) {
  recording_worker* worker = q->worker;
  if (worker->state != worker_state::other_storage_data) return;
  switch (multistorage_watch_heard(holds, &q->watch_failures, worker->record_end_time - scheduler_now())) {
  case multistorage_watch_step::keep:
    if (holds && !q->document_found && !q->document &&
        multistorage_may_look(static_cast<int64_t>(q->last_look_ms), static_cast<int64_t>(clock_ms())))
      confirm_file(q);
    if (!holds || q->document_found || q->confirm_tries >= multistorage_confirm_tries)
      watch_later(q, multistorage_watch_ms, multistorage_watch_spread_ms);
    else
      watch_later(q, multistorage_confirm_ms, multistorage_confirm_spread_ms);
    return;
  case multistorage_watch_step::look_again:
    watch_later(q, multistorage_watch_recheck_ms, multistorage_watch_recheck_spread_ms);
    return;
  case multistorage_watch_step::take_up:
    take_up(q, "no longer records");
    return;
  }
}

// ---- a recorder's own document ------------------------------------------------------------
// A recorder that keeps saying "recording-data" must show the programme's file
// in its recorded-files document; one that never does is taken up from.

void document_data(void* argument, webclient_request*, buffer* bytes) {
  auto* q = static_cast<multistorage_query*>(argument);
  size_t length = buffer_remaining(bytes);
  q->document_seen += length;
  if (q->document_found) return;
  if (q->document_seen > multistorage_document_max) {
    cancel_document(q);  // too long to be read: it proves nothing either way
    return;
  }
  const uint8_t* piece = buffer_cursor(bytes);
  q->document_found = multistorage_listing_feed(&q->listing, piece, piece + length);
}

void document_complete(void* argument, webclient_request*, uint8_t result, uint16_t, const char*) {
  auto* q = static_cast<multistorage_query*>(argument);
  if (!q->document) return;
  q->document = nullptr;
  // only a document read to its end shows that the file is not there
  if (q->document_found || result != WEBCLIENT_RESULT_SUCCESS) return;
  if (!multistorage_look_fails(false, &q->confirm_tries, q->worker->record_end_time - scheduler_now())) return;
  log_event("Recording", "engine %V says it records %s but shows no file of it: taken up", &q->target.addr,
            static_cast<const char*>(q->worker->name));
  q->worker->distrusted = q->storage_id;
  take_up(q, "shows no file of");
}

void confirm_file(multistorage_query* q) {
  const char* series = dict_get_string(&q->worker->metadata, "SeriesID", nullptr);
  if (!series || !dict_get_string(&q->worker->metadata, "ProgramID", nullptr)) {
    q->confirm_tries = multistorage_confirm_tries;  // nothing to look for: the word is taken as it is
    q->document_found = true;
    return;
  }
  url where = q->target;
  if (!text_format_url(where.path, where.path + sizeof where.path, "/recorded_files.json?SeriesID=%s", series) ||
      !multistorage_listing_reset(&q->listing, dict_get_string(&q->worker->metadata, "ProgramID", ""),
                                  q->worker->start_time)) {
    q->confirm_tries = multistorage_confirm_tries;  // cannot be looked for: the word is taken as it is
    q->document_found = true;
    return;
  }
  q->document_seen = 0;
  q->last_look_ms = clock_ms();
  q->document = webclient_get(q->client, &where, nullptr, nullptr, nullptr, document_data, document_complete, q);
  if (q->document) webclient_request_set_timeout(q->document, multistorage_request_timeout_ms);
}

// ---- requests ------------------------------------------------------------------------

void heard(multistorage_query* q, const char* word) {
  q->silent = false;
  log_message("Recording", "multistorage: %V returned %s", &q->target.addr, word[0] ? word : "an unknown word");
  if (q == q->worker->watch) watch_heard(q, multistorage_word_holds(word));
  else if (in_round(q)) round_heard(q, word);
}

void silent(multistorage_query* q, const char* why) {
  q->silent = true;
  log_message("Recording", "multistorage: no answer from %V (%s)", &q->target.addr, why);
  if (q == q->worker->watch) watch_heard(q, false);
  else if (in_round(q)) round_silent(q);
}

void upload(void* argument, webclient_request* request) {
  auto* q = static_cast<multistorage_query*>(argument);
  buffer* body = buffer_create();
  bool ok = body && multistorage_body(body, q) && webclient_request_send_body(request, body, true);
  buffer_free(body);
  if (ok) return;
  cancel_request(q);
  retry_later(q);
}

// The first JSON string of the body is the answer; the request ends with it,
// whatever else the body would have held.
void data(void* argument, webclient_request*, buffer* bytes) {
  auto* q = static_cast<multistorage_query*>(argument);
  if (!q->request) return;
  multistorage_read r = multistorage_answer_feed(&q->answer, buffer_cursor(bytes), buffer_cursor(bytes) + buffer_remaining(bytes));
  if (r == multistorage_read::more) return;
  cancel_request(q);
  if (r == multistorage_read::word) heard(q, q->answer.word);
  else silent(q, "not one word");
}

void complete(void* argument, webclient_request*, uint8_t, uint16_t, const char* message) {
  auto* q = static_cast<multistorage_query*>(argument);
  if (!q->request) return;
  q->request = nullptr;  // gone once this returns
  silent(q, message);
}

void send(void* argument) {
  auto* q = static_cast<multistorage_query*>(argument);
  if (q->request) return;
  multistorage_answer_reset(&q->answer);
  q->peer.sent_knowing = q->peer.knows_told;
  q->last_sent_ms = clock_ms();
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

// The live figures of the first protocol: its own pending worker counted.
multistorage_live live_figures(const scheduler* s, uint64_t channel_key, int64_t now) {
  space_info local;
  space_info_fill(s, &local, now, channel_key);
  return multistorage_live{local.free_space, recording_reserve_sum(local.committed, local.pending),
                           local.free_streams, local.workers_without_stream, local.can_share_stream};
}

// A watching worker is asked by an engine that sees nobody recording the
// programme: it looks at once, and holds the asker back while its own look
// also failed and it is the better placed of the two to take up.
const char* watching_reply(recording_worker* worker, const multistorage_question* question) {
  multistorage_query* watch = worker->watch;
  if (!watch) return multistorage_word::not_recording;
  if (!watch->request && watch->watch_failures == 0 &&
      clock_ms() - watch->last_sent_ms >= static_cast<uint64_t>(multistorage_poll_spacing_ms)) {
    timer_cancel(&watch->retry);
    send(watch);
  }
  multistorage_offer self = multistorage_worker_offer(worker);
  multistorage_offer asker{question->free_space, question->overlap, question->storage_id};
  return multistorage_watching_reply(&self, &asker, multistorage_need(worker), watch->watch_failures,
                                     worker->record_end_time - scheduler_now());
}

// The reply of a worker still asking: by the order of the two offers, and
// remembered in its query to the asker.
const char* asking_reply(scheduler* s, recording_worker* worker, const multistorage_question* question,
                         int64_t now) {
  bool in_flight = multistorage_in_flight(worker, &question->storage_id);
  if (s->vote_first) {
    if (in_flight) return multistorage_word::ask_again;
    multistorage_live live = live_figures(s, worker->channel_key, now);
    return multistorage_first_vote(&live, recording_reserve_bytes(worker->record_end_time, now),
                                   question->free_space, question->overlap, &identity.storage_id,
                                   &question->storage_id);
  }
  multistorage_offer self = multistorage_worker_offer(worker);
  multistorage_offer asker{question->free_space, question->overlap, question->storage_id};
  uint64_t need = multistorage_need(worker);
  int64_t now_ms = static_cast<int64_t>(clock_ms());
  multistorage_query* q = multistorage_query_find(worker, &question->storage_id);
  if (!q) {
    // An engine this one does not ask (discovery has not found it yet): it
    // cannot be bound to, so it gets the order's plain answer.
    bool yours = bound_until(worker, now_ms) > now_ms || multistorage_offer_above(&asker, &self, need);
    return yours ? multistorage_word::vote_yours : multistorage_word::vote_mine;
  }
  const char* word = multistorage_reply(&self, need, &q->peer, &asker, bound_until(worker, now_ms), in_flight, now_ms,
                                        static_cast<int64_t>(multistorage_deadline_ms));
  if (q->peer.conceded && q->peer.settled) {
    // Its earlier consent is no permission now: ask it until it records.
    q->peer.settled = false;
    q->closed = false;
    ask_now(q);
  }
  return word;
}

// The event's memory of an engine that asked before this one had a worker.
event_consent* asker_memory(recording_event* event, const multistorage_question* question) {
  const guid* storage_id = &question->storage_id;
  int64_t now_ms = static_cast<int64_t>(clock_ms());
  for (size_t i = 0; i < event->consent_count; i++)
    if (guid_equal(&event->consents[i].storage_id, storage_id)) return &event->consents[i];
  event_consent* slot = nullptr;
  if (event->consent_count < event_consents_max) slot = &event->consents[event->consent_count++];
  if (!slot) {
    // full: the one asked first makes room
    slot = &event->consents[0];
    for (size_t i = 1; i < event->consent_count; i++)
      if (event->consents[i].first_ms < slot->first_ms) slot = &event->consents[i];
  }
  *slot = event_consent{};
  slot->storage_id = *storage_id;
  slot->first_ms = now_ms;
  slot->free_space = question->free_space;
  slot->overlap = question->overlap;
  return slot;
}

// The vote of an engine with no worker yet, remembered: a consent binds the
// worker made later. An asker held back for half a round already gives up
// waiting for this engine's admission (it may be one of the first protocol,
// which records at its deadline whatever it hears): this engine gives in.
const char* workerless_vote(scheduler* s, recording_event* event, const multistorage_question* question,
                            int64_t now) {
  const char* word = multistorage_vote(s, event->channel_key, event->record_start_time, event->record_end_time,
                                       question->free_space, question->overlap, &question->storage_id, now);
  if (s->vote_first) return word;
  event_consent* memory = asker_memory(event, question);
  int64_t now_ms = static_cast<int64_t>(clock_ms());
  if (word == multistorage_word::vote_mine &&
      multistorage_gives_in(memory->first_ms, now_ms, static_cast<int64_t>(multistorage_deadline_ms))) {
    word = multistorage_word::vote_yours;
    memory->gave_in = true;
  }
  // Not due here yet: this engine made no claim at all, so the asker may be
  // recording on the strength of it whatever the order says.
  if (now + multistorage_due_margin_seconds < event->record_start_time) memory->gave_in = true;
  // the asker's round ends within its deadline of its first question
  if (word != multistorage_word::vote_mine)
    memory->until_ms = memory->first_ms + static_cast<int64_t>(multistorage_deadline_ms) +
                       multistorage_concession_margin_ms;
  return word;
}

// A question to an engine this one consented to before it had a worker
// begins bound by that answer, where the order puts that engine first or this
// engine gave in: one placed lower hears this engine's vote now and binds
// itself, if it has not begun already (then it answers "recording-start").
void apply_consent(multistorage_query* q, const recording_event* event) {
  int64_t now_ms = static_cast<int64_t>(clock_ms());
  multistorage_offer self = multistorage_worker_offer(q->worker);
  for (size_t i = 0; i < event->consent_count; i++) {
    const event_consent* c = &event->consents[i];
    if (!guid_equal(&c->storage_id, &q->storage_id) || c->until_ms <= now_ms) continue;
    q->peer.told = multistorage_offer{c->free_space, c->overlap, c->storage_id};
    q->peer.knows_told = true;
    if (!multistorage_consent_binds(&self, &q->peer.told, multistorage_need(q->worker), c->gave_in, c->until_ms, now_ms))
      continue;
    q->peer.conceded = true;
    q->peer.conceded_until_ms = c->until_ms;
  }
}

} // namespace

multistorage_offer multistorage_worker_offer(const recording_worker* worker) {
  return multistorage_offer{worker->offered_free, worker->offered_overlap, identity.storage_id};
}

uint64_t multistorage_need(const recording_worker* worker) {
  return recording_reserve_bytes(worker->record_end_time, worker->record_start_time);
}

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
  q->client = ok ? webclient_create(agent, 0) : nullptr;
  if (!q->client) {
    multistorage_query_free(q);
    return nullptr;
  }
  webclient_set_connect_timeout(q->client, 2000);
  arm_deadline(q, multistorage_deadline_ms);
  timer_set(&q->retry, 0, send, q);
  return q;
}

void multistorage_query_free(multistorage_query* q) {
  if (!q) return;
  timer_cancel(&q->deadline);
  timer_cancel(&q->retry);
  cancel_request(q);
  cancel_document(q);
  if (q->client) webclient_destroy(q->client);
  tracked_free(q);
}

void multistorage_withdraw(recording_worker* worker) {
  while (multistorage_query* q = list_pop_front(&worker->queries)) multistorage_query_free(q);
  multistorage_query_free(worker->watch);
  worker->watch = nullptr;
}

multistorage_query* multistorage_query_find(const recording_worker* worker, const guid* storage_id) {
  for (multistorage_query* q = worker->queries; q; q = q->next)
    if (guid_equal(&q->storage_id, storage_id)) return q;
  return nullptr;
}

size_t multistorage_ask_all(scheduler* s, recording_worker* worker, const recording_event* event,
                            const space_info* space, const discover_client* discovery) {
  size_t made = 0;
  if (!discovery) return 0;
  for (const discover_device* d = discover_devices(discovery); d; d = d->next) {
    if (guid_is_zero(&d->storage_id) || guid_equal(&d->storage_id, &identity.storage_id)) continue;
    if (guid_equal(&d->storage_id, &worker->distrusted)) continue;  // its word was found false
    if (multistorage_query* q = multistorage_query_create(s, worker, d, space, event)) {
      apply_consent(q, event);
      list_push_front(&worker->queries, q);
      made++;
    }
  }
  return made;
}

bool multistorage_in_flight(const recording_worker* worker, const guid* storage_id) {
  const multistorage_query* q = multistorage_query_find(worker, storage_id);
  return q && (!q->sent || q->request);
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

const char* multistorage_vote(const scheduler* s, uint64_t channel_key, int64_t record_start_time,
                              int64_t record_end_time, uint64_t asker_free, bool asker_overlap, const guid* asker,
                              int64_t now) {
  if (now >= record_end_time) return multistorage_word::not_recording;
  // Not due here for a while yet (the clocks differ): this engine will ask
  // when it is, and hear of the asker's recording then.
  if (!s->vote_first && now + multistorage_due_margin_seconds < record_start_time)
    return multistorage_word::not_recording;
  multistorage_live live = live_figures(s, channel_key, now);
  if (s->vote_first)
    return multistorage_first_vote(&live, recording_reserve_bytes(record_end_time, now), asker_free, asker_overlap,
                                   &identity.storage_id, asker);
  // What this engine would tell at its admission: free less what it has promised.
  // An engine whose admission would refuse the recording leaves it to the asker.
  uint64_t need_now = recording_reserve_bytes(record_end_time, now);
  if (live.free_space < recording_reserve_sum(need_now, live.used)) return multistorage_word::vote_yours;
  if (!live.can_share_stream && live.free_streams == 0) return multistorage_word::vote_yours;
  multistorage_offer self{live.free_space - live.used, live.can_share_stream, identity.storage_id};
  multistorage_offer other{asker_free, asker_overlap, *asker};
  uint64_t need = recording_reserve_bytes(record_end_time, record_start_time);
  return multistorage_offer_above(&other, &self, need) ? multistorage_word::vote_yours : multistorage_word::vote_mine;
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
    return workerless_vote(s, event, question, now);
  }
  switch (worker->state) {
  case worker_state::checking_other_storage:
    return asking_reply(s, worker, question, now);
  case worker_state::start:
    return multistorage_word::recording_start;
  case worker_state::data:
  case worker_state::transition:
    return multistorage_word::recording_data;
  case worker_state::other_storage_data:
    if (!s->vote_first) return watching_reply(worker, question);
    return multistorage_word::not_recording;
  case worker_state::failed:
  case worker_state::other_storage_existing:
    return multistorage_word::not_recording;
  }
  return nullptr;
}
