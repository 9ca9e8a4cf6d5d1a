#include "core/log_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/timer.h"
#include "core/wasync.h"
#include "../support/scratch_dir.h"

namespace {

using test_support::read_file;

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string date_of(int64_t time) {
  time_t t = static_cast<time_t>(time);
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[16];
  strftime(text, sizeof text, "%Y%m%d", &utc);
  return text;
}

// Everything below runs under the world lock, as the daemon runs it.
template <class F>
void locked(F f) {
  world_run([](void* a) { (*static_cast<F*>(a))(); }, &f);
}

class log_files_test : public testing::Test {
protected:
  static void SetUpTestSuite() {
    static bool started = false;
    if (!started) {
      ASSERT_TRUE(timers_init());
      ASSERT_TRUE(wasync_init());
      ASSERT_TRUE(wasync_start());
      locked([] { identity_init(); });
      started = true;
    }
  }
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    dir = scratch.path();
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void start() {
    bool ok = false;
    locked([&] { ok = log_files_start(dir.c_str()); });  // no '/' at the end: one is added
    ASSERT_TRUE(ok);
  }
  // A line as the log writes it, with a time stamp chosen by the test.
  static void line(const char* text) {
    locked([&] { log_ring_append(log_system_ring(), text); });
  }
  // Flush, then wait until the file holds `expected`.
  bool flushed_to(const std::string& file, const std::string& expected) {
    locked([] { log_files_flush(); });
    uint64_t deadline = clock_ms() + 5000;
    while (read_file(file) != expected) {
      if (clock_ms() >= deadline) return false;
      sleep_ms(5);
    }
    return true;
  }

  // The sentinel for "nothing was written": a write queued to the disk writer
  // now lands after everything the log files queued before it.
  bool disk_writer_caught_up() {
    static int sentinels = 0;
    std::string file = path("sentinel" + std::to_string(++sentinels));
    bool queued = false;
    locked([&] {
      wasync_file* w = wasync_create(file.c_str());
      buffer* b = buffer_create();
      queued = w && b && buffer_printf(b, "done") && wasync_write(w, b);
      buffer_free(b);  // the storage went to the writer, the record stays ours
      if (w) wasync_close(w);
    });
    if (!queued) return false;
    uint64_t deadline = clock_ms() + 5000;
    while (read_file(file) != "done") {
      if (clock_ms() >= deadline) return false;
      sleep_ms(5);
    }
    return true;
  }

  test_support::scratch_dir scratch{"qv_logfile_"};
  std::string dir;
};

TEST_F(log_files_test, name_dates_and_cutoff) {
  struct {
    const char* name;
    bool ok;
    uint32_t date;
  } names[] = {
      {"20240101.log", true, 20240101},
      {"20240101.LOG", true, 20240101},
      {"20240101.Log", true, 20240101},
      {"2024010.log", false, 0},
      {"202401011.log", false, 0},
      {"20240101.log.old", false, 0},
      {"20240101.txt", false, 0},
      {"2024O101.log", false, 0},
      {"20240101", false, 0},
      {"", false, 0},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    uint32_t date = 0;
    EXPECT_EQ(log_files_name_date(n.name, &date), n.ok);
    if (n.ok) {
      EXPECT_EQ(date, n.date);
    }
  }
  struct {
    int64_t now;
    uint32_t cutoff;
  } cutoffs[] = {
      {1704067200, 20231222},  // 2024-01-01 00:00:00: ten days earlier
      {1704153599, 20231222},  // 2024-01-01 23:59:59
      {1704153600, 20231223},  // 2024-01-02 00:00:00
      {1709251200, 20240220},  // 2024-03-01, back over a leap day
  };
  for (const auto& c : cutoffs) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(log_files_cutoff_date(c.now), c.cutoff);
  }
}

