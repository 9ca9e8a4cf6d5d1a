// File deleter: removes recording files on request on a thread of its own,
// retrying those that cannot be removed yet, and deletes recordings for clients.
#pragma once
#include <cstddef>
#include <cstdint>

// A file that could not be deleted is tried again this long after.
constexpr uint64_t file_deleter_retry_ms = 30000;

// Create the queue's event. False when out of memory. Start-up, once.
[[nodiscard]] bool file_deleter_init();
// Start the deleter thread. False when it could not be started.
[[nodiscard]] bool file_deleter_start();

// Queue `path` for deletion; with `remove_folder`, its folder is removed too
// once the file is gone and nothing else is left in it. False when out of
// memory. Any thread; takes only the queue's lock.
bool file_delete_queue(const char* path, bool remove_folder);

// Try every queued file once, in order: a file that is gone (or already was)
// leaves the queue, the others stay. Returns the number still queued. The
// deleter thread's turn; tests call it too. Without the world lock.
size_t file_deleter_run();
// Files queued and not yet deleted; attempts made since start-up. Any thread.
size_t file_deleter_pending();
uint64_t file_deleter_attempts();
// Change the retry interval (tests); 0 restores file_deleter_retry_ms.
void file_deleter_set_retry_ms(uint64_t milliseconds);

// Delete the recording with this file ID for a client: its file is queued
// (folder removal included), the entry is hidden from its series at once and
// the programme is noted as deleted, to be recorded again when `rerecord`.
// False when there is no such recording, it is being deleted already, or
// memory is short. World lock held.
bool recording_delete(uint64_t file_id, bool rerecord);
