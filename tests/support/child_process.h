// A test peer as a child process: its stdin stays open while the peer should
// run (closing it ends the peer), and its stdout is read line by line without
// blocking, so a test can wait for a line while pumping the engine's threads.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

struct child_process {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::string partial;
  std::vector<std::string> lines;

  child_process() = default;
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process() { stop(); }

  // Start argv[0] (a path) with the arguments; false when it could not start.
  bool start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_child = in[1];
    from_child = out[0];
    fcntl(from_child, F_SETFL, O_NONBLOCK);
    if (failed) pid = -1;
    return !failed;
  }

  // Take whatever the child has written so far into `lines`.
  void collect() {
    char chunk[4096];
    for (;;) {
      ssize_t n = read(from_child, chunk, sizeof chunk);
      if (n <= 0) break;
      partial.append(chunk, static_cast<size_t>(n));
    }
    size_t at;
    while ((at = partial.find('\n')) != std::string::npos) {
      lines.push_back(partial.substr(0, at));
      partial.erase(0, at + 1);
    }
  }

  // The first collected line that starts with `prefix` (removed from the
  // list), or "" when none has come.
  std::string take(const std::string& prefix) {
    collect();
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].compare(0, prefix.size(), prefix) == 0) {
        std::string line = lines[i];
        lines.erase(lines.begin() + static_cast<long>(i));
        return line;
      }
    }
    return "";
  }

  // Block (without pumping) up to `ms` for a line starting with `prefix`.
  std::string wait(const std::string& prefix, int ms) {
    for (int waited = 0; waited <= ms; waited += 10) {
      std::string line = take(prefix);
      if (!line.empty()) return line;
      pollfd entry{from_child, POLLIN, 0};
      poll(&entry, 1, 10);
    }
    return "";
  }

  bool has(const std::string& line) {
    collect();
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }

  // End the child by its pid: close its stdin, then SIGKILL if it lingers.
  void stop() {
    if (to_child >= 0) close(to_child);
    to_child = -1;
    if (pid > 0) {
      for (int i = 0; i < 100; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        usleep(10000);
      }
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    if (from_child >= 0) close(from_child);
    from_child = -1;
  }
};
