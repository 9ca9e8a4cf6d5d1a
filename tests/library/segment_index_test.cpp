/*
 * Tests the transport stream walker that finds random access points, the segment index built from
 * a recording either by scanning its file or by being fed packets as they are written, and the
 * table that keeps indexes with least-recently-used eviction. Streams come from ts_fixture::make,
 * whose keys and pat_offsets record where each key frame and PAT was placed, so every index point
 * is checked against them. Scanned indexes are made with fresh_index and freed with free_index.
 * Indexes taken from a segment_table go back through segment_table_done, segment_index_end_writing
 * or segment_table_clear.
 */
#include "library/segment_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/memory.h"
#include "library/recording_file.h"
#include "ts_fixture.h"

namespace {

using ts_fixture::key_mark;

// Files of this suite get the "segment_index_" prefix. Passing n below the stream size writes only
// its leading part, imitating a recording still being written.
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes, size_t n) {
  return ts_fixture::write_file("segment_index_", name, bytes, n);
}

// Allocates the index with the tracked allocator under the dvr package and resets its walker
// before the first scan.
segment_index* fresh_index() {
  auto* index = tracked_new<segment_index>(pkg::dvr, segment_type::index);
  ts_walker_reset(&index->walker);
  return index;
}

// Frees the points array and then the index, matching fresh_index.
void free_index(segment_index* index) {
  tracked_free(index->points);
  tracked_free(index);
}

// Linear search for the key frame whose PES begins at offset; null when no key frame starts there.
const ts_fixture::key_frame* key_at(const ts_fixture::stream& s, uint64_t offset) {
  for (const auto& key : s.keys)
    if (key.offset == offset) return &key;
  return nullptr;
}

// Every point is a key frame's PES (or the PAT right before it, with no video
// PES start between), its stamp that key frame's, in file order.
void expect_points_at_key_frames(const ts_fixture::stream& s, const segment_index* index) {
  for (uint32_t i = 0; i < index->count; i++) {
    const segment_point& point = index->points[i];
    SCOPED_TRACE("point " + std::to_string(i));
    // Points are aligned to 188-byte transport packets.
    ASSERT_EQ(point.offset % 188, 0u);
    ASSERT_LT(point.offset, s.bytes.size());
    // walk from the point to the first video PES start
    uint64_t at = point.offset;
    // A video PES start is a packet on the video PID with the payload unit start bit, 0x40 of byte
    // 1. The 13-bit PID is the low 5 bits of byte 1 followed by all of byte 2.
    for (; at < s.bytes.size(); at += 188) {
      const uint8_t* p = s.bytes.data() + at;
      uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
      if (pid == ts_fixture::video_pid && (p[1] & 0x40)) break;
    }
    const ts_fixture::key_frame* key = key_at(s, at);
    ASSERT_NE(key, nullptr) << "the first video PES after " << point.offset << " is no key frame";
    // Point stamps are unwrapped to 64 bits, and the mask takes them back to the 33-bit value the
    // fixture stored.
    EXPECT_EQ(uint64_t(point.pts) & (ts_pts_wrap - 1), key->pts);
    // A point ahead of its key frame must sit exactly on a PAT, so a player starting there
    // receives the tables first.
    if (point.offset != at) {
      EXPECT_NE(std::find(s.pat_offsets.begin(), s.pat_offsets.end(), point.offset), s.pat_offsets.end());
    }
    // Stamps strictly increase from point to point, including across the wrap.
    if (i > 0) {
      EXPECT_GT(point.pts, index->points[i - 1].pts);
    }
  }
}

// ---- the walker ----------------------------------------------------------------------------

struct rap_case {
  const char* name;
  uint8_t stream_type;
  key_mark mark;
};

class KeyFrameKinds : public testing::TestWithParam<rap_case> {};

