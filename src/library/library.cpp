/*
 * Keeps the index of recordings in three hash tables (record path roots, recordings by file ID,
 * and counts per programme) plus a series list sorted by title, all changed under the world lock.
 * The scan thread works through the watched folders in creation order: library_scan_run_due picks
 * a due folder under the library lock, and library_scan_directory lists it. Unknown recording
 * headers are read without the world lock and added with it, then entries and subfolders missing
 * from the listing are pruned. Headers are normalised as they are read, and a change is written
 * back to the file once. Deleting is two steps: library_hide takes an entry out of its series and
 * counts, and a later scan that misses the file removes and frees it.
 */
#include "library/library.h"

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "core/clock.h"
#include "core/config.h"
#include "core/dispatcher.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/key.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "library/dir_change_notification.h"
#include "library/recorded_notes.h"
#include "library/recording_file.h"

namespace {

constexpr uint8_t entry_type = 10;
constexpr uint8_t path_type = 11;
constexpr uint8_t count_type = 14;
constexpr uint8_t series_type = 19;
constexpr uint8_t series_text_type = 20;

// Bucket counts of the three global tables, which library_init creates.
constexpr size_t roots_buckets = 8;
constexpr size_t recordings_buckets = 1024;
constexpr size_t programmes_buckets = 1024;

// Paths built while scanning; deeper trees than this are not followed.
constexpr size_t scan_path_size = 4096;
// Image URLs are rebuilt in a buffer of this size; longer ones are left alone.
constexpr size_t image_url_size = 1024;

// Indexed, not deleted recordings of one programme (package 254, type 14).
struct programme_count {
  // An entry exists only while count is at least 1; programme_count_down frees it at zero, so
  // presence alone answers library_has_programme.
  programme_count* next;
  uint64_t key;
  uint32_t count;
};

hash_table<dir_change_notification> roots;
hash_table<library_entry> recordings;
hash_table<programme_count> programmes;
library_series* series_list = nullptr;

// Filled once by library_init: the configured image URL with a trailing '/', and the image domain.
char image_base[image_url_size];
char image_domain[256];

// The schedule: the watched folders in creation order, their scan times and
// deleted flags, and the pending flag, guarded by the library lock.
std::mutex library_mutex;
dir_change_notification* dirs_first = nullptr;
dir_change_notification* dirs_last = nullptr;
event* scan_event = nullptr;
// Atomic so that library_scan_pending can read it without the library lock; it is written only
// with that lock held.
std::atomic<bool> scan_pending{false};

// Run `f` under the world lock (re-entrant).
template <class F>
void under_world(F&& f) {
  // The unary plus turns the captureless lambda into a plain function pointer, and the callable
  // itself travels as the void* argument.
  world_run(+[](void* argument) { (*static_cast<F*>(argument))(); }, &f);
}

void wake_scanner() {
  // Before library_init there is no event to set, and the schedule change is picked up by the next
  // run.
  if (scan_event) event_set(scan_event);
}

// ---- normalisation helpers ----------------------------------------------------------

// The path of a URL in the image domain: the text after the first ".<domain>/",
// or nullptr when the URL does not contain it.
const char* domain_path(const char* url, const char* domain) {
  size_t domain_length = strlen(domain);
  if (domain_length == 0) return nullptr;
  for (const char* at = strchr(url, '.'); at; at = strchr(at + 1, '.')) {
    if (strncmp(at + 1, domain, domain_length) == 0 && at[1 + domain_length] == '/') return at + 2 + domain_length;
  }
  return nullptr;
}

// A zero from text_has_prefix counts as a match here. An empty base means no URL is on the
// service.
bool on_service(const char* url, const char* base) { return base[0] && text_has_prefix(url, base) == 0; }

bool has_any_prefix(const char* text, std::initializer_list<const char*> prefixes) {
  for (const char* prefix : prefixes)
    if (text_has_prefix(text, prefix) == 0) return true;
  return false;
}

// Store "<base><prefix><value><suffix>" under `name`. Returns false only when
// out of memory; a URL that does not fit the buffer is left as it was.
bool set_image_url(dict* metadata, const char* name, const char* base, const char* prefix, const char* value,
                   const char* suffix) {
  char url[image_url_size];
  // A formatting failure (the URL does not fit) returns true, so the old value stays and nothing
  // counts as failed.
  if (!text_format(url, url + sizeof url, "%s%s%s%s", base, prefix, value, suffix)) return true;
  return dict_set_string(metadata, name, url) != nullptr;
}

// ---- entries ----------------------------------------------------------------------------

library_entry* entry_create(const char* path) {
  auto* entry = tracked_new<library_entry>(pkg::dvr, entry_type);
  if (!entry) return nullptr;
  entry->path = tracked_strdup(path, pkg::dvr, path_type);
  if (!entry->path) {
    tracked_free(entry);
    return nullptr;
  }
  // The file ID is the key of the full path, the same key that scan_file and library_find_path
  // compute.
  entry->key = key_of_text(path);
  entry->type = recording_type_find(path);
  return entry;
}

void programme_count_down(uint64_t key) {
  programme_count* count = hash_find(&programmes, key);
  if (!count) return;
  // The count is freed at zero, so a key is never left in the table with nothing behind it.
  if (--count->count == 0) tracked_free(hash_remove(&programmes, key));
}

void episode_unlink(library_entry* entry) {
  library_series* series = entry->series;
  // An entry without a series was never added or has already been removed.
  if (!series) return;
  list_remove_via<&library_entry::episode_next>(&series->episodes, entry);
}

// The series of (SeriesID, Title), created at its place in the title order
// when new; nullptr when out of memory.
library_series* series_find_create(const char* series_id, const char* title, const char* category) {
  library_series** link = &series_list;
  // The walk passes every series with a smaller title and, among equal titles, looks for a
  // matching SeriesID. It stops at the first greater title, so a new series goes after the others
  // with the same title.
  for (; *link; link = &(*link)->next) {
    int order = strcmp((*link)->title, title);
    if (order < 0) continue;
    if (order > 0) break;
    if (strcmp((*link)->series_id, series_id) == 0) return *link;
  }
  auto* series = tracked_new<library_series>(pkg::dvr, series_type);
  if (!series) return nullptr;
  size_t id_length = strlen(series_id) + 1, title_length = strlen(title) + 1;
  size_t category_length = category ? strlen(category) + 1 : 0;
  // The three texts share one block, with series_id first; library_clear frees the block through
  // that pointer.
  auto* texts = static_cast<char*>(tracked_alloc_raw(id_length + title_length + category_length, pkg::dvr,
                                                     series_text_type));
  if (!texts) {
    tracked_free(series);
    return nullptr;
  }
  memcpy(texts, series_id, id_length);
  memcpy(texts + id_length, title, title_length);
  if (category) memcpy(texts + id_length + title_length, category, category_length);
  series->series_id = texts;
  series->title = texts + id_length;
  series->category = category ? texts + id_length + title_length : nullptr;
  series->next = *link;
  *link = series;
  return series;
}

// ---- scanning ---------------------------------------------------------------------------

bool is_skipped_folder(const char* name) {
  // Hidden folders, "@eaDir" and "Live TV" are neither watched nor scanned.
  return name[0] == '.' || strcmp(name, "@eaDir") == 0 || strcmp(name, "Live TV") == 0;
}

// A recording file listed in `dir`: recognise it by its file ID, or read and add it.
void scan_file(dir_change_notification* dir, const char* path) {
  uint64_t file_id = key_of_text(path);
  bool known = false;
  // The lookup needs the world lock, but the header read below must run without it, so the work is
  // split into two locked steps.
  under_world([&] {
    if (library_entry* entry = hash_find(&recordings, file_id)) {
      entry->seen = true;
      known = true;
    }
  });
  if (known) return;
  library_entry* entry = library_read_entry(path);
  if (!entry) return;
  bool added = false;
  // Between the two steps another path may have indexed the same file ID. library_add then refuses
  // the entry, and it is freed below.
  under_world([&] {
    added = library_add(entry);
    if (added) {
      entry->seen = true;
      list_push_front_via<&library_entry::dir_next>(&dir->entries, entry);
    }
  });
  if (!added) library_entry_free(entry);
}

// A subfolder listed in `dir`: mark it seen, or start watching it.
void scan_subfolder(dir_change_notification* dir, const char* path) {
  // The table is made on first use. If that fails, the subfolder is skipped and comes up again on
  // the next scan of this folder.
  if (!hash_is_initialised(&dir->subdirs) && !hash_init(&dir->subdirs, dir_subfolder_buckets)) return;
  uint64_t key = key_of_text(path);
  if (dir_change_notification* known = hash_find(&dir->subdirs, key)) {
    known->seen = true;
    return;
  }
  dir_change_notification* sub = dir_change_notification_create(path, dir);
  if (!sub) return;
  // A new folder is marked seen so that scan_prune does not destroy it right after this listing.
  // dir_change_notification_create schedules its first scan.
  sub->seen = true;
  hash_insert(&dir->subdirs, sub, key);
}

void scan_listing(dir_change_notification* dir, DIR* listing) {
  // Every mark is cleared first; whatever the listing does not mark again counts as gone in
  // scan_prune.
  for (library_entry* e = dir->entries; e; e = e->dir_next) e->seen = false;
  for (dir_change_notification* s = hash_next(&dir->subdirs, 0); s; s = hash_next(&dir->subdirs, s->key))
    s->seen = false;

  char path[scan_path_size];
  while (dirent* item = readdir(listing)) {
    const char* name = item->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // A name whose full path does not fit scan_path_size is skipped, which is why deeper trees are
    // not followed.
    if (!text_format(path, path + sizeof path, "%s%s", dir->path, name)) continue;
    directory_entry_kind kind = directory_entry_type(item, path);
    bool is_directory = kind == directory_entry_kind::directory;
    bool is_file = kind == directory_entry_kind::file;
    if (is_file && recording_type_find(name)) {
      if (text_format(path, path + sizeof path, "%s%s", dir->path, name)) scan_file(dir, path);
    } else if (is_directory && !is_skipped_folder(name)) {
      if (text_format(path, path + sizeof path, "%s%s/", dir->path, name)) scan_subfolder(dir, path);
    } else if (!is_directory && recording_type_find(name)) {
      // a FIFO, socket, device or link with a recording's name: never opened
      log_message(log_category::recorded, "refusing %s: not a regular file", path);
    }
  }
}

// After a listing: recordings whose files are gone leave the index, folders
// that are gone stop being watched.
void scan_prune(dir_change_notification* dir) {
  library_entry* gone = nullptr;
  under_world([&] {
    list_remove_if_via<&library_entry::dir_next>(
        &dir->entries, [](const library_entry* entry) { return !entry->seen; },
        [&](library_entry* entry) {
          library_remove(entry);
          list_push_front_via<&library_entry::dir_next>(&gone, entry);
        });
  });
  // Freed once the world lock is let go: it is held only for the unlinking.
  while (library_entry* entry = gone) {
    gone = entry->dir_next;
    library_entry_free(entry);
  }
  // Unseen subfolders are removed from the table before being destroyed, as
  // dir_change_notification_destroy requires.
  hash_remove_if(
      &dir->subdirs, 0, [](dir_change_notification* s, int) { return !s->seen; },
      [](dir_change_notification* s) { dir_change_notification_destroy(s); });
}

// A folder that disappeared: a root stays registered (with its recordings),
// anything else goes with everything below it.
void scan_deleted(dir_change_notification* dir) {
  // A root keeps its registration and recordings; only the error is logged.
  if (!dir->parent) {
    log_message(log_category::recorded, "dir_change_notification error on base record path");
    return;
  }
  hash_remove(&dir->parent->subdirs, dir->key);
  dir_change_notification_destroy(dir);
}

void scan_thread(void*) {
  // The thread sleeps until the next scheduled scan, or until a schedule change sets the event.
  for (;;) event_wait_until(scan_event, library_scan_run_due());
}

} // namespace

