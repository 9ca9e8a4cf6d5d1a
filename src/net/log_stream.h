// Log stream: the system log, line by line over TLS to the maker's diagnostics
// service, reconnecting every minute while down and resuming where it stopped.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/timer.h"

struct buffer;
struct dns_lookup;
struct log_reader;
struct tls_connection;

constexpr uint16_t log_stream_port = 8003;
constexpr uint32_t log_stream_retry_ms = 60000;
constexpr uint32_t log_stream_daily_ms = 86400000;
constexpr uint32_t log_stream_pace_ms = 25;
// Lines are gathered into sends of at most this many bytes.
constexpr uint32_t log_stream_batch = 7680;

// The stream's state; one per process (log_stream_process), tests make their own.
struct log_stream {
  log_reader* reader;        // follows the system log; its position survives reconnects
  tls_connection* tls;       // or nullptr
  dns_lookup* lookup;        // the pending host-name query, or nullptr
  uint8_t ipv6_attempt;      // the connection in progress goes to an IPv6 address
  timer daily_timer;
  timer retry_timer;
  timer send_timer;
  const char* host;          // the diagnostics service (not owned)
  uint16_t port;
  uint32_t retry_ms;
  const char* last_failure;  // the TLS failure logged last, so a repeat is not logged again
};

// The process's stream.
log_stream* log_stream_process();

// Create the process stream's timers and its reader of the system log, for
// the configured DiagnosticsHost. Under the world lock, once, at start.
void log_stream_init();
// Start the daily schedule and connect when not connected. Under the world lock.
void log_stream_start();

// The same for a stream of one's own: `host` must outlive it; `retry_ms` is
// how long a failed connection waits (log_stream_retry_ms in the daemon).
bool log_stream_setup(log_stream* stream, const char* host, uint16_t port, uint32_t retry_ms);
void log_stream_begin(log_stream* stream);
// Stop and free a stream of one's own (tests). Under the world lock.
void log_stream_teardown(log_stream* stream);

// Send what waits: when connected and TCP takes a send, one batch of the
// lines not yet sent; then, while lines remain, the reader's notification is
// off and the send timer is armed for log_stream_pace_ms, else the next line
// logged calls this again. Also the send timer's function. Under the world lock.
void log_stream_send_lines(log_stream* stream);

// Where a batch takes its lines from: the stream's reader, or a test's list.
struct log_line_source {
  const char* (*peek)(void* context);  // the next line, or nullptr
  void (*advance)(void* context);      // past that line
  void* context;
};
// Append lines of `source` to `batch`, each followed by a line feed, while the
// batch stays within log_stream_batch bytes; a line longer than
// log_stream_batch − 1 bytes is cut to that length. Stops before the first
// line that would not fit, and when `batch` cannot grow. Returns the bytes added.
size_t log_stream_gather(const log_line_source* source, buffer* batch);
