/*
 * Builds segment indexes for transport-stream recordings: the byte offsets and presentation stamps
 * at which segments begin. Each segment begins at a video picture that decodes on its own, or at
 * the PAT packet just before it. The packet walker learns the PAT, then the PMT, then the first
 * video PID and codec, keeping them across calls. An index is filled either as the file is written
 * (begin_writing, feed, end_writing) or by scanning the file in windows, striding ahead at the
 * measured byte rate. Indexes live in a table ordered by recent use and trimmed to count and point
 * bounds, and busy or writing indexes are never freed.
 */
#include "library/segment_index.h"

#include <algorithm>
#include <cstring>

#include "core/file.h"
#include "core/list.h"
#include "core/memory.h"
#include "library/recording_file.h"

namespace {

// ---- packets -------------------------------------------------------------------------------

constexpr uint8_t ts_sync = 0x47;

// The PID is the low 5 bits of byte 1 followed by byte 2, 13 bits in all: bytes 0x1F 0xFA give
// 0x1FFA.
uint16_t packet_pid(const uint8_t* p) { return uint16_t(((p[1] & 0x1F) << 8) | p[2]); }
bool packet_unit_start(const uint8_t* p) { return p[1] & 0x40; }

// The payload of a packet, or nullptr (with *length 0) when it has none.
const uint8_t* packet_payload(const uint8_t* p, size_t* length) {
  // Adaptation field control, bits 4 and 5 of byte 3: bit 1 means a payload follows, and bit 2
  // means an adaptation field comes first.
  uint8_t control = (p[3] >> 4) & 3;
  *length = 0;
  if (!(control & 1)) return nullptr;
  size_t at = 4;
  // Byte 4 holds the adaptation field's length, not counting itself: p[4] = 7 puts the payload at
  // 12, leaving 176 bytes.
  if (control & 2) at += 1 + size_t(p[4]);
  // An adaptation field of 183 bytes fills the packet (at = 188), so there is no payload.
  if (at >= ts_packet_size) return nullptr;
  *length = ts_packet_size - at;
  return p + at;
}

bool packet_random_access(const uint8_t* p) {
  uint8_t control = (p[3] >> 4) & 3;
  // The random access indicator is bit 0x40 of the adaptation flags byte, which exists only when
  // the field length is above zero.
  return (control & 2) && p[4] > 0 && (p[5] & 0x40);
}

// The section that starts in a table packet's payload, when it ends in the
// same packet (the PAT and PMT of a broadcast always do); nullptr otherwise.
const uint8_t* packet_section(const uint8_t* payload, size_t length, size_t* section_length) {
  if (length < 1) return nullptr;
  // The pointer field gives the number of bytes to skip before the section starts.
  size_t at = 1 + size_t(payload[0]);  // pointer field
  if (at + 3 > length) return nullptr;
  const uint8_t* section = payload + at;
  // The 12-bit section length counts the bytes after the 3-byte header, so 3 is added for the
  // whole section.
  size_t declared = ((size_t(section[1]) & 0x0F) << 8 | section[2]) + 3;
  // A section running on into the next packet is not reassembled, and the caller waits for a later
  // table packet.
  if (declared > length - at) return nullptr;
  *section_length = declared;
  return section;
}

// The PMT PID of the PAT's first programme, 0 when none.
uint16_t pat_first_pmt(const uint8_t* s, size_t n) {
  // Table id 0 is the PAT; 16 bytes is the 8-byte header, one 4-byte entry and the CRC.
  if (s[0] != 0x00 || n < 16) return 0;
  for (size_t at = 8; at + 4 <= n - 4; at += 4) {  // the last 4 bytes are the CRC
    uint16_t programme = uint16_t(s[at] << 8 | s[at + 1]);
    uint16_t pid = uint16_t((s[at + 2] & 0x1F) << 8 | s[at + 3]);
    // Programme number 0 names the network PID, not a PMT, so it is passed over.
    if (programme != 0) return pid;
  }
  return 0;
}

ts_video_codec codec_of(uint8_t stream_type) {
  switch (stream_type) {
  case 0x01:
  case 0x02: return ts_video_codec::mpeg2;
  case 0x1B: return ts_video_codec::h264;
  case 0x24: return ts_video_codec::hevc;
  default: return ts_video_codec::none;
  }
}

// The first video stream a PMT lists.
bool pmt_first_video(const uint8_t* s, size_t n, uint16_t* pid, ts_video_codec* codec) {
  if (s[0] != 0x02 || n < 16) return false;
  size_t end = n - 4;
  // Stream entries start after the 12 fixed bytes and the programme info, whose length is the low
  // 12 bits of bytes 10 and 11: a length of 6 puts the first entry at 18.
  size_t at = 12 + ((size_t(s[10]) & 0x0F) << 8 | s[11]);
  while (at + 5 <= end) {
    ts_video_codec found = codec_of(s[at]);
    if (found != ts_video_codec::none) {
      *pid = uint16_t((s[at + 1] & 0x1F) << 8 | s[at + 2]);
      *codec = found;
      return true;
    }
    // Skip the 5-byte entry and its descriptors to reach the next stream.
    at += 5 + ((size_t(s[at + 3]) & 0x0F) << 8 | s[at + 4]);
  }
  return false;
}

// The PES header at the start of a payload: its length, and its PTS when it has one.
bool pes_header(const uint8_t* pes, size_t n, size_t* header_length, uint64_t* pts, bool* has_pts) {
  // Needs the 00 00 01 start code and the '10' marker bits of an optional PES header.
  if (n < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[6] & 0xC0) != 0x80) return false;
  *header_length = 9 + size_t(pes[8]);
  *has_pts = (pes[7] & 0x80) && n >= 14;
  if (*has_pts) {
    const uint8_t* b = pes + 9;
    *pts = (uint64_t(b[0] >> 1) & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 |
           uint64_t(b[3]) << 7 | uint64_t(b[4] >> 1);
  }
  return true;
}

// Whether the elementary stream bytes at the start of a video PES begin a
// picture that decodes on its own: the headers that precede one, before the
// first ordinary picture.
bool elementary_random_access(ts_video_codec codec, const uint8_t* es, size_t n) {
  // Only this payload is searched, so a start code split across two packets is not seen.
  for (size_t i = 0; i + 3 < n; i++) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    uint8_t code = es[i + 3];
    switch (codec) {
    case ts_video_codec::mpeg2:
      if (code == 0xB3 || code == 0xB8) return true;  // sequence header, group of pictures
      if (code == 0x00) return false;                 // a picture with neither before it
      break;
    case ts_video_codec::h264: {
      // The H.264 NAL unit type is the low 5 bits of the header byte.
      uint8_t type = code & 0x1F;
      if (type == 5 || type == 7) return true;        // IDR slice, sequence parameter set
      if (type == 1) return false;                    // an ordinary slice
      break;
    }
    case ts_video_codec::hevc: {
      // The HEVC NAL unit type is bits 1 to 6 of the first header byte; types 16 to 21 are IRAP
      // pictures, 32 is a VPS and 33 an SPS.
      uint8_t type = (code >> 1) & 0x3F;
      if ((type >= 16 && type <= 21) || type == 32 || type == 33) return true;  // IRAP, VPS, SPS
      if (type < 16) return false;
      break;
    }
    case ts_video_codec::none: return false;
    }
    // With the loop's own step, the search resumes three bytes on, at the code byte.
    i += 2;
  }
  return false;
}

