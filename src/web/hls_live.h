// HLS for live TV: "/auto/v<channel>.m3u8" (rewritten to "/recorded/live.m3u8?Channel=<channel>")
// answers a sliding window over the channel's live buffer: segments cut at key
// frames by the live file's writer, as byte ranges of the viewer's own
// "/recorded/live" stream, so a phone or a TV watches live TV from the same
// files as every other viewer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/address.h"

struct buffer;
struct segment_index;
struct webserver;

// A playlist holds the newest segments whose durations add up to at least
// this (four target durations: players start three from the end).
constexpr int64_t hls_live_window_ms = 40000;
// A first playlist request waits this long for the channel's first segment.
constexpr uint64_t hls_live_wait_ms = 8000;
constexpr uint64_t hls_live_poll_ms = 200;
// A viewer whose playlist has not been asked for in this long has gone (as a
// live client's keep).
constexpr uint64_t hls_live_keep_ms = 10000;

// Tracked-memory types (package 145).
namespace hls_type {
constexpr uint8_t live_wait = 8;
constexpr uint8_t viewer = 9;
}

// One viewer of live TV by HLS (tracked, package 145, type 9): it holds a
// playback place from its first playlist until it stops asking.
struct hls_viewer {
  hls_viewer* next;
  hls_viewer* previous;
  uint64_t client_key;
  uint64_t expiry;     // clock_ms
  address peer;
  char name[32];       // "Live channel <channel>"
};

// Register "/recorded/live.m3u8". False when out of memory.
bool hls_live_register(webserver* server);
// Drop every viewer (shutdown, tests).
void hls_live_clear();
// True when `client_key` is an HLS viewer's: its segments use the place it holds.
bool hls_live_holds_place(uint64_t client_key);
// Viewers that hold a place but have no segment on its way now (a segment in
// progress counts as a live stream already).
uint32_t hls_live_idle_count();
// The viewers, oldest first (expired ones are dropped first); walk on with `next`.
const hls_viewer* hls_live_viewers();

// ---- the playlist (pure) -------------------------------------------------------------------

// One live file as the playlist sees it: its index, the viewer's offset of its
// first byte, and the media sequence number of its first segment.
struct hls_live_file {
  const segment_index* index;
  int64_t first;
  uint64_t sequence;
};

// The live playlist of `files` (oldest first) into `out`: the newest
// segments whose durations reach hls_live_window_ms, each a byte range of
// `uri` in the viewer's offsets (segments before the viewer's offset 0 are
// left out). `*segments` gets how many were listed. False when out of memory.
bool hls_live_write_playlist(buffer* out, const hls_live_file* files, size_t count, const char* uri,
                             uint32_t* segments);
