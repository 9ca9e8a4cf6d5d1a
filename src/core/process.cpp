#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/platform_linux.h"

namespace {

constexpr uint64_t stop_deadline_ms = 5000;
constexpr uint64_t stop_interval_ms = 50;

struct search {
  const char* name; // command name to look for
  int own_pid;
  uint64_t deadline; // stop: shared by every matching process
  process_result result;
};

bool is_other_instance(const search* s, int pid, const char* name) {
  return pid != s->own_pid && process_names_match(name, s->name);
}

int visit_status(void* context, int pid, const char* name) {
  auto* s = static_cast<search*>(context);
  if (!is_other_instance(s, pid, name)) return 0;
  s->result = process_result::running;
  return 1;
}

// SIGTERM one instance until it is gone or the shared deadline has passed.
process_result stop_one(int pid, uint64_t deadline, process_result result) {
  switch (platform_process_signal(pid, SIGTERM)) {
  case 0: break;
  case ESRCH: return result; // gone before we asked
  case EPERM: return process_result::access_denied;
  default: return process_result::failed;
  }
  for (;;) {
    sleep_ms(stop_interval_ms);
    int error = platform_process_signal(pid, SIGTERM);
    if (error == ESRCH) return process_result::done;
    if (error != 0) return process_result::failed;
    if (clock_ms() >= deadline) return process_result::failed;
  }
}

int visit_stop(void* context, int pid, const char* name) {
  auto* s = static_cast<search*>(context);
  if (is_other_instance(s, pid, name)) s->result = stop_one(pid, s->deadline, s->result);
  return 0;
}

// Keep the standard descriptors taken: a file or socket opened later must
// never land on 0, 1 or 2, where a stray diagnostic would write into it.
void standard_streams_to_null() {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    return;
  }
  dup2(null_fd, STDIN_FILENO);
  dup2(null_fd, STDOUT_FILENO);
  dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) close(null_fd);
}

} // namespace

const char* process_command_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool process_names_match(const char* a, const char* b) {
  return strncmp(process_command_name(a), process_command_name(b), process_name_length) == 0;
}

process_result process_status(const char* argument0) {
  search s{process_command_name(argument0), int(getpid()), 0, process_result::not_running};
  if (platform_process_each(&s, visit_status) < 0) return process_result::failed;
  return s.result;
}

process_result process_stop(const char* argument0) {
  search s{process_command_name(argument0), int(getpid()), clock_ms() + stop_deadline_ms,
           process_result::not_running};
  if (platform_process_each(&s, visit_stop) < 0) return process_result::failed;
  return s.result;
}

process_result process_start(const char* argument0) {
  process_result status = process_status(argument0);
  if (status != process_result::not_running) return status;
  // Anything still buffered would otherwise be written twice, once per process.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) return process_result::failed;
  if (child > 0) return process_result::done;
  umask(0);
  setsid();
  standard_streams_to_null();
  return process_result::daemon_child;
}
