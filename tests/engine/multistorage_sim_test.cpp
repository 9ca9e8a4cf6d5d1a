// A deterministic simulation of engines on one LAN settling who records a
// programme. Each engine runs the same decisions as the engine (the order,
// the replies, what answers ask of a worker, the watch and its take-up) or,
// for some, the first protocol's live vote; the driver adds what a LAN adds:
// admissions at each engine's own clock, message delays, crossing questions,
// stopped engines, cut links and liars. Each seed is one schedule; a failing
// seed prints its trace and replays alone with MULTISTORAGE_SIM_SEED=<seed>.
// MULTISTORAGE_SIM_SEEDS=<n> runs n schedules instead of the fixed set.
#include "engine/multistorage_vote.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Simulated time is in milliseconds, so one second is 1000 units; every delay and span below is in
// these units.
constexpr int64_t second = 1000;
// Used as the first deadline armed on each peer at admission, and passed to the vote functions as
// the round's length, e.g. when an answering engine decides whether it gives in.
constexpr int64_t deadline_ms = 15 * second;  // a round's deadline
// A post whose link was up when sent finishes with no answer this long after sending, unless an
// answer came back first.
constexpr int64_t request_timeout_ms = 10 * second;
// A post sent while either end is cut finishes with no answer after only this long.
constexpr int64_t connect_timeout_ms = 2 * second;
// The recording rate: a programme of 60 s needs 60 × 2,000,000 = 120,000,000 bytes.
constexpr uint64_t bytes_per_second = 2000000;

// `ours` runs this engine's decisions, `first` the first protocol's live vote; a `liar` answers
// recording_data to every question and is never admitted.
enum class kind : uint8_t { ours, first, liar };
// none until admission; checking during the round; start then data 200 to 2000 ms later; failed
// when the disk is too small; the other two after giving way to another engine.
enum class state : uint8_t { none, checking, start, data, failed, other_existing, other_data };

// One fault per schedule, chosen in play; `from` and `to` are true times and bound the span of a
// stop or a cut.
struct fault {
  enum { none, stop, cut, liar, skew } what = none;
  int engine = -1;
  int64_t from = 0, to = 0;
};

// One engine's record of another during its round; the three generations are matched against the
// values captured by pending callbacks, so an answer, retry or deadline armed before a newer one
// is dropped.
struct sim_peer {
  multistorage_peer view{};
  // in_flight while a request is out, sent once any was sent, closed once a deadline closed the
  // peer, refreshed once a re-ask after a pause touched it, silent when the last request got no
  // answer.
  bool in_flight = false, sent = false, answered = false, closed = false, refreshed = false, silent = false;
  int64_t deadline_due = 0;
  // Starts far in the past so an engine not yet heard from never counts as recently answered.
  int64_t answered_at = -1000000;  // its last answer
  uint64_t request = 0;       // generation of the request on the wire
  uint64_t retry = 0;         // generation of the armed retry (0: none)
  uint64_t deadline = 0;      // generation of the armed deadline
};

struct sim;

// One simulated host: its offer, clock, round state, per-peer records and the state of its watch
// over another engine's recording.
struct engine {
  int index = 0;
  kind what = kind::ours;
  multistorage_offer told{};
  uint32_t free_streams = 1;
  int64_t skew_ms = 0;         // its clock minus the true time
  int64_t defer_ms = 0;        // its pass comes this late (library loading, a busy moment)
  state st = state::none;
  std::vector<sim_peer> peers;
  // One counter for requests, retries, deadlines and polls; each arming takes a new value, which
  // makes every earlier callback of the same kind stale.
  uint64_t generation = 1;
  // the watch
  int recorder = -1;
  uint8_t failures = 0, confirms = 0;
  bool document_found = false;
  uint64_t watch = 0;          // generation of the armed poll
  bool watch_in_flight = false;
  uint64_t watch_request = 0;
  // Set when this engine, still unadmitted, answers an engine with any word but vote_mine; admit
  // reads it to carry that concession into its own round.
  std::vector<int64_t> consent_until;  // per engine: answered with no worker yet, binds until then
  // Zero until this engine first answers that asker in state none; the give-in window is measured
  // from it.
  std::vector<int64_t> first_asked;    // per engine: its first question before a worker was made
  std::vector<bool> gave_in;
  int distrusted = -1;         // an engine whose word was found false
  int64_t data_at = 0;         // its recording's first bytes: the file is listed a moment later
  int64_t last_look = 0, last_poll = -1000000;
  int files = 0;               // recordings begun
  bool by_deadline = false;    // began only because the time ran out
  bool unconfirmed = false;
  // Half-open spans of true time, [first, second), as tested by within and resume_of.
  std::vector<std::pair<int64_t, int64_t>> stopped, cut;
};

