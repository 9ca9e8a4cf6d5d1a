// Start-up sequence: loads the configuration, checks the record path and brings up
// every subsystem in a fixed order; and the "Status" block logged every two minutes.
#pragma once
#include <cstdint>

#include "core/identity.h"

// How long start-up waits for the first record path to appear, and how often
// it looks again meanwhile.
constexpr uint64_t record_path_wait_ms = 120000;
constexpr uint64_t record_path_retry_ms = 5000;
// The status block repeats this often.
constexpr uint64_t status_report_period_ms = 120000;
// The soft open-file limit start-up raises a lower one to.
constexpr uint32_t file_limit_wanted = 4096;

// Uptime (clock_ms) until which the record paths may still appear: set by
// system_init to its start plus record_path_wait_ms. Read by the record-path
// registration. Main thread, world lock.
extern uint64_t record_path_deadline;

// The first record path once it passed the checks of system_init (ending in
// '/'), else empty. Where recordings and log files go.
inline const char* active_record_path() { return identity.record_path; }

// Load the configuration, check the record path (waiting for it up to
// record_path_wait_ms), start the log files and initialise the subsystems.
// Once, from daemon_main, on the main thread holding the world lock.
void system_init();
// Start the service threads and the first work of the subsystems, and log the
// first status block. Once, after system_init, same thread and lock.
void system_start();
// Log the "Status" block and arm its timer for the next one. The argument is
// ignored (the timer's). World lock held.
void status_report(void* ignored);

// ---- pieces of system_init, on their own for tests -------------------------------

// Raise a soft open-file limit below file_limit_wanted to it (and the hard
// limit with it when needed); when the hard limit may not be raised, take the
// soft limit up to the hard one. Returns the soft limit afterwards, or 0 when
// the limit cannot be read or reads as 0 (then nothing is changed).
uint32_t system_raise_file_limit();
// True when a file system of this type name must not hold recordings (exact
// match against the refusal table).
bool system_fs_refused(const char* type_name);
// One step of the start-up that reports success: a failure is logged
// ("System": "<what> failed") and the start-up goes on, so the daemon runs
// with what works and says what does not. Returns `ok`.
bool system_step(bool ok, const char* what);
// Make the RecordPath and RecordPathMigrate lists absolute from the working
// directory, logging each list that was rewritten ("Recording"). Done once
// when the configuration is read, before start-up changes directory.
void system_record_paths_absolute();
