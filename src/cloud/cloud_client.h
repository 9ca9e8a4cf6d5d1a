// The cloud record service client: the event download cycle (discovery sweep,
// lineup refreshes, recorded sync, download, scheduling pass), the recorded sync
// of what was recorded or deleted, and the live guide request. Every answer's
// Date header corrects the engine's clock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/dict.h"
#include "core/timer.h"
#include "net/http_parser.h"
#include "net/url.h"

struct webclient;
struct webclient_request;
struct json_reader;
struct discover_client;
struct discover_device;
struct scheduler;

// Delays before the next download cycle, in ms (each spread by ±1/16).
constexpr uint64_t cloud_delay_success_ms = 7200000;   // two hours
constexpr uint64_t cloud_delay_failure_ms = 120000;    // two minutes
constexpr uint64_t cloud_delay_refused_ms = 600000;    // ten minutes after a 403
constexpr uint64_t cloud_delay_no_auth_ms = 30000;     // no tuner with device auth yet
// The recorded sync: soon after a deletion, 1 to 29 minutes after a recording.
constexpr uint64_t cloud_sync_soon_ms = 5000;
constexpr uint64_t cloud_sync_later_ms = 900000;
constexpr uint32_t cloud_sync_later_spread_ms = 1680000;
// How often, and how long at most, the scheduling pass of a cycle waits for
// that cycle's lineup refreshes.
constexpr uint64_t cloud_lineup_poll_ms = 100;
constexpr uint64_t cloud_lineup_wait_max_ms = 35000;

// Event download cycle states.
enum class cloud_cycle : uint8_t { idle = 0, discovering = 1, downloading = 2 };

// Where the cycle meets the tuners' lineups; installed by the lineup code.
struct cloud_lineup_hooks {
  void (*refresh)(void* context, discover_device* device);  // start refreshing one tuner's lineup
  void (*remove)(void* context, uint32_t device_id);         // the tuner left the device list
  bool (*refreshing)(void* context);                         // a refresh is still running
  void* context;
};

// All state of the client. The daemon has one (cloud_main); tests make their own.
struct cloud_client {
  webclient* client;             // one for the three requests
  url base;                      // CloudURL
  char base_text[url_text_size]; // CloudURL without a trailing '/'
  discover_client* discovery;
  scheduler* events;             // where downloaded events go
  cloud_lineup_hooks lineups;
  // Start a discovery sweep whose end calls cloud_sweep_complete (tests replace it).
  bool (*sweep_start)(cloud_client* cloud);

  // event download
  timer download_timer;
  webclient_request* download;
  json_reader* event_reader;
  cloud_cycle cycle;
  bool again;
  void (*after_download)(void* argument);
  void* after_download_argument;
  timer lineup_wait_timer;       // the pass waits for the lineups of its cycle
  uint64_t lineup_wait_until;

  // recorded sync
  timer sync_timer;
  webclient_request* sync;
  bool soon;
};

// ---- world lock held for everything below ------------------------------------

cloud_client* cloud_main();
// Create the webclient and the event reader, read CloudURL, install the
// discovery hooks and the recorded-notes listener. False when out of memory or
// CloudURL does not parse (logged by the caller).
bool cloud_init(cloud_client* cloud, discover_client* discovery, scheduler* events);
// Cancel everything and free the webclient and reader. For tests.
void cloud_shutdown(cloud_client* cloud);
void cloud_set_lineup_hooks(cloud_client* cloud, const cloud_lineup_hooks* hooks);
void cloud_set_after_download(cloud_client* cloud, void (*hook)(void* argument), void* argument);

// Start a download cycle: idle → a discovery sweep; while downloading the next
// cycle runs right after; while discovering nothing more happens.
void cloud_event_download_start(cloud_client* cloud);
// The end of the cycle's sweep (the discovery hook).
void cloud_sweep_complete(cloud_client* cloud);
// Run the recorded sync now (also the sync timer's callback).
void cloud_sync_run(cloud_client* cloud);

// ---- pieces, on their own for tests ------------------------------------------------

// "<base><path>?DeviceAuth=<auth texts of all devices that have one>", the texts
// concatenated in device-list order and escaped for a URL. False when no device
// has one, or the URL does not parse or fit.
bool cloud_request_url(const cloud_client* cloud, const char* path, url* out);
// The event download body and the sync body (which marks the notes it lists
// as sent). False when out of memory.
bool cloud_event_body(buffer* out, const char* storage_id, address local, uint16_t port);
bool cloud_sync_body(buffer* out, const char* storage_id, address local, uint16_t port);
// The Date header table of all three requests.
extern const http_header_entry cloud_date_headers[];

// ---- the live guide --------------------------------------------------------------------

// A request for the programme now on a channel (package 254, type 25).
struct cloud_live_guide;
// Called once with the programme's members, or nullptr on failure.
using cloud_live_guide_callback = void (*)(void* argument, dict* programme);
// Ask for the programme on `channel`; nullptr when it cannot be asked (no device
// auth, no memory, the URL does not fit).
cloud_live_guide* cloud_live_guide_request(cloud_client* cloud, const char* channel,
                                           cloud_live_guide_callback callback, void* argument);
// Cancel a request and free it; its callback is not called.
void cloud_live_guide_cancel(cloud_live_guide* request);
