// Web server: turns a request into a webserver_connection, finds its path entry by
// SHA-1 digest, runs the entry's handlers, frames responses and drives long ones through the send pump.
#include "web/webserver.h"

#include <strings.h>
#include <tomcrypt.h>

#include <cstring>

#include "core/memory.h"
#include "core/text.h"
#include "net/http_header.h"
#include "net/url.h"

namespace {

// A socket still sending, or closing: look again this much later.
constexpr uint64_t pump_retry_ms = 16;
// Sentinel for "nothing left to pump": pump_run arms its timer only when the computed delay
// differs from this value.
constexpr uint64_t pump_idle = ~uint64_t(0);

// One shared status text for every 400 this file sends from the parser side.
const char* const status_bad_request = "400 Bad Request";

// ---- closing ----------------------------------------------------------------------------

// Closing, in this order: out of the list, the release handler (sending is no
// longer possible from there), the http_server's side when it is still there,
// and the copies and the record.
void connection_finish(webserver_connection* connection, http_server_connection* link) {
  webserver* server = connection->server;
  // The link is cleared before the release handler runs, so webserver_send returns false from
  // inside release and nothing more can be queued on the socket.
  connection->link = nullptr;
  // Unlinked before the release handler, so the pump's walk and later closes no longer see this
  // connection.
  dlist_unlink(&server->connections, connection);
  webserver_path* path = connection->matched;
  if (path && path->release) path->release(path->user, connection, connection->state);
  // The http_server side is closed only when it still exists; from on_link_closed the link is
  // nullptr because that side already ended.
  if (link) http_server_connection_close(link);
  buffer_free(connection->path);
  buffer_free(connection->query);
  tracked_free(connection->host);
  tracked_free(connection->origin);
  tracked_free(connection);
}

// The http_server's side ended first (peer gone, socket failed, deadline).
void on_link_closed(void* owner) {
  connection_finish(static_cast<webserver_connection*>(owner), nullptr);
}

// An error response and the close; for the element callback, which then stops the parser.
int fail(webserver_connection* connection, const char* status) {
  webserver_send_error(connection, status);
  webserver_close(connection);
  return 1;
}

// ---- header fields ------------------------------------------------------------------------

int header_host(void* context, const char*, buffer* value) {
  auto* connection = static_cast<webserver_connection*>(context);
  // Only the first Host value is kept, and later duplicates are ignored. The tracked copy is freed
  // in connection_finish.
  if (!connection->host) connection->host = buffer_to_text(value, pkg::infra, webserver_type::host);
  return 0;
}

int header_origin(void* context, const char*, buffer* value) {
  auto* connection = static_cast<webserver_connection*>(context);
  // Same rule as Host: the first Origin value wins. It is stored with the host memory type.
  if (!connection->origin) connection->origin = buffer_to_text(value, pkg::infra, webserver_type::host);
  return 0;
}

int header_range(void* context, const char*, buffer* value) {
  auto* connection = static_cast<webserver_connection*>(context);
  // The flags are ORed, so range is always set and range_unusable sticks once any Range value
  // fails to parse. The start and end fields keep whatever the last parse wrote.
  connection->flags |= webserver_parse_range(buffer_cursor(value), buffer_remaining(value),
                                             &connection->range_start, &connection->range_end);
  return 0;
}

int header_accept_language(void* context, const char*, buffer*) {
  // Only the presence of the header counts, and its value is ignored. webserver_write_header adds
  // Content-Language when this flag is set.
  static_cast<webserver_connection*>(context)->flags |= webserver_flag::accept_language;
  return 0;
}

// Header names are given in upper case, and the table ends with a null entry. Each callback
// returns 0 so that parsing goes on.
constexpr http_header_entry header_table[] = {
    {"HOST", header_host},
    {"RANGE", header_range},
    {"ORIGIN", header_origin},
    {"ACCEPT-LANGUAGE", header_accept_language},
    {nullptr, nullptr},
};

// ---- the request ----------------------------------------------------------------------------

bool token_equals_nocase(const buffer* data, const char* text) {
  size_t n = strlen(text);
  // The length must match exactly before the case-insensitive compare. For example, "http" matches
  // "HTTP", but "HTTPS" fails on its length.
  return buffer_length(data) == n && strncasecmp(reinterpret_cast<const char*>(buffer_begin(data)), text, n) == 0;
}

// strcmp of the version token against "1.1" (so "1.1", "1.2" and "2.0" count).
bool version_at_least_11(const buffer* data) {
  char version[16];
  size_t n = buffer_length(data);
  // The copy is capped at 15 characters plus the terminator. For example, "1.0" compares below
  // "1.1" at its third character, so the request is not marked http11.
  if (n > sizeof version - 1) n = sizeof version - 1;
  memcpy(version, buffer_begin(data), n);
  version[n] = 0;
  return strcmp(version, "1.1") >= 0;
}

// The header is complete: rewrite, find the path, run its request handler.
// Returns the element callback's result.
int dispatch(webserver_connection* connection) {
  webserver* server = connection->server;
  // An HTTP/1.1 request without a Host header is answered with 400, and so is a connection whose
  // path copy is missing.
  if (((connection->flags & webserver_flag::http11) && !connection->host) || !connection->path)
    return fail(connection, status_bad_request);
  // A false result from the rewrite hook closes the connection without any response.
  if (server->rewrite && !server->rewrite(server->rewrite_user, connection->path, &connection->query)) {
    webserver_close(connection);
    return 1;
  }
  // The lookup runs after the rewrite, so the rewritten path decides the entry. The 404 is sent
  // only when no default entry is set either.
  webserver_path* entry = webserver_find_path(server, connection->path);
  if (!entry) return fail(connection, "404 Not Found");
  // From this point any close runs the path's release handler, even if the request handler closes
  // or fails.
  connection->matched = entry;
  // Handlers are promised both texts with the cursor at the start, whatever the rewrite hook did
  // to them.
  buffer_rewind(connection->path);
  if (connection->query) buffer_rewind(connection->query);
  int result = entry->request(entry->user, connection, connection->method, connection->path, connection->query,
                              &connection->state);
  switch (result) {
  case WEBSERVER_CLOSE:
    webserver_close(connection);
    return 1;
  // Returning 0 keeps the parser running, so the body elements that follow reach on_element.
  case WEBSERVER_READ_BODY:
    return 0;
  case WEBSERVER_DETACH:
    // The connection now belongs to the handler's side, which may even have
    // closed it already: it is not touched here. Nothing more is parsed.
    return 1;
  // WEBSERVER_CONTINUE, or any other value, starts the pump. On a path without a producer this
  // leaves the connection open until its deadline.
  default:
    webserver_start_pump(connection);
    return 1;
  }
}

int body_end(webserver_connection* connection) {
  webserver_path* path = connection->matched;
  // The nullptr bytes argument marks the end of the body. Without a body handler the end counts as
  // WEBSERVER_CONTINUE.
  int result = path && path->body ? path->body(path->user, connection, nullptr, connection->state)
                                  : WEBSERVER_CONTINUE;
  if (result == WEBSERVER_CLOSE) webserver_close(connection);
  else if (result != WEBSERVER_DETACH) webserver_start_pump(connection);
  // Always 1: parsing stops after one message, since every response is sent with Connection:
  // close.
  return 1;
}

// Elements after the path, once the webserver owns the request.
int on_element(void* user, http_element_kind kind, buffer* data) {
  auto* connection = static_cast<webserver_connection*>(user);
  switch (kind) {
  case HTTP_ELEMENT_RESOURCE_ERROR:
    return fail(connection, "500 Internal Server Error");
  case HTTP_ELEMENT_PARSE_ERROR:
  // A second, pipelined message is refused like a malformed one.
  case HTTP_ELEMENT_NEXT_MESSAGE:
    return fail(connection, status_bad_request);
  case HTTP_ELEMENT_QUERY:
    // The previous query, if any, is replaced by a fresh copy. When the copy fails, the connection
    // closes without an answer.
    buffer_free(connection->query);
    connection->query = buffer_copy(data);
    if (connection->query) return 0;
    webserver_close(connection);
    return 1;
  case HTTP_ELEMENT_PROTOCOL:
    if (!token_equals_nocase(data, "HTTP")) return fail(connection, status_bad_request);
    return 0;
  case HTTP_ELEMENT_VERSION:
    if (version_at_least_11(data)) connection->flags |= webserver_flag::http11;
    return 0;
  case HTTP_ELEMENT_HEADERS_DONE:
    return dispatch(connection);
  case HTTP_ELEMENT_BODY: {
    webserver_path* path = connection->matched;
    // While the body is arriving, only WEBSERVER_CLOSE has an effect; any other result keeps
    // reading.
    if (path && path->body && path->body(path->user, connection, data, connection->state) == WEBSERVER_CLOSE) {
      webserver_close(connection);
      return 1;
    }
    return 0;
  }
  case HTTP_ELEMENT_MESSAGE_DONE:
    return body_end(connection);
  default:
    return 0;
  }
}

bool is_served_method(uint32_t method) {
  return method == HTTP_METHOD_GET || method == HTTP_METHOD_HEAD || method == HTTP_METHOD_POST;
}

// The webserver's request taker: every request with a known method is its own.
int on_request(void* user, http_server_connection* link, uint32_t method, const char* path) {
  auto* server = static_cast<webserver*>(user);
  // Returns 2 when the record or the path copy cannot be allocated, and 1 once the request has
  // been taken.
  auto* connection = tracked_new<webserver_connection>(pkg::infra, webserver_type::connection);
  if (!connection) return 2;
  size_t length = strlen(path);
  connection->path = buffer_create_size(length);
  if (!connection->path) {
    tracked_free(connection);
    return 2;
  }
  // The path text belongs to the http_server, so it is copied, and the cursor is rewound to the
  // start.
  buffer_put_bytes(connection->path, path, length);
  buffer_rewind(connection->path);
  connection->server = server;
  connection->link = link;
  connection->socket = link->socket;
  connection->method = method;
  dlist_append(&server->connections, connection);
  // From here the http_server delivers elements to on_element and reports its own end through
  // on_link_closed.
  http_server_connection_take(link, on_element, connection, header_table, connection, connection, on_link_closed);
  // A request with an unserved method is still taken and listed first, so fail can answer and
  // close it through the normal closing path.
  if (!is_served_method(method)) fail(connection, status_bad_request);
  return 1;
}

// ---- the send pump ------------------------------------------------------------------------------

void pump_run(webserver* server);

void pump_timer_fired(void* argument) { pump_run(static_cast<webserver*>(argument)); }

// One walk over the producing connections; each gets at most one producer
// call, and only when its socket has taken everything sent before.
void pump_run(webserver* server) {
  // A nested call, for example from a producer that starts another pump, only sets pump_again. The
  // outer walk then schedules an immediate rerun instead of recursing.
  if (server->pump_running) {
    server->pump_again = 1;
    return;
  }
  server->pump_running = 1;
  // Any pending timer is cancelled; a new one is armed at the end only if work remains.
  timer_cancel(&server->pump_timer);
  uint64_t delay = pump_idle;
  webserver_connection* next;
  for (webserver_connection* connection = server->connections.first; connection; connection = next) {
    // The next pointer is saved first because a producer result of WEBSERVER_CLOSE frees this
    // connection.
    next = connection->next;
    if (!(connection->flags & webserver_flag::producing)) continue;
    // A socket that has not taken everything yet is skipped, and another pass is asked for within
    // 16 ms.
    if (tcp_connection_send_state(connection->socket) != tcp_send_ok) {
      if (delay > pump_retry_ms) delay = pump_retry_ms;
      continue;
    }
    webserver_path* path = connection->matched;
    // WEBSERVER_CLOSE closes the connection and WEBSERVER_DETACH stops producing. Any other result
    // sets delay 0, so the next piece is requested by a timer pass rather than within this loop.
    int result = path->producer(path->user, connection, connection->state);
    if (result == WEBSERVER_CLOSE) webserver_close(connection);
    else if (result == WEBSERVER_DETACH) connection->flags &= uint8_t(~webserver_flag::producing);
    else delay = 0;
  }
  server->pump_running = 0;
  if (server->pump_again) {
    server->pump_again = 0;
    delay = 0;
  }
  // For example, a single producer returning 1 leads to a 0 ms timer, while a socket that is still
  // sending leads to a 16 ms timer.
  if (delay != pump_idle) timer_set(&server->pump_timer, delay, pump_timer_fired, server);
}

webserver_path* path_create(const char* path, webserver_request_handler request, webserver_body_handler body,
                            webserver_producer producer, webserver_release_handler release, void* user) {
  auto* entry = tracked_new<webserver_path>(pkg::infra, webserver_type::path);
  if (!entry) return nullptr;
  // The default entry is created without a path and has no digest. It is never put in the path
  // list, so it is reached only as server->default_path.
  if (path) webserver_path_digest(path, strlen(path), entry->digest);
  entry->request = request;
  entry->body = body;
  entry->producer = producer;
  entry->release = release;
  entry->user = user;
  return entry;
}

bool parse_decimal(const uint8_t** cursor, const uint8_t* end, uint64_t* out) {
  const uint8_t* p = *cursor;
  uint64_t value = 0;
  // Digits are read until the first non-digit. With no digits the value is 0, the cursor does not
  // move, and the result is still true.
  while (p < end && *p >= '0' && *p <= '9') {
    uint64_t digit = uint64_t(*p - '0');
    // Overflow check before multiplying: "18446744073709551615" still fits, but one more digit
    // returns false.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    p++;
  }
  *out = value;
  *cursor = p;
  return true;
}

} // namespace