// ---- start-up ---------------------------------------------------------------------------

bool library_init() {
  if (!scan_event) scan_event = event_create();
  bool ok = scan_event != nullptr;
  // Each table is tried even after an earlier failure, because the init call comes before "&& ok".
  // A second call skips the parts that already exist.
  if (!hash_is_initialised(&roots)) ok = hash_init(&roots, roots_buckets) && ok;
  if (!hash_is_initialised(&recordings)) ok = hash_init(&recordings, recordings_buckets) && ok;
  if (!hash_is_initialised(&programmes)) ok = hash_init(&programmes, programmes_buckets) && ok;
  // The image service base is scheme, host and '/'.
  const char* base = config_image_url();
  size_t length = strlen(base);
  if (length && base[length - 1] != '/') text_format(image_base, image_base + sizeof image_base, "%s/", base);
  else text_format(image_base, image_base + sizeof image_base, "%s", base);
  text_format(image_domain, image_domain + sizeof image_domain, "%s", config_image_domain());
  return ok;
}

bool library_start() { return scan_event && thread_start(scan_thread, nullptr); }

// ---- lookups ----------------------------------------------------------------------------

library_entry* library_find(uint64_t file_id) { return hash_find(&recordings, file_id); }

library_entry* library_find_path(const char* path) { return hash_find(&recordings, key_of_text(path)); }

