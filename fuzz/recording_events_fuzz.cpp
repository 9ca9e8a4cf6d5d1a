// Fuzz target for the body of "/recording_events.post?multistorage": any bytes
// from the LAN, split at a point the input chooses, read and answered against a
// scheduler that holds one event and one worker. The answer is a known word or a
// refusal; the scheduler never gains events or workers; nothing leaks.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/dict.h"
#include "core/identity.h"
#include "core/list.h"
#include "core/memory.h"
#include "engine/multistorage.h"
#include "engine/scheduler.h"
#include "net/json.h"
#include "web/recording_events.h"

namespace {

[[noreturn]] void fault([[maybe_unused]] const char* what) { __builtin_trap(); }

constexpr int64_t now = 1709317800;

scheduler* fixture() {
  static scheduler s{};
  static bool made = false;
  if (made) return &s;
  made = true;
  scheduler_init(&s);
  dict d{};
  dict_set_string(&d, "ProgramID", "EP001");
  dict_set_string(&d, "Title", "News");
  dict_set_string(&d, "ChannelNumber", "5.1");
  dict_set_int(&d, "StartTime", now);
  dict_set_int(&d, "RecordStartTime", now);
  dict_set_int(&d, "RecordEndTime", now + 600);
  event_list_insert(&s.events, recording_event_create(&d));
  recording_worker* w = recording_worker_create(s.events);
  w->state = worker_state::checking_other_storage;
  s.workers = w;
  identity.record_streams_max = 4;
  return &s;
}

bool known_word(const char* word) {
  for (const char* w : {multistorage_word::not_recording, multistorage_word::vote_yours, multistorage_word::vote_mine,
                        multistorage_word::ask_again, multistorage_word::recording_start,
                        multistorage_word::recording_data, multistorage_word::existing})
    if (strcmp(word, w) == 0) return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scheduler* s = fixture();
  size_t split = size ? data[0] % (size + 1) : 0;
  dict members{};
  json_reader* reader = recording_events_reader_create(&members);
  if (!reader) return 0;
  json_reader_feed_bytes(reader, data, data + split);
  json_reader_feed_bytes(reader, data + split, data + size);
  const char* status = nullptr;
  bool unknown = false;
  const char* word = recording_events_answer(json_reader_is_complete(reader), &members, s, now, &status, &unknown);
  if (word && !known_word(word)) fault("an answer that is not a word of the exchange");
  if (!word && strcmp(status, "400 Bad Request") != 0) fault("a refusal other than 400 for a worker in a known state");
  if (list_count(s->events) != 1 || list_count(s->workers) != 1) fault("the question changed the schedule");
  json_reader_release(reader);
  dict_clear(&members);
  return 0;
}
