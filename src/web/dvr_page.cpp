// The DVR page's tables: upcoming programmes, recordings in progress, failures,
// tuners, other engines and live channels, each drawn from the engine's own lists.
#include "web/dvr_page.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "core/guid.h"
#include "core/identity.h"
#include "core/memory.h"
#include "engine/discover_client.h"
#include "engine/discover_device.h"
#include "engine/lineup.h"
#include "engine/recording_event.h"
#include "engine/recording_worker.h"
#include "engine/scheduler.h"
#include "engine/tuner_stream.h"
#include "live/live_channel.h"
#include "live/live_client.h"
#include "live/live_tv.h"
#include "web/hls_live.h"
#include "web/status.h"

namespace {

// Sizes are shown in decimal megabytes; the recordings table divides the byte position by this
// after adding half of it, so the size rounds to the nearest megabyte.
constexpr uint64_t megabyte = 1000000;
// Tracked-memory type of the channels block's rows (package 142).
constexpr uint8_t dvr_channels_type = 40;

// A block with an id the page's script and tests find it by, and a table head.
bool table_start(buffer* out, const char* id, const char* title, const char* const* heads, unsigned count) {
  // Opens the block and writes the head row, one th per entry of `heads`; the first failed write
  // skips all the rest. The caller closes it with table_end, and any empty_row must span the same
  // `count` of columns.
  bool ok = buffer_printf(out, "<div class=\"B wide\" id=\"%s\">\n<div class=\"T\">%s</div>\n<table>\n<tr>", id, title);
  for (unsigned i = 0; ok && i < count; i++) ok = buffer_printf(out, "<th>%s</th>", heads[i]);
  return ok && buffer_printf(out, "</tr>\n");
}

bool table_end(buffer* out) { return buffer_printf(out, "</table>\n</div>\n"); }

bool empty_row(buffer* out, unsigned columns, const char* text) {
  return buffer_printf(out, "<tr class=\"none\"><td colspan=\"%u\">%s</td></tr>\n", columns, text);
}

// One cell with escaped text; an absent text gives an empty cell.
bool cell(buffer* out, const char* text) {
  // A null text would fault in strlen, so it is written as an empty cell instead.
  if (!text) text = "";
  return buffer_printf(out, "<td>") && html_escape(out, text, strlen(text)) && buffer_printf(out, "</td>");
}

// "2026-12-13 01:54" in UTC.
bool time_cell(buffer* out, int64_t t) {
  // When the time cannot be broken down, the cell is empty. Otherwise the datetime attribute
  // carries the seconds and the visible text stops at the minutes, so two times in the same minute
  // look alike on the page.
  struct tm utc;
  if (!time_to_utc(t, &utc)) return cell(out, "");
  return buffer_printf(out, "<td><time datetime=\"%04u-%02u-%02uT%02u:%02u:%02uZ\">%04u-%02u-%02u %02u:%02u</time></td>",
                       unsigned(utc.tm_year + 1900), unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday),
                       unsigned(utc.tm_hour), unsigned(utc.tm_min), unsigned(utc.tm_sec), unsigned(utc.tm_year + 1900),
                       unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday), unsigned(utc.tm_hour), unsigned(utc.tm_min));
}

// "in 3m05s", "in 1h02m": `word` and a number of seconds, hours and minutes from an hour on.
void span_text(char* out, size_t size, const char* word, int64_t seconds) {
  // Negative spans are clamped, so an end already past shows "in 0m00s". For example, 3725 seconds
  // is 1 hour and 62 % 60 = 2 minutes, giving "in 1h02m"; 185 seconds gives "in 3m05s".
  if (seconds < 0) seconds = 0;
  uint64_t s = uint64_t(seconds);
  if (s >= 3600) text_format(out, out + size, "%s %lluh%02llum", word, s / 3600, (s / 60) % 60);
  else text_format(out, out + size, "%s %llum%02llus", word, s / 60, s % 60);
}

bool tuner_cell(buffer* out, const tuner_stream* stream) {
  // There are three cases: no stream gives an empty cell, a stream with no device yet gives
  // "looking for a tuner", and otherwise the device id is shown as eight upper-case hex digits.
  if (!stream || !stream->device_id) return cell(out, stream ? "looking for a tuner" : "");
  return buffer_printf(out, "<td class=\"tuner\">%08X</td>", stream->device_id);
}

