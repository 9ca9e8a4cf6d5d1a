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
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD) {
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  if (method == HTTP_METHOD_HEAD) {
    webserver_send_header(connection, "200 OK", json_type, -1, 0);
    return WEBSERVER_CLOSE;
  }
  char base_url[webserver_base_url_size];
  webserver_base_url(connection, base_url);
  buffer* body = buffer_create();
  if (body && discover_write(body, base_url) &&
      webserver_send_header(connection, "200 OK", json_type, int64_t(buffer_length(body)), 0))
    webserver_send(connection, body);
  buffer_free(body);
  return WEBSERVER_CLOSE;
}
