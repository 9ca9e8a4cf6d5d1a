/*
 * Exercises the directory watcher. Each test makes a fresh temporary directory, adds watches
 * through the world lock, changes the file system, then reads the counters that on_change and
 * on_gone bump in a watch_log. Watches added with locked true are expected to report under the
 * world lock, and those added with false are expected to report on the watch thread without it.
 * wait_for polls up to five seconds for a count, and settle then gives unwanted extra reports 200
 * ms to show up, so counts can be checked exactly. The suite setup starts the watch thread before
 * any test adds a watch.
 */
#include "core/fswatch.h"
#include "../support/peer_missing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/memory.h"

namespace {

// Counts of the notifications of one watch, and whether each ran under the world lock.
struct watch_log {
  // Incremented once per change call; changes_locked counts the subset made while world_lock_held
  // was true, so equal values mean every call ran under the lock.
  std::atomic<int> changes{0};
  std::atomic<int> gones{0};
  std::atomic<int> changes_locked{0};
  std::atomic<int> gones_locked{0};
  // Set by add, and cleared by on_gone after it removes the watch itself.
  fswatch* self = nullptr;
  // Atomic because the test thread writes it while on_gone reads it on the watch thread.
  std::atomic<bool> remove_when_gone{false}; // set by the test while the watch thread runs
};

// The argument is the watch_log given to fswatch_add. The locked counter is bumped before the
// total, so once wait_for sees the total, the locked count for those calls is already final.
void on_change(void* argument) {
  auto* log = static_cast<watch_log*>(argument);
  if (world_lock_held()) log->changes_locked++;
  log->changes++;
}

// Removing the watch from inside its own notification is allowed here. self is cleared before
// gones is bumped, so a test woken by the gones count already sees nullptr.
void on_gone(void* argument) {
  auto* log = static_cast<watch_log*>(argument);
  if (world_lock_held()) log->gones_locked++;
  if (log->remove_when_gone) {
    fswatch_remove(log->self);
    log->self = nullptr;
  }
  log->gones++;
}

// Wait (up to 5 s) until `count` reaches `value`; true when it did.
bool wait_for(const std::atomic<int>& count, int value) {
  // Polls every 5 ms. It returns as soon as the count reaches or passes the value, so callers that
  // need an exact count check again after settle.
  uint64_t deadline = clock_ms() + 5000;
  while (count.load() < value) {
    if (clock_ms() >= deadline) return false;
    sleep_ms(5);
  }
  return true;
}

bool path_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Time for notifications that should not come to arrive anyway.
void settle() { sleep_ms(200); }

class fswatch_test : public testing::Test {
public:
  // The static flag keeps fswatch_start to one success per process even if the suite is set up
  // again. fswatch_init is asserted on every setup.
  static void SetUpTestSuite() {
    ASSERT_TRUE(fswatch_init());
    static bool started = false;
    if (!started) {
      started = fswatch_start();
      ASSERT_TRUE(started);
    }
  }
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the real directory name.
    char pattern[] = "/tmp/qv_watch_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
  }
  // Removes the whole tree, including anything a test left behind; base is single-quoted for the
  // shell.
  void TearDown() override { system(("rm -rf '" + base + "'").c_str()); }

