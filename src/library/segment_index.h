// Segment index: where a recording's video can be entered (random-access points
// and their time stamps), found by sampling the file rather than reading it whole.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/list.h"

// ---- transport stream walking (pure) ------------------------------------------------

constexpr uint32_t ts_packet_size = 188;
constexpr uint64_t ts_no_offset = ~uint64_t(0);
// Presentation time stamps count 90 kHz and wrap after 33 bits.
constexpr int64_t ts_clock_hz = 90000;
constexpr uint64_t ts_pts_wrap = uint64_t(1) << 33;

enum class ts_video_codec : uint8_t { none, mpeg2, h264, hevc };

// What a walk has learnt of the stream so far, carried from window to window.
struct ts_walker {
  uint16_t pmt_pid;            // 0 until the PAT was read
  uint16_t video_pid;          // 0 until the PMT named a video stream
  ts_video_codec codec;
  uint64_t pat_offset;         // the last PAT since the last video PES start, else ts_no_offset
};

// A random-access point: the video PES that starts at `rap_offset` can be
// decoded without what came before. A segment cut here starts at
// `segment_offset`: the PAT just before it when no other video PES start lies
// between them, else the point's own packet.
struct ts_rap {
  uint64_t segment_offset;
  uint64_t rap_offset;
  uint64_t pts;                // 33 bits, as in the stream
};

// A walker knowing nothing yet.
void ts_walker_reset(ts_walker* walker);
// Walk the whole packets of `data` (`size` bytes whose first byte is at file
// offset `offset`, a packet boundary) and stop at the first video random-access
// point that carries a time stamp: an adaptation field's random_access_indicator
// on the PES start, or in the PES's first packet an MPEG-2 sequence or GOP
// header, an H.264 IDR slice or sequence parameter set, or an HEVC IRAP
// picture or parameter set. True with `*out` filled when one was found;
// `*walked` (may be nullptr) receives the bytes walked (up to the packet after
// the point, or the whole packets of `data`). Packets without sync byte are skipped.
bool ts_find_rap(ts_walker* walker, const uint8_t* data, size_t size, uint64_t offset, ts_rap* out,
                 size_t* walked);
// The time stamp of the last video PES start in `data` (packets from a packet
// boundary), once the walker knows the video PID. False when there is none.
bool ts_last_pts(const ts_walker* walker, const uint8_t* data, size_t size, uint64_t* pts);
// `pts` (33 bits) as the stamp nearest to `reference` (already unwrapped): the
// stamps of a long recording keep rising across the 26.5-hour wrap.
int64_t ts_unwrap(int64_t reference, uint64_t pts);

// ---- the index of one recording ---------------------------------------------------------

struct segment_point {
  uint64_t offset;             // first byte of the segment: a packet boundary
  int64_t pts;                 // the random-access point's stamp, unwrapped
};

// Tracked-memory types (package 254).
namespace segment_type {
constexpr uint8_t index = 40;
constexpr uint8_t points = 41;
}

// Aimed length of a segment, and the bounds it is kept within where the
// stream's random-access points allow.
constexpr int64_t segment_target_ms = 6000;
constexpr int64_t segment_min_ms = 2000;
constexpr int64_t segment_max_ms = 10000;
// Most points of one recording: 6-second segments for more than a day.
constexpr uint32_t segment_points_max = 16384;
// Bytes read at a time while looking for the next point, and most read for one
// point before the scan gives up on the rest of the file.
constexpr size_t segment_window = 65536;
constexpr uint64_t segment_search_max = 16u << 20;

// One recording's index (tracked, package 254, type 40). While `busy` a scan
// owns every field but the links and the key; otherwise the world lock does.
struct segment_index {
  segment_index* next;         // the table's list, most recently used first
  segment_index* previous;
  uint64_t file_id;
  ts_walker walker;            // the stream's PIDs and codec
  segment_point* points;       // package 254, type 41; in file order
  uint32_t count;
  uint32_t capacity;
  uint64_t length;             // file length at the last scan
  int64_t end_pts;             // last video stamp near the end (unwrapped), when `has_end`
  uint64_t bytes_per_second;   // the stream's rate as the scan measured it
  uint64_t bytes_read;         // by every scan of this index
  int64_t record_start;        // the recording's start time when indexed: another one at the same path differs
  bool has_end;
  bool complete;               // the recording had ended at the last scan: the index covers the file
  bool grew;                   // it was indexed, or its playlist served, while still growing
  bool failed;                 // no video random-access point at the start of the file
  bool busy;
  // Indexed by the recording's writer as it writes: no scan may start on it
  // and the table keeps it. The candidate is the last point seen since the
  // last one kept, taken when the next one would make a segment too long.
  bool writing;
  bool has_candidate;
  segment_point candidate;
};

