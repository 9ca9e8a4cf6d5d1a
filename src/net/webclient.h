// HTTP/1.1 client: one logical connection to one host at a time with a queue of
// requests, keep-alive reuse, one-deep pipelining, redirects and chunked uploads.
#pragma once
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"
#include "core/timer.h"
#include "net/http_parser.h"
#include "net/url.h"

struct dns_lookup;
struct tcp_connection;
struct tls_connection;

// Result codes passed to the complete callback; the texts are the messages.
enum webclient_result : uint8_t {
  WEBCLIENT_RESULT_NONE = 0,            // "" (internal: no request to report to)
  WEBCLIENT_RESULT_SUCCESS = 1,         // "success"
  WEBCLIENT_RESULT_DNS_FAILED = 2,      // "dns failed"
  WEBCLIENT_RESULT_CONNECT_FAILED = 3,  // "connect failed"
  WEBCLIENT_RESULT_SEND_FAILED = 4,     // "send failed"
  WEBCLIENT_RESULT_HTTP_ERROR = 5,      // "http error %u", or "not-modified" for 304
  WEBCLIENT_RESULT_PARSE_ERROR = 6,     // "parse error"
  WEBCLIENT_RESULT_EARLY_CLOSE = 7,     // "early close"
  WEBCLIENT_RESULT_TIMEOUT = 8,         // "timeout"
  WEBCLIENT_RESULT_RESOURCE_ERROR = 10, // "resource error"
  WEBCLIENT_RESULT_TOO_LARGE = 11,      // "too large": the response passed the request's limit
};

// Idle keep time that keeps an idle connection open for ever, and the request
// timeout that disarms the timeout.
constexpr uint32_t webclient_keep_forever = 0xFFFFFFFF;
constexpr uint32_t webclient_no_timeout = 0xFFFFFFFF;

// Defaults of a new webclient and of a new request.
constexpr uint32_t webclient_connect_timeout_default = 10000;
constexpr uint32_t webclient_request_timeout_default = 30000;

struct webclient;
struct webclient_request;

// Callbacks of a request, each with the owner's user data first, each run
// under the world lock. Any of them may cancel the request or destroy the
// webclient: both stay alive until the delivery returns.
//
// redirect: a redirect is about to be followed; `target` is the request's url,
// already replaced by the Location target.
using webclient_redirect_callback = void (*)(void* user, webclient_request* request, const url* target,
                                             uint16_t status);
// upload: the head is out (or the interim 100 arrived): send the body now with
// webclient_request_send_body, the last piece flagged.
using webclient_upload_callback = void (*)(void* user, webclient_request* request);
// data: a piece of a 200 response body; the buffer (content = the bytes,
// cursor at their start) lives only for the call.
using webclient_data_callback = void (*)(void* user, webclient_request* request, buffer* data);
// complete: the request ended, once. `status` is the HTTP status for
// WEBCLIENT_RESULT_HTTP_ERROR and 0 otherwise; `message` lives only for the
// call. When it returns the request is gone: the owner forgets it here.
using webclient_complete_callback = void (*)(void* user, webclient_request* request, uint8_t result,
                                             uint16_t status, const char* message);

// One request (tracked, package 128, type 76). It is a POST exactly when it
// has an upload callback, a GET otherwise.
struct webclient_request {
  webclient_request* next;          // queue link
  webclient* client;                // owning webclient; nullptr once detached
  url target;                       // replaced by a followed Location
  char* extra_headers;              // lines for this request (package 128, type 35), or nullptr
  const http_header_entry* headers; // the owner's response header table, or nullptr
  timer upload_timer;
  timer timeout_timer;
  uint32_t pending_timeout;         // ms armed when the request becomes current; 0: none
  uint64_t response_limit;          // most bytes its responses may bring; 0: no limit
  uint64_t received;                // bytes of its responses counted against the limit
  uint32_t references;              // the owner's and the webclient's, plus one per delivery
  uint8_t finished;                 // completed or cancelled: nothing more is reported
  webclient_redirect_callback on_redirect;
  webclient_upload_callback on_upload;
  webclient_data_callback on_data;
  webclient_complete_callback on_complete;
  void* user;
};

// Response states of a webclient.
constexpr uint8_t webclient_response_idle = 0; // nothing is out
constexpr uint8_t webclient_response_head = 1; // a request is out, its response head awaited
constexpr uint8_t webclient_response_body = 2; // a response body is being received