bool library_file_id_parse(const char* text, uint64_t* file_id) {
  uint64_t value = 0;
  // A shorter text stops at its terminating zero, which is not a hex digit, so nothing past the
  // end is read. "00000000000000FF" parses to 255.
  for (int i = 0; i < 16; i++) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value << 4 | digit;
  }
  // A 17th character makes the text invalid.
  if (text[16] != 0) return false;
  *file_id = value;
  return true;
}

bool library_has_programme(uint64_t programme_key) { return hash_find(&programmes, programme_key) != nullptr; }

bool library_has_program_id(const char* program_id) { return library_has_programme(key_of_text(program_id)); }

// This count includes hidden entries, since library_hide leaves them in the table.
size_t library_count() { return hash_count(&recordings); }

library_series* library_series_first() { return series_list; }

library_series* library_series_at(size_t n) {
  library_series* series = series_list;
  while (series && n--) series = series->next;
  return series;
}

library_series* library_series_find(const char* series_id) {
  for (library_series* series = series_list; series; series = series->next)
    if (strcmp(series->series_id, series_id) == 0) return series;
  return nullptr;
}

library_entry* series_episode_at(const library_series* series, size_t n) {
  library_entry* entry = series->episodes;
  while (entry && n--) entry = entry->episode_next;
  return entry;
}

