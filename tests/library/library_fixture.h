// Shared pieces of the library tests: temporary record paths, recording files
// written with the engine's own header, and a reader of the system log.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/dict.h"
#include "core/dispatcher.h"
#include "core/fs_watch.h"
#include "core/log.h"
#include "engine/wasync.h"
#include "library/index.h"
#include "library/recording_file.h"
#include "../support/log_watch.h"
#include "../support/scratch_dir.h"

namespace library_test {

using test_support::count_of;
using test_support::log_watch;

// A fresh directory (path ending in '/') removed with everything in it.
class temp_dir {
public:
  temp_dir() : path_(scratch_.ok() ? scratch_.path() + "/" : std::string()) {}
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + relative; }

private:
  test_support::scratch_dir scratch_{"qv-library-"};
  std::string path_;
};

// The index, the write queue and the folder watch, set up as the daemon sets
// them up. Once per test program, from SetUpTestSuite, wrapped in
// ASSERT_NO_FATAL_FAILURE.
inline void start_library_services() {
  ASSERT_TRUE(library_init());
  ASSERT_TRUE(wasync_init());
  ASSERT_TRUE(wasync_start());
  ASSERT_TRUE(fswatch_init());
}

// Metadata of a test recording: string members, then integer members.
struct metadata {
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<std::pair<std::string, int64_t>> integers;
};

// The usual members of an episode.
inline metadata episode(const std::string& series_id, const std::string& title, const std::string& program_id,
                        int64_t start_time = 0) {
  metadata m;
  m.strings = {{"SeriesID", series_id}, {"Title", title}, {"ProgramID", program_id}, {"Category", "series"}};
  if (start_time) m.integers.push_back({"StartTime", start_time});
  return m;
}

// Write a recording file: the engine's header for `m`, then some null packets.
inline bool write_recording(const std::string& path, const metadata& m) {
  dict d = {};
  bool ok = true;
  for (const auto& [name, value] : m.strings) ok = ok && dict_set_string(&d, name.c_str(), value.c_str());
  for (const auto& [name, value] : m.integers) ok = ok && dict_set_int(&d, name.c_str(), value);
  std::vector<uint8_t> bytes(recording_header_size + 10 * recording_packet_size, 0xFF);
  ok = ok && recording_header_build(&d, bytes.data(), nullptr);
  dict_clear(&d);
  for (size_t at = recording_header_size; at < bytes.size(); at += recording_packet_size) {
    bytes[at] = 0x47;
    bytes[at + 1] = 0x1F;
    bytes[at + 2] = 0xFF;
    bytes[at + 3] = 0x10;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
  if (fd < 0) return false;
  ok = ok && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// A file with any bytes.
inline bool write_text(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The header of a file as a dictionary; false when it does not read.
inline bool read_header(const std::string& path, dict* out) {
  open_file* file = file_open_read(path.c_str());
  if (!file) return false;
  bool ok = recording_header_read(out, file);
  file_close(file);
  return ok;
}

// Wait up to `timeout_ms` for `condition`, polling every 20 ms.
template <class C>
bool eventually(C&& condition, uint64_t timeout_ms = 5000) {
  uint64_t deadline = clock_ms() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (clock_ms() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace library_test
