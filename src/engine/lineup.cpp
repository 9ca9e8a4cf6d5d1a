/*
 * Keeps a channel table for each discovered tuner and refreshes it by streaming the tuner's lineup
 * JSON through a json_reader. lineup_refresh starts a GET on the list's shared webclient. Body
 * pieces reach lineup_feed through refresh_data, the reader hands each object of the top-level
 * array to lineup_channel_object, the ETag header goes to lineup_store_etag, and refresh_complete
 * or an early cancel ends in lineup_finish. lineup_begin clears every channel's seen mark, the
 * document sets the marks again, and lineup_finish drops unmarked channels unless the answer was
 * 304. A set request pointer blocks a second refresh of the same lineup.
 */
#include "engine/lineup.h"

#include <cstring>

#include "core/identity.h"
#include "core/key.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "engine/discover_device.h"
#include "net/json.h"
#include "net/url.h"
#include "net/webclient.h"

bool tuner_user_agent(char* out, size_t size) {
  return text_format(out, out + size, "User-Agent: QuillvaneRECORD/%s (%s)\r\n", identity_version, "Linux");
}

namespace {

// The objects directly inside the top-level array are the channels.
constexpr const char* channel_path = "[{";

json_capture reader_begin(void*, const char* path) {
  return strcmp(path, channel_path) == 0 ? json_capture::capture : json_capture::none;
}

void reader_end(void* user, const char* path, dict* d) {
  if (strcmp(path, channel_path) == 0) lineup_channel_object(static_cast<lineup*>(user), d);
}

int etag_header(void* user, const char*, buffer* value) {
  lineup_store_etag(static_cast<lineup*>(user), value);
  return 0;
}

const http_header_entry refresh_headers[] = {{"ETag", etag_header}, {nullptr, nullptr}};

// A document the reader refused, or one with more channels than a lineup
// holds, ends its refresh at once: the rest of it is not read.
void refresh_data(void* user, webclient_request* request, buffer* data) {
  auto* l = static_cast<lineup*>(user);
  if (lineup_feed(l, data)) return;
  webclient_request_cancel(request);
  // Cleared before lineup_finish so the lineup counts as idle again and lineup_free does not
  // cancel this request a second time.
  l->request = nullptr;
  lineup_finish(l, l->full ? WEBCLIENT_RESULT_TOO_LARGE : WEBCLIENT_RESULT_PARSE_ERROR, 0);
}

void refresh_complete(void* user, webclient_request*, uint8_t result, uint16_t status, const char*) {
  auto* l = static_cast<lineup*>(user);
  l->request = nullptr;
  lineup_finish(l, result, status);
}

void channel_free(lineup_channel* c) { tracked_free(c); }

} // namespace

lineup_list* lineup_list_main() {
  static lineup_list list;
  return &list;
}

bool lineup_list_init(lineup_list* list) {
  *list = lineup_list{};
  char agent[96];
  if (!tuner_user_agent(agent, sizeof agent)) return false;
  list->client = webclient_create(agent, 0);
  if (!list->client) return false;
  webclient_set_connect_timeout(list->client, tuner_connect_timeout_ms);
  return true;
}

void lineup_list_clear(lineup_list* list) {
  while (lineup* l = list_pop_front(&list->first)) lineup_free(l);
  if (list->client) webclient_destroy(list->client);
  list->client = nullptr;
}

lineup* lineup_create(lineup_list* list, uint32_t device_id, uint32_t scope) {
  auto* l = tracked_new<lineup>(pkg::dvr, lineup_memory::lineup);
  if (!l) return nullptr;
  l->device_id = device_id;
  l->scope = scope;
  l->owner = list;
  l->reader = json_reader_create();
  // The partly built lineup goes through lineup_free, which skips a reader that is missing.
  if (!l->reader || !hash_init(&l->channels, lineup_buckets)) {
    lineup_free(l);
    return nullptr;
  }
  json_reader_set_callbacks(l->reader, reader_begin, reader_end, l);
  return l;
}

void lineup_free(lineup* l) {
  if (!l) return;
  if (l->request) webclient_request_cancel(l->request);
  l->request = nullptr;
  if (l->reader) json_reader_release(l->reader);
  hash_clear(&l->channels, channel_free);
  hash_free(&l->channels);
  tracked_free(l);
}

lineup* lineup_find(const lineup_list* list, uint32_t device_id) {
  for (lineup* l = list->first; l; l = l->next)
    if (l->device_id == device_id) return l;
  return nullptr;
}

lineup_channel* lineup_find_channel(const lineup* l, uint64_t key) { return hash_find(&l->channels, key); }

void lineup_begin(lineup* l) {
  l->full = false;
  // Walks the table by passing the last key to hash_next, starting from 0, which no channel has.
  for (lineup_channel* c = hash_next(&l->channels, 0); c; c = hash_next(&l->channels, c->key)) c->seen = false;
}

bool lineup_feed(lineup* l, buffer* body) { return json_reader_feed(l->reader, body) && !l->full; }