struct item {
  int64_t at;
  uint64_t order;
  std::function<void()> run;
  // priority_queue keeps the largest on top, so the test is inverted: the earliest event runs
  // first and events at the same time run in the order armed, which keeps each seed's schedule
  // fixed.
  bool operator<(const item& o) const { return at != o.at ? at > o.at : order > o.order; }
};

// The whole LAN for one seed: engines, the event queue, true time and the programme's bounds.
struct sim {
  std::mt19937_64 rng;
  std::vector<engine> engines;
  std::priority_queue<item> queue;
  uint64_t order = 0;
  int64_t now = 0;
  int64_t start_ms = 0, end_ms = 0;  // the programme, true time
  // Bytes for the whole programme, set in build from its length.
  uint64_t need = 0;
  fault f;
  std::string trace;
  bool tracing = false;

  explicit sim(uint64_t seed) : rng(seed) {}

  // Inclusive on both ends: uniform(1, 40) is 1 plus rng() modulo 40.
  int64_t uniform(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1)); }
  // order++ gives each event a unique tie-breaker.
  void at(int64_t when, std::function<void()> run) { queue.push(item{when, order++, std::move(run)}); }
  // Each trace line is cut at 255 characters and prefixed with the true time.
  void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    trace += std::to_string(now) + " " + line + "\n";
  }

  static bool within(const std::vector<std::pair<int64_t, int64_t>>& spans, int64_t t) {
    for (auto& s : spans)
      if (t >= s.first && t < s.second) return true;
    return false;
  }
  // The end of the stop span holding t, or t itself when the engine runs at t.
  int64_t resume_of(const engine& e, int64_t t) {
    for (auto& s : e.stopped)
      if (t >= s.first && t < s.second) return s.second;
    return t;
  }
  // A cut on either end breaks the link between them.
  bool linked(int a, int b, int64_t t) { return !within(engines[a].cut, t) && !within(engines[b].cut, t); }
  // Run `run` on engine e at `when`, or when it resumes if it is stopped then.
  void on(int e, int64_t when, std::function<void()> run) {
    // The stop is judged when the event fires, so something arriving at a stopped engine waits for
    // its resume rather than being lost.
    at(when, [this, e, run] {
      int64_t r = resume_of(engines[e], now);
      if (r != now) at(r, run);
      else run();
    });
  }
  // The engine's own clock; admission and answers judge the programme's times by it, not by true
  // time.
  int64_t clock_of(const engine& e) { return now + e.skew_ms; }
  // Milliseconds left on that engine's clock; callers divide by 1000 for seconds.
  int64_t until_end(const engine& e) { return end_ms - clock_of(e); }

  // ---- answering ----
  const char* answer(engine& b, int asker) {
    engine& a = engines[asker];
    // A liar claims data whatever its state.
    if (b.what == kind::liar) return multistorage_word::recording_data;
    int64_t t = clock_of(b);
    switch (b.st) {
    case state::none: {
      if (t >= end_ms) return multistorage_word::not_recording;
      // Bytes for what is left; the division drops a partial second, so 90,500 ms left gives 90 ×
      // 2,000,000.
      uint64_t need_now = (end_ms - t) / 1000 * bytes_per_second;
      if (b.what == kind::first) {
        multistorage_live live{b.told.free_space, 0, b.free_streams, 0, b.told.overlap};
        return multistorage_first_vote(&live, need_now, a.told.free_space, a.told.overlap, &b.told.storage_id,
                                       &a.told.storage_id);
      }
      const char* word = multistorage_word::vote_mine;
      // More than 5 s before the start on b's clock, b claims nothing; otherwise it defers when it
      // cannot hold the rest or the asker's offer ranks above its own.
      if (t + 5 * second < start_ms) word = multistorage_word::not_recording;
      else if (b.told.free_space < need_now || multistorage_offer_above(&a.told, &b.told, need))
        word = multistorage_word::vote_yours;
      // The first question's true time is kept once per asker.
      if (!b.first_asked[asker]) b.first_asked[asker] = now;
      // A claim b would make is given up once gives_in judges the asker has waited long enough
      // since its first question.
      if (word == multistorage_word::vote_mine && multistorage_gives_in(b.first_asked[asker], now, deadline_ms)) {
        word = multistorage_word::vote_yours;
        b.gave_in[asker] = true;
      }
      // An early not_recording counts as given in, since no claim was made.
      if (t + 5 * second < start_ms) b.gave_in[asker] = true;  // not due: no claim made
      // Any word but vote_mine binds b until the first question plus the deadline and the margin;
      // b's own later admission reads this.
      if (word != multistorage_word::vote_mine)
        b.consent_until[asker] = b.first_asked[asker] + deadline_ms + multistorage_concession_margin_ms;
      return word;
    }
    case state::checking: {
      sim_peer& p = b.peers[asker];
      // The asker is treated as not yet answered until b has sent it a request and while that
      // request is out.
      bool in_flight = !p.sent || p.in_flight;
      if (b.what == kind::first) {
        if (in_flight) return multistorage_word::ask_again;
        // No need remains once b's clock passes the end.
        uint64_t need_now = t < end_ms ? (end_ms - t) / 1000 * bytes_per_second : 0;
        multistorage_live live{b.told.free_space + need_now, need_now, b.free_streams, 1, b.told.overlap};
        return multistorage_first_vote(&live, need_now, a.told.free_space, a.told.overlap, &b.told.storage_id,
                                       &a.told.storage_id);
      }
      // bound_until gives the latest consent still binding b, which the reply weighs.
      const char* word =
          multistorage_reply(&b.told, need, &p.view, &a.told, bound_until(b), in_flight, now, deadline_ms);
      // When the reply left b's view of the asker both conceded and settled, b reopens that peer
      // and asks it at once.
      if (p.view.conceded && p.view.settled) {
        p.view.settled = false;
        p.closed = false;
        ask_now(b.index, asker);
      }
      return word;
    }
    case state::start:
      return multistorage_word::recording_start;
    case state::data:
      return multistorage_word::recording_data;
    case state::other_data:
      if (b.what == kind::ours && b.recorder >= 0) {
        // Before replying, a watcher with no failures and no poll out polls the recorder if the
        // poll spacing has passed, so later replies rest on a fresh look.
        if (!b.watch_in_flight && b.failures == 0 && now - b.last_poll >= multistorage_poll_spacing_ms) poll(b.index);
        return multistorage_watching_reply(&b.told, &a.told, need, b.failures, until_end(b) / 1000);
      }
      return multistorage_word::not_recording;
    default:
      return multistorage_word::not_recording;
    }
  }

  // A POST from a to b; `done` gets the word, or nullptr for no answer.
  void post(int a, int b, std::function<void(const char*)> done) {
    int64_t sent = now;
    // Shared by the timeout and the real answer; only the first to finish reaches `done`.
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, a, finished, done](const char* word) {
      if (*finished) return;
      *finished = true;
      // Delivery goes through `on`, so a stopped asker gets the word when it resumes.
      on(a, now, [done, word] { done(word); });
    };
    // A cut at send time means nothing reaches b; only the connect timeout fires.
    if (!linked(a, b, sent)) {
      at(sent + connect_timeout_ms, [finish] { finish(nullptr); });
      return;
    }
    // Armed even when the answer comes back; the later of the two is dropped by `finished`.
    at(sent + request_timeout_ms, [finish] { finish(nullptr); });
    // 1 to 40 ms each way, and one message in ten is held a further 100 to 2000 ms, which lets
    // questions cross.
    int64_t there = sent + uniform(1, 40) + (rng() % 10 == 0 ? uniform(100, 2000) : 0);
    // A stopped b answers only when it resumes; if that is past the request timeout, the asker has
    // already had nothing.
    on(b, there, [this, a, b, finish] {
      const char* word = answer(engines[b], a);
      if (tracing) log("e%d answers e%d: %s", b, a, word);
      int64_t back = now + uniform(1, 40);
      // The answer is lost if the link is cut on its way back, leaving the timeout to finish.
      at(back, [this, a, b, finish, word] {
        if (linked(a, b, now)) finish(word);
      });
    });
  }

  // ---- a worker's round (the same decisions as the engine's) ----
  int64_t bound_until(const engine& e) {
    // The latest conceded_until among peers whose view still binds, or 0 when none does.
    int64_t until = 0;
    for (auto& p : e.peers)
      if (multistorage_peer_binds(&p.view, now) && p.view.conceded_until_ms > until) until = p.view.conceded_until_ms;
    return until;
  }
  void send(int e, int to) {
    engine& me = engines[e];
    sim_peer& p = me.peers[to];
    // One request per peer at a time, and none once the round has ended.
    if (p.in_flight || me.st != state::checking) return;
    // Records whether the peer's offer was known when this request left.
    p.view.sent_knowing = p.view.knows_told;
    p.sent = p.in_flight = true;
    uint64_t g = p.request = ++me.generation;
    post(e, to, [this, e, to, g](const char* word) {
      engine& me2 = engines[e];
      sim_peer& p2 = me2.peers[to];
      // An answer that arrives after the round ended, or to a request since replaced or cleared,
      // is ignored.
      if (me2.st != state::checking || p2.request != g) return;
      p2.in_flight = false;
      if (tracing) log("e%d hears from e%d: %s", e, to, word ? word : "(nothing)");
      p2.silent = word == nullptr;
      if (word) heard(e, to, word);
      else silent(e, to);
    });
  }
  void ask_now(int e, int to) {
    // The send goes through a zero-delay retry so it replaces any retry already armed and runs as
    // its own event.
    if (engines[e].peers[to].in_flight) return;
    arm_retry(e, to, 0);
  }
  void arm_retry(int e, int to, int64_t delay) {
    // A new retry generation makes any earlier armed retry for this peer a no-op.
    uint64_t g = engines[e].peers[to].retry = ++engines[e].generation;
    on(e, now + delay, [this, e, to, g] {
      if (engines[e].peers[to].retry != g) return;
      engines[e].peers[to].retry = 0;
      send(e, to);
    });
  }
  // Retries come 1.5 to 2.5 s later.
  void retry_later(int e, int to) { arm_retry(e, to, uniform(1500, 2500)); }
  void arm_deadline(int e, int to, int64_t delay) {
    // Kept so check can tell when a round overran this deadline.
    engines[e].peers[to].deadline_due = now + delay;
    uint64_t g = engines[e].peers[to].deadline = ++engines[e].generation;
    on(e, now + delay, [this, e, to, g] {
      engine& me = engines[e];
      sim_peer& p = me.peers[to];
      if (me.st != state::checking || p.deadline != g) return;
      bool was_settled = p.view.settled;
      switch (multistorage_deadline(&p.view, now)) {
      case multistorage_deadline_step::wait_binding:
        // Waits until the peer's consent stops binding, then decides again.
        arm_deadline(e, to, p.view.conceded_until_ms - now);
        return;
      case multistorage_deadline_step::reopen:
        arm_deadline(e, to, multistorage_short_round_ms);
        reopen(e);
        return;
      case multistorage_deadline_step::extend:
        arm_deadline(e, to, multistorage_short_round_ms);
        return;
      case multistorage_deadline_step::close:
        break;
      }
      // Closing: a request still out counts as silent, request 0 makes its late answer stale,
      // retry 0 disarms a pending retry, and check runs as a deadline check.
      if (tracing && !was_settled) log("e%d gives up waiting for e%d", e, to);
      if (p.in_flight) p.silent = true;
      p.closed = true;
      p.in_flight = false;
      p.request = 0;
      p.retry = 0;
      check(e, true);
    });
  }
  void heard(int e, int to, const char* word) {
    engine& me = engines[e];
    sim_peer& p = me.peers[to];
    p.answered = true;
    p.answered_at = now;
    multistorage_step step;
    // A first-protocol engine has no view to update; the peer is settled only when first_heard
    // says so.
    if (me.what == kind::first) {
      step = multistorage_first_heard(word);
      p.view.settled = step == multistorage_step::settled;
    } else {
      step = multistorage_heard(&me.told, need, &p.view, word, now);
    }
    switch (step) {
    case multistorage_step::give_up_existing:
      // Gives way to an existing recording and does nothing more.
      me.st = state::other_existing;
      return;
    case multistorage_step::give_up_data:
      me.st = state::other_data;
      // Only our engines watch the recorder; a first-protocol engine just stops.
      if (me.what == kind::ours) start_watch(e, to);
      return;
    case multistorage_step::ask_again:
      // A peer already closed by its deadline whose consent no longer binds is taken as settled
      // instead of asked again.
      if (p.closed && !multistorage_peer_binds(&p.view, now)) {
        p.view.settled = true;
        check(e, true);
        return;
      }
      retry_later(e, to);
      return;
    case multistorage_step::reopen:
      reopen(e);
      check(e, false);
      return;
    case multistorage_step::settled:
      check(e, false);
      return;
    }
  }
  void reopen(int e) {
    engine& me = engines[e];
    // Skips itself and a distrusted engine, and asks only the peers ask_afresh accepts; a closed
    // peer gets a new short deadline because closing ended its old one.
    for (size_t i = 0; i < me.peers.size(); i++) {
      sim_peer& o = me.peers[i];
      if (static_cast<int>(i) == e || static_cast<int>(i) == me.distrusted) continue;
      if (!multistorage_ask_afresh(&o.view, o.answered_at, now)) continue;
      o.view.settled = false;
      if (o.closed) {
        o.closed = false;
        arm_deadline(e, static_cast<int>(i), multistorage_short_round_ms);
      }
      ask_now(e, static_cast<int>(i));
    }
  }
  void silent(int e, int to) {
    engine& me = engines[e];
    sim_peer& p = me.peers[to];
    // A peer whose consent still binds is asked again; otherwise no answer counts as settled.
    if (multistorage_peer_binds(&p.view, now) && !p.closed) {
      retry_later(e, to);
      return;
    }
    p.view.settled = true;
    check(e, false);
  }
  void check(int e, bool deadline) {
    engine& me = engines[e];
    // A round that has already ended is not judged again.
    if (me.st != state::checking) return;
    // a round that overran its deadline by far (the engine was stopped) asks everyone once more
    bool late = false;
    for (size_t i = 0; i < me.peers.size(); i++) {
      const sim_peer& p = me.peers[i];
      if (static_cast<int>(i) != e && multistorage_overran(p.refreshed, p.closed, p.deadline_due, now)) late = true;
    }
    if (late) {
      if (tracing) log("e%d asks again after a pause", e);
      for (size_t i = 0; i < me.peers.size(); i++) {
        sim_peer& p = me.peers[i];
        if (static_cast<int>(i) == e || static_cast<int>(i) == me.distrusted) continue;
        p.refreshed = true;
        // Every other peer is marked refreshed, but one whose view holds keeps its settled state
        // and is not asked.
        if (p.view.holds) continue;
        p.view.settled = false;
        p.closed = false;
        arm_deadline(e, static_cast<int>(i), multistorage_short_round_ms);
        ask_now(e, static_cast<int>(i));
      }
      // The round goes on; the new answers and deadlines call check again.
      return;
    }
    bool all_answered = true;
    bool forced = false;
    for (size_t i = 0; i < me.peers.size(); i++) {
      if (static_cast<int>(i) == e) continue;
      sim_peer& p = me.peers[i];
      // Any unsettled peer, or one whose consent still binds, keeps the round open until a later
      // answer, silence or deadline calls check again.
      if (!p.view.settled || multistorage_peer_binds(&p.view, now)) return;
      // Confirmed only if every other peer gave a real answer, a distrusted one excepted.
      all_answered = all_answered && ((p.answered && !p.silent) || static_cast<int>(i) == me.distrusted);
      // Forced when any peer was settled only by its deadline closing it.
      forced = forced || p.closed;
    }
    me.st = state::start;
    me.files++;
    // Sticky across recordings, so a later take-up cannot clear it.
    me.by_deadline = me.by_deadline || forced || deadline;
    me.unconfirmed = !all_answered;
    if (tracing) log("e%d starts recording%s", e, forced ? " (deadline)" : "");
    // The first bytes come 200 to 2000 ms after the start, and only if the engine is still
    // starting then.
    on(e, now + uniform(200, 2000), [this, e] {
      if (engines[e].st == state::start) {
        engines[e].st = state::data;
        engines[e].data_at = now;
      }
    });
  }
  void admit(int e) {
    engine& me = engines[e];
    // Nothing is admitted after the end on its own clock.
    if (clock_of(me) >= end_ms) return;
    // the admission refuses a recording the disk cannot hold
    if (me.told.free_space < static_cast<uint64_t>((end_ms - clock_of(me)) / 1000) * bytes_per_second) {
      me.st = state::failed;
      if (tracing) log("e%d has no room", e);
      return;
    }
    me.st = state::checking;
    // A fresh set of peers on each admission, so a take-up starts a clean round; the entry at this
    // engine's own index is never used.
    me.peers.assign(engines.size(), sim_peer{});
    if (tracing) log("e%d admits (free %llu, overlap %d)", e, (unsigned long long)me.told.free_space, me.told.overlap);
    // Alone on the LAN, check finds no peer and starts at once.
    if (engines.size() == 1) {
      check(e, false);
      return;
    }
    int asked = 0;
    for (size_t i = 0; i < engines.size(); i++) {
      if (static_cast<int>(i) == e) continue;
      if (static_cast<int>(i) == me.distrusted) {
        me.peers[i].view.settled = true;  // not asked
        continue;
      }
      asked++;
      // If this engine conceded to i and that still binds, it already knows i's offer.
      if (me.consent_until[i] > now) {
        me.peers[i].view.told = engines[i].told;
        me.peers[i].view.knows_told = true;
      }
      // consent_binds decides whether that earlier concession holds in this round.
      if (multistorage_consent_binds(&me.told, &engines[i].told, need, me.gave_in[i], me.consent_until[i], now)) {
        me.peers[i].view.conceded = true;
        me.peers[i].view.conceded_until_ms = me.consent_until[i];
      }
      arm_deadline(e, static_cast<int>(i), deadline_ms);
      ask_now(e, static_cast<int>(i));
    }
    // Everyone else was distrusted, so nothing will call check later.
    if (asked == 0) check(e, false);
  }

  // ---- the watch ----
  void start_watch(int e, int recorder) {
    engine& me = engines[e];
    me.recorder = recorder;
    me.failures = me.confirms = 0;
    me.document_found = false;
    me.last_look = now;
    // The first poll comes 6 to 10 s after giving way.
    arm_poll(e, uniform(6000, 10000));
  }
  void arm_poll(int e, int64_t delay) {
    // A new watch generation makes any poll armed earlier a no-op.
    uint64_t g = engines[e].watch = ++engines[e].generation;
    on(e, now + delay, [this, e, g] {
      if (engines[e].watch == g) poll(e);
    });
  }
  void poll(int e) {
    engine& me = engines[e];
    if (me.st != state::other_data || me.watch_in_flight) return;
    // Disarms the armed poll, since this call may come from answer rather than from that poll.
    me.watch = 0;
    me.watch_in_flight = true;
    me.last_poll = now;
    int r = me.recorder;
    uint64_t g = me.watch_request = ++me.generation;
    post(e, r, [this, e, r, g](const char* word) {
      engine& me2 = engines[e];
      // An answer to an older poll, or one that arrives after the watch ended, is ignored.
      if (me2.watch_request != g || me2.st != state::other_data) return;
      me2.watch_in_flight = false;
      // No answer at all counts as the recorder not holding.
      bool holds = word && multistorage_word_holds(word);
      watch_heard(e, r, holds);
    });
  }
  void watch_heard(int e, int r, bool holds) {
    engine& me = engines[e];
    // The library counts failures through the pointer and decides whether to keep, look again
    // soon, or take up.
    switch (multistorage_watch_heard(holds, &me.failures, until_end(me) / 1000)) {
    case multistorage_watch_step::keep:
      // The recorder's file is looked for only while it says it holds, the file is not found yet,
      // tries remain and may_look allows another look.
      if (holds && !me.document_found && me.confirms < multistorage_confirm_tries &&
          multistorage_may_look(me.last_look, now)) {
        me.last_look = now;
        // the recorder's document: a liar shows no file, a recorder does once
        // its folder has been scanned, a moment after its first bytes
        const engine& rec = engines[r];
        // A real recorder shows its file 1500 ms after its first bytes.
        bool shows = rec.what != kind::liar && rec.st == state::data && now - rec.data_at >= 1500;
        // A look that cannot reach the recorder, cut or stopped, learns nothing and costs no try.
        if (linked(e, r, now) && resume_of(engines[r], now) == now) {
          if (shows) me.document_found = true;
          else if (multistorage_look_fails(false, &me.confirms, until_end(me) / 1000)) {
            me.distrusted = r;
            take_up(e);
            return;
          }
        }
      }
      // Polls slow to 15 to 25 s once nothing is left to check, otherwise stay at 6 to 10 s.
      arm_poll(e, !holds || me.document_found || me.confirms >= multistorage_confirm_tries ? uniform(15000, 25000)
                                                                                           : uniform(6000, 10000));
      return;
    case multistorage_watch_step::look_again:
      // A doubtful poll is repeated after 2.5 to 3.5 s.
      arm_poll(e, uniform(2500, 3500));
      return;
    case multistorage_watch_step::take_up:
      take_up(e);
      return;
    }
  }
  void take_up(int e) {
    engine& me = engines[e];
    if (tracing) log("e%d takes up from e%d", e, me.recorder);
    me.recorder = -1;
    me.watch = 0;
    me.watch_in_flight = false;
    // Runs a new round; a distrusted recorder is then not asked.
    admit(e);
  }

  // ---- one schedule ----
  void build(int n, int firsts, const fault& chosen) {
    f = chosen;
    // The programme starts at 60 s true time and lasts 60 to 600 s.
    start_ms = 60 * second;
    end_ms = start_ms + uniform(60, 600) * second;
    need = static_cast<uint64_t>((end_ms - start_ms) / 1000) * bytes_per_second;
    // One choice in five cannot hold the programme; 20 × need appears twice, so it is the
    // likeliest.
    const uint64_t spaces[] = {need / 2, 10 * need, 20 * need, 20 * need, 40 * need};
    engines.resize(n);
    for (int i = 0; i < n; i++) {
      engine& e = engines[i];
      e.index = i;
      e.consent_until.assign(n, 0);
      e.first_asked.assign(n, 0);
      e.gave_in.assign(n, false);
      // The lowest `firsts` indices run the first protocol.
      e.what = i < firsts ? kind::first : kind::ours;
      e.told.free_space = spaces[rng() % 5];
      // One engine in four overlaps.
      e.told.overlap = rng() % 4 == 0;
      e.told.storage_id = guid{static_cast<uint32_t>(i + 1), 0, 0, {}};
      e.free_streams = static_cast<uint32_t>(1 + rng() % 3);
      e.skew_ms = uniform(-2000, 2000);
      // One engine in five defers up to 8 s, the rest up to 1.5 s.
      e.defer_ms = rng() % 5 == 0 ? uniform(0, 8000) : uniform(0, 1500);
    }
    // A liar takes an engine's place and is skipped below, so it never admits.
    if (f.what == fault::liar) engines[f.engine].what = kind::liar;
    if (f.what == fault::stop) engines[f.engine].stopped.push_back({f.from, f.to});
    if (f.what == fault::cut) engines[f.engine].cut.push_back({f.from, f.to});
    if (f.what == fault::skew) engines[f.engine].skew_ms = uniform(-40000, 40000);
    for (int i = 0; i < n; i++) {
      if (engines[i].what == kind::liar) continue;
      // Admitted when its own clock reads the start plus its deferral: with skew +1500 and defer
      // 300, at true 58,800 ms.
      on(i, start_ms - engines[i].skew_ms + engines[i].defer_ms, [this, i] { admit(i); });
    }
  }
  void run() {
    while (!queue.empty()) {
      item next = queue.top();
      queue.pop();
      // Events after the programme's end are never run.
      if (next.at > end_ms) break;
      now = next.at;
      next.run();
    }
  }
};

