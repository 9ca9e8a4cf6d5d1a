// The discovery document "/discover.json": what this engine is and where its
// recordings are listed, with absolute URLs for the address the client used.
#include "web/discover.h"

#include "core/fs_linux.h"
#include "core/guid.h"
#include "core/identity.h"
#include "core/text.h"

namespace {

constexpr const char* json_type = "application/json; charset=\"utf-8\"";

} // namespace

bool discover_write(buffer* out, const char* base_url) {
  bool ok = buffer_printf_json(out, "{\"FriendlyName\":\"%s\"", identity.friendly_name) &&
            buffer_printf_json(out, ",\"Version\":\"%s\"", identity.version) &&
            buffer_printf_json(out, ",\"BaseURL\":\"%s\"", base_url);
  if (ok && !guid_is_zero(&identity.storage_id)) {
    char storage_id[guid_text_length + 1];
    guid_format(&identity.storage_id, storage_id);
    ok = buffer_printf_json(out, ",\"StorageID\":\"%s\"", static_cast<const char*>(storage_id));
  }
  ok = ok && buffer_printf_json(out, ",\"StorageURL\":\"%s/recorded_files.json\"", base_url);
  if (ok && identity.record_streams_max != 0) {
    uint64_t total = 0, available = 0;
    if (identity.record_path[0]) fs_space(identity.record_path, &total, &available);
    ok = buffer_printf_json(out, ",\"TotalSpace\":%llu,\"FreeSpace\":%llu", total, available);
  }
  return ok && buffer_printf_json(out, "}");
}

int discover_request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer*, void**) {
  // the base URL is the address this client used
  auto write = [](void* c, buffer* body) {
    char base_url[webserver_base_url_size];
    webserver_base_url(static_cast<webserver_connection*>(c), base_url);
    return discover_write(body, base_url);
  };
  webserver_send_document(connection, method, json_type, write, connection);
  return WEBSERVER_CLOSE;
}