enum class packet_kind : uint8_t { other, video_start, video_random_access };

// Learn the tables from one packet and classify it.
packet_kind walk_packet(ts_walker* walker, const uint8_t* p, uint64_t offset, uint64_t* pts) {
  uint16_t pid = packet_pid(p);
  size_t length;
  const uint8_t* payload = packet_payload(p, &length);
  // Only packets that begin a section or a PES carry anything the walker uses.
  if (!payload || !packet_unit_start(p)) return packet_kind::other;
  if (pid == 0) {
    // The latest PAT's offset is kept so the next random-access picture can begin its segment
    // there.
    walker->pat_offset = offset;
    size_t n;
    const uint8_t* section = packet_section(payload, length, &n);
    // The PMT PID is learnt from the first PAT that yields one; later PATs only move the offset.
    if (!walker->pmt_pid && section) walker->pmt_pid = pat_first_pmt(section, n);
    return packet_kind::other;
  }
  if (walker->pmt_pid && pid == walker->pmt_pid) {
    size_t n;
    const uint8_t* section = packet_section(payload, length, &n);
    // Until a PMT has named a video stream, no packet is classed as video.
    if (!walker->video_pid && section) pmt_first_video(section, n, &walker->video_pid, &walker->codec);
    return packet_kind::other;
  }
  if (!walker->video_pid || pid != walker->video_pid) return packet_kind::other;
  size_t header_length;
  bool has_pts;
  // A video PES start whose header does not parse still counts as a start, so it breaks the
  // pairing with the PAT.
  if (!pes_header(payload, length, &header_length, pts, &has_pts)) return packet_kind::video_start;
  // Random access is taken from the adaptation field flag, or else from the stream headers after
  // the PES header.
  bool random_access = packet_random_access(p) ||
                       (header_length < length &&
                        elementary_random_access(walker->codec, payload + header_length, length - header_length));
  // A picture without a PTS cannot be placed in time, so it counts only as a start.
  return random_access && has_pts ? packet_kind::video_random_access : packet_kind::video_start;
}

