// Channel lineups: for every discovered tuner, the map from guide number to the
// URL of that channel's stream on that tuner, fetched as JSON with ETag and
// If-None-Match and kept in the order the tuners were first seen.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/dict.h"
#include "core/hash.h"

struct discover_device;
struct json_reader;
struct webclient;
struct webclient_request;

// Tracked-memory types (package 254).
namespace lineup_memory {
constexpr uint8_t lineup = 3;
constexpr uint8_t channel = 4;
}

constexpr size_t lineup_buckets = 64;
// An ETag is kept when it is 1 to 69 bytes long.
constexpr size_t lineup_etag_max = 69;
// Connect timeout of the tuners' webclients, ms.
constexpr uint32_t tuner_connect_timeout_ms = 2000;

// Characters of a guide number kept for the pages ("5.1", "1002.3").
constexpr size_t lineup_guide_number_max = 15;

// Bounds on what a tuner's lineup can make us hold. A real lineup lists a few
// hundred channels, a large cable lineup about a thousand, in objects of 100 to
// 200 bytes: well under 1 MiB. 4 MiB and 8192 channels take any real lineup
// with room to spare, while a peer that sends without end, or lists channels by
// the hundred thousand, is cut off there (8192 channels hold well under 1 MiB
// besides their URLs, which the 4 MiB bound already counts).
constexpr uint64_t lineup_response_max = uint64_t(4) << 20;
constexpr size_t lineup_channels_max = 8192;

// One channel of a lineup (package 254, type 4, sized to its URL).
struct lineup_channel {
  lineup_channel* next;  // hash chain
  uint64_t key;          // key_of_text of the GuideNumber
  bool seen;             // confirmed by the refresh in progress (or the last one)
  char guide_number[lineup_guide_number_max + 1]; // as the lineup gave it, cut to fit; for the pages
  char url[];            // the channel's stream URL on this tuner
};

struct lineup_list;

// One tuner's lineup (package 254, type 3).
struct lineup {
  lineup* next;
  hash_table<lineup_channel> channels;
  uint32_t device_id;
  uint32_t scope;                      // scope id of the tuner's preferred address
  char etag[lineup_etag_max + 1];      // empty when none is known
  webclient_request* request;          // the refresh in progress, or nullptr
  json_reader* reader;                 // captures the objects of the top-level array
  bool full;                           // the refresh in progress brought one channel too many
  lineup_list* owner;
};

// All lineups and the one webclient that fetches them. The daemon has one
// (lineup_list_main); tests make their own.
struct lineup_list {
  lineup* first;
  webclient* client;
};

// The User-Agent line of the engine's webclients towards tuners and engines
// ("User-Agent: QuillvaneRECORD/<version> (Linux)\r\n") into `out`; false when
// it did not fit.
bool tuner_user_agent(char* out, size_t size);

// ---- world lock held for everything below ------------------------------------

lineup_list* lineup_list_main();
// Clear the list and make its webclient (User-Agent, idle keep 0, connect
// timeout 2000 ms). False when out of memory.
bool lineup_list_init(lineup_list* list);
// Remove every lineup and destroy the webclient.
void lineup_list_clear(lineup_list* list);

// Refresh the lineup of a discovered tuner from the lineup URL and scope of its
// preferred (first) address: the lineup is made when missing (the engine's own
// device id first, others appended), and nothing happens while a refresh of it
// is in progress. The response may bring at most lineup_response_max bytes
// and the lineup holds at most lineup_channels_max channels: a refresh that
// would pass either ends there, failed. The result is logged once per refresh,
// as "%08X lineup request success (found %u channels)" or "... failed ...".
void lineup_refresh(lineup_list* list, const discover_device* device);
// Unlink and free the first lineup with this id, cancelling its refresh.
void lineup_remove(lineup_list* list, uint32_t device_id);
// True while some lineup's refresh is in progress.
bool lineup_list_refreshing(const lineup_list* list);
// The channel with `key`, or nullptr.
lineup_channel* lineup_find_channel(const lineup* l, uint64_t key);
// The first lineup with this device id, or nullptr.
lineup* lineup_find(const lineup_list* list, uint32_t device_id);

// ---- the parts of a refresh, also driven directly by tests ------------------------

// A new lineup (not linked), with its reader and table; nullptr when out of memory.
lineup* lineup_create(lineup_list* list, uint32_t device_id, uint32_t scope);
void lineup_free(lineup* l);
// Start of a refresh: clear every channel's seen mark.
void lineup_begin(lineup* l);
// A body piece of the refresh. False when the reader refused it or the
// document brought a channel past lineup_channels_max: the rest of the
// document is not wanted then, and the refresh can only fail.
bool lineup_feed(lineup* l, buffer* body);
// The channel handler: one object of the top-level array (GuideNumber, URL).
// A new guide number when the lineup holds lineup_channels_max channels is
// not taken and marks the refresh full.
void lineup_channel_object(lineup* l, const dict* object);
// The ETag header of the refresh: kept when 1 to 69 bytes long.
void lineup_store_etag(lineup* l, const buffer* value);
// The end of a refresh with the webclient's result and status: 304 keeps every
// channel; otherwise channels not confirmed are removed, success needs a
// complete document of which every channel was taken, and a failure forgets
// the ETag (what is held is not the document it names). The reader is reset.
// Logs the one line of the refresh. Returns success.
bool lineup_finish(lineup* l, uint8_t result, uint16_t status);
