/*
 * Exercises the engine's multi-storage answers on top of the scheduler fixture in three ways:
 * votes computed directly with multistorage_vote, questions answered from JSON text the way the
 * server parses them, and the request body this engine sends to the others. SetUp pins the local
 * storage id between a lower and a higher id, so ties in free space are decided by id, and
 * TearDown restores the saved id. The helpers share one programme: an event on channel 5.1 lasting
 * 100 s from t0, an optional worker listed in the scheduler, and an already-sent query from that
 * worker to one other engine.
 */
#include "engine/multistorage.h"

#include <sys/stat.h>

#include "core/clock.h"
#include "core/guid.h"
#include "core/key.h"
#include "core/list.h"
#include "core/memory.h"
#include "library/library.h"
#include "net/json.h"
#include "web/recording_events.h"
#include "engine_fixture.h"
#include "../support/buffer_text.h"

namespace {

using namespace engine_test;

// Decimal gigabytes, matching the decimal byte counts in the expected FreeSpace text.
constexpr uint64_t gb = 1000000000;
// The three ids sort as lower < local < higher, which the "equal" cases rely on to decide ties.
constexpr const char* local_id = "22222222-2222-2222-2222-222222222222";
constexpr const char* lower_id = "11111111-1111-1111-1111-111111111111";
constexpr const char* higher_id = "33333333-3333-3333-3333-333333333333";

// A text that does not parse fails the current test through EXPECT_TRUE, but the guid is still
// returned.
guid id_of(const char* text) {
  guid g;
  EXPECT_TRUE(guid_parse(&g, text));
  return g;
}

class multistorage_test : public engine_fixture {
protected:
  // The base fixture is set up first and the real storage id is saved before being overwritten.
  void SetUp() override {
    engine_fixture::SetUp();
    saved_id = identity.storage_id;
    identity.storage_id = id_of(local_id);
  }
  // The id is put back before the base fixture tears down, the reverse order of SetUp.
  void TearDown() override {
    identity.storage_id = saved_id;
    engine_fixture::TearDown();
  }

  // An event of 100 s from t0 on channel 5.1, in the scheduler's list.
  recording_event* add_event(bool duplicate = false) {
    recording_event* e = make_event({.record_start = t0, .record_end = t0 + 100, .duplicate = duplicate});
    event_list_insert(&sched.events, e);
    return e;
  }

  // Asks about the same channel and the same 100 s window as add_event, with now equal to t0, so
  // the programme is due at once.
  const char* vote(uint64_t asker_free, bool asker_overlap, const char* asker = higher_id) {
    guid g = id_of(asker);
    return multistorage_vote(&sched, key_of_text("5.1"), t0, t0 + 100, asker_free, asker_overlap, &g, t0);
  }

  // Answer a question given as JSON text, as the server does.
  std::string ask(const std::string& json, const char** status = nullptr) {
    dict members{};
    json_reader* reader = recording_events_reader_create(&members);
    EXPECT_NE(reader, nullptr);
    json_reader_feed_bytes(reader, reinterpret_cast<const uint8_t*>(json.data()),
                           reinterpret_cast<const uint8_t*>(json.data() + json.size()));
    const char* why = nullptr;
    bool unknown = false;
    const char* word = recording_events_answer(json_reader_is_complete(reader), &members, &sched, t0, &why, &unknown);
    json_reader_release(reader);
    dict_clear(&members);
    if (status) *status = why;
    return word ? word : std::string("<") + why + ">";
  }

  // The asker is higher_id with 1000 bytes free and no overlap; `extra` is spliced in before the
  // closing brace, so it must begin with a comma.
  std::string question(const char* extra = "") {
    return std::string("{\"StorageID\":\"") + higher_id +
           "\",\"FreeSpace\":1000,\"Overlap\":0,\"ProgramID\":\"EP001\",\"ChannelNumber\":\"5.1\",\"StartTime\":" +
           std::to_string(t0) + extra + "}";
  }

