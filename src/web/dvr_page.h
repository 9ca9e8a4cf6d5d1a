// The DVR page's tables for a person who runs the recorder: what is coming, what
// records now and on which tuner, what failed and why, the tuners, the other engines, live viewers.
#pragma once
#include <cstdint>

#include "core/buffer.h"
#include "web/ssi.h"

struct scheduler;
struct tuner_streams;
struct lineup_list;
struct discover_client;
struct live_tv;

// What the tables are drawn from; the daemon's own state (dvr_view_main) or a test's.
struct dvr_view {
  const scheduler* schedule;
  const tuner_streams* streams;
  const lineup_list* lineups;
  const discover_client* discovery;
  const live_tv* tv;
  int64_t now;  // wall_time of the page
};

// Upcoming programmes shown at most; the rest is counted in a last row.
constexpr unsigned dvr_upcoming_shown = 50;
// Channels listed at most on the channels block.
constexpr unsigned dvr_channels_shown = 256;
// Seconds between reloads of the page while something records or is watched.
constexpr unsigned dvr_refresh_seconds = 10;

// ---- world lock held for everything below ------------------------------------

// The daemon's state at wall_time.
dvr_view dvr_view_main();

// Each writes one block (a "B" box with a table) into `out`; a block with
// nothing to list says so in one row. False when out of memory.
//   upcoming: events not yet ended, in schedule order, with their state;
//   recordings: workers that start or record, with the tuner and the size;
//   failures: failed workers with the worker's reason, or the admission's;
//   tuners: discovered tuners with their address, channel count and streams;
//   engines: other record engines on the LAN with their StorageID and address;
//   live: channels watched now with their tuner and number of viewers;
//   channels: every channel of the lineups, in guide number order, with the
//   number of tuners that carry it and a Watch button (data-channel).
bool dvr_write_upcoming(buffer* out, const dvr_view* view);
bool dvr_write_recordings(buffer* out, const dvr_view* view);
bool dvr_write_failures(buffer* out, const dvr_view* view);
bool dvr_write_tuners(buffer* out, const dvr_view* view);
bool dvr_write_engines(buffer* out, const dvr_view* view);
bool dvr_write_live(buffer* out, const dvr_view* view);
bool dvr_write_channels(buffer* out, const dvr_view* view);
// Guide number order: the numbers before and after the '.' compared as numbers, then the texts. −1, 0 or 1.
int dvr_guide_number_compare(const char* a, const char* b);
// True while a recording starts or records, or a live channel is watched.
bool dvr_busy(const dvr_view* view);

// SSI handlers of the blocks above (codes 21 to 26 and 28 of the variable
// table); 27 writes the page's reload marks while dvr_busy holds (a meta
// element the page's script reads, and a refresh for browsers without scripts),
// nothing otherwise.
int ssi_dvr_upcoming(webserver_connection* connection, ssi_context* context, buffer* out);
int ssi_dvr_recordings(webserver_connection* connection, ssi_context* context, buffer* out);
int ssi_dvr_failures(webserver_connection* connection, ssi_context* context, buffer* out);
int ssi_dvr_tuners(webserver_connection* connection, ssi_context* context, buffer* out);
int ssi_dvr_engines(webserver_connection* connection, ssi_context* context, buffer* out);
int ssi_dvr_live(webserver_connection* connection, ssi_context* context, buffer* out);
int ssi_dvr_channels(webserver_connection* connection, ssi_context* context, buffer* out);
int ssi_dvr_refresh(webserver_connection* connection, ssi_context* context, buffer* out);
