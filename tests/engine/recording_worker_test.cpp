/*
 * Tests the recording worker, which takes stream pieces at offsets, aligns them to 188-byte
 * packets and writes a file through an asynchronous writer. The file is a fixed-size header
 * followed by packets, and the header finally records success or a partial-recording code. The
 * fixture creates workers in the start state, feeds them slices of an ffmpeg-made transport
 * stream, and sets fake_now to control the times the worker records. Each test runs feed calls,
 * then optional fail, restart, flag or transition calls, then stop, which drains the writer so
 * read_back sees the final file. Tests also cover resume, refusals and the bytes-to-write figure.
 */
#include "engine/recording_worker.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/key.h"
#include "library/library.h"
#include "library/recording_file.h"
#include "library/segment_index.h"
#include "engine_fixture.h"
#include "../support/fifo_watch.h"

namespace {

using namespace engine_test;
using test_support::read_file;

// Looks up the recording type by a .mpg file name. Every feed hands this type to the worker.
const recording_type* mpg() { return recording_type_find("x.mpg"); }

class worker_test : public engine_fixture {
protected:
  void SetUp() override {
    engine_fixture::SetUp();
    ASSERT_FALSE(transport_stream().empty()) << "ffmpeg made no transport stream";
    // Every offset used below is a multiple of 188, so the stream must consist of whole packets.
    ASSERT_EQ(transport_stream().size() % 188, 0u);
  }
  void TearDown() override {
    // stop removes its worker from this vector first, so only workers that were never stopped are
    // freed here.
    for (recording_worker* w : workers) recording_worker_free(w);
    engine_fixture::TearDown();
  }

  // A worker for the event, as admission leaves it for a recording that starts.
  recording_worker* start_worker(const event_fields& fields = {}) {
    recording_event* event = make_event(fields);
    EXPECT_NE(event, nullptr);
    recording_worker* w = recording_worker_create(event);
    // The event is freed right after create, so the worker cannot rely on it afterwards.
    recording_event_free(event);
    EXPECT_NE(w, nullptr);
    // Admission would leave a starting recording in this state; the test sets it by hand.
    w->state = worker_state::start;
    workers.push_back(w);
    return w;
  }

  // Give the worker bytes [from, from + n) of the test stream at that offset.
  void feed(recording_worker* w, size_t from, size_t n, uint64_t offset) {
    // The buffer is freed as soon as recording_worker_data returns.
    buffer* b = piece(transport_stream(), from, n);
    recording_worker_data(w, mpg(), offset, b);
    buffer_free(b);
  }

  // Stop the worker as the scheduler does at its end and wait for the disk.
  void stop(recording_worker* w) {
    std::erase(workers, w);
    recording_worker_stop(w);
    // Waits until the asynchronous writes are on disk, so the final header and data can be read
    // back.
    drain_writer();
  }

  // By default the folder is the title and the file name is the event name plus ".mpg".
  std::string file_of(const char* folder = "News", const char* name = "News [20240301-1830].mpg") {
    return dir / (std::string(folder) + "/" + name);
  }

  // The finished file: its header as a dictionary, and the stream after it.
  struct finished {
    dict header{};
    std::string data;
    ~finished() { dict_clear(&header); }
  };
  // Besides parsing the header, this checks that the rest is whole packets, each starting with the
  // 0x47 sync byte.
  void read_back(const std::string& path, finished* out) {
    ASSERT_TRUE(read_header(path, &out->header)) << path;
    std::string whole = read_file(path);
    ASSERT_GE(whole.size(), recording_header_size);
    out->data = whole.substr(recording_header_size);
    ASSERT_EQ(out->data.size() % recording_packet_size, 0u) << "whole packets after the header";
    for (size_t at = 0; at < out->data.size(); at += recording_packet_size)
      ASSERT_EQ(static_cast<uint8_t>(out->data[at]), 0x47) << "sync byte of the packet at " << at;
  }