// One webclient (tracked, package 128, type 29).
struct webclient {
  char* extra_headers;                  // lines for every request (package 128, type 35), or nullptr
  char connected_host[url_host_size];   // the host the transport was opened for
  dns_lookup* lookup;                   // name lookup in progress, or nullptr
  tcp_connection* tcp;                  // at most one transport at a time
  tls_connection* tls;
  http_parser* parser;                  // response parser, created with the webclient
  http_header_entry* combined_table;    // own entries plus the current request's (package 128, type 77)
  timer dispatch_timer;
  timer close_timer;
  timer connect_timer;
  uint32_t connect_timeout;             // ms
  uint32_t idle_keep;                   // ms an idle connection stays open; webclient_keep_forever
  uint32_t read_size;                   // most bytes per receive; 0: the TCP default
  uint16_t status;                      // HTTP status of the response being parsed; 0: none yet
  uint8_t response_state;               // webclient_response_*
  uint32_t drained;                     // body bytes of a response no request owns any longer
  uint8_t retry_ipv4;                   // the address in use is IPv6: retry with IPv4 on failure
  uint8_t location_applied;             // a Location replaced the current request's url
  uint8_t expect_continue;              // the current request was sent with EXPECT: 100-Continue
  uint8_t keep_alive;                   // the peer said "Connection: keep-alive"
  uint8_t no_reuse;                     // the connection may carry no further requests
  uint8_t destroyed;                    // the creator let go: nothing new is started
  uint32_t references;                  // the creator's, plus one per delivery
  webclient_request* current;
  webclient_request* pipelined;         // a second request already on the wire
  webclient_request* queue;             // waiting requests, the next to go first
};

// ---- webclient (all under the world lock) -----------------------------------

// New webclient with a copy of `extra_headers` (complete lines with CR LF, or
// nullptr) added to every request, the idle keep time in ms
// (webclient_keep_forever: never close an idle connection), connect timeout
// 10000 ms and the TCP default read size. nullptr when out of memory.
webclient* webclient_create(const char* extra_headers, uint32_t idle_keep_ms);
// Connect timeout in ms for connections opened from now on.
void webclient_set_connect_timeout(webclient* client, uint32_t ms);
// Most bytes read per receive (0: the TCP default); applies to an open TCP
// connection at once.
void webclient_set_read_size(webclient* client, uint32_t bytes);
// The local address of the open transport into *out, the zero address when
// there is none.
void webclient_local_address(webclient* client, address* out);
// Cancel the dispatch timer, disconnect and drop the creator's reference.
// Owners cancel their requests first; any request still held is detached
// without a report. Safe from inside any callback of the webclient.
void webclient_destroy(webclient* client);

// ---- requests (all under the world lock) --------------------------------------

// Queue a GET of `target` (copied) with `extra_headers` (complete lines, copied,
// or nullptr) and the owner's response header table `headers` (nullptr for
// none; it must outlive the request; its handlers receive `user`). The
// callbacks may be nullptr. Nothing is sent before the dispatcher runs; the
// request times out 30000 ms after it first becomes current unless
// webclient_request_set_timeout says otherwise. Returns the request, or
// nullptr when out of memory (no callback follows then).
webclient_request* webclient_get(webclient* client, const url* target, const char* extra_headers,
                                 const http_header_entry* headers, webclient_redirect_callback redirect,
                                 webclient_data_callback data, webclient_complete_callback complete, void* user);
// As webclient_get for a POST whose body the upload callback sends, chunked.
webclient_request* webclient_post(webclient* client, const url* target, const char* extra_headers,
                                  const http_header_entry* headers, webclient_redirect_callback redirect,
                                  webclient_upload_callback upload, webclient_data_callback data,
                                  webclient_complete_callback complete, void* user);
// Timeout in ms: for the current request the timer is re-armed at once
// (webclient_no_timeout disarms it); otherwise it is armed when the request
// becomes current (webclient_no_timeout: none).
void webclient_request_set_timeout(webclient_request* request, uint32_t ms);
// The most bytes the responses to this request may bring (0, the default: no
// limit, as a stream needs). Every byte that arrives while the request is
// current counts, as it arrives and before it is parsed: status line, header
// lines, chunk framing and body alike, and the responses of followed redirects
// too, so neither an endless head nor padded chunks stretch the bound. A piece
// that would pass the limit is not parsed: the request ends with
// WEBCLIENT_RESULT_TOO_LARGE and the connection closes (an endless body cannot
// be drained). Owners whose document has a size set it right after
// webclient_get or webclient_post; the webclient logs nothing.
void webclient_request_set_response_limit(webclient_request* request, uint64_t bytes);
// Send the buffer's whole content (begin to end) as one chunk, followed by the
// last-chunk marker when `last`. Only for the current request. False when the
// request is not current, the framing failed, or the transport refused
// (closed, or an earlier send still pending). The buffer stays the caller's.
bool webclient_request_send_body(webclient_request* request, buffer* body, bool last);
// Cancel: nothing is reported afterwards, the request leaves the webclient and
// is freed once no delivery holds it. Not after the complete callback has
// started (inside it, it does nothing).
void webclient_request_cancel(webclient_request* request);
