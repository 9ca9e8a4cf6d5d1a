/*
 * Tests record paths: registering a folder as a library root, waiting for a folder that appears
 * late, clearing the Live TV folder, checking whether two paths overlap, moving recordings from an
 * old path into the active one, and moving single files. record_paths_fixture starts the services
 * once per process and, after each test, clears the library, the recorded notes and the active
 * path set with identity_set_record_path. tree() and contents() let tests compare folder layouts
 * and file bytes. The last two tests cross file systems, using /dev/shm and a small tmpfs mounted
 * in a child's own mount namespace.
 */
#include "library/record_paths.h"
#include "../support/peer_missing.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/fswatch.h"
#include "core/identity.h"
#include "core/key.h"
#include "core/wasync.h"
#include "library/dir_change_notification.h"
#include "library/library.h"
#include "library/recorded_notes.h"
#include "library_fixture.h"
#include "../support/fifo_watch.h"

namespace {

using namespace library_test;
namespace fs = std::filesystem;

class record_paths_fixture : public testing::Test {
protected:
  // The static flag keeps the services from being started twice.
  static void SetUpTestSuite() {
    static bool once = false;
    if (once) return;
    once = true;
    ASSERT_NO_FATAL_FAILURE(start_library_services());
  }
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  void TearDown() override {
    library_clear();
    recorded_notes_clear();
    // Resets the active path, so a migration target does not carry over into the next test.
    identity_set_record_path("");
  }
  // Names are relative to root, which must end with a slash, and folder names get a trailing
  // slash. A missing root gives an empty set.
  static std::set<std::string> tree(const std::string& root) {
    std::set<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& item : fs::recursive_directory_iterator(root))
      names.insert(item.path().string().substr(root.size()) + (item.is_directory() ? "/" : ""));
    return names;
  }
  // The whole file as bytes, for exact comparisons.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  temp_dir dir;
  log_watch log;
};

// Adding the same path twice succeeds both times but registers one root without a parent and scans
// it once. The file-system type is logged once per call, giving two lines.
TEST_F(record_paths_fixture, a_path_is_watched_once_and_its_file_system_logged) {
  std::string path = dir / "rec/";
  ASSERT_TRUE(fs::create_directory(path));
  ASSERT_TRUE(write_recording(path + "a.mpg", episode("S", "Show", "P1")));
  // A deadline of now means no waiting.
  EXPECT_TRUE(record_path_add(path.c_str(), true, clock_ms()));
  EXPECT_TRUE(record_path_add(path.c_str(), true, clock_ms())) << "the same path again";
  dir_change_notification* root = library_root_find(path.c_str());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parent, nullptr);
  library_scan_run_due();
  EXPECT_EQ(library_count(), 1u);
  char type_name[32];
  ASSERT_TRUE(fs_type_name(path.c_str(), type_name, sizeof type_name));
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "RecordPath '" + path + "' (" + type_name + ")"), 2u);
  EXPECT_EQ(count_of(lines, "directory " + path + " with 0 subdirs and 1 recordings"), 1u) << "scanned once";
}

// Even with a deadline only 100 ms away, the call waits one retry delay before giving up. It logs
// a retry line and a final line, and registers no root.
TEST_F(record_paths_fixture, a_path_that_never_appears_is_given_up_at_the_deadline) {
  std::string missing = dir / "later/";
  uint64_t start = clock_ms();
  EXPECT_FALSE(record_path_add(missing.c_str(), false, start + 100));
  EXPECT_GE(clock_ms() - start, record_path_retry_delay_ms) << "it waited once";
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "RecordPath '" + missing + "' not found or not ready, will retry..."), 1u);
  EXPECT_EQ(count_of(lines, "RecordPath '" + missing + "' not found or not ready"), 1u);
  EXPECT_EQ(library_root_find(missing.c_str()), nullptr);
}

// A thread makes the folder after about a second, well inside the 60 s deadline, so a single retry
// line is logged before the folder is taken.
TEST_F(record_paths_fixture, a_path_that_appears_while_waiting_is_taken) {
  std::string later = dir / "later/";
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fs::create_directory(later);
  });
  EXPECT_TRUE(record_path_add(later.c_str(), false, clock_ms() + 60000));
  maker.join();
  EXPECT_NE(library_root_find(later.c_str()), nullptr);
  EXPECT_EQ(count_of(log.take(), "RecordPath '" + later + "' not found or not ready, will retry..."), 1u);
}