// An event is tied to a worker only when channel key, programme key and start time all match. The
// first such worker in list order wins, and the scan is linear for each event.
const recording_worker* worker_of_event(const dvr_view* view, const recording_event* e) {
  for (const recording_worker* w = view->schedule->workers; w; w = w->next)
    if (w->channel_key == e->channel_key && w->programme_key == e->programme_key && w->start_time == e->start_time)
      return w;
  return nullptr;
}

// The states that count as recording now. A failed worker is not among them and appears only in
// the failures table.
bool is_recording(worker_state state) {
  return state == worker_state::start || state == worker_state::data || state == worker_state::transition;
}

// Returns the channel count of the first lineup with this device id. It returns 0 when there is no
// lineup list or no lineup matches.
uint32_t lineup_channel_count(const dvr_view* view, uint32_t device_id) {
  if (!view->lineups) return 0;
  for (const lineup* l = view->lineups->first; l; l = l->next)
    if (l->device_id == device_id) return uint32_t(l->channels.count);
  return 0;
}

// Counts the streams held on this device; with no stream list the count is 0.
uint32_t streams_on_tuner(const dvr_view* view, uint32_t device_id) {
  uint32_t count = 0;
  if (view->streams)
    for (const tuner_stream* s = view->streams->first; s; s = s->next)
      if (s->device_id == device_id) count++;
  return count;
}

// A writer that fails, for example when out of memory, stops the SSI output; success lets the page
// go on.
int result(bool ok) { return ok ? SSI_CONTINUE : SSI_STOP; }

// One block of the daemon's own state, as an SSI code writes it.
int write_main(bool (*writer)(buffer*, const dvr_view*), buffer* out) {
  // Each SSI block takes a fresh view, with its own wall_time, so blocks of one page can differ by
  // the time spent writing between them.
  dvr_view view = dvr_view_main();
  return result(writer(out, &view));
}

// One channel of the channels block: the first lineup entry with its key, and how many tuners carry it.
struct channel_row {
  // Borrowed from a lineup's hash; it is valid only while the lineups are unchanged, which holds
  // within dvr_write_channels.
  const lineup_channel* channel;
  // How many times this key was met across all lineups, starting at 1 when the row is created.
  uint32_t tuners;
};

// Insert `c` into rows[0..*count) kept in guide number order, or count one more tuner for it.
void channel_rows_add(channel_row* rows, unsigned* count, const lineup_channel* c) {
  // The scan stops at a row with the same key, which only counts another tuner, or at the first
  // row that sorts after `c`, which is where `c` is inserted.
  unsigned at = 0;
  for (; at < *count; at++) {
    if (rows[at].channel->key == c->key) {
      rows[at].tuners++;
      return;
    }
    // For example, with rows "2.1" and "5.1", adding "3" stops at index 1, and "5.1" moves to
    // index 2.
    if (dvr_guide_number_compare(c->guide_number, rows[at].channel->guide_number) < 0) break;
  }
  // Once dvr_channels_shown rows are held, a new key is dropped even if it would sort before rows
  // already kept.
  if (*count == dvr_channels_shown) return;
  // The source and destination overlap, hence memmove. There is room for one more row because the
  // check above returned when the array was full.
  memmove(rows + at + 1, rows + at, (*count - at) * sizeof *rows);
  rows[at] = channel_row{c, 1};
  (*count)++;
}

} // namespace

// The fields are taken from the engine's main lists and the clock at the moment of the call.
dvr_view dvr_view_main() {
  return dvr_view{scheduler_main(), tuner_streams_main(), lineup_list_main(), discover_client_main(), live_main(),
                  wall_time()};
}

