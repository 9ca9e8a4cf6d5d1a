/*
 * Holds the decision rules and byte readers that the multistorage exchange runs on, with no
 * network or clock of their own: callers pass the present time in milliseconds. The ranking of
 * offers feeds both sides, this engine's replies to other engines (multistorage_reply) and its
 * reading of their answers (multistorage_heard). Both update one multistorage_peer per other
 * engine, recording what it told, whether this engine conceded to it and until when, whether it
 * defers, holds or is starting. The two readers are reset, then fed the response bytes in chunks
 * until they report a result.
 */
#include "engine/multistorage_vote.h"

#include <cstdlib>
#include <cstring>

namespace {

bool is(const char* word, const char* expected) { return strcmp(word, expected) == 0; }

// The lower StorageID records when all else is equal.
const char* by_space(uint64_t asker_free, uint64_t local_free, const guid* local_id, const guid* asker) {
  if (asker_free < local_free) return multistorage_word::vote_mine;
  if (asker_free == local_free && guid_compare(local_id, asker) < 0) return multistorage_word::vote_mine;
  return multistorage_word::vote_yours;
}

} // namespace

// Strict order: an offer with room for `need` ranks first, then one with overlap set, then more
// free space, then the lower StorageID. Example: need 8, a free 10, b free 6 gives a above b
// whatever their overlap.
bool multistorage_offer_above(const multistorage_offer* a, const multistorage_offer* b, uint64_t need) {
  bool a_fits = a->free_space >= need;
  bool b_fits = b->free_space >= need;
  if (a_fits != b_fits) return a_fits;
  if (a->overlap != b->overlap) return a->overlap;
  if (a->free_space != b->free_space) return a->free_space > b->free_space;
  return guid_compare(&a->storage_id, &b->storage_id) < 0;
}

// A concession binds only while it is set and its end time is still ahead.
bool multistorage_peer_binds(const multistorage_peer* peer, int64_t now_ms) {
  return peer->conceded && now_ms < peer->conceded_until_ms;
}

const char* multistorage_reply(const multistorage_offer* self, uint64_t need, multistorage_peer* peer,
                               const multistorage_offer* asker, int64_t bound_until_ms, bool in_flight,
                               int64_t now_ms, int64_t deadline_ms) {
  // The asker's figures are kept before any decision, so multistorage_heard can later check
  // whether this peer's vote contradicts the order.
  peer->told = *asker;
  peer->knows_told = true;
  bool bound = bound_until_ms > now_ms;
  // An engine that has left the programme to another is out of the race: its
  // objection would only hold back the engines still in it.
  if (!bound && in_flight) return multistorage_word::ask_again;
  // A peer marked as deferring by multistorage_heard is given the programme even when it ranks
  // below.
  bool for_asker = peer->defers || multistorage_offer_above(asker, self, need);
  if (bound || for_asker) {
    // The asker's round ends within its deadline of this first concession;
    // its later questions do not stretch the binding, and one given only
    // because this engine is out of the race ends when that does, so
    // engines bound to each other are all free again in time.
    if (!multistorage_peer_binds(peer, now_ms))
      peer->conceded_until_ms = for_asker ? now_ms + deadline_ms + multistorage_concession_margin_ms : bound_until_ms;
    peer->conceded = true;
    return multistorage_word::vote_yours;
  }
  return multistorage_word::vote_mine;
}

