// Test support for the network layer: every test process moves itself into
// fresh network and mount namespaces before main runs, so nothing it sends or
// configures reaches the host's network or files.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/clock.h"
#include "../support/peer_missing.h"
#include "core/dispatcher.h"
#include "net/socket.h"
#include "net/udp_socket.h"

// Nothing in the network layer logs; the stand-in keeps tracked memory
// linkable in case the logging module is not part of the library.
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace net_test {

inline bool write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
  close(fd);
  return ok;
}

// Mount a file holding `text` over `target` (the mount namespace is our own);
// empty on success, else what failed.
inline std::string mount_text(const char* target, const char* text) {
  char path[] = "/tmp/qv_net_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp";
  bool written = write(fd, text, strlen(text)) == ssize_t(strlen(text));
  close(fd);
  bool ok = written && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  unlink(path);
  return ok ? "" : std::string("mount over ") + target + ": " + strerror(errno);
}

// Empty when the process now runs in namespaces of its own (network, mount),
// else why not. Runs before main, while the process has one thread.
inline std::string enter_namespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    // Without privileges: a user namespace makes us root inside it.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
      return std::string("unshare: ") + strerror(errno);
    char map[64];
    write_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
    if (!write_file("/proc/self/uid_map", map)) return "uid_map";
    snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
    if (!write_file("/proc/self/gid_map", map)) return "gid_map";
  }
  // Mounts made by the tests must never propagate back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + strerror(errno);
  return "";
}

inline const std::string& namespace_problem() {
  static const std::string problem = enter_namespaces();
  return problem;
}
// Enter the namespaces while the process is still single-threaded.
inline const bool namespaces_entered = namespace_problem().empty();

// The ip tool, wherever it is installed.
inline const char* ip_tool() {
  static const char* found = [] {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (access(path, X_OK) == 0) return path;
    return static_cast<const char*>(nullptr);
  }();
  return found;
}

// Run "ip <arguments>" (or "sysctl" style shell commands) in our namespace;
// true when it exited 0. Output is kept out of the test log.
inline bool ip(const std::string& arguments) {
  if (!ip_tool()) return false;
  std::string command = std::string(ip_tool()) + " " + arguments + " >/dev/null 2>&1";
  int status = system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Write a /proc/sys value, e.g. ("net/ipv6/conf/v0/dad_transmits", "0").
inline bool sysctl(const std::string& name, const char* value) {
  return write_file(("/proc/sys/" + name).c_str(), value);
}

inline uint32_t interface_index(const char* name) { return if_nametoindex(name); }

// Wait up to 5 s until the kernel reports the link as running (carrier on)
// or, with `running` false, as not running. Carrier changes reach the
// interface flags a little after the command that caused them.
inline bool wait_link(const char* name, bool running) {
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint64_t deadline = clock_ms() + 5000;
  bool reached = false;
  for (;;) {
    ifreq request{};
    strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    bool is_running = ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING);
    if (is_running == running) {
      reached = true;
      break;
    }
    if (clock_ms() >= deadline) break;
    sleep_ms(10);
  }
  close(probe);
  return reached;
}

// Wait up to 5 s until `ip` (with `scope` for a link-local IPv6 address) can
// be bound: an address stays tentative, unusable and without its local route
// until its link has carrier, which comes a little after "ip link set up".
inline bool wait_address(address ip, uint32_t scope) {
  uint32_t family = address_is_ipv4(ip) ? socket_family_ipv4 : socket_family_ipv6;
  uint64_t deadline = clock_ms() + 5000;
  for (;;) {
    int probe = socket(family == socket_family_ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local;
    socklen_t length = socket_address_make(&local, family, ip, 0, scope);
    bool bound = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&local), length) == 0;
    if (probe >= 0) close(probe);
    if (bound) return true;
    if (clock_ms() >= deadline) return false;
    sleep_ms(10);
  }
}

// Set up the dispatcher and the socket layer once per process; the test
// thread is the main thread and holds the world lock outside pump().
inline void start_runtime() {
  static bool started = false;
  if (started) return;
  started = true;
  threads_init();
  ASSERT_TRUE(workers_init());
  ASSERT_TRUE(main_queue_init());
  ASSERT_TRUE(sockets_init());
  ASSERT_TRUE(udp_init());
  ASSERT_TRUE(workers_start());
  ASSERT_TRUE(sockets_start());
  ASSERT_TRUE(udp_start());
}

// Let the service threads deliver (the world lock is released while waiting)
// until `done` holds or `limit_ms` pass. Returns done().
inline bool pump(const std::function<bool()>& done, uint64_t limit_ms) {
  uint64_t deadline = clock_ms() + limit_ms;
  while (!done()) {
    uint64_t now = clock_ms();
    if (now >= deadline) return done();
    main_loop_turn(now + 5 < deadline ? now + 5 : deadline);
  }
  return true;
}

// Let the threads run for `ms` whatever happens.
inline void pump_for(uint64_t ms) {
  pump([] { return false; }, ms);
}

} // namespace net_test

// Base fixture: inside the namespaces (lo up), with the runtime running.
struct NetTest : ::testing::Test {
  void SetUp() override {
    if (!net_test::namespaces_entered)
      QV_PEER_MISSING() << "no network namespace could be made (" << net_test::namespace_problem() << ")";
    if (!net_test::ip_tool()) QV_PEER_MISSING() << "the ip tool is not installed";
    ASSERT_TRUE(net_test::ip("link set lo up"));
    net_test::start_runtime();
  }
};
