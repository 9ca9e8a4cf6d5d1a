/*
 * Turns each configured record path into a watched library root and moves recordings out of an old
 * path. record_paths_start reads each RecordPath element and the RecordPathMigrate path from the
 * config and hands each one to record_path_add. That function polls until the folder exists,
 * clears its Live TV recordings and registers a change-watching root through world_run. When the
 * migrate path does not overlap the active path, it is walked on a thread of its own. Recording
 * files there are moved with record_path_move into the folder their metadata names, other files
 * are deleted and emptied folders are removed.
 */
#include "library/record_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/dispatcher.h"
#include "core/file.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "library/dir_change_notification.h"
#include "library/library.h"
#include "library/recording_file.h"
#include "library/recording_name.h"

namespace {

// Type tags for tracked allocations of the dvr package: the copy of the migrate path and the copy
// buffer. Copies are made in pieces of 1 MiB.
constexpr uint8_t migrate_path_type = 17;
constexpr uint8_t copy_piece_type = 30;
constexpr size_t copy_piece = 1 << 20;
// Paths met while walking a tree; deeper ones are left alone.
constexpr size_t walk_path_size = 4096;

// Any lstat failure other than ENOENT also counts as existing, so a move is refused when the
// target cannot be checked rather than risk replacing it.
bool path_exists(const char* path) {
  struct stat s;
  return lstat(path, &s) == 0 || errno != ENOENT;
}

// Copy `from` into a new file `to`, synced to disk. On failure `to` is removed.
bool copy_file(const char* from, const char* to) {
  open_file* in = file_open_read(from);
  if (!in) return false;
  file_delete(to, true);
  open_file* out = file_open_write(to);
  auto* piece = static_cast<uint8_t*>(tracked_alloc_raw(copy_piece, pkg::dvr, copy_piece_type));
  struct stat source;
  // Copying starts only when the target opened, the buffer was had and the source size is known;
  // that size is what the copied total is checked against below.
  bool ok = out && piece && fstat(in->descriptor, &source) == 0;
  uint64_t copied = 0;
  while (ok) {
    size_t got = file_read(in, piece, copy_piece);
    if (got && !file_write(out, piece, got)) ok = false;
    copied += got;
    // A read shorter than a piece ends the loop: a 2.5 MiB file gives reads of 1 MiB, 1 MiB and
    // 0.5 MiB.
    if (got < copy_piece) break;
  }
  // A short read that was an error, not the end, must not pass for a whole copy.
  if (ok && copied != static_cast<uint64_t>(source.st_size)) ok = false;
  // EINVAL and EROFS from fsync mean the target cannot be synced at all, so they do not fail the
  // copy.
  if (ok && fsync(out->descriptor) != 0 && errno != EINVAL && errno != EROFS) ok = false;
  tracked_free(piece);
  file_close(in);
  if (out) {
    file_close(out);
    if (!ok) file_delete(to, true);
  }
  return ok;
}

void migrate_file(const char* path, const char* name) {
  // Only names with a recording extension have their metadata read; a null entry also covers a
  // header that could not be read.
  library_entry* entry = recording_type_find(name) ? library_read_entry(path) : nullptr;
  if (!entry) {
    // not a recording the library could ever list
    file_delete(path, true);
    return;
  }
  char folder[recording_path_size];
  char to[recording_path_size];
  // The destination folder comes from the recording's own metadata; when it or the joined path
  // cannot be built, the file stays where it is.
  if (recording_folder_path(folder, folder + sizeof folder, &entry->metadata, true) &&
      text_format(to, to + sizeof to, "%s%s", folder, name)) {
    log_message(log_category::recorded, "moving %s to %s", path, to);
    if (!record_path_move(path, to)) log_message(log_category::recorded, "failed to move %s to %s", path, to);
  }
  library_entry_free(entry);
}

void migrate_folder(const char* folder) {
  DIR* listing = opendir(folder);
  if (!listing) return;
  char path[walk_path_size];
  while (dirent* item = readdir(listing)) {
    const char* name = item->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // Names too long for the walk buffer are skipped, so their folder is never emptied and is
    // kept.
    if (!text_format(path, path + sizeof path, "%s%s", folder, name)) continue;
    directory_entry_kind kind = directory_entry_type(item, path);
    if (kind == directory_entry_kind::file) {
      migrate_file(path, name);
    } else if (kind == directory_entry_kind::directory) {
      // Subfolders get a trailing slash so their names join directly; reusing `path` works because
      // the recursive call finishes before the next item is read.
      if (text_format(path, path + sizeof path, "%s%s/", folder, name)) migrate_folder(path);
    } else {
      // a FIFO, socket, device or link: neither opened nor moved, so its folder stays
      log_message(log_category::recorded, "refusing %s: not a regular file", path);
    }
  }
  closedir(listing);
  directory_remove(folder);  // only when it has become empty
}

// Owns the copy made by record_path_migrate_start and frees it when the walk ends.
void migrate_thread(void* argument) {
  auto* path = static_cast<char*>(argument);
  record_path_migrate(path);
  tracked_free(path);
}

// Carries the input and results through world_run, whose callbacks are captureless lambdas that
// only receive this pointer.
struct root_call {
  const char* path;
  dir_change_notification* root;
  bool known;
  bool added;
};

} // namespace