// ---- set-up ---------------------------------------------------------------------------------------

webserver* webserver_create(http_server* http) {
  auto* server = tracked_new<webserver>(pkg::infra, webserver_type::server);
  if (!server) return nullptr;
  server->http = http;
  timer_init(&server->pump_timer);
  // When the request taker cannot be added, the server is freed and creation fails.
  if (!http_server_add_taker(http, on_request, server)) {
    tracked_free(server);
    return nullptr;
  }
  return server;
}

bool webserver_set_website(webserver* server, const char* root, webserver_request_handler request,
                           webserver_producer producer, webserver_release_handler release, void* user) {
  // The default entry has no body handler. A request handler there that reads the body gets no
  // body calls, and the end counts as WEBSERVER_CONTINUE.
  webserver_path* entry = path_create(nullptr, request, nullptr, producer, release, user);
  if (!entry) return false;
  // A replaced default entry is freed; the user data it pointed to is left alone.
  tracked_free(server->default_path);
  server->default_path = entry;
  server->root = root;
  return true;
}

void webserver_set_rewrite(webserver* server, webserver_rewrite_hook hook, void* user) {
  server->rewrite = hook;
  server->rewrite_user = user;
}

void webserver_set_error_page(webserver* server, webserver_error_page generator) { server->error_page = generator; }

