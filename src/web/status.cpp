// The engine's own small documents and page variables: "/status.json", "/debug.post",
// the SSI variable table with the System Status, DVR Status and event log blocks, and the page pieces.
#include "web/status.h"

#include <cstring>

#include "core/config.h"
#include "core/fs_linux.h"
#include "core/guid.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/memory.h"
#include "engine/scheduler.h"
#include "net/local_address.h"
#include "net/url.h"
#include "web/dvr_page.h"
#include "web/hls_live.h"
#include "web/live_stream.h"
#include "web/play.h"

namespace {

// Content type of the "/status.json" document.
constexpr const char* json_type = "application/json; charset=\"utf-8\"";
// A decimal gigabyte: the status pages report sizes as multiples of 10^9 bytes.
constexpr uint64_t gigabyte = 1000000000;
// Search paths listed on the System Status block.
constexpr unsigned search_paths_shown = 16;

// ---- the small codes ------------------------------------------------------------------------

int code_nothing(webserver_connection*, ssi_context*, buffer*) { return SSI_CONTINUE; }

// Turns a buffer write's success into a code handler result: SSI_CONTINUE, or SSI_STOP to end the
// response.
int write_result(bool ok) { return ok ? SSI_CONTINUE : SSI_STOP; }

int code_device_id(webserver_connection*, ssi_context*, buffer* out) {
  // A storage engine has no DeviceID of its own.
  return write_result(buffer_printf(out, "%08X", 0u));
}

int code_zero_guid(webserver_connection*, ssi_context*, buffer* out) {
  guid zero{};
  return write_result(guid_print(&zero, out));
}

int code_product_family(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "%s", identity.product_family));
}
int code_short_prefix(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "%s", identity.short_prefix));
}
int code_dms_name(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "%s", identity.dms_name));
}
int code_friendly_name(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "%s", identity.friendly_name));
}
int code_maker_name(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "%s", identity.maker_name));
}
int code_maker_url(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "%s", identity.maker_url));
}
int code_version(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "%s", identity.version));
}
// The connection's local address, meaning the address of this engine that the browser actually
// reached.
int code_local_ip(webserver_connection* connection, ssi_context*, buffer* out) {
  address local;
  webserver_local_address(connection, &local);
  return write_result(buffer_printf(out, "%V", &local));
}
int code_server_name(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "%s", webserver_server_name));
}
int code_checked(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, " checked=\"checked\""));
}

// Recorded-files items (code 49), once the recorded-files list has installed its handler.
ssi_handler recorded_files_items = nullptr;

// Until status_set_recorded_files installs a handler, code 49 writes nothing and lets the file go
// on.
int code_recorded_files(webserver_connection* connection, ssi_context* context, buffer* out) {
  return recorded_files_items ? recorded_files_items(connection, context, out) : SSI_CONTINUE;
}

// Matches the iterator_release signature; ssi_event_log also compares this pointer to check that
// the iterator is its own log reader.
void event_log_release(void* reader) { log_reader_release(static_cast<log_reader*>(reader)); }

// Space of the active record path; zeros when there is none or it cannot be queried.
void record_path_space(uint64_t* total, uint64_t* available) {
  *total = *available = 0;
  // fs_space is called only when a record path is set; an empty path keeps both values at zero.
  if (identity.record_path[0]) fs_space(identity.record_path, total, available);
}

} // namespace

// ---- page pieces ------------------------------------------------------------------------------------

size_t html_escaped_length(const char* text, size_t n) {
  // Example: `a<b&"` gives 1 + 4 + 1 + 5 + 6 = 17 bytes once escaped.
  size_t length = 0;
  for (size_t i = 0; i < n; i++) {
    switch (text[i]) {
    case '&': length += 5; break;
    case '<': case '>': length += 4; break;
    case '"': length += 6; break;
    default: length += 1; break;
    }
  }
  return length;
}

// Only the up-front reservation of the escaped length can make this return false; the puts that
// follow are not checked.
bool html_escape(buffer* out, const char* text, size_t n) {
  size_t length = html_escaped_length(text, n);
  if (!buffer_reserve(out, length)) return false;
  for (size_t i = 0; i < n; i++) {
    switch (text[i]) {
    case '&': buffer_put_bytes(out, "&amp;", 5); break;
    case '<': buffer_put_bytes(out, "&lt;", 4); break;
    case '>': buffer_put_bytes(out, "&gt;", 4); break;
    case '"': buffer_put_bytes(out, "&quot;", 6); break;
    default: buffer_put_u8(out, uint8_t(text[i])); break;
    }
  }
  return true;
}

