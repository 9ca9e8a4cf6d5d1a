/*
 * Turns downloaded metadata dictionaries into recording events and keeps them in one singly linked
 * list ordered by record start time. recording_event_create takes the dictionary's entries over,
 * checks the required fields, derives the keys and builds the display name through
 * recording_event_name. A download cycle runs event_list_refresh_begin to clear every seen mark,
 * then event_list_insert for each object, then event_list_refresh_end to sweep out what is
 * unmarked or ended. recording_event_check_times is a separate pure bounds check on the raw times,
 * done before an object is turned into an event.
 */
#include "engine/recording_event.h"

#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "core/key.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"

namespace {

// Tags for the tracked allocations: the event record takes type_event, and its name string takes
// type_event_name.
constexpr uint8_t package_dvr = 254;
constexpr uint8_t type_event = 5;
constexpr uint8_t type_event_name = 6;

// " YYYYMMDD" of a day, or with `with_time` " [YYYYMMDD-HHMM]", appended (UTC).
void append_date(char** position, char* end, int64_t time, bool with_time) {
  struct tm utc;
  time_to_utc(time, &utc);
  unsigned year = static_cast<unsigned>(utc.tm_year + 1900), month = static_cast<unsigned>(utc.tm_mon + 1);
  unsigned day = static_cast<unsigned>(utc.tm_mday);
  if (!with_time) {
    text_append(position, end, " %04u%02u%02u", year, month, day);
  } else {
    text_append(position, end, " [%04u%02u%02u-%02u%02u]", year, month, day, static_cast<unsigned>(utc.tm_hour),
                static_cast<unsigned>(utc.tm_min));
  }
}

} // namespace

// Each part is appended at `position` and bounded by `end`. For example, Title "News" with
// EpisodeNumber "S01E02" gives "News S01E02" followed by the date parts. EpisodeTitle is used only
// when there is no EpisodeNumber and Team2 is present.
size_t recording_event_name(const dict* metadata, int64_t start_time, char* out) {
  char* position = out;
  char* end = out + recording_event_name_size;
  *position = 0;
  text_append(&position, end, "%s", dict_get_string(metadata, "Title", ""));
  const char* episode_number = dict_get_string(metadata, "EpisodeNumber", nullptr);
  const char* episode_title = dict_get_string(metadata, "EpisodeTitle", nullptr);
  if (episode_number) {
    text_append(&position, end, " %s", episode_number);
  } else if (episode_title && dict_get_string(metadata, "Team2", nullptr)) {
    text_append(&position, end, " - %s", episode_title);
  }
  int64_t airdate = dict_get_int(metadata, "OriginalAirdate", 0);
  if (airdate != 0) append_date(&position, end, airdate, false);
  append_date(&position, end, start_time, true);
  // A long title is cut by bytes; never leave half a character in names,
  // logs and JSON.
  return utf8_drop_partial(out, strlen(out));
}

recording_event* recording_event_create(dict* metadata) {
  // Copies the dictionary header and detaches the caller's list, so this function alone owns the
  // entries. That is why every failure path below clears `taken`.
  dict taken = *metadata;
  metadata->first = nullptr;

  const char* program_id = dict_get_string(&taken, "ProgramID", nullptr);
  const char* title = dict_get_string(&taken, "Title", nullptr);
  const char* channel = dict_get_string(&taken, "ChannelNumber", nullptr);
  int64_t start = dict_get_int(&taken, "StartTime", 0);
  int64_t record_start = dict_get_int(&taken, "RecordStartTime", 0);
  int64_t record_end = dict_get_int(&taken, "RecordEndTime", 0);
  // A missing text field, a time of zero or below, or an empty or reversed record window rejects
  // the object without logging.
  if (!program_id || !title || !channel || start <= 0 || record_start <= 0 || record_end <= 0 ||
      record_start >= record_end) {
    dict_clear(&taken);
    return nullptr;
  }

  auto* event = tracked_new<recording_event>(package_dvr, type_event);
  if (!event) {
    dict_clear(&taken);
    return nullptr;
  }
  // The entries move into the event, so the strings read from `taken` stay valid. channel_number
  // points into this metadata and lives exactly as long as the event.
  event->metadata = taken;
  event->priority = static_cast<int32_t>(dict_get_int(&taken, "_Priority", 0));
  event->programme_key = key_of_text(program_id);
  event->channel_number = channel;
  event->channel_key = key_of_text(channel);
  event->channel_priority = static_cast<int32_t>(dict_get_int(&taken, "_ChannelPriority", 0));
  event->start_time = start;
  event->record_start_time = record_start;
  event->record_end_time = record_end;
  event->record_duplicate = dict_get_int(&taken, "_RecordDuplicate", 0) != 0;

  char name[recording_event_name_size];
  // The name is built in a full-size stack buffer and then duplicated. If the duplicate fails,
  // recording_event_free also releases the metadata the event already owns.
  recording_event_name(&event->metadata, start, name);
  event->name = tracked_strdup(name, package_dvr, type_event_name);
  if (!event->name) {
    recording_event_free(event);
    return nullptr;
  }
  return event;
}

