// HTTP/1.1 client: one logical connection to one host at a time with a queue of
// requests, keep-alive reuse, one-deep pipelining, redirects and chunked uploads.
#include "net/webclient.h"

#include <strings.h>

#include <cstring>

#include "core/clock.h"
#include "core/list.h"
#include "core/memory.h"
#include "core/text.h"
#include "net/dns.h"
#include "net/http_header.h"
#include "net/local_address.h"
#include "net/tcp_connection.h"
#include "net/tls_connection.h"

namespace {

constexpr uint8_t webclient_type = 29;
constexpr uint8_t extra_headers_type = 35;
constexpr uint8_t request_type = 76;
constexpr uint8_t table_type = 77;

// An abandoned response is drained for at most this long and this much: a
// piece is still taken while no more than drain_bytes_max came before it.
constexpr uint32_t drain_ms = 1000;
constexpr uint32_t drain_bytes_max = 16383;
// The body of a POST follows its head after this delay.
constexpr uint32_t upload_delay_ms = 1;

constexpr const char* text_none = "";
constexpr const char* text_success = "success";
constexpr const char* text_dns_failed = "dns failed";
constexpr const char* text_connect_failed = "connect failed";
constexpr const char* text_send_failed = "send failed";
constexpr const char* text_not_modified = "not-modified";
constexpr const char* text_parse_error = "parse error";
constexpr const char* text_early_close = "early close";
constexpr const char* text_timeout = "timeout";
constexpr const char* text_resource_error = "resource error";
constexpr const char* text_too_large = "too large";

const char* result_text(uint8_t code) {
  switch (code) {
  case WEBCLIENT_RESULT_SUCCESS: return text_success;
  case WEBCLIENT_RESULT_DNS_FAILED: return text_dns_failed;
  case WEBCLIENT_RESULT_CONNECT_FAILED: return text_connect_failed;
  case WEBCLIENT_RESULT_SEND_FAILED: return text_send_failed;
  case WEBCLIENT_RESULT_PARSE_ERROR: return text_parse_error;
  case WEBCLIENT_RESULT_EARLY_CLOSE: return text_early_close;
  case WEBCLIENT_RESULT_TIMEOUT: return text_timeout;
  case WEBCLIENT_RESULT_RESOURCE_ERROR: return text_resource_error;
  case WEBCLIENT_RESULT_TOO_LARGE: return text_too_large;
  default: return text_none;
  }
}

void dispatch_fire(void* argument);
void close_fire(void* argument);
void connect_timer_fire(void* argument);
void upload_fire(void* argument);
void timeout_fire(void* argument);
void lookup_done(void* context, uint32_t family, address result);
void on_connected(void* context);
void on_tcp_data(void* context, buffer* bytes);
void on_tcp_closed(void* context);
void on_tls_closed(void* context, uint8_t reason);
int on_element(void* user, http_element_kind kind, buffer* data);
void fail_and_disconnect(webclient* c, uint8_t code, uint16_t status, const char* message);
void start_lookup(webclient* c, uint32_t family);

// ---- references --------------------------------------------------------------
// Both counts change under the world lock only. Every delivery (socket event,
// timer, lookup answer) holds one more on the webclient, and every owner
// callback one more on its request, so either may be let go from inside.

void client_free(webclient* c) {
  // A delivery that ran on after webclient_destroy may have armed a timer.
  timer_cancel(&c->dispatch_timer);
  timer_cancel(&c->close_timer);
  timer_cancel(&c->connect_timer);
  tracked_free(c->combined_table);
  http_parser_release(c->parser);
  tracked_free(c->extra_headers);
  tracked_free(c);
}

void client_release(webclient* c) {
  if (--c->references == 0) client_free(c);
}

void request_release(webclient_request* r) {
  if (--r->references != 0) return;
  timer_cancel(&r->upload_timer);
  timer_cancel(&r->timeout_timer);
  tracked_free(r->extra_headers);
  tracked_free(r);
}

struct client_hold {
  webclient* c;
  explicit client_hold(webclient* client) : c(client) { c->references++; }
  ~client_hold() { client_release(c); }
  client_hold(const client_hold&) = delete;
  client_hold& operator=(const client_hold&) = delete;
};

struct request_hold {
  webclient_request* r;
  explicit request_hold(webclient_request* request) : r(request) { r->references++; }
  ~request_hold() { request_release(r); }
  request_hold(const request_hold&) = delete;
  request_hold& operator=(const request_hold&) = delete;
};

inline bool is_post(const webclient_request* r) { return r->on_upload != nullptr; }

inline bool is_redirect(uint16_t status) { return status == 301 || status == 302 || status == 307 || status == 308; }

// ---- the transport -------------------------------------------------------------
// Everything that touches the TCP or TLS connection goes through these, so the
// TLS client plugs in here: an https url gets a TLS connection named after the
// host, and its events arrive through the same three handlers as TCP's.

inline bool transport_open(const webclient* c) { return c->tcp || c->tls; }

// Create the transport for `scheme`; WEBCLIENT_RESULT_NONE when it exists.
uint8_t transport_create(webclient* c, uint32_t scheme) {
  if (scheme == URL_SCHEME_HTTP) {
    c->tcp = tcp_connection_create();
    if (!c->tcp) return WEBCLIENT_RESULT_RESOURCE_ERROR;
    tcp_connection_set_read_size(c->tcp, c->read_size);
    return WEBCLIENT_RESULT_NONE;
  }
  if (scheme != URL_SCHEME_HTTPS) return WEBCLIENT_RESULT_CONNECT_FAILED;
  c->tls = tls_connection_create();
  return c->tls ? WEBCLIENT_RESULT_NONE : WEBCLIENT_RESULT_RESOURCE_ERROR;
}

bool transport_connect(webclient* c, address ip, uint16_t port, uint32_t scope) {
  if (c->tcp) return tcp_connection_connect(c->tcp, ip, port, scope, on_connected, on_tcp_data, on_tcp_closed, c);
  if (c->tls)
    return tls_connection_connect(c->tls, ip, port, scope, c->connected_host, on_connected, on_tcp_data, on_tls_closed,
                                  c);
  return false;
}

// tcp_send_ok when the bytes from the cursor on were taken.
uint8_t transport_send(webclient* c, buffer* b) {
  if (c->tcp) return tcp_connection_send(c->tcp, b);
  if (c->tls) return tls_connection_send(c->tls, b) ? tcp_send_ok : tcp_send_failed;
  return tcp_send_failed;
}

// Close and let go of the transport; no event of it arrives afterwards.
void transport_drop(webclient* c) {
  if (c->tcp) {
    tcp_connection_close(c->tcp);
    tcp_connection_release(c->tcp);
    c->tcp = nullptr;
  }
  if (c->tls) {
    tls_connection_close(c->tls);
    tls_connection_release(c->tls);
    c->tls = nullptr;
  }
}

// ---- response header tables ---------------------------------------------------

int own_connection(void* context, const char*, buffer* value) {
  auto* c = static_cast<webclient*>(context);
  c->keep_alive = buffer_equals_nocase(value, "keep-alive") == 0;
  return 0;
}

int own_location(void* context, const char*, buffer* value) {
  auto* c = static_cast<webclient*>(context);
  webclient_request* r = c->current;
  if (!r) return 0;
  url target;
  if (url_parse_buffer(&target, &r->target, value) && !url_equal(&target, &r->target)) {
    r->target = target;
    c->location_applied = 1;
  }
  return 0;
}

constexpr http_header_entry own_table[] = {
    {"Connection", own_connection},
    {"Location", own_location},
    {nullptr, nullptr},
};
constexpr size_t own_entries = 2;

// The current request's handler for `name` (the table's catch-all when it is
// not named), looked up when the header arrives.
int forward(void* context, const char* name, buffer* value) {
  auto* c = static_cast<webclient*>(context);
  webclient_request* r = c->current;
  if (!r || !r->headers) return 0;
  const http_header_entry* entry = r->headers;
  while (entry->name && strcasecmp(entry->name, name) != 0) entry++;
  if (!entry->handler) return 0;
  request_hold hold(r);
  buffer_rewind(value);
  return entry->handler(r->user, name, value);
}

// The own headers reach the request's table too when it names them.
int own_connection_forward(void* context, const char* name, buffer* value) {
  own_connection(context, name, value);
  return forward(context, name, value);
}

int own_location_forward(void* context, const char* name, buffer* value) {
  own_location(context, name, value);
  return forward(context, name, value);
}

bool table_is_empty(const http_header_entry* table) { return !table || (!table->name && !table->handler); }

// Put the table for the next response on the parser: the own entries, plus the
// current request's names (and its catch-all) routed through the forwarder.
// False when the combined table could not be allocated.
bool install_headers(webclient* c) {
  const http_header_entry* wanted = c->current ? c->current->headers : nullptr;
  if (table_is_empty(wanted)) {
    http_parser_set_header_table(c->parser, own_table, c);
    return true;
  }
  // Built afresh for each request: its table may differ from the last one
  // even where it sits at the same address.
  size_t names = 0;
  while (wanted[names].name) names++;
  auto* table = static_cast<http_header_entry*>(
      tracked_alloc((own_entries + names + 1) * sizeof(http_header_entry), pkg::infra, table_type));
  if (!table) return false;
  table[0] = {own_table[0].name, own_connection_forward};
  table[1] = {own_table[1].name, own_location_forward};
  for (size_t i = 0; i < names; i++) table[own_entries + i] = {wanted[i].name, forward};
  table[own_entries + names] = {nullptr, wanted[names].handler ? forward : nullptr};
  // Tables change only between responses, when the parser holds no entry.
  tracked_free(c->combined_table);
  c->combined_table = table;
  http_parser_set_header_table(c->parser, c->combined_table, c);
  return true;
}

// ---- state changes ---------------------------------------------------------------

// Arm the dispatch timer for now unless it is armed already.
void kick(webclient* c) {
  if (c->destroyed || timer_is_set(&c->dispatch_timer)) return;
  timer_set(&c->dispatch_timer, 0, dispatch_fire, c);
}

void disconnect(webclient* c) {
  timer_cancel(&c->close_timer);
  timer_cancel(&c->connect_timer);
  if (c->lookup) {
    dns_lookup_release(c->lookup);
    c->lookup = nullptr;
  }
  transport_drop(c);
  http_parser_reset(c->parser);
  c->status = 0;
  c->response_state = webclient_response_idle;
  c->drained = 0;
  c->retry_ipv4 = 0;
  c->location_applied = 0;
  c->keep_alive = 0;
  c->no_reuse = 0;
}

// The request ends: timers off, callbacks cleared, the complete callback,
// then both the webclient's and the owner's references go. The request must
// be detached already.
void complete(webclient* c, webclient_request* r, uint8_t code, uint16_t status, const char* message) {
  if (r->finished) return;
  r->finished = 1;
  timer_cancel(&r->upload_timer);
  timer_cancel(&r->timeout_timer);
  webclient_complete_callback callback = r->on_complete;
  r->on_redirect = nullptr;
  r->on_upload = nullptr;
  r->on_data = nullptr;
  r->on_complete = nullptr;
  {
    client_hold hold(c);
    if (callback) callback(r->user, r, code, status, message);
  }
  request_release(r);
  request_release(r);
}

void fail_and_disconnect(webclient* c, uint8_t code, uint16_t status, const char* message) {
  disconnect(c);
  if (c->pipelined) {
    list_push_front(&c->queue, c->pipelined);
    c->pipelined = nullptr;
  }
  kick(c);
  if (webclient_request* r = c->current) {
    c->current = nullptr;
    r->client = nullptr;
    complete(c, r, code, status, message);
  }
}

// End the current response's request while the connection stays for the next
// one, draining what is left of the response; or fail and disconnect when the
// connection cannot be kept.
void finish_keep_alive(webclient* c, uint8_t code, uint16_t status, const char* message) {
  if (c->no_reuse || !c->keep_alive || !transport_open(c)) return fail_and_disconnect(c, code, status, message);
  webclient_request* r = c->current;
  c->current = nullptr;
  if (c->response_state != webclient_response_idle) timer_set(&c->close_timer, drain_ms, close_fire, c);
  kick(c);
  if (r) {
    r->client = nullptr;
    complete(c, r, code, status, message);
  }
}

// `r` becomes the current request: its pending timeout starts and its header
// table goes on the parser. False when the table could not be had.
bool make_current(webclient* c, webclient_request* r) {
  c->current = r;
  if (r->pending_timeout) {
    timer_set(&r->timeout_timer, r->pending_timeout, timeout_fire, r);
    r->pending_timeout = 0;
  }
  return install_headers(c);
}

bool reusable(const webclient* c, const url* target) {
  if (c->no_reuse || !c->keep_alive || strcmp(c->connected_host, target->host) != 0) return false;
  return (target->scheme == URL_SCHEME_HTTP && c->tcp) || (target->scheme == URL_SCHEME_HTTPS && c->tls);
}

// ---- sending ------------------------------------------------------------------------

// Build the request head in one buffer and send it in one piece. False when a
// line did not fit or the transport refused it.
bool send_head(webclient* c, webclient_request* r) {
  bool post = is_post(r);
  const url* u = &r->target;
  buffer* b = buffer_create();
  if (!b) return false;
  bool ok = buffer_printf(b, "%s %s HTTP/1.1\r\n", post ? "POST" : "GET", u->path);
  if (u->flags & url_flag_port) ok = ok && buffer_printf(b, "HOST: %s:%u\r\n", u->host, unsigned(u->port));
  else ok = ok && buffer_printf(b, "HOST: %s\r\n", u->host);
  c->expect_continue = post && u->scheme == URL_SCHEME_HTTPS;
  if (c->expect_continue) ok = ok && buffer_printf(b, "EXPECT: 100-Continue\r\n");
  if (post) ok = ok && buffer_printf(b, "TRANSFER-ENCODING: chunked\r\n");
  if (c->extra_headers) ok = ok && buffer_printf(b, "%s", c->extra_headers);
  if (r->extra_headers) ok = ok && buffer_printf(b, "%s", r->extra_headers);
  ok = ok && buffer_printf(b, "CONNECTION: keep-alive\r\n\r\n");
  if (ok) {
    buffer_rewind(b);
    ok = transport_send(c, b) == tcp_send_ok;
  }
  buffer_free(b);
  return ok;
}

// After the head: a POST without expect-continue sends its body shortly.
void head_sent(webclient* c, webclient_request* r) {
  if (is_post(r) && !c->expect_continue) timer_set(&r->upload_timer, upload_delay_ms, upload_fire, r);
}

// Send the head of the queue's first request behind the current response. On
// failure the connection takes no more requests and the request waits again.
void pipeline(webclient* c) {
  webclient_request* r = list_pop_front(&c->queue);
  c->pipelined = r;
  if (send_head(c, r)) return;
  c->no_reuse = 1;
  c->pipelined = nullptr;
  list_push_front(&c->queue, r);
}

// ---- resolving and connecting ---------------------------------------------------

void connect_to(webclient* c, address ip) {
  // The request's header table went on the parser when it became current.
  webclient_request* r = c->current;
  uint8_t code = WEBCLIENT_RESULT_CONNECT_FAILED; // neither http nor https
  if (r->target.scheme == URL_SCHEME_HTTP || r->target.scheme == URL_SCHEME_HTTPS)
    code = transport_create(c, r->target.scheme);
  if (code != WEBCLIENT_RESULT_NONE) return fail_and_disconnect(c, code, 0, result_text(code));
  timer_set(&c->connect_timer, c->connect_timeout, connect_timer_fire, c);
  if (transport_connect(c, ip, r->target.port, r->target.scope_id)) return;
  timer_cancel(&c->connect_timer);
  transport_drop(c);
  if (c->retry_ipv4) {
    c->retry_ipv4 = 0;
    return start_lookup(c, DNS_FAMILY_IPV4);
  }
  fail_and_disconnect(c, WEBCLIENT_RESULT_CONNECT_FAILED, 0, text_connect_failed);
}

// Look the connected host up in `family`; a lookup that cannot start counts
// as answered without an address.
void start_lookup(webclient* c, uint32_t family) {
  if (!c->lookup && !(c->lookup = dns_lookup_create()))
    return fail_and_disconnect(c, WEBCLIENT_RESULT_RESOURCE_ERROR, 0, text_resource_error);
  if (!dns_lookup_start(c->lookup, c->connected_host, family, lookup_done, c)) lookup_done(c, family, address_none);
}

// Connect the current request: straight to the address its url carries, else
// after a lookup, IPv6 first on a host with a global IPv6 address.
void resolve_or_connect(webclient* c) {
  const url* target = &c->current->target;
  if (!address_is_zero(target->addr)) return connect_to(c, target->addr);
  start_lookup(c, local_addresses_have_global_ipv6() ? DNS_FAMILY_IPV6 : DNS_FAMILY_IPV4);
}

void lookup_done(void* context, uint32_t family, address result) {
  auto* c = static_cast<webclient*>(context);
  client_hold hold(c);
  if (!c->current) {
    if (c->lookup) dns_lookup_release(c->lookup);
    c->lookup = nullptr;
    return;
  }
  if (address_is_zero(result)) {
    if (family == DNS_FAMILY_IPV6) return start_lookup(c, DNS_FAMILY_IPV4);
    return fail_and_disconnect(c, WEBCLIENT_RESULT_DNS_FAILED, 0, text_dns_failed);
  }
  c->retry_ipv4 = !address_is_ipv4(result);
  connect_to(c, result);
}

// Start the current request: open a connection for it, or send it on the one
// that is open.
void start_request(webclient* c, webclient_request* r) {
  if (transport_open(c)) {
    if (send_head(c, r)) return head_sent(c, r);
    disconnect(c);
    c->response_state = webclient_response_head;
  }
  memcpy(c->connected_host, r->target.host, sizeof c->connected_host);
  resolve_or_connect(c);
}

// The transport went away (the peer closed, or the connect failed or took too
// long): an IPv6 address gets a second chance through IPv4; otherwise the
// current request ends, with success only for a 200 whose body ran until close.
void connection_closed(webclient* c) {
  if (c->retry_ipv4 && c->current) {
    c->retry_ipv4 = 0;
    return start_lookup(c, DNS_FAMILY_IPV4);
  }
  if (c->status == 200 && http_parser_at_boundary(c->parser))
    return fail_and_disconnect(c, WEBCLIENT_RESULT_SUCCESS, 0, text_success);
  fail_and_disconnect(c, WEBCLIENT_RESULT_EARLY_CLOSE, 0, text_early_close);
}

// ---- transport events (connection thread, world lock held) ---------------------

void on_connected(void* context) {
  auto* c = static_cast<webclient*>(context);
  client_hold hold(c);
  timer_cancel(&c->connect_timer);
  c->retry_ipv4 = 0;
  webclient_request* r = c->current;
  if (!r) return kick(c);
  if (!send_head(c, r)) return fail_and_disconnect(c, WEBCLIENT_RESULT_SEND_FAILED, 0, text_send_failed);
  head_sent(c, r);
}

// Count `n` arriving bytes against the current request's limit. False when
// they would pass it (nothing is counted then).
bool within_limit(webclient* c, size_t n) {
  webclient_request* r = c->current;
  if (!r || !r->response_limit) return true;
  if (r->received > r->response_limit || n > r->response_limit - r->received) return false;
  r->received += n;
  return true;
}

void on_tcp_data(void* context, buffer* bytes) {
  auto* c = static_cast<webclient*>(context);
  client_hold hold(c);
  if (!within_limit(c, buffer_remaining(bytes)))
    return fail_and_disconnect(c, WEBCLIENT_RESULT_TOO_LARGE, 0, text_too_large);
  http_parser_feed(c->parser, bytes);
}

void on_tcp_closed(void* context) {
  auto* c = static_cast<webclient*>(context);
  client_hold hold(c);
  timer_cancel(&c->connect_timer);
  transport_drop(c);
  connection_closed(c);
}

// A TLS connection that ends, for whatever reason (a refused certificate
// included), ends like a TCP connection: the webclient has no words for more.
void on_tls_closed(void* context, uint8_t) { on_tcp_closed(context); }

// ---- parser elements -------------------------------------------------------------

void on_status(webclient* c, buffer* token) {
  unsigned long status = buffer_parse_ulong(token, nullptr, 10);
  c->status = static_cast<uint16_t>(status > 0xFFFF ? 0xFFFF : status);
  // The headers of a redirect are not the owner's: only Connection and
  // Location count until the next response.
  if (is_redirect(c->status)) http_parser_set_header_table(c->parser, own_table, c);
  c->location_applied = 0;
  c->drained = 0;
}

void follow_redirect(webclient* c, webclient_request* r) {
  if (r->on_redirect) {
    request_hold hold(r);
    r->on_redirect(r->user, r, &r->target, c->status);
    if (c->current != r) return finish_keep_alive(c, WEBCLIENT_RESULT_NONE, 0, text_none);
  }
  // Back to the head of the queue; its timeout keeps running and bounds the
  // number of redirects. The rest of this response drains for a second.
  c->current = nullptr;
  list_push_front(&c->queue, r);
  timer_set(&c->close_timer, drain_ms, close_fire, c);
}

void on_headers_done(webclient* c) {
  webclient_request* r = c->current;
  if (c->status == 100 && c->expect_continue) {
    if (r) timer_set(&r->upload_timer, upload_delay_ms, upload_fire, r);
    else fail_and_disconnect(c, WEBCLIENT_RESULT_NONE, 0, text_none);
    return;
  }
  if (!r) return finish_keep_alive(c, WEBCLIENT_RESULT_NONE, 0, text_none);
  if (c->status == 200) return;
  if (c->status == 304) return finish_keep_alive(c, WEBCLIENT_RESULT_HTTP_ERROR, 304, text_not_modified);
  if (is_redirect(c->status) && c->location_applied) return follow_redirect(c, r);
  char message[32];
  text_format(message, message + sizeof message, "http error %u", unsigned(c->status));
  finish_keep_alive(c, WEBCLIENT_RESULT_HTTP_ERROR, c->status, message);
}

void on_body(webclient* c, buffer* data) {
  if (c->response_state == webclient_response_head) {
    c->response_state = webclient_response_body;
    kick(c); // the next request may go out behind this response
  }
  webclient_request* r = c->current;
  if (!r) {
    if (c->drained > drain_bytes_max) return fail_and_disconnect(c, WEBCLIENT_RESULT_NONE, 0, text_none);
    size_t n = buffer_remaining(data);
    c->drained = n > UINT32_MAX - c->drained ? UINT32_MAX : c->drained + static_cast<uint32_t>(n);
    return;
  }
  if (c->status != 200 || !r->on_data) return;
  request_hold hold(r);
  r->on_data(r->user, r, data);
  if (c->current != r) finish_keep_alive(c, WEBCLIENT_RESULT_NONE, 0, text_none);
}

void on_message_done(webclient* c) {
  if (c->status == 100 && c->expect_continue) return; // the interim response
  if (c->response_state == webclient_response_head) c->response_state = webclient_response_body;
  if (c->current) {
    finish_keep_alive(c, WEBCLIENT_RESULT_SUCCESS, 0, text_success);
    if (!transport_open(c)) return; // closed, or the owner destroyed the webclient
  }
  timer_cancel(&c->close_timer);
  // No response is being parsed until the next status line.
  c->status = 0;
  if (webclient_request* r = c->pipelined) {
    c->pipelined = nullptr;
    c->response_state = webclient_response_head;
    if (!make_current(c, r)) fail_and_disconnect(c, WEBCLIENT_RESULT_RESOURCE_ERROR, 0, text_resource_error);
    return;
  }
  c->response_state = webclient_response_idle;
  kick(c);
}

int on_element(void* user, http_element_kind kind, buffer* data) {
  auto* c = static_cast<webclient*>(user);
  switch (kind) {
  case HTTP_ELEMENT_RESOURCE_ERROR:
  case HTTP_ELEMENT_PARSE_ERROR:
    fail_and_disconnect(c, WEBCLIENT_RESULT_PARSE_ERROR, 0, text_parse_error);
    break;
  case HTTP_ELEMENT_STATUS: on_status(c, data); break;
  case HTTP_ELEMENT_HEADERS_DONE: on_headers_done(c); break;
  case HTTP_ELEMENT_BODY: on_body(c, data); break;
  case HTTP_ELEMENT_MESSAGE_DONE: on_message_done(c); break;
  default: break;
  }
  return 0;
}

// ---- the dispatcher and the timers (timer thread, world lock held) --------------

void dispatch(webclient* c) {
  webclient_request* head = c->queue;
  if (!head) {
    if (!transport_open(c) || c->idle_keep == webclient_keep_forever || c->current || c->pipelined) return;
    // An abandoned response keeps its drain deadline when that comes first.
    uint64_t due = clock_ms() + c->idle_keep;
    if (c->response_state == webclient_response_idle || !timer_is_set(&c->close_timer) ||
        c->close_timer.deadline > due)
      timer_set(&c->close_timer, c->idle_keep, close_fire, c);
    return;
  }
  if (c->pipelined) return; // never more than two requests on a connection
  // Only GETs go out behind another response: a POST's body must follow its
  // head at once, which a pipelined head cannot promise.
  bool may_pipeline = !is_post(head);
  if (c->current) {
    if (c->response_state == webclient_response_body && may_pipeline && reusable(c, &head->target)) pipeline(c);
    return;
  }
  if (transport_open(c) && !reusable(c, &head->target)) disconnect(c);
  if (c->response_state == webclient_response_head) {
    // An abandoned response may still come on an open connection.
    if (transport_open(c) && timer_is_set(&c->close_timer)) return;
    disconnect(c);
  }
  if (!transport_open(c) && c->response_state != webclient_response_idle) disconnect(c);
  if (c->response_state == webclient_response_idle) {
    list_pop_front(&c->queue);
    timer_cancel(&c->close_timer);
    c->response_state = webclient_response_head;
    if (!make_current(c, head))
      return fail_and_disconnect(c, WEBCLIENT_RESULT_RESOURCE_ERROR, 0, text_resource_error);
    return start_request(c, head);
  }
  // An abandoned response is still streaming on a reusable connection.
  if (may_pipeline) pipeline(c);
}

void dispatch_fire(void* argument) {
  auto* c = static_cast<webclient*>(argument);
  client_hold hold(c);
  if (!c->destroyed) dispatch(c);
}

// Idle keep time or drain time over: close. Requests that were waiting for
// the connection are started on a new one.
void close_fire(void* argument) {
  auto* c = static_cast<webclient*>(argument);
  client_hold hold(c);
  disconnect(c);
  if (c->pipelined) {
    list_push_front(&c->queue, c->pipelined);
    c->pipelined = nullptr;
  }
  if (c->queue) kick(c);
}

void connect_timer_fire(void* argument) {
  auto* c = static_cast<webclient*>(argument);
  client_hold hold(c);
  transport_drop(c);
  connection_closed(c);
}

void upload_fire(void* argument) {
  auto* r = static_cast<webclient_request*>(argument);
  webclient* c = r->client;
  if (!c || !r->on_upload) return;
  client_hold hold_client(c);
  request_hold hold_request(r);
  r->on_upload(r->user, r);
}

void timeout_fire(void* argument) {
  auto* r = static_cast<webclient_request*>(argument);
  webclient* c = r->client;
  if (!c) return;
  client_hold hold(c);
  if (c->current == r) return fail_and_disconnect(c, WEBCLIENT_RESULT_TIMEOUT, 0, text_timeout);
  if (c->pipelined == r) {
    // Its response would still come on this connection: it carries no more.
    c->no_reuse = 1;
    c->pipelined = nullptr;
    kick(c);
  } else if (!list_remove(&c->queue, r)) {
    return;
  }
  r->client = nullptr;
  complete(c, r, WEBCLIENT_RESULT_TIMEOUT, 0, text_timeout);
}

webclient_request* request_create(webclient* c, const url* target, const char* extra_headers,
                                  const http_header_entry* headers, webclient_redirect_callback redirect,
                                  webclient_upload_callback upload, webclient_data_callback data,
                                  webclient_complete_callback done, void* user) {
  auto* r = tracked_new<webclient_request>(pkg::infra, request_type);
  if (!r) return nullptr;
  if (extra_headers && !(r->extra_headers = tracked_strdup(extra_headers, pkg::infra, extra_headers_type))) {
    tracked_free(r);
    return nullptr;
  }
  r->target = *target;
  r->headers = headers;
  timer_init(&r->upload_timer);
  timer_init(&r->timeout_timer);
  r->pending_timeout = webclient_request_timeout_default;
  r->on_redirect = redirect;
  r->on_upload = upload;
  r->on_data = data;
  r->on_complete = done;
  r->user = user;
  // One reference for the owner, one for the webclient's queue.
  r->references = 2;
  r->client = c;
  list_append(&c->queue, r);
  kick(c);
  return r;
}

} // namespace

