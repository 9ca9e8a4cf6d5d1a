// Shared pieces of the recording engine tests: a record path of its own, a
// clock the test sets, tuner streams the test controls, events built from a
// few fields, and real transport-stream bytes made by ffmpeg.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/identity.h"
#include "core/timer.h"
#include "engine/recording_event.h"
#include "engine/recording_worker.h"
#include "engine/scheduler.h"
#include "../library/library_fixture.h"

namespace engine_test {

using library_test::count_of;
using library_test::eventually;
using library_test::log_watch;
using library_test::read_header;

constexpr int64_t t0 = 1709317800;  // 2024-03-01 18:30:00 UTC

// The clock the engine reads in these tests.
inline int64_t fake_now = t0;
inline int64_t fake_clock() { return fake_now; }

// Tuner streams as the test wants them: attach succeeds while `available`,
// and every attached worker is remembered.
struct fake_streams {
  bool available = true;
  uint32_t count = 0;
  bool can_share = false;
  std::vector<recording_worker*> attached;
  std::vector<recording_worker*> detached;
};
inline fake_streams streams;
// Any non-null pointer serves as the stream: the worker only hands it back.
inline tuner_stream* const the_stream = reinterpret_cast<tuner_stream*>(&streams);

inline void install_fake_streams() {
  static const worker_hooks hooks = {
      [](void*, recording_worker* w, uint64_t) -> tuner_stream* {
        if (!streams.available) return nullptr;
        streams.attached.push_back(w);
        return the_stream;
      },
      [](void*, tuner_stream*, recording_worker* w) { streams.detached.push_back(w); },
      [](void*) { return streams.count; },
      [](void*, uint64_t) { return streams.can_share; },
      [](void*, const tuner_stream*) -> uint32_t { return 0x1234ABCD; },
      nullptr,
  };
  worker_hooks_set(&hooks);
}

// The services the engine uses, once per test program.
inline void start_engine_services() {
  static bool started = false;
  if (started) return;
  ASSERT_NO_FATAL_FAILURE(library_test::start_library_services());
  ASSERT_TRUE(timers_init());
  started = true;
}

// What an event is made of, with defaults for the rest.
struct event_fields {
  const char* channel = "5.1";
  const char* program_id = "EP001";
  int64_t record_start = t0;
  int64_t record_end = t0 + 1800;
  const char* title = "News";
  const char* category = "series";
  bool duplicate = false;
  int64_t start = 0;  // StartTime; 0: the record start
};

inline recording_event* make_event(const event_fields& fields) {
  dict d{};
  dict_set_string(&d, "ProgramID", fields.program_id);
  dict_set_string(&d, "SeriesID", "SH001");
  dict_set_string(&d, "Title", fields.title);
  dict_set_string(&d, "ChannelNumber", fields.channel);
  dict_set_string(&d, "ChannelName", "WXYZ");
  if (fields.category) dict_set_string(&d, "Category", fields.category);
  dict_set_int(&d, "StartTime", fields.start ? fields.start : fields.record_start);
  dict_set_int(&d, "RecordStartTime", fields.record_start);
  dict_set_int(&d, "RecordEndTime", fields.record_end);
  dict_set_int(&d, "_Priority", 3);
  if (fields.duplicate) dict_set_int(&d, "_RecordDuplicate", 1);
  return recording_event_create(&d);
}

// A record path of its own for each test, the fake clock and streams, plenty
// of space, a StorageID and room for streams.
class engine_fixture : public testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(start_engine_services()); }

  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    identity_set_record_path(dir.path().c_str());
    identity.storage_id_valid = true;
    identity.record_streams_max = 4;
    fake_now = t0;
    scheduler_set_clock(fake_clock);
    scheduler_set_free_space_query([](const char*) -> uint64_t { return free_bytes; });
    free_bytes = uint64_t(1) << 40;
    streams = fake_streams{};
    install_fake_streams();
    world_run([](void* s) { scheduler_init(static_cast<scheduler*>(s)); }, &sched);
  }

  void TearDown() override {
    for (library_entry* e : indexed) {
      library_remove(e);
      library_entry_free(e);
    }
    world_run([](void* s) { scheduler_clear(static_cast<scheduler*>(s)); }, &sched);
    drain_writer();
    worker_hooks_set(nullptr);
    scheduler_set_free_space_query(nullptr);
    scheduler_set_clock(nullptr);
    identity_set_record_path("");
  }

  // Wait until the disk writer has written everything queued so far: a file
  // opened and closed after the rest is done last.
  void drain_writer() {
    std::string marker = dir / ".drain";
    wasync_file* f = wasync_create(marker.c_str());
    ASSERT_NE(f, nullptr);
    buffer* b = buffer_create_size(1);
    buffer_put_bytes(b, "x", 1);
    ASSERT_TRUE(wasync_write(f, b));
    buffer_free(b);
    wasync_close(f);
    ASSERT_TRUE(eventually([&] { return test_support::read_file(marker) == "x"; }));
    unlink(marker.c_str());
  }

  // Put a recording of `program_id` into the index (in a folder of its own).
  void index_recording(const char* program_id) {
    std::string folder = dir / "Earlier";
    mkdir(folder.c_str(), 0777);
    std::string path = folder + "/" + program_id + ".mpg";
    ASSERT_TRUE(library_test::write_recording(path, library_test::episode("SH001", "News", program_id, t0)));
    library_entry* entry = library_read_entry(path.c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(library_add(entry));
    indexed.push_back(entry);
  }

  std::vector<library_entry*> indexed;
  static inline uint64_t free_bytes = 0;
  library_test::temp_dir dir;
  scheduler sched{};
};

// Transport-stream bytes: two seconds of test picture and tone, made once per
// test program by ffmpeg. Empty (and a failure) without ffmpeg.
inline const std::string& transport_stream() {
  static std::string bytes = [] {
    test_support::scratch_dir scratch("qv-ts-");
    std::string path = scratch / "in.ts";
    std::string command =
        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=2:size=160x120:rate=10 "
        "-f lavfi -i sine=duration=2 -c:v mpeg2video -c:a mp2 -f mpegts '" + path + "'";
    if (system(command.c_str()) != 0) return std::string();
    return test_support::read_file(path);
  }();
  return bytes;
}

// A buffer holding bytes [from, from + n) of `source`, cursor at the start as
// the tuner stream delivers it.
inline buffer* piece(const std::string& source, size_t from, size_t n) {
  buffer* b = buffer_create_size(n);
  buffer_put_bytes(b, source.data() + from, n);
  buffer_rewind(b);
  return b;
}

} // namespace engine_test
