/*
 * Tests the decision functions of the multi-storage protocol on their own, with no scheduler: the
 * order on offers, the reply to a question, the step a worker takes on hearing an answer, the
 * first protocol's live vote, readers for an answer body and for a recorder's episode list, the
 * watch over a recorder, and the deadline rules. Offers are free space, overlap and storage id,
 * with ids differing only in data1, so their order is the number given. Times are plain
 * millisecond counts passed in, which lets each rule be checked at its exact edges, such as one
 * millisecond before a limit and at it.
 */
#include "engine/multistorage_vote.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Decimal gigabytes.
constexpr uint64_t gb = 1000000000;
// Bytes a 100 s programme needs, 2,000,000 per second; "room" below means at least this much.
constexpr uint64_t need = 200000000;  // 100 s

// A zero guid with only data1 set, so ids 1, 2 and 3 compare by that byte alone.
guid id(uint8_t n) {
  guid g{};
  g.data1 = n;
  return g;
}

// Brace order is free space, overlap, id.
multistorage_offer offer(uint64_t free_space, bool overlap, uint8_t n) { return {free_space, overlap, id(n)}; }

// Every row is checked both ways round, so exactly one of a above b and b above a must hold.
TEST(multistorage_vote, the_order_table) {
  struct {
    const char* why;
    multistorage_offer a, b;
    bool a_above;
  } cases[] = {
      {"room beats sharing", offer(need, false, 2), offer(need - 1, true, 1), true},
      {"sharing beats space", offer(1 * gb, true, 2), offer(50 * gb, false, 1), true},
      {"more space", offer(20 * gb, false, 2), offer(10 * gb, false, 1), true},
      {"equal: the lower StorageID", offer(20 * gb, false, 1), offer(20 * gb, false, 2), true},
      {"neither has room: sharing, then space", offer(need - 5, false, 1), offer(need - 1, false, 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multistorage_offer_above(&c.a, &c.b, need), c.a_above) << c.why;
    EXPECT_EQ(multistorage_offer_above(&c.b, &c.a, need), !c.a_above) << c.why << " (turned round)";
  }
}

// Engines that follow the order can never vote in a ring: it is a strict total
// order over offers with different StorageIDs, whatever the figures.
TEST(multistorage_vote, the_order_is_total_and_transitive) {
  // A fixed seed keeps the 20000 rounds the same on every run.
  std::mt19937_64 rng(7);
  // The figures sit on the edges around need and repeat 5 GB, so ties in space are common and the
  // id must break them.
  const uint64_t spaces[] = {0, need - 1, need, need + 1, 5 * gb, 5 * gb, 9 * gb};
  // Ids 1, 2 and 3 keep the three offers distinct while space and overlap are random.
  auto draw = [&](uint8_t n) { return offer(spaces[rng() % 7], rng() % 2 == 0, n); };
  for (int round = 0; round < 20000; round++) {
    multistorage_offer a = draw(1), b = draw(2), c = draw(3);
    // Antisymmetry: for distinct ids the two directions never agree.
    EXPECT_NE(multistorage_offer_above(&a, &b, need), multistorage_offer_above(&b, &a, need));
    // Transitivity: a over b and b over c must give a over c, or votes could form a ring.
    if (multistorage_offer_above(&a, &b, need) && multistorage_offer_above(&b, &c, need)) {
      ASSERT_TRUE(multistorage_offer_above(&a, &c, need)) << round;
    }
  }
}

TEST(multistorage_vote, replies) {
  // Self has 20 GB, no overlap and id 2; askers use id 3, so ties would go to self.
  multistorage_offer self = offer(20 * gb, false, 2);
  struct {
    const char* why;
    multistorage_offer asker;
    bool bound, in_flight, defers;
    const char* expected;
    bool conceded;
  } cases[] = {
      {"this engine is better placed", offer(10 * gb, false, 3), false, false, false, "vote-mine", false},
      {"the asker is better placed", offer(30 * gb, false, 3), false, false, false, "vote-yours", true},
      {"questions cross", offer(30 * gb, false, 3), false, true, false, "ask-again", false},
      {"bound to another engine: out of the race", offer(1 * gb, false, 3), true, true, false, "vote-yours", true},
      {"the asker broke the order before: this engine leaves it", offer(1 * gb, false, 3), false, false, true,
       "vote-yours", true},
  };
  for (const auto& c : cases) {
    // A fresh peer per row, so `defers` is the only earlier state carried in.
    multistorage_peer peer{};
    peer.defers = c.defers;
    // Bound rows pass a binding that runs until 9000 while now is 1000.
    int64_t bound_until = c.bound ? 9000 : 0;
    // Now is 1000 and the asker's deadline is 15000 ms.
    EXPECT_STREQ(multistorage_reply(&self, need, &peer, &c.asker, bound_until, c.in_flight, 1000, 15000), c.expected)
        << c.why;
    EXPECT_EQ(peer.conceded, c.conceded) << c.why;
    // Every reply records the asker's figures on the peer, whatever the word.
    EXPECT_TRUE(peer.knows_told) << c.why;
    EXPECT_EQ(peer.told.free_space, c.asker.free_space) << c.why;
    if (c.conceded && !c.bound) {
      // A fresh concession binds until now + deadline + margin, exclusive: 1000 + 15000 + margin −
      // 1 still binds, the next millisecond does not.
      EXPECT_TRUE(multistorage_peer_binds(&peer, 1000 + 15000 + multistorage_concession_margin_ms - 1)) << c.why;
      EXPECT_FALSE(multistorage_peer_binds(&peer, 1000 + 15000 + multistorage_concession_margin_ms)) << c.why;
    }
    if (c.bound) {
      // A concession made while already bound ends with the existing binding at 9000 and is not
      // lengthened.
      EXPECT_TRUE(multistorage_peer_binds(&peer, 8999)) << c.why;
      EXPECT_FALSE(multistorage_peer_binds(&peer, 9000)) << c.why << ": no longer than the binding it has";
    }
  }
}

// A binding runs from the first concession: the asker's round ends within
// its deadline of it, so asking again does not stretch it.
TEST(multistorage_vote, asking_again_does_not_stretch_a_binding) {
  multistorage_offer self = offer(20 * gb, false, 2), better = offer(30 * gb, false, 3);
  multistorage_peer peer{};
  // The first concession at 1000 fixes conceded_until_ms.
  EXPECT_STREQ(multistorage_reply(&self, need, &peer, &better, 0, false, 1000, 15000), "vote-yours");
  int64_t until = peer.conceded_until_ms;
  // Asked again at 9000 while still bound until `until`, the end stays where it was.
  EXPECT_STREQ(multistorage_reply(&self, need, &peer, &better, until, false, 9000, 15000), "vote-yours");
  EXPECT_EQ(peer.conceded_until_ms, until) << "asked again while bound";
  // At until + 1 the binding has run out, so the reply makes a new concession with a later end.
  EXPECT_STREQ(multistorage_reply(&self, need, &peer, &better, 0, false, until + 1, 15000), "vote-yours");
  EXPECT_GT(peer.conceded_until_ms, until) << "a question after the binding ran out is a new concession";
}

TEST(multistorage_vote, what_an_answer_asks_of_the_worker) {
  multistorage_offer self = offer(20 * gb, false, 2);
  multistorage_offer worse = offer(10 * gb, false, 3);
  multistorage_offer better = offer(30 * gb, false, 3);
  struct {
    const char* why;
    const char* word;
    bool knows_told;
    bool sent_knowing;
    multistorage_offer told;
    bool conceded;
    multistorage_step expected;
    bool settled, defers;
  } cases[] = {
      {"no objection", "not-recording", false, false, worse, false, multistorage_step::settled, true, false},
      {"a vote for this engine", "vote-yours", true, true, worse, false, multistorage_step::settled, true, false},
      {"an unknown word", "maybe", false, false, worse, false, multistorage_step::settled, true, false},
      {"it records", "recording-data", false, false, worse, false, multistorage_step::give_up_data, false, false},
      {"it holds the programme", "existing", false, false, worse, false, multistorage_step::give_up_existing, false,
       false},
      {"it starts", "recording-start", false, false, worse, false, multistorage_step::ask_again, false, false},
      {"questions crossed", "ask-again", false, false, worse, false, multistorage_step::ask_again, false, false},
      {"it is better placed", "vote-mine", true, true, better, false, multistorage_step::ask_again, false, false},
      {"its figures are not known yet", "vote-mine", false, false, worse, false, multistorage_step::ask_again, false,
       false},
      {"its answer crossed its question", "vote-mine", true, false, worse, false, multistorage_step::ask_again, false,
       false},
      {"it breaks the order", "vote-mine", true, true, worse, false, multistorage_step::ask_again, false, true},
      {"conceded to: consent is no permission", "vote-yours", true, true, better, true, multistorage_step::ask_again,
       false, false},
      {"conceded to: it dropped out", "not-recording", true, true, better, true, multistorage_step::reopen, true,
       false},
  };
  {
    // Now equals the binding's end, 5000, and a binding ending at 5000 no longer holds then.
    multistorage_peer peer{};
    peer.conceded = true;
    peer.conceded_until_ms = 5000;
    EXPECT_EQ(multistorage_heard(&self, need, &peer, "vote-yours", 5000), multistorage_step::reopen)
        << "a binding that ran out: everyone is asked afresh";
    EXPECT_FALSE(peer.conceded);
  }
  for (const auto& c : cases) {
    multistorage_peer peer{};
    peer.knows_told = c.knows_told;
    peer.sent_knowing = c.sent_knowing;
    peer.told = c.told;
    peer.conceded = c.conceded;
    // Conceded rows bind until 5000 and are heard at 1000, so their binding still holds.
    peer.conceded_until_ms = c.conceded ? 5000 : 0;
    // In this table only "vote-mine" from a worse offer, known when the question was sent, marks
    // the peer as deferring, which later makes replies to it vote "vote-yours".
    EXPECT_EQ(multistorage_heard(&self, need, &peer, c.word, 1000), c.expected) << c.why;
    EXPECT_EQ(peer.settled, c.settled) << c.why;
    EXPECT_EQ(peer.defers, c.defers) << c.why;
    if (c.expected == multistorage_step::reopen) {
      EXPECT_FALSE(peer.conceded) << c.why;
    }
  }
}

// The first protocol's live vote, for the engines this one runs beside.
TEST(multistorage_vote, the_first_protocol_votes_by_live_figures) {
  // Self is id 2, between the lower and higher askers.
  guid local = id(2), lower = id(1), higher = id(3);
  struct {
    const char* why;
    multistorage_live live;
    uint64_t asker_free;
    bool asker_overlap;
    const guid* asker;
    const char* expected;
  } cases[] = {
      {"no room here", {need, 1, 4, 0, true}, 0, false, &higher, "vote-yours"},
      {"only here a stream to share", {20 * gb, 0, 4, 0, true}, 90 * gb, false, &higher, "vote-mine"},
      {"both share, its own pending counted", {20 * gb, 10 * gb, 4, 0, true}, 15 * gb, true, &higher, "vote-yours"},
      {"both share, equal, asker's id lower", {20 * gb, 0, 4, 0, true}, 20 * gb, true, &lower, "vote-yours"},
      {"both share, equal, asker's id higher", {20 * gb, 0, 4, 0, true}, 20 * gb, true, &higher, "vote-mine"},
      {"only the asker shares", {20 * gb, 0, 4, 0, false}, 1, true, &higher, "vote-yours"},
      {"no stream free for its own worker", {20 * gb, 0, 1, 1, false}, 1, false, &higher, "vote-yours"},
      {"neither shares, more here", {20 * gb, 0, 2, 1, false}, 1 * gb, false, &higher, "vote-mine"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(multistorage_first_vote(&c.live, need, c.asker_free, c.asker_overlap, &local, c.asker), c.expected)
        << c.why;
}

// An answer is the first JSON string of the body, whole or in any pieces.
TEST(multistorage_vote, reading_an_answer) {
  // 41 copies of the same value, well past the reader's limit.
  std::string flood = "\"recording-data\",";
  for (int i = 0; i < 40; i++) flood += "\"recording-data\",";
  struct {
    const char* why;
    std::string body;
    multistorage_read expected;
    const char* word;
  } cases[] = {
      {"one word", "\"vote-mine\"", multistorage_read::word, "vote-mine"},
      {"white space first", " \r\n\t\"existing\"", multistorage_read::word, "existing"},
      {"more after the word is never read", "\"recording-data\",\"x\"" + std::string(5000, 'x'),
       multistorage_read::word, "recording-data"},
      {"a flood of values: the first one only", flood, multistorage_read::word, "recording-data"},
      {"not a string", "[\"recording-data\"]", multistorage_read::none, ""},
      {"a number", "42", multistorage_read::none, ""},
      {"an escape: no word of the protocol", "\"vote\\u002dmine\"", multistorage_read::word, ""},
      {"a long string", "\"" + std::string(100, 'a') + "\"", multistorage_read::word, ""},
      {"a string that never ends", "\"" + std::string(1000, 'a'), multistorage_read::none, ""},
      {"white space without end", std::string(1000, ' '), multistorage_read::none, ""},
      {"a control byte inside", "\"vote\nmine\"", multistorage_read::none, ""},
      {"cut off", "\"vote-mi", multistorage_read::more, ""},
      {"empty", "", multistorage_read::more, ""},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.body.data());
    multistorage_answer_reader whole;
    // Each body is fed once whole, then into a second reader one byte at a time until the result
    // is no longer `more`.
    multistorage_answer_reset(&whole);
    EXPECT_EQ(multistorage_answer_feed(&whole, bytes, bytes + c.body.size()), c.expected) << c.why;
    if (c.expected == multistorage_read::word) {
      EXPECT_STREQ(whole.word, c.word) << c.why;
    }
    multistorage_answer_reader split;
    multistorage_answer_reset(&split);
    multistorage_read r = multistorage_read::more;
    for (size_t i = 0; i < c.body.size() && r == multistorage_read::more; i++)
      r = multistorage_answer_feed(&split, bytes + i, bytes + i + 1);
    EXPECT_EQ(r, c.expected) << c.why << " (a byte at a time)";
    if (c.expected == multistorage_read::word) {
      EXPECT_STREQ(split.word, c.word) << c.why << " (a byte at a time)";
    }
    // `seen` never passes multistorage_answer_max + 1, so the reader stops counting bytes past its
    // limit.
    EXPECT_LE(split.seen, multistorage_answer_max + 1) << c.why;
  }
}

// A recorder's episode list shows the programme only in one item with both
// its ProgramID and its StartTime, however the list arrives in pieces.
TEST(multistorage_vote, reading_a_recorders_episode_list) {
  const std::string ours = "{\"Category\":\"series\",\"ProgramID\":\"EP0001\",\"RecordEndTime\":1800003600,"
                           "\"RecordStartTime\":1800000000,\"Resume\":0,\"SeriesID\":\"SH0001\","
                           "\"StartTime\":1800000000,\"Title\":\"Shown\",\"Filename\":\"a.mpg\"}";
  struct {
    const char* why;
    // Every case also has a cut at each position from 0 to the full length, so empty first and
    // second pieces are covered.
    std::string body;
    bool found;
  } cases[] = {
      {"the programme's item", "[" + ours + "]", true},
      {"among others", "[{\"ProgramID\":\"EP0002\",\"StartTime\":1},{\"Deep\":{\"ProgramID\":\"x\"}}," + ours + "]",
       true},
      {"an empty list", "[]", false},
      {"an earlier airing only", "[{\"ProgramID\":\"EP0001\",\"StartTime\":1700000000}]", false},
      {"the two members in neighbouring items",
       "[{\"ProgramID\":\"EP0001\",\"StartTime\":1700000000},{\"ProgramID\":\"EP0009\",\"StartTime\":1800000000}]",
       false},
      {"the ProgramID in one item, the StartTime in the next that has none",
       "[{\"ProgramID\":\"EP0001\",\"StartTime\":1700000000},{\"StartTime\":1800000000}]", false},
      {"the values as other members' values", "[{\"Title\":\"EP0001\",\"Episode\":1800000000}]", false},
      {"a longer ProgramID", "[{\"ProgramID\":\"EP00011\",\"StartTime\":1800000000}]", false},
      {"a longer StartTime", "[{\"ProgramID\":\"EP0001\",\"StartTime\":18000000001}]", false},
      {"the StartTime as a string", "[{\"ProgramID\":\"EP0001\",\"StartTime\":\"1800000000\"}]", false},
      {"an escaped ProgramID", "[{\"ProgramID\":\"EP\\u00301\",\"StartTime\":1800000000}]", false},
      {"a brace inside a string", "[{\"Title\":\"a } b {\",\"ProgramID\":\"EP0001\",\"StartTime\":1800000000}]", true},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.body.data());
    multistorage_listing_reader whole;
    // A reset that fails would leave the reader unusable, hence ASSERT here.
    ASSERT_TRUE(multistorage_listing_reset(&whole, "EP0001", 1800000000));
    EXPECT_EQ(multistorage_listing_feed(&whole, bytes, bytes + c.body.size()), c.found) << c.why;
    for (size_t cut = 0; cut <= c.body.size(); cut++) {
      multistorage_listing_reader split;
      multistorage_listing_reset(&split, "EP0001", 1800000000);
      multistorage_listing_feed(&split, bytes, bytes + cut);
      ASSERT_EQ(multistorage_listing_feed(&split, bytes + cut, bytes + c.body.size()), c.found)
          << c.why << " (cut at " << cut << ")";
    }
  }
  multistorage_listing_reader r;
  // reset reports failure when the ProgramID does not fit the reader's buffer.
  EXPECT_FALSE(multistorage_listing_reset(&r, std::string(100, 'P').c_str(), 1)) << "a ProgramID too long to keep";
}

TEST(multistorage_vote, the_watch) {
  struct {
    const char* why;
    bool holds;
    uint8_t failures;
    int64_t seconds_left;
    multistorage_watch_step expected;
    uint8_t failures_after;
  } cases[] = {
      {"it records", true, 1, 100, multistorage_watch_step::keep, 0},
      {"a first failed poll is asked again", false, 0, 100, multistorage_watch_step::look_again, 1},
      {"a second one takes up", false, 1, 100, multistorage_watch_step::take_up, 2},
      {"not in the last 10 s", false, 1, 9, multistorage_watch_step::keep, 1},
      {"10 s left: still taken up", false, 1, 10, multistorage_watch_step::take_up, 2},
  };
  for (const auto& c : cases) {
    uint8_t failures = c.failures;
    EXPECT_EQ(multistorage_watch_heard(c.holds, &failures, c.seconds_left), c.expected) << c.why;
    EXPECT_EQ(failures, c.failures_after) << c.why;
  }
  // `tries` carries across the calls below; only the fifth, after earlier looks at 100 s without
  // the file, reports a failure.
  uint8_t tries = 0;
  EXPECT_FALSE(multistorage_look_fails(false, &tries, 100)) << "a first look without the file";
  EXPECT_FALSE(multistorage_look_fails(true, &tries, 100)) << "the file shown";
  EXPECT_FALSE(multistorage_look_fails(false, &tries, 100)) << "a second look without the file";
  EXPECT_FALSE(multistorage_look_fails(false, &tries, 9)) << "not in the last 10 s";
  EXPECT_TRUE(multistorage_look_fails(false, &tries, 100)) << "a third look without the file takes up";

  // A new file is listed only once its folder has been scanned: looks are spaced out.
  EXPECT_FALSE(multistorage_may_look(1000, 1000 + multistorage_look_spacing_ms - 1));
  EXPECT_TRUE(multistorage_may_look(1000, 1000 + multistorage_look_spacing_ms));

  // Self is 20 GB with id 2; worse and better differ only in space.
  multistorage_offer self = offer(20 * gb, false, 2), worse = offer(10 * gb, false, 3), better = offer(30 * gb, false, 3);
  struct {
    const char* why;
    const multistorage_offer* asker;
    uint8_t failures;
    int64_t seconds_left;
    const char* expected;
  } replies[] = {
      {"its own poll found the recorder", &worse, 0, 100, "not-recording"},
      {"its poll failed too, better placed", &worse, 1, 100, "vote-mine"},
      {"its poll failed too, the asker better placed", &better, 1, 100, "not-recording"},
      {"its poll failed too, but it will not take up now", &worse, 1, 9, "not-recording"},
  };
  for (const auto& r : replies)
    EXPECT_STREQ(multistorage_watching_reply(&self, r.asker, need, r.failures, r.seconds_left), r.expected) << r.why;
}

TEST(multistorage_vote, deadlines_and_fresh_rounds) {
  struct {
    const char* why;
    bool conceded;
    int64_t until_ms;
    bool starting;
    multistorage_deadline_step expected;
  } cases[] = {
      {"bound", true, 2000, false, multistorage_deadline_step::wait_binding},
      {"the binding just ran out", true, 1000, false, multistorage_deadline_step::reopen},
      {"it said it starts", false, 0, true, multistorage_deadline_step::extend},
      {"no objection", false, 0, false, multistorage_deadline_step::close},
  };
  // Now is 1000 in every row; a binding until 2000 still holds, one until 1000 has just run out.
  for (const auto& c : cases) {
    multistorage_peer peer{};
    peer.conceded = c.conceded;
    peer.conceded_until_ms = c.until_ms;
    peer.starting = c.starting;
    EXPECT_EQ(multistorage_deadline(&peer, 1000), c.expected) << c.why;
    // Only a closed deadline marks the peer as settled.
    EXPECT_EQ(peer.settled, c.expected == multistorage_deadline_step::close) << c.why;
    if (c.expected == multistorage_deadline_step::reopen) {
      EXPECT_FALSE(peer.conceded) << c.why;
    }
  }
  // Overrun is strictly more than multistorage_late_ms past 1000; at exactly that margin it is
  // not.
  EXPECT_TRUE(multistorage_overran(false, false, 1000, 1000 + multistorage_late_ms + 1));
  EXPECT_FALSE(multistorage_overran(false, false, 1000, 1000 + multistorage_late_ms)) << "only by far";
  EXPECT_FALSE(multistorage_overran(true, false, 1000, 99999)) << "once";
  EXPECT_FALSE(multistorage_overran(false, true, 1000, 99999)) << "a closed question has no armed deadline";

  multistorage_peer settled{};
  settled.settled = true;
  // A settled answer given at 0 is stale by 10000 and is asked afresh.
  EXPECT_TRUE(multistorage_ask_afresh(&settled, 0, 10000));
  // An answer within multistorage_fresh_answer_ms of now is still fresh.
  EXPECT_FALSE(multistorage_ask_afresh(&settled, 10000 - multistorage_fresh_answer_ms + 1, 10000)) << "fresh";
  multistorage_peer open{};
  EXPECT_FALSE(multistorage_ask_afresh(&open, 0, 10000)) << "still being asked";
  multistorage_peer holder{};
  holder.settled = holder.holds = true;
  EXPECT_FALSE(multistorage_ask_afresh(&holder, 0, 10000)) << "it holds the programme";

  // With a 15000 ms deadline from 1000, giving in starts at half of it: 7499 ms after is too soon,
  // 7500 is not.
  EXPECT_FALSE(multistorage_gives_in(1000, 1000 + 7499, 15000));
  EXPECT_TRUE(multistorage_gives_in(1000, 1000 + 7500, 15000));
  multistorage_offer self = offer(20 * gb, false, 2), worse = offer(10 * gb, false, 3), better = offer(30 * gb, false, 3);
  // Consent binds toward a better placed asker, or when this engine has given in, but never once
  // the binding's end (1000) is reached at now 1000.
  EXPECT_TRUE(multistorage_consent_binds(&self, &better, need, false, 2000, 1000)) << "to a better placed asker";
  EXPECT_FALSE(multistorage_consent_binds(&self, &worse, need, false, 2000, 1000)) << "a worse one binds itself";
  EXPECT_TRUE(multistorage_consent_binds(&self, &worse, need, true, 2000, 1000)) << "given in";
  EXPECT_FALSE(multistorage_consent_binds(&self, &better, need, true, 1000, 1000)) << "run out";
}

} // namespace
