// Identity: the product's fixed names and version, this installation's storage
// ID, port and stream limits, filled once at start-up and read everywhere.
#include "core/identity.h"

#include <cstring>

#include "core/config.h"
#include "core/text.h"

identity_record identity{};

void identity_init() {
  identity.maker_name = "Orvellstone";
  identity.maker_url = "https://www.orvellstone.com";
  identity.short_prefix = "qvrn";
  identity.product_family = "Quillvane";
  identity.dms_name = "Quillvane DMS";
  identity.friendly_name = identity_friendly_name;
  identity.version = identity_version;
  identity.copyright = identity_copyright;

  // The same write position serves two appends: the friendly name, version and Linux come first,
  // then, further down, the storage ID when it is valid.
  char* position = identity.system;
  char* end = identity.system + sizeof(identity.system);
  identity.system[0] = 0;
  text_append(&position, end, "%s %s %s", identity.friendly_name, identity.version, "Linux");

  // The option is read as an unsigned number and cut to 16 bits for the port.
  identity.port = uint16_t(config_get_uint("Port", 65535, 0));
  identity.record_streams_max = config_get_uint("RecordStreamsMax", 128, 16);
  identity.playback_streams_max = config_get_uint("PlaybackStreamsMax", 128, 16);

  // The system string ends after Linux unless the storage ID read from the configuration is valid.
  identity.storage_id_valid = config_get_storage_id(&identity.storage_id);
  if (identity.storage_id_valid) {
    char id_text[guid_text_length + 1];
    guid_format(&identity.storage_id, id_text);
    text_append(&position, end, " %s", static_cast<const char*>(id_text));
  } else {
    memset(&identity.storage_id, 0, sizeof(identity.storage_id));
  }
}

void identity_set_port(uint16_t port) { identity.port = port; }

void identity_set_record_path(const char* path) {
  // The bound of 255 leaves room for the terminator; a 300-byte path keeps only its first 255
  // bytes.
  size_t length = strnlen(path, sizeof(identity.record_path) - 1);
  memcpy(identity.record_path, path, length);
  identity.record_path[length] = 0;
}

// A limit of 0 record streams is what switches recording off.
void identity_disable_recording() { identity.record_streams_max = 0; }
