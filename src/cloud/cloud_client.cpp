/*
 * Provides the shared setup and request plumbing of the cloud client. cloud_init resets one
 * cloud_client, then fills in its base URL, webclient and event reader, the discovery hooks and
 * the recorded-notes listener; cloud_shutdown undoes each of these. Every request URL comes from
 * cloud_request_url, which joins the base text to a path and adds one DeviceAuth query built from
 * the discovered devices' auth texts. A cloud_body_writer fills a fresh buffer, cloud_send_body
 * sends it, and cloud_post issues the JSON POST. The Date header of each answer resets the wall
 * clock through date_header.
 */
#include "cloud/cloud_client.h"

#include <strings.h>

#include <cstring>

#include "cloud/cloud_internal.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/guid.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/discover_client.h"
#include "engine/lineup.h"
#include "library/recorded_notes.h"
#include "net/json.h"
#include "net/webclient.h"

namespace {

// The daemon's single client, handed out by cloud_main. Being static, it starts zeroed until
// cloud_init fills it.
cloud_client main_cloud;

// "DATE": the service's clock is trusted over the system's.
int date_header(void*, const char*, buffer* value) {
  int64_t time = http_date_parse(value);
  // A zero parse result leaves the clock untouched.
  if (time == 0) return 0;
  // The clock is set first and then read back, so the logged text and wall_time_skew describe the
  // corrected clock.
  wall_time_set(time, wall_time_quality_min);
  char text[time_text_size];
  time_text(wall_time(), text);
  log_message("System", "server time = %s (correction of %llds)", static_cast<const char*>(text), wall_time_skew());
  return 0;
}

void device_removed(void* context, discover_device* device) {
  auto* cloud = static_cast<cloud_client*>(context);
  // Device id 0 is skipped here, as in cloud_sweep_complete's refresh loop, so a device without an
  // id never reaches the lineup code. An unset remove hook makes this a no-op.
  if (device->device_id != 0 && cloud->lineups.remove) cloud->lineups.remove(cloud->lineups.context, device->device_id);
}

// Forwarded on every sweep end. cloud_sweep_complete itself ignores sweeps that ended while no
// cycle was discovering.
void sweep_complete(void* context) { cloud_sweep_complete(static_cast<cloud_client*>(context)); }

// The default sweep_start passes no callbacks of its own, because the end arrives through the
// sweep_complete hook. A false return makes cloud_event_download_start complete the sweep at once.
bool sweep_with_discovery(cloud_client* cloud) { return discover_sweep_start(cloud->discovery, nullptr, nullptr); }

void note_made(void* context, recorded_kind kind, bool added) {
  // A new recording plans a sync 1 to 29 minutes out, and any other kind plans one within 5 s.
  // cloud_sync_later keeps a timer that is already set, so a recording never pushes back a
  // deletion's 5 s sync.
  if (!added) return;  // an update plans nothing
  auto* cloud = static_cast<cloud_client*>(context);
  if (kind == recorded_kind::recorded) cloud_sync_later(cloud);
  else cloud_sync_soon(cloud);
}

} // namespace

// The table ends with a null entry, and date_header is its only handler.
const http_header_entry cloud_date_headers[] = {{"DATE", date_header}, {nullptr, nullptr}};

cloud_client* cloud_main() { return &main_cloud; }

// The whole struct is reset before anything is created, so cloud_shutdown can run on a half-built
// client and see null for each part not yet made.
bool cloud_init(cloud_client* cloud, discover_client* discovery, scheduler* events) {
  *cloud = cloud_client{};
  timer_init(&cloud->download_timer);
  timer_init(&cloud->sync_timer);
  timer_init(&cloud->lineup_wait_timer);
  cloud->discovery = discovery;
  cloud->events = events;
  // Tests can replace sweep_start after init. The default sweep goes to the discovery client.
  cloud->sweep_start = sweep_with_discovery;

  // The base without a trailing '/', so "<base>/device/record" never doubles it.
  text_format(cloud->base_text, cloud->base_text + sizeof cloud->base_text, "%s", config_cloud_url());
  size_t length = strlen(cloud->base_text);
  while (length > 0 && cloud->base_text[length - 1] == '/') cloud->base_text[--length] = 0;
  if (!url_parse_absolute(&cloud->base, cloud->base_text)) return false;

  char agent[128];
  tuner_user_agent(agent, sizeof agent);
  cloud->client = webclient_create(agent, 1000);
  cloud->event_reader = json_reader_create();
  // If either allocation fails, cloud_shutdown frees the other and cancels the timers initialised
  // above.
  if (!cloud->client || !cloud->event_reader) {
    cloud_shutdown(cloud);
    return false;
  }
  cloud_event_reader_setup(cloud);
  // The client itself is the hooks' context, so device_removed and sweep_complete cast it back.
  discover_hooks hooks{nullptr, device_removed, sweep_complete, cloud};
  if (discovery) discover_set_hooks(discovery, &hooks);
  // The notes listener is a single global slot, and cloud_shutdown empties it with nullptr.
  recorded_notes_set_listener(note_made, cloud);
  return true;
}