// record_path_add clears the .mpg files in Live TV by name, in any case, even a plain-text
// ch2.MPG. It keeps a folder named folder.mpg, readme.txt and recordings outside Live TV.
TEST_F(record_paths_fixture, live_tv_recordings_are_cleared_and_other_files_kept) {
  std::string path = dir / "rec/";
  ASSERT_TRUE(fs::create_directories(path + "Live TV/folder.mpg"));
  ASSERT_TRUE(write_recording(path + "Live TV/ch1.mpg", episode("L", "Live", "L1")));
  ASSERT_TRUE(write_text(path + "Live TV/ch2.MPG", "buffer"));
  ASSERT_TRUE(write_text(path + "Live TV/readme.txt", "kept"));
  ASSERT_TRUE(write_recording(path + "show.mpg", episode("S", "Show", "P1")));
  EXPECT_TRUE(record_path_add(path.c_str(), true, clock_ms()));
  EXPECT_EQ(tree(path), (std::set<std::string>{"Live TV/", "Live TV/folder.mpg/", "Live TV/readme.txt", "show.mpg"}));
  // A path that does not exist clears nothing and returns 0.
  EXPECT_EQ(record_path_clear_live((dir / "nowhere/").c_str()), 0u);
}

// Paths overlap when equal or when one is a folder inside the other. /data/rec/ and
// /data/recordings/ share the letters "/data/rec" but not a folder, so they do not overlap.
TEST(record_paths, overlap_table) {
  struct {
    const char* from;
    const char* to;
    bool overlaps;
  } rows[] = {
      {"/old/", "/new/", false},
      {"/data/", "/data/", true},
      {"/data/", "/data/rec/", true},
      {"/data/rec/", "/data/", true},
      {"/data/rec/", "/data/recordings/", false},
  };
  for (const auto& r : rows) EXPECT_EQ(record_path_overlaps(r.from, r.to), r.overlaps) << r.from << " " << r.to;
}

// Recordings are moved into the active path under a folder named by their Title, or Movies/ for
// the film. A file without metadata and other files are deleted, and the emptied folders are
// removed.
TEST_F(record_paths_fixture, migration_moves_recordings_and_clears_the_rest) {
  std::string old_path = dir / "old/";
  std::string active = dir / "active/";
  ASSERT_TRUE(fs::create_directories(old_path + "Show"));
  ASSERT_TRUE(fs::create_directories(old_path + "Empty/Deeper"));
  ASSERT_TRUE(fs::create_directory(active));
  ASSERT_TRUE(write_recording(old_path + "Show/a.mpg", episode("S", "My Show", "P1")));
  ASSERT_TRUE(write_text(old_path + "Show/b.mpg", "no metadata"));
  ASSERT_TRUE(write_text(old_path + "Show/notes.txt", "text"));
  metadata film = episode("M", "Film", "F1");
  // Changes the fixture's fourth string to "movie", which puts this recording under Movies/.
  film.strings[3].second = "movie";
  ASSERT_TRUE(write_recording(old_path + "film.mpg", film));
  identity_set_record_path(active.c_str());

  record_path_migrate(old_path.c_str());
  EXPECT_EQ(tree(active), (std::set<std::string>{"My Show/", "My Show/a.mpg", "Movies/", "Movies/film.mpg"}));
  EXPECT_FALSE(fs::exists(old_path)) << "emptied folders are removed";
  auto lines = log.take();
  EXPECT_EQ(count_of(lines, "moving " + old_path + "Show/a.mpg to " + active + "My Show/a.mpg"), 1u);
  dict d = {};
  // The moved file still has a readable header with its ProgramID.
  EXPECT_TRUE(read_header(active + "My Show/a.mpg", &d));
  EXPECT_STREQ(dict_get_string(&d, "ProgramID", ""), "P1");
  dict_clear(&d);
}

// A FIFO with a recording name is neither moved nor deleted, so its folder also stays, while the
// other recording moves.
TEST_F(record_paths_fixture, migration_refuses_a_fifo_and_moves_the_rest) {
  std::string old_path = dir / "old/";
  std::string active = dir / "active/";
  ASSERT_TRUE(fs::create_directories(old_path + "Show"));
  ASSERT_TRUE(fs::create_directory(active));
  ASSERT_TRUE(write_recording(old_path + "Show/a.mpg", episode("S", "My Show", "P1")));
  test_support::fifo_watch fifo(old_path + "Show/pipe.mpg");
  ASSERT_TRUE(fifo.ok());
  identity_set_record_path(active.c_str());
  record_path_migrate(old_path.c_str());
  EXPECT_FALSE(fifo.opened());
  EXPECT_EQ(tree(active), (std::set<std::string>{"My Show/", "My Show/a.mpg"}));
  EXPECT_EQ(tree(old_path), (std::set<std::string>{"Show/", "Show/pipe.mpg"})) << "neither moved nor deleted";
  EXPECT_EQ(count_of(log.take(), "refusing " + fifo.path() + ": not a regular file"), 1u);
}

