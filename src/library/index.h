// The library: the in-memory index of the recordings on disk, rebuilt from their
// own headers by the library scan thread and grouped into series sorted by title.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/dict.h"

struct dir_change_notification;  // library/dir_watch.h
struct recording_type;           // library/recording_file.h
struct library_series;

// One recording (tracked, package 254, type 10). The first two fields are the
// chain and key of the recordings table.
struct library_entry {
  library_entry* next;          // chain of the recordings table
  uint64_t key;                 // the file ID: key_of_text of the path
  library_entry* episode_next;  // the series' episode list, newest first
  int64_t start_time;           // its sort key: StartTime, 0 when absent or not positive
  library_entry* dir_next;      // recordings of the folder that holds the file
  library_series* series;
  dict metadata;                // as read from the header, normalised
  char* path;                   // full path (package 254, type 11)
  uint64_t programme_key;       // key_of_text of ProgramID
  const recording_type* type;
  bool success;                 // RecordSuccess > 0
  bool seen;                    // used by the folder scan
  bool deleted;                 // handed to the file deleter; no longer listed
};

// One series (package 254, type 19), never removed once created. The three
// texts share one block (package 254, type 20).
struct library_series {
  library_series* next;   // series list, sorted by title
  const char* series_id;
  const char* title;
  const char* category;   // nullptr when the first recording had none
  library_entry* episodes;
};

// The file ID of an entry, shown to clients as "%016llx".
inline uint64_t library_entry_file_id(const library_entry* entry) { return entry->key; }

// A change in a folder is scanned this long after the last change.
constexpr uint64_t library_change_delay_ms = 1000;
// Scan time of a folder that has no scan scheduled.
constexpr uint64_t library_scan_none = ~uint64_t(0);

// ---- start-up ------------------------------------------------------------------

// Create the three tables, the library lock's event, and read the image service
// settings (ImageURL, ImageDomain). False when out of memory. Once.
[[nodiscard]] bool library_init();
// Start the library scan thread. False when it could not be started.
bool library_start();

// ---- lookups: world lock held ------------------------------------------------------

// The entry of a file ID (deleted entries too, until the scan drops them), or nullptr.
library_entry* library_find(uint64_t file_id);
// The entry of the file at `path` (its file ID is the key of the path), or nullptr.
library_entry* library_find_path(const char* path);
// Parse a file ID as clients send it: exactly 16 hex digits, either case. False otherwise.
bool library_file_id_parse(const char* text, uint64_t* file_id);
// True when an indexed recording that is not being deleted has this programme key
// (the "recorded before" test of the scheduler).
bool library_has_programme(uint64_t programme_key);
// The same test by the ProgramID text.
bool library_has_program_id(const char* program_id);
// Indexed recordings, deleted ones included.
size_t library_count();
// Series in list order; empty series are kept (callers skip them).
library_series* library_series_first();
library_series* library_series_at(size_t n);
// First series with this SeriesID, or nullptr.
library_series* library_series_find(const char* series_id);
// Episodes of a series, newest StartTime first; entries being deleted are not listed.
library_entry* series_episode_at(const library_series* series, size_t n);
library_entry* series_episode_next(const library_series* series, const library_entry* entry);

// ---- changes --------------------------------------------------------------------------

// A new entry from the header of the file at `path`, not added to the index;
// nullptr when the file cannot be opened read-write, its header does not read,
// it is a live TV buffer, or it lacks SeriesID, ProgramID or Title ("missing
// metadata %s" is logged). The metadata is normalised; when that changed it,
// "metadata update %s" is logged and the file's header rewritten once (taking
// the world lock for it). Runs without the world lock, on any thread.
library_entry* library_read_entry(const char* path);
// Free an entry that is not (or no longer) in the index. nullptr is ignored.
void library_entry_free(library_entry* entry);
// Add an entry: into its series (created when new), the programme counts and
// the recordings table, and noted as recorded. False when SeriesID or Title is
// missing, memory is short, or its file ID is indexed already; the caller then
// still owns it. World lock held.
bool library_add(library_entry* entry);
// Take an entry out of the index; the caller frees it. World lock held.
void library_remove(library_entry* entry);
// Mark an entry deleted: it leaves its series' episode list and the programme
// counts at once and stays findable by file ID until the scan misses its file.
// False when it is deleted already. World lock held.
bool library_hide(library_entry* entry);

// ---- metadata normalisation -------------------------------------------------------------

// What normalising one header's metadata did and asks for.
struct library_normalise_result {
  bool failed;              // a value could not be stored (out of memory)
  bool modified;            // the file's header must be rewritten once
  bool drop_channel_image;  // drop from memory only, never from the file
  bool drop_image;
  bool drop_poster;
};
// Default Category from DisplayGroupID (and drop both DisplayGroup members),
// and fix the image URLs against the image service at `image_base` (scheme,
// host and '/') in `image_domain`. The deferred drops are only reported. Pure.
library_normalise_result library_normalise_metadata(dict* metadata, const char* image_base,
                                                    const char* image_domain);

// ---- the scan schedule (library lock inside; any thread) ------------------------------------

// True while a watched folder has a scan scheduled (the scheduler waits for the
// first complete scan).
bool library_scan_pending();
// Append a new folder to the watched folders, scheduled for now.
void library_schedule_add(dir_change_notification* dir);
// Take a folder out of the watched folders.
void library_schedule_remove(dir_change_notification* dir);
// Schedule a folder's scan `delay_ms` from now, moving any earlier schedule on.
void library_schedule_scan(dir_change_notification* dir, uint64_t delay_ms);
// Mark a folder deleted and schedule it for now.
void library_schedule_gone(dir_change_notification* dir);
// Scan every folder that is due, in creation order, one after the other.
// Returns the uptime of the next scheduled scan (library_scan_none when none).
// This is the scan thread's turn; tests call it too. Without the world lock.
uint64_t library_scan_run_due();
// Scan one folder now (see library_scan_run_due). Scan thread, no world lock.
void library_scan_directory(dir_change_notification* dir);

// ---- record path roots (world lock held) -------------------------------------------------

// The root folder of a record path, or nullptr.
dir_change_notification* library_root_find(const char* path);
// Register a root (keyed by its path). False when that path is a root already.
bool library_root_add(dir_change_notification* root);

// Forget everything: destroy every root with its folders, free the remaining
// entries, the series and the programme counts. For tests; the daemon never
// empties its library. Without the world lock, while no scan runs.
void library_clear();