// Walks the whole stream by calling ts_find_rap on the rest of the buffer with at as its absolute
// offset. walked is the number of bytes the call consumed, so at += walked resumes just after the
// point found. After the last point the failing call still reports every remaining byte as walked.
TEST_P(KeyFrameKinds, EveryKeyFrameIsFoundAndNothingElse) {
  ts_fixture::options o;
  o.stream_type = GetParam().stream_type;
  o.mark = GetParam().mark;
  o.seconds = 4;
  ts_fixture::stream s = ts_fixture::make(o);
  ts_walker walker;
  ts_walker_reset(&walker);
  std::vector<ts_rap> found;
  size_t at = 0;
  ts_rap rap;
  size_t walked;
  while (ts_find_rap(&walker, s.bytes.data() + at, s.bytes.size() - at, at, &rap, &walked)) {
    found.push_back(rap);
    at += walked;
  }
  EXPECT_EQ(walked, s.bytes.size() - at);
  ASSERT_EQ(found.size(), s.keys.size());
  for (size_t i = 0; i < found.size(); i++) {
    EXPECT_EQ(found[i].rap_offset, s.keys[i].offset);
    EXPECT_EQ(found[i].pts, s.keys[i].pts);
    // the tables come every 3 frames, a key frame every 12: each key frame has its PAT right before
    EXPECT_EQ(found[i].segment_offset, found[i].rap_offset - 2 * 188);
  }
  // The walker has taken the video and PMT PIDs from the PAT and PMT it passed.
  EXPECT_EQ(walker.video_pid, ts_fixture::video_pid);
  EXPECT_EQ(walker.pmt_pid, ts_fixture::pmt_pid);
}

// Both codecs are tried with codec headers, with the bare IDR slice or GOP header, and with only
// the adaptation field's random access indicator.
INSTANTIATE_TEST_SUITE_P(Codecs, KeyFrameKinds,
                         testing::Values(rap_case{"h264_sps_idr", 0x1B, key_mark::elementary},
                                         rap_case{"h264_idr", 0x1B, key_mark::idr_only},
                                         rap_case{"h264_indicator", 0x1B, key_mark::random_access_flag},
                                         rap_case{"mpeg2_sequence", 0x02, key_mark::elementary},
                                         rap_case{"mpeg2_gop", 0x02, key_mark::gop_header},
                                         rap_case{"mpeg2_indicator", 0x02, key_mark::random_access_flag}),
                         [](const testing::TestParamInfo<rap_case>& info) { return std::string(info.param.name); });

// Key frame 12 comes two frames after the PAT of frame 10. The walker does not reach back over
// those frames, so the segment starts at the key frame's own packet.
TEST(TsWalker, AKeyFrameWithoutTablesBeforeItStartsAtItsOwnPacket) {
  ts_fixture::options o;
  o.tables_every = 5;  // frames 0, 5, 10, 15...: key frame 12 has frames 10 and 11 after its PAT
  o.seconds = 2;
  ts_fixture::stream s = ts_fixture::make(o);
  ts_walker walker;
  ts_walker_reset(&walker);
  ts_rap rap;
  size_t walked;
  ASSERT_TRUE(ts_find_rap(&walker, s.bytes.data(), s.bytes.size(), 0, &rap, &walked));
  EXPECT_EQ(rap.segment_offset, rap.rap_offset - 2 * 188);  // frame 0: PAT, PMT, key frame
  // walked serves as the absolute offset only because the first call started at 0. A null walked
  // pointer is accepted.
  ASSERT_TRUE(ts_find_rap(&walker, s.bytes.data() + walked, s.bytes.size() - walked, walked, &rap, nullptr));
  EXPECT_EQ(rap.rap_offset, s.keys[1].offset);
  EXPECT_EQ(rap.segment_offset, s.keys[1].offset);
}

// The video PES in front of any PAT is passed over, and the first point is the fixture's first key
// frame. Its segment starts at the first PAT, right after the front packets.
TEST(TsWalker, VideoBeforeTheTablesIsNotTakenForAPoint) {
  ts_fixture::options o;
  o.seconds = 1;
  o.header = false;
  ts_fixture::stream s = ts_fixture::make(o);
  // a key frame on the video PID in front of the first PAT: unknown yet
  ts_fixture::stream front;
  front.pes(ts_fixture::video_pid, 0xE0, 1234, ts_fixture::frame_bytes(o, true), true);
  std::vector<uint8_t> bytes = front.bytes;
  bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
  ts_walker walker;
  ts_walker_reset(&walker);
  ts_rap rap;
  ASSERT_TRUE(ts_find_rap(&walker, bytes.data(), bytes.size(), 0, &rap, nullptr));
  EXPECT_EQ(rap.pts, o.first_pts);
  EXPECT_EQ(rap.segment_offset, front.bytes.size());
}