// ---- reading windows -------------------------------------------------------------------------

struct scan_reader {
  open_file* file;
  uint64_t length;
  uint8_t* window;             // segment_window bytes
  // Points at the index's counter, which adds up every byte the reads return.
  uint64_t* bytes_read;
};

// Rounds down to a packet boundary, counted from the file start: 12100 gives 12032.
uint64_t packet_floor(uint64_t offset) { return offset - offset % ts_packet_size; }

// Whole packets read at `offset`, at most `n` bytes; 0 at the end or on error.
size_t read_packets(scan_reader* reader, uint64_t offset, size_t n) {
  if (offset >= reader->length || !file_seek(reader->file, offset)) return 0;
  n = size_t(std::min<uint64_t>(n, reader->length - offset));
  size_t got = file_read(reader->file, reader->window, n);
  *reader->bytes_read += got;
  // A trailing partial packet is left out of the count, so the next read starts at it again.
  return got - got % ts_packet_size;
}

// The first random-access point at or after `from`, looking no further than
// segment_search_max bytes.
bool search_point(scan_reader* reader, ts_walker* walker, uint64_t from, ts_rap* out) {
  // A PAT seen before this jump does not directly precede what is read next, so it is forgotten.
  walker->pat_offset = ts_no_offset;
  uint64_t at = packet_floor(from);
  uint64_t end = std::min(reader->length, at + segment_search_max);
  while (at < end) {
    size_t got = read_packets(reader, at, size_t(std::min<uint64_t>(segment_window, end - at)));
    if (got == 0) return false;
    if (ts_find_rap(walker, reader->window, got, at, out, nullptr)) return true;
    at += got;
  }
  return false;
}

bool append_point(segment_index* index, segment_point point) {
  if (index->count == index->capacity) {
    // Capacity doubles from 64 up to segment_points_max; at that cap capacity <= count, and the
    // point is refused.
    uint32_t capacity = index->capacity ? std::min(index->capacity * 2, segment_points_max) : 64;
    if (capacity <= index->count) return false;
    auto* points = static_cast<segment_point*>(
        tracked_realloc(index->points, capacity * sizeof(segment_point), pkg::dvr, segment_type::points));
    if (!points) return false;
    index->points = points;
    index->capacity = capacity;
  }
  index->points[index->count++] = point;
  return true;
}

// The last video stamp in the file's last window: the end of the last
// segment, and with the first point the stream's mean rate.
void measure_end(scan_reader* reader, segment_index* index) {
  // Reads the file's last window, but never starting before the last point, so the stamps found
  // lie after it. Needs at least one point.
  uint64_t from = reader->length > segment_window ? packet_floor(reader->length - segment_window) : 0;
  from = std::max(from, index->points[index->count - 1].offset);
  size_t got = read_packets(reader, from, segment_window);
  uint64_t pts;
  if (got == 0 || !ts_last_pts(&index->walker, reader->window, got, &pts)) return;
  // Unwrapping against the last point's stamp carries a wrap of the clock between the two.
  index->end_pts = ts_unwrap(index->points[index->count - 1].pts, pts);
  index->has_end = true;
  const segment_point& first = index->points[0];
  // The mean rate is set only when at least one second of stamps separates the two: 10,000,000
  // bytes over 2 seconds gives 5,000,000 bytes per second.
  if (index->end_pts - first.pts >= ts_clock_hz)
    index->bytes_per_second =
        (reader->length - first.offset) * uint64_t(ts_clock_hz) / uint64_t(index->end_pts - first.pts);
}

