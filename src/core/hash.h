// Hash tables keyed by 64-bit numbers (usually key_of_text of a name): a
// power-of-two bucket array of intrusive chains whose entries start with next and key.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "core/key.h"
#include "core/memory.h"

// Any record that starts with `T* next` (the chain link) and `uint64_t key`.
template <class T>
concept hash_element = requires(T* t) {
  { t->next } -> std::same_as<T*&>;
  { t->key } -> std::same_as<uint64_t&>;
};

// The bucket array is one tracked allocation (package 128, type 15); the
// bucket of a key is key & mask. Keys are unique; 0 is reserved (it starts an
// iteration). Not locked: used under the world lock or by one thread.
// A zero-initialised table is "not initialised".
template <class T>
struct hash_table {
  T** buckets = nullptr;
  uint64_t mask = 0;
  size_t count = 0;
};

constexpr uint8_t hash_buckets_type = 15;

// Allocate `bucket_count` (a power of two: 8, 64, 1024) empty buckets.
// False when out of memory or the count is not a power of two.
template <hash_element T>
bool hash_init(hash_table<T>* table, size_t bucket_count) {
  if (bucket_count == 0 || (bucket_count & (bucket_count - 1))) return false;
  auto** buckets = static_cast<T**>(tracked_alloc(bucket_count * sizeof(T*), pkg::infra, hash_buckets_type));
  if (!buckets) return false;
  table->buckets = buckets;
  table->mask = bucket_count - 1;
  table->count = 0;
  return true;
}

// Free the bucket array (not the entries); the table is left not initialised.
template <hash_element T>
void hash_free(hash_table<T>* table) {
  tracked_free(table->buckets);
  table->buckets = nullptr;
  table->mask = 0;
  table->count = 0;
}

template <hash_element T>
bool hash_is_initialised(const hash_table<T>* table) {
  return table->buckets != nullptr;
}

template <hash_element T>
size_t hash_count(const hash_table<T>* table) {
  return table->count;
}

// Entry with `key`, or nullptr.
template <hash_element T>
T* hash_find(const hash_table<T>* table, uint64_t key) {
  if (!table->buckets) return nullptr;
  for (T* e = table->buckets[key & table->mask]; e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

// Give `entry` the key and append it at the end of its chain; false (and no
// change) when the key is already present.
template <hash_element T>
bool hash_insert(hash_table<T>* table, T* entry, uint64_t key) {
  T** link = &table->buckets[key & table->mask];
  for (; *link; link = &(*link)->next)
    if ((*link)->key == key) return false;
  entry->key = key;
  entry->next = nullptr;
  *link = entry;
  table->count++;
  return true;
}

// Put `entry` in place of the entry with `key` (which leaves the table without
// being freed; it is returned), or append it when the key is new (nullptr).
template <hash_element T>
T* hash_replace(hash_table<T>* table, T* entry, uint64_t key) {
  entry->key = key;
  T** link = &table->buckets[key & table->mask];
  for (; *link; link = &(*link)->next) {
    T* old = *link;
    if (old->key == key) {
      if (old == entry) return nullptr;
      entry->next = old->next;
      *link = entry;
      old->next = nullptr;
      return old;
    }
  }
  entry->next = nullptr;
  *link = entry;
  table->count++;
  return nullptr;
}

// Unlink the entry with `key`; returns it, or nullptr when absent.
template <hash_element T>
T* hash_remove(hash_table<T>* table, uint64_t key) {
  if (!table->buckets) return nullptr;
  for (T** link = &table->buckets[key & table->mask]; *link; link = &(*link)->next) {
    T* e = *link;
    if (e->key == key) {
      *link = e->next;
      e->next = nullptr;
      table->count--;
      return e;
    }
  }
  return nullptr;
}

// Iteration: hash_next(t, 0) is the first entry, hash_next(t, e->key) the one
// after e, by bucket index and then chain order; nullptr at the end or when
// `key` is not present. Removing the current entry ends such a walk, so save
// the next key first when removing while iterating.
template <hash_element T>
T* hash_next(const hash_table<T>* table, uint64_t key) {
  if (!table->buckets) return nullptr;
  uint64_t bucket = 0;
  if (key != 0) {
    bucket = key & table->mask;
    T* e = table->buckets[bucket];
    while (e && e->key != key) e = e->next;
    if (!e) return nullptr;
    if (e->next) return e->next;
    bucket++;
  }
  for (; bucket <= table->mask; bucket++)
    if (table->buckets[bucket]) return table->buckets[bucket];
  return nullptr;
}

// Remove every entry for which predicate(entry, argument) is true and pass it
// to `function`. Returns the number removed.
template <hash_element T, class A, class P, class F>
size_t hash_remove_if(hash_table<T>* table, A argument, P&& predicate, F&& function) {
  if (!table->buckets) return 0;
  size_t removed = 0;
  for (uint64_t bucket = 0; bucket <= table->mask; bucket++) {
    T** link = &table->buckets[bucket];
    while (T* e = *link) {
      if (predicate(e, argument)) {
        *link = e->next;
        e->next = nullptr;
        table->count--;
        removed++;
        function(e);
      } else {
        link = &e->next;
      }
    }
  }
  return removed;
}

// Remove every entry and pass it to `function` (for example tracked_free);
// the buckets stay allocated.
template <hash_element T, class F>
void hash_clear(hash_table<T>* table, F&& function) {
  if (!table->buckets) return;
  for (uint64_t bucket = 0; bucket <= table->mask; bucket++) {
    while (T* e = table->buckets[bucket]) {
      table->buckets[bucket] = e->next;
      e->next = nullptr;
      table->count--;
      function(e);
    }
  }
}
