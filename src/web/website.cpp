// Start-up of the engine's web server: the listeners on the configured port, the
// website served from the archive, the rewrites, the error page and the engine's own paths.
#include "web/website.h"

#include <cstring>

#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"
#include "web/discover.h"
#include "web/hls.h"
#include "web/hls_live.h"
#include "web/play.h"
#include "web/recorded_files.h"
#include "web/recording_events.h"
#include "web/ssi.h"
#include "web/status.h"

namespace {

// The server published by website_init; it stays nullptr when the HTTP server, the webserver or
// the website cannot be set up, but is still set when a later path registration fails.
webserver* engine_webserver = nullptr;

constexpr const char* html_type = "text/html; charset=\"utf-8\"";
constexpr char auto_prefix[] = "/auto/v";
// sizeof counts the terminating NUL, hence the minus one: "/auto/v" gives 7, and ".m3u8" below
// gives 5.
constexpr size_t auto_prefix_length = sizeof auto_prefix - 1;
constexpr char hls_suffix[] = ".m3u8";
constexpr size_t hls_suffix_length = sizeof hls_suffix - 1;

// Replace the buffer's content by `text`, cursor at the start.
bool buffer_set_text(buffer* b, const char* text) {
  buffer_clear(b);
  // On failure the buffer is left cleared and false goes back to the rewrite hook.
  if (!buffer_printf(b, "%s", text)) return false;
  buffer_rewind(b);
  return true;
}

} // namespace

bool website_rewrite(void*, buffer* path, buffer** query) {
  size_t length = buffer_length(path);
  const uint8_t* text = buffer_begin(path);
  // Only the bare "/" is mapped; "/x/" or "//" pass through untouched.
  if (length == 1 && text[0] == '/') return buffer_set_text(path, "/index.html");
  // Paths without the prefix, and the prefix alone (length 7, no channel), are left as they are
  // with true.
  if (length <= auto_prefix_length || memcmp(text, auto_prefix, auto_prefix_length) != 0) return true;

  // "/auto/v<channel>.m3u8" is the channel's HLS playlist
  size_t n = length - auto_prefix_length;
  // The suffix counts only when something is left before it: "/auto/v.m3u8" has n = 5, not above
  // 5, so it is no playlist and the channel becomes ".m3u8".
  bool playlist = n > hls_suffix_length && memcmp(text + length - hls_suffix_length, hls_suffix, hls_suffix_length) == 0;
  if (playlist) n -= hls_suffix_length;
  char channel[website_channel_max + 1];
  // Worked case: "/auto/v5.1.m3u8" has length 15, n = 8, minus 5 gives 3, so the channel is "5.1"
  // and the path becomes "/recorded/live.m3u8"; longer channels are cut to 15 characters.
  if (n > website_channel_max) n = website_channel_max;
  memcpy(channel, text + auto_prefix_length, n);
  channel[n] = 0;
  // The query buffer is created only when the request had none, and a failed creation is reported
  // as out of memory.
  if (!*query && !(*query = buffer_create())) return false;
  // Appending at the end keeps any parameters the client sent; the rewind lets the query parser
  // read from the start.
  buffer_cursor_to_end(*query);
  if (!buffer_printf(*query, "&Channel=%s", static_cast<const char*>(channel))) return false;
  buffer_rewind(*query);
  // The path is replaced last, after the query has taken the channel out of it.
  return buffer_set_text(path, playlist ? "/recorded/live.m3u8" : "/recorded/live");
}

// The three arguments fill the title, the home link's text and the closing line, in that order.
bool website_write_error_page(buffer* out, const char* status) {
  return buffer_printf(
      out,
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\r\n"
      "<html>\r\n<head>\r\n<title>%s</title>\r\n"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"/style.css\" />\r\n</head>\r\n<body>\r\n"
      "<div class=\"B C BE\">\r\n<a href=\"/\"><div class=\"T TE\">%s</div></a>\r\n%s\r\n</div>\r\n"
      "</body>\r\n</html>\r\n",
      status, identity.friendly_name, status);
}

bool website_error_page(webserver_connection* connection, const char* status) {
  buffer* page = buffer_create();
  if (!page) return false;
  // The body is built in full first so its length can go into the header; && stops at the first
  // failure, so no header is sent for a page that could not be built.
  bool ok = website_write_error_page(page, status) &&
            webserver_send_header(connection, status, html_type, int64_t(buffer_length(page)), 0) &&
            webserver_send(connection, page);
  // The page is freed on every path once it was created, whatever the outcome.
  buffer_free(page);
  return ok;
}

void website_init() {
  http_server* http = http_server_create(identity.port);
  if (!http) {
    log_message(log_category::system, "failed to allocate http server");
    return;
  }
  http_server_set_hop_limits(http, website_hops_private, website_hops_public);
  // Base URLs and discovery must see the port that was really bound.
  if (identity.port == 0) identity_set_port(http_server_port(http));
  // The usual port 80 is not logged; any other, including one picked by the system, is.
  if (identity.port != 80) log_message(log_category::system, "website port = %u", uint32_t(identity.port));

  webserver* server = webserver_create(http);
  // Returning here leaves engine_webserver as nullptr, so website_server reports no server.
  if (!server || !webserver_set_website(server, website_root, ssi_file_request, ssi_file_produce,
                                        ssi_file_release, nullptr)) {
    log_message(log_category::system, "failed to allocate webserver");
    return;
  }
  webserver_set_rewrite(server, website_rewrite, nullptr);
  webserver_set_error_page(server, website_error_page);
  webserver_set_ssi(server, ssi_context_create, ssi_context_free, ssi_variable_table, ssi_variable_count);

  // The registrations are chained with &&, so the first one that fails skips all those after it.
  bool ok = webserver_register(server, "/debug.post", debug_post_request, nullptr, nullptr, nullptr, nullptr) &&
            webserver_register(server, "/discover.json", discover_request, nullptr, nullptr, nullptr, nullptr) &&
            webserver_register(server, "/status.json", status_json_request, nullptr, nullptr, nullptr, nullptr);
  ok = ok && recorded_files_register(server) && play_register(server) && hls_register(server) && hls_live_register(server) &&
       recording_events_register(server);
  if (!ok) log_message(log_category::system, "failed to allocate webserver");
  // The server is published even when some registration failed, so the paths already registered
  // keep working.
  engine_webserver = server;
}

webserver* website_server() { return engine_webserver; }