multistorage_step multistorage_heard(const multistorage_offer* self, uint64_t need, multistorage_peer* peer,
                                     const char* word, int64_t now_ms) {
  // Read before any change: it tells whether this engine's question went out after the peer knew
  // its figures.
  bool sent_knowing = peer->sent_knowing;
  // Cleared on every answer, so only the latest "recording-start" keeps the peer marked as
  // starting.
  peer->starting = false;
  if (is(word, multistorage_word::existing)) {
    peer->holds = true;
    return multistorage_step::give_up_existing;
  }
  if (is(word, multistorage_word::recording_data)) {
    peer->holds = true;
    return multistorage_step::give_up_data;
  }
  if (is(word, multistorage_word::recording_start)) {
    peer->starting = true;
    peer->settled = false;
    return multistorage_step::ask_again;
  }
  if (is(word, multistorage_word::vote_mine)) {
    // It knew this engine's figures (it asked, and this engine's question
    // went out after), yet it puts itself first where the order does not:
    // an engine that votes by other rules. Arguing would hold both until the
    // deadline, so this engine leaves the programme to it.
    if (peer->knows_told && sent_knowing && multistorage_offer_above(self, &peer->told, need)) peer->defers = true;
    peer->settled = false;
    return multistorage_step::ask_again;
  }
  if (is(word, multistorage_word::ask_again)) {
    peer->settled = false;
    return multistorage_step::ask_again;
  }
  // This engine left the programme to it: while that binds, its consent is
  // no permission and is asked again until it starts. Its "not-recording"
  // says it dropped out (it failed, or it heard that another engine
  // records), and a binding that ran out before it began may free several
  // engines at once: either way every engine is asked afresh.
  bool binds = multistorage_peer_binds(peer, now_ms);
  if (binds && !is(word, multistorage_word::not_recording)) {
    peer->settled = false;
    return multistorage_step::ask_again;
  }
  // The concession ended, by the peer's "not-recording" or by running out: it and any deferring
  // are dropped and the round is reopened.
  if (peer->conceded) {
    peer->conceded = false;
    peer->defers = false;
    peer->settled = true;
    return multistorage_step::reopen;
  }
  peer->settled = true;
  return multistorage_step::settled;
}

// The same reading without a peer record; any word not listed, unknown ones included, counts as
// settled.
multistorage_step multistorage_first_heard(const char* word) {
  if (is(word, multistorage_word::existing)) return multistorage_step::give_up_existing;
  if (is(word, multistorage_word::recording_data)) return multistorage_step::give_up_data;
  if (is(word, multistorage_word::vote_mine) || is(word, multistorage_word::ask_again) ||
      is(word, multistorage_word::recording_start))
    return multistorage_step::ask_again;
  return multistorage_step::settled;
}

// True for the words by which an engine says it records or is beginning to record the programme.
bool multistorage_word_holds(const char* word) {
  return is(word, multistorage_word::recording_data) || is(word, multistorage_word::recording_start) ||
         is(word, multistorage_word::existing);
}

const char* multistorage_first_vote(const multistorage_live* local, uint64_t need, uint64_t asker_free,
                                    bool asker_overlap, const guid* local_id, const guid* asker) {
  uint64_t used = local->used;
  // Saturating sum: if need plus used wraps, wanted becomes UINT64_MAX so the room test fails
  // instead of passing on a small wrapped value.
  uint64_t wanted = need + used < need ? UINT64_MAX : need + used;
  if (local->free_space < wanted) return multistorage_word::vote_yours;
  // Example: free 100, used 30, need 50 gives wanted 80, room enough, and local_free 70 to weigh
  // against the asker.
  uint64_t local_free = local->free_space - used;
  if (local->can_share_stream) {
    if (!asker_overlap) return multistorage_word::vote_mine;
    return by_space(asker_free, local_free, local_id, asker);
  }
  if (asker_overlap) return multistorage_word::vote_yours;
  // Without stream sharing, a stream must be left for each worker already waiting for one plus
  // this programme.
  if (local->free_streams < local->workers_without_stream + 1) return multistorage_word::vote_yours;
  return by_space(asker_free, local_free, local_id, asker);
}

void multistorage_answer_reset(multistorage_answer_reader* r) { *r = multistorage_answer_reader{}; }

// States: 0 before the string (whitespace skipped), 1 inside it, 2 just after a backslash, 3
// closed, 4 rejected. Every byte counts against multistorage_answer_max, whitespace included;
// bytes after the closing quote are not read.
multistorage_read multistorage_answer_feed(multistorage_answer_reader* r, const uint8_t* first, const uint8_t* last) {
  for (const uint8_t* p = first; p < last && r->state < 3; p++) {
    if (++r->seen > multistorage_answer_max) {
      r->state = 4;
      break;
    }
    uint8_t c = *p;
    switch (r->state) {
    case 0:
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
      if (c != '"') {
        r->state = 4;
        return multistorage_read::none;
      }
      r->state = 1;
      break;
    case 1:
      if (c == '"') {
        r->state = 3;
        break;
      }
      if (c == '\\') {
        r->escaped = true;
        r->state = 2;
        break;
      }
      if (c < 0x20) {  // a raw control character: not JSON
        r->state = 4;
        return multistorage_read::none;
      }
      // Characters beyond the buffer are counted but not stored, so an overlong word can be
      // recognised when the string closes.
      if (r->length + 1 < sizeof r->word) r->word[r->length] = static_cast<char>(c);
      r->length++;
      break;
    case 2:
      r->state = 1;
      break;
    }
  }
  if (r->state == 3) {
    // An overlong or escaped word is returned empty rather than cut or unescaped.
    size_t kept = r->length < sizeof r->word ? r->length : 0;
    if (r->escaped) kept = 0;
    r->word[kept] = 0;
    return multistorage_read::word;
  }
  return r->state == 4 ? multistorage_read::none : multistorage_read::more;
}