// Opens a div and a table that page_block_end closes; the title is written without escaping.
bool page_block_start(buffer* out, const char* title) {
  return buffer_printf(out, "<div class=\"B C\" style=\"background: #c0c0c0\">\n<div class=\"T\">%s</div>\n<table>\n",
                       title);
}

// The label is written as is and the value is HTML-escaped.
bool page_row_text(buffer* out, const char* label, const char* value) {
  return buffer_printf(out, "<tr><td>%s</td><td>", label) && html_escape(out, value, strlen(value)) &&
         buffer_printf(out, "</td></tr>\n");
}

bool page_separator(buffer* out) { return buffer_printf(out, "<tr class=\"L\"><td colspan=\"2\"></td></tr>\n"); }

bool page_block_end(buffer* out) { return buffer_printf(out, "</table>\n</div>\n"); }

// ---- blocks --------------------------------------------------------------------------------------------

void status_set_recorded_files(ssi_handler handler) { recorded_files_items = handler; }

// Only workers in the data state are counted, although status_worker_text also shows transition
// workers as recording.
uint32_t status_active_recordings() {
  uint32_t count = 0;
  for (const recording_worker* w = scheduler_main()->workers; w; w = w->next)
    if (w->state == worker_state::data) count++;
  return count;
}

// The total of playback streams, live streams and idle HLS viewers.
uint32_t status_active_playbacks() { return playback_count() + live_count() + hls_live_idle_count(); }

// Sizes are rounded to the nearest gigabyte: 1,499,999,999 bytes shows 1 GB and 1,500,000,000
// shows 2. Recorded is total minus available, or 0 when available is larger.
bool status_write_dvr_block(buffer* out, uint32_t recordings, uint32_t playbacks, uint64_t total,
                            uint64_t available) {
  uint64_t half = gigabyte / 2;
  uint64_t used = total > available ? total - available : 0;
  bool ok = page_block_start(out, "DVR Status");
  ok = ok && page_row(out, "Active Recordings", "%u", recordings);
  ok = ok && page_row(out, "Active Playbacks", "%u", playbacks);
  ok = ok && page_separator(out);
  ok = ok && page_row(out, "Capacity", "%llu GB", (total + half) / gigabyte);
  ok = ok && page_row(out, "Recorded", "%llu GB", (used + half) / gigabyte);
  ok = ok && page_row(out, "Free", "%llu GB", (available + half) / gigabyte);
  return ok && page_block_end(out);
}

// The text is cut to fit `size`. Recording sizes are rounded to the nearest decimal megabyte: a
// position of 2,500,000 bytes shows "recording (3MB)".
void status_worker_text(const recording_worker* w, char* out, size_t size) {
  char* end = out + size;
  switch (w->state) {
  case worker_state::data:
  case worker_state::transition:
    text_format(out, end, "recording (%lluMB)", (recording_worker_position(w) + 500000) / 1000000);
    break;
  case worker_state::start:
    text_format(out, end, "starting");
    break;
  case worker_state::checking_other_storage:
    text_format(out, end, "asking the other engines");
    break;
  case worker_state::other_storage_existing:
    text_format(out, end, "left to another engine, which has it (%s)", worker_state_name(w->state));
    break;
  case worker_state::other_storage_data:
    text_format(out, end, "left to another engine, which records it (%s)", worker_state_name(w->state));
    break;
  // Every other state counts as a failure, and the worker's reason is added when it has one.
  default:
    if (w->reason) text_format(out, end, "failed: %s", static_cast<const char*>(w->reason));
    else text_format(out, end, "failed");
    break;
  }
}

// With no workers no block is written at all. Each row's state text is built in a 300-byte buffer
// before it is escaped.
bool status_write_recordings_block(buffer* out, const recording_worker* workers) {
  if (!workers) return true;
  bool ok = page_block_start(out, "Scheduled Recordings");
  char text[300];
  for (const recording_worker* w = workers; ok && w; w = w->next) {
    status_worker_text(w, text, sizeof text);
    ok = buffer_printf(out, "<tr><td>") && html_escape(out, w->name, strlen(w->name)) &&
         buffer_printf(out, "</td><td>") && html_escape(out, text, strlen(text)) && buffer_printf(out, "</td></tr>\n");
  }
  return ok && page_block_end(out);
}