// ---- webclient ---------------------------------------------------------------------

webclient* webclient_create(const char* extra_headers, uint32_t idle_keep_ms) {
  auto* c = tracked_new<webclient>(pkg::infra, webclient_type);
  if (!c) return nullptr;
  if (extra_headers && !(c->extra_headers = tracked_strdup(extra_headers, pkg::infra, extra_headers_type))) {
    tracked_free(c);
    return nullptr;
  }
  c->parser = http_parser_create(on_element, c);
  if (!c->parser) {
    tracked_free(c->extra_headers);
    tracked_free(c);
    return nullptr;
  }
  http_parser_set_header_table(c->parser, own_table, c);
  timer_init(&c->dispatch_timer);
  timer_init(&c->close_timer);
  timer_init(&c->connect_timer);
  c->connect_timeout = webclient_connect_timeout_default;
  c->idle_keep = idle_keep_ms;
  c->references = 1;
  return c;
}

void webclient_set_connect_timeout(webclient* client, uint32_t ms) { client->connect_timeout = ms; }

void webclient_set_read_size(webclient* client, uint32_t bytes) {
  client->read_size = bytes;
  if (client->tcp) tcp_connection_set_read_size(client->tcp, bytes);
}

void webclient_local_address(webclient* client, address* out) {
  *out = address_none;
  if (client->tcp) tcp_connection_local_address(client->tcp, out);
  else if (client->tls) tls_connection_local_address(client->tls, out);
}

