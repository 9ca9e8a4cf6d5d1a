// The rules by which engines on one LAN settle which of them records a
// programme: one order of engines by what each told when it began asking, and
// what one engine makes of the answers it hears and gives. Pure: no timers, no
// sockets, no clock of its own, so a simulation can run them by the thousand.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/guid.h"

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

// What an engine tells the others when it begins asking about a programme.
struct multistorage_offer {
  uint64_t free_space; // FreeSpace: free less what it has promised to other recordings
  bool overlap;        // Overlap: it can join a tuner stream already open for the channel
  guid storage_id;
};

// True when `a` is better placed than `b` to record a programme that needs
// `need` bytes: the one whose told free space holds the programme, then the one
// that can share a stream, then the one with more told free space, and the
// lower StorageID when all else is equal. A strict total order: for two
// different StorageIDs exactly one of (a, b) and (b, a) is true, and it is
// transitive, so engines that all follow it can never vote in a ring.
bool multistorage_offer_above(const multistorage_offer* a, const multistorage_offer* b, uint64_t need);

// One other engine as this engine sees it while a worker asks about a programme.
struct multistorage_peer {
  multistorage_offer told; // from its own question about the programme
  bool knows_told;         // it has asked this engine in this round
  bool sent_knowing;       // the request now on the wire went out after its figures were known
  bool settled;            // its last answer lets this engine go on (or it never answered in time)
  bool holds;              // it records or already holds the programme
  bool starting;           // its last answer was "recording-start"
  bool conceded;           // this engine voted for it: the programme is left to it
  bool defers;             // it voted for itself against the order: this engine leaves the programme to it
  int64_t conceded_until_ms; // the concession holds until then (clock_ms)
};

// What an answer asks of the worker.
enum class multistorage_step : uint8_t {
  ask_again,      // ask this engine again in a while
  settled,        // this engine does not stand in the way
  reopen,         // the engine this one left the programme to has dropped out: ask everyone afresh
  give_up_data,   // it records the programme: state other-storage-data
  give_up_existing, // it holds the programme: state other-storage-existing
};

// The further round of a worker that asks everyone again (the engine it left
// the programme to dropped out or its binding ran out, the engine it heard
// "recording-start" from has not said more, or it woke from a pause): long
// enough for an engine that itself waits on a silent one (a request times out
// after 10 s) to answer from what it learnt.
constexpr uint64_t multistorage_short_round_ms = 12000;

// An answer this recent still stands when everyone is asked afresh.
constexpr int64_t multistorage_fresh_answer_ms = 2500;

// How long a concession binds: the engine conceded to had asked this one, so its
// own round ends within `deadline_ms`; the margin lets its "recording-start" arrive.
constexpr int64_t multistorage_concession_margin_ms = 4000;

// The reply of an engine whose worker is still asking about the programme, to
// a question from `peer` (whose figures are `asker`). `bound_until_ms` is when
// the last binding of this engine ends (0, or a time past: none): while one
// holds, this engine has left the programme to some engine in this round, is
// out of the race and objects to nobody. `in_flight`: this engine's own
// question to the asker has not come back yet. A "vote-yours" binds this
// engine to the asker until `now_ms + deadline_ms + margin` where the asker is
// the better placed, else as long as the binding it already has (a binding
// still in force is not stretched).
const char* multistorage_reply(const multistorage_offer* self, uint64_t need, multistorage_peer* peer,
                               const multistorage_offer* asker, int64_t bound_until_ms, bool in_flight,
                               int64_t now_ms, int64_t deadline_ms);

// What the worker makes of `word`, the answer of `peer` to its question, at
// `now_ms`. A word that is none of the protocol's settles like "not-recording".
// The consent of an engine this one is bound to is no permission.
multistorage_step multistorage_heard(const multistorage_offer* self, uint64_t need, multistorage_peer* peer,
                                     const char* word, int64_t now_ms);

// True when a watch poll's word says the recorder still records or holds it.
bool multistorage_word_holds(const char* word);

// True while a concession given to `peer` still binds at `now_ms`.
bool multistorage_peer_binds(const multistorage_peer* peer, int64_t now_ms);

// ---- the protocol as first written --------------------------------------------
// Engines of earlier versions answer by a vote from live figures (their own
// free space less everything they have promised, their own pending worker
// included) and keep nothing between requests. Kept so that such an engine can
// be run beside this one (the configuration option MultistorageVote=first) and
// simulated.

struct multistorage_live {
  uint64_t free_space;  // free bytes now
  uint64_t used;        // committed + pending now
  uint32_t free_streams;
  uint32_t workers_without_stream;
  bool can_share_stream;
};

// What an engine of the first protocol makes of an answer: no memory, so a
// consent always settles.
multistorage_step multistorage_first_heard(const char* word);

// The first protocol's vote against an asker who told (asker_free, asker_overlap),
// for a programme that needs `need` more bytes from now.
const char* multistorage_first_vote(const multistorage_live* local, uint64_t need, uint64_t asker_free,
                                    bool asker_overlap, const guid* local_id, const guid* asker);