bool dvr_write_upcoming(buffer* out, const dvr_view* view) {
  static const char* const heads[] = {"Start (UTC)", "Channel", "Programme", "State"};
  bool ok = table_start(out, "upcoming", "Upcoming Recordings", heads, 4);
  unsigned shown = 0, more = 0;
  char text[300];
  // Events whose recording window has already ended are skipped. After dvr_upcoming_shown rows,
  // the rest are only counted for the "and N more" row.
  for (const recording_event* e = view->schedule->events; ok && e; e = e->next) {
    if (e->record_end_time <= view->now) continue;
    if (shown == dvr_upcoming_shown) {
      more++;
      continue;
    }
    const recording_worker* w = worker_of_event(view, e);
    // The state column prefers the live worker status. Without a worker, it shows the time left
    // when the start is still ahead, or "due" when the start has passed but no worker exists yet.
    if (w) status_worker_text(w, text, sizeof text);
    else if (e->record_start_time > view->now) span_text(text, sizeof text, "in", e->record_start_time - view->now);
    else text_format(text, text + sizeof text, "due");
    ok = buffer_printf(out, "<tr>") && time_cell(out, e->record_start_time) && cell(out, e->channel_number) &&
         cell(out, e->name) && cell(out, text) && buffer_printf(out, "</tr>\n");
    shown++;
  }
  if (ok && more) ok = buffer_printf(out, "<tr class=\"none\"><td colspan=\"4\">and %u more</td></tr>\n", more);
  // The explanation row appears only when no row at all was written.
  if (ok && !shown) ok = empty_row(out, 4, "Nothing is scheduled. The recording rules come from the guide service.");
  return ok && table_end(out);
}

// What a recording in progress already says of its outcome, or nullptr: a
// copy that lacks the programme's start (a late start, or taken up from an
// engine that stopped recording it) and one begun while an engine on the LAN
// could not be asked, which may not be the only copy.
const char* outcome_note(const recording_worker* w) {
  // Late start is tested first, so a worker with both flags is shown only as "begun late".
  if (w->flags & worker_flag_late_start) return "begun late";
  if (w->flags & worker_flag_unconfirmed) return "another engine could not be asked";
  return nullptr;
}

bool programme_cell(buffer* out, const recording_worker* w) {
  const char* note = outcome_note(w);
  // A worker may have no name; it then shows only its note, if any.
  const char* name = w->name ? static_cast<const char*>(w->name) : "";
  bool ok = buffer_printf(out, "<td>") && html_escape(out, name, strlen(name));
  if (ok && note) ok = buffer_printf(out, " <span class=\"note\">(%s)</span>", note);
  return ok && buffer_printf(out, "</td>");
}

bool dvr_write_recordings(buffer* out, const dvr_view* view) {
  static const char* const heads[] = {"Programme", "Channel", "Tuner", "Size", "Ends"};
  bool ok = table_start(out, "recording", "Recording Now", heads, 5);
  unsigned shown = 0;
  char text[64];
  for (const recording_worker* w = view->schedule->workers; ok && w; w = w->next) {
    // Only the start, data and transition states are listed; the "Ends" span clamps to "in 0m00s"
    // once the end has passed.
    if (!is_recording(w->state)) continue;
    span_text(text, sizeof text, "in", w->record_end_time - view->now);
    ok = buffer_printf(out, "<tr>") && programme_cell(out, w) &&
         cell(out, dict_get_string(&w->metadata, "ChannelNumber", nullptr)) && tuner_cell(out, w->stream) &&
         buffer_printf(out, "<td class=\"size\">%llu MB</td>", (recording_worker_position(w) + megabyte / 2) / megabyte) &&
         cell(out, text) && buffer_printf(out, "</tr>\n");
    shown++;
  }
  if (ok && !shown) ok = empty_row(out, 5, "Nothing is being recorded.");
  return ok && table_end(out);
}

bool dvr_write_failures(buffer* out, const dvr_view* view) {
  static const char* const heads[] = {"Programme", "Channel", "Reason"};
  bool ok = table_start(out, "failed", "Failed Recordings", heads, 3);
  unsigned shown = 0;
  for (const recording_worker* w = view->schedule->workers; ok && w; w = w->next) {
    // Only workers in the failed state are listed here.
    if (w->state != worker_state::failed) continue;
    // Without a worker reason the admission refused it; the event log says which limit.
    const char* reason = w->reason ? static_cast<const char*>(w->reason)
                                   : "not admitted: no free tuner stream or not enough disk space";
    ok = buffer_printf(out, "<tr>") && cell(out, w->name) &&
         cell(out, dict_get_string(&w->metadata, "ChannelNumber", nullptr)) &&
         buffer_printf(out, "<td class=\"reason\">") && html_escape(out, reason, strlen(reason)) &&
         buffer_printf(out, "</td></tr>\n");
    shown++;
  }
  if (ok && !shown) ok = empty_row(out, 3, "No recording has failed.");
  return ok && table_end(out);
}

