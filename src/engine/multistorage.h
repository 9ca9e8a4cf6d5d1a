// Multistorage: engines on one LAN ask each other before recording an event, so
// a programme is recorded once, by the engine best placed for it. The asking
// side (one query per worker and other engine) and the answering side's vote.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/guid.h"
#include "core/timer.h"
#include "engine/multistorage_vote.h"
#include "engine/scheduler.h"
#include "net/url.h"

struct webclient;
struct webclient_request;
struct json_reader;
struct discover_client;
struct discover_device;

// How long a worker waits for the other engines at most, how long one request
// may take, and the pause before asking again (± half the spread).
constexpr uint64_t multistorage_deadline_ms = 15000;
constexpr uint32_t multistorage_request_timeout_ms = 10000;
constexpr uint64_t multistorage_retry_ms = 2000;
constexpr uint32_t multistorage_retry_spread_ms = 1000;
// A worker that left its programme to an engine recording it asks that engine
// again this often (± half the spread): when it no longer records it (it died,
// or its recording failed), the programme is taken up by another engine. One
// failed poll is asked again after the short pause: only a second failure in a
// row takes the programme up, so one lost request or a slow moment does not.
constexpr uint64_t multistorage_watch_ms = 20000;
constexpr uint32_t multistorage_watch_spread_ms = 10000;
constexpr uint64_t multistorage_watch_recheck_ms = 3000;
constexpr uint32_t multistorage_watch_recheck_spread_ms = 1000;
// A recorder that says "recording-data" must show the programme's file in its
// recorded-files document: the watch looks this soon after the answer, and
// again at each poll until it has seen the file; after that many looks that
// found no file, the programme is taken up as from an engine that stopped
// recording. A document longer than the limit proves nothing either way.
constexpr uint64_t multistorage_confirm_ms = 8000;
constexpr uint32_t multistorage_confirm_spread_ms = 4000;
constexpr size_t multistorage_document_max = 1u << 20;
// An engine asked about a programme that is not due by its own clock for
// longer than this answers that it does not record it: it will ask itself.
constexpr int64_t multistorage_due_margin_seconds = 5;

// One question to one other engine (tracked, package 142, type 30). The
// queries of a round stay with the worker until it decides: what each engine
// answered and told is the worker's memory of the round.
struct multistorage_query {
  multistorage_query* next;   // the worker's queries
  recording_worker* worker;
  scheduler* owner;           // whose worker it is
  guid storage_id;            // the asked engine
  url target;                 // its base URL, path "/recording_events.post?multistorage"
  timer deadline;
  timer retry;
  webclient_request* request;
  webclient* client;
  multistorage_answer_reader answer;
  space_info space;           // the asker's, from the admission
  int64_t record_duplicate;   // the event's _RecordDuplicate
  bool has_record_duplicate;
  bool sent;                  // a request has been made at least once
  bool answered;              // the engine has answered at least once
  bool silent;                // its last request ended without an answer
  uint64_t answered_ms;       // its last answer in the round (clock_ms)
  bool closed;                // the deadline has passed for it
  bool refreshed;             // asked again after the round overran its deadline
  uint64_t deadline_due_ms;   // when the deadline is due (clock_ms)
  multistorage_peer peer;     // what this engine knows of the asked one
  uint8_t watch_failures;     // polls in a row that found no holder
  uint8_t confirm_tries;      // looks into its recorded files that found no file
  uint64_t last_look_ms;      // the last look began, or the watch did (clock_ms)
  uint64_t last_sent_ms;      // the last question went out (clock_ms)
  webclient_request* document; // the recorded-files request in progress, or nullptr
  size_t document_seen;
  bool document_found;
  multistorage_listing_reader listing; // the recorded-files document being read
};

// ---- world lock held for everything below ------------------------------------

// Ask every discovered engine with another StorageID about the worker's event;
// the queries join the worker's open queries. Returns how many were made.
size_t multistorage_ask_all(scheduler* s, recording_worker* worker, const recording_event* event,
                            const space_info* space, const discover_client* discovery);
// One question to one engine; nullptr when it cannot be made (bad URL, memory).
multistorage_query* multistorage_query_create(scheduler* s, recording_worker* worker, const discover_device* device,
                                              const space_info* space, const recording_event* event);
// Cancel and free a query (not unlinked from its worker here).
void multistorage_query_free(multistorage_query* query);
// Free every query of a worker and its watch.
void multistorage_withdraw(recording_worker* worker);
// True while the worker has a question open to that engine that has not come
// back yet: from the query's creation until its first answer, and again while
// a later request is on the wire.
bool multistorage_in_flight(const recording_worker* worker, const guid* storage_id);
// The worker's query to that engine in its present round, or nullptr.
multistorage_query* multistorage_query_find(const recording_worker* worker, const guid* storage_id);
// What the worker told the others when it began asking (its offer).
multistorage_offer multistorage_worker_offer(const recording_worker* worker);
// Bytes the whole programme of the worker needs: the room test of the order.
uint64_t multistorage_need(const recording_worker* worker);

// The request body: {"StorageID":...,"FreeSpace":...,"Overlap":..., then the
// worker's ProgramID, ChannelNumber and StartTime and the event's
// _RecordDuplicate when present}. False when out of memory.
bool multistorage_body(buffer* out, const multistorage_query* query);

// What one engine asks (a request body's members, checked).
struct multistorage_question {
  guid storage_id;
  const char* program_id;
  const char* channel_number;
  int64_t start_time;
  int64_t record_duplicate;
  uint64_t free_space;
  bool overlap;
};
// Check a request body's members: StorageID a GUID that is not all zero,
// ProgramID and ChannelNumber texts, StartTime a positive integer, FreeSpace
// (absent 0) not negative, Overlap and _RecordDuplicate integers when present.
// The texts point into `members`. False for anything else.
bool multistorage_question_read(const dict* members, multistorage_question* out);
// The word for a question (nullptr: the local worker is in an unknown state,
// answered with "500 Internal Server Error"). Never creates events or workers;
// a worker still asking remembers what it answered.
const char* multistorage_answer(scheduler* s, const multistorage_question* question, int64_t now);
// The vote of an engine with no worker for the programme yet, from the
// figures it would tell at its admission, against the asker's: the same order
// as once it has a worker. As engines of the first protocol vote instead when
// the scheduler is set so.
const char* multistorage_vote(const scheduler* s, uint64_t channel_key, int64_t record_start_time,
                              int64_t record_end_time, uint64_t asker_free, bool asker_overlap, const guid* asker,
                              int64_t now);
