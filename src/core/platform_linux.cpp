#include "core/platform_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Read up to size - 1 bytes of a small /proc file and terminate them.
// Returns the number of bytes read, or -1.
ssize_t read_proc_file(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used < size - 1) {
    ssize_t got = read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += size_t(got);
  }
  close(fd);
  buffer[used] = 0;
  return ssize_t(used);
}

// "/proc/<pid>/<leaf>" into `out`; 64 bytes hold any pid and the leaves used here.
void proc_path(char* out, int pid, const char* leaf) {
  char digits[12];
  int length = 0;
  unsigned value = unsigned(pid);
  do digits[length++] = char('0' + value % 10);
  while ((value /= 10) != 0);
  char* cursor = out;
  memcpy(cursor, "/proc/", 6);
  cursor += 6;
  while (length > 0) *cursor++ = digits[--length];
  *cursor++ = '/';
  strcpy(cursor, leaf);
}

// The pid named by a /proc entry, or 0 when the entry is no process.
int pid_of_entry(const char* name) {
  int pid = 0;
  for (const char* digit = name; *digit; digit++) {
    if (*digit < '0' || *digit > '9' || pid > 99999999) return 0;
    pid = pid * 10 + (*digit - '0');
  }
  return pid;
}

// A zombie has exited and only waits for its parent to collect it; signals
// still "reach" it, but for every purpose here it is gone.
bool is_zombie(int pid) {
  char path[64];
  proc_path(path, pid, "stat");
  char stat[512];
  if (read_proc_file(path, stat, sizeof stat) <= 0) return true; // already collected
  // "pid (command) S ...": the command may hold ')' itself, so take the last one
  const char* name_end = strrchr(stat, ')');
  return name_end && name_end[1] == ' ' && (name_end[2] == 'Z' || name_end[2] == 'X');
}

} // namespace

int platform_process_each(void* context, process_visit visit) {
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  int result = 0;
  while (dirent* entry = readdir(proc)) {
    int pid = pid_of_entry(entry->d_name);
    if (pid <= 0) continue;
    char path[64];
    proc_path(path, pid, "cmdline");
    char command_line[4096];
    // Argument 0 ends at the first zero byte; a process gone meanwhile or
    // without a command line is no candidate.
    if (read_proc_file(path, command_line, sizeof command_line) <= 0 || command_line[0] == 0) continue;
    const char* slash = strrchr(command_line, '/');
    const char* name = slash ? slash + 1 : command_line;
    result = visit(context, pid, name);
    if (result != 0) break;
  }
  closedir(proc);
  return result;
}

int platform_process_signal(int pid, int signal) {
  // Asked before sending: a process that dies of this very signal must count
  // as reached, not as gone before we asked.
  if (is_zombie(pid)) return ESRCH;
  return kill(pid, signal) == 0 ? 0 : errno;
}
