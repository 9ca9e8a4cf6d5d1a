// Watched folders of the library: every folder below a record path has its own
// kernel watch, its recordings and its subfolders; a change schedules its re-scan.
#pragma once
#include <cstdint>

#include "core/fswatch.h"
#include "core/hash.h"

struct library_entry;

// One watched folder (tracked, package 254, type 16). The first two fields are
// the chain and key of the parent's subfolder table (for a record path root:
// of the roots table).
struct dir_change_notification {
  dir_change_notification* next;
  uint64_t key;                       // key_of_text of the path
  library_entry* entries;             // recordings directly in this folder (dir_next)
  hash_table<dir_change_notification> subdirs;  // 128 buckets, made on first use
  dir_change_notification* parent;    // nullptr for a record path root
  fswatch* watch;
  // The library's list of watched folders in creation order (library lock).
  dir_change_notification* list_next;
  dir_change_notification* list_previous;
  uint64_t scan_time;                 // clock_ms of the next scan, or library_scan_none (library lock)
  bool deleted;                       // the folder is gone (library lock)
  bool seen;                          // used by the parent's scan
  char* path;                         // ends in '/' (package 254, type 17)
};

// Buckets of a folder's subfolder table.
constexpr size_t dir_subfolder_buckets = 128;

// Watch the folder at `path` (ending in '/') below `parent` (nullptr for a
// root) and schedule its first scan for now. nullptr when the path cannot be
// copied or watched; then "failed to create dir_change_notification for '%s'
// (%d)" is logged with the system error. With or without the world lock.
dir_change_notification* dir_change_notification_create(const char* path, dir_change_notification* parent);
// Remove a folder's watch, take its recordings out of the index and free them,
// then do the same for every folder below it and free it all. The caller has
// taken it out of its parent's table. Scan thread (or a test), without the
// world lock or with it.
void dir_change_notification_destroy(dir_change_notification* dir);