  std::string path(const char* name) const { return base + "/" + name; }
  void make_dir(const char* name) const { ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0); }
  void make_file(const char* name) const {
    int fd = open(path(name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // fswatch_add and fswatch_remove are called under the world lock.
  fswatch* add(const std::string& dir, watch_log* log, bool locked) {
    // world_run passes a single void*, so the arguments and the result travel together in one
    // stack struct. The result is read after world_run returns, so the code relies on the function
    // having run by then.
    struct call {
      const char* path;
      watch_log* log;
      bool locked;
      fswatch* result;
    } c{dir.c_str(), log, locked, nullptr};
    world_run(
        [](void* a) {
          auto* c = static_cast<call*>(a);
          c->result = fswatch_add(c->path, on_change, on_gone, c->log, c->locked);
        },
        &c);
    // Recorded so that on_gone can remove its own watch.
    log->self = c.result;
    return c.result;
  }
  static void remove(fswatch* w) {
    world_run([](void* a) { fswatch_remove(static_cast<fswatch*>(a)); }, w);
  }

  std::string base;
};

TEST_F(fswatch_test, add_refuses_files_and_missing_paths) {
  make_file("plain");
  watch_log log;
  // A refused add must leave no allocation behind, whether the path is a plain file or does not
  // exist.
  uint64_t blocks = memory_block_count();
  EXPECT_EQ(add(path("plain"), &log, true), nullptr);
  EXPECT_EQ(add(path("missing"), &log, true), nullptr);
  EXPECT_EQ(memory_block_count(), blocks);
}

TEST_F(fswatch_test, entries_coming_and_going_are_changes) {
  make_dir("watched");
  make_dir("elsewhere");
  watch_log log;
  fswatch* w = add(path("watched"), &log, true);
  ASSERT_NE(w, nullptr);

  // Each step makes one change to the watched directory's own entries: a create, a rename within
  // it, a move out, a move back in, a new subdirectory and a delete.
  struct step {
    const char* what;
    void (*act)(const fswatch_test*);
  } steps[] = {
      {"create", [](const fswatch_test* t) { t->make_file("watched/a"); }},
      {"rename inside", [](const fswatch_test* t) {
         ASSERT_EQ(rename(t->path("watched/a").c_str(), t->path("watched/b").c_str()), 0);
       }},
      {"move out", [](const fswatch_test* t) {
         ASSERT_EQ(rename(t->path("watched/b").c_str(), t->path("elsewhere/b").c_str()), 0);
       }},
      {"move in", [](const fswatch_test* t) {
         ASSERT_EQ(rename(t->path("elsewhere/b").c_str(), t->path("watched/b").c_str()), 0);
       }},
      {"make a subdirectory", [](const fswatch_test* t) { t->make_dir("watched/sub"); }},
      {"delete", [](const fswatch_test* t) { ASSERT_EQ(unlink(t->path("watched/b").c_str()), 0); }},
  };
  // Waiting for the count, settling, then checking equality shows that each step produced exactly
  // one call, not merely at least one.
  int expected = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(this);
    expected++;
    EXPECT_TRUE(wait_for(log.changes, expected));
    settle();
    // One kernel report, one call.
    EXPECT_EQ(log.changes.load(), expected);
  }
  EXPECT_EQ(log.changes_locked.load(), expected);
  EXPECT_EQ(log.gones.load(), 0);

  // Writing into a file inside, or changes deeper down, are not changes of the directory.
  make_file("watched/data");
  // Waits for the create report first, so that the write and the deeper file are judged on their
  // own.
  ASSERT_TRUE(wait_for(log.changes, ++expected));
  FILE* f = fopen(path("watched/data").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("bytes", f);
  fclose(f);
  // This file lands in a subdirectory. The watch covers only the directory's own entries, so no
  // call is expected.
  make_file("watched/sub/deep");
  settle();
  EXPECT_EQ(log.changes.load(), expected);
  remove(w);
}

TEST_F(fswatch_test, quick_changes_may_share_one_call) {
  make_dir("watched");
  watch_log log;
  fswatch* w = add(path("watched"), &log, true);
  ASSERT_NE(w, nullptr);
  // The watcher may merge quick reports, so 50 creations are only bounded: at least 1 call and at
  // most 50.
  char name[32];
  for (int i = 0; i < 50; i++) {
    snprintf(name, sizeof name, "watched/f%d", i);
    make_file(name);
  }
  ASSERT_TRUE(wait_for(log.changes, 1));
  settle();
  EXPECT_GE(log.changes.load(), 1);
  EXPECT_LE(log.changes.load(), 50);
  remove(w);
}

TEST_F(fswatch_test, unlocked_watches_run_on_the_watch_thread_without_the_lock) {
  make_dir("watched");
  watch_log log;
  // locked is false, so both locked counters must stay at zero.
  fswatch* w = add(path("watched"), &log, false);
  ASSERT_NE(w, nullptr);
  make_file("watched/a");
  ASSERT_TRUE(wait_for(log.changes, 1));
  EXPECT_EQ(log.changes_locked.load(), 0);
  // Renaming the watched directory itself yields a gone report.
  ASSERT_EQ(rename(path("watched").c_str(), path("moved").c_str()), 0);
  EXPECT_TRUE(wait_for(log.gones, 1));
  EXPECT_EQ(log.gones_locked.load(), 0);
  // The watch still has to be removed after gone.
  remove(w);
}

TEST_F(fswatch_test, gone_once_when_the_directory_goes) {
  // The renamed case keeps the directory alive as "moved". The deleted case does not.
  struct {
    const char* how;
    bool (*act)(const fswatch_test*);
  } cases[] = {
      {"renamed", [](const fswatch_test* t) { return rename(t->path("d").c_str(), t->path("moved").c_str()) == 0; }},
      {"deleted", [](const fswatch_test* t) { return rmdir(t->path("d").c_str()) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    make_dir("d");
    watch_log log;
    // Taken before add; blocks + 1 after the gone report shows the report did not free the watch.
    uint64_t blocks = memory_block_count();
    fswatch* w = add(path("d"), &log, true);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(c.act(this));
    EXPECT_TRUE(wait_for(log.gones, 1));
    settle();
    EXPECT_EQ(log.gones.load(), 1);
    EXPECT_EQ(log.gones_locked.load(), 1);
    // Deregistered: what happens in the moved directory is not reported.
    if (path_exists(path("moved"))) {
      make_file("moved/after");
      settle();
      EXPECT_EQ(log.changes.load(), 0);
      // Deleting it keeps the deleted case from finding a stale "moved" and entering this block.
      system(("rm -rf '" + path("moved") + "'").c_str());
    }
    // The watch is still the owner's; removing it only frees it.
    EXPECT_EQ(memory_block_count(), blocks + 1);
    remove(w);
    EXPECT_EQ(memory_block_count(), blocks);
  }
}

TEST_F(fswatch_test, two_watches_of_one_directory) {
  make_dir("d");
  watch_log first, second;
  fswatch* a = add(path("d"), &first, true);
  fswatch* b = add(path("d"), &second, true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  make_file("d/x");
  EXPECT_TRUE(wait_for(first.changes, 1));
  EXPECT_TRUE(wait_for(second.changes, 1));
  // Removing one leaves the other's kernel watch in place.
  remove(a);
  make_file("d/y");
  // The second watch still hears, while the first stays at one change.
  EXPECT_TRUE(wait_for(second.changes, 2));
  settle();
  EXPECT_EQ(first.changes.load(), 1);
  // The gone report goes to the remaining watch, which removes itself from
  // inside its own function.
  second.remove_when_gone = true;
  system(("rm -rf '" + path("d") + "'").c_str());
  EXPECT_TRUE(wait_for(second.gones, 1));
  // nullptr shows that on_gone ran fswatch_remove on itself, so no later remove call is needed.
  EXPECT_EQ(second.self, nullptr);
  EXPECT_EQ(first.gones.load(), 0);
}

TEST_F(fswatch_test, removed_watch_hears_nothing) {
  make_dir("d");
  make_dir("sentinel");
  watch_log log, sentinel;
  // The sentinel is a time marker: once its change arrives and settle passes, a report for d would
  // have had time to arrive.
  fswatch* w = add(path("d"), &log, true);
  fswatch* s = add(path("sentinel"), &sentinel, true);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(s, nullptr);
  remove(w);
  make_file("d/x");
  make_file("sentinel/x");
  EXPECT_TRUE(wait_for(sentinel.changes, 1));
  settle();
  EXPECT_EQ(log.changes.load(), 0);
  remove(s);
}

TEST_F(fswatch_test, unmounted_directory_is_gone) {
  make_dir("mnt");
  // A private mount namespace for this thread keeps the host's table untouched.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("qv_watch", path("mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
    QV_PEER_MISSING() << "no permission to mount: " << errno;
  watch_log log;
  fswatch* w = add(path("mnt"), &log, true);
  ASSERT_NE(w, nullptr);
  make_file("mnt/x");
  EXPECT_TRUE(wait_for(log.changes, 1));
  // Unmounting the tmpfs takes the watched directory away, which must give exactly one gone
  // report.
  ASSERT_EQ(umount(path("mnt").c_str()), 0);
  EXPECT_TRUE(wait_for(log.gones, 1));
  settle();
  EXPECT_EQ(log.gones.load(), 1);
  remove(w);
}

} // namespace
