// Hand-built transport streams for the segment index and playlist tests: a
// recording header of 64 filler packets, then PAT and PMT, video frames of
// 25 per second in PES packets, and an audio packet now and then.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ts_fixture {

constexpr uint16_t pmt_pid = 0x100;
constexpr uint16_t video_pid = 0x101;
constexpr uint16_t audio_pid = 0x102;
constexpr uint32_t frame_ticks = 3600;  // 25 frames per second at 90 kHz

enum class key_mark : uint8_t {
  random_access_flag,  // the adaptation field's indicator, ordinary slice bytes
  elementary,          // no indicator: the codec's own headers (SPS + IDR, sequence header)
  idr_only,            // H.264 IDR slice alone, no indicator
  gop_header,          // MPEG-2 GOP header alone, no indicator
};

struct options {
  uint8_t stream_type = 0x1B;  // 0x1B H.264, 0x02 MPEG-2
  key_mark mark = key_mark::elementary;
  uint32_t seconds = 60;
  uint32_t gop = 12;            // frames from one key frame to the next
  uint32_t key_bytes = 12000;   // elementary bytes of a key frame
  uint32_t frame_bytes = 3000;  // ... of the others
  uint64_t first_pts = 900000;
  uint32_t tables_every = 3;    // frames between PAT + PMT pairs
  bool header = true;           // the 64 metadata packets in front
  uint32_t slower_from = 0;     // from this second on (0: never) frames are
  uint32_t slower_by = 1;       // ... this many times smaller
};

struct key_frame {
  uint64_t offset;  // its PES's first packet
  uint64_t pts;     // 33 bits
};

struct stream {
  std::vector<uint8_t> bytes;
  std::vector<key_frame> keys;
  std::vector<uint64_t> pat_offsets;
  uint8_t counter[0x2000] = {};

  // One packet: `payload` (at most 184 bytes) after an adaptation field that
  // stuffs the rest; `random_access` sets the indicator.
  void packet(uint16_t pid, bool start, bool random_access, const uint8_t* payload, size_t n) {
    uint8_t p[188];
    memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    bool adaptation = random_access || n < 184;
    p[3] = uint8_t((adaptation ? 0x30 : 0x10) | (counter[pid]++ & 0x0F));
    size_t at = 4;
    if (adaptation) {
      size_t field = 183 - n;  // length byte excluded
      p[4] = uint8_t(field);
      if (field > 0) p[5] = random_access ? 0x40 : 0x00;
      at = 5 + field;
    }
    memcpy(p + at, payload, n);
    bytes.insert(bytes.end(), p, p + 188);
  }

  void section(uint16_t pid, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> payload{0x00};  // pointer field
    payload.insert(payload.end(), body.begin(), body.end());
    payload.insert(payload.end(), {0, 0, 0, 0});  // CRC, not checked by the reader
    size_t length = body.size() + 4 - 3;
    payload[2] = uint8_t(0xB0 | (length >> 8));
    payload[3] = uint8_t(length);
    packet(pid, true, false, payload.data(), payload.size());
  }

  void tables(uint8_t stream_type) {
    pat_offsets.push_back(bytes.size());
    section(0, {0x00, 0, 0, 0x00, 0x01, 0xC1, 0, 0, 0x00, 0x01, uint8_t(0xE0 | (pmt_pid >> 8)), uint8_t(pmt_pid)});
    section(pmt_pid, {0x02, 0, 0, 0x00, 0x01, 0xC1, 0, 0, uint8_t(0xE0 | (video_pid >> 8)), uint8_t(video_pid), 0xF0,
                      0x00, 0x03, uint8_t(0xE0 | (audio_pid >> 8)), uint8_t(audio_pid), 0xF0, 0x00, stream_type,
                      uint8_t(0xE0 | (video_pid >> 8)), uint8_t(video_pid), 0xF0, 0x00});
  }