  // A worker for the event, in the scheduler's list, that told the others
  // `offered` free at its admission.
  recording_worker* listed_worker(recording_event* e, uint64_t offered) {
    // Pushed to the front of sched.workers; callers that need the scheduler clean again remove it
    // and free it themselves.
    recording_worker* w = recording_worker_create(e);
    EXPECT_NE(w, nullptr);
    if (!w) return nullptr;
    w->offered_free = offered;
    list_push_front(&sched.workers, w);
    return w;
  }

  // A question of `w` to the engine `id`, sent once (not linked to the worker).
  multistorage_query* query_to(recording_worker* w, const char* id) {
    // The query is marked sent, with both timers initialised but unarmed. The caller owns it and
    // must free it, or attach it to w->queries and detach it before freeing.
    auto* q = tracked_new<multistorage_query>(142, 30);
    EXPECT_NE(q, nullptr);
    if (!q) return nullptr;
    q->storage_id = id_of(id);
    q->worker = w;
    q->owner = &sched;
    q->sent = true;
    timer_init(&q->deadline);
    timer_init(&q->retry);
    return q;
  }

  // Same as question() but with a chosen asker id and free space, for the cases that vary them.
  std::string question_from(const char* id, uint64_t free_space) {
    return std::string("{\"StorageID\":\"") + id + "\",\"FreeSpace\":" + std::to_string(free_space) +
           ",\"Overlap\":0,\"ProgramID\":\"EP001\",\"ChannelNumber\":\"5.1\",\"StartTime\":" + std::to_string(t0) +
           "}";
  }

