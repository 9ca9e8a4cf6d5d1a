#include "core/wasync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/file.h"
#include "core/log.h"
#include "core/memory.h"
#include "../support/scratch_dir.h"

namespace {

using test_support::read_file;

// The lag rule reads this clock; the tests move it by hand.
std::atomic<uint64_t> fake_now{1000000};
uint64_t fake_clock() { return fake_now.load(); }

// A buffer holding `bytes`, cursor at its end as after writing into it.
buffer* make_buffer(const std::string& bytes) {
  buffer* b = buffer_create();
  EXPECT_NE(b, nullptr);
  EXPECT_TRUE(buffer_reserve(b, bytes.size()));
  buffer_put_bytes(b, bytes.data(), bytes.size());
  return b;
}

// Queue `bytes` to `file`; the caller's buffer record is freed here.
bool write(wasync_file* file, const std::string& bytes) {
  buffer* b = make_buffer(bytes);
  bool ok = wasync_write(file, b);
  if (ok) EXPECT_EQ(buffer_length(b), 0u) << "the storage was taken over";
  else EXPECT_EQ(buffer_length(b), bytes.size()) << "a refused buffer keeps its content";
  buffer_free(b);
  return ok;
}

bool wait_until(bool (*done)(void*), void* argument) {
  uint64_t deadline = clock_ms() + 5000;
  while (!done(argument)) {
    if (clock_ms() >= deadline) return false;
    sleep_ms(2);
  }
  return true;
}

class wasync_test : public testing::Test {
protected:
  static void SetUpTestSuite() {
    static bool started = false;
    ASSERT_TRUE(wasync_init());
    if (!started) {
      started = wasync_start();
      ASSERT_TRUE(started);
    }
  }
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    dir = scratch.path();
    wasync_set_clock(fake_clock);
    world_run([](void* r) { *static_cast<log_reader**>(r) = log_reader_create(log_system_ring()); }, &reader);
    ASSERT_NE(reader, nullptr);
    logged("");  // skip what earlier tests logged
    drain();
    wasync_stats ignored;
    wasync_snapshot(&ignored);
  }
  void TearDown() override {
    drain();
    wasync_set_clock(nullptr);
    world_run([](void* r) { log_reader_release(static_cast<log_reader*>(r)); }, reader);
  }
  std::string path(const char* name) const { return dir + "/" + name; }

  // The system log lines written since the test began that end in `text`.
  int logged(const std::string& text) {
    struct scan {
      log_reader* reader;
      std::string text;
      int count;
    } c{reader, ": " + text, 0};
    world_run(
        [](void* a) {
          auto* c = static_cast<scan*>(a);
          for (const char* line; (line = log_reader_peek(c->reader)); log_reader_advance(c->reader)) {
            std::string l = line;
            if (l.size() >= c->text.size() && l.compare(l.size() - c->text.size(), c->text.size(), c->text) == 0 &&
                l.find(" Filesystem: ") != std::string::npos)
              c->count++;
          }
        },
        &c);
    return c.count;
  }