TEST_F(log_files_test, lines_go_to_the_file_of_their_day) {
  std::string system_line = std::string(identity.system) + "\n";
  ASSERT_GT(system_line.size(), 1u);
  write_file(path("20240102.log"), "earlier\n");
  start();
  line("20240101-23:59:58 System: one");
  line("20240101-23:59:59 Recording: two");
  // Nothing reaches the disk before the flush.
  ASSERT_TRUE(disk_writer_caught_up());
  EXPECT_EQ(read_file(path("20240101.log")), "");
  EXPECT_TRUE(flushed_to(path("20240101.log"),
                         system_line + "20240101-23:59:58 System: one\n20240101-23:59:59 Recording: two\n"));

  // After midnight the next day's file; it existed, so it gets a gap first.
  line("20240101-23:59:59 System: last of the day");
  line("20240102-00:00:00 System: three");
  EXPECT_TRUE(flushed_to(path("20240102.log"), "earlier\n\n\n" + system_line + "20240102-00:00:00 System: three\n"));
  // The line gathered before the switch went to its own day's file.
  EXPECT_TRUE(flushed_to(path("20240101.log"), system_line +
                                                   "20240101-23:59:58 System: one\n"
                                                   "20240101-23:59:59 Recording: two\n"
                                                   "20240101-23:59:59 System: last of the day\n"));
  struct stat info;
  ASSERT_EQ(stat(path("20240101.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0002, 0u) << "not world-writable";
}

TEST_F(log_files_test, batches_around_the_cap_land_whole_and_in_order) {
  std::string system_line = std::string(identity.system) + "\n";
  // Lines of 100 bytes with their line feed; `per_batch` of them after the
  // system string fill a batch to its cap.
  const size_t line_size = 100;
  const size_t per_batch = (log_files_batch_cap - system_line.size() + line_size - 1) / line_size;
  struct {
    const char* day;
    size_t lines;
  } rows[] = {
      {"20240201", per_batch - 1}, {"20240202", per_batch},         {"20240203", per_batch + 1},
      {"20240204", 2 * per_batch}, {"20240205", 3 * per_batch + 7},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lines);
    std::string expected = system_line;
    for (size_t i = 0; i < row.lines; i++) {
      char text[line_size];
      int n = snprintf(text, sizeof text, "%s-10:00:00 System: line %06zu ", row.day, i);
      std::string one = std::string(text, size_t(n)) + std::string(line_size - 1 - size_t(n), 'x');
      line(one.c_str());
      expected += one + "\n";
    }
    std::string file = path(std::string(row.day) + ".log");
    // Without a flush, every full batch has gone out already, and no more.
    ASSERT_TRUE(disk_writer_caught_up());
    size_t on_disk = read_file(file).size();
    EXPECT_EQ(on_disk >= log_files_batch_cap, expected.size() >= log_files_batch_cap) << on_disk;
    EXPECT_LT(on_disk, expected.size() + 1);
    EXPECT_EQ(expected.compare(0, on_disk, read_file(file)), 0) << "a full batch went out whole and in order";
    EXPECT_TRUE(flushed_to(file, expected));
  }
}

TEST_F(log_files_test, the_flush_timer_is_armed_by_a_line) {
  start();
  // The timer thread is not running here: run the due timers by hand once the
  // flush delay has passed.
  line("20240105-10:00:00 System: timed");
  sleep_ms(log_files_flush_ms + 100);
  locked([] {
    while (timers_run_due() <= clock_ms()) {
    }
  });
  uint64_t deadline = clock_ms() + 5000;
  std::string expected = std::string(identity.system) + "\n20240105-10:00:00 System: timed\n";
  while (read_file(path("20240105.log")) != expected && clock_ms() < deadline) sleep_ms(5);
  EXPECT_EQ(read_file(path("20240105.log")), expected);
}

uint64_t clock_far_ahead() { return ~uint64_t(0); }

TEST_F(log_files_test, a_lagging_disk_at_the_change_of_day_does_not_recurse) {
  start();
  line("20240107-23:59:59 System: before midnight");
  // The disk writer now refuses everything, and says so in the log: that line
  // comes back to the log files while they are handing over their batch.
  wasync_set_clock(clock_far_ahead);
  line("20240108-00:00:00 System: after midnight");
  wasync_set_clock(nullptr);
  // The lag report went to the file of its own day once the disk caught up.
  std::string today = path(date_of(wall_time()) + ".log");
  locked([] { log_files_flush(); });
  uint64_t deadline = clock_ms() + 5000;
  while (read_file(today).find("Filesystem: wasync excessive lag\n") == std::string::npos && clock_ms() < deadline)
    sleep_ms(5);
  EXPECT_NE(read_file(today).find("Filesystem: wasync excessive lag\n"), std::string::npos) << read_file(today);
}

TEST_F(log_files_test, a_file_that_cannot_be_opened_costs_only_its_own_lines) {
  ASSERT_EQ(mkdir(path("20240103.log").c_str(), 0755), 0);  // in the way of the day's file
  start();
  line("20240103-08:00:00 System: lost");
  line("20240103-08:00:01 System: lost too (the retry is not due yet)");
  // The next day's file opens at once, and the output goes on there.
  line("20240104-08:00:00 System: written");
  EXPECT_TRUE(flushed_to(path("20240104.log"), std::string(identity.system) + "\n20240104-08:00:00 System: written\n"));
  struct stat info;
  ASSERT_EQ(stat(path("20240103.log").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// The disk fills up: writes past the file size limit fail as they would on a
// full file system (EFBIG instead of ENOSPC), the same short write for the writer.
struct file_size_limit {
  rlimit saved{};
  explicit file_size_limit(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~file_size_limit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST_F(log_files_test, a_full_disk_costs_the_lines_of_that_time_and_the_file_goes_on) {
  start();
  std::string system_line = std::string(identity.system) + "\n";
  line("20240109-08:00:00 System: before");
  std::string before = system_line + "20240109-08:00:00 System: before\n";
  ASSERT_TRUE(flushed_to(path("20240109.log"), before));
  {
    file_size_limit full(before.size());
    line("20240109-08:00:01 System: while full");
    locked([] { log_files_flush(); });
    // The sentinel (4 bytes) fits; it is written after the batch, which failed.
    ASSERT_TRUE(disk_writer_caught_up());
  }
  EXPECT_EQ(read_file(path("20240109.log")), before);
  // Room again: the next flush opens the file afresh at its end.
  line("20240109-08:00:10 System: after");
  locked([] { log_files_flush(); });
  uint64_t deadline = clock_ms() + 5000;
  while (read_file(path("20240109.log")).find("System: after\n") == std::string::npos && clock_ms() < deadline)
    sleep_ms(5);
  std::string text = read_file(path("20240109.log"));
  EXPECT_EQ(text.rfind(before, 0), 0u) << text;
  EXPECT_NE(text.find("\n\n\n" + system_line), std::string::npos) << text;
  EXPECT_NE(text.find("20240109-08:00:10 System: after\n"), std::string::npos) << text;
}

TEST_F(log_files_test, a_symbolic_link_is_not_followed) {
  ASSERT_EQ(symlink(path("elsewhere").c_str(), path("20240106.log").c_str()), 0);
  start();
  line("20240106-08:00:00 System: x");
  locked([] { log_files_flush(); });
  ASSERT_TRUE(disk_writer_caught_up());
  EXPECT_FALSE(exists(path("elsewhere")));
}

TEST_F(log_files_test, cleanup_deletes_log_files_older_than_ten_days) {
  int64_t now = wall_time();
  std::string old_date = date_of(now - 11 * 86400), kept_date = date_of(now - 9 * 86400), today = date_of(now);
  struct {
    std::string name;
    bool deleted;
  } files[] = {
      {old_date + ".log", true},
      {old_date + ".LOG", true},
      {old_date.substr(0, 7) + ".log", false},
      {old_date + ".log.old", false},
      {"00000001.log", true},
      {kept_date + ".log", false},
      {today + ".log", false},
      {"notes.txt", false},
  };
  for (const auto& f : files) write_file(path(f.name), "x\n");
  start();
  uint64_t next = 0;
  locked([&] { next = log_files_cleanup(log_files_cleanup_slice_ms); });
  EXPECT_EQ(next, log_files_cleanup_period_ms);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(exists(path(f.name)), !f.deleted);
  }
}

TEST_F(log_files_test, cleanup_in_slices_goes_on_where_it_stopped) {
  // Twenty old files, each deleted in a slice of its own when the budget is 0.
  for (int i = 0; i < 20; i++) {
    char name[32];
    snprintf(name, sizeof name, "%s.log", date_of(wall_time() - (20 + i) * 86400).c_str());
    write_file(path(name), "x\n");
  }
  start();
  int slices = 0;
  uint64_t next = 0;
  do {
    locked([&] { next = log_files_cleanup(0); });
    slices++;
  } while (next != log_files_cleanup_period_ms && slices < 100);
  EXPECT_EQ(next, log_files_cleanup_period_ms);
  EXPECT_GE(slices, 20) << "a zero budget stops after every entry";
  for (int i = 0; i < 20; i++) EXPECT_FALSE(exists(path(date_of(wall_time() - (20 + i) * 86400) + ".log"))) << i;

  // A directory that cannot be opened waits a day.
  system(("rm -rf '" + dir + "'").c_str());
  locked([&] { next = log_files_cleanup(log_files_cleanup_slice_ms); });
  EXPECT_EQ(next, log_files_cleanup_period_ms);
}

} // namespace
