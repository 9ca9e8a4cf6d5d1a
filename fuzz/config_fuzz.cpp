// Fuzz target for the configuration file's lines and the readers of its
// values: any bytes, split into lines at '\n' as the file reader does, each
// parsed as name=value; then every key the daemon reads, read back.
//
// Checked beyond the sanitizers: a stored entry has a non-empty name and value
// with no space or control byte at either end; path list elements fit and are
// terminated; a storage ID that reads has a value; and every tracked block is
// given back once the options are reset.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/guid.h"
#include "core/memory.h"

// Tracked memory's report logs; nothing is reported here.
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_trimmed(const char* text) {
  size_t n = strlen(text);
  check(n > 0);
  check(static_cast<uint8_t>(text[0]) > 0x20 && static_cast<uint8_t>(text[n - 1]) > 0x20);
}

void check_list(const char* name) {
  const char* list = config_get_string(name, nullptr);
  if (!list) return;
  for (unsigned index = 0; index < 16; index++) {
    char out[64];
    bool more = config_path_list_element(list, index, out, sizeof out);
    check(strlen(out) < sizeof out);
    if (!more) {
      check(out[0] == 0);
      break;
    }
  }
  char record[256];
  config_get_record_path(0, record, sizeof record);
  check(strlen(record) < sizeof record);
  char migrate[256];
  config_get_record_path_migrate(migrate, sizeof migrate);
  check(strlen(migrate) < sizeof migrate);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t blocks = memory_block_count();
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    line = line.substr(0, line.find('#'));  // the file reader drops comments
    config_parse_line(line.data());
    at = end + 1;
  }
  for (const char* key : {"RecordPath", "RecordPathMigrate", "StorageID", "Port", "RecordStreamsMax"}) {
    if (const option_entry* entry = option_find(key)) {
      check(strcmp(entry->name, key) == 0);
      check(entry->value != nullptr);
      check_trimmed(entry->value);
    }
  }
  check(config_get_uint("Port", 65535, 7) <= 65535);
  check(config_get_uint("RecordStreamsMax", 128, 16) <= 128);
  check_list("RecordPath");
  check_list("RecordPathMigrate");
  guid id;
  if (config_get_storage_id(&id)) check(config_get_string("StorageID", nullptr) != nullptr);
  config_path_list_absolute("RecordPath", "/var/lib/quillvane");
  check_list("RecordPath");
  (void)config_cloud_url();
  (void)config_trust_file();
  options_reset();
  check(memory_block_count() == blocks);
  return 0;
}