// Bytes per second between two points, 0 when their stamps do not say.
uint64_t rate_between(uint64_t from_offset, int64_t from_pts, uint64_t to_offset, int64_t to_pts) {
  int64_t ticks = to_pts - from_pts;
  // A clock jump (no ticks, or more than 60 seconds) or offsets that do not increase give 0, so a
  // jump does not distort the rate.
  if (ticks <= 0 || ticks > 60 * ts_clock_hz || to_offset <= from_offset) return 0;
  return (to_offset - from_offset) * uint64_t(ts_clock_hz) / uint64_t(ticks);
}

// Strides from the last point to the end of what the file holds.
void stride_on(scan_reader* reader, segment_index* index) {
  constexpr int corrections = 3;
  uint64_t rate = index->bytes_per_second;
  while (index->count < segment_points_max) {
    segment_point last = index->points[index->count - 1];
    ts_rap rap{};
    int64_t pts = 0;
    bool found = false;
    for (int tries = 0;; tries++) {
      // For a rate of 1,000,000 bytes per second and a 4000 ms target, the stride is 4,000,000
      // bytes, and never less than one packet.
      uint64_t stride = std::max<uint64_t>(rate * segment_target_ms / 1000, ts_packet_size);
      uint64_t target = last.offset + stride;
      // No point found before the end of the file or within the search bound ends the striding.
      if (target >= reader->length || !search_point(reader, &index->walker, target, &rap)) break;
      pts = ts_unwrap(last.pts, rap.pts);
      int64_t ms = (pts - last.pts) * 1000 / ts_clock_hz;
      uint64_t measured = rate_between(last.offset, last.pts, rap.rap_offset, pts);
      bool fits = ms >= segment_min_ms && ms <= segment_max_ms;
      // A point is accepted when its duration falls in range, after the third correction, or when
      // the rate across the stride cannot be measured.
      if (fits || tries == corrections || measured == 0) {
        found = true;
        break;
      }
      // The measured rate runs to the picture itself (rap_offset), while the point that is kept
      // starts at segment_offset.
      rate = measured;  // the stride missed: aim again at the rate seen across it
    }
    // A point that is not beyond the last one would not advance the index, so striding stops.
    if (!found || rap.segment_offset <= last.offset) return;
    if (!append_point(index, segment_point{rap.segment_offset, pts})) return;
    // The rate across the segment just kept aims the next stride.
    uint64_t measured = rate_between(last.offset, last.pts, rap.segment_offset, pts);
    if (measured) rate = measured;
  }
}

} // namespace

// ---- transport stream walking ------------------------------------------------------------------

void ts_walker_reset(ts_walker* walker) {
  *walker = ts_walker{};
  // ts_no_offset means no PAT is waiting to begin a segment.
  walker->pat_offset = ts_no_offset;
}

bool ts_find_rap(ts_walker* walker, const uint8_t* data, size_t size, uint64_t offset, ts_rap* out,
                 size_t* walked) {
  size_t at = 0;
  for (; at + ts_packet_size <= size; at += ts_packet_size) {
    const uint8_t* p = data + at;
    // A packet without the sync byte is passed over, and the walk keeps its 188-byte grid.
    if (p[0] != ts_sync) continue;
    uint64_t pts = 0;
    packet_kind kind = walk_packet(walker, p, offset + at, &pts);
    // An ordinary video start between a PAT and a random-access picture unpairs them.
    if (kind == packet_kind::video_start) walker->pat_offset = ts_no_offset;
    if (kind != packet_kind::video_random_access) continue;
    out->rap_offset = offset + at;
    // Beginning at the preceding PAT lets a player learn the tables before the picture; without
    // one, the segment starts at the picture.
    out->segment_offset = walker->pat_offset != ts_no_offset ? walker->pat_offset : offset + at;
    out->pts = pts;
    walker->pat_offset = ts_no_offset;
    // The caller resumes just after the packet that was found.
    if (walked) *walked = at + ts_packet_size;
    return true;
  }
  // With no point found, all whole packets count as walked, and a trailing partial packet does
  // not.
  if (walked) *walked = at;
  return false;
}