void webserver_set_ssi(webserver* server, webserver_ssi_create create, webserver_ssi_free free,
                       const ssi_handler* table, uint32_t count) {
  server->ssi_create = create;
  server->ssi_free = free;
  server->ssi_table = table;
  server->ssi_count = count;
}

bool webserver_register(webserver* server, const char* path, webserver_request_handler request,
                        webserver_body_handler body, webserver_producer producer,
                        webserver_release_handler release, void* user) {
  webserver_path* entry = path_create(path, request, body, producer, release, user);
  if (!entry) return false;
  // Entries keep registration order, and the lookup returns the first match. A path registered
  // twice therefore always reaches its first entry.
  list_append(&server->paths, entry);
  return true;
}

// ---- responses ---------------------------------------------------------------------------------------

bool webserver_write_header(buffer* b, uint8_t flags, const char* status, const char* content_type,
                            int64_t length, uint32_t max_age) {
  // Connection: close is always sent, and the parser never reads a second message.
  bool ok = buffer_printf(b, "HTTP/1.1 %s\r\n", status) && buffer_printf(b, "Server: %s\r\n", webserver_server_name) &&
            buffer_printf(b, "Connection: close\r\n");
  if (ok && content_type) {
    ok = buffer_printf(b, "Content-Type: %s\r\n", content_type) &&
         (!(flags & webserver_flag::accept_language) || buffer_printf(b, "Content-Language: en\r\n"));
  }
  // Any negative length leaves out Content-Length; HEAD answers pass −1 for this.
  if (ok && length >= 0) ok = buffer_printf(b, "Content-Length: %llu\r\n", static_cast<uint64_t>(length));
  return ok && http_write_cache_control(b, max_age) && buffer_printf(b, "Access-Control-Allow-Origin: *\r\n") &&
         http_write_date(b) && buffer_printf(b, "\r\n");
}