// The rows show ts_unwrap placing a 33-bit stamp in the wrap period nearest its reference. With a
// reference 1800 ticks before the wrap, stamp 1800 comes out as ts_pts_wrap + 1800, and the
// reverse case comes out just below ts_pts_wrap. With a reference five periods up, 5 becomes 5 *
// ts_pts_wrap + 5.
TEST(TsWalker, StampsUnwrapAcrossThe33BitWrap) {
  struct row {
    int64_t reference;
    uint64_t pts;
    int64_t expected;
  } rows[] = {
      {1000, 4600, 4600},
      {int64_t(ts_pts_wrap) - 1800, 1800, int64_t(ts_pts_wrap) + 1800},
      {int64_t(ts_pts_wrap) + 1800, ts_pts_wrap - 1800, int64_t(ts_pts_wrap) - 1800},
      {5 * int64_t(ts_pts_wrap) + 10, 5, 5 * int64_t(ts_pts_wrap) + 5},
  };
  for (const row& r : rows) EXPECT_EQ(ts_unwrap(r.reference, r.pts), r.expected) << r.reference << " " << r.pts;
}

// ---- scanning ----------------------------------------------------------------------------------

struct scan_case {
  const char* name;
  uint8_t stream_type;
  key_mark mark;
  uint32_t gop;
  uint32_t read_fraction;  // the scan reads less than 1/read_fraction of the file
};

class Scan : public testing::TestWithParam<scan_case> {};

// Scans a 200-second file marked finished. Every segment but the last lasts from segment_min_ms to
// segment_max_ms, and durations add up to 200 000 ms less one 40 ms frame. With 200 s, the count
// bounds allow 20 to 100 segments. bytes_read must stay under 1/read_fraction of the file, so the
// scan cannot have read every packet.
TEST_P(Scan, SegmentsOfAboutSixSecondsAtKeyFramesReadingAFractionOfTheFile) {
  ts_fixture::options o;
  o.stream_type = GetParam().stream_type;
  o.mark = GetParam().mark;
  o.gop = GetParam().gop;
  o.seconds = 200;
  ts_fixture::stream s = ts_fixture::make(o);
  std::string path = write_file(GetParam().name, s.bytes, s.bytes.size());
  segment_index* index = fresh_index();
  ASSERT_TRUE(segment_index_scan(index, path.c_str(), true));
  EXPECT_TRUE(index->complete);
  EXPECT_FALSE(index->failed);
  EXPECT_EQ(index->length, s.bytes.size());
  expect_points_at_key_frames(s, index);
  // The first point is the PAT that follows the recording header.
  EXPECT_EQ(index->points[0].offset, recording_header_size);
  uint32_t n = segment_count(index);
  EXPECT_EQ(n, index->count);
  int64_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    int64_t ms = segment_duration_ms(index, i);
    total += ms;
    if (i + 1 < n) {
      EXPECT_GE(ms, segment_min_ms) << i;
      EXPECT_LE(ms, segment_max_ms) << i;
    }
  }
  // the whole programme less its last frame
  EXPECT_EQ(total, int64_t(o.seconds) * 1000 - 40);
  EXPECT_GE(n, o.seconds / 10);
  EXPECT_LE(n, o.seconds / 2);
  EXPECT_LT(index->bytes_read, s.bytes.size() / GetParam().read_fraction) << "read " << index->bytes_read << " of " << s.bytes.size();
  free_index(index);
  unlink(path.c_str());
}

// The long-GOP case has a key frame only every 2.4 s (60 frames of 40 ms), and its read bound is
// only half the file.
INSTANTIATE_TEST_SUITE_P(Streams, Scan,
                         testing::Values(scan_case{"h264", 0x1B, key_mark::elementary, 12, 5},
                                         scan_case{"h264_long_gop", 0x1B, key_mark::idr_only, 60, 2},
                                         scan_case{"mpeg2", 0x02, key_mark::elementary, 15, 5},
                                         scan_case{"mpeg2_indicator", 0x02, key_mark::random_access_flag, 12, 5}),
                         [](const testing::TestParamInfo<scan_case>& info) { return std::string(info.param.name); });