  std::vector<recording_worker*> workers;
};

TEST_F(worker_test, records_the_stream_into_a_file_that_reads_back_and_indexes) {
  const std::string& ts = transport_stream();
  recording_worker* w = start_worker();
  log_watch log;
  // Pieces of uneven sizes, as the network delivers them.
  size_t at = 0;
  // The pieces 1000 and 7 end inside packets, so the worker must carry partial bytes from one call
  // to the next.
  for (size_t size : {1000u, 7u, 65536u, 188u, 50000u}) {
    size_t n = std::min(size, ts.size() - at);
    feed(w, at, n, at);
    at += n;
  }
  EXPECT_EQ(w->state, worker_state::data);
  // file_id is the key of the full file path.
  EXPECT_EQ(w->file_id, key_of_text(file_of().c_str()));
  EXPECT_EQ(count_of(log.take(), "recording started News [20240301-1830]"), 1u);
  // Stopping exactly at the record end sets no early-end flag.
  fake_now = t0 + 1800;
  stop(w);

  finished f;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of(), &f));
  // Only whole packets reach the file. For example, if all 116731 bytes fit, 116731 mod 188 = 171
  // trailing bytes are left out.
  EXPECT_EQ(f.data, ts.substr(0, at - at % 188)) << "the last broken packet is left out or overwritten";
  EXPECT_EQ(dict_get_int(&f.header, "RecordSuccess", 0), 1);
  EXPECT_EQ(dict_find(&f.header, "RecordError"), nullptr);
  EXPECT_EQ(dict_get_int(&f.header, "RecordStartTime", 0), t0);
  EXPECT_EQ(dict_get_int(&f.header, "RecordEndTime", 0), t0 + 1800);
  EXPECT_STREQ(dict_get_string(&f.header, "ChannelName", ""), "WXYZ");
  // Underscore keys such as _Priority are engine instructions and never reach the file.
  EXPECT_EQ(dict_find(&f.header, "_Priority"), nullptr) << "engine instructions never reach the file";

  library_entry* entry = library_read_entry(file_of().c_str());
  ASSERT_NE(entry, nullptr) << "the library indexes the recording";
  EXPECT_STREQ(dict_get_string(&entry->metadata, "ProgramID", ""), "EP001");
  library_entry_free(entry);

  // ffprobe reads the whole file, header included, and must still find MPEG-2 video.
  std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file_of() + "'";
  FILE* p = popen(probe.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[256] = {};
  size_t n = fread(out, 1, sizeof out - 1, p);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(std::string(out, n).find("mpeg2video"), std::string::npos) << "ffprobe reads the recording";
}

TEST_F(worker_test, a_new_file_is_indexed_as_it_is_written_and_a_resumed_one_is_scanned_afresh) {
  const std::string& ts = transport_stream();
  segment_table* table = segment_table_main();
  // The main table is sized for this test and reset to 0, 0 at the end, so later tests find it as
  // before.
  segment_table_init(table, 4, 10000);
  recording_worker* w = start_worker();
  feed(w, 0, ts.size(), 0);
  segment_index* index = w->index;
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->writing);
  ASSERT_GE(index->count, 1u);
  // the first key frame is near the start: the file's first packets after the header
  EXPECT_GE(index->points[0].offset, recording_header_size);
  EXPECT_LT(index->points[0].offset, recording_header_size + 188 * 20);
  EXPECT_EQ(index->points[0].offset % 188, 0u);
  uint64_t id = w->file_id;
  fake_now = t0 + 1800;
  stop(w);
  // After stop, the table still holds the index under the file id, no longer writing, complete,
  // and as long as the file.
  EXPECT_EQ(segment_table_find(table, id), index);
  EXPECT_FALSE(index->writing);
  EXPECT_TRUE(index->complete);
  EXPECT_EQ(index->length, read_file(file_of()).size());

  // the same recording again goes on in its file, from packets this run never saw
  recording_worker* again = start_worker();
  // A second worker for the same event finds the file and resumes it. It keeps no live index, and
  // the old index is emptied and marked incomplete so the file is scanned afresh.
  feed(again, 0, 188 * 100, 0);
  EXPECT_NE(again->flags & worker_flag_resumed, 0u);
  EXPECT_EQ(again->index, nullptr);
  EXPECT_EQ(index->count, 0u);
  EXPECT_FALSE(index->complete);
  segment_table_clear(table);
  segment_table_init(table, 0, 0);
}