bool webserver_send_header(webserver_connection* connection, const char* status, const char* content_type,
                           int64_t length, uint32_t max_age) {
  buffer* header = buffer_create();
  if (!header) return false;
  bool ok = webserver_write_header(header, connection->flags, status, content_type, length, max_age) &&
            webserver_send(connection, header);
  buffer_free(header);
  return ok;
}

bool webserver_send(webserver_connection* connection, buffer* bytes) {
  // The link is nullptr once closing has begun, so nothing can be sent from a release handler.
  if (!connection->link) return false;
  buffer_rewind(bytes);
  // The send starts at the beginning of the buffer, so the cursor left at the end by printing does
  // not matter.
  return tcp_connection_send(connection->socket, bytes) == tcp_send_ok;
}

bool webserver_send_error(webserver_connection* connection, const char* status) {
  // A set error page generator replaces the text/plain answer completely.
  if (connection->server->error_page) return connection->server->error_page(connection, status);
  buffer* body = buffer_create();
  if (!body) return false;
  // The body is the status text itself. For example, "404 Not Found" gives Content-Length 13.
  bool ok = buffer_printf(body, "%s", status) &&
            webserver_send_header(connection, status, "text/plain", int64_t(buffer_length(body)), 0) &&
            webserver_send(connection, body);
  buffer_free(body);
  return ok;
}