void lineup_channel_object(lineup* l, const dict* object) {
  const char* guide_number = dict_get_string(object, "GuideNumber", nullptr);
  const char* text = dict_get_string(object, "URL", nullptr);
  url parsed;
  if (!guide_number || !text || !url_parse_absolute(&parsed, text)) return;
  uint64_t key = key_of_text(guide_number);
  if (key == 0) return; // 0 is no key in a table
  lineup_channel* existing = hash_find(&l->channels, key);
  // The same guide number with the same URL is only confirmed, with no allocation.
  if (existing && strcmp(existing->url, text) == 0) {
    existing->seen = true;
    return;
  }
  // A changed URL for a held guide number does not grow the table, so only new guide numbers count
  // against lineup_channels_max.
  if (!existing && hash_count(&l->channels) >= lineup_channels_max) {
    l->full = true;
    return;
  }
  size_t length = strlen(text);
  // The URL goes in the flexible array after the struct, with its terminator. If the allocation
  // fails, the channel is skipped, and an entry holding the old URL stays unseen and is removed at
  // finish.
  auto* c = static_cast<lineup_channel*>(
      tracked_alloc(sizeof(lineup_channel) + length + 1, pkg::dvr, lineup_memory::channel));
  if (!c) return;
  c->seen = true;
  text_format(c->guide_number, c->guide_number + sizeof c->guide_number, "%s", guide_number);
  memcpy(c->url, text, length + 1);
  // hash_replace returns the entry it displaced (null for a new key), and that entry is freed
  // here.
  tracked_free(hash_replace(&l->channels, c, key));
}

void lineup_store_etag(lineup* l, const buffer* value) {
  size_t length = buffer_remaining(value);
  // etag holds lineup_etag_max + 1 bytes, so the longest kept value still fits its terminator; an
  // empty or longer value leaves etag unchanged.
  if (length < 1 || length > lineup_etag_max) return;
  memcpy(l->etag, buffer_cursor(value), length);
  l->etag[length] = 0;
}

bool lineup_finish(lineup* l, uint8_t result, uint16_t status) {
  // Read before the reset below, which clears the reader's state.
  bool complete = json_reader_is_complete(l->reader) && !l->full;
  json_reader_reset(l->reader);
  l->full = false;
  bool success;
  // A 304 arrives as an HTTP error. It keeps every channel even though none was marked, since a
  // 304 brings no body.
  if (result == WEBCLIENT_RESULT_HTTP_ERROR && status == 304) {
    success = true;
  } else {
    success = result == WEBCLIENT_RESULT_SUCCESS && complete;
    // For example, a lineup holding 10 channels that receives a document listing 8 of them plus 1
    // new one ends with 9. A failed refresh prunes the same way, by whatever objects arrived
    // before it ended.
    hash_remove_if(&l->channels, 0, [](lineup_channel* c, int) { return !c->seen; }, channel_free);
    // What is held now is not the document the ETag names: a 304 must not
    // confirm it next time.
    if (!success) l->etag[0] = 0;
  }
  uint32_t count = static_cast<uint32_t>(hash_count(&l->channels));
  if (success) log_message("Recording", "%08X lineup request success (found %u channels)", l->device_id, count);
  else log_message("Recording", "%08X lineup request failed (found %u channels)", l->device_id, count);
  return success;
}

void lineup_refresh(lineup_list* list, const discover_device* device) {
  const discover_address* a = device->addresses;
  if (!a || !a->lineup_url || !list->client) return;
  // The engine's own device lineup is kept at the front, so only the first lineup is checked for
  // it; other tuners are appended in the order first seen.
  bool own = discover_own_device_id != 0 && device->device_id == discover_own_device_id;
  lineup* l = own ? (list->first && list->first->device_id == device->device_id ? list->first : nullptr)
                  : lineup_find(list, device->device_id);
  if (!l) {
    l = lineup_create(list, device->device_id, a->scope);
    if (!l) return;
    if (own) list_push_front(&list->first, l);
    else list_append(&list->first, l);
  }
  if (l->request) return;
  url target;
  if (!url_parse_absolute(&target, a->lineup_url)) return;
  // The scope is the one fixed when the lineup was made, not this call's address scope.
  target.scope_id = l->scope;
  lineup_begin(l);
  char extra[lineup_etag_max + 32];
  bool conditional = l->etag[0] != 0;
  if (conditional) text_format(extra, extra + sizeof extra, "If-None-Match: \"%s\"\r\n", static_cast<const char*>(l->etag));
  // Cleared before the request, so afterwards the only ETag held is one this response sent.
  l->etag[0] = 0;
  l->request = webclient_get(list->client, &target, conditional ? extra : nullptr, refresh_headers, nullptr,
                             refresh_data, refresh_complete, l);
  // Caps the response body at lineup_response_max bytes.
  if (l->request) webclient_request_set_response_limit(l->request, lineup_response_max);
}

void lineup_remove(lineup_list* list, uint32_t device_id) {
  lineup* l = lineup_find(list, device_id);
  if (!l) return;
  list_remove(&list->first, l);
  lineup_free(l);
}

bool lineup_list_refreshing(const lineup_list* list) {
  for (const lineup* l = list->first; l; l = l->next)
    if (l->request) return true;
  return false;
}