bool ts_last_pts(const ts_walker* walker, const uint8_t* data, size_t size, uint64_t* pts) {
  if (!walker->video_pid) return false;
  bool found = false;
  // Each stamp found overwrites the one before, so the last in the buffer wins.
  for (size_t at = 0; at + ts_packet_size <= size; at += ts_packet_size) {
    const uint8_t* p = data + at;
    if (p[0] != ts_sync || packet_pid(p) != walker->video_pid || !packet_unit_start(p)) continue;
    size_t length, header_length;
    bool has_pts = false;
    uint64_t stamp = 0;
    const uint8_t* payload = packet_payload(p, &length);
    if (payload && pes_header(payload, length, &header_length, &stamp, &has_pts) && has_pts) {
      *pts = stamp;
      found = true;
    }
  }
  return found;
}

int64_t ts_unwrap(int64_t reference, uint64_t pts) {
  // The mask assumes ts_pts_wrap is a power of two, W. With reference W+100 and pts 50, base is
  // 100 and the masked difference is W−50, which is at least W/2 and so becomes −50; the result is
  // W+50.
  uint64_t base = uint64_t(reference) & (ts_pts_wrap - 1);
  int64_t difference = int64_t((pts - base) & (ts_pts_wrap - 1));
  if (difference >= int64_t(ts_pts_wrap / 2)) difference -= int64_t(ts_pts_wrap);
  return reference + difference;
}

// ---- the table ---------------------------------------------------------------------------------

namespace {

// Frees the point array and then the index itself.
void index_free(segment_index* index) {
  tracked_free(index->points);
  tracked_free(index);
}

void table_count_points(segment_table* table) {
  uint32_t points = 0;
  for (segment_index* index = table->list.first; index; index = index->next) points += index->count;
  table->points = points;
}

// Drop idle indexes from the old end while the table is beyond a bound; the
// most recently used one stays.
void table_trim(segment_table* table) {
  segment_index* index = table->list.last;
  // Walks from the least recently used end and stops at the front, so the most recently used index
  // survives. Busy or writing indexes are skipped, so the bounds may stay exceeded.
  while (index && index != table->list.first && (table->count > table->count_max || table->points > table->points_max)) {
    segment_index* previous = index->previous;
    if (!index->busy && !index->writing) {
      dlist_unlink(&table->list, index);
      table->count--;
      // Keeps the point total right without recounting.
      table->points -= index->count;
      index_free(index);
    }
    index = previous;
  }
}

} // namespace

void segment_table_init(segment_table* table, uint32_t count_max, uint32_t points_max) {
  *table = segment_table{};
  table->count_max = count_max;
  table->points_max = points_max;
}

void segment_table_clear(segment_table* table) {
  segment_index* index = table->list.first;
  while (index) {
    segment_index* next = index->next;
    // Busy or writing indexes stay; the others are freed.
    if (!index->busy && !index->writing) {
      dlist_unlink(&table->list, index);
      table->count--;
      index_free(index);
    }
    index = next;
  }
  // Recounted because the indexes that remain still hold points.
  table_count_points(table);
}

segment_index* segment_table_find(segment_table* table, uint64_t file_id) {
  for (segment_index* index = table->list.first; index; index = index->next) {
    if (index->file_id != file_id) continue;
    // Moving the index to the front keeps the list ordered by recent use, which trimming relies
    // on.
    dlist_unlink(&table->list, index);
    dlist_push_front(&table->list, index);
    return index;
  }
  return nullptr;
}

segment_index* segment_table_get(segment_table* table, uint64_t file_id) {
  segment_index* index = segment_table_find(table, file_id);
  if (index) return index;
  index = tracked_new<segment_index>(pkg::dvr, segment_type::index);
  if (!index) return nullptr;
  index->file_id = file_id;
  ts_walker_reset(&index->walker);
  // The new index goes to the front, and table_trim never frees the front, so it survives the trim
  // below.
  dlist_push_front(&table->list, index);
  table->count++;
  table_trim(table);
  return index;
}

// Keeps the list links and file id so the index stays in the table. All else is cleared, the busy
// and writing flags included.
void segment_index_reset(segment_index* index) {
  tracked_free(index->points);
  segment_index* next = index->next;
  segment_index* previous = index->previous;
  uint64_t file_id = index->file_id;
  *index = segment_index{};
  index->next = next;
  index->previous = previous;
  index->file_id = file_id;
  ts_walker_reset(&index->walker);
}