// Only the entry's own link is followed; the series argument is not used.
library_entry* series_episode_next(const library_series*, const library_entry* entry) {
  return entry->episode_next;
}

// ---- normalisation ------------------------------------------------------------------------

library_normalise_result library_normalise_metadata(dict* metadata, const char* base, const char* domain) {
  library_normalise_result result{};

  // A recording without a Category takes it from its display group once.
  const char* category = dict_get_string(metadata, "Category", nullptr);
  if (!category) {
    const char* group = dict_get_string(metadata, "DisplayGroupID", nullptr);
    const char* series_id = dict_get_string(metadata, "SeriesID", nullptr);
    // With no DisplayGroupID, or one equal to the SeriesID, the Category is "series". Otherwise it
    // is the group itself: group "movie" with SeriesID "S1" gives Category "movie".
    bool is_series = !group || (series_id && strcmp(group, series_id) == 0);
    category = dict_set_string(metadata, "Category", is_series ? "series" : group);
    // On failure the function returns at once, and the caller drops the entry.
    if (!category) {
      result.failed = true;
      return result;
    }
    dict_delete(metadata, "DisplayGroupID");
    dict_delete(metadata, "DisplayGroupTitle");
    result.modified = true;
  }
  bool movie = strcmp(category, "movie") == 0;
  const char* series_id = dict_get_string(metadata, "SeriesID", nullptr);

  // Every URL below is in the image domain when it lies on the image service
  // itself, whatever host the domain names.
  if (const char* url = dict_get_string(metadata, "ChannelImageURL", nullptr); url && !on_service(url, base)) {
    const char* path = domain_path(url, domain);
    if (!path) {
      result.drop_channel_image = true;
    } else if (has_any_prefix(path, {"channels/"})) {
      // composed before the old value is replaced
      if (!set_image_url(metadata, "ChannelImageURL", base, "", path, "")) result.failed = true;
      else result.modified = true;
    } else if (has_any_prefix(path, {"tmsimg/", "contentserver/", "fyimediaservices/"})) {
      dict_delete(metadata, "ChannelImageURL");
      result.modified = true;
    }
  }

  if (const char* url = dict_get_string(metadata, "ImageURL", nullptr); url && !on_service(url, base)) {
    const char* path = domain_path(url, domain);
    if (!path) {
      result.drop_image = true;
    } else if (series_id && has_any_prefix(path, {"titles/", "contentserver/", "fyimediaservices/"})) {
      if (!set_image_url(metadata, "ImageURL", base, "titles/", series_id, ".jpg")) result.failed = true;
      else if (movie && !set_image_url(metadata, "PosterURL", base, "posters/", series_id, ".jpg")) result.failed = true;
      else result.modified = true;
    }
  }

  // This check runs after the ImageURL step, so a movie poster just built on the service is kept.
  // A poster in the domain, or a non-movie poster on the service, is deleted from the file; one
  // outside both is hidden only.
  if (const char* url = dict_get_string(metadata, "PosterURL", nullptr)) {
    bool on = on_service(url, base);
    if (!on && !domain_path(url, domain)) {
      result.drop_poster = true;
    } else if (!(movie && on)) {
      dict_delete(metadata, "PosterURL");
      result.modified = true;
    }
  }
  return result;
}