bool status_write_json(buffer* out) {
  // The items go between the brackets, separated by ",", in this order: the
  // recording workers in the data state ("record"), the playback streams
  // ("playback"), then the live streams ("live"), which write their own items.
  bool ok = buffer_printf(out, "[");
  // Empty before the first item and "," after it, so items are separated but the list never starts
  // with a comma.
  const char* comma = "";
  for (const recording_worker* w = scheduler_main()->workers; ok && w; w = w->next) {
    if (w->state != worker_state::data) continue;
    ok = buffer_printf_json(out, "%s{\"Resource\":\"record\",\"Name\":\"%s\",\"VctNumber\":\"%s\",\"VctName\":\"%s\"}",
                            comma, static_cast<const char*>(w->name),
                            dict_get_string(&w->metadata, "ChannelNumber", nullptr),
                            dict_get_string(&w->metadata, "ChannelName", nullptr));
    comma = ",";
  }
  // Recordings this engine left to another engine on the LAN, with their state.
  for (const recording_worker* w = scheduler_main()->workers; ok && w; w = w->next) {
    if (w->state != worker_state::other_storage_existing && w->state != worker_state::other_storage_data) continue;
    ok = buffer_printf_json(out, "%s{\"Resource\":\"other-storage\",\"Name\":\"%s\",\"State\":\"%s\"}", comma,
                            static_cast<const char*>(w->name), worker_state_name(w->state));
    comma = ",";
  }
  for (const playback_stream* stream = playback_list(); ok && stream; stream = stream->next) {
    ok = buffer_printf_json(out, "%s{\"Resource\":\"playback\",\"Name\":\"%s\",\"TargetIP\":\"%V\"}", comma,
                            static_cast<const char*>(stream->name), &stream->peer);
    comma = ",";
  }
  for (const live_stream* stream = live_list(); ok && stream; stream = stream->next) {
    ok = buffer_printf_json(out, "%s{\"Resource\":\"live\",\"Name\":\"%s\",\"TargetIP\":\"%V\"}", comma,
                            static_cast<const char*>(stream->name), &stream->peer);
    comma = ",";
  }
  // Viewers by HLS between their segments (a segment on its way is listed above).
  for (const hls_viewer* viewer = hls_live_viewers(); ok && viewer; viewer = viewer->next) {
    // A viewer whose client_key matches a live stream was already listed in the live loop, so it
    // is skipped to avoid listing it twice.
    bool streaming = false;
    for (const live_stream* stream = live_list(); stream && !streaming; stream = stream->next)
      streaming = stream->client_key == viewer->client_key;
    if (streaming) continue;
    ok = buffer_printf_json(out, "%s{\"Resource\":\"live\",\"Name\":\"%s\",\"TargetIP\":\"%V\"}", comma,
                            static_cast<const char*>(viewer->name), &viewer->peer);
    comma = ",";
  }
  return ok && buffer_printf(out, "]");
}

int ssi_navigation(webserver_connection*, ssi_context*, buffer* out) {
  return write_result(buffer_printf(out, "<li><a href=\"/recorded_files.html\">Recorded Files</a></li>\n") &&
                      buffer_printf(out, "<li><a href=\"/dvr.html\">DVR Status</a></li>\n") &&
                      buffer_printf(out, "<li><a href=\"/system.html\">System Menu</a></li>\n"));
}

// Lists up to 16 search paths from the configuration, stopping at the first empty one.
int ssi_system_status(webserver_connection*, ssi_context*, buffer* out) {
  char storage_id[guid_text_length + 1];
  guid_format(&identity.storage_id, storage_id);
  bool ok = page_block_start(out, "System Status");
  ok = ok && page_row(out, "Version", "%s", identity.version);
  ok = ok && page_row(out, "Storage ID", "%s", static_cast<const char*>(storage_id));
  ok = ok && page_separator(out);
  ok = ok && page_row(out, "Record Path", "%s", static_cast<const char*>(identity.record_path));
  char path[record_path_size];
  for (unsigned i = 0; ok && i < search_paths_shown; i++) {
    config_get_record_path(i, path, sizeof path);
    if (!path[0]) break;
    ok = page_row(out, "Search Path", "%s", static_cast<const char*>(path));
  }
  uint64_t total, available;
  record_path_space(&total, &available);
  // Free space is cut down, not rounded: 1.9 GB shows 1 here but 2 in the DVR block.
  ok = ok && page_row(out, "Free Space", "%llu GB", available / gigabyte);
  ok = ok && page_separator(out);
  for (local_address* record = local_addresses_list(); ok && record; record = record->next) {
    address ip = local_address_address(record);
    ok = page_row(out, "IP Address", "%V", &ip);
  }
  return write_result(ok && page_block_end(out));
}