TEST_F(worker_test, joining_at_offset_1000_drops_128_bytes) {
  const std::string& ts = transport_stream();
  recording_worker* w = start_worker();
  // The stream's bytes from offset 1000 on; 1000 mod 188 = 60, so the next
  // packet begins 128 bytes in.
  feed(w, 1000, 100, 1000);
  // Offset 1000 lies 60 bytes into a packet, so 128 bytes are needed to reach a boundary, and 100
  // bytes are not enough.
  EXPECT_EQ(w->state, worker_state::start) << "not even one packet boundary in 100 bytes";
  // This covers 1100 to 2980. From the boundary at 1128 that is 1852 bytes, or nine packets plus
  // 160 bytes that stay pending.
  feed(w, 1100, 1880, 1100);
  ASSERT_EQ(w->state, worker_state::data);
  stop(w);
  finished f;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of(), &f));
  EXPECT_EQ(f.data, ts.substr(1128, 9 * 188)) << "from the packet at 1128 to the last whole one";
}

TEST_F(worker_test, resume_continues_after_the_last_whole_packet) {
  const std::string& ts = transport_stream();
  constexpr int64_t first_start = t0 - 600;
  // A file left by an interrupted first run: header, 5 packets and 100 bytes.
  {
    dict first{};
    dict_set_string(&first, "Title", "News");
    dict_set_int(&first, "RecordStartTime", first_start);
    // An extra header key that must survive the resume unchanged.
    dict_set_int(&first, "Resume", 42);
    std::string bytes(recording_header_size, 0);
    ASSERT_TRUE(recording_header_build(&first, reinterpret_cast<uint8_t*>(bytes.data()), nullptr));
    dict_clear(&first);
    // 5 × 188 + 100 = 1040 bytes of stream after the header; the last 100 bytes are a broken
    // packet.
    bytes += ts.substr(0, 5 * 188 + 100);
    ASSERT_EQ(mkdir((dir / "News").c_str(), 0777), 0);
    ASSERT_TRUE(library_test::write_text(file_of("News", "News [20240301-1820].mpg"), bytes));
  }
  // Starting at t0 − 600 gives the name of the existing [20240301-1820] file, so the worker opens
  // that file.
  recording_worker* w = start_worker({.record_start = t0 - 600, .record_end = t0 + 1200});
  fake_now = t0 - 500;
  log_watch log;
  // The new connection starts at offset 0 with packet 5. The worker cuts the file back to the
  // header plus 5 packets and then appends 3 packets.
  feed(w, 5 * 188, 3 * 188, 0);
  ASSERT_EQ(w->state, worker_state::data);
  // 5 + 3 = 8 packets after the header.
  EXPECT_EQ(recording_worker_position(w), recording_header_size + 8 * 188u);
  EXPECT_EQ(count_of(log.take(), "recording resumed News [20240301-1820]"), 1u);
  fake_now = t0 + 1200;
  stop(w);

  finished f;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of("News", "News [20240301-1820].mpg"), &f));
  EXPECT_EQ(f.data, ts.substr(0, 8 * 188)) << "the broken 100 bytes were overwritten";
  // The codes combine as bits. From the tests: 0x0004 interrupted, 0x0008 resumed, 0x0010 late
  // start, 0x0020 early end, 0x0040 write error.
  EXPECT_STREQ(dict_get_string(&f.header, "RecordError", ""), "0x0008: Partial recording");
  EXPECT_EQ(dict_get_int(&f.header, "RecordStartTime", 0), first_start) << "the first run's start stays";
  EXPECT_EQ(dict_get_int(&f.header, "Resume", 0), 42);
}

