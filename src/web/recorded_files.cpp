/*
 * Serves the recorded-files API: an SSI handler that writes the JSON items of
 * "/recorded_files.json" in pieces, and the POST handler for "/recorded/cmd". The SSI handler
 * keeps its progress in the ssi_context: the view is decided on the first call, and position
 * counts the items already handled, so each later call resumes where the previous piece stopped. A
 * command is checked for method, origin, cmd and id before delete or set runs, and every command
 * answer closes the connection.
 */
#include "web/recorded_files.h"

#include <strings.h>

#include <cstring>

#include "core/dict.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/scheduler.h"
#include "library/file_deleter.h"
#include "library/library.h"
#include "library/recording_file.h"
#include "net/url.h"
#include "web/http_server.h"
#include "web/ssi.h"
#include "web/status.h"
#include "web/webserver.h"

namespace {

constexpr const char* category = log_category::playback;
constexpr size_t cmd_size = 16;  // the cmd parameter, at most 15 characters

// ---- "/recorded_files.json" ---------------------------------------------------------------

// Write the separator when an item came before, then the item; the item is
// whole or the response stops.
int after_item(ssi_context* context, buffer* output) {
  // Marks that an item is out, so every later item is preceded by a comma.
  context->first_written = 1;
  context->position++;
  // Position already points past this item, so a call after SSI_AGAIN starts with the next one; a
  // piece can run past 4095 bytes by up to one item.
  return buffer_length(output) > recorded_files_piece ? SSI_AGAIN : SSI_CONTINUE;
}

bool separator(ssi_context* context, buffer* output) {
  // True without writing when nothing came before; otherwise the result of writing the comma.
  return !context->first_written || buffer_printf(output, ",");
}

void decide_view(ssi_context* context) {
  char series_id[recorded_files_series_id_size];
  // No query or no SeriesID gives the series view; otherwise the episode view of the series found,
  // which may be nullptr.
  if (!context->query || !http_query_get(context->query, "SeriesID", series_id, sizeof series_id)) {
    context->view = recorded_files_view::series;
    return;
  }
  context->view = recorded_files_view::episodes;
  context->subject = library_series_find(series_id);
}

int write_series_view(ssi_context* context, const char* base_url, buffer* output) {
  // Position counts series, including those with no episode, so the series reached by
  // library_series_at on the next call is the one not yet handled.
  for (library_series* series = library_series_at(context->position); series; series = series->next) {
    const library_entry* newest = series_episode_at(series, 0);
    if (!newest) {
      context->position++;
      continue;
    }
    if (!separator(context, output) || !recorded_files_write_series(output, series, newest, base_url))
      return SSI_STOP;
    if (after_item(context, output) == SSI_AGAIN) return SSI_AGAIN;
  }
  return SSI_CONTINUE;
}

int write_episode_view(ssi_context* context, const char* base_url, buffer* output) {
  auto* series = static_cast<const library_series*>(context->subject);
  // No series matched the SeriesID: the list stays empty.
  if (!series) return SSI_CONTINUE;
  // Here position counts the episodes written, and series_episode_at resumes from it.
  for (const library_entry* entry = series_episode_at(series, context->position); entry;
       entry = series_episode_next(series, entry)) {
    if (!separator(context, output) || !recorded_files_write_episode(output, entry, base_url)) return SSI_STOP;
    if (after_item(context, output) == SSI_AGAIN) return SSI_AGAIN;
  }
  return SSI_CONTINUE;
}

// ---- "/recorded/cmd" -----------------------------------------------------------------------

int answer_ok(webserver_connection* connection) {
  webserver_send_header(connection, "200 OK", nullptr, 0, 0);
  return WEBSERVER_CLOSE;
}

int answer_bad(webserver_connection* connection) {
  webserver_send_error(connection, "400 Bad Request");
  return WEBSERVER_CLOSE;
}

int cmd_delete(webserver_connection* connection, buffer* query, uint64_t file_id) {
  uint32_t rerecord = 0;
  // Optional; any non-zero value is passed on as true.
  http_query_get_u32(query, "rerecord", &rerecord, 0);
  // A failed delete is reported as a file that was not found, and the worker is left alone.
  if (!recording_delete(file_id, rerecord != 0)) {
    log_message(category, "cmd delete: file not found");
    return answer_bad(connection);
  }
  log_message(category, "cmd delete: processing");
  // Deleting a recording that is being written ends it: its worker stays in
  // the schedule as failed, so the programme is not begun again in a new file.
  if (recording_worker* worker = scheduler_worker_for_file(scheduler_main(), file_id)) {
    log_message(category, "cmd delete: stopping recording %s", static_cast<const char*>(worker->name));
    recording_worker_abandon(worker);
  }
  return answer_ok(connection);
}

int cmd_set(webserver_connection* connection, buffer* query, uint64_t file_id) {
  uint32_t resume = 0;
  // Resume is required; a value of 0 clears the stored position.
  if (!http_query_get_u32(query, "Resume", &resume, 0)) return answer_bad(connection);
  if (!recorded_files_set_resume(file_id, resume)) return answer_bad(connection);
  return answer_ok(connection);
}

int cmd_request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer* query, void**) {
  if (method != HTTP_METHOD_POST) {
    log_message(category, "recorded cmd: invalid http method %u (not POST)", method);
    return answer_bad(connection);
  }
  // Refuses a browser request whose Origin is not this engine's own page.
  if (!recorded_cmd_origin_allowed(webserver_origin(connection), webserver_host(connection))) {
    log_message(category, "recorded cmd: refused request from origin %s", webserver_origin(connection));
    return answer_bad(connection);
  }
  // Without a query there is neither a cmd nor an id to read.
  if (!query) {
    log_message(category, "cmd error - no file id specified");
    return answer_bad(connection);
  }
  char cmd[cmd_size];
  if (!http_query_get(query, "cmd", cmd, sizeof cmd)) {
    log_message(category, "cmd error - no cmd specified");
    return answer_bad(connection);
  }
  uint64_t file_id = 0;
  // The id is read as hexadecimal, the form written into the PlayURL and CmdURL items.
  if (!http_query_get_u64(query, "id", &file_id, 16)) {
    log_message(category, "cmd error - no file id specified");
    return answer_bad(connection);
  }
  if (strcmp(cmd, "delete") == 0) return cmd_delete(connection, query, file_id);
  if (strcmp(cmd, "set") == 0) return cmd_set(connection, query, file_id);
  // Any other cmd is answered 400.
  return answer_bad(connection);
}

} // namespace

