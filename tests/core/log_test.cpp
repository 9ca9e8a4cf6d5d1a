// Log rings: line composition, ring overwrite, readers and their notification.
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.h"
#include "core/memory.h"

namespace {

// Every line the reader has not read yet, leaving it caught up.
std::vector<std::string> drain(log_reader* reader) {
  std::vector<std::string> lines;
  // Each peeked line is copied into a std::string before the reader advances. The loop stops at
  // the first null peek, which is what a reader gets once it has read every line.
  while (const char* line = log_reader_peek(reader)) {
    lines.emplace_back(line);
    log_reader_advance(reader);
  }
  return lines;
}

// A reader on `ring` that has read everything written so far.
log_reader* caught_up_reader(log_ring* ring) {
  // A new reader starts at the oldest line the ring still holds, as RingKeepsTheLast1023Lines
  // shows. Draining it once leaves a reader that sees only the lines the test logs next.
  log_reader* reader = log_reader_create(ring);
  EXPECT_NE(reader, nullptr);
  drain(reader);
  return reader;
}

// The message part of a line (after "YYYYMMDD-HH:MM:SS Category: ").
std::string message_of(const std::string& line) {
  // The stamp's colons are never followed by a space, so the first ": " is the one after the
  // category. For example, "20231114-22:13:20 System: a: b" gives "a: b", and a line without ": "
  // gives an empty string.
  size_t colon = line.find(": ");
  return colon == std::string::npos ? std::string() : line.substr(colon + 2);
}

// Wraps log_compose, which takes a va_list, so tests can pass printf-style arguments directly and
// get the composed line back as a string.
std::string compose(int64_t time, const char* category, const char* format, ...) {
  char line[log_line_size];
  // Filling the buffer with 'Z' leaves no zero byte in it by chance. The strlen check below then
  // passes only if log_compose writes its terminator at the length it returns.
  memset(line, 'Z', sizeof(line));
  va_list args;
  va_start(args, format);
  size_t length = log_compose(line, time, category, format, args);
  va_end(args);
  EXPECT_EQ(length, strlen(line));
  return line;
}

// Time 0 must give 19700101-00:00:00, 951782400 lands on the leap day 20000229, and 4102444799 is
// the last second of 2099. This checks the date arithmetic at both ends and across February 29.
TEST(LogCompose, StampCategoryAndMessage) {
  struct {
    int64_t time;
    const char* category;
    const char* expected;
  } cases[] = {
      {0, "System", "19700101-00:00:00 System: n=7 s=abc"},
      {1700000000, "Recording", "20231114-22:13:20 Recording: n=7 s=abc"},
      {951782400, "Status", "20000229-00:00:00 Status: n=7 s=abc"}, // leap day
      {4102444799, "Playback", "20991231-23:59:59 Playback: n=7 s=abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(compose(c.time, c.category, "n=%u s=%s", 7u, "abc"), c.expected);
  }
}

TEST(LogCompose, LongMessageIsCutTo255Bytes) {
  std::string message(300, 'x');
  std::string line = compose(1700000000, "System", "%s", message.c_str());
  // The stamp "20231114-22:13:20 " is 18 bytes and "System: " is 8 more, so only 255 - 26 = 229 of
  // the 300 x's are kept.
  ASSERT_EQ(line.size(), 255u);
  EXPECT_EQ(line.substr(0, 26), "20231114-22:13:20 System: ");
  EXPECT_EQ(line.substr(26), std::string(255 - 26, 'x'));
}

TEST(LogCompose, CutNeverSplitsACharacter) {
  // The stamp and "System: " take 26 bytes; the message fills the rest so
  // that a character of `width` bytes starts at byte `start` of the line.
  struct {
    size_t start;
    const char* character;
    size_t expected_length;
  } cases[] = {
      {253, "\xC3\xA9", 255},         // two bytes ending exactly at 255: kept
      {254, "\xC3\xA9", 254},         // would need byte 256: dropped
      {252, "\xE2\x82\xAC", 255},     // three bytes ending at 255: kept
      {253, "\xE2\x82\xAC", 253},     // one byte short: dropped
      {254, "\xE2\x82\xAC", 254},     // two bytes short: dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // The a's put the first copy of the character at byte `start`, and ten copies run well past
    // byte 255, so the cut always falls inside them. With start 254 and the two-byte character,
    // its bytes would be 254 and 255, making a 256-byte line, so it is dropped and the line stays
    // at 254.
    std::string message(c.start - 26, 'a');
    for (int i = 0; i < 10; i++) message += c.character;
    std::string line = compose(0, "System", "%s", message.c_str());
    EXPECT_EQ(line.size(), c.expected_length);
    EXPECT_EQ(line.substr(26, c.start - 26), std::string(c.start - 26, 'a'));
    // Only a kept character fills the line to 255. In that case 255 - start equals its width, so
    // the tail from `start` is exactly one copy.
    if (c.expected_length == 255) {
      EXPECT_EQ(line.substr(c.start), c.character);
    }
  }
}

TEST(LogCompose, InvalidBytesThatFitAreLeftAlone) {
  // Only a cut trims; a message that fits keeps its bytes as they are.
  EXPECT_EQ(compose(0, "System", "%s", "ab\xC3"), "19700101-00:00:00 System: ab\xC3");
}

TEST(Log, MessageIsStoredWhole) {
  log_reader* reader = caught_up_reader(log_system_ring());
  log_message("Recording", "tuner %s stream %u", "10AB", 2u);
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 1u);
  // The stamp comes from the current time, so only its length (18 with the space), the dash at
  // index 8 and the text from index 17 on are checked.
  EXPECT_EQ(lines[0].size(), 18 + strlen("Recording: tuner 10AB stream 2"));
  EXPECT_EQ(lines[0].substr(8, 1), "-");
  EXPECT_EQ(lines[0].substr(17), " Recording: tuner 10AB stream 2");
  log_reader_release(reader);
}

TEST(Log, LongLineIsStoredCut) {
  log_reader* reader = caught_up_reader(log_system_ring());
  std::string message(300, 'q');
  log_message("System", "%s", message.c_str());
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 255u);
  EXPECT_EQ(message_of(lines[0]), std::string(255 - 26, 'q'));
  log_reader_release(reader);
}

