/*
 * Moves file writes off the producer's thread onto one writer thread. wasync_write detaches a
 * buffer's content into an item at the file's logical position, joining it onto the file's newest
 * still-queued item when the bytes follow on and size limits allow; the writer thread pops items
 * in request order, seeks when needed, writes the chain, then frees the item and drops its file
 * reference. The opener and each queued item hold a reference, and the last one dropped closes the
 * descriptor. A refused lagging write, an item that waited past the lag limit, a failed seek or a
 * short write marks the file failed, and later writes to it are refused. wasync_start needs the
 * wake event that wasync_init creates.
 */
#include "core/wasync.h"

#include <atomic>
#include <mutex>
#include <new>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/file.h"
#include "core/log.h"
#include "core/list.h"
#include "core/memory.h"

struct wasync_item;

struct wasync_file {
  open_file* descriptor;
  int32_t references;        // the opener's and one per queued item; reference mutex
  bool closed;               // producer side
  std::atomic<bool> failed;  // set by the writer, read by both sides without a lock
  uint64_t size;             // producer side: the largest logical position reached
  uint64_t position;         // producer side: where the next write lands
  uint64_t disk_position;    // writer thread: the descriptor's file pointer
  wasync_item* last_item;    // queue mutex: its newest item while still queued
};

// One contiguous run of bytes for one file: length is the sum of the chain's bytes, and queued_at
// is set only when the item is first queued, so joined bytes count their lag from the item's
// oldest write.
struct wasync_item {
  wasync_item* next;
  wasync_file* file;
  uint64_t offset;
  buffer_chain chain;
  uint64_t length;
  uint64_t queued_at;
};

namespace {

constexpr uint8_t file_type = 94;
constexpr uint8_t item_type = 95;
constexpr uint64_t never = ~uint64_t(0);

// Queue mutex: the queue, its counters and peaks, the lag deadline and every
// file's last item. Leaf lock: nothing is logged and no system call is made
// while it is held.
std::mutex queue_mutex;
list_queue<wasync_item> queue;  // in the order the writes were asked for
// Set to the popped item's queued_at plus the lag limit while the writer works, and to never once
// the queue is empty; wasync_write refuses writes at or past it.
uint64_t lag_deadline = never;
uint64_t queued_bytes = 0, peak_bytes = 0;
uint32_t queued_buffers = 0, peak_buffers = 0;
uint32_t queued_items = 0, peak_items = 0;
event* wake = nullptr;

std::mutex reference_mutex;

std::mutex statistics_mutex;
uint64_t written_bytes = 0, write_ms = 0, worst_ms = 0;

// Null means clock_ms; wasync_set_clock can replace it.
std::atomic<uint64_t (*)()> lag_clock{nullptr};

uint64_t now() {
  auto clock = lag_clock.load(std::memory_order_relaxed);
  return clock ? clock() : clock_ms();
}

void reference_take(wasync_file* file) {
  std::lock_guard guard(reference_mutex);
  file->references++;
}

// Drop one reference; the last one closes the descriptor and frees the file.
void reference_drop(wasync_file* file) {
  int32_t left;
  {
    std::lock_guard guard(reference_mutex);
    left = --file->references;
  }
  // The descriptor is closed and the file freed outside the mutex; only the count needs the lock.
  if (left > 0) return;
  file_close(file->descriptor);
  file->~wasync_file();
  tracked_free(file);
}

wasync_file* file_from(open_file* descriptor) {
  if (!descriptor) return nullptr;
  void* block = tracked_alloc(sizeof(wasync_file), pkg::infra, file_type);
  if (!block) {
    file_close(descriptor);
    return nullptr;
  }
  // Value-initialised, so closed and failed start false and last_item null.
  auto* file = new (block) wasync_file{};
  file->descriptor = descriptor;
  file->references = 1;
  // A file whose end cannot be found (a pipe) counts as empty.
  file_seek_end(descriptor);
  file->size = file_tell(descriptor, 0);
  file->disk_position = file->size;
  file->position = 0;
  return file;
}

// Queue mutex held.
void raise_peaks() {
  if (queued_bytes > peak_bytes) peak_bytes = queued_bytes;
  if (queued_buffers > peak_buffers) peak_buffers = queued_buffers;
  if (queued_items > peak_items) peak_items = queued_items;
}

// Write one item's chain at its offset. Writer thread, no lock held.
void write_item(wasync_item* item) {
  wasync_file* file = item->file;
  if (file->failed.load()) return;
  // Consecutive items of one file usually follow on, so the seek happens only when an item does
  // not start where the last write ended.
  if (item->offset != file->disk_position) {
    if (!file_seek(file->descriptor, item->offset)) {
      log_message(log_category::filesystem, "wasync seek failed %llu->%llu", file->disk_position, item->offset);
      file->failed.store(true);
      return;
    }
    file->disk_position = item->offset;
  }
  uint64_t started = clock_ms();
  uint64_t written = file_write_chain(file->descriptor, &item->chain);
  uint64_t took = clock_ms() - started;
  {
    std::lock_guard guard(statistics_mutex);
    written_bytes += written;
    write_ms += took;
    if (took > worst_ms) worst_ms = took;
  }
  // After a short write the failed flag makes write_item skip every later item of this file.
  if (written < item->length) {
    log_message(log_category::filesystem, "wasync write failed (%u of %u at %llu)", static_cast<uint32_t>(written),
                static_cast<uint32_t>(item->length), file->disk_position);
    file->failed.store(true);
    return;
  }
  file->disk_position += item->length;
}

void writer_thread(void*) {
  for (;;) {
    wasync_item* item;
    {
      std::unique_lock guard(queue_mutex);
      item = list_queue_pop(&queue);
      if (!item) {
        lag_deadline = never;
        guard.unlock();
        event_wait(wake);
        continue;
      }
      // Cleared so a later write cannot join an item the writer already holds.
      if (item->file->last_item == item) item->file->last_item = nullptr;
      queued_items--;
      queued_buffers -= item->chain.count;
      queued_bytes -= item->length;
      lag_deadline = item->queued_at + wasync_lag_limit_ms;
    }
    wasync_file* file = item->file;
    // An item that waited past the limit is marked failed; write_item then skips it.
    if (!file->failed.load() && now() >= item->queued_at + wasync_lag_limit_ms) {
      // This item waited too long: its file has lost data either way.
      log_message(log_category::filesystem, "wasync excessive lag");
      file->failed.store(true);
    }
    write_item(item);
    // The item's reference is dropped only after its chain is freed; the drop may close the
    // descriptor and free the file.
    buffer_chain_free(&item->chain);
    reference_drop(file);
    tracked_free(item);
  }
}

} // namespace