  // Wait until everything queued before now is on disk: the queue is written in
  // order, so once a marker queued last has arrived, so has the rest.
  void drain() {
    std::string marker = path("marker");
    unlink(marker.c_str());
    wasync_file* m = wasync_create(marker.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(write(m, "!"));
    wasync_close(m);
    ASSERT_TRUE(wait_until([](void* p) { return read_file(*static_cast<std::string*>(p)) == "!"; }, &marker));
    unlink(marker.c_str());
  }

  // Hold the writer thread inside a write to a pipe nobody reads yet, so the
  // queue behind it stands still.
  void block_writer() {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);
    // The writer's own end of the pipe (wasync_create opens regular files only).
    blocker = wasync_adopt(file_adopt(open(fifo.c_str(), O_RDWR | O_CLOEXEC)));
    ASSERT_NE(blocker, nullptr);
    ASSERT_TRUE(write(blocker, std::string(blocker_size, 'p')));
    // Once bytes arrive the writer has taken the item and is stuck in it.
    pollfd p{fifo_reader, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }
  void release_writer() {
    size_t got = 0;
    char chunk[65536];
    uint64_t deadline = clock_ms() + 5000;
    while (got < blocker_size && clock_ms() < deadline) {
      ssize_t n = read(fifo_reader, chunk, sizeof chunk);
      if (n > 0) got += static_cast<size_t>(n);
      else sleep_ms(1);
    }
    EXPECT_EQ(got, blocker_size);
    wasync_close(blocker);
    close(fifo_reader);
  }

  static constexpr size_t blocker_size = 300000;  // well over a pipe's capacity
  test_support::scratch_dir scratch{"qv_wasync_"};
  std::string dir;
  log_reader* reader = nullptr;
  int fifo_reader = -1;
  wasync_file* blocker = nullptr;
};

TEST_F(wasync_test, create_and_open_existing) {
  EXPECT_EQ(wasync_open_existing(path("missing").c_str()), nullptr);
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(wasync_create(path("link").c_str()), nullptr);

  FILE* f = fopen(path("old").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("0123456789", f);
  fclose(f);
  uint64_t blocks = memory_block_count();
  wasync_file* file = wasync_open_existing(path("old").c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(wasync_size(file), 10u);
  EXPECT_EQ(wasync_position(file, 99), 0u);
  // Writing at 0 overwrites, the rest stays (nothing is truncated).
  ASSERT_TRUE(write(file, "ab"));
  EXPECT_TRUE(wasync_seek_end(file));
  EXPECT_EQ(wasync_position(file, 99), 10u);
  ASSERT_TRUE(write(file, "XY"));
  EXPECT_EQ(wasync_size(file), 12u);
  wasync_close(file);
  drain();
  EXPECT_EQ(read_file(path("old")), "ab23456789XY");
  EXPECT_EQ(memory_block_count(), blocks) << "the file and its items were freed";

  // A new file is created 0664 (before the umask).
  mode_t mask = umask(0);
  file = wasync_create(path("new").c_str());
  umask(mask);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(wasync_size(file), 0u);
  wasync_close(file);
  struct stat info;
  ASSERT_EQ(stat(path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0664u);
}

TEST_F(wasync_test, coalescing_limits) {
  wasync_file* a = wasync_create(path("a").c_str());
  wasync_file* b = wasync_create(path("b").c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  block_writer();
  wasync_stats s;
  wasync_snapshot(&s);

  std::string a_expected, b_expected;
  struct step {
    wasync_file* file;
    size_t bytes;
    uint32_t items;  // queued afterwards
    uint32_t buffers;
  };
  const step steps[] = {
      {a, 65536, 1, 1},
      {a, 65536, 1, 2},   // 131072: still one item
      {a, 65536, 2, 3},   // 131072 + 65536 > 131072: a new item
      {b, 100, 3, 4},     // another file: its own item
      {a, 100, 3, 5},     // joins a's newest item although b's came between
  };
  uint64_t bytes = 0;
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    SCOPED_TRACE(i);
    const step& st = steps[i];
    std::string data(st.bytes, static_cast<char>('a' + i));
    ASSERT_TRUE(write(st.file, data));
    (st.file == a ? a_expected : b_expected) += data;
    bytes += st.bytes;
    wasync_snapshot(&s);
    EXPECT_EQ(s.queued_items, st.items);
    EXPECT_EQ(s.queued_buffers, st.buffers);
    EXPECT_EQ(s.queued_bytes, bytes);
  }
  // At most 128 buffers per item: b's item takes 127 more small writes, and
  // the next one starts another item.
  for (int i = 0; i < 128; i++) {
    std::string data(10, static_cast<char>('0' + i % 10));
    ASSERT_TRUE(write(b, data));
    b_expected += data;
    wasync_snapshot(&s);
    ASSERT_EQ(s.queued_items, i < 127 ? 3u : 4u) << i;
  }
  EXPECT_EQ(s.queued_buffers, 133u);
  EXPECT_EQ(s.queued_bytes, bytes + 1280);

  release_writer();
  wasync_close(a);
  wasync_close(b);
  drain();
  EXPECT_EQ(read_file(path("a")), a_expected);
  EXPECT_EQ(read_file(path("b")), b_expected);
}

TEST_F(wasync_test, positions_and_seeks_between_writes) {
  wasync_file* f = wasync_create(path("f").c_str());
  ASSERT_NE(f, nullptr);
  block_writer();
  wasync_stats s;

  ASSERT_TRUE(write(f, "AAAA"));
  EXPECT_TRUE(wasync_set_position(f, 100));
  ASSERT_TRUE(write(f, "BBBB"));
  wasync_snapshot(&s);
  EXPECT_EQ(s.queued_items, 2u) << "a write elsewhere starts a new item";
  EXPECT_EQ(wasync_size(f), 104u);

  // Overwrite a broken tail: back two bytes and write over them.
  ASSERT_TRUE(write(f, "CCCC"));
  EXPECT_FALSE(wasync_back(f, 109));
  EXPECT_EQ(wasync_position(f, 0), 108u);
  EXPECT_TRUE(wasync_back(f, 2));
  ASSERT_TRUE(write(f, "DD"));
  // Back to the start, over the first bytes.
  EXPECT_TRUE(wasync_set_position(f, 1));
  ASSERT_TRUE(write(f, "e"));
  EXPECT_EQ(wasync_position(f, 0), 2u);
  EXPECT_EQ(wasync_size(f), 108u);
  EXPECT_TRUE(wasync_seek_end(f));
  EXPECT_EQ(wasync_position(f, 0), 108u);

  release_writer();
  wasync_close(f);
  drain();
  std::string expected = "AeAA" + std::string(96, '\0') + "BBBBCCDD";
  EXPECT_EQ(read_file(path("f")), expected);
}

TEST_F(wasync_test, a_failed_file_refuses_further_data_and_others_go_on) {
  wasync_file* bad = wasync_create(path("bad").c_str());
  wasync_file* good = wasync_create(path("good").c_str());
  ASSERT_NE(bad, nullptr);
  ASSERT_NE(good, nullptr);
  block_writer();
  ASSERT_TRUE(write(bad, "first"));
  // A position the system cannot seek to: the writer's seek fails.
  EXPECT_TRUE(wasync_set_position(bad, uint64_t(1) << 63));
  ASSERT_TRUE(write(bad, "unreachable"));
  // Queued behind the failure: dropped without being written.
  EXPECT_TRUE(wasync_set_position(bad, 5));
  ASSERT_TRUE(write(bad, "dropped"));
  ASSERT_TRUE(write(good, "fine"));
  release_writer();
  ASSERT_TRUE(wait_until([](void* f) { return wasync_failed(static_cast<wasync_file*>(f)); }, bad));
  drain();

  uint64_t position = wasync_position(bad, 777);
  EXPECT_EQ(position, 777u) << "a failed file reports the fallback";
  EXPECT_FALSE(write(bad, "more"));
  EXPECT_FALSE(wasync_set_position(bad, 0));
  EXPECT_FALSE(wasync_seek_end(bad));
  EXPECT_FALSE(wasync_back(bad, 0));
  EXPECT_EQ(wasync_position(bad, 777), 777u);

  ASSERT_TRUE(write(good, " too"));
  wasync_close(bad);
  wasync_close(good);
  drain();
  EXPECT_EQ(read_file(path("bad")), "first");
  EXPECT_EQ(read_file(path("good")), "fine too");
  EXPECT_EQ(logged("wasync seek failed 5->9223372036854775808"), 1);
}

TEST_F(wasync_test, a_short_write_fails_the_file) {
  wasync_file* f = wasync_create(path("f").c_str());
  ASSERT_NE(f, nullptr);
  // The file-size limit stops the write half-way: 1000 of 2000 bytes land.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {}, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool queued = write(f, std::string(2000, 'x'));
  bool failed = wait_until([](void* f) { return wasync_failed(static_cast<wasync_file*>(f)); }, f);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_TRUE(queued);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(write(f, "more"));
  wasync_close(f);
  drain();
  EXPECT_EQ(read_file(path("f")).size(), 1000u);
  EXPECT_EQ(logged("wasync write failed (1000 of 2000 at 0)"), 1);
}

TEST_F(wasync_test, excessive_lag_refuses_data_and_fails_the_late_item) {
  wasync_file* late = wasync_create(path("late").c_str());
  wasync_file* other = wasync_create(path("other").c_str());
  ASSERT_NE(late, nullptr);
  ASSERT_NE(other, nullptr);
  block_writer();
  ASSERT_TRUE(write(late, "waits"));
  fake_now += wasync_lag_limit_ms - 1;
  ASSERT_TRUE(write(other, "in time"));
  // The item being written has been in the queue for ten seconds: everything
  // is refused.
  fake_now += 1;
  EXPECT_FALSE(write(other, "refused"));
  EXPECT_EQ(wasync_position(other, 0), 7u);
  EXPECT_EQ(logged("wasync excessive lag"), 1);
  release_writer();
  // The item that waited ten seconds fails its file; the next one was queued
  // later and is written.
  ASSERT_TRUE(wait_until([](void* f) { return wasync_failed(static_cast<wasync_file*>(f)); }, late));
  drain();
  EXPECT_FALSE(wasync_failed(other));
  EXPECT_EQ(logged("wasync excessive lag"), 1) << "the writer's own report of the late item";
  // With the queue empty again, data is taken.
  EXPECT_TRUE(write(other, "!"));
  wasync_close(late);
  wasync_close(other);
  drain();
  EXPECT_EQ(read_file(path("late")), "");
  EXPECT_EQ(read_file(path("other")), "in time!");
}

TEST_F(wasync_test, snapshots) {
  wasync_file* f = wasync_create(path("f").c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(write(f, std::string(5000, 'a')));
  ASSERT_TRUE(write(f, std::string(3000, 'b')));
  wasync_close(f);
  drain();
  wasync_stats s;
  wasync_snapshot(&s);
  EXPECT_EQ(s.bytes_written, 8001u) << "the two writes and the drain marker";
  EXPECT_GE(s.write_ms, s.worst_ms);
  EXPECT_EQ(s.queued_items, 0u);
  EXPECT_EQ(s.queued_bytes, 0u);
  EXPECT_GE(s.peak_items, 1u);
  EXPECT_GE(s.peak_bytes, 1u);

  // Twice in a row: nothing written in between, and the peaks are the queue as it is.
  f = wasync_create(path("g").c_str());
  ASSERT_NE(f, nullptr);
  block_writer();
  ASSERT_TRUE(write(f, std::string(100, 'c')));
  ASSERT_TRUE(wasync_set_position(f, 1000));
  ASSERT_TRUE(write(f, std::string(50, 'd')));
  wasync_snapshot(&s);
  wasync_snapshot(&s);
  EXPECT_EQ(s.bytes_written, 0u);
  EXPECT_EQ(s.write_ms, 0u);
  EXPECT_EQ(s.worst_ms, 0u);
  EXPECT_EQ(s.queued_items, 2u);
  EXPECT_EQ(s.queued_buffers, 2u);
  EXPECT_EQ(s.queued_bytes, 150u);
  EXPECT_EQ(s.peak_items, 2u);
  EXPECT_EQ(s.peak_buffers, 2u);
  EXPECT_EQ(s.peak_bytes, 150u);
  release_writer();
  wasync_close(f);
  drain();
  wasync_snapshot(&s);
  EXPECT_EQ(s.bytes_written, blocker_size + 150 + 1);
  EXPECT_EQ(s.queued_items, 0u);
  EXPECT_GE(s.peak_items, 2u) << "the peak remembers the queue of the period";
}

} // namespace