// False when the programme's ID and its terminator do not fit the reader's buffer.
bool multistorage_listing_reset(multistorage_listing_reader* r, const char* program_id, int64_t start_time) {
  *r = multistorage_listing_reader{};
  size_t n = strlen(program_id);
  if (n >= sizeof r->program_id) return false;
  memcpy(r->program_id, program_id, n + 1);
  r->start_time = start_time;
  return true;
}

namespace {

// Depth counts both brackets and braces, so an item object inside the top-level array sits at 2.
constexpr uint32_t item_depth = 2;  // [ { "member": value } ]

// A text that would not fit is flagged instead of cut, so a truncated value never passes as a
// match.
void keep(multistorage_listing_reader* r, uint8_t c) {
  if (static_cast<size_t>(r->length) + 1 < sizeof r->text) r->text[r->length++] = static_cast<char>(c);
  else r->string_overflow = true;
}

// At item depth a string right after "{" or "," is a key, otherwise a value; a key that does not
// fit becomes empty, and only a ProgramID value is compared.
void text_ended(multistorage_listing_reader* r) {
  r->text[r->length] = 0;
  bool whole = !r->string_overflow;
  if (r->depth == item_depth && r->expecting_key) {
    bool fits = whole && static_cast<size_t>(r->length) < sizeof r->key;
    memcpy(r->key, fits ? r->text : "", fits ? r->length + 1 : 1);
    r->expecting_key = false;
  } else if (r->depth == item_depth) {
    if (strcmp(r->key, "ProgramID") == 0) r->program_matches = whole && strcmp(r->text, r->program_id) == 0;
    r->key[0] = 0;
  }
  r->length = 0;
  r->string_overflow = false;
}

// StartTime must be a base-10 integer taking up the whole text: "1.5" stops strtoll at the dot and
// does not match.
void number_ended(multistorage_listing_reader* r) {
  r->in_number = false;
  r->text[r->length] = 0;
  if (r->depth == item_depth && strcmp(r->key, "StartTime") == 0 && !r->string_overflow) {
    char* end = nullptr;
    long long value = strtoll(r->text, &end, 10);
    r->start_matches = end && *end == 0 && r->length > 0 && value == r->start_time;
  }
  r->key[0] = 0;
  r->length = 0;
  r->string_overflow = false;
}

} // namespace

// Once an item matches, found stays true and later calls read nothing more.
bool multistorage_listing_feed(multistorage_listing_reader* r, const uint8_t* first, const uint8_t* last) {
  for (const uint8_t* p = first; p < last && !r->found; p++) {
    uint8_t c = *p;
    if (r->in_string) {
      if (r->escape) {
        r->escape = false;
        // Any escape in a string flags it as overflowed, so an escaped value never matches.
        r->string_overflow = true;  // an escaped value is never the programme's
      } else if (c == '\\') {
        r->escape = true;
      } else if (c == '"') {
        r->in_string = false;
        text_ended(r);
      } else {
        keep(r, c);
      }
      continue;
    }
    if (r->in_number) {
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        keep(r, c);
        continue;
      }
      // The byte that ended the number, such as "," or "}", is handled below like any other.
      number_ended(r);
    }
    switch (c) {
    case '"':
      r->in_string = true;
      r->length = 0;
      r->string_overflow = false;
      break;
    case '{':
    case '[':
      r->depth++;
      if (r->depth == item_depth && c == '{') {
        r->expecting_key = true;
        // Each new item starts with no match; both members must be found within one object.
        r->program_matches = r->start_matches = false;
      }
      break;
    case '}':
    case ']':
      if (r->depth == item_depth && c == '}' && r->program_matches && r->start_matches) r->found = true;
      // Stray closers do not push the depth below zero.
      if (r->depth > 0) r->depth--;
      break;
    case ',':
      if (r->depth == item_depth) {
        r->expecting_key = true;
        r->key[0] = 0;
      }
      break;
    default:
      if ((c >= '0' && c <= '9') || c == '-') {
        r->in_number = true;
        r->length = 0;
        r->string_overflow = false;
        keep(r, c);
      }
      break;
    }
  }
  return r->found;
}