bool wasync_init() {
  std::lock_guard guard(queue_mutex);
  lag_deadline = never;
  if (!wake) wake = event_create();
  return wake != nullptr;
}

bool wasync_start() { return wake && thread_start(writer_thread, nullptr); }

wasync_file* wasync_create(const char* path) { return file_from(file_open_write(path)); }

wasync_file* wasync_open_existing(const char* path) { return file_from(file_open_update(path)); }

wasync_file* wasync_adopt(open_file* file) { return file_from(file); }

uint64_t wasync_position(const wasync_file* file, uint64_t fallback) {
  // After a failure the logical position no longer matches the disk, so the caller's fallback is
  // returned.
  return file->failed.load() ? fallback : file->position;
}

uint64_t wasync_size(const wasync_file* file) { return file->size; }

bool wasync_failed(const wasync_file* file) { return file->failed.load(); }

bool wasync_set_position(wasync_file* file, uint64_t position) {
  if (file->failed.load()) return false;
  file->position = position;
  return true;
}

bool wasync_seek_end(wasync_file* file) { return wasync_set_position(file, file->size); }

bool wasync_back(wasync_file* file, uint64_t n) {
  // Refusing n above position keeps the position from wrapping below zero.
  if (file->failed.load() || n > file->position) return false;
  file->position -= n;
  return true;
}

bool wasync_write(wasync_file* file, buffer* b) {
  if (file->failed.load()) return false;
  uint64_t length = buffer_length(b);
  // An empty buffer queues nothing and succeeds.
  if (length == 0) {
    buffer_clear(b);
    return true;
  }
  bool lagging = false, queued = false;
  {
    std::lock_guard guard(queue_mutex);
    if (now() >= lag_deadline) {
      lagging = true;
    } else {
      wasync_item* last = file->last_item;
      // Example: last item at offset 100 with length 50 and position 150 joins when the combined
      // length and buffer count stay within the limits; a seek or another file's write in between
      // starts a new item.
      bool join = last && last->offset + last->length == file->position &&
                  last->length + length <= wasync_item_bytes_max && last->chain.count < wasync_item_buffers_max;
      wasync_item* item = join ? last : nullptr;
      if (!item) {
        item = tracked_new<wasync_item>(pkg::infra, item_type);
        if (!item) return false;
      }
      // When detaching fails a fresh item is freed, while a joined item is left as it was.
      buffer* taken = buffer_detach(b);
      if (!taken) {
        if (!join) tracked_free(item);
        return false;
      }
      // The writer writes from the cursor.
      buffer_rewind(taken);
      buffer_chain_append(&item->chain, taken);
      item->length += length;
      queued_buffers++;
      queued_bytes += length;
      // Only a new item takes a file reference and enters the queue, so each queued item holds
      // exactly one reference.
      if (!join) {
        reference_take(file);
        item->file = file;
        item->offset = file->position;
        item->queued_at = now();
        file->last_item = item;
        list_queue_append(&queue, item);
        queued_items++;
        queued = true;
      }
      raise_peaks();
    }
  }
  if (lagging) {
    log_message(log_category::filesystem, "wasync excessive lag");
    return false;
  }
  if (queued) event_set(wake);
  // Producer-side fields are updated outside the queue mutex; only the producer touches them.
  file->position += length;
  if (file->position > file->size) file->size = file->position;
  return true;
}

void wasync_close(wasync_file* file) {
  if (!file) return;
  file->closed = true;
  reference_drop(file);
}

void wasync_snapshot(wasync_stats* out) {
  {
    std::lock_guard guard(statistics_mutex);
    out->bytes_written = written_bytes;
    out->write_ms = write_ms;
    out->worst_ms = worst_ms;
    // Totals restart from zero for the next period.
    written_bytes = write_ms = worst_ms = 0;
  }
  std::lock_guard guard(queue_mutex);
  out->queued_bytes = queued_bytes;
  out->queued_buffers = queued_buffers;
  out->queued_items = queued_items;
  out->peak_bytes = peak_bytes;
  out->peak_buffers = peak_buffers;
  out->peak_items = peak_items;
  // Peaks restart from the current queue levels, so the next period's peak is never below what is
  // still queued.
  peak_bytes = queued_bytes;
  peak_buffers = queued_buffers;
  peak_items = queued_items;
}

void wasync_set_clock(uint64_t (*clock)()) { lag_clock.store(clock, std::memory_order_relaxed); }
