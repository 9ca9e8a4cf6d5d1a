// Test support: a fresh directory for one test, removed with everything in it
// afterwards, and whole-file reads for checking what landed on disk.
#pragma once
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// A new directory `<base>/<prefix>XXXXXX`; path() is empty when it could not
// be made. Everything below it goes when the object does.
class scratch_dir {
public:
  explicit scratch_dir(const char* prefix = "qv_test_", const char* base = "/tmp") {
    std::string pattern = std::string(base) + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  bool ok() const { return !path_.empty(); }
  // The directory, without a trailing '/'.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// The whole file, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string out;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  fclose(f);
  return out;
}

} // namespace test_support
