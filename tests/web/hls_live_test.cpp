#include "web/hls_live.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/memory.h"
#include "library/segment_index.h"

namespace {

// An index of `count` segments of `ms` each, `bytes` long, the first at `offset`.
segment_index* index_of(uint32_t count, int64_t ms, uint64_t bytes, uint64_t offset, bool complete) {
  auto* index = tracked_new<segment_index>(pkg::dvr, segment_type::index);
  index->points = static_cast<segment_point*>(
      tracked_alloc(sizeof(segment_point) * count, pkg::dvr, segment_type::points));
  for (uint32_t i = 0; i < count; i++)
    index->points[i] = segment_point{offset + i * bytes, int64_t(i) * ms * 90};
  index->count = index->capacity = count;
  index->length = offset + count * bytes;
  index->end_pts = int64_t(count) * ms * 90;
  index->has_end = true;
  index->bytes_per_second = bytes * 1000 / uint64_t(ms);
  index->complete = complete;
  return index;
}

void free_index(segment_index* index) {
  tracked_free(index->points);
  tracked_free(index);
}

struct listed {
  std::string media_sequence;
  std::string target;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // (offset, length)
  std::vector<std::string> durations;
  bool ended = false;
};

listed write(const std::vector<hls_live_file>& files, uint32_t* segments) {
  buffer* b = buffer_create();
  EXPECT_TRUE(hls_live_write_playlist(b, files.data(), files.size(), "/recorded/live?Channel=5.1", segments));
  std::string text(reinterpret_cast<const char*>(buffer_begin(b)), buffer_length(b));
  buffer_free(b);
  listed out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) out.media_sequence = line.substr(22);
    if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) out.target = line.substr(22);
    if (line.rfind("#EXTINF:", 0) == 0) out.durations.push_back(line.substr(8));
    if (line == "#EXT-X-ENDLIST") out.ended = true;
    if (line.rfind("#EXT-X-BYTERANGE:", 0) == 0) {
      size_t sign = line.find('@');
      out.ranges.emplace_back(std::stoull(line.substr(sign + 1)), std::stoull(line.substr(17, sign - 17)));
    }
  }
  EXPECT_EQ(text.rfind("#EXTM3U\n#EXT-X-VERSION:4\n", 0), 0u) << text;
  return out;
}

TEST(HlsLive, TheWindowHoldsTheNewestFortySecondsAcrossFilesInTheViewersOffsets) {
  // an ended file of 10 segments, then the current one whose last segment has no end yet
  segment_index* old = index_of(10, 6000, 1000000, 12032, true);
  segment_index* current = index_of(5, 6000, 1000000, 12032, false);
  uint64_t old_size = old->length;
  uint32_t segments = 0;
  // the viewer's offset 0 is the start of the buffer
  listed l = write({{old, 0, 100}, {current, int64_t(old_size), 110}}, &segments);
  EXPECT_FALSE(l.ended);
  EXPECT_EQ(l.target, "10");
  // 4 of the current file's segments, 3 of the old one's: 42 s, the first that reach 40
  ASSERT_EQ(segments, 7u);
  EXPECT_EQ(l.media_sequence, "107");
  EXPECT_EQ(l.ranges.front(), std::make_pair(uint64_t(12032 + 7 * 1000000), uint64_t(1000000)));
  // the old file's last segment ends where it ended; the current file's begin after it
  EXPECT_EQ(l.ranges[2], std::make_pair(uint64_t(12032 + 9 * 1000000), uint64_t(1000000)));
  EXPECT_EQ(l.ranges[3], std::make_pair(old_size + 12032, uint64_t(1000000)));
  EXPECT_EQ(l.ranges.back(), std::make_pair(old_size + 12032 + 3 * 1000000, uint64_t(1000000)));
  EXPECT_EQ(l.durations.front(), "6.000,");

  // A viewer that came in the middle of the old file: nothing before its offset 0 is listed.
  int64_t joined = 12032 + 8 * 1000000 + 5;
  l = write({{old, -joined, 100}, {current, int64_t(old_size) - joined, 110}}, &segments);
  ASSERT_EQ(segments, 5u);
  EXPECT_EQ(l.media_sequence, "109");
  EXPECT_EQ(l.ranges.front().first, uint64_t(12032 + 9 * 1000000 - joined));

  // Nothing written yet: no segment, a playlist all the same.
  segment_index* young = index_of(1, 6000, 1000000, 12032, false);
  l = write({{young, 0, 0}}, &segments);
  EXPECT_EQ(segments, 0u);
  EXPECT_EQ(l.media_sequence, "0");
  free_index(old);
  free_index(current);
  free_index(young);
}

TEST(HlsLive, ALongSegmentRaisesTheTargetDuration) {
  segment_index* index = index_of(3, 14400, 1000000, 12032, true);
  uint32_t segments = 0;
  listed l = write({{index, 0, 0}}, &segments);
  EXPECT_EQ(segments, 3u);
  EXPECT_EQ(l.target, "14");
  free_index(index);
}

} // namespace