TEST_F(worker_test, a_file_of_12031_bytes_or_less_is_begun_afresh) {
  ASSERT_EQ(mkdir((dir / "News").c_str(), 0777), 0);
  // A file one byte shorter than its header cannot be resumed. It is rewritten with a new header
  // whose start is the time data first came.
  ASSERT_TRUE(library_test::write_text(file_of(), std::string(recording_header_size - 1, 'z')));
  recording_worker* w = start_worker();
  fake_now = t0 + 5;
  log_watch log;
  feed(w, 0, 188, 0);
  ASSERT_EQ(w->state, worker_state::data);
  EXPECT_EQ(count_of(log.take(), "recording resumed News [20240301-1830]"), 0u);
  fake_now = t0 + 1800;
  stop(w);
  finished f;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of(), &f));
  EXPECT_EQ(dict_get_int(&f.header, "RecordStartTime", 0), t0 + 5);
  EXPECT_EQ(dict_get_int(&f.header, "RecordSuccess", 0), 1);
  EXPECT_EQ(f.data, transport_stream().substr(0, 188));
}

// The other side of that line: a file that holds its whole header and nothing
// more was begun by an earlier run, and is resumed.
TEST_F(worker_test, a_file_of_exactly_its_header_is_resumed) {
  // The start of the earlier run must stay in the header after the resume.
  constexpr int64_t first_start = t0 - 20;
  dict first{};
  dict_set_string(&first, "Title", "News");
  dict_set_int(&first, "RecordStartTime", first_start);
  std::string bytes(recording_header_size, 0);
  ASSERT_TRUE(recording_header_build(&first, reinterpret_cast<uint8_t*>(bytes.data()), nullptr));
  dict_clear(&first);
  ASSERT_EQ(mkdir((dir / "News").c_str(), 0777), 0);
  ASSERT_TRUE(library_test::write_text(file_of(), bytes));
  recording_worker* w = start_worker();
  fake_now = t0 + 5;
  log_watch log;
  feed(w, 0, 188, 0);
  ASSERT_EQ(w->state, worker_state::data);
  EXPECT_EQ(count_of(log.take(), "recording resumed News [20240301-1830]"), 1u);
  fake_now = t0 + 1800;
  stop(w);
  finished f;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of(), &f));
  EXPECT_EQ(dict_get_int(&f.header, "RecordStartTime", 0), first_start);
  EXPECT_EQ(f.data, transport_stream().substr(0, 188));
}

// A start up to 60 seconds late or an end up to 60 seconds early still counts as success; 61
// seconds sets the flag. Both together give 0x0010 | 0x0020 = 0x0030.
TEST_F(worker_test, late_start_and_early_end_table) {
  struct {
    int64_t begun_after;  // seconds after the record start when data first came
    int64_t ended_before; // seconds before the record end when it was stopped
    const char* error;    // RecordError, or nullptr for RecordSuccess
  } cases[] = {
      {60, 0, nullptr},
      {61, 0, "0x0010: Partial recording"},
      {0, 60, nullptr},
      {0, 61, "0x0020: Partial recording"},
      {61, 61, "0x0030: Partial recording"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own channel, programme and title, so each gets its own file, and no case
    // resumes another case's file.
    std::string channel = std::to_string(++i);
    recording_worker* w = start_worker({.channel = channel.c_str(), .program_id = channel.c_str(),
                                        .title = channel.c_str()});
    fake_now = t0 + c.begun_after;
    feed(w, 0, 188, 0);
    ASSERT_EQ(w->state, worker_state::data);
    std::string path = w->path;
    fake_now = t0 + 1800 - c.ended_before;
    stop(w);
    finished f;
    ASSERT_NO_FATAL_FAILURE(read_back(path, &f));
    if (c.error) {
      EXPECT_STREQ(dict_get_string(&f.header, "RecordError", ""), c.error) << "case " << i;
      EXPECT_EQ(dict_find(&f.header, "RecordSuccess"), nullptr) << "case " << i;
    } else {
      EXPECT_EQ(dict_get_int(&f.header, "RecordSuccess", 0), 1) << "case " << i;
      EXPECT_EQ(dict_find(&f.header, "RecordError"), nullptr) << "case " << i;
    }
    // RecordEndTime holds the stop time, not the scheduled end.
    EXPECT_EQ(dict_get_int(&f.header, "RecordEndTime", 0), fake_now) << "case " << i;
  }
}

TEST_F(worker_test, a_late_and_interrupted_recording_reads_0x0014) {
  recording_worker* w = start_worker();
  fake_now = t0 + 61;
  feed(w, 0, 188, 0);
  recording_worker_add_flags(w, worker_flag_interrupted);
  fake_now = t0 + 1800;
  stop(w);
  finished f;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of(), &f));
  // 0x0010 for the late start combined with 0x0004 for the interruption.
  EXPECT_STREQ(dict_get_string(&f.header, "RecordError", ""), "0x0014: Partial recording");
  EXPECT_EQ(dict_find(&f.header, "RecordSuccess"), nullptr);
}

