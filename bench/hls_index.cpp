// HLS playlist benchmark: the time to the first playlist of a long recording,
// from cold (no index, the file's pages dropped from the page cache), with the
// file's pages cached but no index, and from a built index; next to reading
// the whole file, which an index built by reading everything would cost.
//
// Usage: hls_index [DIRECTORY] [MINUTES] [MBITS]
//   DIRECTORY  where the recording is written (default /tmp); removed afterwards
//   MINUTES    programme length (default 60)
//   MBITS      video rate in Mbit/s (default 4), 25 pictures a second, a key
//              picture (H.264 SPS + IDR) every second
//
// "Cold" drops only this file's pages (posix_fadvise), so other work on the
// machine keeps its cache; reads then come from the disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/memory.h"
#include "library/segment_index.h"
#include "web/hls.h"

namespace {

struct writer {
  FILE* file;
  std::vector<uint8_t> out;
  uint8_t counter[0x2000] = {};

  void packet(uint16_t pid, bool start, const uint8_t* payload, size_t n) {
    uint8_t p[188];
    memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    bool stuffed = n < 184;
    p[3] = uint8_t((stuffed ? 0x30 : 0x10) | (counter[pid]++ & 0x0F));
    size_t at = 4;
    if (stuffed) {
      p[4] = uint8_t(183 - n);
      if (183 - n > 0) p[5] = 0;
      at = 5 + (183 - n);
    }
    memcpy(p + at, payload, n);
    out.insert(out.end(), p, p + 188);
    if (out.size() >= (4u << 20)) flush();
  }
  void flush() {
    fwrite(out.data(), 1, out.size(), file);
    out.clear();
  }
  void section(uint16_t pid, std::vector<uint8_t> body) {
    std::vector<uint8_t> payload{0x00};
    size_t length = body.size() + 4 - 3;
    body[1] = uint8_t(0xB0 | (length >> 8));
    body[2] = uint8_t(length);
    payload.insert(payload.end(), body.begin(), body.end());
    payload.insert(payload.end(), {0, 0, 0, 0});
    packet(pid, true, payload.data(), payload.size());
  }
  void pes(uint16_t pid, uint64_t pts, const std::vector<uint8_t>& es) {
    std::vector<uint8_t> data{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5};
    data.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
    data.push_back(uint8_t(pts >> 22));
    data.push_back(uint8_t(0x01 | ((pts >> 14) & 0xFE)));
    data.push_back(uint8_t(pts >> 7));
    data.push_back(uint8_t(0x01 | ((pts << 1) & 0xFE)));
    data.insert(data.end(), es.begin(), es.end());
    for (size_t at = 0; at < data.size(); at += 184)
      packet(pid, at == 0, data.data() + at, std::min<size_t>(184, data.size() - at));
  }
};

void make_recording(const std::string& path, uint32_t minutes, uint32_t mbits) {
  writer w;
  w.file = fopen(path.c_str(), "wb");
  if (!w.file) {
    perror(path.c_str());
    exit(1);
  }
  uint8_t filler[184];
  memset(filler, 0xFF, sizeof filler);
  for (int i = 0; i < 64; i++) w.packet(0x1FFA, i == 0, filler, sizeof filler);
  size_t per_second = size_t(mbits) * 1000000 / 8;
  size_t key_bytes = per_second / 5, frame_bytes = (per_second - key_bytes) / 24;
  std::vector<uint8_t> key(key_bytes, 0x5A), frame(frame_bytes, 0x5A);
  const uint8_t key_start[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 1, 0x65};
  const uint8_t frame_start[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x41};
  memcpy(key.data(), key_start, sizeof key_start);
  memcpy(frame.data(), frame_start, sizeof frame_start);
  uint32_t frames = minutes * 60 * 25;
  for (uint32_t i = 0; i < frames; i++) {
    if (i % 3 == 0) {
      w.section(0, {0x00, 0, 0, 0x00, 0x01, 0xC1, 0, 0, 0x00, 0x01, 0xE1, 0x00});
      w.section(0x100, {0x02, 0, 0, 0x00, 0x01, 0xC1, 0, 0, 0xE1, 0x01, 0xF0, 0x00, 0x1B, 0xE1, 0x01, 0xF0, 0x00});
    }
    w.pes(0x101, 900000 + uint64_t(i) * 3600, i % 25 == 0 ? key : frame);
  }
  w.flush();
  fclose(w.file);
}

void drop_cache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

double ms_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

// Index from nothing, then write the playlist: what the first request costs.
double first_playlist(const std::string& path, uint64_t* bytes_read, uint32_t* segments, size_t* text) {
  auto began = std::chrono::steady_clock::now();
  auto* index = tracked_new<segment_index>(pkg::dvr, segment_type::index);
  ts_walker_reset(&index->walker);
  index->file_id = 1;
  if (!segment_index_scan(index, path.c_str(), true)) {
    fprintf(stderr, "scan failed\n");
    exit(1);
  }
  buffer* out = buffer_create();
  hls_write_playlist(out, index, index->file_id);
  double took = ms_since(began);
  *bytes_read = index->bytes_read;
  *segments = segment_count(index);
  *text = buffer_length(out);
  buffer_free(out);
  tracked_free(index->points);
  tracked_free(index);
  return took;
}

double read_whole(const std::string& path) {
  auto began = std::chrono::steady_clock::now();
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> chunk(1 << 20);
  while (read(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
  return ms_since(began);
}

} // namespace

int main(int argc, char** argv) {
  std::string directory = argc > 1 ? argv[1] : "/tmp";
  uint32_t minutes = argc > 2 ? uint32_t(atoi(argv[2])) : 60;
  uint32_t mbits = argc > 3 ? uint32_t(atoi(argv[3])) : 4;
  std::string path = directory + "/hls_index_bench_" + std::to_string(getpid()) + ".mpg";
  printf("writing a %u-minute recording at %u Mbit/s...\n", minutes, mbits);
  make_recording(path, minutes, mbits);
  FILE* f = fopen(path.c_str(), "rb");
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  printf("file: %.1f MB\n", size / 1e6);

  uint64_t bytes;
  uint32_t segments;
  size_t text;
  drop_cache(path);
  double cold = first_playlist(path, &bytes, &segments, &text);
  printf("first playlist, cold (no index, file not cached): %8.1f ms, read %.1f MB (%.1f%% of the file), %u segments, %zu bytes of playlist\n",
         cold, bytes / 1e6, 100.0 * double(bytes) / double(size), segments, text);
  double cached = first_playlist(path, &bytes, &segments, &text);
  printf("first playlist, no index, file cached:            %8.1f ms\n", cached);

  // from a built index: what every later request costs
  auto* index = tracked_new<segment_index>(pkg::dvr, segment_type::index);
  ts_walker_reset(&index->walker);
  segment_index_scan(index, path.c_str(), true);
  const int rounds = 20;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    buffer* out = buffer_create();
    hls_write_playlist(out, index, 1);
    buffer_free(out);
  }
  printf("playlist from a built index (warm):               %8.3f ms (mean of %d)\n", ms_since(began) / rounds,
         rounds);
  tracked_free(index->points);
  tracked_free(index);

  drop_cache(path);
  printf("reading the whole file, cold, for comparison:     %8.1f ms\n", read_whole(path));
  unlink(path.c_str());
  return 0;
}
