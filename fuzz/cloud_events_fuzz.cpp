// Fuzz target for the cloud service's list of what to record: a response body
// fed in pieces to a JSON reader that builds recording events from every object
// of the top-level array into an event list, as the event download does; then
// every event's display name and file path, and the end of the download cycle.
//
// Input layout: byte 0 seeds the piece sizes, byte 1 picks whether the cycle
// succeeds, the rest is the body.
//
// Checked beyond the sanitizers: the list stays ordered by record start time;
// a display name is at most 255 bytes; a file path stays one folder and one
// file below the record path, with no ".." or control byte in either; and
// every tracked block is given back.
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/memory.h"
#include "engine/recording_event.h"
#include "engine/recording_worker.h"
#include "library/recording_name.h"
#include "net/json.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr int64_t now = 1709317800;
constexpr char record_path[] = "/srv/record/";

json_capture on_begin(void*, const char* path) {
  return strcmp(path, "[{") == 0 ? json_capture::capture : json_capture::none;
}

void on_end(void* user, const char* path, dict* object) {
  auto* list = static_cast<recording_event**>(user);
  if (strcmp(path, "[{") != 0) return;
  event_times times = recording_event_check_times(object, now);
  if (recording_event* event = recording_event_create(object)) {
    // what passes the check makes no reservation or timer arithmetic wrap
    if (times == event_times::sane) {
      check(event->record_end_time - event->record_start_time <= recording_event_length_max);
      check(recording_reserve_bytes(event->record_end_time, now) < UINT64_MAX);
    }
    event_list_insert(list, event);
  }
}

// One path component: not empty, not "." or "..", no control byte.
void check_component(const char* first, const char* last) {
  check(last > first);
  check(!(last - first == 1 && first[0] == '.') && !(last - first == 2 && first[0] == '.' && first[1] == '.'));
  for (const char* p = first; p < last; p++) check(static_cast<uint8_t>(*p) >= 0x20);
}

void check_event(const recording_event* e) {
  char name[recording_event_name_size];
  size_t length = recording_event_name(&e->metadata, e->start_time, name);
  check(length < recording_event_name_size && strlen(name) == length);
  check(e->record_start_time < e->record_end_time);

  char path[recording_path_size];
  if (!recording_file_path_in(record_path, path, path + sizeof path, &e->metadata, name, "mpg", false)) return;
  size_t base = sizeof record_path - 1;
  check(strncmp(path, record_path, base) == 0 && strlen(path) < sizeof path);
  const char* folder = path + base;
  const char* slash = strchr(folder, '/');
  check(slash != nullptr && strchr(slash + 1, '/') == nullptr);
  check_component(folder, slash);
  check_component(slash + 1, path + strlen(path));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static bool ring_full = false;
  if (!ring_full) {
    // a full log ring frees a line for every line the end of a cycle logs
    for (uint32_t i = 0; i < log_ring_slots; i++) log_message("Recording", "fuzz start %u", i);
    ring_full = true;
  }
  uint8_t seed = data[0];
  bool success = data[1] & 1;
  data += 2;
  size -= 2;
  uint64_t blocks = memory_block_count();

  recording_event* list = nullptr;
  json_reader* reader = json_reader_create();
  check(reader != nullptr);
  json_reader_set_callbacks(reader, on_begin, on_end, &list);
  event_list_refresh_begin(list);
  for (size_t at = 0; at < size;) {
    size_t piece = 1 + (seed * (at + 3)) % 61;
    if (piece > size - at) piece = size - at;
    if (!json_reader_feed_bytes(reader, data + at, data + at + piece)) break;
    at += piece;
  }
  json_reader_release(reader);

  for (const recording_event* e = list; e; e = e->next) {
    check_event(e);
    if (e->next) check(e->record_start_time <= e->next->record_start_time);
  }
  event_list_refresh_end(&list, success, now);
  for (const recording_event* e = list; e; e = e->next) check(e->record_end_time > now);
  event_list_clear(&list);
  check(list == nullptr);
  check(memory_block_count() == blocks);
  return 0;
}