// ---- changes ----------------------------------------------------------------------------

library_entry* library_read_entry(const char* path) {
  // The file is opened read-write. The errno test tells a non-regular file (logged) from any other
  // failure (silent).
  open_file* file = file_open_update(path);
  if (!file) {
    if (errno == file_error_not_regular) log_message(log_category::recorded, "refusing %s: not a regular file", path);
    return nullptr;
  }
  library_entry* entry = entry_create(path);
  bool read = entry && recording_header_read(&entry->metadata, file);
  file_close(file);
  if (!read) {
    library_entry_free(entry);
    return nullptr;
  }
  dict* metadata = &entry->metadata;

  // Live TV buffers are not recordings of the library.
  const char* category = dict_get_string(metadata, "Category", nullptr);
  if (category && strcmp(category, "live") == 0) {
    library_entry_free(entry);
    return nullptr;
  }
  const char* program_id = dict_get_string(metadata, "ProgramID", nullptr);
  if (!dict_get_string(metadata, "SeriesID", nullptr) || !program_id ||
      !dict_get_string(metadata, "Title", nullptr)) {
    log_message(log_category::recorded, "missing metadata %s", path);
    library_entry_free(entry);
    return nullptr;
  }
  entry->programme_key = key_of_text(program_id);
  int64_t start_time = dict_get_int(metadata, "StartTime", 0);
  // A missing, zero or negative StartTime sorts as 0, after every dated episode.
  entry->start_time = start_time > 0 ? start_time : 0;
  entry->success = dict_get_int(metadata, "RecordSuccess", 0) > 0;

  library_normalise_result result = library_normalise_metadata(metadata, image_base, image_domain);
  if (result.failed) {
    log_message(log_category::recorded, "resource error");
    library_entry_free(entry);
    return nullptr;
  }
  if (result.modified) {
    log_message(log_category::recorded, "metadata update %s", path);
    // The rewrite uses the metadata before the deferred drops below, so the file keeps those URLs
    // and only clients lose them.
    under_world([&] { recording_metadata_rewrite(path, metadata, nullptr); });
  }
  // What the clients should not see, though the file keeps it.
  if (result.drop_channel_image) dict_delete(metadata, "ChannelImageURL");
  if (result.drop_image) dict_delete(metadata, "ImageURL");
  if (result.drop_poster) dict_delete(metadata, "PosterURL");
  return entry;
}

