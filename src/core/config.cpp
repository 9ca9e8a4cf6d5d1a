// Configuration: the option list, filled from the command line and then from one
// name=value file, where the first entry of a name wins; typed getters over it.
#include "core/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/text.h"

namespace {

constexpr uint8_t type_option = 22;

option_entry* options_first = nullptr;
option_entry* options_last = nullptr;

// Opens `path` for reading when it is a file (a directory opens on Linux, but
// reads nothing but errors).
FILE* open_file(const char* path, const char* mode) {
  FILE* file = fopen(path, mode);
  if (!file) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    fclose(file);
    return nullptr;
  }
  return file;
}

// Write a new storage ID at the end of the file that just loaded.
void append_storage_id(const char* path) {
  FILE* file = open_file(path, "r+b");
  if (!file) return;
  bool written = fseek(file, 0, SEEK_END) == 0 && fputc('\n', file) != EOF;
  guid id;
  guid_generate(&id);
  char id_text[guid_text_length + 1];
  guid_format(&id, id_text);
  char line[64];
  text_format(line, line + sizeof(line), "StorageID=%s\n", static_cast<const char*>(id_text));
  size_t length = strlen(line);
  written = written && fwrite(line, 1, length, file) == length;
  // Closing flushes: a full disk shows up here, and then the ID is not used.
  if (fclose(file) != 0) written = false;
  if (written) option_append("StorageID", id_text);
}

// One UTF-8 character of 1 to 3 bytes at `p` (not a control byte): its byte
// count, or 0 when it ends the list (control byte, bad or 4-byte sequence).
size_t path_character_length(const unsigned char* p) {
  unsigned char lead = p[0];
  if (lead < 0x20) return 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if ((p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0; // overlong
    if (lead == 0xED && p[1] >= 0xA0) return 0; // UTF-16 surrogate
    return 3;
  }
  return 0;
}

// Result of decoding one element of a path list.
enum class element_end { separator, end_of_list, bad_byte };

// Copy one element starting at *cursor into out and leave *cursor after it
// (after its ';' when one follows).
element_end path_element(const char** cursor, char* out, size_t size) {
  auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  size_t length = 0;
  bool full = false;
  out[0] = 0;
  while (*p == ' ') p++;
  element_end end;
  for (;;) {
    if (*p == 0) {
      end = element_end::end_of_list;
      break;
    }
    if (*p == ';') {
      p++;
      end = element_end::separator;
      break;
    }
    size_t n = path_character_length(p);
    if (n == 0) {
      out[0] = 0;
      *cursor = reinterpret_cast<const char*>(p);
      return element_end::bad_byte;
    }
    if (!full && length + n < size) {
      memcpy(out + length, p, n);
      length += n;
    } else {
      full = true; // the rest of the element is still checked, but not copied
    }
    p += n;
  }
  *cursor = reinterpret_cast<const char*>(p);
  while (length > 0 && out[length - 1] == ' ') length--;
  out[length] = 0;
  if (length > 0 && memchr(out, '/', length) && out[length - 1] != '/' && length + 1 < size) {
    out[length++] = '/';
    out[length] = 0;
  }
  return end;
}

// An argument as the line buffer holds it: its first 1023 bytes.
void copy_bounded(char (&out)[config_line_size], const char* text) {
  size_t length = strnlen(text, config_line_size - 1);
  memcpy(out, text, length);
  out[length] = 0;
}

} // namespace

namespace {

// A new entry with both texts after the record, not linked; nullptr when out of memory.
option_entry* option_create(const char* name, const char* value) {
  size_t name_size = strlen(name) + 1;
  size_t value_size = value ? strlen(value) + 1 : 0;
  auto* entry = static_cast<option_entry*>(
      tracked_alloc(sizeof(option_entry) + name_size + value_size, pkg::infra, type_option));
  if (!entry) return nullptr;
  char* texts = reinterpret_cast<char*>(entry + 1);
  memcpy(texts, name, name_size);
  entry->name = texts;
  if (value) {
    memcpy(texts + name_size, value, value_size);
    entry->value = texts + name_size;
  }
  return entry;
}

} // namespace

bool option_append(const char* name, const char* value) {
  option_entry* entry = option_create(name, value);
  if (!entry) return false;
  if (options_last) options_last->next = entry;
  else options_first = entry;
  options_last = entry;
  return true;
}

bool option_replace_value(const char* name, const char* value) {
  option_entry** link = &options_first;
  while (*link && strcmp((*link)->name, name) != 0) link = &(*link)->next;
  option_entry* entry = *link;
  if (!entry) return false;
  option_entry* replacement = option_create(name, value);
  if (!replacement) return false;
  replacement->next = entry->next;
  *link = replacement;
  if (options_last == entry) options_last = replacement;
  tracked_free(entry);
  return true;
}

bool config_parse_line(char* line) {
  char* equals = strchr(line, '=');
  if (!equals) return false;
  *equals = 0;
  char* name = text_trim(line);
  char* value = text_trim(equals + 1);
  if (!*name || !*value) return false;
  return option_append(name, value);
}

