// Linux layer: the system calls whose form differs from the platforms the daemon
// was first built for live here, behind small portable contracts.
#pragma once
#include <cstddef>

// ---- Processes ----------------------------------------------------------------

// Longest command name the kernel keeps for a process; names are compared on
// this many characters.
constexpr size_t process_name_length = 19;

// Visitor of platform_process_each: return 0 to go on, non-zero to stop.
// `name` is the last path component of the process's argument 0.
using process_visit = int (*)(void* context, int pid, const char* name);

// Call `visit` for every living process with a command line (kernel threads
// and zombies have none), from /proc. Returns -1 when the process table cannot
// be read, otherwise the visitor's last result (0 when it never stopped).
int platform_process_each(void* context, process_visit visit);

// Send `signal` to process `pid`. Returns 0 when a living process received it,
// otherwise the error number: ESRCH when the process was gone or only a zombie
// waiting for its parent, EPERM when the kernel refuses.
int platform_process_signal(int pid, int signal);
