// Entry point: one executable is both the control tool (start, stop, status,
// version) and the daemon (foreground, or the child that start forks).
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"
#include "core/identity.h"
#include "core/process.h"

namespace {

constexpr const char* friendly_name = identity_friendly_name;

// Printed one per line by usage() for a missing or unknown command.
constexpr const char* usage_lines[] = {
    "Usage: quillvane_record <command> [<options>]",
    "Commands:",
    "  start       Start the quillvane_record daemon",
    "  stop        Stop the quillvane_record daemon",
    "  status      Running status of the quillvane_record daemon",
    "  foreground  Run quillvane_record as a foreground process",
    "  version     Display version information",
    "Options:",
    "  --conf=<filename>  Load config from specified file",
};

// Returns 1 so that a bad invocation exits with a failure status.
int usage() {
  for (const char* line : usage_lines) {
    fputs(line, stdout);
    fputc('\n', stdout);
  }
  return 1;
}

// "<friendly name> <text>\n" and the exit status that goes with it.
int say(const char* text, int exit_status) {
  fputs(friendly_name, stdout);
  fputc(' ', stdout);
  fputs(text, stdout);
  fputc('\n', stdout);
  return exit_status;
}

int command_version() {
  fputs(friendly_name, stdout);
  fputs(" version ", stdout);
  fputs(identity_version, stdout);
  fputc('\n', stdout);
  fputs(identity_copyright, stdout);
  fputc('\n', stdout);
  return 0;
}

// Exit status 0 also covers "already running"; refusals and other failures exit 1.
int command_start(int argc, char** argv) {
  switch (process_start(argv[0])) {
  case process_result::done: return say("started", 0);
  case process_result::running: return say("already running", 0);
  case process_result::not_supported: return say("start failed - operation not supported", 1);
  case process_result::access_denied: return say("start failed - access denied", 1);
  // process_start reports daemon_child in the forked child, which becomes the daemon here;
  // daemon_main never returns, so the default case is not reached.
  case process_result::daemon_child: daemon_main(argc, argv);
  default: return say("start failed", 1);
  }
}

int command_stop(const char* argument0) {
  switch (process_stop(argument0)) {
  case process_result::done: return say("stopped", 0);
  case process_result::not_running: return say("not running", 0);
  case process_result::not_supported: return say("stop failed - operation not supported", 1);
  case process_result::access_denied: return say("stop failed - access denied", 1);
  default: return say("stop failed", 1);
  }
}

// Both "running" and "not running" exit 0, because the query itself worked; only a failed query
// exits 1.
int command_status(const char* argument0) {
  switch (process_status(argument0)) {
  case process_result::running: return say("running", 0);
  case process_result::not_running: return say("not running", 0);
  case process_result::not_supported: return say("status failed - operation not supported", 1);
  case process_result::access_denied: return say("status failed - access denied", 1);
  default: return say("status failed", 1);
  }
}

} // namespace

// Commands are matched exactly, only argv[1] is checked, and options are left for the daemon to
// read.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* command = argv[1];
  if (strcmp(command, "version") == 0) return command_version();
  // The daemon runs in this process without forking and never comes back, so no return is needed.
  if (strcmp(command, "foreground") == 0) daemon_main(argc, argv);
  if (strcmp(command, "start") == 0) return command_start(argc, argv);
  if (strcmp(command, "stop") == 0) return command_stop(argv[0]);
  if (strcmp(command, "status") == 0) return command_status(argv[0]);
  return usage();
}
