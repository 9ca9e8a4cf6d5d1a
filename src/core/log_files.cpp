#include "core/log_files.h"

#include <dirent.h>
#include <strings.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "core/buffer.h"
#include "core/clock.h"
#include "core/file.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/wasync.h"

namespace {

constexpr uint8_t directory_type = 8;
constexpr uint8_t state_type = 8;
constexpr size_t date_key_size = 9;  // YYYYMMDD and the terminator

struct log_files_state {
  char* directory;        // tracked copy ending in '/'
  log_reader* reader;
  char date_key[date_key_size];
  wasync_file* file;      // the open day's file, or nullptr
  buffer* output;         // lines waiting for the next flush
  timer flush_timer;
  timer cleanup_timer;
  DIR* scan;              // the cleanup scan in progress, or nullptr
  uint32_t scan_cutoff;   // its cut-off date
  bool taking;            // take_lines is running (it may cause lines itself)
  bool open_failed;       // the day's file could not be opened (or its writer failed)
  uint64_t retry_at;      // clock_ms when opening it is tried again
};

log_files_state* state = nullptr;

// Room for `n` more bytes at the end of the batch, whose cursor stands at its
// end. The room doubles (from log_files_batch_first), so a busy five seconds
// never copies the lines gathered so far again for every few new ones; with
// the batch cap it reaches its size after a handful of steps.
bool batch_room(buffer* b, size_t n) {
  size_t length = buffer_length(b);
  size_t capacity = b->storage ? static_cast<size_t>(b->storage_end - b->begin) : 0;
  if (length + n < capacity) return true;  // the spare byte after the content stays free
  size_t wanted = capacity ? capacity * 2 : log_files_batch_first;
  while (wanted <= length + n) wanted *= 2;
  if (!buffer_reserve(b, wanted - length)) return false;
  buffer_end_back(b, wanted - length);  // room only: the content stays as it was
  return true;
}

// Open the day's file "<directory><key>.log". True when open. A failure is
// tried again after log_files_retry_ms, so a disk that was full or a record
// path that was away costs only the lines of that time, not the rest of the run.
bool open_day(log_files_state* s) {
  char path[PATH_MAX];
  s->file = nullptr;
  if (text_format(path, path + sizeof path, "%s%s.log", s->directory, static_cast<const char*>(s->date_key)))
    s->file = wasync_create(path);
  s->open_failed = !s->file;
  if (!s->file) {
    s->retry_at = clock_ms() + log_files_retry_ms;
    return false;
  }
  wasync_seek_end(s->file);
  // A file written before gets a gap, so each start of writing shows (and a
  // line cut off by a failed write ends there).
  if (batch_room(s->output, 2 + sizeof identity.system)) {
    if (wasync_size(s->file) > 0) buffer_printf(s->output, "\n\n");
    buffer_printf(s->output, "%s\n", static_cast<const char*>(identity.system));
  }
  return true;
}

// A writer that failed (the disk was full) refuses everything from then on:
// let it go, so that the next attempt opens the file afresh at its real end.
void drop_failed_file(log_files_state* s) {
  if (!s->file || !wasync_failed(s->file)) return;
  wasync_close(s->file);
  s->file = nullptr;
  s->open_failed = true;
  s->retry_at = clock_ms();
}

// Hand the gathered lines to the open file; without one they are dropped.
void flush_output(log_files_state* s) {
  if (buffer_length(s->output) == 0) return;
  drop_failed_file(s);
  if (!s->file && s->open_failed && clock_ms() >= s->retry_at) {
    // The file's opening lines go in front of the lines gathered meanwhile.
    buffer* lines = s->output;
    s->output = buffer_create();
    if (!s->output) {
      s->output = lines;
    } else {
      if (open_day(s) && buffer_reserve(s->output, buffer_length(lines)))
        buffer_put_bytes(s->output, buffer_begin(lines), buffer_length(lines));
      buffer_free(lines);
    }
  }
  // A refused write (the disk lags or failed) drops the batch.
  if (!s->file || !wasync_write(s->file, s->output)) buffer_clear(s->output);
}

void flush_timer_fired(void*) { log_files_flush(); }

void cleanup_timer_fired(void*) {
  if (!state) return;
  uint64_t delay = log_files_cleanup(log_files_cleanup_slice_ms);
  timer_set(&state->cleanup_timer, delay, cleanup_timer_fired, nullptr);
}

// The reader's notification: take every line not yet taken.
void take_lines(void* argument) {
  auto* s = static_cast<log_files_state*>(argument);
  // Handing a batch to the disk writer may log ("wasync excessive lag"), which
  // notifies this reader again from inside the loop below. The running loop
  // takes such lines itself; a nested run would flush the same batch again,
  // log again, and recurse without end.
  if (s->taking) return;
  s->taking = true;
  for (const char* line; (line = log_reader_peek(s->reader)); log_reader_advance(s->reader)) {
    // The key is the YYYYMMDD of the line's time stamp.
    char key[date_key_size] = {};
    size_t length = strnlen(line, date_key_size - 1);
    memcpy(key, line, length);
    bool new_day = strcmp(key, s->date_key) != 0;
    if (new_day || !s->file) {
      if (s->file || new_day) {
        // The lines gathered so far belong to the old day's file.
        flush_output(s);
        wasync_close(s->file);
        s->file = nullptr;
      }
      memcpy(s->date_key, key, sizeof key);
      // Without a file the lines are dropped until the next attempt, which a
      // new day makes at once and the same day after log_files_retry_ms.
      bool due = new_day || !s->open_failed || clock_ms() >= s->retry_at;
      if (!due || !open_day(s)) continue;
    }
    if (batch_room(s->output, strlen(line) + 1)) buffer_printf(s->output, "%s\n", line);
    // A full batch goes out at once, so a busy log never holds more than the cap.
    if (buffer_length(s->output) >= log_files_batch_cap) flush_output(s);
    if (!timer_is_set(&s->flush_timer)) timer_set(&s->flush_timer, log_files_flush_ms, flush_timer_fired, nullptr);
  }
  s->taking = false;
}

void state_free(log_files_state* s) {
  if (!s) return;
  timer_cancel(&s->flush_timer);
  timer_cancel(&s->cleanup_timer);
  log_reader_release(s->reader);
  if (s->file) {
    flush_output(s);
    wasync_close(s->file);
  }
  buffer_free(s->output);
  if (s->scan) closedir(s->scan);
  tracked_free(s->directory);
  tracked_free(s);
}

} // namespace