  // A PES of `es` bytes with a PTS, cut into packets.
  void pes(uint16_t pid, uint8_t stream_id, uint64_t pts, const std::vector<uint8_t>& es, bool random_access) {
    std::vector<uint8_t> data{0, 0, 1, stream_id, 0, 0, 0x80, 0x80, 5};
    pts &= (uint64_t(1) << 33) - 1;
    data.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
    data.push_back(uint8_t(pts >> 22));
    data.push_back(uint8_t(0x01 | ((pts >> 14) & 0xFE)));
    data.push_back(uint8_t(pts >> 7));
    data.push_back(uint8_t(0x01 | ((pts << 1) & 0xFE)));
    data.insert(data.end(), es.begin(), es.end());
    // the indicator's adaptation field takes 2 bytes of the first packet
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(at == 0 && random_access ? 182 : 184, data.size() - at);
      packet(pid, at == 0, at == 0 && random_access, data.data() + at, n);
      at += n;
    }
  }
};

inline std::vector<uint8_t> frame_bytes(const options& o, bool key, bool slower = false) {
  std::vector<uint8_t> es;
  bool h264 = o.stream_type == 0x1B;
  if (h264) es = {0, 0, 0, 1, 0x09, 0xF0};  // access unit delimiter
  if (key && o.mark != key_mark::random_access_flag) {
    if (h264 && o.mark == key_mark::idr_only) es.insert(es.end(), {0, 0, 1, 0x65, 0x88});
    else if (h264) es.insert(es.end(), {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x65, 0x88});
    else if (o.mark == key_mark::gop_header) es.insert(es.end(), {0, 0, 1, 0xB8, 0, 8, 0, 0, 0, 0, 1, 0x00, 0, 0x0F});
    else es.insert(es.end(), {0, 0, 1, 0xB3, 0x14, 0, 0xF0, 0x13, 0, 0, 1, 0x00, 0, 0x0F});
  } else if (h264) {
    es.insert(es.end(), {0, 0, 1, 0x41, 0x9A});
  } else {
    es.insert(es.end(), {0, 0, 1, 0x00, 0, 0x17});
  }
  size_t size = key ? o.key_bytes : o.frame_bytes;
  if (slower) size /= o.slower_by;
  if (es.size() < size) es.resize(size, 0x5A);
  return es;
}

inline stream make(const options& o) {
  stream s;
  if (o.header) {
    uint8_t filler[184];
    memset(filler, 0xFF, sizeof filler);
    for (int i = 0; i < 64; i++) s.packet(0x1FFA, i == 0, false, filler, sizeof filler);
  }
  uint32_t frames = o.seconds * 25;
  std::vector<uint8_t> audio(300, 0x33);
  for (uint32_t i = 0; i < frames; i++) {
    bool key = i % o.gop == 0;
    uint64_t pts = o.first_pts + uint64_t(i) * frame_ticks;
    if (i % o.tables_every == 0) s.tables(o.stream_type);
    if (key) s.keys.push_back({s.bytes.size(), pts & ((uint64_t(1) << 33) - 1)});
    bool slower = o.slower_from && i >= o.slower_from * 25;
    s.pes(video_pid, 0xE0, pts, frame_bytes(o, key, slower), key && o.mark == key_mark::random_access_flag);
    if (i % 2 == 0) s.pes(audio_pid, 0xC0, pts, audio, false);
  }
  return s;
}

// Write the first `n` bytes to a fresh file in the test's temporary folder;
// its path. `prefix` keeps the files of different suites apart.
inline std::string write_file(const char* prefix, const std::string& name, const std::vector<uint8_t>& bytes,
                              size_t n) {
  std::string path = testing::TempDir() + "/" + prefix + name + "_" + std::to_string(getpid()) + ".mpg";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) {
    fwrite(bytes.data(), 1, n, f);
    fclose(f);
  }
  return path;
}

} // namespace ts_fixture