TEST(Log, RingKeepsTheLast1023Lines) {
  for (unsigned i = 0; i < 1100; i++) log_message("System", "line %u", i);
  log_reader* reader = log_reader_create(log_system_ring());
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 1023u);
  EXPECT_EQ(message_of(lines.front()), "line 77");
  EXPECT_EQ(message_of(lines.back()), "line 1099");
  for (size_t i = 0; i < lines.size(); i++) ASSERT_EQ(message_of(lines[i]), "line " + std::to_string(77 + i));
  log_reader_release(reader);
}

TEST(Log, OverwrittenLinesAreFreed) {
  // The first 1024 lines fill the ring, so each of the next 1024 replaces an older line. An
  // unchanged block count shows that every replaced line's storage is given back.
  for (unsigned i = 0; i < 1024; i++) log_message("System", "fill %u", i);
  uint64_t blocks = memory_block_count();
  for (unsigned i = 0; i < 1024; i++) log_message("System", "more %u", i);
  EXPECT_EQ(memory_block_count(), blocks);
}

TEST(Log, LappedReaderRestartsAtOldestLine) {
  log_reader* lagging = caught_up_reader(log_system_ring());
  log_message("System", "first");
  for (unsigned i = 0; i < 1024; i++) log_message("System", "later %u", i);
  // 1025 lines since the reader caught up; the ring holds the last 1023.
  log_reader* fresh = log_reader_create(log_system_ring());
  auto lagging_lines = drain(lagging);
  auto fresh_lines = drain(fresh);
  ASSERT_EQ(lagging_lines.size(), 1023u);
  EXPECT_EQ(message_of(lagging_lines.front()), "later 1");
  EXPECT_EQ(message_of(lagging_lines.back()), "later 1023");
  // The lapped reader resumes at the oldest line still held, which is exactly where a new reader
  // starts.
  EXPECT_EQ(lagging_lines, fresh_lines);
  log_reader_release(lagging);
  log_reader_release(fresh);
}

