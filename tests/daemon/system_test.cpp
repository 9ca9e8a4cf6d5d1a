#include "daemon/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/file.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/timer.h"
#include "core/wasync.h"

namespace {

template <class F>
void locked(F f) {
  world_run([](void* a) { (*static_cast<F*>(a))(); }, &f);
}

// The messages ("Category: text") logged since the previous call.
class log_tail {
public:
  log_tail() {
    locked([this] { reader_ = log_reader_create(log_system_ring()); });
    take();
  }
  ~log_tail() {
    locked([this] { log_reader_release(reader_); });
  }
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    locked([&] {
      for (const char* line; (line = log_reader_peek(reader_)); log_reader_advance(reader_))
        lines.push_back(std::string(line).substr(18));  // after "YYYYMMDD-HH:MM:SS "
    });
    return lines;
  }

private:
  log_reader* reader_ = nullptr;
};

TEST(system, refused_file_systems_match_exactly) {
  struct {
    const char* type;
    bool refused;
  } cases[] = {
      {"cifs", true},   {"fat16", true}, {"fat32", true},  {"msdos", true}, {"sdcardfs:vfat", true},
      {"smb2", true},   {"ext4", false}, {"xfs", false},   {"zfs", false},  {"tmpfs", false},
      {"MSDOS", false}, {"msdo", false}, {"msdosfs", false}, {"vfat", false}, {"exfat", false},
      {"smb", false},   {"", false},     {"error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(system_fs_refused(c.type), c.refused);
  }
}

// Whether this process may raise its hard open-file limit (root with the
// resource capability); probed without changing the limit for good.
bool may_raise_hard_limit(const struct rlimit& saved) {
  if (saved.rlim_max == RLIM_INFINITY) return true;
  struct rlimit higher = {saved.rlim_cur, saved.rlim_max + 1};
  if (setrlimit(RLIMIT_NOFILE, &higher) != 0) return false;
  setrlimit(RLIMIT_NOFILE, &saved);
  return true;
}

TEST(system, file_limit_is_raised_to_4096) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 8192) GTEST_SKIP() << "hard limit too low to test";
  bool may_raise = may_raise_hard_limit(saved);
  // Hard limits only go down from row to row, so no row needs to raise one.
  struct {
    rlim_t soft, hard;
    uint32_t expected;
  } cases[] = {
      {1024, saved.rlim_max, 4096},
      {4097, 8192, 4097},  // a higher limit stays
      {4096, 4096, 4096},  // nothing to do
      {4095, 4096, 4096},
      {1024, 4096, 4096},
      // A hard limit below 4096: raised with it when allowed, else the soft
      // limit goes up to the hard one.
      {1024, 2048, may_raise ? 4096u : 2048u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soft);
    SCOPED_TRACE(c.hard);
    struct rlimit start = {c.soft, c.hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
    EXPECT_EQ(system_raise_file_limit(), c.expected);
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, c.expected);
    EXPECT_GE(now.rlim_max, now.rlim_cur);
  }
  if (may_raise) setrlimit(RLIMIT_NOFILE, &saved);
}

// A failed start-up step is logged with what failed; a good one says nothing.
TEST(system, failed_steps_are_logged) {
  log_tail tail;
  locked([] {
    EXPECT_TRUE(system_step(true, "file sender thread start"));
    EXPECT_FALSE(system_step(false, "timer thread start"));
  });
  EXPECT_EQ(tail.take(), std::vector<std::string>{"System: timer thread start failed"});
}

TEST(system, status_block) {
  ASSERT_TRUE(timers_init());
  ASSERT_TRUE(wasync_init());
  ASSERT_TRUE(wasync_start());
  log_tail tail;

  locked([] { status_report(nullptr); });
  std::vector<std::string> lines = tail.take();
  ASSERT_EQ(lines.size(), 1u);
  unsigned nbk = 0, dmk = 0;
  ASSERT_EQ(sscanf(lines[0].c_str(), "Status: Resource: nbk=%u dmk=%u", &nbk, &dmk), 2) << lines[0];
  EXPECT_EQ(nbk, buffer_bytes_total() >> 10);
  // The log lines themselves are tracked blocks; the total may have moved a little.
  EXPECT_NEAR(double(dmk), double(memory_total() >> 10), 16);

  // More than a megabyte written, slowly: through a pipe the test empties at
  // its own pace, so the writes take measurable time.
  char pattern[] = "/tmp/qv_system_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string path = std::string(pattern) + "/pipe";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The writer's own end of the pipe (wasync_create opens regular files only).
  wasync_file* f = wasync_adopt(file_adopt(open(path.c_str(), O_RDWR | O_CLOEXEC)));
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 40; i++) {
    buffer* b = buffer_create_size(50000);
    ASSERT_NE(b, nullptr);
    memset(buffer_begin(b), 'x', 50000);
    ASSERT_TRUE(wasync_write(f, b));
    buffer_free(b);
  }
  size_t got = 0;
  uint64_t deadline = clock_ms() + 10000;
  static char chunk[65536];
  while (got < 2000000 && clock_ms() < deadline) {
    ssize_t n = read(reader, chunk, sizeof chunk);
    if (n > 0) got += size_t(n);
    sleep_ms(2);
  }
  ASSERT_EQ(got, 2000000u);
  wasync_close(f);
  close(reader);

  locked([] { status_report(nullptr); });
  lines = tail.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Status: Resource: ", 0), 0u);
  unsigned long long mb, rate, worst, queue_mb, peak_mb;
  unsigned queue_buffers, queue_items, peak_buffers, peak_items;
  ASSERT_EQ(sscanf(lines[1].c_str(),
                   "Status: Disk write: MB=%llu MB/s=%llu worst=%llu queue=%lluMB/%u/%u peak=%lluMB/%u/%u", &mb,
                   &rate, &worst, &queue_mb, &queue_buffers, &queue_items, &peak_mb, &peak_buffers, &peak_items),
            9)
      << lines[1];
  EXPECT_EQ(mb, 2u);
  EXPECT_GE(worst, 1u);
  EXPECT_LT(rate, 2000u) << "2 MB in at least a millisecond";
  EXPECT_EQ(queue_mb, 0u);
  EXPECT_EQ(queue_buffers, 0u);
  EXPECT_EQ(queue_items, 0u);
  // The 40 buffers go into items of at most two (a third would pass 128 KiB).
  // How many were waiting at once depends on when the writer thread ran, so
  // only what holds for every order is checked: something waited, never more
  // than was written, and the counts agree with each other.
  EXPECT_LE(peak_mb, 2u);
  EXPECT_GE(peak_items, 1u);
  EXPECT_LE(peak_items, 20u);
  EXPECT_GE(peak_buffers, peak_items);
  EXPECT_LE(peak_buffers, 2 * peak_items);

  // Nothing written since: no disk-write line, and the timer is armed again.
  locked([] { status_report(nullptr); });
  lines = tail.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Status: Resource: ", 0), 0u);
  system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

} // namespace