  // Holds the fixture's real storage id between SetUp and TearDown.
  guid saved_id{};
};

// An engine with no worker for the programme yet votes from the figures it
// would tell at its admission; an engine set to the first protocol votes by
// its live figures and free streams.
TEST_F(multistorage_test, vote_table) {
  // Each row carries two expectations: one with sched.vote_first off and one with it on.
  // local_streams counts tuner streams in use out of 4, so 4 leaves none free.
  struct {
    const char* why;
    uint64_t local_free;
    bool local_share;
    uint32_t local_streams;  // tuner streams in use (of 4)
    uint64_t asker_free;
    bool asker_share;
    const char* asker;
    const char* expected;
    const char* expected_first;
  } cases[] = {
      {"both share, asker has less", 20 * gb, true, 1, 10 * gb, true, higher_id, "vote-mine", "vote-mine"},
      {"both share, equal, asker's id higher", 20 * gb, true, 1, 20 * gb, true, higher_id, "vote-mine", "vote-mine"},
      {"both share, equal, asker's id lower", 20 * gb, true, 1, 20 * gb, true, lower_id, "vote-yours", "vote-yours"},
      {"both share, asker has more", 20 * gb, true, 1, 30 * gb, true, higher_id, "vote-yours", "vote-yours"},
      {"only the local engine shares", 20 * gb, true, 1, 90 * gb, false, higher_id, "vote-mine", "vote-mine"},
      {"only the asker shares", 90 * gb, false, 0, 1 * gb, true, higher_id, "vote-yours", "vote-yours"},
      {"neither shares, local streams free, asker has less", 20 * gb, false, 0, 10 * gb, false, higher_id,
       "vote-mine", "vote-mine"},
      {"neither shares, local streams free, asker has more", 20 * gb, false, 0, 30 * gb, false, higher_id,
       "vote-yours", "vote-yours"},
      {"neither shares, no local stream free", 90 * gb, false, 4, 1 * gb, false, higher_id, "vote-yours",
       "vote-yours"},
      {"not enough local space", 100u * 2000000 - 1, true, 1, 0, false, higher_id, "vote-yours", "vote-yours"},
      {"the asker's told space does not hold the programme", 20 * gb, false, 0, 100u * 2000000 - 1, true, higher_id,
       "vote-mine", "vote-yours"},
  };
  // free_bytes and streams are the fixture's local figures; each row overwrites them before its
  // two votes.
  for (const auto& c : cases) {
    free_bytes = c.local_free;
    streams.can_share = c.local_share;
    streams.count = c.local_streams;
    sched.vote_first = false;
    // The "not enough local space" row gives 199,999,999 bytes, one short of 100 s at 2,000,000
    // bytes each. The last row gives the asker that same figure, and there only the first protocol
    // answers "vote-yours".
    EXPECT_STREQ(vote(c.asker_free, c.asker_share, c.asker), c.expected) << c.why;
    sched.vote_first = true;
    EXPECT_STREQ(vote(c.asker_free, c.asker_share, c.asker), c.expected_first) << c.why << " (first protocol)";
  }
  // Back to the current protocol for the window checks below, all asked at now = t0.
  sched.vote_first = false;
  guid g = id_of(higher_id);
  // A window ending at t0 has ended by t0.
  EXPECT_STREQ(multistorage_vote(&sched, key_of_text("5.1"), t0 - 100, t0, 0, false, &g, t0), "not-recording")
      << "the event has ended";
  // A start 60 s after now is not yet due, so the engine answers without voting.
  EXPECT_STREQ(multistorage_vote(&sched, key_of_text("5.1"), t0 + 60, t0 + 160, 0, false, &g, t0), "not-recording")
      << "not due here for a minute: this engine asks when it is";
  EXPECT_STREQ(multistorage_vote(&sched, key_of_text("5.1"), t0 + 3, t0 + 160, 0, false, &g, t0), "vote-mine")
      << "due within a few seconds: it votes";
}

// index_recording puts EP001 in the library, so the programme is held locally before any event
// exists.
TEST_F(multistorage_test, existing_unless_duplicates_are_asked_for) {
  ASSERT_NO_FATAL_FAILURE(index_recording("EP001"));
  EXPECT_EQ(ask(question()), "existing") << "no local event, programme held";
  // With _RecordDuplicate set, a held programme is ignored, and with no event there is nothing to
  // vote on.
  EXPECT_EQ(ask(question(",\"_RecordDuplicate\":1")), "not-recording") << "no local event, duplicates wanted";
  add_event();
  // A local event does not change "existing" while duplicates are not asked for.
  EXPECT_EQ(ask(question()), "existing");
  // The asker has 1000 bytes free, this engine far more: it keeps the recording.
  EXPECT_EQ(ask(question(",\"_RecordDuplicate\":1")), "vote-mine") << "a vote instead";
}

TEST_F(multistorage_test, answers_follow_the_local_worker) {
  recording_event* e = add_event();
  recording_worker* w = recording_worker_create(e);
  ASSERT_NE(w, nullptr);
  // The answer follows this worker's state, so one worker is reused and only its state is changed
  // per row.
  list_push_front(&sched.workers, w);
  struct {
    worker_state state;
    const char* expected;
  } cases[] = {
      {worker_state::start, "recording-start"},
      {worker_state::data, "recording-data"},
      {worker_state::transition, "recording-data"},
      {worker_state::failed, "not-recording"},
      {worker_state::other_storage_existing, "not-recording"},
      {worker_state::other_storage_data, "not-recording"},
  };
  for (const auto& c : cases) {
    w->state = c.state;
    EXPECT_EQ(ask(question()), c.expected) << worker_state_name(c.state);
  }
  const char* status = nullptr;
  // 9 is outside the states listed above, and such a state answers 500 instead of a word.
  w->state = static_cast<worker_state>(9);
  EXPECT_EQ(ask(question(), &status), "<500 Internal Server Error>");
}

TEST_F(multistorage_test, a_question_crossing_ours_is_asked_again_until_ours_has_come_back) {
  recording_worker* w = listed_worker(add_event(), 20 * gb);
  ASSERT_NE(w, nullptr);
  // Our own question to the asker, made but not sent yet, counts as in flight.
  multistorage_query* q = query_to(w, higher_id);
  ASSERT_NE(q, nullptr);
  // Unsent counts as in flight, so the crossing question is told "ask-again".
  q->sent = false;
  w->queries = q;
  EXPECT_EQ(ask(question()), "ask-again");
  q->sent = true;  // its request came back and it waits to ask again
  EXPECT_EQ(ask(question()), "vote-mine") << "now this engine votes";
  // Detached before freeing, so the worker never points at a freed query.
  w->queries = nullptr;
  tracked_free(q);
}

// Two engines checking the same programme weigh the same two figures all
// through the round: what each told the others it had free at its admission.
// What this engine has free by now does not change its vote.
TEST_F(multistorage_test, an_engine_checking_the_programme_weighs_what_it_told_the_others) {
  // The worker offered 20 GB at admission while 50 GB is free now. The last row, 30 GB, lies
  // between the two and gets "vote-yours", which shows the offered figure is the one weighed.
  recording_worker* w = listed_worker(add_event(), 20 * gb);
  ASSERT_NE(w, nullptr);
  w->state = worker_state::checking_other_storage;
  free_bytes = 50 * gb;
  streams.can_share = false;
  streams.count = 0;
  struct {
    const char* why;
    uint64_t asker_free;
    const char* asker;
    const char* expected;
  } cases[] = {
      {"equal, asker's id higher", 20 * gb, higher_id, "vote-mine"},
      {"equal, asker's id lower", 20 * gb, lower_id, "vote-yours"},
      {"asker has less", 10 * gb, lower_id, "vote-mine"},
      {"asker has more than was offered, less than is free now", 30 * gb, higher_id, "vote-yours"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(question_from(c.asker, c.asker_free)), c.expected) << c.why;
  list_remove(&sched.workers, w);
  recording_worker_free(w);
}

// A "vote-yours" binds the engine that gave it: the engine it voted for is
// asked again even where it had already consented, and its consent no longer
// lets this one record; once bound, this engine objects to nobody.
TEST_F(multistorage_test, a_vote_for_the_asker_binds_this_engine) {
  recording_worker* w = listed_worker(add_event(), 20 * gb);
  ASSERT_NE(w, nullptr);
  w->state = worker_state::checking_other_storage;
  multistorage_query* q = query_to(w, higher_id);
  ASSERT_NE(q, nullptr);
  // Stands for an earlier consent from the asker, given before the asker had its own worker.
  q->peer.settled = true;  // it had answered "not-recording" before it had a worker
  w->queries = q;
  // 90 GB against the 20 GB offered, so the asker wins and this engine concedes.
  EXPECT_EQ(ask(question_from(higher_id, 90 * gb)), "vote-yours") << "the asker is better placed";
  EXPECT_TRUE(q->peer.conceded);
  EXPECT_FALSE(q->peer.settled) << "its earlier consent is no permission now";
  EXPECT_TRUE(timer_is_set(&q->retry)) << "it is asked again";
  // The lower id with only 1 GB would lose to this engine, yet the bound engine still votes for
  // it.
  EXPECT_EQ(ask(question_from(lower_id, 1 * gb)), "vote-yours") << "bound: no objection to anyone";
  // A "not-recording" heard from the engine it conceded to reopens the round.
  multistorage_offer self = multistorage_worker_offer(w);
  EXPECT_EQ(multistorage_heard(&self, multistorage_need(w), &q->peer, "not-recording",
                               static_cast<int64_t>(clock_ms())), multistorage_step::reopen)
      << "its \"not-recording\" says it dropped out";
  // Detached before multistorage_query_free, and the worker is unlinked from the list before
  // recording_worker_free.
  w->queries = nullptr;
  multistorage_query_free(q);
  list_remove(&sched.workers, w);
  recording_worker_free(w);
}

TEST_F(multistorage_test, malformed_questions_are_refused) {
  add_event();
  const char* status = nullptr;
  std::string id = std::string("\"StorageID\":\"") + higher_id + "\"";
  std::string rest = ",\"ProgramID\":\"EP001\",\"ChannelNumber\":\"5.1\",\"StartTime\":" + std::to_string(t0);
  // Each row breaks one rule: JSON syntax, object shape, a missing member, a member of the wrong
  // type, an id that is malformed or all zero, a zero StartTime, a negative FreeSpace, or a
  // StartTime too large for its number.
  const std::string cases[] = {
      "",
      "not json",
      "{" + id + rest,                                              // cut off
      "[" + question() + "]",                                       // not an object
      "{" + id + ",\"ProgramID\":\"EP001\",\"ChannelNumber\":\"5.1\"}",  // no StartTime
      "{" + id + ",\"ChannelNumber\":\"5.1\",\"StartTime\":5}",     // no ProgramID
      "{\"StorageID\":\"not-a-guid\"" + rest + "}",
      "{\"StorageID\":\"00000000-0000-0000-0000-000000000000\"" + rest + "}",
      "{" + rest.substr(1) + "}",                                   // no StorageID
      "{" + id + ",\"ProgramID\":\"EP001\",\"ChannelNumber\":\"5.1\",\"StartTime\":0}",
      "{" + id + ",\"ProgramID\":\"EP001\",\"ChannelNumber\":\"5.1\",\"StartTime\":\"soon\"}",
      "{" + id + rest + ",\"FreeSpace\":-5}",
      "{" + id + rest + ",\"FreeSpace\":\"lots\"}",
      "{" + id + rest + ",\"StartTime\":99999999999999999999999}",
      "{" + id + ",\"ProgramID\":7,\"ChannelNumber\":\"5.1\",\"StartTime\":5}",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c, &status), "<400 Bad Request>") << c;
  }
  // Refused questions leave the scheduler as it was: no worker and only the event added above.
  EXPECT_EQ(sched.workers, nullptr) << "a question never makes a worker";
  EXPECT_EQ(list_count(sched.events), 1u) << "nor an event";
}

