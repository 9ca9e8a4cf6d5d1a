#include "library/recording_name.h"

#include <cstdint>
#include <cstring>

#include "core/file.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"

namespace {

// Length of the well-formed UTF-8 sequence at `s` (1 to 4), or 0 when the
// bytes there do not start one (stray continuation bytes, overlong forms,
// surrogates, code points above U+10FFFF, a sequence cut by the terminator).
// The code point goes to *code_point.
size_t utf8_sequence(const unsigned char* s, uint32_t* code_point) {
  unsigned char lead = s[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;        // no overlong forms
    else if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s[1] < low || s[1] > high) return 0;
  uint32_t value = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
    value = (value << 6) | (s[i] & 0x3F);
  }
  *code_point = value;
  return length;
}

bool is_allowed(uint32_t c) {
  if (c < 0x20) return false;
  switch (c) {
  case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
    return false;
  default:
    return true;
  }
}

bool is_significant(uint32_t c) { return is_allowed(c) && c != ' ' && c != '.'; }

// Append `piece` at *position and clean the appended part; false when it does
// not fit. The text stays terminated at *position either way.
bool append_clean(char** position, char* output_end, const char* piece, size_t* cleaned_length) {
  size_t length = strlen(piece);
  if (static_cast<size_t>(output_end - *position) <= length) {
    text_terminate(*position, output_end);
    return false;
  }
  memcpy(*position, piece, length + 1);
  *cleaned_length = recording_name_clean(*position);
  return true;
}

} // namespace

size_t recording_name_clean(char* text) {
  const auto* read = reinterpret_cast<const unsigned char*>(text);
  char* write = text;
  char* cut = text;  // just after the last significant code point written
  bool started = false;
  while (*read) {
    uint32_t c = 0;
    size_t length = utf8_sequence(read, &c);
    if (length == 0) {
      read++;  // a broken byte is dropped like a forbidden character
      continue;
    }
    if (is_significant(c)) started = true;
    if (started && is_allowed(c)) {
      // never ahead of the reader: each piece is copied at most as long as it was
      memmove(write, read, length);
      write += length;
      if (is_significant(c)) cut = write;
    }
    read += length;
  }
  *cut = 0;
  return static_cast<size_t>(cut - text);
}

const char* recording_folder_name(const dict* metadata) {
  const char* category = dict_get_string(metadata, "Category", nullptr);
  if (category) {
    if (strcmp(category, "live") == 0) return "Live TV";
    if (strcmp(category, "movie") == 0) return "Movies";
    if (strcmp(category, "sport") == 0) return "Sporting Events";
  }
  return dict_get_string(metadata, "Title", "Other");
}

bool recording_folder_path_in(const char* record_path, char* output, char* output_end, const dict* metadata,
                              bool create) {
  text_terminate(output, output_end);
  if (!record_path || !*record_path) return false;
  char* position = output;
  if (!text_append(&position, output_end, "%s", record_path)) return false;
  char* folder = position;
  size_t length = 0;
  if (!append_clean(&position, output_end, recording_folder_name(metadata), &length)) return false;
  // A title of nothing but dots and spaces must not put the recording into
  // the record path itself.
  if (length == 0 && !append_clean(&position, output_end, "Other", &length)) return false;
  position = folder + length;
  if (!text_append(&position, output_end, "/")) return false;
  return !create || directory_create(output);
}

bool recording_file_path_in(const char* record_path, char* output, char* output_end, const dict* metadata,
                            const char* name, const char* extension, bool create) {
  if (!recording_folder_path_in(record_path, output, output_end, metadata, create)) return false;
  char* position = output + strlen(output);
  char* file = position;
  if (!text_append(&position, output_end, "%s.%s", name, extension)) {
    text_terminate(file, output_end);
    return false;
  }
  return recording_name_clean(file) > 0;
}

bool recording_folder_path(char* output, char* output_end, const dict* metadata, bool create) {
  if (!identity.record_path[0]) {
    log_event(log_category::recorded, "RecordPath not specified");
    text_terminate(output, output_end);
    return false;
  }
  return recording_folder_path_in(identity.record_path, output, output_end, metadata, create);
}

bool recording_file_path(char* output, char* output_end, const dict* metadata, const char* name,
                         const char* extension, bool create) {
  if (!identity.record_path[0]) {
    log_event(log_category::recorded, "RecordPath not specified");
    text_terminate(output, output_end);
    return false;
  }
  return recording_file_path_in(identity.record_path, output, output_end, metadata, name, extension, create);
}