int ssi_event_log(webserver_connection*, ssi_context* context, buffer* out) {
  if (!context->iterator) {
    // The first call only attaches, so what the page wrote before goes out first.
    log_reader* reader = log_reader_create(log_event_ring());
    if (!reader) return SSI_STOP;
    context->iterator = reader;
    context->iterator_release = event_log_release;
    return SSI_AGAIN;
  }
  // Another list's walk holds the iterator: there is nothing to show here.
  if (context->iterator_release != event_log_release) return SSI_CONTINUE;
  auto* reader = static_cast<log_reader*>(context->iterator);
  while (const char* line = log_reader_peek(reader)) {
    size_t n = strlen(line);
    size_t piece = html_escaped_length(line, n) + 1;
    // A line is added only if it fits under ssi_event_log_piece with what is already written. An
    // empty output accepts a line of any length, so one long line cannot hold up the page forever.
    if (buffer_length(out) && buffer_length(out) + piece > ssi_event_log_piece) return SSI_AGAIN;
    // The line is consumed only after it has been written, so a line cut off by SSI_AGAIN is read
    // again on the next call.
    if (!html_escape(out, line, n) || !buffer_printf(out, "\n")) return SSI_STOP;
    log_reader_advance(reader);
  }
  // Caught up: the reader goes now rather than with the page.
  log_reader_release(reader);
  context->iterator = nullptr;
  context->iterator_release = nullptr;
  return SSI_CONTINUE;
}

int ssi_dvr_status(webserver_connection*, ssi_context* context, buffer* out) {
  char page[16];
  // Any "page" parameter in the query leaves out both blocks.
  if (context && context->query && http_query_get(context->query, "page", page, sizeof page)) return SSI_CONTINUE;
  uint64_t total, available;
  record_path_space(&total, &available);
  return write_result(
      status_write_dvr_block(out, status_active_recordings(), status_active_playbacks(), total, available) &&
      status_write_recordings_block(out, scheduler_main()->workers));
}

// clang-format off
const ssi_handler ssi_variable_table[ssi_variable_count] = {
    code_nothing,          // 0: ends a skipped section
    code_device_id,        // 1
    code_zero_guid,        // 2
    code_nothing,          // 3: model number (none)
    code_product_family,   // 4
    code_short_prefix,     // 5
    code_dms_name,         // 6
    code_friendly_name,    // 7
    code_maker_name,       // 8
    code_maker_url,        // 9
    code_version,          // 10
    code_local_ip,         // 11
    code_nothing,          // 12: reserved
    code_nothing,          // 13: reserved
    code_server_name,      // 14
    ssi_navigation,        // 15
    ssi_system_status,     // 16
    ssi_skip_block,        // 17
    code_nothing,          // 18: a setting that is always off
    code_checked,          // 19: a setting that is always on
    ssi_event_log,         // 20
    ssi_dvr_upcoming,      // 21
    ssi_dvr_recordings,    // 22
    ssi_dvr_failures,      // 23
    ssi_dvr_tuners,        // 24
    ssi_dvr_engines,       // 25
    ssi_dvr_live,          // 26
    ssi_dvr_refresh,       // 27: a reload every few seconds while something records
    ssi_dvr_channels,      // 28
    code_nothing, code_nothing, code_nothing, code_nothing, code_nothing, code_nothing,                // 29-34
    code_nothing, code_nothing, code_nothing, code_nothing, code_nothing, code_nothing, code_nothing,  // 35-41
    code_nothing, code_nothing, code_nothing, code_nothing, code_nothing, code_nothing,                // 42-47
    ssi_dvr_status,        // 48
    code_recorded_files,   // 49
    code_nothing,          // 50
    code_nothing,          // 51
    code_nothing,          // 52
};
// clang-format on

// ---- registered paths -------------------------------------------------------------------------------------

int status_json_request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer*, void**) {
  // The lambda captures nothing, so it can be passed as a plain function pointer; its user pointer
  // goes unused.
  auto write = [](void*, buffer* body) { return status_write_json(body); };
  webserver_send_document(connection, method, json_type, write, nullptr);
  return WEBSERVER_CLOSE;
}

// Only a POST with a query is acted on. memory_set_ignore is checked first, so a query that
// carries both parameters runs only that one.
int debug_post_request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer* query, void**) {
  char value[16];
  bool known = false;
  if (method == HTTP_METHOD_POST && query) {
    if (http_query_get(query, "memory_set_ignore", value, sizeof value)) {
      memory_set_ignore();
      known = true;
    } else if (http_query_get(query, "memory_info", value, sizeof value)) {
      memory_report();
      known = true;
    }
  }
  // A known action gets a bare 200; any other request gets 400.
  if (known) webserver_send_header(connection, "200 OK", nullptr, 0, 0);
  else webserver_send_error(connection, "400 Bad Request");
  return WEBSERVER_CLOSE;
}