size_t record_path_clear_live(const char* path) {
  char folder[walk_path_size];
  if (!text_format(folder, folder + sizeof folder, "%sLive TV/", path)) return 0;
  DIR* listing = opendir(folder);
  if (!listing) return 0;
  size_t deleted = 0;
  char file[walk_path_size];
  while (dirent* item = readdir(listing)) {
    // Only names a recording type knows, and only regular files, are deleted; names too long for
    // the buffer are skipped.
    if (!recording_type_find(item->d_name)) continue;
    if (!text_format(file, file + sizeof file, "%s%s", folder, item->d_name)) continue;
    if (directory_entry_type(item, file) != directory_entry_kind::file) continue;
    if (file_delete(file, true)) deleted++;
  }
  closedir(listing);
  return deleted;
}

bool record_path_add(const char* path, bool is_active, uint64_t deadline) {
  // Polls every record_path_retry_delay_ms until the folder exists; the deadline is checked before
  // each wait, so a deadline already past still allows one check.
  while (!path_is_directory(path)) {
    if (clock_ms() >= deadline) {
      log_event(log_category::recorded, "RecordPath '%s' not found or not ready", path);
      return false;
    }
    log_event(log_category::recorded, "RecordPath '%s' not found or not ready, will retry...", path);
    sleep_ms(record_path_retry_delay_ms);
  }
  char type_name[32];
  if (!fs_type_name(path, type_name, sizeof type_name)) {
    log_event(log_category::recorded, "error determining filesystem behind RecordPath '%s'", path);
    return false;
  }
  log_event(log_category::recorded, "RecordPath '%s' (%s)", path, static_cast<const char*>(type_name));

  root_call call{path, nullptr, false, false};
  world_run([](void* argument) {
    auto* c = static_cast<root_call*>(argument);
    c->known = library_root_find(c->path) != nullptr;
  }, &call);
  // A path that is already a root is finished here, and its Live TV folder is not cleared again.
  if (call.known) return true;

  // Live TV buffers never outlive the run that made them.
  record_path_clear_live(path);

  world_run([](void* argument) {
    auto* c = static_cast<root_call*>(argument);
    // The lookup is repeated because the world lock is not held between the two calls, so another
    // caller may have added the root meanwhile.
    if (library_root_find(c->path)) {
      c->added = true;
      return;
    }
    c->root = dir_change_notification_create(c->path, nullptr);
    c->added = c->root && library_root_add(c->root);
  }, &call);
  return call.added;
}

bool record_path_overlaps(const char* from, const char* to) {
  // Only the shorter length is compared: "/rec/old/" against "/rec/old/new/" matches in 9 bytes,
  // so one lies inside the other; equal paths match too.
  size_t from_length = strlen(from), to_length = strlen(to);
  size_t shorter = from_length < to_length ? from_length : to_length;
  return strncmp(from, to, shorter) == 0;
}

void record_path_migrate(const char* path) { migrate_folder(path); }

bool record_path_migrate_start(const char* path) {
  // The copy outlives the caller's buffer; migrate_thread frees it, or it is freed here when the
  // thread cannot start.
  char* copy = tracked_strdup(path, pkg::dvr, migrate_path_type);
  if (!copy) return false;
  if (thread_start(migrate_thread, copy)) return true;
  tracked_free(copy);
  return false;
}

bool record_path_move(const char* from, const char* to) {
  // rename replaces an existing target, so the target is checked first.
  if (path_exists(to)) return false;
  if (rename(from, to) == 0) return true;
  // Only a cross-file-system rename falls back to copying; any other failure leaves both files as
  // they were.
  if (errno != EXDEV) return false;
  char part[walk_path_size];
  if (!text_format(part, part + sizeof part, "%s.part", to)) return false;
  if (!copy_file(from, part)) return false;
  // Only a complete, synced copy ever carries the recording's name.
  if (path_exists(to) || rename(part, to) != 0) {
    file_delete(part, true);
    return false;
  }
  if (!file_delete(from, false)) {
    // two copies would both be listed; keep the original where it was
    file_delete(to, true);
    return false;
  }
  return true;
}

void record_paths_start(uint64_t deadline) {
  // Waiting for paths must not keep the scan thread (or anyone) from the world lock.
  bool held = world_lock_held();
  if (held) world_lock_release();

  // The library is started before any root is added.
  library_start();
  char path[record_path_size];
  // At most 256 RecordPath elements are read, stopping at the first one the config lacks; empty
  // ones are skipped, and element 0 is passed as the active path.
  for (unsigned n = 0; n < 256 && config_get_record_path(n, path, sizeof path); n++) {
    if (path[0]) record_path_add(path, n == 0, deadline);
  }
  config_get_record_path_migrate(path, sizeof path);
  if (path[0]) {
    record_path_add(path, false, deadline);
    // Migration needs the migrate folder to exist and an active path in identity.record_path; an
    // overlapping pair is only logged.
    if (path_is_directory(path) && identity.record_path[0]) {
      if (record_path_overlaps(path, identity.record_path))
        log_event(log_category::recorded, "RecordPathMigrate '%s' overlaps RecordPath, not migrating", path);
      else
        record_path_migrate_start(path);
    }
  }

  // The world lock is taken back only when the caller held it on entry.
  if (held) world_lock_acquire();
}
