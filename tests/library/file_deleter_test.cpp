/*
 * Tests the deletion queue. file_delete_queue adds paths, and file_deleter_run works through them
 * at once and returns how many are still queued. file_deleter_attempts counts every try. Once
 * started by file_deleter_start, a thread retries stuck entries at the interval set by
 * file_deleter_set_retry_ms. recording_delete hides a recording in its series, records a note and
 * queues the file, and the entry leaves the index only on the next scan. TearDown drains the
 * queue, so no request carries over into the next test.
 */
#include "library/file_deleter.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/fs_watch.h"
#include "core/key.h"
#include "engine/wasync.h"
#include "library/dir_watch.h"
#include "library/index.h"
#include "library/recorded_notes.h"
#include "library_fixture.h"

namespace {

using namespace library_test;
namespace fs = std::filesystem;

class file_deleter_fixture : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The guard keeps the services and the deleter from being set up twice in one program.
    static bool once = false;
    if (once) return;
    once = true;
    ASSERT_NO_FATAL_FAILURE(start_library_services());
    ASSERT_TRUE(file_deleter_init());
  }
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  // A stuck entry would stay queued forever. Removing the whole temp dir makes it vanish, and the
  // next run counts a missing file as deleted, so the loop ends.
  void TearDown() override {
    // nothing of this test may stay queued for the next one
    while (file_deleter_pending()) {
      file_deleter_run();
      if (file_deleter_pending()) fs::remove_all(dir.path());
    }
    library_clear();
    recorded_notes_clear();
  }
  temp_dir dir;
};

// With true, a folder is removed only once the file leaves it empty, so Busy stays for other.txt.
// With false, Keep stays as it is. A path that never existed still counts as done.
TEST_F(file_deleter_fixture, the_file_and_its_emptied_folder_go) {
  ASSERT_TRUE(fs::create_directories(dir / "Show"));
  ASSERT_TRUE(fs::create_directories(dir / "Busy"));
  ASSERT_TRUE(write_text(dir / "Show/a.mpg", "a"));
  ASSERT_TRUE(write_text(dir / "Busy/a.mpg", "a"));
  ASSERT_TRUE(write_text(dir / "Busy/other.txt", "stays"));
  ASSERT_TRUE(fs::create_directories(dir / "Keep"));
  ASSERT_TRUE(write_text(dir / "Keep/a.mpg", "a"));

  ASSERT_TRUE(file_delete_queue((dir / "Show/a.mpg").c_str(), true));
  ASSERT_TRUE(file_delete_queue((dir / "Busy/a.mpg").c_str(), true));
  ASSERT_TRUE(file_delete_queue((dir / "Keep/a.mpg").c_str(), false));
  ASSERT_TRUE(file_delete_queue((dir / "never-there.mpg").c_str(), true));  // gone counts as deleted
  // All four are counted, including the missing one.
  EXPECT_EQ(file_deleter_pending(), 4u);
  EXPECT_EQ(file_deleter_run(), 0u);
  EXPECT_FALSE(fs::exists(dir / "Show"));
  EXPECT_FALSE(fs::exists(dir / "Busy/a.mpg"));
  EXPECT_TRUE(fs::exists(dir / "Busy/other.txt")) << "a folder with other files stays";
  EXPECT_FALSE(fs::exists(dir / "Keep/a.mpg"));
  EXPECT_TRUE(fs::exists(dir / "Keep")) << "no folder removal asked";
  EXPECT_TRUE(fs::exists(dir.path())) << "the folder above is never touched";
}

// stuck.mpg is a non-empty directory, so unlinking it fails. The test expects a failure not to
// block later entries and the stuck one to stay queued.
TEST_F(file_deleter_fixture, a_file_that_cannot_be_deleted_stays_queued_in_order) {
  // a non-empty folder under the file's name cannot be unlinked
  ASSERT_TRUE(fs::create_directories(dir / "stuck.mpg/inside"));
  ASSERT_TRUE(write_text(dir / "later.mpg", "x"));
  ASSERT_TRUE(file_delete_queue((dir / "stuck.mpg").c_str(), false));
  ASSERT_TRUE(file_delete_queue((dir / "later.mpg").c_str(), false));
  uint64_t attempts = file_deleter_attempts();
  EXPECT_EQ(file_deleter_run(), 1u);
  // One try for each of the two queued entries in a single run.
  EXPECT_EQ(file_deleter_attempts(), attempts + 2);
  EXPECT_FALSE(fs::exists(dir / "later.mpg")) << "the next one is still tried";
  // The stuck entry is still left after a second run.
  EXPECT_EQ(file_deleter_run(), 1u);
  fs::remove_all(dir / "stuck.mpg");
  // Once its path is gone, the stuck entry counts as deleted.
  EXPECT_EQ(file_deleter_run(), 0u);
}