TEST_F(worker_test, a_worker_failed_before_data_writes_nothing) {
  recording_worker* w = start_worker();
  recording_worker_fail(w, worker_reason_unknown_channel);
  EXPECT_EQ(w->state, worker_state::failed);
  EXPECT_STREQ(w->reason, "801 Unknown Channel");
  // A failed worker writes nothing: feeding it opens no file and creates no folder.
  feed(w, 0, 188, 0);
  EXPECT_EQ(w->file, nullptr) << "a failed worker takes no data";
  stop(w);
  EXPECT_FALSE(std::filesystem::exists(dir / "News")) << "no folder, no file";
}

TEST_F(worker_test, failing_detaches_from_the_stream_and_logs_the_reason) {
  recording_worker* w = start_worker();
  // The stream is attached by hand, so failing must detach it and report the worker in
  // streams.detached.
  w->stream = the_stream;
  log_watch log;
  recording_worker_fail(w, "807 All Tuners In Use");
  EXPECT_EQ(w->stream, nullptr);
  ASSERT_EQ(streams.detached.size(), 1u);
  EXPECT_EQ(streams.detached[0], w);
  EXPECT_EQ(count_of(log.take(), "News [20240301-1830] failed: 807 All Tuners In Use"), 1u);
}

TEST_F(worker_test, limited_disk_space_fails_with_810) {
  // Free space exactly at the minimum is already too little to start.
  free_bytes = worker_free_space_min;
  recording_worker* w = start_worker();
  log_watch log;
  feed(w, 0, 188, 0);
  EXPECT_EQ(w->state, worker_state::failed);
  EXPECT_STREQ(w->reason, "810 DVR Full");
  EXPECT_EQ(count_of(log.take(), "News [20240301-1830] not starting due to limited disk space"), 1u);
  EXPECT_FALSE(std::filesystem::exists(file_of()));
}

TEST_F(worker_test, a_fifo_at_the_file_path_is_refused_and_fails_with_808) {
  ASSERT_EQ(mkdir((dir / "News").c_str(), 0777), 0);
  // fifo_watch reports whether anything opened the FIFO. The worker must refuse the path without
  // opening it.
  test_support::fifo_watch fifo(file_of());
  ASSERT_TRUE(fifo.ok());
  recording_worker* w = start_worker();
  log_watch log;
  feed(w, 0, 188 * 4, 0);
  // File creation runs through the writer, so the failure shows only after draining.
  drain_writer();
  EXPECT_FALSE(fifo.opened()) << "the worker opened the FIFO";
  EXPECT_EQ(w->state, worker_state::failed);
  EXPECT_STREQ(w->reason, "808 DVR Failure");
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "refusing " + file_of() + ": not a regular file"), 1u);
  EXPECT_EQ(count_of(lines, "failed to create file " + file_of()), 1u);
  stop(w);
}