void webserver_send_document(webserver_connection* connection, uint32_t method, const char* content_type,
                             webserver_document_writer write, void* context) {
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD) {
    webserver_send_error(connection, "400 Bad Request");
    return;
  }
  if (method == HTTP_METHOD_HEAD) {
    // The length is −1 so the HEAD answer carries no Content-Length.
    webserver_send_header(connection, "200 OK", content_type, -1, 0);
    return;
  }
  buffer* body = buffer_create();
  // Failure to allocate or write the document sends nothing at all. The header is sent only once
  // the body length is known.
  if (body && write(context, body) &&
      webserver_send_header(connection, "200 OK", content_type, int64_t(buffer_length(body)), 0))
    webserver_send(connection, body);
  buffer_free(body);
}

// When the link is already gone, the http_server side is not closed again.
void webserver_close(webserver_connection* connection) { connection_finish(connection, connection->link); }

void webserver_start_pump(webserver_connection* connection) {
  webserver_path* path = connection->matched;
  // Without a producer nothing happens, and the connection waits for its deadline or an explicit
  // close.
  if (!path || !path->producer) return;
  connection->flags |= webserver_flag::producing;
  pump_run(connection->server);
}

void webserver_clear_deadline(webserver_connection* connection) {
  // Once the http_server side has gone, there is no deadline left to clear.
  if (connection->link) http_server_connection_set_deadline(connection->link, http_server_no_deadline);
}

// ---- about the request ---------------------------------------------------------------------------------

uint32_t webserver_local_address(webserver_connection* connection, address* out) {
  if (!connection->socket) {
    *out = address_none;
    return 0;
  }
  return tcp_connection_local_address(connection->socket, out);
}

uint32_t webserver_peer_address(webserver_connection* connection, address* out) {
  if (!connection->socket) {
    *out = address_none;
    return 0;
  }
  return tcp_connection_peer_address(connection->socket, out);
}

const char* webserver_host(const webserver_connection* connection) { return connection->host; }

const char* webserver_origin(const webserver_connection* connection) { return connection->origin; }

