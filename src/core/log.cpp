// Logging: stamped lines into the system log ring and, for events, also into the
// event log ring; readers copy the lines on to the log files and the log stream.
#include "core/log.h"

#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/memory.h"

namespace {

constexpr uint8_t type_log_line = 13;
constexpr uint8_t type_log_reader = 14;

} // namespace

struct log_reader {
  log_reader* next;  // next (older) reader of the same ring
  log_ring* ring;
  uint32_t position; // slot of the next line to read
  log_notify_function notify;
  void* argument;
};

struct log_ring {
  char* slots[log_ring_slots]; // tracked copies of the lines, or nullptr
  uint32_t write;              // slot the next line goes to
  uint32_t oldest;             // oldest line held; equal to write when empty
  log_reader* readers;         // newest first
};

namespace {

log_ring system_ring{};
log_ring event_ring{};

constexpr uint32_t ring_next(uint32_t index) { return (index + 1) % log_ring_slots; }

struct pending_line {
  const char* text;
  bool event;
};

void append_pending(void* argument) {
  auto* pending = static_cast<pending_line*>(argument);
  log_ring_append(&system_ring, pending->text);
  if (pending->event) log_ring_append(&event_ring, pending->text);
}

void log_write(const char* category, const char* format, va_list args, bool event) {
  char line[log_line_size];
  log_compose(line, wall_time(), category, format, args);
  pending_line pending{line, event};
  world_run(append_pending, &pending);
}

} // namespace

size_t log_compose(char* line, int64_t time, const char* category, const char* format, va_list args) {
  char* position = line;
  char* end = line + log_line_size;
  struct tm utc;
  time_to_utc(time, &utc);
  bool whole = text_append_args(&position, end, format_mode::none, "%04u%02u%02u-%02u:%02u:%02u %s: ",
                                unsigned(utc.tm_year + 1900), unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday),
                                unsigned(utc.tm_hour), unsigned(utc.tm_min), unsigned(utc.tm_sec),
                                category ? category : "");
  if (whole) whole = text_vformat_at(&position, end, format_mode::none, format, args);
  line[log_line_size - 1] = 0;
  size_t length = strlen(line);
  if (!whole) length = utf8_drop_partial(line, length);
  return length;
}


void log_message_args(const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_write(category, format, args, false);
  va_end(args);
}

void log_event_args(const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_write(category, format, args, true);
  va_end(args);
}

log_ring* log_system_ring() { return &system_ring; }
log_ring* log_event_ring() { return &event_ring; }

void log_ring_append(log_ring* ring, const char* line) {
  size_t length = strnlen(line, log_line_size - 1);
  auto* copy = static_cast<char*>(tracked_alloc_raw(length + 1, pkg::infra, type_log_line));
  if (!copy) return;
  memcpy(copy, line, length);
  copy[length] = 0;

  tracked_free(ring->slots[ring->write]);
  ring->slots[ring->write] = copy;
  ring->write = ring_next(ring->write);
  if (ring->write == ring->oldest) {
    // Full: the oldest line is gone, and so is it for readers that were on it.
    ring->oldest = ring_next(ring->oldest);
    for (log_reader* r = ring->readers; r; r = r->next)
      if (r->position == ring->write) r->position = ring->oldest;
  }

  // A notification may release its own reader: take the next one first.
  for (log_reader* r = ring->readers, *next; r; r = next) {
    next = r->next;
    if (r->notify) r->notify(r->argument);
  }
}

log_reader* log_reader_create(log_ring* ring) {
  auto* reader = tracked_new<log_reader>(pkg::infra, type_log_reader);
  if (!reader) return nullptr;
  reader->ring = ring;
  reader->position = ring->oldest;
  reader->next = ring->readers;
  ring->readers = reader;
  return reader;
}

void log_reader_set_notify(log_reader* reader, log_notify_function function, void* argument) {
  reader->notify = function;
  reader->argument = argument;
}

const char* log_reader_peek(const log_reader* reader) {
  const log_ring* ring = reader->ring;
  if (reader->position == ring->write) return nullptr;
  return ring->slots[reader->position];
}

void log_reader_advance(log_reader* reader) {
  // A reader that has caught up stays at the write index; moving past it
  // would make it read the whole ring again as if it were new.
  if (reader->position != reader->ring->write) reader->position = ring_next(reader->position);
}

void log_reader_release(log_reader* reader) {
  if (!reader) return;
  for (log_reader** link = &reader->ring->readers; *link; link = &(*link)->next) {
    if (*link == reader) {
      *link = reader->next;
      break;
    }
  }
  tracked_free(reader);
}