// Points change while an index is busy, so the total is recounted before trimming.
void segment_table_done(segment_table* table, segment_index* index) {
  index->busy = false;
  table_count_points(table);
  table_trim(table);
}

// ---- indexing as the file is written ----------------------------------------------------------

namespace {

// Zero-initialised, so count_max is 0 until segment_table_init sets it.
segment_table main_table;

// The first segment is cut short so a live viewer can begin sooner.
int64_t wanted_ms(const segment_index* index) { return index->count == 1 ? segment_min_ms : segment_target_ms; }

void keep_point(segment_index* index, segment_point point) {
  const segment_point& last = index->points[index->count - 1];
  // Needs at least one point; ms is the time since the last point kept.
  int64_t ms = (point.pts - last.pts) * 1000 / ts_clock_hz;
  // A gap below zero or above 60 seconds is treated as a clock jump.
  if (ms < 0 || ms > 60000) {
    // the clock jumped (another programme, a new connection): a new segment begins here
    append_point(index, point);
    index->has_candidate = false;
    return;
  }
  // A point that comes too early is remembered as a candidate when it already meets the minimum.
  if (ms < wanted_ms(index)) {
    if (ms >= segment_min_ms) {
      index->candidate = point;
      index->has_candidate = true;
    }
    return;
  }
  // Suppose a 2000 ms minimum and a 10000 ms maximum, with a candidate at 5000 ms and a point at
  // 11000 ms. The candidate is kept, and the point, now 6000 ms after it, is appended by the
  // second call. The recursion runs once at most, since the candidate is cleared first.
  if (ms > segment_max_ms && index->has_candidate) {
    // the next point comes too late: cut at the last one seen, then look at this one again
    index->has_candidate = false;
    if (!append_point(index, index->candidate)) return;
    keep_point(index, point);
    return;
  }
  // A point between the wanted length and the maximum, or a late one with no candidate, closes the
  // segment.
  append_point(index, point);
  index->has_candidate = false;
}

} // namespace

segment_table* segment_table_main() { return &main_table; }

segment_index* segment_table_begin_writing(segment_table* table, uint64_t file_id, int64_t record_start) {
  // A table with count_max 0 gives no index, so nothing is indexed while writing.
  if (table->count_max == 0) return nullptr;
  segment_index* index = segment_table_get(table, file_id);
  // An index being scanned is not taken over.
  if (!index || index->busy) return nullptr;
  // Writing starts the file anew, so earlier points are discarded.
  segment_index_reset(index);
  index->record_start = record_start;
  index->writing = true;
  table_count_points(table);
  return index;
}

void segment_table_forget(segment_table* table, uint64_t file_id) {
  for (segment_index* index = table->list.first; index; index = index->next) {
    // Only an idle index is reset; it stays in the table under its file id.
    if (index->file_id != file_id || index->busy || index->writing) continue;
    segment_index_reset(index);
    table_count_points(table);
    return;
  }
}

void segment_index_feed(segment_index* index, const uint8_t* data, size_t size, uint64_t offset) {
  size_t at = 0;
  while (at + ts_packet_size <= size) {
    ts_rap rap{};
    size_t walked = 0;
    bool found = ts_find_rap(&index->walker, data + at, size - at, offset + at, &rap, &walked);
    // Resumes just after the packet found, or past all whole packets when none was found.
    at += walked;
    if (!found) break;
    // The first point closes no segment; it only starts the clock for end_pts.
    if (index->count == 0) {
      append_point(index, segment_point{rap.segment_offset, int64_t(rap.pts)});
      index->end_pts = int64_t(rap.pts);
      index->has_end = true;
      continue;
    }
    // Each stamp is unwrapped against the latest one, so index time runs on across wraps of the
    // clock.
    int64_t pts = ts_unwrap(index->end_pts, rap.pts);
    index->end_pts = pts;
    keep_point(index, segment_point{rap.segment_offset, pts});
  }
  // The length follows the furthest byte fed.
  if (offset + size > index->length) index->length = offset + size;
  uint64_t pts;
  if (index->count == 0 || !ts_last_pts(&index->walker, data, size, &pts)) return;
  index->end_pts = ts_unwrap(index->end_pts, pts);
  const segment_point& first = index->points[0];
  // The mean rate is updated once at least one second of stream lies past the first point.
  if (index->end_pts - first.pts >= ts_clock_hz && index->length > first.offset)
    index->bytes_per_second =
        (index->length - first.offset) * uint64_t(ts_clock_hz) / uint64_t(index->end_pts - first.pts);
}