bool webserver_base_url(webserver_connection* connection, char* out) {
  address local;
  uint32_t scope = webserver_local_address(connection, &local);
  // The port is 0 when the server has no http_server.
  uint16_t port = connection->server->http ? http_server_port(connection->server->http) : 0;
  return webserver_base_url_of(connection->host, local, scope, port, out, webserver_base_url_size);
}

// ---- pure pieces ------------------------------------------------------------------------------------------

uint8_t webserver_parse_range(const uint8_t* value, size_t length, uint64_t* start, uint64_t* end) {
  const uint8_t flags = webserver_flag::range;
  const uint8_t unusable = webserver_flag::range | webserver_flag::range_unusable;
  const uint8_t* p = value;
  const uint8_t* stop = value + length;
  // The value must start with "bytes=" in any letter case. For example, "bytes=100-199" gives
  // start 100 and end 199.
  if (length < 6 || strncasecmp(reinterpret_cast<const char*>(p), "bytes=", 6) != 0) return unusable;
  p += 6;
  // The suffix form "bytes=-500" leaves *start unwritten and reads only the end. Otherwise the
  // start must be followed by '-'.
  if (p == stop || *p != '-') {
    if (!parse_decimal(&p, stop, start)) return unusable;
    if (p == stop || *p != '-') return unusable;
  }
  p++;  // the '-'
  if (p == stop) {
    *end = webserver_range_to_end;
  } else {
    if (!parse_decimal(&p, stop, end)) return unusable;
    // Trailing text after the end number, such as a second range after a comma, makes the value
    // unusable.
    if (p != stop) return unusable;
  }
  // An end below the start is unusable, for example "bytes=200-100".
  if (*end != 0 && *end < *start) return unusable;
  return flags;
}

bool webserver_base_url_of(const char* host, address local, uint32_t scope, uint16_t port, char* out, size_t size) {
  char name[url_host_size + 8];
  name[0] = 0;
  if (host) {
    char text[8 + url_text_size];
    url target;
    if (text_format(text, text + sizeof text, "http://%s", host) && url_parse_absolute(&target, text)) {
      // A Host given as an address is written in its normal form through %V.
      if (!address_is_zero(target.addr)) {
        text_format(name, name + sizeof name, "%V", &target.addr);
      } else if (strcasecmp(target.host, webserver_generic_host) != 0) {
        text_format(name, name + sizeof name, "%s", static_cast<const char*>(target.host));
      }
      // The Host header's port is used only when that header gave a usable name; otherwise the
      // server's port is kept.
      if (name[0] && (target.flags & url_flag_port)) port = target.port;
    }
  }
  if (!name[0]) {
    text_format(name, name + sizeof name, "%V", &local);
    size_t n = strlen(name);
    // An IPv6 scope goes inside the brackets: [fe80::1%2].
    if (scope && n > 0 && name[n - 1] == ']') text_format(name + n - 1, name + sizeof name, "%%%u]", scope);
  }
  if (port == 80) return text_format(out, out + size, "http://%s", static_cast<const char*>(name));
  return text_format(out, out + size, "http://%s:%u", static_cast<const char*>(name), port);
}

void webserver_path_digest(const char* path, size_t length, uint8_t digest[20]) {
  hash_state state;
  sha1_init(&state);
  // libtomcrypt's SHA-1 over exactly `length` bytes; the text needs no terminator.
  sha1_process(&state, reinterpret_cast<const unsigned char*>(path), static_cast<unsigned long>(length));
  sha1_done(&state, digest);
}

webserver_path* webserver_find_path(webserver* server, const buffer* path) {
  uint8_t digest[20];
  // The digest covers the whole buffer from its beginning, so the cursor position does not matter.
  webserver_path_digest(reinterpret_cast<const char*>(buffer_begin(path)), buffer_length(path), digest);
  for (webserver_path* entry = server->paths; entry; entry = entry->next)
    if (memcmp(entry->digest, digest, sizeof digest) == 0) return entry;
  // The walk is linear and the first digest match wins. Without a match the default entry is
  // returned, and dispatch answers 404 when that is nullptr.
  return server->default_path;
}