bool recorded_files_register(webserver* server) {
  // The SSI handler is installed whatever the registration returns; only the registration decides
  // the result.
  status_set_recorded_files(recorded_files_ssi);
  return webserver_register(server, "/recorded/cmd", cmd_request, nullptr, nullptr, nullptr, nullptr);
}

bool recorded_files_set_resume(uint64_t file_id, uint32_t resume) {
  library_entry* entry = library_find(file_id);
  if (!entry) {
    log_message(category, "cmd set-resume: file not found");
    return false;
  }
  log_message(category, "cmd set-resume: %s @ %u", static_cast<const char*>(entry->path), resume);
  // Clearing the key also makes the series item report "New" again when this is its newest
  // episode.
  if (resume != 0) dict_set_int(&entry->metadata, "Resume", resume);
  else dict_delete(&entry->metadata, "Resume");
  // A recording already handed to the deleter keeps its file as it is: the
  // file is going away, and a header write could race its removal.
  if (entry->deleted) return true;
  // A recording being written keeps the value in its worker, whose next header
  // write carries it; rewriting the header under the worker would be undone.
  if (recording_worker* worker = scheduler_worker_for_file(scheduler_main(), file_id)) {
    if (resume != 0) dict_set_int(&worker->metadata, "Resume", resume);
    else dict_delete(&worker->metadata, "Resume");
    return true;
  }
  // The disk writer reports its own failures; the client is answered either way.
  recording_metadata_rewrite(entry->path, &entry->metadata, nullptr);
  return true;
}

