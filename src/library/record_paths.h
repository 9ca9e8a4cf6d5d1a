// Record paths: every configured record path becomes a watched root of the
// library once it is there, and recordings of an old path move into the active one.
#pragma once
#include <cstddef>
#include <cstdint>

// While a record path is missing it is looked for again this often.
constexpr uint64_t record_path_retry_delay_ms = 5000;

// Start the library scan thread, set up every RecordPath element and the
// RecordPathMigrate path, and start the migration. `deadline` (clock_ms) is
// when waiting for a missing path ends. Blocks while paths are missing; a
// caller holding the world lock gives it up meanwhile, so the scan thread can
// index each root as soon as it is added. Once, at start-up.
void record_paths_start(uint64_t deadline);

// Set up one record path (ending in '/'): wait for it until `deadline`, log its
// file system, clear its "Live TV/" folder of recording files and watch it as a
// library root. True when it is (or already was) a root. Logs its failures
// ("Recorded"). `is_active` tells the active path (element 0 of RecordPath);
// every path is set up the same way. Without the world lock.
bool record_path_add(const char* path, bool is_active, uint64_t deadline);

// Delete the recording files in "<path>Live TV/" (other files and the folder
// stay). Returns how many were deleted.
size_t record_path_clear_live(const char* path);

// True when migrating `from` into `to` must not happen because one path lies
// inside the other (or they are equal): the walk would delete what it moves.
bool record_path_overlaps(const char* from, const char* to);

// Move the recordings below `path` into the active record path, delete every
// other file there and remove the emptied folders, `path` itself included.
// Runs on the calling thread without the world lock.
void record_path_migrate(const char* path);
// Run record_path_migrate on a thread of its own with a copy of `path`. False
// when memory or the thread could not be had.
bool record_path_migrate_start(const char* path);

// Move one recording to `to` without ever replacing a file there: a rename,
// or across file systems a copy into "<to>.part" that is synced, renamed to
// `to` and only then followed by the removal of `from`. An interrupted copy
// leaves no partial file under the name `to`. True when moved.
bool record_path_move(const char* from, const char* to);
