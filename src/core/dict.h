// Property dictionary: a name-sorted list of string or 64-bit integer values,
// the record behind recording metadata, events, cloud answers and JSON objects.
#pragma once
#include <cstdint>

#include "core/buffer.h"

// One tracked allocation (package 128, type 86) holding the entry, its name and
// its string value. An entry holds either a string or an integer, never both.
struct dict_entry {
  dict_entry* next;
  const char* name;    // stored in the same allocation
  const char* string;  // stored in the same allocation, or nullptr for an integer entry
  int64_t integer;     // meaningful only when string is nullptr
};

// A dictionary is a list head; entries are sorted by name (strcmp order) and
// names are unique. A zero-initialised dict is empty. Not locked.
struct dict {
  dict_entry* first;
};

constexpr uint8_t dict_entry_type = 86;

// Entry named `name`, or nullptr (the walk stops at the first name not smaller).
dict_entry* dict_find(const dict* d, const char* name);
// String value, or `fallback` when missing or an integer entry.
const char* dict_get_string(const dict* d, const char* name, const char* fallback);
// Integer value, or `fallback` when missing or a string entry. No conversion
// between strings and integers takes place.
int64_t dict_get_int(const dict* d, const char* name, int64_t fallback);
// Set a string (replacing any entry of that name, of either kind); returns the
// stored copy, or nullptr when out of memory (then the dictionary is unchanged).
const char* dict_set_string(dict* d, const char* name, const char* value);
// As dict_set_string with the bytes from the buffer's cursor to its end
// (followed by a zero); the cursor moves to end on success.
const char* dict_set_string_from_buffer(dict* d, const char* name, buffer* b);
// Set an integer; false when out of memory (then the dictionary is unchanged).
bool dict_set_int(dict* d, const char* name, int64_t value);
// True when an entry was removed and freed.
bool dict_delete(dict* d, const char* name);
// Free every entry; the dictionary is empty afterwards.
void dict_clear(dict* d);