bool dvr_write_tuners(buffer* out, const dvr_view* view) {
  static const char* const heads[] = {"Tuner", "Address", "Channels", "Streams"};
  bool ok = table_start(out, "tuners", "Tuners", heads, 4);
  unsigned shown = 0;
  for (const discover_device* d = view->discovery ? view->discovery->devices : nullptr; ok && d; d = d->next) {
    // Devices with no device id are left out of the tuners table; the engines table picks them up
    // by their storage id instead.
    if (!d->device_id) continue;
    ok = buffer_printf(out, "<tr><td class=\"tuner\">%08X</td>", d->device_id) &&
         cell(out, d->addresses ? d->addresses->base_url : nullptr) &&
         buffer_printf(out, "<td>%u</td><td>%u</td></tr>\n", lineup_channel_count(view, d->device_id),
                       streams_on_tuner(view, d->device_id));
    shown++;
  }
  if (ok && !shown) ok = empty_row(out, 4, "No tuner has answered discovery yet.");
  return ok && table_end(out);
}

bool dvr_write_engines(buffer* out, const dvr_view* view) {
  static const char* const heads[] = {"Storage ID", "Address"};
  bool ok = table_start(out, "engines", "Other Record Engines", heads, 2);
  unsigned shown = 0;
  char id[guid_text_length + 1];
  // Devices without a storage id are skipped along with this engine's own entry.
  for (const discover_device* d = view->discovery ? view->discovery->devices : nullptr; ok && d; d = d->next) {
    // This engine answers its own discovery too; it is not one of the others.
    if (guid_is_zero(&d->storage_id) || guid_equal(&d->storage_id, &identity.storage_id)) continue;
    guid_format(&d->storage_id, id);
    ok = buffer_printf(out, "<tr>") && cell(out, id) && cell(out, d->addresses ? d->addresses->base_url : nullptr) &&
         buffer_printf(out, "</tr>\n");
    shown++;
  }
  if (ok && !shown) ok = empty_row(out, 2, "No other record engine on this network.");
  return ok && table_end(out);
}

bool dvr_write_live(buffer* out, const dvr_view* view) {
  static const char* const heads[] = {"Channel", "Tuner", "Viewers"};
  bool ok = table_start(out, "live", "Live Channels", heads, 3);
  unsigned shown = 0;
  for (const live_channel* c = view->tv ? view->tv->channels : nullptr; ok && c; c = c->next) {
    // Viewers are counted for each channel by scanning every client, so the cost grows as channels
    // times clients.
    uint32_t viewers = 0;
    // a viewer by HLS is idle between its segments, and still watching
    for (const live_client* client = view->tv->clients; client; client = client->next)
      if (client->channel == c &&
          (client->expiry == live_client_in_use || hls_live_holds_place(client->client_key)))
        viewers++;
    // A channel may have no worker; its channel and tuner cells are then empty.
    const recording_worker* w = c->worker;
    ok = buffer_printf(out, "<tr>") && cell(out, w ? dict_get_string(&w->metadata, "ChannelNumber", nullptr) : nullptr) &&
         tuner_cell(out, w ? w->stream : nullptr) && buffer_printf(out, "<td class=\"viewers\">%u</td></tr>\n", viewers);
    shown++;
  }
  if (ok && !shown) ok = empty_row(out, 3, "No channel is being watched.");
  return ok && table_end(out);
}

