// The live TV endpoint: "/recorded/live" (and "/auto/v<channel>", rewritten to
// it) streams a channel from the engine's live buffer, file after file.
#pragma once
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"
#include "core/file_sender.h"
#include "core/timer.h"

struct webserver_connection;
struct live_client;
struct open_file;
struct file_send_job;
struct live_tv;

// One "/recorded/live" request (tracked, package 145, type 3), in the live
// list from its creation until it ends.
struct live_stream {
  live_stream* next;
  live_stream* previous;
  webserver_connection* connection;  // nullptr once the connection has gone
  live_client* client;               // nullptr until taken up, and once released
  timer retry_timer;                 // while the live buffer is not ready
  char* name;                        // "Live channel %s" (package 145, type 4)
  open_file* file;                   // the live buffer file being sent, or nullptr
  uint64_t client_key;
  int64_t offset;                    // the client offset of the next byte to send
  int64_t remaining;                 // bytes still asked for; -1: unbounded
  uint32_t bit_rate;                 // of the live file being sent (0: unknown)
  file_send_job* transfer;           // nullptr when not sending
  address peer;                      // the viewer, for the status report
  uint32_t method;                   // HTTP_METHOD_GET or HTTP_METHOD_HEAD
  bool ranged;                       // the request had a usable Range header
  bool listed;
};

// Milliseconds between tries while the live buffer is not ready, and between
// questions while the current file may still grow.
constexpr uint64_t live_stream_retry_ms = 16;
constexpr int64_t live_stream_poll_ms = 100;

// ---- world lock held for everything below ------------------------------------

// The request and release handlers of "/recorded/live" (user data: the live_tv,
// nullptr for the daemon's).
int live_stream_request(void* user, webserver_connection* connection, uint32_t method, buffer* path,
                        buffer* query, void** state);
void live_stream_release(void* user, webserver_connection* connection, void* state);
// The live streams in the order they started; walk on with `next`.
const live_stream* live_list();
// Of a list of playback or live streams, the one whose client has taken nothing
// for the longest time, with that time in *stalled_ms; nullptr (and 0) when no
// client has stalled.
template <class Stream>
Stream* stream_most_stalled(Stream* first, uint64_t* stalled_ms) {
  Stream* longest = nullptr;
  *stalled_ms = 0;
  for (Stream* s = first; s; s = s->next) {
    uint64_t ms = s->transfer ? file_send_stalled_ms(s->transfer) : 0;
    if (ms > *stalled_ms) {
      longest = s;
      *stalled_ms = ms;
    }
  }
  return longest;
}
// The live stream stalled longest (stream_most_stalled over the live list).
live_stream* live_stream_most_stalled(uint64_t* stalled_ms);
// End a live stream; its viewer's place is free at once.
void live_stream_close(live_stream* stream);
// The client key of a viewer: CRC-64 over the 16 bytes of its address, then
// over `client_id` when there is one. Pure.
uint64_t live_stream_client_key(const address& peer, const char* client_id);
