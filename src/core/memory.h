// Tracked memory: every dynamic block carries a package and type tag and sits
// in one registry, so the status report can show totals and who holds what.
#pragma once
#include <cstddef>
#include <cstdint>

// Package numbers of the block owners.
namespace pkg {
constexpr uint8_t infra = 128;     // process core, web protocols, web server core, sockets
constexpr uint8_t website = 142;   // website files and documents
constexpr uint8_t streaming = 145; // streaming endpoints
constexpr uint8_t dvr = 254;       // recording engine, library, live TV, cloud client
}

// Initialise the registry lock; called first thing in daemon_main (tests may skip it:
// the lock is a statically initialised mutex, this only resets the counters).
void memory_init();

// Zero-filled block of `size` bytes (rounded up to a multiple of 4), or nullptr.
void* tracked_alloc(size_t size, uint8_t package, uint8_t type);
// As tracked_alloc, contents undefined.
void* tracked_alloc_raw(size_t size, uint8_t package, uint8_t type);
// Resize; nullptr behaves as tracked_alloc_raw. On failure the old block stays
// valid and unchanged and the result is nullptr. The block keeps its tags.
void* tracked_realloc(void* pointer, size_t size, uint8_t package, uint8_t type);
// Copy of a zero-terminated text in a raw tracked block.
char* tracked_strdup(const char* text, uint8_t package, uint8_t type);
// Release a block; a pointer without the live magic (double free) is ignored.
void tracked_free(void* pointer);
bool tracked_is_valid(const void* pointer);

// Running total of the rounded sizes of all live blocks.
uint64_t memory_total();
// Number of live blocks (for tests and the debug report).
uint64_t memory_block_count();
// Mark every live block as ignored, so a later report shows only newer blocks.
void memory_set_ignore();
// Log "pkg %u type %u count %u" lines (category "Memory") for the up to four
// packages with the most blocks that are not ignored.
void memory_report();

// Typed helpers for records: zero-filled, tagged, freed with tracked_free.
template <typename T>
inline T* tracked_new(uint8_t package, uint8_t type) {
  return static_cast<T*>(tracked_alloc(sizeof(T), package, type));
}
