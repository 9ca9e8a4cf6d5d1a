// Web server: turns a request into a webserver_connection, finds its path entry by
// SHA-1 digest, runs the entry's handlers, frames responses and drives long ones through the send pump.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"
#include "core/list.h"
#include "core/timer.h"
#include "web/http_server.h"

// ---- handler contract ---------------------------------------------------------------
//
// A registered path has up to four handlers, all called under the world lock
// with the path's user data first:
//
//   request(user, connection, method, path, query, state slot) → result
//       Once, when the request's header is complete. `path` holds the request
//       path without the query (cursor at the start), `query` the text after
//       '?' or is nullptr; both stay owned by the connection and live as long
//       as it does. `*state` starts as nullptr and belongs to the path's
//       handlers from now on. Typical bodies: webserver_send_header, then
//       webserver_send of a document, then return WEBSERVER_CLOSE.
//   body(user, connection, bytes, state) → result
//       Only after the request handler returned WEBSERVER_READ_BODY: each run
//       of body bytes (0 closes, anything else goes on), then once with
//       nullptr at the end of the body (0 closes, 2 detaches, any other value
//       starts the pump).
//   producer(user, connection, state) → result
//       Called by the send pump while the connection is producing, only when
//       the socket has taken everything sent before. Sends one piece per call
//       (webserver_send) and returns 1 to be called again, 0 to close, 2 to
//       stop producing (detach).
//   release(user, connection, state)
//       Exactly once, when the connection goes (closed by anyone, a handler
//       result of WEBSERVER_CLOSE included, peer gone, deadline passed):
//       frees the state. The connection must not be used for sending from
//       here on, and is freed right after.
//
// Results of request, body (at its end) and producer:
constexpr int WEBSERVER_CLOSE = 0;      // finished or failed: close (queued output still goes out)
constexpr int WEBSERVER_CONTINUE = 1;   // go on: with a producer the connection becomes producing
constexpr int WEBSERVER_DETACH = 2;     // leave the connection open; other code writes and closes it
constexpr int WEBSERVER_READ_BODY = 3;  // request handler only: read the body into the body handler
//
// A handler that returns WEBSERVER_CLOSE must not call webserver_close itself;
// a detached connection is closed with webserver_close by whoever owns it.
// WEBSERVER_CONTINUE on a path without a producer leaves the connection open
// until its deadline. Every connection is closed 10 s after it was accepted
// unless webserver_clear_deadline was called (streams).

struct webserver;
struct webserver_connection;
struct ssi_context;

using webserver_request_handler = int (*)(void* user, webserver_connection* connection, uint32_t method,
                                          buffer* path, buffer* query, void** state);
using webserver_body_handler = int (*)(void* user, webserver_connection* connection, buffer* bytes, void* state);
using webserver_producer = int (*)(void* user, webserver_connection* connection, void* state);
using webserver_release_handler = void (*)(void* user, webserver_connection* connection, void* state);

// Rewrite hook: (user, path, query slot) → false closes the connection without
// an answer. May replace the path's content and create or extend the query.
using webserver_rewrite_hook = bool (*)(void* user, buffer* path, buffer** query);
// Error page generator: writes a complete error response for the status text.
using webserver_error_page = bool (*)(webserver_connection* connection, const char* status);
// SSI context create (connection, query or nullptr, slot) → true when created,
// and free. SSI code handler: (connection, context, output) → SSI result.
using webserver_ssi_create = bool (*)(webserver_connection* connection, const buffer* query, ssi_context** slot);
using webserver_ssi_free = void (*)(ssi_context* context);
using ssi_handler = int (*)(webserver_connection* connection, ssi_context* context, buffer* output);

// Flags of a connection.
namespace webserver_flag {
constexpr uint8_t http11 = 0x01;          // the request is HTTP/1.1 or later
constexpr uint8_t range = 0x02;           // a Range header was present
constexpr uint8_t range_unusable = 0x04;  // ... and it cannot be used
constexpr uint8_t accept_language = 0x08; // an Accept-Language header was present
constexpr uint8_t producing = 0x10;       // the send pump calls the producer
}

// Tracked-memory types (package 128).
namespace webserver_type {
constexpr uint8_t server = 60;
constexpr uint8_t path = 61;
constexpr uint8_t connection = 67;
constexpr uint8_t host = 68;
}

// The end of a Range without a last byte ("bytes=100-").
constexpr uint64_t webserver_range_to_end = 0x7FFFFFFFFFFFFFFEull;
// Room for webserver_base_url's text, terminator included.
constexpr size_t webserver_base_url_size = 128;
// The product's generic local mDNS host name, which a base URL never uses.
constexpr const char* webserver_generic_host = "quillvane.local";
constexpr const char* webserver_server_name = "Quillvane/1.0";

// One registered path (tracked, package 128, type 61).
struct webserver_path {
  webserver_path* next;
  uint8_t digest[20];                 // SHA-1 of the path text
  webserver_request_handler request;
  webserver_body_handler body;        // may be nullptr
  webserver_producer producer;        // may be nullptr
  webserver_release_handler release;  // may be nullptr
  void* user;
};

// One request (tracked, package 128, type 67).
struct webserver_connection {
  webserver_connection* next;         // the webserver's list, in creation order
  webserver_connection* previous;
  webserver* server;
  http_server_connection* link;       // nullptr once that side has gone
  tcp_connection* socket;
  uint32_t method;
  buffer* path;                       // request path without the query
  buffer* query;                      // text after '?', or nullptr
  char* host;                         // first Host value (tracked), or nullptr
  char* origin;                       // first Origin value (tracked), or nullptr
  uint64_t range_start;
  uint64_t range_end;
  uint8_t flags;                      // webserver_flag
  webserver_path* matched;
  void* state;                        // the matched path's handlers' own
};