struct outcome {
  // Judged from free space alone, over every engine but a liar.
  bool room = false;  // an engine that is no liar can hold the whole programme
  bool ours_room = false;  // one of this version
  int files = 0, ours_files = 0;
  bool by_deadline = false;
  bool unconfirmed_without_fault = false;
};

outcome play(uint64_t seed, std::string* trace, std::string* setting) {
  sim s(seed);
  // The setting comes from a second generator seeded from the seed, so the same seed always gives
  // the same setting and schedule.
  std::mt19937_64 pick(seed * 0x9E3779B97F4A7C15ull + 1);
  // 2 to 8 engines.
  int n = 2 + static_cast<int>(pick() % 7);
  // One seed in three has one or two first-protocol engines, capped so at least one of ours
  // remains.
  int firsts = pick() % 3 == 0 ? 1 + static_cast<int>(pick() % 2) : 0;
  if (firsts >= n) firsts = n - 1;
  fault f;
  // Two values of six give no fault.
  switch (pick() % 6) {
  case 0:
  case 1: break;
  case 2: f.what = fault::stop; break;
  case 3: f.what = fault::cut; break;
  case 4: f.what = fault::liar; break;
  case 5: f.what = fault::skew; break;
  }
  if (f.what != fault::none) {
    f.engine = static_cast<int>(pick() % static_cast<uint64_t>(n));
    // A liar needs at least three engines that are not of the first protocol; otherwise the fault
    // is dropped.
    if (f.what == fault::liar && n - firsts < 3) f.what = fault::none;  // one of ours beside the liar
    // A liar is moved to the last index rather than replace a first-protocol engine.
    if (f.what == fault::liar && f.engine < firsts) f.engine = n - 1;  // a liar is one more host
    // The fault begins 30 to 150 s into true time and lasts 5 to 65 s.
    f.from = 30 * 1000 + static_cast<int64_t>(pick() % 120000);
    f.to = f.from + 5000 + static_cast<int64_t>(pick() % 60000);
  }
  s.tracing = trace != nullptr;
  s.build(n, firsts, f);
  s.run();
  outcome o;
  for (auto& e : s.engines) {
    o.room = o.room || (e.what != kind::liar && e.told.free_space >= s.need);
    o.ours_room = o.ours_room || (e.what == kind::ours && e.told.free_space >= s.need);
    o.files += e.files;
    if (e.what == kind::ours) o.ours_files += e.files;
    o.by_deadline = o.by_deadline || e.by_deadline;
    // Unconfirmed only counts against the rules with no fault and more than one engine.
    if (f.what == fault::none && e.unconfirmed && n > 1) o.unconfirmed_without_fault = true;
  }
  char text[200];
  const char* names[] = {"none", "stop", "cut", "liar", "skew"};
  // broken_rule parses this text, so "fault <name>" and the digit after "(" must stay as written.
  snprintf(text, sizeof text, "%d engines (%d of the first protocol), fault %s on e%d from %lld to %lld ms, programme %lld s",
           n, firsts, names[f.what], f.engine, static_cast<long long>(f.from), static_cast<long long>(f.to),
           static_cast<long long>((s.end_ms - s.start_ms) / 1000));
  *setting = text;
  if (trace) *trace = s.trace;
  (void)firsts;
  return o;
}