// A non-positive time returns sane so that recording_event_create makes the drop. The checks then
// run in the order StartTime, RecordStartTime, RecordEndTime, and the first failure found is the
// result.
event_times recording_event_check_times(const dict* metadata, int64_t now) {
  int64_t times[] = {dict_get_int(metadata, "StartTime", 0), dict_get_int(metadata, "RecordStartTime", 0),
                     dict_get_int(metadata, "RecordEndTime", 0)};
  for (int64_t t : times)
    if (t <= 0) return event_times::sane; // not an event at all; dropped without a word
  // now is a wall time, far from the limits of 64 bits: the sum cannot wrap
  int64_t latest = (now > recording_event_time_min ? now : recording_event_time_min) + recording_event_ahead_max;
  for (int64_t t : times) {
    if (t < recording_event_time_min) return event_times::before_2000;
    if (t > latest) return event_times::too_far_ahead;
  }
  int64_t record_start = times[1], record_end = times[2];
  if (record_end <= record_start) return event_times::end_not_after_start;
  if (record_end - record_start > recording_event_length_max) return event_times::too_long;
  return event_times::sane;
}

const char* event_times_text(event_times result) {
  switch (result) {
  case event_times::sane: return "";
  case event_times::before_2000: return "a time before 2000";
  case event_times::too_far_ahead: return "a time more than ten years ahead";
  case event_times::end_not_after_start: return "record end not after record start";
  case event_times::too_long: return "a recording longer than two days";
  }
  return "";
}

void recording_event_free(recording_event* event) {
  if (!event) return;
  dict_clear(&event->metadata);
  tracked_free(event->name);
  tracked_free(event);
}

void event_list_insert(recording_event** list, recording_event* event) {
  // The link after the last event that begins strictly earlier.
  recording_event** link = list;
  while (*link && (*link)->record_start_time < event->record_start_time) link = &(*link)->next;

  // A newer download replaces the event of the same channel and start.
  for (recording_event** same = link; *same && (*same)->record_start_time == event->record_start_time;
       same = &(*same)->next) {
    if ((*same)->channel_key == event->channel_key) {
      recording_event* old = *same;
      *same = old->next;
      recording_event_free(old);
      break;
    }
  }

  // Step over equals that are more important; the new one goes ahead of equals.
  while (*link && (*link)->record_start_time == event->record_start_time &&
         ((*link)->priority > event->priority ||
          ((*link)->priority == event->priority && (*link)->channel_priority > event->channel_priority)))
    link = &(*link)->next;

  // Marks the event as confirmed by this download, which protects it from the sweep in
  // event_list_refresh_end.
  event->seen = true;
  event->next = *link;
  *link = event;
}

void event_list_refresh_begin(recording_event* list) {
  for (; list; list = list->next) list->seen = false;
}

// Ended events always go. Unseen ones go only after a successful download, so a failed download
// keeps the previous list.
void event_list_refresh_end(recording_event** list, bool success, int64_t now) {
  list_remove_if(
      list, now,
      [success](recording_event* e, size_t, int64_t at) { return e->record_end_time <= at || (success && !e->seen); },
      recording_event_free);
  for (const recording_event* e = *list; e; e = e->next)
    log_message("Recording", "record %s on %s (%d %d)", static_cast<const char*>(e->name), e->channel_number,
                e->priority, e->channel_priority);
}

// Returns the first event whose channel key, programme key and air start time all match.
recording_event* event_list_find(recording_event* list, uint64_t channel_key, uint64_t programme_key,
                                 int64_t start_time) {
  for (; list; list = list->next)
    if (list->channel_key == channel_key && list->programme_key == programme_key && list->start_time == start_time)
      return list;
  return nullptr;
}

void event_list_clear(recording_event** list) { list_clear(list, recording_event_free); }