// A PAT seen before this call is not taken as the start of the next segment.
void segment_index_restart(segment_index* index) { index->walker.pat_offset = ts_no_offset; }

void segment_index_end_writing(segment_table* table, segment_index* index, uint64_t length, bool complete) {
  index->writing = false;
  // An incomplete write discards the points, and a later scan can rebuild them.
  if (!complete) {
    segment_index_reset(index);
  } else {
    index->length = length;
    index->complete = true;
    // a file without a single point will not get one by scanning either
    if (index->count == 0) index->failed = true;
    // 1 stands for a rate that is not known; segment_duration_ms does not use it.
    if (index->bytes_per_second == 0) index->bytes_per_second = 1;
  }
  table_count_points(table);
  table_trim(table);
}

// ---- scanning ----------------------------------------------------------------------------------

bool segment_index_scan(segment_index* index, const char* path, bool ended) {
  open_file* file = file_open_read(path);
  if (!file) return false;
  // The length is 0 when seeking to the end fails.
  uint64_t length = file_seek_end(file) ? file_tell(file, 0) : 0;
  auto* window = static_cast<uint8_t*>(tracked_alloc_raw(segment_window, pkg::dvr, segment_type::points));
  // A file shorter than what the index already holds is treated as another file: false, with the
  // index untouched.
  if (!window || length < index->length) {
    // a file that shrank is another file now
    tracked_free(window);
    file_close(file);
    return false;
  }
  scan_reader reader{file, length, window, &index->bytes_read};
  bool ok = true;
  if (index->count == 0) {
    ts_walker_reset(&index->walker);
    ts_rap first{};
    // The search for the first point starts after the 12032-byte recording header.
    uint64_t start = std::min<uint64_t>(recording_header_size, length);
    if (!search_point(&reader, &index->walker, start, &first)) {
      // a recording just begun may not have reached its first point yet
      if (ended || length >= start + segment_search_max) index->failed = true;
      ok = false;
    } else {
      ok = append_point(index, segment_point{first.segment_offset, int64_t(first.pts)});
    }
  }
  if (ok) {
    // The mean rate from the file's end sets the first strides.
    measure_end(&reader, index);
    if (index->bytes_per_second == 0) index->bytes_per_second = 1;  // too short to say: every point is taken
    // Striding continues from the last point, so a rescan of a growing file picks up where the
    // last one stopped.
    stride_on(&reader, index);
    index->length = length;
    index->complete = ended;
    // A scan of a file still being written marks it as grown.
    if (!ended) index->grew = true;
  }
  tracked_free(window);
  file_close(file);
  return ok;
}

int64_t segment_duration_ms(const segment_index* index, uint32_t n) {
  const segment_point& point = index->points[n];
  int64_t ticks = -1;
  if (n + 1 < index->count) ticks = index->points[n + 1].pts - point.pts;
  else if (index->has_end) ticks = index->end_pts - point.pts;
  // For example, ticks of 4.5 × ts_clock_hz give 4500 ms; only gaps from above zero up to 60
  // seconds are trusted.
  if (ticks > 0 && ticks <= 60 * ts_clock_hz) return ticks * 1000 / ts_clock_hz;
  // the stamps jumped (a new programme's clock): the bytes at the mean rate
  uint64_t bytes = segment_end(index, n) - point.offset;
  // A rate of 1 means unknown, so the target length stands in.
  if (index->bytes_per_second > 1) return int64_t(bytes * 1000 / index->bytes_per_second);
  return segment_target_ms;
}

uint64_t segment_end(const segment_index* index, uint32_t n) {
  // The last segment runs to the end of the known length.
  return n + 1 < index->count ? index->points[n + 1].offset : index->length;
}

uint32_t segment_count(const segment_index* index) {
  if (index->complete) return index->count;
  // While the file is incomplete, its last segment is still growing and is not counted.
  return index->count ? index->count - 1 : 0;
}
