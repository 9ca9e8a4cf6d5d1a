// The simulated tuner (tools/sim_tuner.py) as a test peer: HTTP only, on a
// loopback address of the test's own network namespace.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Declared for posix_spawn, so the child gets the test's own environment.
extern char** environ;

namespace sim_tuner {

// Derives the tool's path from this header's own path. For example,
// "/src/p/tests/engine/sim_tuner_peer.h" keeps "/src/p" and adds "/tools/sim_tuner.py".
inline std::string script() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/")) + "/tools/sim_tuner.py";
}

// A child process plus the read end of its stdout. A port set before start is passed as --port,
// and start overwrites it with the port that was reported.
struct peer {
  pid_t pid = -1;
  int from_peer = -1;
  uint16_t port = 0;
  std::string log_path;

  // Start "sim_tuner.py serve --no-discovery --address <address> <extra...>";
  // false when it did not report ready within 60 s (the first run makes its
  // transport stream with ffmpeg).
  bool start(const std::string& address, const std::string& device_id, std::vector<std::string> extra = {}) {
    // mkstemp creates a uniquely named empty file. Only its path is passed to the child, so the
    // descriptor is closed at once.
    char path[] = "/tmp/qv_sim_tuner_log_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    log_path = path;
    int out[2];
    // Both pipe ends are close-on-exec. The child keeps the write end only as stdout, because dup2
    // clears that flag on the new descriptor.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", script(), "serve", "--no-discovery", "--address", address,
                                     "--device-id", device_id, "--log", log_path, "--lifetime", "120"};
    if (port) {
      args.push_back("--port");
      args.push_back(std::to_string(port));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed so that read returns 0 once the child exits, which ends the
    // wait below instead of letting it run to the poll timeout.
    close(out[1]);
    from_peer = out[0];
    if (failed) {
      pid = -1;
      return false;
    }
    std::string line;
    pollfd entry{from_peer, POLLIN, 0};
    // Each poll may wait up to 60 s. The bound applies to each wait for more bytes, not to the
    // whole read of the line.
    while (line.find('\n') == std::string::npos && poll(&entry, 1, 60000) == 1) {
      char chunk[64];
      ssize_t n = read(from_peer, chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, size_t(n));
    }
    // The first line must begin with "ready ", followed by the port. atoi gives 0 for non-digits,
    // which counts as failure.
    if (line.rfind("ready ", 0) != 0) return false;
    port = uint16_t(atoi(line.c_str() + 6));
    return port != 0;
  }

  // The answers it gave: "<device id> GET <path> <status>".
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    FILE* f = fopen(log_path.c_str(), "r");
    if (!f) return lines;
    char line[2048];
    while (fgets(line, sizeof line, f)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines.push_back(text);
    }
    fclose(f);
    return lines;
  }

  std::string base_url(const std::string& address) const { return "http://" + address + ":" + std::to_string(port); }

  // SIGTERM is sent first, then waitpid blocks until the child has exited, so no child outlives
  // the test.
  ~peer() {
    if (from_peer >= 0) close(from_peer);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!log_path.empty()) unlink(log_path.c_str());
  }
};

} // namespace sim_tuner
