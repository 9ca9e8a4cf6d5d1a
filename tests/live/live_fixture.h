// Shared pieces of the live TV tests: the engine fixture (record path, clock,
// tuner streams the test controls) with a live_tv of the test's own, and ways
// to feed a channel's worker and to build a chain of files by hand.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/file.h"
#include "core/list.h"
#include "core/memory.h"
#include "core/key.h"
#include "library/file_deleter.h"
#include "library/recording_file.h"
#include "live/live_channel.h"
#include "live/live_client.h"
#include "../engine/engine_fixture.h"

namespace live_test {

using namespace engine_test;

// Run `f` under the world lock, as the engine's threads run live TV.
template <class F>
void locked(F&& f) {
  world_run([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

inline const recording_type* mpg() { return recording_type_find("x.mpg"); }

class live_fixture : public engine_fixture {
protected:
  static void SetUpTestSuite() {
    engine_fixture::SetUpTestSuite();
    static bool deleter = false;
    if (!deleter) {
      ASSERT_TRUE(file_deleter_init());
      deleter = true;
    }
  }

  void SetUp() override {
    engine_fixture::SetUp();
    locked([&] { live_tv_init(&tv, nullptr); });
  }

  void TearDown() override {
    locked([&] { live_tv_clear(&tv); });
    file_deleter_run();
    engine_fixture::TearDown();
  }

  live_client* take(uint64_t client_key, uint64_t session_key, const char* channel = "5.1") {
    live_client* client = nullptr;
    locked([&] { client = live_client_find_create(&tv, client_key, session_key, channel); });
    return client;
  }

  void release(live_client* client) {
    locked([&] { live_client_release(client); });
  }

  // Feed bytes [from, from + n) of the test stream to the worker as its tuner
  // stream would, `offset` counting the stream's bytes before them.
  void feed(recording_worker* worker, size_t from, size_t n) {
    const std::string& ts = transport_stream();
    ASSERT_GE(ts.size(), from + n);
    locked([&] {
      buffer* b = piece(ts, from, n);
      recording_worker_data(worker, mpg(), from, b);
      buffer_free(b);
    });
  }

  // Replace the channel's files with hand-made ones of these sizes (the last
  // is current), each filled with its own byte value 'A', 'B', ...
  void make_chain(live_channel* channel, std::initializer_list<uint64_t> sizes) {
    locked([&] {
      while (live_channel_file* f = list_pop_front(&channel->files)) {
        tracked_free(f->path);
        tracked_free(f);
      }
    });
    char letter = 'A';
    size_t i = 0;
    for (uint64_t size : sizes) {
      std::string path = dir / (std::string("chain-") + letter + ".mpg");
      ASSERT_TRUE(library_test::write_text(path, std::string(size, letter)));
      auto* f = tracked_new<live_channel_file>(pkg::dvr, live_type::file);
      f->path = tracked_strdup(path.c_str(), pkg::dvr, live_type::file);
      f->start = fake_now - 1000;
      f->expiry = fake_now + 3600;
      bool last = ++i == sizes.size();
      if (!last) {
        f->size = size;
        f->end = fake_now - 100;
      }
      locked([&] { list_append(&channel->files, f); });
      letter++;
    }
  }

  // The byte the handle stands at, or 0 at the end of its file.
  static char byte_at(open_file* handle) {
    char c = 0;
    return file_read(handle, &c, 1) == 1 ? c : 0;
  }

  // The daemon's record, cleared for each test: the status report reads it.
  live_tv& tv = *live_main();
};

} // namespace live_test