void cloud_shutdown(cloud_client* cloud) {
  timer_cancel(&cloud->download_timer);
  timer_cancel(&cloud->sync_timer);
  timer_cancel(&cloud->lineup_wait_timer);
  // Requests are cancelled and dropped before the webclient that made them is destroyed.
  if (cloud->download) webclient_request_cancel(cloud->download);
  if (cloud->sync) webclient_request_cancel(cloud->sync);
  cloud->download = cloud->sync = nullptr;
  if (cloud->client) webclient_destroy(cloud->client);
  if (cloud->event_reader) json_reader_release(cloud->event_reader);
  cloud->client = nullptr;
  cloud->event_reader = nullptr;
  // Clearing the hooks stops discovery from calling back into this client after shutdown.
  if (cloud->discovery) discover_set_hooks(cloud->discovery, nullptr);
  recorded_notes_set_listener(nullptr, nullptr);
}

void cloud_set_lineup_hooks(cloud_client* cloud, const cloud_lineup_hooks* hooks) {
  // A null hooks pointer resets all of them to null. Each use of refresh, remove and refreshing
  // tests for null first.
  cloud->lineups = hooks ? *hooks : cloud_lineup_hooks{};
}

void cloud_set_after_download(cloud_client* cloud, void (*hook)(void*), void* argument) {
  cloud->after_download = hook;
  cloud->after_download_argument = argument;
}

bool cloud_any_device_auth(const cloud_client* cloud) {
  // Always false without a discovery client.
  return cloud->discovery && discover_any_device_auth(cloud->discovery);
}

bool cloud_request_url(const cloud_client* cloud, const char* path, url* out) {
  char text[url_text_size];
  if (!text_format(text, text + sizeof text, "%s%s", static_cast<const char*>(cloud->base_text), path)) return false;
  if (!url_parse_absolute(out, text)) return false;
  // What the path can still carry after "?DeviceAuth=" (or "&DeviceAuth=").
  size_t used = strlen(out->path) + strlen("?DeviceAuth=");
  // used counts the path so far plus the 12 bytes of "?DeviceAuth=". With the 15-byte path
  // "/api/device/record", the auth text may take up to sizeof out->path minus 27 bytes, terminator
  // included, so the appended query still fits.
  if (used >= sizeof out->path) return false;
  char auth[url_path_size];
  char* position = auth;
  char* end = auth + (sizeof out->path - used);
  *position = 0;
  bool any = false;
  if (cloud->discovery) {
    for (const discover_device* d = discover_devices(cloud->discovery); d; d = d->next) {
      if (!d->device_auth || !d->device_auth[0]) continue;
      // The texts come from the LAN: escaped, none can end the request line
      // early. One that does not fit what is left is left out, and the others
      // still go: a single tuner cannot stop every request.
      char* before = position;
      if (!text_append_args(&position, end, format_mode::url, "%s", d->device_auth)) {
        // Rolling back to before drops any partly written escape, so auth only ever holds whole
        // texts.
        position = before;
        *position = 0;
        log_message("Recording", "device auth of %08X (%u bytes) does not fit the cloud request: left out",
                    d->device_id, static_cast<uint32_t>(strlen(d->device_auth)));
        continue;
      }
      any = true;
    }
  }
  // If no device had a text, or none fitted, any stays false and no URL is produced.
  return any && url_append_query(out, "DeviceAuth", auth);
}

bool cloud_body_start(buffer* out, const char* storage_id, address local, uint16_t port) {
  // The port is widened to uint32_t to match %u.
  return buffer_printf_json(out, "{\"StorageID\":\"%s\",\"Version\":\"%s\",\"LocalIP\":\"%V:%u\"", storage_id,
                            identity_version, &local, static_cast<uint32_t>(port));
}

bool cloud_event_body(buffer* out, const char* storage_id, address local, uint16_t port) {
  // The event download body carries only the common members, closed at once.
  return cloud_body_start(out, storage_id, local, port) && buffer_printf(out, "}");
}

void cloud_storage_id_text(char* out) {
  if (identity.storage_id_valid) guid_format(&identity.storage_id, out);
  else out[0] = 0;
}

bool cloud_send_body(cloud_client* cloud, webclient_request* request, cloud_body_writer write) {
  char storage_id[guid_text_length + 1];
  cloud_storage_id_text(storage_id);
  address local;
  // LocalIP is the local address reported by the client's webclient.
  webclient_local_address(cloud->client, &local);
  buffer* body = buffer_create();
  if (!body) return false;
  // If write fails, nothing is sent and false comes back.
  bool ok = write(body, storage_id, local, identity.port);
  if (ok) {
    buffer_rewind(body);
    ok = webclient_request_send_body(request, body, true);
  }
  // The body is freed on every path once the send call has returned.
  buffer_free(body);
  return ok;
}

webclient_request* cloud_post(cloud_client* cloud, const url* target, void (*upload)(void*, webclient_request*),
                              void (*data)(void*, webclient_request*, buffer*),
                              void (*complete)(void*, webclient_request*, uint8_t, uint16_t, const char*)) {
  char content_type[128];
  // The media type is formatted into a 128-byte header line that ends in CRLF.
  text_format(content_type, content_type + sizeof content_type, "Content-Type: %s\r\n",
              "application/json; charset=\"utf-8\"");
  // The client is passed as user data, so upload, data and complete each receive the cloud_client.
  return webclient_post(cloud->client, target, content_type, cloud_date_headers, nullptr, upload, data, complete,
                        cloud);
}