TEST_F(multistorage_test, request_body_byte_for_byte) {
  // make_event defaults supply the EP001 programme and channel 5.1 seen in the body; StorageID is
  // the local id set in SetUp.
  recording_event* e = make_event({.duplicate = true});
  ASSERT_NE(e, nullptr);
  recording_worker* w = recording_worker_create(e);
  ASSERT_NE(w, nullptr);
  multistorage_query q{};
  q.worker = w;
  q.space.free_space = 50 * gb;
  q.space.committed = 10 * gb;
  q.space.pending = 5 * gb;
  q.space.can_share_stream = true;
  q.has_record_duplicate = true;
  q.record_duplicate = 1;
  test_support::owned_buffer b;
  // FreeSpace is free minus committed minus pending, 50 − 10 − 5 = 35 GB. Overlap is 1 because
  // can_share_stream is set, and _RecordDuplicate follows because has_record_duplicate is set.
  ASSERT_TRUE(multistorage_body(b.b, &q));
  EXPECT_EQ(test_support::buffer_text(b.b),
            std::string("{\"StorageID\":\"") + local_id +
                "\",\"FreeSpace\":35000000000,\"Overlap\":1,\"ProgramID\":\"EP001\",\"ChannelNumber\":\"5.1\","
                "\"StartTime\":" + std::to_string(t0) + ",\"_RecordDuplicate\":1}");

  // More committed than free: 0, and no _RecordDuplicate without one.
  q.space.free_space = 1;
  // 1 byte free against 15 GB committed and pending gives 0 instead of wrapping round.
  q.space.can_share_stream = false;
  q.has_record_duplicate = false;
  test_support::owned_buffer c;
  ASSERT_TRUE(multistorage_body(c.b, &q));
  EXPECT_EQ(test_support::buffer_text(c.b),
            std::string("{\"StorageID\":\"") + local_id +
                "\",\"FreeSpace\":0,\"Overlap\":0,\"ProgramID\":\"EP001\",\"ChannelNumber\":\"5.1\",\"StartTime\":" +
                std::to_string(t0) + "}");
  // The worker is freed before the event it was created for.
  recording_worker_free(w);
  recording_event_free(e);
}

} // namespace