void webclient_destroy(webclient* client) {
  client->destroyed = 1;
  timer_cancel(&client->dispatch_timer);
  disconnect(client);
  // Requests the owner did not cancel are let go without a report.
  webclient_request* held[2] = {client->current, client->pipelined};
  client->current = nullptr;
  client->pipelined = nullptr;
  for (webclient_request* r : held) {
    if (!r) continue;
    r->client = nullptr;
    request_release(r);
  }
  while (webclient_request* r = list_pop_front(&client->queue)) {
    r->client = nullptr;
    request_release(r);
  }
  client_release(client);
}

// ---- requests ---------------------------------------------------------------------

webclient_request* webclient_get(webclient* client, const url* target, const char* extra_headers,
                                 const http_header_entry* headers, webclient_redirect_callback redirect,
                                 webclient_data_callback data, webclient_complete_callback complete, void* user) {
  return request_create(client, target, extra_headers, headers, redirect, nullptr, data, complete, user);
}

webclient_request* webclient_post(webclient* client, const url* target, const char* extra_headers,
                                  const http_header_entry* headers, webclient_redirect_callback redirect,
                                  webclient_upload_callback upload, webclient_data_callback data,
                                  webclient_complete_callback complete, void* user) {
  return request_create(client, target, extra_headers, headers, redirect, upload, data, complete, user);
}