// The rules, for one schedule: a text naming the broken one, or "".
std::string broken_rule(uint64_t seed, std::string* setting) {
  outcome o = play(seed, nullptr, setting);
  // A skewed clock counts as no fault for these rules.
  bool faultless = setting->find("fault none") != std::string::npos || setting->find("fault skew") != std::string::npos;
  // The first-protocol count is at most 2, so one digit after "(" holds it.
  int firsts = (*setting)[setting->find('(') + 1] - '0';
  // With no engine able to hold the programme, the only right outcome is no file.
  if (!o.room) return o.files == 0 ? "" : "recorded by an engine without room";
  // (an engine of the first protocol believes a liar for good)
  if (o.files == 0 && (o.ours_room || setting->find("fault liar") == std::string::npos))
    return "the programme was not recorded";
  if (faultless && firsts <= 1 && o.files != 1) return "recorded " + std::to_string(o.files) + " times with no fault";
  // Two engines of the first protocol can each take the other's consent as
  // permission, whatever the others do: the most this version can promise
  // then is that it adds no more than one copy.
  if (faultless && firsts > 1 && o.files > 2) return "more than two files beside engines of the first protocol";
  // After a fault, up to two files, or three beside two first-protocol engines.
  if (!faultless && o.files > 2 + (firsts > 1 ? 1 : 0)) return std::to_string(o.files) + " files after one fault";
  // With no fault and only our engines, no recording may begin by deadline.
  if (setting->find("fault none") != std::string::npos && firsts == 0 && o.by_deadline)
    return "a recording began only because the deadline passed";
  if (o.unconfirmed_without_fault) return "marked unconfirmed though every engine could be asked";
  return "";
}