// A link where the recording's folder should be is not followed out of the record path.
TEST_F(worker_test, a_link_in_place_of_the_folder_is_not_followed) {
  // The link points to a directory outside the record path. Creating the folder must fail instead
  // of writing through the link.
  test_support::scratch_dir elsewhere{"qv_elsewhere_"};
  ASSERT_TRUE(elsewhere.ok());
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "News").c_str()), 0);
  recording_worker* w = start_worker();
  log_watch log;
  feed(w, 0, 188 * 4, 0);
  drain_writer();
  EXPECT_EQ(w->state, worker_state::failed);
  EXPECT_EQ(count_of(log.take(), "failed to create dir for News [20240301-1830]"), 1u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "News [20240301-1830].mpg"));
  stop(w);
}

TEST_F(worker_test, a_refused_write_fails_with_0x0040_and_the_file_still_tells) {
  const std::string& ts = transport_stream();
  recording_worker* w = start_worker();
  feed(w, 0, 188, 0);
  ASSERT_EQ(w->state, worker_state::data);
  drain_writer();
  // The file-size limit stops the next write; the writer then refuses data.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {}, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = old_limit;
  small.rlim_cur = recording_header_size + 188;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  feed(w, 188, 188, 188);
  wasync_file* file = w->file;
  // The writer is asynchronous, so the failure is polled for. Limits are restored before the
  // assertion so a failure cannot leave them set.
  bool failed = eventually([&] { return wasync_failed(file); });
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_TRUE(failed);

  log_watch log;
  // The next feed is where the worker notices the writer's failure.
  feed(w, 376, 188, 376);
  EXPECT_EQ(w->state, worker_state::failed);
  EXPECT_STREQ(w->reason, "808 DVR Failure");
  // Only the write-error flag is set: data came on time and nothing was interrupted.
  EXPECT_EQ(w->flags, worker_flag_write_error);
  EXPECT_EQ(count_of(log.take(), "write error News [20240301-1830]"), 1u);
  fake_now = t0 + 1800;
  stop(w);
  finished f;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of(), &f));
  EXPECT_STREQ(dict_get_string(&f.header, "RecordError", ""), "0x0040: Partial recording");
  EXPECT_EQ(f.data, ts.substr(0, 188));
}

TEST_F(worker_test, restart_realigns_a_broken_packet_of_the_previous_connection) {
  const std::string& ts = transport_stream();
  recording_worker* w = start_worker();
  // Three whole packets and 50 bytes of a fourth arrive before the break.
  feed(w, 0, 188 * 3 + 50, 0);  // the connection breaks 50 bytes into a packet
  recording_worker_add_flags(w, worker_flag_interrupted);
  recording_worker_restart(w);
  EXPECT_EQ(w->state, worker_state::start);
  // The worker drops the 50 broken bytes and writes packets 3 and 4, so the file holds packets 0
  // to 4.
  feed(w, 188 * 3, 188 * 2, 0);  // the new connection starts with a whole packet
  EXPECT_EQ(w->state, worker_state::data);
  fake_now = t0 + 1800;
  stop(w);
  finished f;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of(), &f));
  EXPECT_EQ(f.data, ts.substr(0, 188 * 5));
  EXPECT_STREQ(dict_get_string(&f.header, "RecordError", ""), "0x0004: Partial recording");
}

// Records what the transition callback saw. With reinit set, the callback moves the worker on to
// next_event.
struct transition_record {
  int calls = 0;
  uint64_t position = 0;
  bool reinit = true;
  recording_event* next_event = nullptr;
};

// Called when the packet boundary is reached, with the old file already finished and the position
// where it ended.
void on_transition(void* argument, recording_worker* worker, uint64_t position) {
  auto* r = static_cast<transition_record*>(argument);
  r->calls++;
  r->position = position;
  EXPECT_EQ(worker->state, worker_state::transition);
  EXPECT_EQ(worker->file, nullptr) << "the old file is finished first";
  if (r->reinit) {
    EXPECT_TRUE(recording_worker_reinit(worker, r->next_event));
  }
}