void options_parse_command_line(int count, char** arguments) {
  char argument[config_line_size];
  for (int i = 1; i < count; i++) {
    copy_bounded(argument, arguments[i]);
    if (strchr(argument, '=')) {
      config_parse_line(argument);
    } else if (argument[0] == '-' && i + 1 < count && arguments[i + 1][0] != '-') {
      char value[config_line_size];
      copy_bounded(value, arguments[++i]);
      option_append(argument, value);
    } else {
      option_append(argument, nullptr);
    }
  }
}

bool config_load_file(const char* path) {
  FILE* file = open_file(path, "rb");
  if (!file) return false;
  char line[config_line_size];
  while (fgets(line, sizeof(line), file)) {
    if (char* comment = strchr(line, '#')) *comment = 0;
    config_parse_line(line);
  }
  fclose(file);
  if (!option_find("StorageID")) append_storage_id(path);
  return true;
}

bool config_load_default() {
  const char* conf = config_get_string("--conf", nullptr);
  if (conf && config_load_file(conf)) return true;
  if (config_load_file(config_system_path)) return true;
  char record_path[record_path_size];
  config_get_record_path(0, record_path, sizeof(record_path));
  if (record_path[0]) {
    char path[record_path_size + 16];
    // The element ends in '/' whenever it names a directory with one in it;
    // a bare name ("share") gets its separator here.
    size_t length = strlen(record_path);
    const char* separator = record_path[length - 1] == '/' ? "" : "/";
    if (text_format(path, path + sizeof(path), "%s%s%s", static_cast<const char*>(record_path), separator,
                    config_file_name) &&
        config_load_file(path))
      return true;
  }
  return config_load_file(config_file_name);
}

void options_reset() {
  while (option_entry* entry = options_first) {
    options_first = entry->next;
    tracked_free(entry);
  }
  options_last = nullptr;
}

const option_entry* option_find(const char* name) {
  for (const option_entry* entry = options_first; entry; entry = entry->next)
    if (strcmp(entry->name, name) == 0) return entry;
  return nullptr;
}

uint32_t config_get_uint(const char* name, uint32_t maximum, uint32_t fallback) {
  const option_entry* entry = option_find(name);
  if (!entry || !entry->value) return fallback;
  const char* text = entry->value;
  char* after = nullptr;
  errno = 0;
  unsigned long long number = strtoull(text, &after, 0);
  if (after == text || *after || errno == ERANGE) return fallback;
  // A minus sign gives the negated number modulo 2^64, which is out of range
  // like any other number wider than 32 bits (except -0).
  if (number > UINT32_MAX || number > maximum) return fallback;
  return uint32_t(number);
}

const char* config_get_string(const char* name, const char* fallback) {
  const option_entry* entry = option_find(name);
  return entry && entry->value ? entry->value : fallback;
}

bool config_path_list_element(const char* list, unsigned index, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = 0;
  if (!list) return false;
  const char* cursor = list;
  for (unsigned i = 0;; i++) {
    element_end end = path_element(&cursor, out, size);
    if (end == element_end::bad_byte) return false;
    if (i == index) return out[0] != 0 || end == element_end::separator;
    if (end == element_end::end_of_list) {
      out[0] = 0;
      return false;
    }
  }
}

bool config_get_record_path(unsigned index, char* out, size_t size) {
  return config_path_list_element(config_get_string("RecordPath", nullptr), index, out, size);
}

bool config_path_list_absolute(const char* name, const char* directory) {
  const char* list = config_get_string(name, nullptr);
  if (!list || !directory[0]) return false;
  const char* separator = directory[strlen(directory) - 1] == '/' ? "" : "/";
  char rewritten[config_line_size * 2];
  rewritten[0] = 0;
  char* out = rewritten;
  char* out_end = rewritten + sizeof rewritten;
  bool changed = false;
  bool fits = true;
  char element[record_path_size];
  for (unsigned i = 0; fits && config_path_list_element(list, i, element, sizeof element); i++) {
    const char* glue = i ? ";" : "";
    bool relative = element[0] && element[0] != '/';
    if (relative)
      fits = text_append(&out, out_end, "%s%s%s%s", glue, directory, separator, static_cast<const char*>(element));
    else
      fits = text_append(&out, out_end, "%s%s", glue, static_cast<const char*>(element));
    changed = changed || relative;
  }
  if (!fits) return false;  // left as it is
  return changed && option_replace_value(name, rewritten);
}

void config_get_record_path_migrate(char* out, size_t size) {
  config_path_list_element(config_get_string("RecordPathMigrate", nullptr), 0, out, size);
}

bool config_get_storage_id(guid* out) {
  const char* text = config_get_string("StorageID", nullptr);
  if (text && strlen(text) == guid_text_length && guid_parse(out, text)) return true;
  memset(out, 0, sizeof(*out));
  return false;
}

const char* config_cloud_url() { return config_get_string("CloudURL", config_default_cloud_url); }
const char* config_diagnostics_host() { return config_get_string("DiagnosticsHost", config_default_diagnostics_host); }
const char* config_image_url() { return config_get_string("ImageURL", config_default_image_url); }
const char* config_image_domain() { return config_get_string("ImageDomain", config_default_image_domain); }
const char* config_trust_file() { return config_get_string("TrustFile", ""); }