void check_seeds(uint64_t first, uint64_t count) {
  uint64_t failed = 0;
  for (uint64_t seed = first; seed < first + count; seed++) {
    std::string setting;
    std::string rule = broken_rule(seed, &setting);
    if (rule.empty()) continue;
    // Only the first three failing seeds are replayed for their trace.
    if (++failed <= 3) {
      std::string trace;
      play(seed, &trace, &setting);
      ADD_FAILURE() << "seed " << seed << ": " << rule << "\n" << setting << "\n" << trace;
    }
  }
  EXPECT_EQ(failed, 0u) << "of " << count << " schedules";
  printf("%llu schedules, %llu broke a rule\n", static_cast<unsigned long long>(count),
         static_cast<unsigned long long>(failed));
}

TEST(multistorage_sim, every_rule_holds_on_seeded_schedules) {
  const char* one = getenv("MULTISTORAGE_SIM_SEED");
  const char* many = getenv("MULTISTORAGE_SIM_SEEDS");
  if (one) {
    std::string setting, trace;
    uint64_t seed = strtoull(one, nullptr, 10);
    // The traced play and the untraced one inside broken_rule give the same schedule, as both
    // start from the seed.
    play(seed, &trace, &setting);
    std::string rule = broken_rule(seed, &setting);
    printf("%s\n%s", setting.c_str(), trace.c_str());
    EXPECT_EQ(rule, "") << "seed " << seed;
    return;
  }
  // Without either variable, seeds 1 to 3000.
  check_seeds(1, many ? strtoull(many, nullptr, 10) : 3000);
}

