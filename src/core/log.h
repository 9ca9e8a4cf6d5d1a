// Logging: stamped lines into the system log ring and, for events, also into the
// event log ring; readers copy the lines on to the log files and the log stream.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/text.h"

// A line is at most 255 bytes of text; composing takes 256 bytes of stack.
constexpr size_t log_line_size = 256;
// Slots per ring; one slot always stays empty, so a ring holds 1023 lines.
constexpr uint32_t log_ring_slots = 1024;

// The categories of log lines, written into every line as "Category: ".
namespace log_category {
constexpr const char* system = "System";
constexpr const char* recording = "Recording";
constexpr const char* recorded = "Recorded";
constexpr const char* playback = "Playback";
constexpr const char* status = "Status";
constexpr const char* memory = "Memory";
constexpr const char* filesystem = "Filesystem";
} // namespace log_category

// One ring of recent lines (the system log or the event log).
struct log_ring;
// A read position on a ring (tracked, package 128 type 13 for the lines,
// type 14 for the reader record).
struct log_reader;

// Called under the world lock, on the thread that logged, after each line was
// appended to the reader's ring. Must not block.
using log_notify_function = void (*)(void* argument);

// ---- writing ------------------------------------------------------------------
// Any thread, with or without the world lock. The line is composed on the
// caller's stack, then appended and the readers notified under world_run.
// Nothing is printed to the console.

// Unchecked forms: the arguments are read as the formatter's checked forms describe.
void log_message_args(const char* category, const char* format, ...);
void log_event_args(const char* category, const char* format, ...);

// Append "YYYYMMDD-HH:MM:SS Category: message" (UTC) to the system log. The
// format is checked against the arguments when the call is compiled.
template <class... A>
inline void log_message(const char* category, format_of<A...> format, A... args) {
  log_message_args(category, format.text, format_arg(args)...);
}
// As log_message, and then also into the event log shown on the website.
template <class... A>
inline void log_event(const char* category, format_of<A...> format, A... args) {
  log_event_args(category, format.text, format_arg(args)...);
}

// Compose one line for `time` (seconds since 1970) into `line` (log_line_size
// bytes, always terminated). Text past 255 bytes is cut, never inside a UTF-8
// character. Returns the length of the line. Pure; used by the writers above.
size_t log_compose(char* line, int64_t time, const char* category, const char* format, va_list args);

// ---- rings and readers ----------------------------------------------------------
// World lock held for everything below.

// The two rings; they exist from process start.
log_ring* log_system_ring();
log_ring* log_event_ring();

// Append a finished line (cut to 255 bytes) to `ring` and notify its readers,
// in reader order. A line that cannot be copied is dropped silently.
void log_ring_append(log_ring* ring, const char* line);

// New reader at the ring's oldest line, listed before the ring's other readers;
// nullptr when out of memory. Released with log_reader_release.
log_reader* log_reader_create(log_ring* ring);
// Set or clear (nullptr) the reader's notification.
void log_reader_set_notify(log_reader* reader, log_notify_function function, void* argument);
// The line at the reader's position, or nullptr when it has caught up. The
// text belongs to the ring: copy it before anything else is logged.
const char* log_reader_peek(const log_reader* reader);
// Move on to the next line.
void log_reader_advance(log_reader* reader);
// Unlink the reader from its ring and free it; nullptr is ignored.
void log_reader_release(log_reader* reader);