struct webserver {
  webserver_path* default_path;       // when no registered path matches
  webserver_rewrite_hook rewrite;
  void* rewrite_user;
  webserver_error_page error_page;
  webserver_ssi_create ssi_create;
  webserver_ssi_free ssi_free;
  const ssi_handler* ssi_table;
  uint32_t ssi_count;
  http_server* http;
  dlist<webserver_connection> connections;
  timer pump_timer;
  const char* root;                   // website root in the archive
  webserver_path* paths;              // registration order
  uint8_t pump_running;
  uint8_t pump_again;
};

// ---- set-up (world lock held, at start-up) ---------------------------------------------

// New webserver taking every request of `http`; nullptr when out of memory.
webserver* webserver_create(http_server* http);
// Website root, and the default path entry serving it (its handlers and user
// data as for webserver_register). False when out of memory.
bool webserver_set_website(webserver* server, const char* root, webserver_request_handler request,
                           webserver_producer producer, webserver_release_handler release, void* user);
void webserver_set_rewrite(webserver* server, webserver_rewrite_hook hook, void* user);
void webserver_set_error_page(webserver* server, webserver_error_page generator);
void webserver_set_ssi(webserver* server, webserver_ssi_create create, webserver_ssi_free free,
                       const ssi_handler* table, uint32_t count);
// Register a path (exact, case-sensitive match of the whole request path).
// Paths are registered once at start-up and never removed. False when out of memory.
bool webserver_register(webserver* server, const char* path, webserver_request_handler request,
                        webserver_body_handler body, webserver_producer producer,
                        webserver_release_handler release, void* user);

// ---- responses (world lock held) ---------------------------------------------------------

// Write the response header into a fresh buffer and send it: status line,
// Server, Connection: close, Content-Type (+ Content-Language: en when the
// request had Accept-Language), Content-Length unless `length` is −1,
// Cache-Control (max-age, or no-cache for 0), Access-Control-Allow-Origin: *,
// Date, blank line. True when written and handed to the socket; on false
// nothing was sent.
bool webserver_send_header(webserver_connection* connection, const char* status, const char* content_type,
                           int64_t length, uint32_t max_age);
// Send the buffer from its start (its cursor is moved); the storage may be
// taken over. False when the socket refused it (a previous send still queued,
// or the socket closed or failed).
bool webserver_send(webserver_connection* connection, buffer* bytes);
// A complete error response for the status text ("404 Not Found"): the error
// page generator's, else the text alone as text/plain. The caller closes.
bool webserver_send_error(webserver_connection* connection, const char* status);
// Writes a document into `body` (at its cursor); false when it could not.
using webserver_document_writer = bool (*)(void* context, buffer* body);
// Answer a GET with the document `write(context, body)` produces, as
// `content_type`, not cached; a HEAD with the header alone and no length; any
// other method with "400 Bad Request". Nothing but the error goes out when the
// document cannot be written. The request handler then returns WEBSERVER_CLOSE.
void webserver_send_document(webserver_connection* connection, uint32_t method, const char* content_type,
                             webserver_document_writer write, void* context);
// Close: out of the list, the path's release handler, the socket closed once
// its queued output is out, everything freed. Not from inside a handler that
// then returns WEBSERVER_CLOSE.
void webserver_close(webserver_connection* connection);
// With a producer on the matched path: mark producing and run the pump now.
void webserver_start_pump(webserver_connection* connection);
// No deadline any more (streams).
void webserver_clear_deadline(webserver_connection* connection);

// ---- about the request (world lock held) -------------------------------------------------

// Local and remote address of the socket (the zero address when unknown);
// the IPv6 scope id is returned, else 0.
uint32_t webserver_local_address(webserver_connection* connection, address* out);
uint32_t webserver_peer_address(webserver_connection* connection, address* out);
// The first Host value, or nullptr.
const char* webserver_host(const webserver_connection* connection);
// The first Origin value (a browser's page that made the request), or nullptr.
const char* webserver_origin(const webserver_connection* connection);
// "http://" + host + optional ":port" for the request into `out`
// (webserver_base_url_size bytes): the Host header's host (an address in its
// normal form; the generic mDNS name is not used) with its port or the
// server's, else the local address and the server's port. Port 80 is never
// written. False when the text did not fit.
bool webserver_base_url(webserver_connection* connection, char* out);

// ---- pure pieces, for the above and for tests -----------------------------------------------

// The header lines of webserver_send_header into `b` at its cursor. False when out of memory.
bool webserver_write_header(buffer* b, uint8_t flags, const char* status, const char* content_type,
                            int64_t length, uint32_t max_age);
// Parse a Range value: returns the flags it sets (always 0x02, with 0x04 when
// unusable); *start and *end are written as far as the value was read.
uint8_t webserver_parse_range(const uint8_t* value, size_t length, uint64_t* start, uint64_t* end);
// The base URL from a Host value (may be nullptr), the local address and its
// scope, and the server port.
bool webserver_base_url_of(const char* host, address local, uint32_t scope, uint16_t port, char* out, size_t size);
// SHA-1 of a path text.
void webserver_path_digest(const char* path, size_t length, uint8_t digest[20]);
// The registered path whose digest matches, else the default entry (may be nullptr).
webserver_path* webserver_find_path(webserver* server, const buffer* path);