bool multistorage_overran(bool refreshed, bool closed, int64_t due_ms, int64_t now_ms) {
  // A zero due time means no deadline was set and never overruns; refreshing or closing ends the
  // test too.
  return !refreshed && !closed && due_ms && now_ms > due_ms + multistorage_late_ms;
}

multistorage_deadline_step multistorage_deadline(multistorage_peer* peer, int64_t now_ms) {
  // Order matters: a live binding waits, an expired concession reopens, a starting peer extends,
  // and only otherwise is the peer closed as settled.
  if (multistorage_peer_binds(peer, now_ms)) return multistorage_deadline_step::wait_binding;
  if (peer->conceded) {
    peer->conceded = false;
    peer->defers = false;
    return multistorage_deadline_step::reopen;
  }
  // it has begun a worker for the programme: its "recording-data" or its
  // failure is a moment away, and recording beside it now would make two
  if (peer->starting) return multistorage_deadline_step::extend;
  peer->settled = true;
  return multistorage_deadline_step::close;
}

bool multistorage_ask_afresh(const multistorage_peer* peer, int64_t answered_ms, int64_t now_ms) {
  // Only a settled peer that does not hold the programme is asked again, and only once its last
  // answer is at least multistorage_fresh_answer_ms old.
  if (!peer->settled || peer->holds) return false;
  return now_ms - answered_ms >= multistorage_fresh_answer_ms;
}

bool multistorage_gives_in(int64_t first_asked_ms, int64_t now_ms, int64_t deadline_ms) {
  // Example: with deadline 15000 the asker gives in 7500 ms after first asking.
  return now_ms - first_asked_ms >= deadline_ms / 2;
}

bool multistorage_consent_binds(const multistorage_offer* self, const multistorage_offer* asker, uint64_t need,
                                bool gave_in, int64_t until_ms, int64_t now_ms) {
  // A consent binds only until its end time and only if this engine gave in or the asker ranks
  // above it.
  if (until_ms <= now_ms) return false;
  return gave_in || multistorage_offer_above(asker, self, need);
}

// A holder's answer clears the failure count; near the programme's end (under
// multistorage_take_up_min_seconds left) nothing is counted and the watch is kept.
multistorage_watch_step multistorage_watch_heard(bool holds, uint8_t* failures, int64_t seconds_left) {
  if (holds) {
    *failures = 0;
    return multistorage_watch_step::keep;
  }
  if (seconds_left < multistorage_take_up_min_seconds) return multistorage_watch_step::keep;
  if (++*failures < multistorage_watch_failures) return multistorage_watch_step::look_again;
  return multistorage_watch_step::take_up;
}

// Looks that found no file count only while there is still time to take the programme up.
bool multistorage_look_fails(bool found, uint8_t* tries, int64_t seconds_left) {
  if (found || seconds_left < multistorage_take_up_min_seconds) return false;
  return ++*tries >= multistorage_confirm_tries;
}

const char* multistorage_watching_reply(const multistorage_offer* self, const multistorage_offer* asker,
                                        uint64_t need, uint8_t failures, int64_t seconds_left) {
  // While the watched holder has failed a poll and time remains, this engine claims the programme
  // against an asker it ranks above; otherwise it says it does not record.
  if (failures > 0 && seconds_left >= multistorage_take_up_min_seconds && multistorage_offer_above(self, asker, need))
    return multistorage_word::vote_mine;
  return multistorage_word::not_recording;
}

// Looks into the recorded files are spaced at least multistorage_look_spacing_ms apart.
bool multistorage_may_look(int64_t last_look_ms, int64_t now_ms) {
  return now_ms - last_look_ms >= multistorage_look_spacing_ms;
}