// When the destination name already holds a recording, the move fails with a log line. The source
// stays, and the destination keeps its own header.
TEST_F(record_paths_fixture, migration_never_replaces_a_recording) {
  std::string old_path = dir / "old/";
  std::string active = dir / "active/";
  ASSERT_TRUE(fs::create_directories(old_path));
  ASSERT_TRUE(fs::create_directories(active + "Show"));
  ASSERT_TRUE(write_recording(old_path + "a.mpg", episode("S", "Show", "OLD")));
  ASSERT_TRUE(write_recording(active + "Show/a.mpg", episode("S", "Show", "NEW")));
  identity_set_record_path(active.c_str());
  record_path_migrate(old_path.c_str());
  EXPECT_TRUE(fs::exists(old_path + "a.mpg"));
  EXPECT_EQ(count_of(log.take(), "failed to move " + old_path + "a.mpg to " + active + "Show/a.mpg"), 1u);
  dict d = {};
  EXPECT_TRUE(read_header(active + "Show/a.mpg", &d));
  EXPECT_STREQ(dict_get_string(&d, "ProgramID", ""), "NEW");
  dict_clear(&d);
}

TEST_F(record_paths_fixture, a_move_across_file_systems_copies_then_deletes) {
  // /dev/shm is taken to be on another file system than the temporary directory. Without it the
  // test is skipped.
  if (!fs::is_directory("/dev/shm")) QV_PEER_MISSING() << "no /dev/shm";
  char pattern[] = "/dev/shm/qv-move-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string shm = std::string(pattern) + "/";
  std::string from = shm + "a.mpg";
  // A changing byte every 4096 bytes lets a dropped or reordered piece show up in the comparison.
  std::string payload(3 * 1024 * 1024 + 17, 'x');  // several copy pieces
  for (size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>(i / 4096);
  ASSERT_TRUE(write_text(from, payload));
  std::string to = dir / "a.mpg";
  bool moved = record_path_move(from.c_str(), to.c_str());
  // Removed before the asserts, so a failure leaves no folder behind in /dev/shm.
  fs::remove_all(shm);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(contents(to), payload);
  // No leftover .part file after a successful copy.
  EXPECT_FALSE(fs::exists(to + ".part"));
  // an existing destination is never replaced
  ASSERT_TRUE(write_text(dir / "b.mpg", "source"));
  // An existing destination is refused, and both files keep their contents.
  EXPECT_FALSE(record_path_move((dir / "b.mpg").c_str(), to.c_str()));
  EXPECT_EQ(contents(to), payload);
  EXPECT_TRUE(fs::exists(dir / "b.mpg"));
}

// In a child with a mount namespace of its own: move a file onto a tmpfs too
// small for it. Exit status 0 when the move failed cleanly.
int move_onto_full_tmpfs(const std::string& from, const std::string& mount_point) {
  if (unshare(CLONE_NEWNS) != 0) return 10;
  // Makes the mounts private, so the tmpfs stays invisible to the parent.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  // 64 KiB cannot hold the 512 KiB source, so the copy runs out of space partway.
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) return 12;
  std::string to = mount_point + "/a.mpg";
  if (record_path_move(from.c_str(), to.c_str())) return 1;
  if (fs::exists(to)) return 2;            // no partial file under the name
  if (fs::exists(to + ".part")) return 3;  // nor the copy in progress
  if (!fs::exists(from)) return 4;         // the source is untouched
  return 0;
}

TEST_F(record_paths_fixture, an_interrupted_copy_leaves_no_partial_file) {
  if (geteuid() != 0) QV_PEER_MISSING() << "mounting a tmpfs needs root";
  std::string from = dir / "big.mpg";
  ASSERT_TRUE(write_text(from, std::string(512 * 1024, 'y')));
  std::string mount_point = dir / "small";
  ASSERT_TRUE(fs::create_directory(mount_point));
  // The mount happens in a forked child, so the parent's mounts are untouched. _exit ends the
  // child without running the test framework's exit code.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(move_onto_full_tmpfs(from, mount_point));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A setup code means the environment allows no mount namespace, and the test is skipped.
  if (WEXITSTATUS(status) >= 10) QV_PEER_MISSING() << "no mount namespace here (" << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The source keeps its full 512 KiB after the failed move.
  EXPECT_EQ(fs::file_size(from), 512u * 1024);
}

} // namespace