// The third argument of segment_index_scan tells whether the file is finished. With false, the
// last point's segment stays open and the index is not complete.
TEST(Scan, AGrowingRecordingIsExtendedFromWhereItStopped) {
  ts_fixture::options o;
  o.seconds = 120;
  ts_fixture::stream s = ts_fixture::make(o);
  // Half the stream, rounded down to whole 188-byte packets.
  size_t half = (s.bytes.size() / 2) / 188 * 188;
  std::string path = write_file("growing", s.bytes, half);
  segment_index* index = fresh_index();
  ASSERT_TRUE(segment_index_scan(index, path.c_str(), false));
  EXPECT_FALSE(index->complete);
  uint32_t early = segment_count(index);
  EXPECT_GE(early, 4u);
  EXPECT_EQ(early, index->count - 1);  // the last point's segment has no end yet
  std::vector<segment_point> before(index->points, index->points + index->count);
  uint64_t read_before = index->bytes_read;

  path = write_file("growing", s.bytes, s.bytes.size());
  // The same index is scanned again after the full file is written, and every earlier point must
  // come out unchanged.
  ASSERT_TRUE(segment_index_scan(index, path.c_str(), true));
  EXPECT_TRUE(index->complete);
  ASSERT_GT(index->count, before.size());
  for (size_t i = 0; i < before.size(); i++) {
    EXPECT_EQ(index->points[i].offset, before[i].offset) << i;
    EXPECT_EQ(index->points[i].pts, before[i].pts) << i;
  }
  expect_points_at_key_frames(s, index);
  // the second scan went on from the last point, not from the start
  EXPECT_LT(index->bytes_read - read_before, (s.bytes.size() - before.back().offset) / 3);
  free_index(index);
  unlink(path.c_str());
}

// From second 100 on, frames are a sixth of their size, so the bytes per second drop sixfold at
// the midpoint. Segment durations must stay within bounds on both sides.
TEST(Scan, SegmentsKeepTheirBoundsWhereTheRateChanges) {
  ts_fixture::options o;
  o.seconds = 200;
  o.slower_from = 100;  // a busy picture, then a still one: a sixth of the bytes
  o.slower_by = 6;
  ts_fixture::stream s = ts_fixture::make(o);
  std::string path = write_file("rate", s.bytes, s.bytes.size());
  segment_index* index = fresh_index();
  ASSERT_TRUE(segment_index_scan(index, path.c_str(), true));
  expect_points_at_key_frames(s, index);
  for (uint32_t i = 0; i + 1 < index->count; i++) {
    EXPECT_GE(segment_duration_ms(index, i), segment_min_ms) << i;
    EXPECT_LE(segment_duration_ms(index, i), segment_max_ms) << i;
  }
  free_index(index);
  unlink(path.c_str());
}

// Stamps begin 30 s before the 33-bit wrap, so the stream wraps halfway through. The last point's
// unwrapped stamp lies above ts_pts_wrap, and no segment gets a duration spanning a false gap.
TEST(Scan, StampsRunOnAcrossTheWrap) {
  ts_fixture::options o;
  o.seconds = 60;
  o.first_pts = ts_pts_wrap - 30 * ts_clock_hz;
  ts_fixture::stream s = ts_fixture::make(o);
  std::string path = write_file("wrap", s.bytes, s.bytes.size());
  segment_index* index = fresh_index();
  ASSERT_TRUE(segment_index_scan(index, path.c_str(), true));
  expect_points_at_key_frames(s, index);
  EXPECT_GT(index->points[index->count - 1].pts, int64_t(ts_pts_wrap));
  for (uint32_t i = 0; i + 1 < index->count; i++) EXPECT_LE(segment_duration_ms(index, i), segment_max_ms);
  free_index(index);
  unlink(path.c_str());
}

// Every packet is a sync byte followed by zeros, so the file has no PAT and no video. Scanned as
// finished, it fails and is marked failed with no points.
TEST(Scan, AFileWithoutVideoFails) {
  std::vector<uint8_t> bytes(recording_header_size + 188 * 1000, 0);
  for (size_t at = 0; at < bytes.size(); at += 188) bytes[at] = 0x47;
  std::string path = write_file("novideo", bytes, bytes.size());
  segment_index* index = fresh_index();
  EXPECT_FALSE(segment_index_scan(index, path.c_str(), true));
  EXPECT_TRUE(index->failed);
  EXPECT_EQ(index->count, 0u);
  // a recording just begun is not failed: its first key frame may be on its way
  segment_index* young = fresh_index();
  EXPECT_FALSE(segment_index_scan(young, path.c_str(), false));
  EXPECT_FALSE(young->failed);
  free_index(index);
  free_index(young);
  unlink(path.c_str());
}

// ---- the table ---------------------------------------------------------------------------------