// The thread is started once per program. At its default interval, a stuck entry is tried once and
// left alone for the following second. After the interval is set to 300 ms and a new request wakes
// the thread, the tries are expected to come one interval apart.
TEST_F(file_deleter_fixture, the_thread_retries_at_its_interval) {
  static bool started = false;
  if (!started) started = file_deleter_start();
  ASSERT_TRUE(started);
  ASSERT_TRUE(fs::create_directories(dir / "stuck.mpg/inside"));
  // At the daemon's own interval a stuck file is tried once and then left
  // alone for half a minute: a second here is a wide margin.
  uint64_t attempts = file_deleter_attempts();
  ASSERT_TRUE(file_delete_queue((dir / "stuck.mpg").c_str(), false));
  ASSERT_TRUE(eventually([&] { return file_deleter_attempts() >= attempts + 1; }, 2000));
  uint64_t tried = file_deleter_attempts();
  sleep_ms(1000);
  // LE leaves room for at most one extra try in the second waited.
  EXPECT_LE(file_deleter_attempts(), tried + 1) << "retried long before its interval";
  // A short interval, taken up once a new request wakes the thread: then one
  // try each interval.
  file_deleter_set_retry_ms(300);
  ASSERT_TRUE(write_text(dir / "wake.mpg", "x"));
  ASSERT_TRUE(file_delete_queue((dir / "wake.mpg").c_str(), false));
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir / "wake.mpg"); }, 2000));
  uint64_t settled = file_deleter_attempts();
  uint64_t first = clock_ms();
  // Two further tries need at least one full interval between them, hence the 300 ms bound below.
  ASSERT_TRUE(eventually([&] { return file_deleter_attempts() >= settled + 2; }, 5000));
  EXPECT_GE(clock_ms() - first, 300u) << "tries are spaced by the interval";
  fs::remove_all(dir / "stuck.mpg");
  EXPECT_TRUE(eventually([] { return file_deleter_pending() == 0; }, 3000));
  file_deleter_set_retry_ms(0);
}

// Three recordings, two in Show and one in the root, are indexed by a synchronous scan. The test
// then checks what recording_delete changes at once and what the deleter and a rescan change
// later.
TEST_F(file_deleter_fixture, deleting_a_recording_hides_it_and_notes_it) {
  ASSERT_TRUE(fs::create_directories(dir / "Show"));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1", 100)));
  ASSERT_TRUE(write_recording(dir / "Show/b.mpg", episode("S", "Show", "P2", 200)));
  ASSERT_TRUE(write_recording(dir / "c.mpg", episode("R", "Root", "P3", 300)));
  dir_change_notification* root = dir_change_notification_create(dir.path().c_str(), nullptr);
  ASSERT_NE(root, nullptr);
  world_lock_acquire();
  ASSERT_TRUE(library_root_add(root));
  world_lock_release();
  library_scan_run_due();
  ASSERT_EQ(library_count(), 3u);

  uint64_t a = key_of_text((dir / "Show/a.mpg").c_str());
  uint64_t b = key_of_text((dir / "Show/b.mpg").c_str());
  uint64_t c = key_of_text((dir / "c.mpg").c_str());
  world_lock_acquire();
  library_series* series = library_series_find("S");
  // true records deleted_rerecord. A second delete of the same key, or a delete of a key not in
  // the index, returns false.
  EXPECT_TRUE(recording_delete(b, true));
  EXPECT_FALSE(recording_delete(b, true)) << "already being deleted";
  EXPECT_FALSE(recording_delete(0x1234, false)) << "no such recording";
  // With b hidden, a is the only episode left in slot 0 and slot 1 is empty. b stays in the table,
  // but programme P2 is no longer reported.
  EXPECT_EQ(series_episode_at(series, 0), library_find(a)) << "hidden at once";
  EXPECT_EQ(series_episode_at(series, 1), nullptr);
  EXPECT_NE(library_find(b), nullptr) << "still in the table until the scan";
  EXPECT_FALSE(library_has_programme(key_of_text("P2")));
  ASSERT_NE(recorded_notes_find(key_of_text("P2")), nullptr);
  EXPECT_EQ(recorded_notes_find(key_of_text("P2"))->kind, recorded_kind::deleted_rerecord);
  EXPECT_TRUE(recording_delete(a, false));
  EXPECT_EQ(recorded_notes_find(key_of_text("P1"))->kind, recorded_kind::deleted_keep);
  EXPECT_TRUE(recording_delete(c, false));
  world_lock_release();

  // A run of zero means all three files went. Show went once it was empty, and the record path
  // itself stays.
  EXPECT_EQ(file_deleter_run(), 0u);
  EXPECT_FALSE(fs::exists(dir / "Show")) << "the emptied folder went";
  EXPECT_TRUE(fs::exists(dir.path())) << "a record path is never removed";

  // the re-scan takes the entries out of the table
  library_schedule_scan(root, 0);
  library_scan_run_due();
  EXPECT_EQ(library_count(), 0u);
}

} // namespace