void library_entry_free(library_entry* entry) {
  if (!entry) return;
  dict_clear(&entry->metadata);
  tracked_free(entry->path);
  tracked_free(entry);
}

bool library_add(library_entry* entry) {
  const char* series_id = dict_get_string(&entry->metadata, "SeriesID", nullptr);
  const char* title = dict_get_string(&entry->metadata, "Title", nullptr);
  if (!series_id || !title) return false;
  // A file ID that is already indexed is refused, so the caller keeps ownership and frees the
  // entry. A series created in the next step stays even when the count allocation fails later.
  if (hash_find(&recordings, entry->key)) return false;
  library_series* series =
      series_find_create(series_id, title, dict_get_string(&entry->metadata, "Category", nullptr));
  if (!series) return false;

  programme_count* count = hash_find(&programmes, entry->programme_key);
  if (count) {
    count->count++;
  } else {
    count = tracked_new<programme_count>(pkg::dvr, count_type);
    if (!count) return false;
    count->count = 1;
    hash_insert(&programmes, count, entry->programme_key);
  }

  // Newest first; among equal StartTimes the latest added comes first.
  list_insert_sorted_via<&library_entry::episode_next>(
      &series->episodes, entry,
      [](const library_entry* element, const library_entry* added) { return element->start_time > added->start_time ? 0 : 1; });
  entry->series = series;
  // This clears any earlier hide, since the entry is counted again above.
  entry->deleted = false;

  hash_insert(&recordings, entry, entry->key);
  recorded_notes_note(entry->programme_key, dict_get_string(&entry->metadata, "ProgramID", nullptr),
                      recorded_kind::recorded);
  return true;
}

void library_remove(library_entry* entry) {
  // The entry leaves the table only when the key maps to this very entry, so another entry with
  // the same key stays put.
  if (hash_find(&recordings, entry->key) == entry) hash_remove(&recordings, entry->key);
  // A hidden entry has already left its series and its count, in library_hide, so it is not taken
  // out twice.
  if (!entry->deleted) {
    episode_unlink(entry);
    programme_count_down(entry->programme_key);
  }
  entry->series = nullptr;
}

bool library_hide(library_entry* entry) {
  // The entry stays in the recordings table; scan_prune later removes it through library_remove,
  // which skips the second unlink.
  if (entry->deleted) return false;
  entry->deleted = true;
  episode_unlink(entry);
  programme_count_down(entry->programme_key);
  return true;
}

// ---- the scan schedule ----------------------------------------------------------------------

bool library_scan_pending() { return scan_pending.load(std::memory_order_acquire); }

void library_schedule_add(dir_change_notification* dir) {
  {
    std::lock_guard guard(library_mutex);
    dir->list_next = nullptr;
    dir->list_previous = dirs_last;
    if (dirs_last) dirs_last->list_next = dir;
    else dirs_first = dir;
    dirs_last = dir;
    dir->scan_time = clock_ms();
    scan_pending.store(true, std::memory_order_release);
  }
  wake_scanner();
}