TEST(SegmentTable, LeastRecentlyUsedIdleIndexesGoFirst) {
  segment_table table;
  segment_table_init(&table, 2, 1000);
  segment_index* a = segment_table_get(&table, 1);
  segment_index* b = segment_table_get(&table, 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(segment_table_find(&table, 1), a);  // 2 is now the oldest
  segment_table_get(&table, 3);
  EXPECT_EQ(table.count, 2u);
  EXPECT_EQ(segment_table_find(&table, 2), nullptr);
  EXPECT_EQ(segment_table_find(&table, 1), a);
  // a busy index stays even when it is the oldest
  segment_index* c = segment_table_find(&table, 3);
  // Finding 3 has left 1 the oldest, so only busy keeps it. get 4 passes over it and evicts 3
  // instead.
  a->busy = true;
  segment_table_find(&table, 3);
  segment_table_get(&table, 4);
  EXPECT_EQ(segment_table_find(&table, 3), nullptr);
  EXPECT_EQ(segment_table_find(&table, 1), a);
  (void)c;
  a->busy = false;
  segment_table_clear(&table);
  EXPECT_EQ(table.count, 0u);
}

// segment_table_done returns a filled index to the table and adds its 80 points to table.points.
// Adding 40 more makes 120, over the bound of 100, so the older idle index 1 is dropped and 40
// points remain.
TEST(SegmentTable, ThePointBoundDropsOldIndexes) {
  segment_table table;
  segment_table_init(&table, 10, 100);
  segment_index* a = segment_table_get(&table, 1);
  a->points = static_cast<segment_point*>(tracked_alloc(80 * sizeof(segment_point), pkg::dvr, segment_type::points));
  a->count = a->capacity = 80;
  segment_table_done(&table, a);
  EXPECT_EQ(table.points, 80u);
  segment_index* b = segment_table_get(&table, 2);
  b->points = static_cast<segment_point*>(tracked_alloc(40 * sizeof(segment_point), pkg::dvr, segment_type::points));
  b->count = b->capacity = 40;
  segment_table_done(&table, b);
  EXPECT_EQ(segment_table_find(&table, 1), nullptr);
  EXPECT_EQ(table.points, 40u);
  EXPECT_EQ(table.count, 1u);
  segment_table_clear(&table);
}

} // namespace

// ---- indexing as the file is written -----------------------------------------------------------

// Feed the stream the way a writer queues it: whole packets, in pieces of
// varied size.
void feed_in_pieces(segment_index* index, const ts_fixture::stream& s, size_t from = 0) {
  // Piece sizes cycle through these packet counts, one packet at the smallest, so PES packets and
  // tables are split across feed calls. The last piece is cut to what remains, and each call
  // passes the piece's absolute file offset.
  static const size_t pieces[] = {1, 7, 100, 3, 348, 41};
  size_t at = from;
  for (size_t i = 0; at < s.bytes.size(); i++) {
    size_t n = std::min(pieces[i % 6] * 188, s.bytes.size() - at);
    segment_index_feed(index, s.bytes.data() + at, n, at);
    at += n;
  }
}

struct written_case {
  const char* name;
  uint8_t stream_type;
  key_mark mark;
  uint32_t gop;  // frames of 40 ms between key frames
};

class Written : public testing::TestWithParam<written_case> {};

// Packets are fed as they would be written, and no file exists at all. After
// segment_index_end_writing with the full length and true, the index is complete, and bytes_read
// is still 0. Every segment ends where the next point begins, the last one at the file's end.
TEST_P(Written, TheWriterCutsSegmentsAtKeyFramesWithoutReadingTheFile) {
  ts_fixture::options o;
  o.stream_type = GetParam().stream_type;
  o.mark = GetParam().mark;
  o.gop = GetParam().gop;
  o.seconds = 120;
  ts_fixture::stream s = ts_fixture::make(o);
  segment_table table;
  segment_table_init(&table, 4, 100000);
  segment_index* index = segment_table_begin_writing(&table, 7, 1234);
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->writing);
  feed_in_pieces(index, s);
  // while it is written, the last segment has no end yet
  EXPECT_FALSE(index->complete);
  EXPECT_EQ(segment_count(index), index->count - 1);
  expect_points_at_key_frames(s, index);
  EXPECT_EQ(index->points[0].offset, recording_header_size);
  EXPECT_EQ(index->length, s.bytes.size());

  segment_index_end_writing(&table, index, s.bytes.size(), true);
  EXPECT_FALSE(index->writing);
  EXPECT_TRUE(index->complete);
  EXPECT_FALSE(index->grew) << "nobody was served it while it grew: a VOD playlist";
  EXPECT_EQ(index->bytes_read, 0u);
  uint32_t n = segment_count(index);
  ASSERT_EQ(n, index->count);
  int64_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    int64_t ms = segment_duration_ms(index, i);
    total += ms;
    EXPECT_EQ(segment_end(index, i), i + 1 < n ? index->points[i + 1].offset : s.bytes.size());
    if (i + 1 == n) continue;
    EXPECT_GE(ms, segment_min_ms) << i;
    EXPECT_LE(ms, segment_max_ms) << i;
    // the first segment is short, so a live viewer begins sooner
    if (i == 0) {
      EXPECT_LT(ms, segment_target_ms) << i;
    }
  }
  EXPECT_EQ(total, int64_t(o.seconds) * 1000 - 40);
  EXPECT_GE(n, o.seconds / 10);
  segment_table_clear(&table);
  EXPECT_EQ(table.count, 0u);
}

