// The live guide request: the programme now on a channel, for live TV's files.
#include <cstring>

#include "cloud/cloud_client.h"
#include "cloud/cloud_internal.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "net/json.h"
#include "net/webclient.h"

// A heap request that owns its reader and programme dict. guide_free releases both, together with
// the request, after the callback or on cancel.
struct cloud_live_guide {
  webclient_request* request;
  json_reader* reader;
  dict programme;
  cloud_live_guide_callback callback;
  void* argument;
};

namespace {

constexpr uint8_t package_dvr = 254;
constexpr uint8_t type_live_guide = 25;

void guide_free(cloud_live_guide* guide) {
  if (guide->reader) json_reader_release(guide->reader);
  dict_clear(&guide->programme);
  tracked_free(guide);
}

json_capture guide_begin(void*, const char* path) {
  return strcmp(path, "{") == 0 ? json_capture::capture : json_capture::none;
}

// The members of the object move into the request's dictionary.
void guide_end(void* argument, const char* path, dict* object) {
  auto* guide = static_cast<cloud_live_guide*>(argument);
  if (strcmp(path, "{") != 0) return;
  // The old members are cleared, then taken over from object. object->first is nulled so object no
  // longer lists members that programme now holds.
  dict_clear(&guide->programme);
  guide->programme = *object;
  object->first = nullptr;
}

void guide_data(void* argument, webclient_request* request, buffer* data) {
  auto* guide = static_cast<cloud_live_guide*>(argument);
  // After a parse error the request is cancelled, the callback gets nullptr and the guide is
  // freed. The caller's handle is then gone and must not be passed to cloud_live_guide_cancel.
  if (json_reader_feed(guide->reader, data)) return;
  webclient_request_cancel(request);
  guide->callback(guide->argument, nullptr);
  guide_free(guide);
}

void guide_complete(void* argument, webclient_request*, uint8_t result, uint16_t status, const char* message) {
  auto* guide = static_cast<cloud_live_guide*>(argument);
  if (result == WEBCLIENT_RESULT_SUCCESS && json_reader_is_complete(guide->reader)) {
    // The dict lives only for the callback, because guide_free clears it right after.
    guide->callback(guide->argument, &guide->programme);
  } else {
    if (result == WEBCLIENT_RESULT_SUCCESS) log_message("Recording", "myquillvane_live json error");
    else log_message("Recording", "myquillvane_live webclient error %u %s", status ? status : result, message);
    guide->callback(guide->argument, nullptr);
  }
  guide_free(guide);
}

} // namespace

cloud_live_guide* cloud_live_guide_request(cloud_client* cloud, const char* channel,
                                           cloud_live_guide_callback callback, void* argument) {
  if (!cloud_any_device_auth(cloud)) return nullptr;
  url target;
  char value[url_path_size];
  // The channel is URL-escaped into its own buffer and added as a second query after DeviceAuth.
  if (!cloud_request_url(cloud, "/device/live", &target) ||
      !text_format_url(value, value + sizeof value, "%s", channel) || !url_append_query(&target, "Channel", value))
    return nullptr;
  auto* guide = tracked_new<cloud_live_guide>(package_dvr, type_live_guide);
  if (!guide) return nullptr;
  guide->callback = callback;
  guide->argument = argument;
  guide->reader = json_reader_create();
  if (guide->reader) json_reader_set_callbacks(guide->reader, guide_begin, guide_end, guide);
  // If the reader could not be created, no GET is made, and the cleanup below frees the half-built
  // guide.
  guide->request = guide->reader ? webclient_get(cloud->client, &target, nullptr, cloud_date_headers, nullptr,
                                                 guide_data, guide_complete, guide)
                                 : nullptr;
  if (!guide->request) {
    guide_free(guide);
    return nullptr;
  }
  return guide;
}

void cloud_live_guide_cancel(cloud_live_guide* guide) {
  // A null request is ignored.
  if (!guide) return;
  webclient_request_cancel(guide->request);
  guide_free(guide);
}
