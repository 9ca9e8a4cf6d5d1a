// Runs a fuzz target's input function over saved inputs, without libFuzzer:
// every file named, and every file in each folder named. The ordinary and
// sanitizer builds run each target's corpus this way as a test, so an input
// that once showed a fault keeps showing that it is mended. The targets end
// the process themselves (a trap, or the sanitizers) when an input fails.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool run_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  // A copy of exactly the input's size, so reading past its end is caught.
  auto* copy = new uint8_t[data.size() ? data.size() : 1];
  if (!data.empty()) memcpy(copy, data.data(), data.size());
  LLVMFuzzerTestOneInput(copy, data.size());
  delete[] copy;
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t inputs = 0;
  for (int i = 1; i < argc; i++) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!run_file(argv[i])) return 2;
      inputs++;
      continue;
    }
    DIR* dir = opendir(argv[i]);
    if (!dir) return 2;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (!run_file(std::string(argv[i]) + "/" + e->d_name)) return 2;
      inputs++;
    }
    closedir(dir);
  }
  printf("%zu inputs ran\n", inputs);
  return inputs ? 0 : 2; // an empty corpus is a mistake, not a pass
}
