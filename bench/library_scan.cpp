// Library scan benchmark: index a record path of 10,000 recordings in 100 series
// folders from an empty library, next to `cat` reading the same files.
//
// Usage: library_scan [DIRECTORY] [ROUNDS]
//   DIRECTORY  the file system to measure on: the record path is generated in a
//              new folder inside it (default /tmp) and removed afterwards
//   ROUNDS     timed rounds of each kind (default 5); the medians are reported
//
// Both sides run with a warm page cache: dropping the cache is not possible
// reliably here, so the first pass of each kind is a discarded warm-up and the
// comparison is warm scan against warm cat. cat reads whole files (the header
// plus one stream packet each); the scan reads the 12032-byte headers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/dict.h"
#include "core/fswatch.h"
#include "core/wasync.h"
#include "library/library.h"
#include "library/record_paths.h"
#include "library/recording_file.h"

extern char** environ;

namespace {

constexpr int series_count = 100;
constexpr int episodes_per_series = 100;
constexpr size_t recordings = series_count * episodes_per_series;

using seconds = std::chrono::duration<double>;

double now() { return std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One recording file: the engine's header for a typical episode, then one packet.
bool write_recording(const std::string& path, int series, int episode) {
  dict d = {};
  char text[64];
  snprintf(text, sizeof text, "SH%06d", series);
  bool ok = dict_set_string(&d, "SeriesID", text);
  snprintf(text, sizeof text, "EP%06d%04d", series, episode);
  ok = ok && dict_set_string(&d, "ProgramID", text);
  snprintf(text, sizeof text, "Series %03d", series);
  ok = ok && dict_set_string(&d, "Title", text);
  snprintf(text, sizeof text, "Episode %d", episode);
  ok = ok && dict_set_string(&d, "EpisodeTitle", text);
  snprintf(text, sizeof text, "S%02dE%02d", episode / 20 + 1, episode % 20 + 1);
  ok = ok && dict_set_string(&d, "EpisodeNumber", text);
  ok = ok && dict_set_string(&d, "Category", "series");
  ok = ok && dict_set_string(&d, "ChannelNumber", "5.1");
  ok = ok && dict_set_string(&d, "ChannelName", "WXYZ");
  ok = ok && dict_set_string(&d, "Synopsis",
                             "A long enough description of what happens in this episode, as the guide has it.");
  ok = ok && dict_set_int(&d, "StartTime", 1700000000 + series * 86400 + episode * 3600);
  ok = ok && dict_set_int(&d, "RecordStartTime", 1700000000 + series * 86400 + episode * 3600);
  ok = ok && dict_set_int(&d, "RecordEndTime", 1700001800 + series * 86400 + episode * 3600);
  ok = ok && dict_set_int(&d, "RecordSuccess", 1);
  std::vector<uint8_t> bytes(recording_header_size + recording_packet_size, 0xFF);
  ok = ok && recording_header_build(&d, bytes.data(), nullptr);
  dict_clear(&d);
  bytes[recording_header_size] = 0x47;
  bytes[recording_header_size + 1] = 0x1F;
  bytes[recording_header_size + 2] = 0xFF;
  bytes[recording_header_size + 3] = 0x10;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  ok = ok && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

bool generate(const std::string& root, std::vector<std::string>* files) {
  for (int s = 0; s < series_count; s++) {
    char folder[64];
    snprintf(folder, sizeof folder, "Series %03d/", s);
    std::string dir = root + folder;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
    for (int e = 0; e < episodes_per_series; e++) {
      char name[64];
      snprintf(name, sizeof name, "Series %03d S%02dE%02d.mpg", s, e / 20 + 1, e % 20 + 1);
      std::string path = dir + name;
      if (!write_recording(path, s, e)) return false;
      files->push_back(path);
    }
  }
  return true;
}

// cat of every file through xargs (a few cat processes), output to /dev/null.
double time_cat(const std::string& list) {
  const char* argv[] = {"xargs", "-0", "-a", list.c_str(), "cat", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double start = now();
  pid_t pid;
  if (posix_spawnp(&pid, "xargs", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double elapsed = now() - start;
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// From an empty library: add the record path and wait until every folder is
// scanned and all recordings are indexed.
double time_scan(const std::string& root) {
  library_clear();
  double start = now();
  if (!record_path_add(root.c_str(), true, 0)) return -1;
  while (library_scan_pending() || library_count() < recordings) {
    if (now() - start > 300) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return now() - start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Generate the record path under `root`, then time the rounds. Exit status.
int run(const std::string& root, int rounds) {
  if (!library_init() || !wasync_init() || !wasync_start() || !fswatch_init() || !fswatch_start() ||
      !library_start()) {
    fprintf(stderr, "library_scan: start-up failed\n");
    return 2;
  }
  std::vector<std::string> files;
  printf("generating %zu recordings in %d series folders under %s\n", recordings, series_count, root.c_str());
  if (!generate(root, &files)) {
    fprintf(stderr, "library_scan: cannot write the recordings\n");
    return 2;
  }
  std::string list = root + ".files";
  FILE* f = fopen(list.c_str(), "wb");
  if (!f) return 2;
  for (const auto& path : files) fwrite(path.c_str(), 1, path.size() + 1, f);
  fclose(f);

  // warm-ups, not timed
  if (time_cat(list) < 0 || time_scan(root) < 0) {
    fprintf(stderr, "library_scan: warm-up failed\n");
    return 2;
  }
  std::vector<double> cat_times, scan_times;
  for (int r = 0; r < rounds; r++) {
    double c = time_cat(list), s = time_scan(root);
    if (c < 0 || s < 0) {
      fprintf(stderr, "library_scan: round %d failed\n", r);
      return 2;
    }
    cat_times.push_back(c);
    scan_times.push_back(s);
    printf("round %d: scan %.1f ms, cat %.1f ms\n", r + 1, s * 1000, c * 1000);
  }
  double scan = median(scan_times), cat = median(cat_times);
  printf("warm cache, %zu recordings, median of %d rounds:\n", recordings, rounds);
  printf("  scan until complete  %8.1f ms\n", scan * 1000);
  printf("  cat of the same files %7.1f ms\n", cat * 1000);
  printf("  ratio scan / cat      %7.2f (target: at most 2)\n", scan / cat);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::string base = argc >= 2 ? argv[1] : "/tmp";
  if (base.empty()) {
    fprintf(stderr, "library_scan: empty directory name\n");
    return 2;
  }
  if (base.back() != '/') base += '/';
  // always a folder of its own, so nothing but what was generated is scanned or removed
  std::string pattern_text = base + "qv-bench-library-XXXXXX";
  std::vector<char> pattern(pattern_text.begin(), pattern_text.end());
  pattern.push_back(0);
  if (!mkdtemp(pattern.data())) {
    fprintf(stderr, "library_scan: cannot make a folder in %s\n", base.c_str());
    return 2;
  }
  std::string root = std::string(pattern.data()) + "/";
  int rounds = argc >= 3 ? atoi(argv[2]) : 5;
  int status = run(root, rounds < 1 ? 1 : rounds);
  library_clear();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
