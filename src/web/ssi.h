// Website files: the static-file handler that serves every unregistered path from the
// built-in archive, plain files whole and ssi files as literal blocks with codes filled in on the fly.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "web/webserver.h"

// Results of an SSI code handler.
constexpr int SSI_STOP = 0;       // failed: the response ends here
constexpr int SSI_CONTINUE = 1;   // done: go on with the file
constexpr int SSI_AGAIN = 0x11;   // send what was written and call the same code again
constexpr int ssi_again_bit = 0x10;

// Most bytes one pump step builds before sending (a handler may overrun it).
constexpr size_t ssi_step_size = 7680;
// First bytes of an ssi file, and the byte that starts a literal block (then
// a 16-bit big-endian length of 1 to 65535 and the bytes).
constexpr const char ssi_header[] = "#!ssi\n";
constexpr size_t ssi_header_length = 6;
constexpr uint8_t ssi_literal = 0xFF;
// Cache lifetime of plain website files, in seconds.
constexpr uint32_t ssi_plain_max_age = 1800;

// Tracked-memory types.
namespace ssi_type {
constexpr uint8_t context = 1;   // package 145
constexpr uint8_t response = 63; // package 128
}

// Per-request state of an ssi file (tracked, package 145, type 1), shared by
// the code handlers of one response. Handlers that walk a list keep their
// place here between steps; one that keeps a record in `iterator` sets
// `iterator_release`, which frees it when the context goes (and may clear
// both itself once it is done).
struct ssi_context {
  webserver_connection* connection;
  buffer* query;                          // copy of the request's query, or nullptr
  uint32_t references;                    // 1 at creation
  void* iterator;
  void (*iterator_release)(void* iterator);
  void* subject;                          // the list a handler walks (its own meaning)
  uint32_t position;                      // items handled so far
  uint8_t view;                           // a handler's own small state
  uint8_t first_written;                  // an item has been written
  byte_view* file;                        // the file being produced (the skip block moves it)
};

// The static-file handler's state of one response (tracked, package 128, type 63).
struct ssi_response {
  byte_view* file;       // archive view (tracked), cursor at the next unread byte
  size_t literal_left;   // literal bytes at the cursor still to send
  ssi_context* ssi;      // nullptr for a plain file
};

// What one step left: more to come, the end (send the output, then close),
// or a stop (close without sending).
enum class ssi_step_result : uint8_t { more, end, stop };

// ---- the default path entry (world lock held) ----------------------------------------------------

// Request handler: 404 for a path not in the archive under the webserver's
// root, 400 for a method other than GET and HEAD, else "200 OK" with the
// content type of the extension (plain files: Content-Length and max-age
// 1800; ssi files: no length, no-cache) and WEBSERVER_CONTINUE for the pump.
int ssi_file_request(void* user, webserver_connection* connection, uint32_t method, buffer* path, buffer* query,
                     void** state);
// Producer: one step of at most 7680 bytes (unless a code handler overran
// it) per call. WEBSERVER_CONTINUE while unread file bytes remain, else
// WEBSERVER_CLOSE (also when the socket refused the piece).
int ssi_file_produce(void* user, webserver_connection* connection, void* state);
// Release handler: frees the response state and the SSI context.
void ssi_file_release(void* user, webserver_connection* connection, void* state);

// ---- SSI contexts (installed with webserver_set_ssi) ------------------------------------------------

// New context with a copy of `query` (may be nullptr) into *slot. False when out of memory.
bool ssi_context_create(webserver_connection* connection, const buffer* query, ssi_context** slot);
// Drop a reference; the last one releases the iterator and frees the context.
void ssi_context_free(ssi_context* context);

// ---- pieces --------------------------------------------------------------------------------------------

// Content type of a path by the text after its last '.' (the whole path when
// it has none), compared case-sensitively; "text/plain" when unknown.
const char* ssi_mime_type(const char* path);
// One pump step into `output` (empty, cursor at its end), using `table` of
// `count` code handlers. See ssi_step_result.
ssi_step_result ssi_step(webserver_connection* connection, ssi_response* response, const ssi_handler* table,
                         uint32_t count, buffer* output);
// SSI code 17: move the file forward over literal blocks and codes up to and
// including the next code 0 (to the end when there is none; a damaged item
// is left for the producer, which ends the response there). SSI_CONTINUE.
int ssi_skip_block(webserver_connection* connection, ssi_context* context, buffer* output);
