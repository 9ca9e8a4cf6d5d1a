// HLS for recordings: "/recorded/hls?id=<file id>" answers a media playlist whose
// segments are byte ranges of the recording's play URL, cut at video random-access points.
#pragma once
#include <cstddef>
#include <cstdint>

struct buffer;
struct segment_index;
struct segment_table;
struct webserver;

constexpr const char* hls_content_type = "application/vnd.apple.mpegurl";
// A finished recording stays indexed while its index is among the most recently
// used; the points of all indexes together stay below the second bound (16 bytes each).
constexpr uint32_t hls_indexes_max = 32;
constexpr uint32_t hls_points_max = 131072;
// The target duration a playlist starts from: every segment is cut to be no
// longer, and a recording in progress keeps it as it grows (a playlist's
// target duration never changes).
constexpr uint32_t hls_target_floor = 10;

// Tracked-memory types (package 145).
namespace hls_type {
constexpr uint8_t request = 6;
constexpr uint8_t scan = 7;
}

// Register "/recorded/hls" and set up the table of indexes. False when out of memory.
bool hls_register(webserver* server);
// The table of indexes the playlists are made from (world lock held).
segment_table* hls_table();

// ---- pure pieces, for the above and for tests ---------------------------------------------

// The largest segment duration in whole seconds, rounded to the nearest, and
// at least hls_target_floor.
uint32_t hls_target_duration(const segment_index* index);
// The media playlist of `index` for the recording `file_id` into `out`: the
// segments as byte ranges of "play?id=%016llx" (relative to the playlist's own
// "/recorded/hls" URL; a ".mpg" ending tells players that judge a segment by
// its URL what it is), VOD with the end tag for a complete index,
// EVENT without it for a recording still growing, and EVENT with the end tag
// once a recording indexed while it grew has ended. False when out of memory.
bool hls_write_playlist(buffer* out, const segment_index* index, uint64_t file_id);