void library_schedule_remove(dir_change_notification* dir) {
  std::lock_guard guard(library_mutex);
  if (dir->list_previous) dir->list_previous->list_next = dir->list_next;
  else if (dirs_first == dir) dirs_first = dir->list_next;
  else return;  // not listed
  if (dir->list_next) dir->list_next->list_previous = dir->list_previous;
  else dirs_last = dir->list_previous;
  dir->list_next = dir->list_previous = nullptr;
}

void library_schedule_scan(dir_change_notification* dir, uint64_t delay_ms) {
  {
    std::lock_guard guard(library_mutex);
    // Each change pushes the time back: with a 1000 ms delay, changes at 0 and 600 ms give a
    // single scan at 1600 ms.
    dir->scan_time = clock_ms() + delay_ms;
    scan_pending.store(true, std::memory_order_release);
  }
  wake_scanner();
}

void library_schedule_gone(dir_change_notification* dir) {
  {
    std::lock_guard guard(library_mutex);
    dir->deleted = true;
    dir->scan_time = clock_ms();
    scan_pending.store(true, std::memory_order_release);
  }
  wake_scanner();
}

uint64_t library_scan_run_due() {
  for (;;) {
    dir_change_notification* due = nullptr;
    uint64_t earliest = library_scan_none;
    {
      std::lock_guard guard(library_mutex);
      uint64_t now = clock_ms();
      // The first due folder in creation order wins, so a parent comes before the subfolders it
      // created.
      for (dir_change_notification* d = dirs_first; d; d = d->list_next) {
        if (d->scan_time <= now) {
          due = d;
          break;
        }
        if (d->scan_time < earliest) earliest = d->scan_time;
      }
      if (due) {
        // The time is reset before the scan, so a change reported during the scan schedules a new
        // one.
        due->scan_time = library_scan_none;
      } else {
        // The pending flag is cleared only when no folder has any scan time left.
        scan_pending.store(earliest != library_scan_none, std::memory_order_release);
      }
    }
    if (!due) return earliest;
    // The scan runs without the library lock and can add or destroy folders. The next pass
    // therefore walks the list again from dirs_first instead of keeping a position.
    library_scan_directory(due);
  }
}

void library_scan_directory(dir_change_notification* dir) {
  bool deleted;
  {
    std::lock_guard guard(library_mutex);
    deleted = dir->deleted;
  }
  if (!deleted) {
    // A folder that can no longer be opened is treated as deleted.
    DIR* listing = opendir(dir->path);
    if (listing) {
      scan_listing(dir, listing);
      closedir(listing);
      scan_prune(dir);
      unsigned recordings_held = 0;
      for (library_entry* e = dir->entries; e; e = e->dir_next) recordings_held++;
      log_message(log_category::recorded, "directory %s with %u subdirs and %u recordings", dir->path,
                  static_cast<unsigned>(hash_count(&dir->subdirs)), recordings_held);
      return;
    }
    log_message(log_category::recorded, "detected delete of '%s'", dir->path);
  }
  scan_deleted(dir);
}

// ---- roots ----------------------------------------------------------------------------------

dir_change_notification* library_root_find(const char* path) { return hash_find(&roots, key_of_text(path)); }

bool library_root_add(dir_change_notification* root) { return hash_insert(&roots, root, key_of_text(root->path)); }

void library_clear() {
  // Roots are destroyed outside the world lock; the entries, counts and series are then freed
  // under it.
  hash_clear(&roots, [](dir_change_notification* root) { dir_change_notification_destroy(root); });
  under_world([] {
    hash_clear(&recordings, [](library_entry* entry) { library_entry_free(entry); });
    hash_clear(&programmes, [](programme_count* count) { tracked_free(count); });
    list_clear(&series_list, [](library_series* series) {
      tracked_free(const_cast<char*>(series->series_id));
      tracked_free(series);
    });
  });
  std::lock_guard guard(library_mutex);
  scan_pending.store(false);
}
