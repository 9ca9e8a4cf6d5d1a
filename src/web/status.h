// The engine's own small documents and page variables: "/status.json", "/debug.post",
// the SSI variable table with the System Status, DVR Status and event log blocks, and the page pieces.
#pragma once

struct recording_worker;
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/text.h"
#include "web/ssi.h"
#include "web/webserver.h"

// Codes 0 to 52 of the SSI variable table.
constexpr uint32_t ssi_variable_count = 53;
extern const ssi_handler ssi_variable_table[ssi_variable_count];

// The event log goes out in pieces of at most this many bytes.
constexpr size_t ssi_event_log_piece = 7680;

// ---- page pieces --------------------------------------------------------------------------
// Each writes at the buffer's cursor and returns false when out of memory; a
// block handler ANDs them. Values are HTML-escaped (& < > ") so a name or a
// log line shows as text and never as markup.

bool page_block_start(buffer* out, const char* title);
bool page_row_text(buffer* out, const char* label, const char* value);
// A row whose value is formatted first (at most 511 bytes of value).
template <class... A>
inline bool page_row(buffer* out, const char* label, format_of<A...> format, A... args) {
  char value[512];
  text_format_args(value, value + sizeof value, format_mode::none, format.text, format_arg(args)...);
  return page_row_text(out, label, value);
}
bool page_separator(buffer* out);
bool page_block_end(buffer* out);
// `n` bytes of `text` with & < > " replaced by their entities.
bool html_escape(buffer* out, const char* text, size_t n);
// Length of that output.
size_t html_escaped_length(const char* text, size_t n);

// ---- blocks (world lock held) ---------------------------------------------------------------

// The DVR Status block for the given counts and record-path sizes (bytes).
bool status_write_dvr_block(buffer* out, uint32_t recordings, uint32_t playbacks, uint64_t total,
                            uint64_t available);
// The "/status.json" array: the recordings, playbacks and live streams in
// progress; "[]" when nothing is going on.
bool status_write_json(buffer* out);
// Workers recording, and playback plus live streams (for the DVR Status block).
uint32_t status_active_recordings();
uint32_t status_active_playbacks();

// The handler of code 49, the recorded-files items, installed by the
// recorded-files list at its start-up; until then code 49 writes nothing.
void status_set_recorded_files(ssi_handler handler);

// SSI codes with content of their own (the others are small lambdas in the table).
int ssi_navigation(webserver_connection* connection, ssi_context* context, buffer* out);     // 15
int ssi_system_status(webserver_connection* connection, ssi_context* context, buffer* out);  // 16
int ssi_event_log(webserver_connection* connection, ssi_context* context, buffer* out);      // 20
int ssi_dvr_status(webserver_connection* connection, ssi_context* context, buffer* out);     // 48

// ---- registered paths ----------------------------------------------------------------------------

// "/status.json": GET the array (200, JSON, Content-Length, no-cache); HEAD
// the header without length; other methods 400. Always WEBSERVER_CLOSE.
int status_json_request(void* user, webserver_connection* connection, uint32_t method, buffer* path,
                        buffer* query, void** state);
// "/debug.post": POST with the parameter memory_set_ignore or memory_info
// (first present wins) answers 200 with Content-Length 0; anything else 400.
int debug_post_request(void* user, webserver_connection* connection, uint32_t method, buffer* path,
                       buffer* query, void** state);

// The text of a scheduled recording's state on the DVR page ("recording
// (12MB)", "left to another engine, which records it (other-storage-data)").
void status_worker_text(const recording_worker* worker, char* out, size_t size);
// The "Scheduled Recordings" block: one row per worker, its name and state
// text (both HTML-escaped). Nothing without workers. False when out of memory.
bool status_write_recordings_block(buffer* out, const recording_worker* workers);