TEST(Log, ReaderPartwayIsMovedOnlyWhenItsLineGoes) {
  log_reader* reader = caught_up_reader(log_system_ring());
  for (unsigned i = 0; i < 10; i++) log_message("System", "early %u", i);
  for (unsigned i = 0; i < 5; i++) log_reader_advance(reader); // next: early 5
  // 1013 more lines fill the ring exactly (1023 held) without losing early 5...
  for (unsigned i = 0; i < 1013; i++) log_message("System", "late %u", i);
  ASSERT_NE(log_reader_peek(reader), nullptr);
  EXPECT_EQ(message_of(log_reader_peek(reader)), "early 5");
  // ...and six more push out early 0 to early 5; the reader goes on at early 6.
  for (unsigned i = 1013; i < 1019; i++) log_message("System", "late %u", i);
  EXPECT_EQ(message_of(log_reader_peek(reader)), "early 6");
  auto lines = drain(reader);
  // Early 6 to early 9 are still unread, plus all 1019 late lines.
  EXPECT_EQ(lines.size(), 4u + 1019u);
  log_reader_release(reader);
}

TEST(Log, EventsGoToBothRingsMessagesOnlyToTheSystemLog) {
  log_reader* system_reader = caught_up_reader(log_system_ring());
  log_reader* event_reader = caught_up_reader(log_event_ring());
  log_event("Recording", "event %u", 1u);
  log_message("Recording", "message %u", 2u);
  log_event("Recorded", "event %u", 3u);

  auto system_lines = drain(system_reader);
  auto event_lines = drain(event_reader);
  // The system ring gets every line in order. The event ring gets only the two log_event lines,
  // with the same text as their system copies, stamp included.
  ASSERT_EQ(system_lines.size(), 3u);
  EXPECT_EQ(message_of(system_lines[0]), "event 1");
  EXPECT_EQ(message_of(system_lines[1]), "message 2");
  EXPECT_EQ(message_of(system_lines[2]), "event 3");
  ASSERT_EQ(event_lines.size(), 2u);
  EXPECT_EQ(event_lines[0], system_lines[0]);
  EXPECT_EQ(event_lines[1], system_lines[2]);
  log_reader_release(system_reader);
  log_reader_release(event_reader);
}

TEST(Log, CaughtUpReaderDoesNotRunAhead) {
  log_reader* reader = caught_up_reader(log_system_ring());
  // Advancing a reader that has nothing left must not move it past the end, or the next line
  // logged would be skipped.
  log_reader_advance(reader);
  log_reader_advance(reader);
  EXPECT_EQ(log_reader_peek(reader), nullptr);
  log_message("System", "next");
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message_of(lines[0]), "next");
  log_reader_release(reader);
}

// The `order` field collects each notification's id in call order. `under_world_lock` starts true
// and is cleared by any call made without the world lock. `self` and `release_self` let the
// callback release its own reader.
struct notify_record {
  std::vector<int>* order;
  int id;
  bool under_world_lock = true;
  log_reader* self = nullptr;
  bool release_self = false;
};

// Serves as the notify callback. When release_self is set, it releases the reader and clears
// `self`, so the test can see that the release happened inside the notification.
void record_notify(void* argument) {
  auto* r = static_cast<notify_record*>(argument);
  r->order->push_back(r->id);
  if (!world_lock_held()) r->under_world_lock = false;
  if (r->release_self) {
    log_reader_release(r->self);
    r->self = nullptr;
  }
}