bool log_files_start(const char* directory) {
  state_free(state);
  state = nullptr;

  auto* s = tracked_new<log_files_state>(pkg::dvr, state_type);
  if (!s) return false;
  size_t length = strlen(directory);
  bool slash = length > 0 && directory[length - 1] == '/';
  s->directory = static_cast<char*>(tracked_alloc(length + 2, pkg::dvr, directory_type));
  s->reader = log_reader_create(log_system_ring());
  s->output = buffer_create();
  if (!s->directory || !s->reader || !s->output) {
    tracked_free(s->directory);
    log_reader_release(s->reader);
    buffer_free(s->output);
    tracked_free(s);
    return false;
  }
  memcpy(s->directory, directory, length);
  if (!slash) s->directory[length] = '/';
  timer_init(&s->flush_timer);
  timer_init(&s->cleanup_timer);
  timer_set(&s->cleanup_timer, log_files_first_cleanup_ms, cleanup_timer_fired, nullptr);
  log_reader_set_notify(s->reader, take_lines, s);
  state = s;
  return true;
}

void log_files_flush() {
  if (state) flush_output(state);
}

uint64_t log_files_cleanup(uint64_t budget_ms) {
  log_files_state* s = state;
  if (!s) return log_files_cleanup_period_ms;
  uint64_t started = clock_ms();
  if (!s->scan) {
    s->scan = opendir(s->directory);
    if (!s->scan) return log_files_cleanup_period_ms;
    s->scan_cutoff = log_files_cutoff_date(wall_time());
  }
  // A long directory is done in slices; the next slice goes on where this one
  // stopped, so every entry is seen even when a whole scan takes longer.
  while (dirent* entry = readdir(s->scan)) {
    uint32_t date;
    if (log_files_name_date(entry->d_name, &date) && date < s->scan_cutoff) {
      char path[PATH_MAX];
      if (text_format(path, path + sizeof path, "%s%s", s->directory, static_cast<const char*>(entry->d_name)))
        file_delete(path, true);  // one that vanished meanwhile counts as deleted
    }
    if (clock_ms() - started >= budget_ms) return log_files_cleanup_pause_ms;
  }
  closedir(s->scan);
  s->scan = nullptr;
  return log_files_cleanup_period_ms;
}

uint32_t log_files_cutoff_date(int64_t now) {
  struct tm utc;
  if (!time_to_utc(now - log_files_keep_seconds, &utc)) return 0;
  return static_cast<uint32_t>((utc.tm_year + 1900) * 10000 + (utc.tm_mon + 1) * 100 + utc.tm_mday);
}

bool log_files_name_date(const char* name, uint32_t* date) {
  uint32_t value = 0;
  for (int i = 0; i < 8; i++) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(name[i] - '0');
  }
  if (strcasecmp(name + 8, ".log") != 0) return false;
  *date = value;
  return true;
}
