/*
 * Tests the HLS media playlists that hls_write_playlist writes from a segment_index. Each playlist
 * is parsed the way a player reads it and its segments are checked against the transport stream
 * the index was built from. The parameterised cases scan generated H.264 and MPEG-2 streams,
 * either finished or cut to two thirds, and check the tags, byte ranges and key frames. Other
 * tests build indexes by hand to check target duration rounding, that a growing recording's
 * playlist is only appended to when it ends, and durations across a timestamp jump.
 */
#include "web/hls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

#include "../library/ts_fixture.h"
#include "core/buffer.h"
#include "core/memory.h"
#include "core/text.h"
#include "library/segment_index.h"

namespace {

using ts_fixture::key_mark;

// Writes the first n bytes under the hls_ prefix through the TS fixture and returns the file's
// path.
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes, size_t n) {
  return ts_fixture::write_file("hls_", name, bytes, n);
}

// A final line without a newline is kept, and a trailing newline adds no empty line because the
// loop stops when at reaches the end.
std::vector<std::string> lines_of(buffer* b) {
  std::string text(reinterpret_cast<const char*>(buffer_begin(b)), buffer_length(b));
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The 13-bit PID of the 188-byte packet at offset: the low 5 bits of byte 1, then byte 2.
uint16_t pid_at(const std::vector<uint8_t>& bytes, uint64_t offset) {
  return uint16_t((bytes[offset + 1] & 0x1F) << 8 | bytes[offset + 2]);
}

// The first video PES start at or after `offset`.
uint64_t first_video_start(const std::vector<uint8_t>& bytes, uint64_t offset) {
  // The loop steps one packet at a time and stops at the first video packet that has the payload
  // unit start bit (0x40 of byte 1) set. When no such packet remains it returns all ones, an
  // offset that is_key_frame never matches.
  for (; offset + 188 <= bytes.size(); offset += 188)
    if (pid_at(bytes, offset) == ts_fixture::video_pid && (bytes[offset + 1] & 0x40)) return offset;
  return ~uint64_t(0);
}

bool is_key_frame(const ts_fixture::stream& s, uint64_t offset) {
  for (const auto& key : s.keys)
    if (key.offset == offset) return true;
  return false;
}

struct segment_line {
  double duration;
  uint64_t length;
  uint64_t offset;
  std::string uri;
};

// A media playlist as a player reads it, checked against the rules of the
// format as it goes.
struct playlist {
  std::map<std::string, std::string> tags;  // tag → value, for tags that appear once
  std::vector<segment_line> segments;
  bool ended = false;
};

playlist parse(const std::vector<std::string>& lines) {
  playlist p;
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return p;
  EXPECT_EQ(lines[0], "#EXTM3U");
  // pending is the segment being built, and a negative duration means its EXTINF has not been seen
  // yet.
  segment_line pending{-1, 0, 0, ""};
  bool byterange = false;
  for (size_t i = 1; i < lines.size(); i++) {
    const std::string& line = lines[i];
    EXPECT_FALSE(line.empty()) << i;
    if (line.rfind("#EXTINF:", 0) == 0) {
      EXPECT_LT(pending.duration, 0) << "two EXTINF for one segment at line " << i;
      EXPECT_EQ(line.back(), ',');
      pending.duration = std::stod(line.substr(8));
    } else if (line.rfind("#EXT-X-BYTERANGE:", 0) == 0) {
      unsigned long long n, o;
      // The range is written as length@offset, so n is the length and o is the offset.
      EXPECT_EQ(sscanf(line.c_str() + 17, "%llu@%llu", &n, &o), 2) << line;
      pending.length = n;
      pending.offset = o;
      byterange = true;
    } else if (line == "#EXT-X-ENDLIST") {
      EXPECT_EQ(i, lines.size() - 1) << "the end tag ends the playlist";
      p.ended = true;
    } else if (line[0] == '#') {
      // Playlist tags may only appear between segments, never between an EXTINF and its URI. Each
      // may appear at most once, and a tag without a colon is stored with an empty value.
      EXPECT_LT(pending.duration, 0) << "a playlist tag between a segment's tags: " << line;
      size_t colon = line.find(':');
      std::string tag = line.substr(0, colon);
      EXPECT_EQ(p.tags.count(tag), 0u) << "twice: " << tag;
      p.tags[tag] = colon == std::string::npos ? "" : line.substr(colon + 1);
    } else {
      // A URI line closes the segment, which needs both an EXTINF and a byte range. pending and
      // byterange are then reset for the next segment.
      EXPECT_GE(pending.duration, 0) << "a URI without EXTINF at line " << i;
      EXPECT_TRUE(byterange) << "a URI without its byte range at line " << i;
      pending.uri = line;
      p.segments.push_back(pending);
      pending = segment_line{-1, 0, 0, ""};
      byterange = false;
    }
  }
  return p;
}

struct playlist_case {
  const char* name;
  uint8_t stream_type;
  key_mark mark;
  bool ended;
};

class Playlist : public testing::TestWithParam<playlist_case> {};

TEST_P(Playlist, FollowsTheRulesOfAMediaPlaylist) {
  const playlist_case& c = GetParam();
  ts_fixture::options o;
  o.stream_type = c.stream_type;
  o.mark = c.mark;
  o.seconds = 90;
  ts_fixture::stream s = ts_fixture::make(o);
  // A growing file is cut to two thirds and rounded down to whole 188-byte packets.
  size_t length = c.ended ? s.bytes.size() : (s.bytes.size() * 2 / 3) / 188 * 188;
  std::string path = write_file(c.name, s.bytes, length);
  auto* index = tracked_new<segment_index>(pkg::dvr, segment_type::index);
  // The segment URIs name this file_id in hex, which gives the expected play?id=0123456789abcdef.
  index->file_id = 0x0123456789abcdefull;
  ts_walker_reset(&index->walker);
  // c.ended tells the scan whether the file is complete, and it also decides the expected playlist
  // type and end tag.
  ASSERT_TRUE(segment_index_scan(index, path.c_str(), c.ended));
  buffer* out = buffer_create();
  ASSERT_TRUE(hls_write_playlist(out, index, index->file_id));
  playlist p = parse(lines_of(out));

  // tags and versions: byte ranges need 4
  EXPECT_EQ(p.tags["#EXT-X-VERSION"], "4");
  EXPECT_EQ(p.tags["#EXT-X-PLAYLIST-TYPE"], c.ended ? "VOD" : "EVENT");
  EXPECT_EQ(p.ended, c.ended);
  EXPECT_EQ(p.tags.count("#EXT-X-INDEPENDENT-SEGMENTS"), 1u);
  std::string uri = "play?id=0123456789abcdef&format=.mpg";
  // each segment carries its own PAT and PMT: no initialization section
  EXPECT_EQ(p.tags.count("#EXT-X-MAP"), 0u);

  int target = std::stoi(p.tags["#EXT-X-TARGETDURATION"]);
  ASSERT_FALSE(p.segments.empty());
  // The first segment starts at 12032, a whole number of packets (64 × 188).
  EXPECT_EQ(p.segments[0].offset, 12032u);
  uint64_t next = p.segments[0].offset;
  double total = 0;
  for (size_t i = 0; i < p.segments.size(); i++) {
    const segment_line& segment = p.segments[i];
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(segment.uri, uri);
    // Every rounded duration stays within the target. All segments except the last must run from 2
    // to 10 s; the last is exempt.
    EXPECT_LE(std::lround(segment.duration), target);
    if (i + 1 < p.segments.size()) {
      EXPECT_GE(segment.duration, 2.0);
      EXPECT_LE(segment.duration, 10.0);
    }
    // whole packets, one after the other, inside the file
    EXPECT_EQ(segment.offset, next);
    EXPECT_EQ(segment.offset % 188, 0u);
    EXPECT_EQ(segment.length % 188, 0u);
    EXPECT_LE(segment.offset + segment.length, length);
    next = segment.offset + segment.length;
    // a player starts decoding here: the first video is a key frame, the tables come before it
    uint64_t video = first_video_start(s.bytes, segment.offset);
    EXPECT_TRUE(is_key_frame(s, video)) << segment.offset;
    EXPECT_EQ(pid_at(s.bytes, segment.offset), 0) << "a segment starts with the PAT";
    EXPECT_EQ(pid_at(s.bytes, segment.offset + 188), ts_fixture::pmt_pid) << "... and the PMT";
    total += segment.duration;
  }
  // A finished file's segments reach its end and add up to 90 s less 0.04. A growing file's
  // segments stop short of the cut and cover more than 90 × 2 / 3 − 12 = 48 s.
  if (c.ended) {
    EXPECT_EQ(next, length);
    EXPECT_NEAR(total, o.seconds - 0.04, 0.001);
  } else {
    EXPECT_LT(next, length);
    EXPECT_GT(total, o.seconds * 2 / 3 - 12);
  }
  buffer_free(out);
  tracked_free(index->points);
  tracked_free(index);
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Streams, Playlist,
                         testing::Values(playlist_case{"h264_finished", 0x1B, key_mark::elementary, true},
                                         playlist_case{"h264_growing", 0x1B, key_mark::idr_only, false},
                                         playlist_case{"mpeg2_finished", 0x02, key_mark::elementary, true},
                                         playlist_case{"mpeg2_growing", 0x02, key_mark::random_access_flag, false}),
                         [](const testing::TestParamInfo<playlist_case>& info) { return std::string(info.param.name); });

// Copies the given points and fixes the rate at 188000 bytes per second, one packet per
// millisecond, for durations that come from the bytes.
segment_index* index_of(std::vector<segment_point> points, uint64_t length, int64_t end_pts, bool complete) {
  auto* index = tracked_new<segment_index>(pkg::dvr, segment_type::index);
  ts_walker_reset(&index->walker);
  index->points = static_cast<segment_point*>(
      tracked_alloc(points.size() * sizeof(segment_point), pkg::dvr, segment_type::points));
  memcpy(index->points, points.data(), points.size() * sizeof(segment_point));
  index->count = index->capacity = uint32_t(points.size());
  index->length = length;
  index->end_pts = end_pts;
  index->has_end = true;
  index->complete = complete;
  index->bytes_per_second = 188000;
  return index;
}

TEST(Playlist, TargetDurationCoversEveryRoundedSegment) {
  struct row {
    int64_t longest_ticks;  // the second segment's duration
    uint32_t target;
  } rows[] = {
      {6 * 90000, 10},
      {10 * 90000 + 44999, 10},  // 10.499 s rounds to 10
      {10 * 90000 + 45000, 11},  // 10.5 s rounds to 11
      {23 * 90000, 23},
  };
  for (const row& r : rows) {
    // The points are 1000 packets apart, and 90000 ticks make one second. The first segment lasts
    // 6 s, the second r.longest_ticks, and the third runs 5 s to end_pts. A longest segment of 6 s
    // still gives a target of 10, and 23 s gives 23.
    segment_index* index =
        index_of({{12032, 0}, {12032 + 188 * 1000, 6 * 90000}, {12032 + 188 * 2000, 6 * 90000 + r.longest_ticks}},
                 12032 + 188 * 3000, 6 * 90000 + r.longest_ticks + 5 * 90000, true);
    EXPECT_EQ(hls_target_duration(index), r.target) << r.longest_ticks;
    buffer* out = buffer_create();
    ASSERT_TRUE(hls_write_playlist(out, index, 1));
    playlist p = parse(lines_of(out));
    EXPECT_EQ(p.tags["#EXT-X-TARGETDURATION"], std::to_string(r.target));
    EXPECT_EQ(p.tags["#EXT-X-VERSION"], "4");
    ASSERT_EQ(p.segments.size(), 3u);
    // The last segment runs from the third point to the index length, which is 1000 packets.
    EXPECT_EQ(p.segments[2].length, 188u * 1000);
    buffer_free(out);
    tracked_free(index->points);
    tracked_free(index);
  }
}

// The same index is scanned twice, first over half the file as growing and then over all of it as
// ended. The second playlist must begin with every line of the first.
TEST(Playlist, ARecordingThatEndsOnlyGainsSegmentsAndTheEndTag) {
  ts_fixture::options o;
  o.seconds = 60;
  ts_fixture::stream s = ts_fixture::make(o);
  std::string path = write_file("ends", s.bytes, (s.bytes.size() / 2) / 188 * 188);
  auto* index = tracked_new<segment_index>(pkg::dvr, segment_type::index);
  ts_walker_reset(&index->walker);
  ASSERT_TRUE(segment_index_scan(index, path.c_str(), false));
  buffer* growing = buffer_create();
  ASSERT_TRUE(hls_write_playlist(growing, index, 7));
  // The whole stream is written over the same path, so the second scan continues on the same file.
  path = write_file("ends", s.bytes, s.bytes.size());
  ASSERT_TRUE(segment_index_scan(index, path.c_str(), true));
  buffer* ended = buffer_create();
  ASSERT_TRUE(hls_write_playlist(ended, index, 7));
  std::vector<std::string> before = lines_of(growing), after = lines_of(ended);
  ASSERT_GT(after.size(), before.size());
  // what a player loaded stays as it was: the server only appends
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(after.back(), "#EXT-X-ENDLIST");
  // Ending keeps the EVENT type that the growing playlist had. An index scanned as finished from
  // the start gets VOD instead.
  EXPECT_EQ(parse(after).tags["#EXT-X-PLAYLIST-TYPE"], "EVENT");
  buffer_free(growing);
  buffer_free(ended);
  tracked_free(index->points);
  tracked_free(index);
  unlink(path.c_str());
}

TEST(Playlist, AStampJumpGivesTheDurationFromTheBytes) {
  // a new clock after the second point: 188000 bytes at 188000 bytes per second
  segment_index* index = index_of({{0, 5000000}, {188000, 5000000 + 6 * 90000}, {376000, 90000}}, 564000, 180000, true);
  // Segment 0 takes its 6000 ms from its stamps, 540000 ticks apart. The third stamp, 90000, is
  // below the second, so segment 1 falls back to its 188000 bytes at 188000 bytes per second,
  // which gives 1000 ms. Segment 2 runs from 90000 to end_pts 180000, also 1000 ms.
  EXPECT_EQ(segment_duration_ms(index, 0), 6000);
  EXPECT_EQ(segment_duration_ms(index, 1), 1000);
  EXPECT_EQ(segment_duration_ms(index, 2), 1000);
  tracked_free(index->points);
  tracked_free(index);
}

} // namespace