TEST_F(worker_test, transition_completes_the_packet_then_moves_to_a_new_file) {
  const std::string& ts = transport_stream();
  recording_worker* w = start_worker();
  // 238 bytes: one packet plus 50 bytes of the second.
  feed(w, 0, 188 + 50, 0);
  transition_record record;
  record.next_event = make_event({.program_id = "EP002", .record_start = t0 + 1800, .record_end = t0 + 3600,
                                  .title = "Weather"});
  recording_worker_set_transition(w, on_transition, &record);
  // 100 bytes do not complete the packet: they are written and the move waits.
  feed(w, 238, 100, 238);
  EXPECT_EQ(record.calls, 0);
  // 38 bytes complete the second packet at 376. The callback fires with position header + 376, and
  // the last 188 bytes go to the new file.
  feed(w, 338, 38 + 188, 338);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.position, recording_header_size + 2 * 188u);
  EXPECT_EQ(w->state, worker_state::data) << "the rest went to the new file";
  std::string second = w->path;
  fake_now = t0 + 3600;
  stop(w);
  recording_event_free(record.next_event);

  finished first, next;
  ASSERT_NO_FATAL_FAILURE(read_back(file_of(), &first));
  EXPECT_EQ(first.data, ts.substr(0, 2 * 188));
  ASSERT_NO_FATAL_FAILURE(read_back(second, &next));
  EXPECT_EQ(next.data, ts.substr(376, 188));
  EXPECT_STREQ(dict_get_string(&next.header, "ProgramID", ""), "EP002");
}

// The worker has no file yet, so the callback gets position 0. Because the callback leaves the
// worker in transition, the worker fails with 808 and creates no folder.
TEST_F(worker_test, a_transition_without_a_file_only_calls_back_and_a_bad_state_fails) {
  recording_worker* w = start_worker();
  transition_record record;
  record.reinit = false;  // the callback leaves the worker in transition
  recording_worker_set_transition(w, on_transition, &record);
  feed(w, 0, 188, 0);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.position, 0u);
  EXPECT_EQ(w->state, worker_state::failed);
  EXPECT_STREQ(w->reason, "808 DVR Failure");
  EXPECT_FALSE(std::filesystem::exists(dir / "News"));
}

// What a worker still has to write, for the space figures: the rest of its
// time at the reserve rate while it checks other storage or records, nothing
// once it failed or another engine records.
TEST_F(worker_test, bytes_to_write_by_state_and_time) {
  // The figure is the reserve rate of 2000000 bytes per second times the seconds left until the
  // record end at t0 + 1800. For example, at t0 + 1000 that is 800 × 2000000.
  struct {
    worker_state state;
    int64_t now;
    uint64_t expected;
  } rows[] = {
      {worker_state::checking_other_storage, t0, 1800u * 2000000},
      {worker_state::start, t0 + 1000, 800u * 2000000},
      {worker_state::data, t0 + 1799, 2000000},
      {worker_state::transition, t0 + 1, 1799u * 2000000},
      {worker_state::data, t0 + 1800, 0},
      {worker_state::data, t0 + 5000, 0},
      {worker_state::failed, t0, 0},
      {worker_state::other_storage_existing, t0, 0},
      {worker_state::other_storage_data, t0, 0},
  };
  recording_worker* w = start_worker();
  for (const auto& row : rows) {
    // One worker is reused, with only its state switched between rows.
    w->state = row.state;
    EXPECT_EQ(recording_worker_bytes_to_write(w, row.now), row.expected)
        << worker_state_name(row.state) << " at t0 + " << row.now - t0;
  }
}

TEST(worker_state_names, table) {
  const char* expected[] = {"checking-other-storage", "start", "data", "transition",
                            "failed", "other-storage-existing", "other-storage-data", "unknown"};
  // Indexes 7 and above, including 200, all name "unknown".
  for (uint8_t i = 0; i < 8; i++) EXPECT_STREQ(worker_state_name(static_cast<worker_state>(i)), expected[i]);
  EXPECT_STREQ(worker_state_name(static_cast<worker_state>(200)), "unknown");
}

} // namespace