TEST(Log, NotifiesUnderTheWorldLockNewestReaderFirst) {
  std::vector<int> order;
  notify_record older{&order, 1}, newer{&order, 2};
  log_reader* a = log_reader_create(log_event_ring());
  log_reader* b = log_reader_create(log_event_ring());
  log_reader_set_notify(a, record_notify, &older);
  log_reader_set_notify(b, record_notify, &newer);
  log_message("System", "not an event");
  // log_message writes only to the system ring, so readers on the event ring are not notified.
  EXPECT_TRUE(order.empty());
  log_event("System", "an event");
  // b was created after a and is notified first.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_TRUE(older.under_world_lock);
  EXPECT_TRUE(newer.under_world_lock);
  // A reader switched off is no longer told.
  log_reader_set_notify(b, nullptr, nullptr);
  log_event("System", "another");
  EXPECT_EQ(order, (std::vector<int>{2, 1, 1}));
  log_reader_release(a);
  log_reader_release(b);
}

TEST(Log, ReleasingOneReaderKeepsTheOther) {
  // Each pass releases one of the two readers before an event. The other reader must still be
  // notified and still read the line, whichever one was removed.
  for (bool release_newer : {false, true}) {
    SCOPED_TRACE(release_newer ? "release newer" : "release older");
    std::vector<int> order;
    notify_record older{&order, 1}, newer{&order, 2};
    log_reader* a = caught_up_reader(log_event_ring());
    log_reader* b = caught_up_reader(log_event_ring());
    log_reader_set_notify(a, record_notify, &older);
    log_reader_set_notify(b, record_notify, &newer);
    log_reader_release(release_newer ? b : a);
    log_reader* kept = release_newer ? a : b;
    log_event("Playback", "after release");
    EXPECT_EQ(order, (std::vector<int>{release_newer ? 1 : 2}));
    auto lines = drain(kept);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "after release");
    log_reader_release(kept);
  }
}

TEST(Log, ReaderMayReleaseItselfWhenNotified) {
  std::vector<int> order;
  notify_record first{&order, 1}, second{&order, 2};
  log_reader* a = log_reader_create(log_system_ring());
  log_reader* b = log_reader_create(log_system_ring());
  first.self = a;
  second.self = b;
  second.release_self = true; // b is notified first and goes away
  log_reader_set_notify(a, record_notify, &first);
  log_reader_set_notify(b, record_notify, &second);
  log_message("System", "one");
  log_message("System", "two");
  // The first line notifies b, which releases itself during the call, and a is still notified
  // after it. The second line reaches only a, giving 2, 1, 1.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(second.self, nullptr);
  log_reader_release(a);
}

TEST(Log, ReleasedReaderMemoryIsReturned) {
  uint64_t blocks = memory_block_count();
  log_reader* reader = log_reader_create(log_event_ring());
  // A reader is one tracked block, and releasing it returns that block. Releasing null comes last
  // and is expected only to return.
  EXPECT_EQ(memory_block_count(), blocks + 1);
  log_reader_release(reader);
  EXPECT_EQ(memory_block_count(), blocks);
  log_reader_release(nullptr);
}

TEST(Log, LinesFromOtherThreadsAllArrive) {
  log_reader* reader = caught_up_reader(log_system_ring());
  constexpr unsigned per_thread = 200;
  std::thread other([] {
    for (unsigned i = 0; i < per_thread; i++) log_message("System", "other %u", i);
  });
  for (unsigned i = 0; i < per_thread; i++) log_message("System", "main %u", i);
  other.join();
  auto lines = drain(reader);
  ASSERT_EQ(lines.size(), 2 * per_thread);
  unsigned next_main = 0, next_other = 0;
  // Lines from the two threads may interleave in any way, but each thread's lines must arrive
  // whole and in their own order. Every line has to be the next expected one from main or from
  // other.
  for (const auto& line : lines) {
    std::string m = message_of(line);
    if (m == "main " + std::to_string(next_main)) next_main++;
    else if (m == "other " + std::to_string(next_other)) next_other++;
    else {
      ADD_FAILURE() << "out of order or garbled: " << line;
    }
  }
  EXPECT_EQ(next_main, per_thread);
  EXPECT_EQ(next_other, per_thread);
  log_reader_release(reader);
}

} // namespace
