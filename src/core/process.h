// Process control: the same executable starts, stops and queries its daemon by
// finding other processes of its own command name; there is no pid file.
#pragma once
#include <cstdint>

// Result of a process-control operation; the numbers are fixed.
enum class process_result : uint8_t {
  done = 0,          // started (in the parent) or stopped
  running = 1,       // another instance is running
  not_running = 2,   // no other instance is running
  not_supported = 3, // the platform cannot do this
  access_denied = 4, // the kernel refused
  failed = 5,        // any other failure
  daemon_child = 6,  // process_start in the forked child: run daemon_main now
};

// Each operation takes the program's own argument 0; the daemon is any other
// process whose command name matches the last path component of it.

// running, not_running or failed (the process table could not be read).
process_result process_status(const char* argument0);
// SIGTERM every other instance, again every 50 ms until it is gone, for at most
// 5 s in all. done, not_running, access_denied or failed (still there at the
// deadline, or the process table could not be read).
process_result process_stop(const char* argument0);
// Fork a daemon unless another instance runs. In the parent: done, running or
// failed. In the child (new session, umask 0, standard streams on /dev/null):
// daemon_child.
process_result process_start(const char* argument0);

// The command name of a path: the part after its last '/', all of it without one.
const char* process_command_name(const char* path);
// True when two command names (or paths, by their command names) agree in their
// first 19 characters, the length the kernel keeps of a command name.
bool process_names_match(const char* a, const char* b);