// Key frames 5.48 s apart: waiting for one at least 6 s on would make 11 s
// segments, so the one before is taken.
INSTANTIATE_TEST_SUITE_P(Streams, Written,
                         testing::Values(written_case{"h264", 0x1B, key_mark::elementary, 12},
                                         written_case{"h264_sparse_key_frames", 0x1B, key_mark::idr_only, 137},
                                         written_case{"mpeg2", 0x02, key_mark::gop_header, 15}),
                         [](const testing::TestParamInfo<written_case>& info) { return std::string(info.param.name); });

// Two fixture streams are fed back to back with segment_index_restart between them. The second has
// no header and a clock starting at 5 000 000 000, so its first key frame, at the first stream's
// end, becomes a new point carrying the second clock's stamp.
TEST(Written, AClockThatJumpsBeginsASegmentAndAnAbandonedFileIsForgotten) {
  ts_fixture::options o;
  o.seconds = 30;
  ts_fixture::stream first = ts_fixture::make(o);
  o.header = false;
  o.first_pts = 5000000000;  // a new connection, another clock
  ts_fixture::stream second = ts_fixture::make(o);
  segment_table table;
  segment_table_init(&table, 4, 100000);
  segment_index* index = segment_table_begin_writing(&table, 9, 1);
  ASSERT_NE(index, nullptr);
  feed_in_pieces(index, first);
  uint32_t before = index->count;
  segment_index_restart(index);
  // the second connection's packets follow the first's in the file
  for (size_t at = 0; at < second.bytes.size(); at += 188 * 50) {
    size_t n = std::min<size_t>(188 * 50, second.bytes.size() - at);
    segment_index_feed(index, second.bytes.data() + at, n, first.bytes.size() + at);
  }
  ASSERT_GT(index->count, before);
  EXPECT_EQ(index->points[before].offset, first.bytes.size());
  EXPECT_EQ(uint64_t(index->points[before].pts) & (ts_pts_wrap - 1), second.keys[0].pts);
  // the segment before the jump is timed by its bytes, not by the jump
  EXPECT_LE(segment_duration_ms(index, before - 1), segment_max_ms);

  // a writing index is never dropped to make room
  segment_table_get(&table, 1);
  segment_table_get(&table, 2);
  segment_table_get(&table, 3);
  segment_table_get(&table, 4);
  EXPECT_EQ(segment_table_find(&table, 9), index);
  segment_table_clear(&table);
  EXPECT_EQ(segment_table_find(&table, 9), index);

  // Ending with length 0 and false discards the points and leaves the index incomplete. Only then
  // can segment_table_clear remove it.
  segment_index_end_writing(&table, index, 0, false);
  EXPECT_EQ(index->count, 0u);
  EXPECT_FALSE(index->complete);
  segment_table_clear(&table);
  EXPECT_EQ(table.count, 0u);
}

// A table with no room gives no writing index. An index already held busy by a scan is not taken
// over for writing, and segment_table_done then returns it to the table.
TEST(Written, NoTableNoIndexAndAScanKeepsItsIndex) {
  segment_table table;
  segment_table_init(&table, 0, 0);
  EXPECT_EQ(segment_table_begin_writing(&table, 1, 1), nullptr);
  segment_table_init(&table, 4, 1000);
  segment_index* scanned = segment_table_get(&table, 2);
  scanned->busy = true;
  EXPECT_EQ(segment_table_begin_writing(&table, 2, 1), nullptr);
  segment_table_done(&table, scanned);
  segment_table_clear(&table);
}
