// Configuration: the option list, filled from the command line and then from one
// name=value file, where the first entry of a name wins; typed getters over it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/guid.h"

// One option (tracked, package 128 type 22, with both texts after the record).
// Entries are only ever appended.
struct option_entry {
  option_entry* next;
  const char* name;
  const char* value; // nullptr when the option has no value
};

// Bytes of a record path text everywhere in the daemon, terminator included.
constexpr size_t record_path_size = 256;
// Bytes of a command-line argument or a file line read at once, terminator included.
constexpr size_t config_line_size = 1024;

// The system-wide configuration file, tried after --conf.
constexpr const char* config_system_path = "/etc/quillvane.conf";
// The file name looked for in the record path and the working directory.
constexpr const char* config_file_name = "quillvane.conf";

// Defaults of the service keys.
constexpr const char* config_default_cloud_url = "https://api.quillvane.net";
constexpr const char* config_default_diagnostics_host = "log.quillvane.net";
constexpr const char* config_default_image_url = "https://img.quillvane.net";
constexpr const char* config_default_image_domain = "img.quillvane.net";

// The option list is filled on the main thread during start-up and only read
// afterwards, so none of these lock.

// ---- filling ------------------------------------------------------------------

// Append an entry; `value` may be nullptr. False when out of memory.
bool option_append(const char* name, const char* value);
// Append arguments 1 to count-1: name=value as a configuration line, "-x v"
// (v not starting with '-') as name -x with value v, anything else as a name
// without value. Only the first 1023 bytes of an argument count.
void options_parse_command_line(int count, char** arguments);
// A configuration line: split at the first '=', trim bytes up to 0x20 from
// both sides of both parts, append when name and value are non-empty. The
// line is modified. True when an entry was appended.
bool config_parse_line(char* line);
// Read a configuration file ('#' starts a comment). True when it could be
// opened. When loaded and no StorageID option exists yet, a new storage ID is
// appended to the file as "StorageID=..." and to the option list (failures of
// that step are silent).
bool config_load_file(const char* path);
// Load the first configuration file that opens, in this order: --conf, the
// system file, "quillvane.conf" in RecordPath element 0, "quillvane.conf" in
// the working directory. True when one loaded.
[[nodiscard]] bool config_load_default();
// Give the first entry named `name` the value `value` (a copy), in its place
// in the list. False when there is no such entry or out of memory.
bool option_replace_value(const char* name, const char* value);
// Free every entry. For tests; the daemon never removes options.
void options_reset();

// ---- reading ------------------------------------------------------------------

// First entry named exactly `name` (case-sensitive), or nullptr.
const option_entry* option_find(const char* name);
// First entry's value as an unsigned number (base 0: decimal, 0x hex, 0
// octal; an optional sign). `fallback` when the key is missing, has no value,
// has text after the number, or the number exceeds `maximum` or 32 bits.
uint32_t config_get_uint(const char* name, uint32_t maximum, uint32_t fallback);
// First entry's value, or `fallback` when the key is missing or has no value.
const char* config_get_string(const char* name, const char* fallback);

// Element `index` of a ';'-separated path list into `out` (size bytes, at
// least 1): leading and trailing spaces dropped, a '/' appended to a text that
// has one and does not end in one; a control byte, a bad or 4-byte UTF-8
// sequence ends the list there. A character that does not fit with the
// terminator ends the text. True when the element is not empty or more of the
// list follows; false at the end of the list (then `out` is empty).
bool config_path_list_element(const char* list, unsigned index, char* out, size_t size);
// Element `index` of RecordPath (see above); false and empty when missing.
bool config_get_record_path(unsigned index, char* out, size_t size);
// Rewrite the path list option `name` (RecordPath, RecordPathMigrate) so every
// relative element names the same place from `directory` (the working
// directory at start-up), which later changes of directory cannot move. True
// when the list had a relative element and was rewritten; false when nothing
// changed (no list, nothing relative, or the result would not fit).
bool config_path_list_absolute(const char* name, const char* directory);
// Element 0 of RecordPathMigrate, or an empty text.
void config_get_record_path_migrate(char* out, size_t size);
// Parse StorageID; false when missing or malformed (then `out` is all zeros).
bool config_get_storage_id(guid* out);

// Service endpoints, each from its key or the default above.
const char* config_cloud_url();        // CloudURL: base URL of the cloud record service
const char* config_diagnostics_host(); // DiagnosticsHost: host of the log stream
const char* config_image_url();        // ImageURL: base URL of the image service
const char* config_image_domain();     // ImageDomain: domain of the image service
const char* config_trust_file();       // TrustFile: extra DER root certificates; "" for none
