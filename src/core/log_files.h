// Log files: every line of the system log also goes into one file per UTC day in
// the record path, in five-second batches; files older than ten days are deleted.
#pragma once
#include <cstddef>
#include <cstdint>

// Lines reach the file at most this long after they were logged.
constexpr uint64_t log_files_flush_ms = 5000;
// A day's file that could not be opened, or whose writes failed (a full disk),
// is opened again at the first flush or line this long after.
constexpr uint64_t log_files_retry_ms = 5000;
// A batch that reaches this many bytes goes to the disk writer at once; its
// buffer starts at log_files_batch_first bytes and doubles.
constexpr size_t log_files_batch_cap = 65536;
constexpr size_t log_files_batch_first = 4096;
// The first cleanup runs this long after the start, later ones daily.
constexpr uint64_t log_files_first_cleanup_ms = 60000;
constexpr uint64_t log_files_cleanup_period_ms = 86400000;
// A cleanup scan stops after this long and goes on after the pause below.
constexpr uint64_t log_files_cleanup_slice_ms = 250;
constexpr uint64_t log_files_cleanup_pause_ms = 10000;
// Files dated more than this many seconds before today are deleted.
constexpr int64_t log_files_keep_seconds = 864000;

// Start copying the system log into "<directory><YYYYMMDD>.log" (a '/' is added
// to a directory without one), from the oldest line the log still holds, and
// arm the cleanup. A second call replaces the first (its file is closed after
// its pending lines). False when memory is short (nothing is started). Called
// under the world lock, after the disk writer and the timers are initialised.
[[nodiscard]] bool log_files_start(const char* directory);

// The flush timer's work: hand the lines gathered so far to the disk writer of
// the open file (dropped when none is open). A file whose writes failed is
// closed and opened again at its end, so the output goes on once the disk has
// room again. World lock held.
void log_files_flush();
// One cleanup slice, as the cleanup timer runs it with a budget of
// log_files_cleanup_slice_ms: deletes the log files dated before the cut-off
// until the budget is spent. Returns the delay after which the next slice is
// due: log_files_cleanup_pause_ms while the directory is not done, else
// log_files_cleanup_period_ms. World lock held.
uint64_t log_files_cleanup(uint64_t budget_ms);

// The cut-off date YYYYMMDD: the UTC date of `now` (seconds since 1970) minus
// ten days. Files of earlier dates are deleted.
uint32_t log_files_cutoff_date(int64_t now);
// The date of a log file's name: exactly eight digits and ".log" in any case.
// False for any other name.
bool log_files_name_date(const char* name, uint32_t* date);