void webclient_request_set_timeout(webclient_request* request, uint32_t ms) {
  webclient* c = request->client;
  // A running timeout (the current request's, or one that kept running through
  // a redirect) changes at once.
  if (c && (c->current == request || timer_is_set(&request->timeout_timer))) {
    if (ms == webclient_no_timeout) timer_cancel(&request->timeout_timer);
    else timer_set(&request->timeout_timer, ms, timeout_fire, request);
    return;
  }
  request->pending_timeout = ms == webclient_no_timeout ? 0 : ms;
}

void webclient_request_set_response_limit(webclient_request* request, uint64_t bytes) {
  request->response_limit = bytes;
}

bool webclient_request_send_body(webclient_request* request, buffer* body, bool last) {
  webclient* c = request->client;
  if (!c || c->current != request || !transport_open(c)) return false;
  // An empty piece is no chunk: its size line would read as the last chunk.
  if (buffer_length(body) && !http_chunk_wrap(body)) return false;
  if (last && !http_chunk_end(body)) return false;
  buffer_rewind(body);
  return transport_send(c, body) == tcp_send_ok;
}

void webclient_request_cancel(webclient_request* request) {
  if (request->finished) return;
  request->finished = 1;
  timer_cancel(&request->upload_timer);
  timer_cancel(&request->timeout_timer);
  request->on_redirect = nullptr;
  request->on_upload = nullptr;
  request->on_data = nullptr;
  request->on_complete = nullptr;
  if (webclient* c = request->client) {
    request->client = nullptr;
    if (c->current == request) {
      c->current = nullptr;
      if (c->response_state != webclient_response_idle) timer_set(&c->close_timer, drain_ms, close_fire, c);
      kick(c);
    } else if (c->pipelined == request) {
      c->no_reuse = 1;
      c->pipelined = nullptr;
      kick(c);
    } else {
      list_remove(&c->queue, request);
    }
    request_release(request); // the webclient's
  }
  request_release(request); // the owner's
}
