#include "net/log_stream.h"

#include <cstring>

#include "core/buffer.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"
#include "net/dns.h"
#include "net/local_address.h"
#include "net/tls_connection.h"

namespace {

log_stream process_stream;

void attempt(void* argument);
void send_lines(void* argument);

void drop_connection(log_stream* s) {
  if (!s->tls) return;
  tls_connection_close(s->tls);
  tls_connection_release(s->tls);
  s->tls = nullptr;
}

void drop_lookup(log_stream* s) {
  if (!s->lookup) return;
  dns_lookup_release(s->lookup);
  s->lookup = nullptr;
}

void on_closed(void* context, uint8_t) {
  auto* s = static_cast<log_stream*>(context);
  timer_cancel(&s->send_timer);
  log_reader_set_notify(s->reader, nullptr, nullptr);
  // A refused certificate or a broken peer is worth a line; an absent
  // service is not, and a repeat of the same reason neither.
  const char* failure = s->tls ? s->tls->failure : nullptr;
  tls_connection_release(s->tls); // the connection holds itself through this callback
  s->tls = nullptr;
  if (failure && strcmp(failure, "connection closed") != 0 && failure != s->last_failure) {
    s->last_failure = failure;
    log_message("System", "log stream to %s: %s", s->host, failure);
  }
  if (s->ipv6_attempt) {
    // the IPv6 address never answered: try IPv4 at once
    timer_cancel(&s->retry_timer);
    return attempt(s);
  }
  if (!timer_is_set(&s->retry_timer)) timer_set(&s->retry_timer, s->retry_ms, attempt, s);
}

void on_data(void*, buffer*) {} // the service sends nothing we read

void on_connected(void* context) {
  auto* s = static_cast<log_stream*>(context);
  timer_cancel(&s->retry_timer);
  s->ipv6_attempt = 0;
  s->last_failure = nullptr;
  struct tm utc;
  time_to_utc(wall_time(), &utc);
  buffer* start = buffer_create_room(256);
  if (start && buffer_printf(start, "%04u%02u%02u-%02u:%02u:%02u %s\n", unsigned(utc.tm_year + 1900),
                             unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday), unsigned(utc.tm_hour),
                             unsigned(utc.tm_min), unsigned(utc.tm_sec), static_cast<const char*>(identity.system))) {
    buffer_rewind(start);
    tls_connection_send(s->tls, start);
  }
  buffer_free(start);
  send_lines(s);
}

void resolved(void* context, uint32_t family, address result) {
  auto* s = static_cast<log_stream*>(context);
  drop_lookup(s);
  if (address_is_zero(result)) {
    if (family == DNS_FAMILY_IPV6) {
      s->lookup = dns_lookup_create();
      if (s->lookup && dns_lookup_start(s->lookup, s->host, DNS_FAMILY_IPV4, resolved, s)) return;
      drop_lookup(s);
    }
    // Nothing to connect to: connecting to the zero address would reach this
    // host itself. The retry timer tries again.
    return;
  }
  s->ipv6_attempt = !address_is_ipv4(result);
  s->tls = tls_connection_create();
  if (s->tls && tls_connection_connect(s->tls, result, s->port, 0, s->host, on_connected, on_data, on_closed, s))
    return;
  tls_connection_release(s->tls);
  s->tls = nullptr;
  if (s->ipv6_attempt) {
    // The flag stays set: the attempt clears it and, having seen it, asks
    // for IPv4; clearing it here would ask for IPv6 again, without end.
    timer_cancel(&s->retry_timer);
    attempt(s);
  }
}

// A connection attempt; also the retry timer's function.
void attempt(void* argument) {
  auto* s = static_cast<log_stream*>(argument);
  bool previous_ipv6 = s->ipv6_attempt;
  s->ipv6_attempt = 0;
  drop_lookup(s);
  drop_connection(s);
  timer_set(&s->retry_timer, s->retry_ms, attempt, s);
  uint32_t family = !previous_ipv6 && local_addresses_have_global_ipv6() ? DNS_FAMILY_IPV6 : DNS_FAMILY_IPV4;
  s->lookup = dns_lookup_create();
  if (s->lookup && dns_lookup_start(s->lookup, s->host, family, resolved, s)) return;
  resolved(s, family, address_none);
}

// Also the send timer's function and the reader's notification.
void send_lines(void* argument) { log_stream_send_lines(static_cast<log_stream*>(argument)); }

const char* reader_peek(void* context) { return log_reader_peek(static_cast<log_reader*>(context)); }
void reader_advance(void* context) { log_reader_advance(static_cast<log_reader*>(context)); }

void daily(void* argument) { log_stream_begin(static_cast<log_stream*>(argument)); }

} // namespace

log_stream* log_stream_process() { return &process_stream; }

size_t log_stream_gather(const log_line_source* source, buffer* batch) {
  size_t used = 0;
  while (const char* line = source->peek(source->context)) {
    size_t length = strlen(line);
    if (length > log_stream_batch - 1) length = log_stream_batch - 1;
    if (used + length + 1 > log_stream_batch) break;
    if (!buffer_reserve(batch, length + 1)) break;
    buffer_put_bytes(batch, line, length);
    buffer_put_u8(batch, '\n');
    used += length + 1;
    source->advance(source->context);
  }
  return used;
}

void log_stream_send_lines(log_stream* s) {
  if (!s->tls) return;
  if (tls_connection_send_state(s->tls)) {
    log_line_source source{reader_peek, reader_advance, s->reader};
    buffer* batch = buffer_create_room(log_stream_batch);
    if (batch && log_stream_gather(&source, batch)) {
      buffer_rewind(batch);
      tls_connection_send(s->tls, batch);
    }
    buffer_free(batch);
  }
  if (log_reader_peek(s->reader)) {
    // behind: the next batch goes when the pace timer fires, not with every line logged
    log_reader_set_notify(s->reader, nullptr, nullptr);
    timer_set(&s->send_timer, log_stream_pace_ms, send_lines, s);
  } else {
    log_reader_set_notify(s->reader, send_lines, s);
  }
}

bool log_stream_setup(log_stream* s, const char* host, uint16_t port, uint32_t retry_ms) {
  memset(static_cast<void*>(s), 0, sizeof *s);
  timer_init(&s->daily_timer);
  timer_init(&s->retry_timer);
  timer_init(&s->send_timer);
  s->host = host;
  s->port = port;
  s->retry_ms = retry_ms;
  s->reader = log_reader_create(log_system_ring());
  return s->reader != nullptr;
}

void log_stream_begin(log_stream* s) {
  timer_set(&s->daily_timer, log_stream_daily_ms, daily, s);
  if (!s->tls && !timer_is_set(&s->retry_timer)) attempt(s);
}

void log_stream_teardown(log_stream* s) {
  timer_cancel(&s->daily_timer);
  timer_cancel(&s->retry_timer);
  timer_cancel(&s->send_timer);
  drop_lookup(s);
  drop_connection(s);
  log_reader_release(s->reader);
  s->reader = nullptr;
}

void log_stream_init() {
  log_stream_setup(&process_stream, config_diagnostics_host(), log_stream_port, log_stream_retry_ms);
}

void log_stream_start() { log_stream_begin(&process_stream); }