// The bounded set of indexes, least recently used first out.
struct segment_table {
  dlist<segment_index> list;   // most recently used first
  uint32_t count;
  uint32_t points;             // points held by all indexes
  uint32_t count_max;
  uint32_t points_max;
};

// An empty table holding at most `count_max` indexes and `points_max` points
// together (beyond either, idle indexes are dropped, oldest use first).
void segment_table_init(segment_table* table, uint32_t count_max, uint32_t points_max);
// Free every index that is not busy (a busy one is freed by segment_table_done).
void segment_table_clear(segment_table* table);
// The index of `file_id`, made the most recently used; nullptr when none.
segment_index* segment_table_find(segment_table* table, uint64_t file_id);
// The index of `file_id`, created empty when missing; nullptr when out of memory.
segment_index* segment_table_get(segment_table* table, uint64_t file_id);
// Forget what `index` knew of its file (not busy); its key and links stay.
void segment_index_reset(segment_index* index);
// A scan of `index` ended: count its points and drop old indexes beyond the bounds.
void segment_table_done(segment_table* table, segment_index* index);

// The table the engine's writers and playlists share (world lock held); its
// bounds are 0 until the playlists set it up, and writers index nothing then.
segment_table* segment_table_main();

// ---- indexing as the file is written (world lock held) -----------------------------------------
// The writer sees every packet once, in file order, so its recording needs no
// scan: a point is kept at the first random-access point at least
// segment_target_ms after the last one (segment_min_ms for the first segment,
// so a viewer of live TV can begin sooner), or at the last one seen before
// that when the next would make the segment longer than segment_max_ms.

// The index of a new file `file_id` for its writer: emptied and marked
// writing. nullptr when the table is not set up, a scan owns the index, or
// memory is short (the file is then scanned when asked for).
segment_index* segment_table_begin_writing(segment_table* table, uint64_t file_id, int64_t record_start);
// The file `file_id` is written again from a point this run never saw (a
// resumed recording): what an idle index knew of it is forgotten, so it is
// scanned afresh when asked for.
void segment_table_forget(segment_table* table, uint64_t file_id);
// Whole packets of the file from `offset` (a packet boundary) were written.
void segment_index_feed(segment_index* index, const uint8_t* data, size_t size, uint64_t offset);
// The stream was broken off and begins again with the next packet fed.
void segment_index_restart(segment_index* index);
// The writer is done at `length`: with `complete` the index covers the file;
// without, what it knew is forgotten (the file went away).
void segment_index_end_writing(segment_table* table, segment_index* index, uint64_t length, bool complete);

// Bring `index` up to date with the file at `path`, reading only small windows:
// the first point from the start, the rate from the
// stamps near the end, then from the last point a stride of about
// segment_target_ms at that rate to the next point, correcting the stride
// when the segment comes out shorter than segment_min_ms or longer than
// segment_max_ms. `ended`: the recording will not grow any more, so the index
// is complete once the end is reached; a growing file is indexed up to the
// last point that a whole stride's bytes follow. Blocking: runs without the
// world lock, while the index is marked busy. False when the file cannot be
// read or has no video point near its start (`failed` is then set).
bool segment_index_scan(segment_index* index, const char* path, bool ended);
// Duration of segment `n` in milliseconds: to the next point's stamp, and for
// the last one of a complete index to the end stamp; from the byte count at
// the measured rate when the stamps jump.
int64_t segment_duration_ms(const segment_index* index, uint32_t n);
// First byte after segment `n`.
uint64_t segment_end(const segment_index* index, uint32_t n);
// Segments a playlist may list: every point of a complete index, else all but
// the last (whose end is not known yet).
uint32_t segment_count(const segment_index* index);
