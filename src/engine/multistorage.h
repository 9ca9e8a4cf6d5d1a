// Multistorage: engines on one LAN ask each other before recording an event, so
// a programme is recorded once, by the engine best placed for it. The asking
// side (one query per worker and other engine) and the answering side's vote.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/guid.h"
#include "core/timer.h"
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
// or its recording failed), the programme is taken up by another engine.
constexpr uint64_t multistorage_watch_ms = 20000;
constexpr uint32_t multistorage_watch_spread_ms = 10000;
// Near its end a programme is not taken up: the holder may just have finished first.
constexpr int64_t multistorage_take_up_min_seconds = 10;

// One question to one other engine (tracked, package 142, type 30).
struct multistorage_query {
  multistorage_query* next;   // the worker's open queries
  recording_worker* worker;
  scheduler* owner;           // whose worker it is
  guid storage_id;            // the asked engine
  url target;                 // its base URL, path "/recording_events.post?multistorage"
  timer deadline;
  timer retry;
  webclient_request* request;
  json_reader* reader;
  webclient* client;
  space_info space;           // the asker's, from the admission
  int64_t record_duplicate;   // the event's _RecordDuplicate
  bool has_record_duplicate;
  bool sent;                  // a request has been made at least once
  bool again;                 // the answer asked to ask again
  bool holds;                 // the asked engine said it records (or holds) the programme
  bool conceded;              // the asked engine voted for this one ("vote-yours")
};

// The answers, as sent on the wire.
namespace multistorage_word {
inline constexpr const char* not_recording = "not-recording";
inline constexpr const char* vote_yours = "vote-yours";
inline constexpr const char* vote_mine = "vote-mine";
inline constexpr const char* ask_again = "ask-again";
inline constexpr const char* recording_start = "recording-start";
inline constexpr const char* recording_data = "recording-data";
inline constexpr const char* existing = "existing";
}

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
// Free every open query of a worker, its watch and what it keeps of the round.
void multistorage_withdraw(recording_worker* worker);
// True when, in the worker's present round of asking, that engine has voted
// for this one: the programme is left to this engine and that stands.
bool multistorage_conceded(const recording_worker* worker, const guid* storage_id);
// True while the worker has a question open to that engine that has not come
// back yet: from the query's creation until its first answer, and again while
// a later request is on the wire.
bool multistorage_in_flight(const recording_worker* worker, const guid* storage_id);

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
// answered with "500 Internal Server Error"). Never creates events or workers.
const char* multistorage_answer(scheduler* s, const multistorage_question* question, int64_t now);
// The vote between the asker and this engine for a recording on `channel_key`
// ending at `record_end_time`. `self` is the local worker for that programme
// (or nullptr): with one, this engine weighs the free space it told the
// others at its admission against the asker's, which the asker also sent from
// its admission, so every pair of engines compares the same two figures all
// through the round and their votes never contradict each other.
const char* multistorage_vote(const scheduler* s, uint64_t channel_key, int64_t record_end_time, uint64_t asker_free,
                              bool asker_overlap, const guid* asker, int64_t now,
                              const recording_worker* self = nullptr);
