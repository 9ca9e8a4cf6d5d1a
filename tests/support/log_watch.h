// Test support: the system log as the lines a test caused, read through a
// log reader of the system ring.
#pragma once
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/log.h"

namespace test_support {

// Reads the system log from the moment it was made.
class log_watch {
public:
  log_watch() {
    world_run([](void* self) {
      auto* w = static_cast<log_watch*>(self);
      w->reader_ = log_reader_create(log_system_ring());
      while (log_reader_peek(w->reader_)) log_reader_advance(w->reader_);
    }, this);
  }
  ~log_watch() {
    world_run([](void* self) { log_reader_release(static_cast<log_watch*>(self)->reader_); }, this);
  }
  log_watch(const log_watch&) = delete;
  log_watch& operator=(const log_watch&) = delete;

  // Messages (the text after "Category: ") logged since the last call.
  std::vector<std::string> take() {
    world_run([](void* self) {
      auto* w = static_cast<log_watch*>(self);
      while (const char* line = log_reader_peek(w->reader_)) {
        std::string text(line);
        size_t colon = text.find(": ");
        w->lines_.push_back(colon == std::string::npos ? text : text.substr(colon + 2));
        log_reader_advance(w->reader_);
      }
    }, this);
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
  }

private:
  log_reader* reader_ = nullptr;
  std::vector<std::string> lines_;
};

// How many of the lines are exactly `message`.
inline size_t count_of(const std::vector<std::string>& lines, const std::string& message) {
  size_t n = 0;
  for (const auto& line : lines) n += line == message;
  return n;
}

} // namespace test_support
