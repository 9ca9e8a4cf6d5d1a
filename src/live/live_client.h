// Live clients: one viewer's view of a live channel, mapping the viewer's byte
// offsets onto the channel's chain of files, kept for a while after the viewer leaves.
#pragma once
#include <cstdint>

#include "live/live_tv.h"

struct live_channel;
struct live_channel_file;
struct open_file;

// One viewer (tracked, package 254, type 24).
struct live_client {
  live_client* next;
  uint64_t client_key;               // the caller's key of the viewer
  uint64_t expiry;                   // clock_ms when an idle client is dropped; live_client_in_use while used
  uint64_t session_key;              // the caller's key of the session, 0 without one
  live_channel* channel;             // or nullptr
  live_channel_file* current_file;   // the file being read, or nullptr
  int64_t base;                      // the channel's stream position of the client's offset 0
  live_tv* tv;                       // the owner
};

constexpr uint64_t live_client_in_use = UINT64_MAX;
// An idle client is kept this long for its viewer to come back.
constexpr uint64_t live_client_keep_ms = 10000;

// What live_client_get_file answers besides a position.
constexpr int64_t live_get_failed = -1;
constexpr int64_t live_get_not_ready = -2;

// ---- world lock held for everything below ------------------------------------

// Take up the client with `client_key` (new, or idle) for `channel_text`: the
// channel is found or made. A client that keeps its channel and session key
// keeps its offsets; otherwise offset 0 is the channel's live edge. A channel
// whose worker has failed and that no other viewer is using is started
// afresh (its idle clients lose it). nullptr
// when the key is in use already ("attempted reuse"), memory is short or the
// channel cannot be started.
live_client* live_client_find_create(live_tv* tv, uint64_t client_key, uint64_t session_key,
                                     const char* channel_text);
// Find the file holding the client's `offset` and position `*handle` in it.
// `*handle` is the caller's: given (or nullptr), it is reused when it is the
// client's current file, otherwise closed and replaced. Returns the client
// offset the handle now stands at (≥ 0: `offset` itself, or the end of the
// data written so far when `offset` lies beyond it), live_get_failed, or
// live_get_not_ready while the channel's first bytes are still to come.
// `*bit_rate` gets the file's bits per second (0 when unknown).
int64_t live_client_get_file(live_client* client, int64_t offset, open_file** handle, uint32_t* bit_rate);
// The viewer has gone: the client is dropped after live_client_keep_ms unless
// it is taken up again.
void live_client_release(live_client* client);
// True when the client reads the channel's current file (which may still grow).
bool live_client_at_newest(const live_client* client);
// Bits per second of the client's current file so far (0 when unknown).
uint32_t live_client_bit_rate(const live_client* client);
// Why the channel's worker failed, or nullptr.
const char* live_client_error_text(const live_client* client);
// The client with this key, or nullptr.
live_client* live_client_find(live_tv* tv, uint64_t client_key);
// The expiry timer's callback (argument: the live_tv).
void live_client_expire(void* tv);
// Add `delta` to the base of every client of the channel, and forget `file`
// as their current file (when not nullptr): the channel dropped old files.
void live_clients_rebase(live_tv* tv, const live_channel* channel, const live_channel_file* file, int64_t delta);
// True when a client refers to the channel.
bool live_clients_use(const live_tv* tv, const live_channel* channel);