int dvr_guide_number_compare(const char* a, const char* b) {
  char* a_end;
  char* b_end;
  // Guide numbers are compared as "major.minor" numbers and not as text, with 0 for a part that
  // does not parse.
  unsigned long a_major = strtoul(a, &a_end, 10), b_major = strtoul(b, &b_end, 10);
  if (a_major != b_major) return a_major < b_major ? -1 : 1;
  // For example, "2.10" against "2.9" has equal majors and minors of 10 and 9, so it sorts after,
  // although strcmp would put it first.
  unsigned long a_minor = *a_end == '.' ? strtoul(a_end + 1, nullptr, 10) : 0;
  unsigned long b_minor = *b_end == '.' ? strtoul(b_end + 1, nullptr, 10) : 0;
  if (a_minor != b_minor) return a_minor < b_minor ? -1 : 1;
  // Only when both numbers are equal does the text decide, and the result is folded to -1, 0 or 1;
  // so "5" sorts before "5.0".
  int order = strcmp(a, b);
  return (order > 0) - (order < 0);
}

bool dvr_write_channels(buffer* out, const dvr_view* view) {
  static const char* const heads[] = {"Channel", "Tuners", ""};
  // The rows live on the heap: a few kilobytes, too many for a handler's stack.
  auto* rows = static_cast<channel_row*>(
      tracked_alloc(dvr_channels_shown * sizeof(channel_row), pkg::website, dvr_channels_type));
  // When the allocation fails no part of the block is written, and the SSI code stops the page.
  if (!rows) return false;
  unsigned count = 0;
  // Iteration starts from key 0 and then continues from each key in turn. Every lineup feeds the
  // same rows, so a channel carried by two tuners shows 2.
  for (const lineup* l = view->lineups ? view->lineups->first : nullptr; l; l = l->next)
    for (const lineup_channel* c = hash_next(&l->channels, 0); c; c = hash_next(&l->channels, c->key))
      channel_rows_add(rows, &count, c);
  bool ok = table_start(out, "channels", "Channels", heads, 3);
  for (unsigned i = 0; ok && i < count; i++) {
    const char* number = rows[i].channel->guide_number;
    ok = buffer_printf(out, "<tr>") && cell(out, number) && buffer_printf(out, "<td>%u</td>", rows[i].tuners) &&
         buffer_printf(out, "<td><button type=\"button\" class=\"watch\" data-channel=\"") &&
         html_escape(out, number, strlen(number)) && buffer_printf(out, "\">Watch</button></td></tr>\n");
  }
  // The rows are freed once their text has been written; the empty row and table end do not need
  // them.
  tracked_free(rows);
  if (ok && !count) ok = empty_row(out, 3, "No channels yet: they come from the tuners' lineups.");
  return ok && table_end(out);
}

bool dvr_busy(const dvr_view* view) {
  // Busy means a worker is recording or some live channel exists, in which case the refresh tags
  // below are written.
  for (const recording_worker* w = view->schedule->workers; w; w = w->next)
    if (is_recording(w->state)) return true;
  return view->tv && view->tv->channels;
}

int ssi_dvr_upcoming(webserver_connection*, ssi_context*, buffer* out) { return write_main(dvr_write_upcoming, out); }
int ssi_dvr_recordings(webserver_connection*, ssi_context*, buffer* out) { return write_main(dvr_write_recordings, out); }
int ssi_dvr_failures(webserver_connection*, ssi_context*, buffer* out) { return write_main(dvr_write_failures, out); }
int ssi_dvr_tuners(webserver_connection*, ssi_context*, buffer* out) { return write_main(dvr_write_tuners, out); }
int ssi_dvr_engines(webserver_connection*, ssi_context*, buffer* out) { return write_main(dvr_write_engines, out); }
int ssi_dvr_live(webserver_connection*, ssi_context*, buffer* out) { return write_main(dvr_write_live, out); }
int ssi_dvr_channels(webserver_connection*, ssi_context*, buffer* out) { return write_main(dvr_write_channels, out); }
int ssi_dvr_refresh(webserver_connection*, ssi_context*, buffer* out) {
  dvr_view view = dvr_view_main();
  // An idle page gets no refresh tags and is shown once.
  if (!dvr_busy(&view)) return SSI_CONTINUE;
  // The script reloads unless a channel is being watched on the page.
  return result(buffer_printf(out, "<meta name=\"qv-refresh\" content=\"%u\">", dvr_refresh_seconds) &&
                buffer_printf(out, "<noscript><meta http-equiv=\"refresh\" content=\"%u\"></noscript>",
                              dvr_refresh_seconds));
}
