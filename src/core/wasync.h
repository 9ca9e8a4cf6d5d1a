// Asynchronous disk writer: application code hands over byte buffers and goes on;
// one writer thread seeks and writes them in order, and keeps the write statistics.
#pragma once
#include <cstdint>

#include "core/buffer.h"

struct open_file;  // core/file.h

// A file written through the writer (tracked, package 128, type 94). Opaque.
// It lives until it was closed and its last queued write is done.
struct wasync_file;

// Write statistics since the previous snapshot, and the queue as it stands.
struct wasync_stats {
  uint64_t bytes_written;
  uint64_t write_ms;       // time spent in writes
  uint64_t worst_ms;       // longest single write (one queue item)
  uint64_t queued_bytes;
  uint32_t queued_buffers;
  uint32_t queued_items;
  uint64_t peak_bytes;     // highest queue since the previous snapshot
  uint32_t peak_buffers;
  uint32_t peak_items;
};

// Data older than this in the queue makes the writer refuse new data.
constexpr uint64_t wasync_lag_limit_ms = 10000;
// Consecutive writes of one file are joined into one queue item up to this size
// and this many buffers.
constexpr uint64_t wasync_item_bytes_max = 131072;
constexpr uint32_t wasync_item_buffers_max = 128;

// Create the wake event. False when out of memory. Start-up, once.
[[nodiscard]] bool wasync_init();
// Start the writer thread. False when it could not be started.
[[nodiscard]] bool wasync_start();

// ---- producer side: application code, under the world lock ------------------

// Open `path` read-write, creating it 0664 when missing, never truncating and
// refusing a symbolic link at the last component. The size is the file's
// current size and the write position 0. nullptr on failure.
wasync_file* wasync_create(const char* path);
// As wasync_create, but the file must exist.
wasync_file* wasync_open_existing(const char* path);
// As wasync_create, for a file the caller opened (file_adopt); it is taken over
// even when the result is nullptr.
wasync_file* wasync_adopt(open_file* file);
// The position where the next write lands, or `fallback` once the file failed.
uint64_t wasync_position(const wasync_file* file, uint64_t fallback);
// The largest position reached (the file's size once the queue is written).
uint64_t wasync_size(const wasync_file* file);
// True once a write of the file failed; it then refuses all data.
bool wasync_failed(const wasync_file* file);
// Place the next write at `position`. False (nothing changes) once failed.
bool wasync_set_position(wasync_file* file, uint64_t position);
// Place the next write at the size. False once failed.
bool wasync_seek_end(wasync_file* file);
// Move the next write `n` bytes back. False once failed or when n exceeds the position.
bool wasync_back(wasync_file* file, uint64_t n);
// Queue the content of `b` (begin to end) at the position and advance the
// position by its length. The storage is taken over without copying and `b` is
// left empty (the record stays the caller's). False, with `b` untouched, once
// the file failed, when the writer lags wasync_lag_limit_ms or more behind
// ("wasync excessive lag" is logged), or when out of memory.
bool wasync_write(wasync_file* file, buffer* b);
// Give up the opener's hold. The descriptor is closed and the file freed once
// its queued writes are done. nullptr is ignored.
void wasync_close(wasync_file* file);

// ---- any thread -----------------------------------------------------------------

// Fill `out` and start a new measuring period: the written bytes and times go
// back to 0 and each peak to the queue's current value.
void wasync_snapshot(wasync_stats* out);

// Replace the clock the lag rule reads (nullptr: clock_ms again). For tests.
void wasync_set_clock(uint64_t (*clock)());