// The driver itself: two engines that only follow the order and have no fault
// record once, with no deadline passing: the better placed one, unless it
// came so late (its pass put off) that it gave in to the other first.
TEST(multistorage_sim, two_engines_settle_on_the_better_placed) {
  int better_recorded = 0;
  for (uint64_t seed = 1; seed < 200; seed++) {
    sim s(seed);
    s.tracing = true;
    s.build(2, 0, fault{});
    // Both engines get 10, 20 or 30 times the need, depending on the seed.
    for (auto& e : s.engines) e.told.free_space = (1 + seed % 3) * 10 * s.need;  // both have room
    s.run();
    // Engine 0 is better when its offer ranks above engine 1's; otherwise engine 1.
    int better = multistorage_offer_above(&s.engines[0].told, &s.engines[1].told, s.need) ? 0 : 1;
    auto admitted = [&](const engine& e) { return s.start_ms - e.skew_ms + e.defer_ms; };
    // Late when the better one was admitted at least 7.5 s after the other, half the deadline.
    bool late = admitted(s.engines[better]) - admitted(s.engines[1 - better]) >= deadline_ms / 2;
    ASSERT_EQ(s.engines[0].files + s.engines[1].files, 1) << "seed " << seed << "\n" << s.trace;
    ASSERT_FALSE(s.engines[0].by_deadline || s.engines[1].by_deadline) << "seed " << seed << "\n" << s.trace;
    if (!late) {
      ASSERT_EQ(s.engines[better].files, 1) << "seed " << seed << "\n" << s.trace;
      better_recorded++;
    }
  }
  // Of the 199 seeds, more than 150 must have the better engine record.
  EXPECT_GT(better_recorded, 150) << "most schedules have both engines admitted close together";
}

} // namespace
