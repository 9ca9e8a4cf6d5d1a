// Test support: a FIFO put where the engine expects a recording, and a watch
// that tells whether anything opened it. Code that opens a FIFO blocks (in
// open, or in the first read) until a writer comes; the watch is that writer,
// so such code fails its test instead of hanging it.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace test_support {

class fifo_watch {
public:
  // Makes the FIFO at `path`; ok() tells whether that worked.
  explicit fifo_watch(std::string path) : path_(std::move(path)) {
    made_ = mkfifo(path_.c_str(), 0666) == 0;
    if (made_) thread_ = std::thread([this] { run(); });
  }
  ~fifo_watch() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  fifo_watch(const fifo_watch&) = delete;
  fifo_watch& operator=(const fifo_watch&) = delete;

  bool ok() const { return made_; }
  const std::string& path() const { return path_; }
  // True once something held the FIFO open for reading.
  bool opened() const { return opened_.load(); }

private:
  void run() {
    // Bounded: the test ends the watch; a poll every 10 ms finds a reader.
    static const char zeros[65536] = {};
    while (!stop_.load()) {
      // A writer's non-blocking open succeeds only while a reader has the
      // FIFO open, and it releases a reader waiting in open().
      int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        opened_.store(true);
        // Enough bytes for a header read to end, then the end of the stream.
        ssize_t ignored = write(fd, zeros, sizeof zeros);
        (void)ignored;
        close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string path_;
  bool made_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

} // namespace test_support
