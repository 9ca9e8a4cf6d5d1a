// Recording files: an MPEG transport stream whose first 64 packets carry the
// recording's metadata as one JSON object on PID 0x1FFA, which players skip.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/dict.h"
#include "core/file.h"
#include "core/wasync.h"

constexpr uint32_t recording_packet_size = 188;
constexpr uint32_t recording_header_packets = 64;
constexpr uint32_t recording_header_size = recording_packet_size * recording_header_packets; // 12032
constexpr uint32_t recording_payload_size = recording_packet_size - 4;                        // 184
constexpr uint32_t recording_payload_capacity = recording_payload_size * recording_header_packets; // 11776
constexpr uint16_t recording_metadata_pid = 0x1FFA;

// What was left out of a dictionary whose JSON text did not fit the header,
// for the caller to log. Members the library needs (titles, identifiers, times,
// channel, category, outcome, resume position) are never dropped; free text
// goes first, longest first.
struct recording_header_cut {
  uint32_t full_length;    // JSON length of the whole dictionary
  uint32_t written_length; // JSON length written; equal to full_length when nothing was cut
  uint16_t dropped;        // members left out
  uint16_t shortened;      // string members cut short
  char members[192];       // "Synopsis (cut), Notes (dropped)", itself cut to fit
};

// The one recording file type.
struct recording_type {
  char extension[8];      // "mpg", NUL-padded
  uint32_t header_size;   // 12032
  uint32_t write_unit;    // 188: stream data after the header is kept in whole packets
  bool (*read_header)(dict* metadata, open_file* file);
  bool (*write_header)(const dict* metadata, wasync_file* file, recording_header_cut* cut);
};

// The type of a file whose extension (after the last '.', with no '/' after
// it) is "mpg" in any case, otherwise nullptr.
const recording_type* recording_type_find(const char* name);

// Create the shared header reader (start-up). Reads create it on first use
// when this was not called. False when out of memory.
[[nodiscard]] bool recording_file_init();

// Write the metadata as one JSON object at the buffer's cursor: members in
// dictionary order, names beginning with '_' left out, strings JSON-escaped.
// When the text would pass `capacity` bytes (0: no limit), members are cut or
// dropped until it fits; `cut` (may be nullptr) says what. False when out of
// memory (what was written is then undefined).
bool recording_metadata_format(const dict* metadata, buffer* out, size_t capacity, recording_header_cut* cut);

// Lay `length` bytes of text into the 64 packets at `header` (12032 bytes):
// text beyond 11776 bytes is not written, the rest of the payloads is 0xFF.
void recording_header_pack(const uint8_t* text, size_t length, uint8_t* header);

// Build the 12032-byte header of the metadata into `header`, shortened to fit
// when needed (see recording_metadata_format). False when out of memory.
bool recording_header_build(const dict* metadata, uint8_t* header, recording_header_cut* cut);

// A header rewritten in place must never read back as a mix of the old and the
// new text. The kernel copies a write into the file one page of 4096 bytes at a
// time, and a process killed during the write stops between two pages, so a
// write lands whole, not at all, or cut at a multiple of 4096 bytes. A text
// that ends (with its 0xFF end mark) inside the first page is therefore
// switched by that page alone; a longer one has its later pages written first,
// while the old text, if it ended inside the first page, still reads, and the
// first page last. (Two texts that both run past the first page can still be
// cut between the pages.)
constexpr uint32_t recording_header_page = 4096;

struct recording_header_piece {
  uint32_t offset;
  uint32_t length;
};

// The pieces, in writing order, in which a built header goes to disk: one
// piece for a new file (no old header to keep) or a text ending in the first
// page, else the rest and then the first page. Returns the count (1 or 2).
uint32_t recording_header_plan(const uint8_t* header, bool replacing, recording_header_piece pieces[2]);

// Queue the header at offset 0 of the file through the disk writer (in the
// pieces of recording_header_plan when the file already holds a header). A write
// position beyond the header is restored afterwards, so a rewrite during a
// recording does not move the stream writes; a position inside the header ends
// up just after it. On failure the position is left as it was. Under the world
// lock. True when the write was queued (the writer logs its own failures).
bool recording_header_write(const dict* metadata, wasync_file* file, recording_header_cut* cut);

// Fill `metadata` from a header image of `length` bytes (at least 12032): the
// JSON text on PID 0x1FFA packets from the first one on must be exactly one
// complete object. On a parse failure `metadata` is unchanged. Any thread; the shared
// reader is serialised.
bool recording_header_parse(dict* metadata, const uint8_t* bytes, size_t length);

// Read the header from a file positioned at offset 0 and parse it. False for a
// file shorter than 12032 bytes or a header that does not parse.
bool recording_header_read(dict* metadata, open_file* file);

// Open the existing file at `path` through the disk writer, queue its header
// from `metadata` and close it. Under the world lock. True when queued.
bool recording_metadata_rewrite(const char* path, const dict* metadata, recording_header_cut* cut);
