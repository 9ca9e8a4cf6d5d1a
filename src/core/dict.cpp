/*
 * Implements the dictionary as a singly linked list kept in strcmp order by name, each entry one
 * allocation with its texts behind it. Every setter builds the complete entry first and only then
 * links it in, dropping any entry of the same name, so an allocation failure leaves the dictionary
 * as it was. Lookups and deletes stop at the first larger name.
 */
#include "core/dict.h"

#include <cstring>

#include "core/memory.h"

namespace {

// One allocation: the entry, then the name, then the string value.
dict_entry* entry_create(const char* name, const char* value, size_t value_length) {
  size_t name_length = strlen(name);
  // For name "fps" and value "30" (length 2) this is sizeof(dict_entry) + 4 + 3 bytes; an integer
  // entry adds no value bytes.
  size_t size = sizeof(dict_entry) + name_length + 1 + (value ? value_length + 1 : 0);
  auto* e = static_cast<dict_entry*>(tracked_alloc_raw(size, pkg::infra, dict_entry_type));
  if (!e) return nullptr;
  char* text = reinterpret_cast<char*>(e + 1);
  memcpy(text, name, name_length + 1);
  e->next = nullptr;
  e->name = text;
  e->integer = 0;
  e->string = nullptr;
  if (value) {
    char* copy = text + name_length + 1;
    memcpy(copy, value, value_length);
    copy[value_length] = 0;
    e->string = copy;
  }
  return e;
}

// Link `added` at its sorted place, replacing (and freeing) an entry of the same name.
void entry_insert(dict* d, dict_entry* added) {
  dict_entry** link = &d->first;
  int order = -1;
  while (*link && (order = strcmp((*link)->name, added->name)) < 0) link = &(*link)->next;
  if (*link && order == 0) {
    dict_entry* old = *link;
    *link = old->next;
    tracked_free(old);
  }
  // The new entry goes in front of the first larger name, or at the end of the list.
  added->next = *link;
  *link = added;
}

} // namespace

dict_entry* dict_find(const dict* d, const char* name) {
  for (dict_entry* e = d->first; e; e = e->next) {
    int order = strcmp(e->name, name);
    if (order == 0) return e;
    if (order > 0) break;
  }
  return nullptr;
}

const char* dict_get_string(const dict* d, const char* name, const char* fallback) {
  dict_entry* e = dict_find(d, name);
  return e && e->string ? e->string : fallback;
}

int64_t dict_get_int(const dict* d, const char* name, int64_t fallback) {
  dict_entry* e = dict_find(d, name);
  // An entry with a string is not an integer, so its name alone does not satisfy this getter.
  return e && !e->string ? e->integer : fallback;
}

const char* dict_set_string(dict* d, const char* name, const char* value) {
  dict_entry* e = entry_create(name, value, strlen(value));
  if (!e) return nullptr;
  entry_insert(d, e);
  return e->string;
}

const char* dict_set_string_from_buffer(dict* d, const char* name, buffer* b) {
  // A buffer without storage, or with nothing past its cursor, stores "" and leaves the cursor
  // where it is.
  size_t length = b->storage && b->end > b->cursor ? static_cast<size_t>(b->end - b->cursor) : 0;
  const char* bytes = length ? reinterpret_cast<const char*>(b->cursor) : "";
  dict_entry* e = entry_create(name, bytes, length);
  if (!e) return nullptr;
  entry_insert(d, e);
  if (length) b->cursor = b->end;
  return e->string;
}

bool dict_set_int(dict* d, const char* name, int64_t value) {
  dict_entry* e = entry_create(name, nullptr, 0);
  if (!e) return false;
  e->integer = value;
  entry_insert(d, e);
  return true;
}

bool dict_delete(dict* d, const char* name) {
  for (dict_entry** link = &d->first; *link; link = &(*link)->next) {
    int order = strcmp((*link)->name, name);
    // Names are sorted, so once one is larger the name cannot appear further on.
    if (order > 0) break;
    if (order == 0) {
      dict_entry* e = *link;
      *link = e->next;
      tracked_free(e);
      return true;
    }
  }
  return false;
}

void dict_clear(dict* d) {
  while (dict_entry* e = d->first) {
    d->first = e->next;
    tracked_free(e);
  }
}
