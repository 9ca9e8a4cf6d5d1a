// Watched folders with the real kernel watch, the watch thread and the scan thread.
#include "library/dir_change_notification.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fswatch.h"
#include "core/key.h"
#include "core/wasync.h"
#include "library/file_deleter.h"
#include "library/library.h"
#include "library/recorded_notes.h"
#include "library_fixture.h"

namespace {

using namespace library_test;

// Each test gets a fresh temp_dir, a log_watch for messages and a growing list of the lines taken
// from it. The services behind the watch and the scan thread are started once for the whole
// program.
class dir_change_notification_fixture : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The static guard keeps the services from being started a second time within one program.
    static bool once = false;
    if (once) return;
    once = true;
    // The index, write queue and watch are set up before the watch thread and the library thread
    // are started.
    ASSERT_NO_FATAL_FAILURE(start_library_services());
    ASSERT_TRUE(fswatch_start());
    ASSERT_TRUE(library_start());
  }
  // temp_dir gives an empty path when the scratch folder could not be made, so the test stops here
  // rather than work on relative paths.
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  void TearDown() override {
    // Pending scans are waited out first, so that clearing the index and the notes does not
    // overlap work still due on the scan thread.
    eventually([] { return !library_scan_pending(); });
    library_clear();
    recorded_notes_clear();
  }

  // The root is made and added inside world_run. Its callback is a captureless lambda, so the path
  // and the result travel in a struct through the void pointer. When creation fails, nothing is
  // added and nullptr is returned.
  dir_change_notification* add_root() {
    struct call {
      const char* path;
      dir_change_notification* root;
    } c{dir.path().c_str(), nullptr};
    world_run([](void* a) {
      auto* p = static_cast<call*>(a);
      p->root = dir_change_notification_create(p->path, nullptr);
      if (p->root) library_root_add(p->root);
    }, &c);
    return c.root;
  }

  // The key is taken from the full path text. The lookup holds the world lock because the scan
  // thread changes the index.
  static bool indexed(const std::string& path) {
    world_lock_acquire();
    bool found = library_find(key_of_text(path.c_str())) != nullptr;
    world_lock_release();
    return found;
  }

  // Entries in the index; the scan thread changes it under the world lock.
  static size_t count_indexed() {
    world_lock_acquire();
    size_t n = library_count();
    world_lock_release();
    return n;
  }

  // Messages gathered while waiting for `condition`.
  template <class C>
  bool wait_logging(C&& condition, uint64_t timeout_ms = 5000) {
    return eventually([&] {
      for (auto& line : log.take()) lines.push_back(line);
      return condition();
    }, timeout_ms);
  }
  // Counts logged lines that start with "directory <folder> with ", one per scan of that folder.
  // Folders end in '/', so the root's prefix matches neither Show/ nor Other/.
  size_t scans_of(const std::string& folder) {
    for (auto& line : log.take()) lines.push_back(line);
    size_t n = 0;
    std::string prefix = "directory " + folder + " with ";
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  temp_dir dir;
  log_watch log;
  std::vector<std::string> lines;
};

