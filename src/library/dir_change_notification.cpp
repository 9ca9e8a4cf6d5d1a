#include "library/dir_change_notification.h"

#include <cerrno>

#include "core/dispatcher.h"
#include "core/file.h"
#include "core/key.h"
#include "core/log.h"
#include "core/memory.h"
#include "library/library.h"

namespace {

constexpr uint8_t dir_type = 16;
constexpr uint8_t dir_path_type = 17;

// An entry of the folder was created, deleted or renamed: scan it a second
// after the last such change, so a burst of changes gives one scan.
void on_change(void* argument) {
  library_schedule_scan(static_cast<dir_change_notification*>(argument), library_change_delay_ms);
}

// The folder itself was deleted, moved away or unmounted; its kernel watch is gone.
void on_gone(void* argument) {
  auto* dir = static_cast<dir_change_notification*>(argument);
  if (path_is_directory(dir->path)) log_message(log_category::recorded, "dir_change_notification error for '%s'", dir->path);
  else log_message(log_category::recorded, "detected delete of '%s'", dir->path);
  library_schedule_gone(dir);
}

struct watch_call {
  dir_change_notification* dir;
  fswatch* watch;
  int error;
};

void watch_add(void* argument) {
  auto* call = static_cast<watch_call*>(argument);
  // The functions run under the world lock, so once the watch is removed
  // (under the same lock) none of them can still be running with the folder.
  errno = 0;
  call->watch = fswatch_add(call->dir->path, on_change, on_gone, call->dir, true);
  call->error = errno;
}

void watch_remove(void* argument) {
  auto* dir = static_cast<dir_change_notification*>(argument);
  fswatch_remove(dir->watch);
  dir->watch = nullptr;
  // The recordings of the folder leave the index together.
  for (library_entry* entry = dir->entries; entry; entry = entry->dir_next) library_remove(entry);
}

} // namespace

dir_change_notification* dir_change_notification_create(const char* path, dir_change_notification* parent) {
  auto* dir = tracked_new<dir_change_notification>(pkg::dvr, dir_type);
  char* copy = dir ? tracked_strdup(path, pkg::dvr, dir_path_type) : nullptr;
  if (!copy) {
    tracked_free(dir);
    log_message(log_category::recorded, "failed to create dir_change_notification for '%s' (%d)", path, ENOMEM);
    return nullptr;
  }
  dir->path = copy;
  dir->key = key_of_text(path);
  dir->parent = parent;
  dir->scan_time = library_scan_none;
  watch_call call{dir, nullptr, 0};
  world_run(watch_add, &call);
  if (!call.watch) {
    log_message(log_category::recorded, "failed to create dir_change_notification for '%s' (%d)", path, call.error);
    tracked_free(copy);
    tracked_free(dir);
    return nullptr;
  }
  dir->watch = call.watch;
  library_schedule_add(dir);
  return dir;
}

void dir_change_notification_destroy(dir_change_notification* dir) {
  library_schedule_remove(dir);
  world_run(watch_remove, dir);
  while (library_entry* entry = dir->entries) {
    dir->entries = entry->dir_next;
    library_entry_free(entry);
  }
  hash_clear(&dir->subdirs, [](dir_change_notification* sub) { dir_change_notification_destroy(sub); });
  hash_free(&dir->subdirs);
  tracked_free(dir->path);
  tracked_free(dir);
}
