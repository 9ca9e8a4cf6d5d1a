// Live TV: the record that holds every live channel and live client of the
// engine, with the two timers that drive them.
#pragma once
#include <cstdint>

#include "core/timer.h"

struct live_channel;   // live/live_channel.h
struct live_client;    // live/live_client.h
struct cloud_client;   // cloud/cloud_client.h

// Tracked-memory types (package 254).
namespace live_type {
constexpr uint8_t client = 24;
constexpr uint8_t channel = 26;
constexpr uint8_t file = 27;  // the file record and its path
}

// When guide data is asked for: `delay` plus a random part below the spread,
// after a channel's start (and after each try), or after a move to the next
// file (the guide may lag behind the programme that just began).
struct live_tv_settings {
  uint32_t guide_delay_s = 120;
  uint32_t guide_spread_first_s = 120;
  uint32_t guide_spread_next_s = 780;
};

// All state of live TV. One lives in the daemon (live_main); tests make their own.
struct live_tv {
  live_channel* channels;  // newest first
  live_client* clients;    // newest first
  timer live_timer;        // programme ends, guide times, expiries of old files
  timer expiry_timer;      // idle clients
  cloud_client* cloud;     // asked for guide data; nullptr: never asked
  live_tv_settings settings;
};

// ---- world lock held for everything below ------------------------------------

// The daemon's live TV (cleared by live_tv_init at start-up).
live_tv* live_main();
// Clear the record: no channels, no clients, nothing armed, default settings;
// guide data from `cloud`.
void live_tv_init(live_tv* tv, cloud_client* cloud);
// The configuration's LiveGuideDelay (seconds), when given, asks for guide data
// that long after each start, move or try, without the random part (tests).
void live_tv_configure(live_tv* tv);
// Drop every client and with them every channel (workers stopped, files
// queued for deletion); both timers cancelled. For tests.
void live_tv_clear(live_tv* tv);