// Ten files written 80 ms apart span about 720 ms, and each new file comes sooner than
// library_change_delay_ms after the one before. The test expects this to give exactly one more
// scan of Show, no earlier than the delay after the last write, and no second scan of the root.
TEST_F(dir_change_notification_fixture, a_burst_of_new_files_gives_one_scan_a_second_after_the_last) {
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Show"));
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Other"));
  ASSERT_NE(add_root(), nullptr);
  std::string show = dir / "Show/";
  std::string other = dir / "Other/";
  // Adding the root scans each subfolder once, and waiting until nothing is pending leaves the
  // burst as the only cause of later scans.
  ASSERT_TRUE(wait_logging([&] { return scans_of(show) == 1 && scans_of(other) == 1; }));
  ASSERT_TRUE(wait_logging([] { return !library_scan_pending(); }));

  uint64_t last = 0;
  for (int i = 0; i < 10; i++) {
    // Stamped before the write: the folder changes when the file is created,
    // which is where the one-second quiet period starts.
    last = clock_ms();
    ASSERT_TRUE(write_recording(show + "e" + std::to_string(i) + ".mpg",
                                episode("S", "Show", "P" + std::to_string(i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  // Right after the burst, the rescan is still waiting out its quiet period.
  EXPECT_TRUE(library_scan_pending());
  ASSERT_TRUE(wait_logging([&] { return scans_of(show) == 2; }));
  uint64_t seen = clock_ms();
  // last was stamped just before the tenth file was created, so seen minus last must be at least
  // the delay.
  EXPECT_GE(seen, last + library_change_delay_ms) << "not before a second after the last change";
  // Nothing more follows: a change in another folder, made after the burst,
  // is scanned a second later; a further scan of the burst would be due earlier.
  ASSERT_TRUE(write_recording(other + "sentinel.mpg", episode("O", "Other", "O1")));
  ASSERT_TRUE(wait_logging([&] { return scans_of(other) == 2; }));
  // Show is still at its two scans after the sentinel's later scan.
  EXPECT_EQ(scans_of(show), 2u);
  // The single extra scan found all ten files at once.
  EXPECT_EQ(count_of(lines, "directory " + show + " with 0 subdirs and 10 recordings"), 1u);
  for (int i = 0; i < 10; i++) EXPECT_TRUE(indexed(show + "e" + std::to_string(i) + ".mpg")) << i;
  EXPECT_EQ(scans_of(dir.path()), 1u) << "the root was not scanned again";
}

// Appending bytes to a file that is already indexed should cause no rescan. The sentinel in Other
// shows the watch was live the whole time.
TEST_F(dir_change_notification_fixture, writing_into_an_existing_file_does_not_scan) {
  ASSERT_TRUE(write_recording(dir / "a.mpg", episode("S", "Show", "P1")));
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Other"));
  ASSERT_NE(add_root(), nullptr);
  std::string other = dir / "Other/";
  // The initial scans of the root and of Other must be settled before the appends begin.
  ASSERT_TRUE(wait_logging([&] { return scans_of(dir.path()) == 1 && scans_of(other) == 1 && !library_scan_pending(); }));
  FILE* f = fopen((dir / "a.mpg").c_str(), "ab");
  ASSERT_NE(f, nullptr);
  // Appends 400 bytes in 100 small writes.
  for (int i = 0; i < 100; i++) fwrite("\x47\x1f\xff\x10", 1, 4, f);
  fclose(f);
  // The sentinel: a new file in another folder, written after the appends, is
  // scanned; a scan the appends had caused would have come before it.
  ASSERT_TRUE(write_recording(other + "sentinel.mpg", episode("O", "Other", "O1")));
  ASSERT_TRUE(wait_logging([&] { return scans_of(other) == 2; }));
  // The root, which holds a.mpg, was scanned only when it was added.
  EXPECT_EQ(scans_of(dir.path()), 1u);
}

// A file renamed into the folder under a new name is expected in the index within 3 s. Removing it
// is expected to drop it again.
TEST_F(dir_change_notification_fixture, files_coming_and_going_are_followed) {
  ASSERT_NE(add_root(), nullptr);
  ASSERT_TRUE(wait_logging([&] { return scans_of(dir.path()) == 1; }));
  ASSERT_TRUE(write_recording(dir / "staging.tmp", episode("S", "Show", "P1")));
  std::filesystem::rename(dir / "staging.tmp", dir / "moved.mpg");  // moved in under its name
  EXPECT_TRUE(wait_logging([&] { return indexed(dir / "moved.mpg"); }, 3000));
  std::filesystem::remove(dir / "moved.mpg");
  EXPECT_TRUE(wait_logging([&] { return !indexed(dir / "moved.mpg"); }, 3000));
}

// Removing a series folder that has a nested subfolder is expected to empty the index, log a
// delete for the folder, leave the root with no subdirs and forget programme P1.
TEST_F(dir_change_notification_fixture, removing_a_series_folder_drops_it_and_its_entries) {
  ASSERT_TRUE(std::filesystem::create_directories(dir / "Show/Extras"));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1")));
  ASSERT_TRUE(write_recording(dir / "Show/Extras/b.mpg", episode("S", "Show", "P2")));
  dir_change_notification* root = add_root();
  ASSERT_NE(root, nullptr);
  // Finding b.mpg shows that the nested Extras folder was scanned too.
  ASSERT_TRUE(wait_logging([&] { return indexed(dir / "Show/Extras/b.mpg") && !library_scan_pending(); }));

  std::filesystem::remove_all(dir / "Show");
  // A count of zero covers both a.mpg and b.mpg.
  ASSERT_TRUE(wait_logging([&] { return count_indexed() == 0; }, 4000));
  EXPECT_GE(count_of(lines, "detected delete of '" + (dir / "Show/") + "'"), 1u);
  ASSERT_TRUE(wait_logging([] { return !library_scan_pending(); }));
  // The root's subdirs table is read once no scan is pending.
  EXPECT_EQ(hash_count(&root->subdirs), 0u);
  world_lock_acquire();
  EXPECT_FALSE(library_has_programme(key_of_text("P1")));
  world_lock_release();
}

// The watched root is itself removed. The test expects an error about the base record path and a
// delete message, with its entries still listed.
TEST_F(dir_change_notification_fixture, removing_the_root_keeps_its_entries) {
  // The root is a subfolder of the temp dir, so removing it leaves the temp dir in place for
  // cleanup.
  ASSERT_TRUE(std::filesystem::create_directory(dir / "root"));
  ASSERT_TRUE(write_recording(dir / "root/a.mpg", episode("S", "Show", "P1")));
  std::string root_path = dir / "root/";
  // Same steps as add_root, for root_path instead of dir.
  struct call {
    const char* path;
    dir_change_notification* root;
  } c{root_path.c_str(), nullptr};
  world_run([](void* a) {
    auto* p = static_cast<call*>(a);
    p->root = dir_change_notification_create(p->path, nullptr);
    if (p->root) library_root_add(p->root);
  }, &c);
  ASSERT_NE(c.root, nullptr);
  ASSERT_TRUE(wait_logging([&] { return indexed(root_path + "a.mpg"); }));
  std::filesystem::remove_all(dir / "root");
  EXPECT_TRUE(wait_logging([&] { return count_of(lines, "dir_change_notification error on base record path") >= 1; }));
  EXPECT_GE(count_of(lines, "detected delete of '" + root_path + "'"), 1u);
  EXPECT_TRUE(indexed(root_path + "a.mpg")) << "listed until restart";
}

// The file deleter is started once per program. Deleting a recording hides it at once, and the
// deleter removes the file and its emptied folder. The watch's rescan then takes the entry out,
// while keep.mpg stays.
TEST_F(dir_change_notification_fixture, a_deleted_recording_leaves_the_index_after_the_rescan) {
  static bool deleter = file_deleter_init() && file_deleter_start();
  ASSERT_TRUE(deleter);
  ASSERT_TRUE(std::filesystem::create_directory(dir / "Show"));
  ASSERT_TRUE(write_recording(dir / "Show/a.mpg", episode("S", "Show", "P1")));
  ASSERT_TRUE(write_recording(dir / "keep.mpg", episode("K", "Keep", "K1")));
  ASSERT_NE(add_root(), nullptr);
  ASSERT_TRUE(wait_logging([&] { return indexed(dir / "Show/a.mpg") && !library_scan_pending(); }));

  world_lock_acquire();
  // With false, the other suite's test records the note as deleted_keep.
  EXPECT_TRUE(recording_delete(key_of_text((dir / "Show/a.mpg").c_str()), false));
  library_series* series = library_series_find("S");
  // Slot 0 of series S is empty as soon as the delete is made, before any file is removed.
  EXPECT_EQ(series_episode_at(series, 0), nullptr) << "hidden at once";
  world_lock_release();
  EXPECT_TRUE(wait_logging([&] { return !indexed(dir / "Show/a.mpg"); }));
  EXPECT_FALSE(std::filesystem::exists(dir / "Show")) << "the emptied folder went with the file";
  EXPECT_TRUE(indexed(dir / "keep.mpg"));
}

// Creating a watch for a folder that does not exist returns nullptr and logs the path with ENOENT
// in parentheses.
TEST_F(dir_change_notification_fixture, a_folder_that_cannot_be_watched_is_reported) {
  std::string missing = dir / "missing/";
  EXPECT_EQ(dir_change_notification_create(missing.c_str(), nullptr), nullptr);
  EXPECT_EQ(count_of(log.take(), "failed to create dir_change_notification for '" + missing + "' (" +
                                     std::to_string(ENOENT) + ")"),
            1u);
}

} // namespace