int recorded_files_ssi(webserver_connection* connection, ssi_context* context, buffer* output) {
  if (context->view == recorded_files_view::undecided) decide_view(context);
  char base_url[webserver_base_url_size];
  // Every item carries URLs built on the base URL, so without it nothing is written.
  if (!webserver_base_url(connection, base_url)) return SSI_STOP;
  if (context->view == recorded_files_view::series) return write_series_view(context, base_url, output);
  return write_episode_view(context, base_url, output);
}

bool recorded_files_write_series(buffer* out, const library_series* series, const library_entry* newest,
                                 const char* base_url) {
  const dict* metadata = &newest->metadata;
  // Each later write runs only while ok holds, so the first failure stops the item and is
  // returned.
  bool ok = buffer_printf_json(out, "{\"SeriesID\":\"%s\",\"Title\":\"%s\"", series->series_id, series->title);
  if (ok && series->category) ok = buffer_printf_json(out, ",\"Category\":\"%s\"", series->category);
  const char* image = dict_get_string(metadata, "ImageURL", nullptr);
  if (ok && image) ok = buffer_printf_json(out, ",\"ImageURL\":\"%s\"", image);
  const char* poster = dict_get_string(metadata, "PosterURL", nullptr);
  if (ok && poster) ok = buffer_printf_json(out, ",\"PosterURL\":\"%s\"", poster);
  int64_t start = dict_get_int(metadata, "StartTime", 0);
  if (ok && start > 0) ok = buffer_printf_json(out, ",\"StartTime\":%lld", start);
  // A newest episode with no resume position, or one of 0, marks its series as new.
  if (ok && dict_get_int(metadata, "Resume", 0) == 0) ok = buffer_printf_json(out, ",\"New\":%u", 1u);
  // The SeriesID is escaped for the URL as well, so an ID with '&' or '#' still names its series.
  char series_id[3 * recorded_files_series_id_size];
  // Three bytes per character leave room for each of the 32 bytes of the SeriesID room to become a
  // %XX escape, e.g. '&' becomes "%26".
  text_format_url(series_id, series_id + sizeof series_id, "%s", series->series_id);
  return ok && buffer_printf_json(out, ",\"EpisodesURL\":\"%s/recorded_files.json?SeriesID=%s\"}", base_url,
                                  static_cast<const char*>(series_id));
}

bool recorded_files_write_episode(buffer* out, const library_entry* entry, const char* base_url) {
  bool ok = buffer_printf(out, "{");
  bool first = true;
  // Members whose names begin with '_' stay out of the list; first decides whether a comma goes
  // before a member.
  for (const dict_entry* member = entry->metadata.first; ok && member; member = member->next) {
    if (member->name[0] == '_') continue;
    const char* comma = first ? "" : ",";
    // A member with a string is written as a quoted string, any other as its integer.
    if (member->string) ok = buffer_printf_json(out, "%s\"%s\":\"%s\"", comma, member->name, member->string);
    else ok = buffer_printf_json(out, "%s\"%s\":%lld", comma, member->name, member->integer);
    first = false;
  }
  // Filename is the text after the last '/', or the whole path when it has none.
  const char* slash = strrchr(entry->path, '/');
  const char* file_name = slash ? slash + 1 : entry->path;
  // The id is printed as 16 hex digits, e.g. 42 becomes 000000000000002a.
  uint64_t id = library_entry_file_id(entry);
  // the playlist for HLS players comes before the members that end every item
  return ok && buffer_printf_json(out, "%s\"HLSURL\":\"%s/recorded/hls?id=%016llx\"", first ? "" : ",", base_url, id) &&
         buffer_printf_json(out, ",\"Filename\":\"%s\"", file_name) &&
         buffer_printf_json(out, ",\"PlayURL\":\"%s/recorded/play?id=%016llx\"", base_url, id) &&
         buffer_printf_json(out, ",\"CmdURL\":\"%s/recorded/cmd?id=%016llx\"}", base_url, id);
}

bool recorded_cmd_origin_allowed(const char* origin, const char* host) {
  if (!origin) return true;
  if (!host) return false;
  if (strncasecmp(origin, "http://", 7) != 0) return false;
  return strcasecmp(origin + 7, host) == 0;
}