// ---- reading an answer ------------------------------------------------------------
// An answer is one JSON string. The reader takes the first one, skipping white
// space before it, and stops there; a body that begins with anything else, or
// one that has not closed its string within multistorage_answer_max bytes, is
// no answer. Whatever follows the string is never read.
constexpr size_t multistorage_answer_max = 256;

enum class multistorage_read : uint8_t { more, word, none };

struct multistorage_answer_reader {
  size_t seen;    // bytes taken so far
  uint8_t state;  // 0 before the string, 1 inside it, 2 after an escape, 3 done
  bool escaped;   // the string held an escape: it is no word of the protocol
  size_t length;
  char word[32];  // the string (cut to 31 bytes; a longer one is no word of the protocol)
};

void multistorage_answer_reset(multistorage_answer_reader* r);
// Take bytes of the body. `more`: nothing decided yet; `word`: the answer is
// in r->word (an unknown text reads as ""); `none`: the body is no answer.
// Once decided, further feeds return the same result.
multistorage_read multistorage_answer_feed(multistorage_answer_reader* r, const uint8_t* first, const uint8_t* last);

// ---- a recorder's recorded-files document -------------------------------------------
// Whether an episode list (a JSON array of objects, as /recorded_files.json
// writes one) holds one item whose ProgramID and StartTime are both the
// programme's, read in pieces of any size. Only the two members at the top of
// each item count; a value longer than the reader keeps never matches.
struct multistorage_listing_reader {
  char program_id[64];  // the programme's
  int64_t start_time;
  bool found;
  // the walk
  uint32_t depth;
  bool in_string, escape, expecting_key, in_number, string_overflow;
  bool program_matches, start_matches;
  uint8_t length;
  char text[72];       // the string or number being read
  char key[16];        // the member whose value comes next ("" for others)
};

// False when the ProgramID does not fit the reader.
bool multistorage_listing_reset(multistorage_listing_reader* r, const char* program_id, int64_t start_time);
// Take bytes; returns r->found.
bool multistorage_listing_feed(multistorage_listing_reader* r, const uint8_t* first, const uint8_t* last);

// ---- the decisions around a round and its watch --------------------------------------

// A round that ends this much after its deadline had a pause (the process was
// stopped or starved): its deadline timer had not run when it was due.
constexpr int64_t multistorage_late_ms = 3000;
// True when a question's deadline, still armed, is overdue by far at `now_ms`.
bool multistorage_overran(bool refreshed, bool closed, int64_t due_ms, int64_t now_ms);

// What a question's deadline asks of it.
enum class multistorage_deadline_step : uint8_t {
  wait_binding, // this engine is bound to it: wait until the binding ends
  reopen,       // the binding just ran out: every engine is asked afresh
  extend,       // it said "recording-start": wait a further round for its next word
  close,        // no objection
};
multistorage_deadline_step multistorage_deadline(multistorage_peer* peer, int64_t now_ms);

// Whether an engine is asked afresh when the worker asks everyone again: not
// while its question is open, not one that holds the programme, not one whose
// answer came in the last moments.
bool multistorage_ask_afresh(const multistorage_peer* peer, int64_t answered_ms, int64_t now_ms);

// An engine with no worker for the programme yet holds an asker back at most
// this long (half a round), then gives in.
bool multistorage_gives_in(int64_t first_asked_ms, int64_t now_ms, int64_t deadline_ms);
// Whether a consent this engine gave before it had a worker binds the worker:
// where the asker is the better placed, or this engine gave in to it.
bool multistorage_consent_binds(const multistorage_offer* self, const multistorage_offer* asker, uint64_t need,
                                bool gave_in, int64_t until_ms, int64_t now_ms);

// Near its end a programme is not taken up: the holder may just have finished first.
constexpr int64_t multistorage_take_up_min_seconds = 10;
// A watch takes up after this many polls in a row that found no holder.
constexpr uint8_t multistorage_watch_failures = 2;
// A recorder's missing file must be missing at this many looks.
constexpr uint8_t multistorage_confirm_tries = 3;

enum class multistorage_watch_step : uint8_t { keep, look_again, take_up };
// One poll of the watched recorder: `holds` (it said it records or holds the
// programme), `failures` (polls in a row without a holder, updated), and the
// programme's seconds left.
multistorage_watch_step multistorage_watch_heard(bool holds, uint8_t* failures, int64_t seconds_left);
// One look into the recorder's list that was read to its end: `found` the
// file; `tries` (looks that found none, updated). True: take the programme up.
bool multistorage_look_fails(bool found, uint8_t* tries, int64_t seconds_left);
// The reply of a watching worker to an engine that asks about the programme
// (it sees nobody recording it): "vote-mine" while its own last poll also
// failed and it is the better placed to take up, else "not-recording".
const char* multistorage_watching_reply(const multistorage_offer* self, const multistorage_offer* asker,
                                        uint64_t need, uint8_t failures, int64_t seconds_left);

// Looks into a recorder's list are this far apart at least, and the first
// comes this long after it said it records: a new file is listed only once
// its folder has been scanned, a moment after the recording starts.
constexpr int64_t multistorage_look_spacing_ms = 6000;
bool multistorage_may_look(int64_t last_look_ms, int64_t now_ms);
// A watching worker asked by another engine polls its recorder at once, but
// not more often than this.
constexpr int64_t multistorage_poll_spacing_ms = 3000;
