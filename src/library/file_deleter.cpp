/*
 * Deletes recording files on a thread of its own, through a mutex-guarded FIFO of requests.
 * file_delete_queue appends a request and signals the event; the thread then runs
 * file_deleter_run, which tries each request once and keeps the failures in their old order. While
 * anything is left, the thread wakes again every retry_ms; otherwise it wakes only on the next
 * signal. recording_delete is the client path: it queues the file, then hides the entry and notes
 * the programme.
 */
#include "library/file_deleter.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/dict.h"
#include "core/dispatcher.h"
#include "core/file.h"
#include "core/memory.h"
#include "library/library.h"
#include "library/recorded_notes.h"

namespace {

constexpr uint8_t request_type = 21;
constexpr uint8_t request_path_type = 29;

// One file to delete (package 254, type 21).
struct delete_request {
  delete_request* next;
  char* path;  // package 254, type 29
  bool remove_folder;
};

std::mutex queue_mutex;
delete_request* queue_first = nullptr;
// Points at the last request's next field, or at queue_first when the queue is empty, so an append
// needs no walk.
delete_request** queue_tail = &queue_first;
// Counts every request not yet deleted, including those file_deleter_run has taken out of the list
// for the moment.
size_t queued = 0;
event* deleter_event = nullptr;
std::atomic<uint64_t> attempts{0};
std::atomic<uint64_t> retry_ms{file_deleter_retry_ms};

// Delete the file and, when asked, its folder if that is empty now. Without any lock.
bool delete_file(const delete_request* request) {
  attempts.fetch_add(1, std::memory_order_relaxed);
  if (!file_delete(request->path, true)) return false;
  if (request->remove_folder) {
    // A path whose only slash is the leading one has no folder to remove. The path is cut at the
    // slash and then restored, so a kept request still holds its full path.
    if (char* slash = strrchr(request->path, '/'); slash && slash != request->path) {
      *slash = 0;
      directory_remove(request->path);  // fails while other files are left: that is fine
      *slash = '/';
    }
  }
  return true;
}

void request_free(delete_request* request) {
  tracked_free(request->path);
  tracked_free(request);
}

void deleter_thread(void*) {
  for (;;) {
    size_t left = file_deleter_run();
    // With requests left, it tries again after retry_ms; otherwise it sleeps until
    // file_delete_queue or file_deleter_set_retry_ms signals.
    event_wait_timeout(deleter_event, left ? static_cast<uint32_t>(retry_ms.load()) : event_wait_forever_ms);
  }
}

} // namespace

bool file_deleter_init() {
  if (!deleter_event) deleter_event = event_create();
  return deleter_event != nullptr;
}

bool file_deleter_start() { return deleter_event && thread_start(deleter_thread, nullptr); }

bool file_delete_queue(const char* path, bool remove_folder) {
  auto* request = tracked_new<delete_request>(pkg::dvr, request_type);
  if (!request) return false;
  request->path = tracked_strdup(path, pkg::dvr, request_path_type);
  if (!request->path) {
    tracked_free(request);
    return false;
  }
  request->remove_folder = remove_folder;
  {
    std::lock_guard guard(queue_mutex);
    *queue_tail = request;
    queue_tail = &request->next;
    queued++;
  }
  // Before file_deleter_init there is no event, and the request waits for the next run.
  if (deleter_event) event_set(deleter_event);
  return true;
}

size_t file_deleter_run() {
  // Take the whole queue; requests queued meanwhile wait behind those kept.
  delete_request* taken;
  {
    std::lock_guard guard(queue_mutex);
    taken = queue_first;
    queue_first = nullptr;
    queue_tail = &queue_first;
  }
  // Requests that failed, collected in their old order.
  delete_request* kept = nullptr;
  delete_request** kept_tail = &kept;
  size_t done = 0;
  while (delete_request* request = taken) {
    taken = request->next;
    request->next = nullptr;
    if (delete_file(request)) {
      request_free(request);
      done++;
    } else {
      *kept_tail = request;
      kept_tail = &request->next;
    }
  }
  // Kept requests go back in front of those queued during the run. For example, three are taken,
  // one fails, and two are queued meanwhile: the order becomes kept, new, new, and queued drops
  // from 5 to 3.
  std::lock_guard guard(queue_mutex);
  if (kept) {
    *kept_tail = queue_first;
    // When nothing was queued meanwhile, the tail must move to the last kept request.
    if (!queue_first) queue_tail = kept_tail;
    queue_first = kept;
  }
  // Only the deleted requests are subtracted, because queued already counts the ones added during
  // the run.
  queued -= done;
  return queued;
}

size_t file_deleter_pending() {
  std::lock_guard guard(queue_mutex);
  return queued;
}

uint64_t file_deleter_attempts() { return attempts.load(std::memory_order_relaxed); }

void file_deleter_set_retry_ms(uint64_t milliseconds) {
  retry_ms.store(milliseconds ? milliseconds : file_deleter_retry_ms);
  // Wakes the thread so that its current wait uses the new interval.
  if (deleter_event) event_set(deleter_event);
}

bool recording_delete(uint64_t file_id, bool rerecord) {
  library_entry* entry = library_find(file_id);
  if (!entry || entry->deleted) return false;
  // The folder goes with its last recording, but a record path itself stays.
  bool remove_folder = true;
  // For "/rec/Show/a.mpg" the folder is "/rec/Show/", and it is removed only when it is not a
  // registered root. A path that is too long, or has no slash, leaves remove_folder true.
  if (const char* slash = strrchr(entry->path, '/')) {
    char folder[4096];
    size_t length = static_cast<size_t>(slash - entry->path) + 1;
    if (length < sizeof folder) {
      memcpy(folder, entry->path, length);
      folder[length] = 0;
      remove_folder = library_root_find(folder) == nullptr;
    }
  }
  // The file is queued before the entry is hidden, so a failure here leaves the entry listed.
  if (!file_delete_queue(entry->path, remove_folder)) return false;
  library_hide(entry);
  recorded_notes_note(entry->programme_key, dict_get_string(&entry->metadata, "ProgramID", nullptr),
                      rerecord ? recorded_kind::deleted_rerecord : recorded_kind::deleted_keep);
  return true;
}
