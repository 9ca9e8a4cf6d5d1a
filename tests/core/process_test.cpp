/*
 * Tests two groups of process helpers. The first is the pure name helpers, which take the last
 * path component and compare names on their first nineteen characters. The second is the platform
 * calls, which walk the process list with a callback, signal with 0 to probe liveness, and report
 * zombies and refused signals. `peer` gives each platform test a real child: /bin/sleep 30 under
 * an argument 0 the test picks. Its destructor kills and reaps the child unless the test has
 * reaped it already and cleared `pid`.
 */
#include "core/process.h"
#include "../support/peer_missing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/platform_linux.h"

namespace {

// A path ending in '/' has an empty last component, so its name is empty, the same as for an empty
// path.
TEST(ProcessNames, CommandNameIsTheLastPathComponent) {
  struct {
    const char* path;
    const char* name;
  } const cases[] = {
      {"quillvane_record", "quillvane_record"},
      {"/usr/local/bin/quillvane_record", "quillvane_record"},
      {"./build/quillvane_record", "quillvane_record"},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(process_command_name(c.path), c.name) << c.path;
}

// From the cases, names match when their first 19 characters agree, or when both are whole and
// equal. Length 19 on both sides counts; length 18 against a longer name does not.
TEST(ProcessNames, NamesAgreeOnTheirFirstNineteenCharacters) {
  struct {
    const char* a;
    const char* b;
    bool match;
  } const cases[] = {
      {"quillvane_record", "quillvane_record", true},
      {"/opt/quillvane_record", "build/quillvane_record", true},
      {"quillvane_record", "quillvane_recorder", false},
      {"quillvane_record", "Quillvane_record", false},
      {"quillvane_record", "quillvane_recor", false},
      {"quillvane_record_long1", "quillvane_record_long2", true}, // differ at 22
      {"quillvane_record_lo", "quillvane_record_long", true},     // 19 equal
      {"quillvane_record_l", "quillvane_record_long", false},     // 18 equal
      {"quillvane_record_xy1", "quillvane_record_xz1", false},    // differ at 19
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_names_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    // Each pair is checked in both orders, so the match must not depend on which name comes first.
    EXPECT_EQ(process_names_match(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
}

// A child running sleep under an argument 0 of our choosing.
struct peer {
  pid_t pid = -1;
  // On spawn failure `pid` stays -1, which the tests' ASSERT_GT catches and the destructor skips.
  explicit peer(const std::string& argument0) {
    char* argv[] = {const_cast<char*>(argument0.c_str()), const_cast<char*>("30"), nullptr};
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) {
      pid = -1;
      return;
    }
    // posix_spawn returns while the kernel is still setting up the new image;
    // only then does the command line appear.
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    // After 5 seconds the loop gives up without failing; a test that depends on the name then
    // fails on its own checks.
    uint64_t deadline = clock_ms() + 5000;
    while (clock_ms() < deadline) {
      char first = 0;
      int fd = open(path.c_str(), O_RDONLY);
      ssize_t got = fd >= 0 ? read(fd, &first, 1) : -1;
      if (fd >= 0) close(fd);
      // One byte read means the command line is filled in, so the process walk will report the new
      // name.
      if (got == 1) break;
      sleep_ms(1);
    }
  }
  // SIGKILL followed by `waitpid` leaves no zombie behind; a test that reaps the child itself sets
  // `pid` to -1 first.
  ~peer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct found {
  explicit found(int wanted) : pid(wanted) {}
  int pid;
  int seen = 0;
  std::string seen_name;
};

// Returns 0 for every other pid so the walk goes on; 7 is just a recognisable non-zero value that
// stops it.
int find_visit(void* context, int pid, const char* name) {
  auto* f = static_cast<found*>(context);
  if (pid != f->pid) return 0;
  f->seen++;
  f->seen_name = name;
  return 7;
}

TEST(PlatformProcess, ListShowsChildUnderItsCommandName) {
  // Putting the test's own pid in the name keeps parallel runs apart. The "/some/dir/" prefix
  // checks that only the last component is reported.
  std::string name = "qv_peer_" + std::to_string(getpid());
  peer child("/some/dir/" + name);
  ASSERT_GT(child.pid, 0);
  found f(child.pid);
  // the visitor's non-zero result stops the walk and is handed back
  EXPECT_EQ(platform_process_each(&f, find_visit), 7);
  // Exactly one visit, because the walk ends at the first non-zero result.
  EXPECT_EQ(f.seen, 1);
  EXPECT_EQ(f.seen_name, name);
}

int count_visit(void* context, int pid, const char*) {
  ++*static_cast<int*>(context);
  return 0;
}

TEST(PlatformProcess, WalkVisitsOwnProcess) {
  found self{int(getpid())};
  EXPECT_EQ(platform_process_each(&self, find_visit), 7);
  int count = 0;
  // A visitor that always returns 0 walks the whole list, and the walk then returns 0.
  EXPECT_EQ(platform_process_each(&count, count_visit), 0);
  EXPECT_GE(count, 1);
}

TEST(PlatformProcess, ZombieCountsAsGone) {
  peer child("qv_zombie_" + std::to_string(getpid()));
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(platform_process_signal(child.pid, 0), 0);
  // `kill` only queues the signal, so the loop below polls until the child has died or 5 seconds
  // pass.
  kill(child.pid, SIGKILL);
  // until it is collected the child is a zombie: listed by the kernel, gone for us
  uint64_t deadline = clock_ms() + 5000;
  while (platform_process_signal(child.pid, 0) == 0 && clock_ms() < deadline) sleep_ms(5);
  EXPECT_EQ(platform_process_signal(child.pid, 0), ESRCH);
  // A raw `kill` still succeeds on an unreaped zombie, which confirms the child really was in that
  // state.
  EXPECT_EQ(kill(child.pid, 0), 0) << "not a zombie any more: the test proves nothing";
  found f(child.pid);
  EXPECT_EQ(platform_process_each(&f, find_visit), 0) << "zombie listed as " << f.seen_name;
  waitpid(child.pid, nullptr, 0);
  EXPECT_EQ(platform_process_signal(child.pid, 0), ESRCH);
  // The child is already reaped, so clearing `pid` keeps the destructor from signalling a pid that
  // may have been reused.
  child.pid = -1;
}

TEST(PlatformProcess, RefusedSignalReportsPermission) {
  // Changing to another user is only possible from root.
  if (geteuid() != 0) QV_PEER_MISSING() << "needs root to become another user";
  // a child that drops to nobody may not signal its parent, which runs as root
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 2 means the ids could not be changed, 0 means EPERM was reported, and 1 means any
    // other result; the parent expects 0.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(platform_process_signal(getppid(), 0) == EPERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
