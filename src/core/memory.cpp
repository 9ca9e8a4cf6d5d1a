/*
 * Tagged heap blocks: each allocation gets a hidden header in front of the caller's area that
 * records its rounded size, package and type tags and a live marker, and links it into one doubly
 * linked registry, newest first. Allocation, resize and free keep the registry and its byte and
 * block counters in step under one mutex. The report walks the registry to count blocks per
 * package and then per type.
 */
#include "core/memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"

namespace {

// Set in every live header and cleared on free; tracked_realloc, tracked_free and tracked_is_valid
// all check it.
constexpr uint32_t live_magic = 0x9F5E1B6;

// The header sits right before the user area; alignas keeps the user area on
// the 16-byte alignment of the system allocator's blocks.
struct alignas(16) block_header {
  block_header* next;
  block_header* previous;
  uint64_t size;
  uint32_t magic;
  uint8_t package;
  uint8_t type;
  uint8_t ignore;
};
static_assert(sizeof(block_header) % 16 == 0);

// Guards the list and both counters; nothing else is shared between threads here.
std::mutex registry_lock;
block_header* registry_first = nullptr;
uint64_t registry_total = 0;
uint64_t registry_blocks = 0;

// Largest size whose rounded block, header included, still fits in a size_t.
constexpr size_t size_max = (SIZE_MAX - sizeof(block_header)) & ~size_t(3);

// Rounds up to a multiple of 4, e.g. 13 becomes 16 and 16 stays 16.
size_t round4(size_t size) { return (size + 3) & ~size_t(3); }

block_header* header_of(const void* pointer) {
  return reinterpret_cast<block_header*>(const_cast<char*>(static_cast<const char*>(pointer))) - 1;
}

// Registry mutex held.
void registry_insert(block_header* h) {
  h->previous = nullptr;
  h->next = registry_first;
  if (registry_first) registry_first->previous = h;
  registry_first = h;
  registry_total += h->size;
  registry_blocks++;
}

// Registry mutex held.
void registry_unlink(block_header* h) {
  if (h->previous) h->previous->next = h->next;
  else registry_first = h->next;
  if (h->next) h->next->previous = h->previous;
  h->next = h->previous = nullptr;
  registry_total -= h->size;
  registry_blocks--;
}

void* allocate(size_t size, uint8_t package, uint8_t type, bool zero) {
  if (size > size_max) return nullptr;
  size_t rounded = round4(size);
  // The header fields are filled in below, so only the user area depends on the zero flag.
  void* raw = zero ? calloc(1, sizeof(block_header) + rounded) : malloc(sizeof(block_header) + rounded);
  if (!raw) return nullptr;
  auto* h = static_cast<block_header*>(raw);
  // The rounded size is stored, and registry_total adds up these rounded sizes.
  h->size = rounded;
  h->magic = live_magic;
  h->package = package;
  h->type = type;
  h->ignore = 0;
  {
    // The system allocation happens outside the lock; only the list update is held under it.
    std::lock_guard guard(registry_lock);
    registry_insert(h);
  }
  return h + 1;
}

} // namespace

void memory_init() {
  std::lock_guard guard(registry_lock);
  // Blocks allocated by static constructors stay registered; nothing to reset.
}

void* tracked_alloc(size_t size, uint8_t package, uint8_t type) { return allocate(size, package, type, true); }

void* tracked_alloc_raw(size_t size, uint8_t package, uint8_t type) { return allocate(size, package, type, false); }

void* tracked_realloc(void* pointer, size_t size, uint8_t package, uint8_t type) {
  if (!pointer) return tracked_alloc_raw(size, package, type);
  block_header* h = header_of(pointer);
  if (h->magic != live_magic) return nullptr;
  if (size > size_max) return nullptr;
  size_t rounded = round4(size);
  std::lock_guard guard(registry_lock);
  // Unlinked first because realloc may move the block, which would leave its neighbours pointing
  // at the old address; on failure it is linked back unchanged.
  registry_unlink(h);
  auto* moved = static_cast<block_header*>(realloc(h, sizeof(block_header) + rounded));
  if (!moved) {
    registry_insert(h);
    return nullptr;
  }
  // The package and type come from the header realloc carried over.
  moved->size = rounded;
  registry_insert(moved);
  return moved + 1;
}

char* tracked_strdup(const char* text, uint8_t package, uint8_t type) {
  size_t length = strlen(text);
  auto* copy = static_cast<char*>(tracked_alloc_raw(length + 1, package, type));
  if (copy) memcpy(copy, text, length + 1);
  return copy;
}

void tracked_free(void* pointer) {
  if (!pointer) return;
  block_header* h = header_of(pointer);
  if (h->magic != live_magic) return;
  {
    std::lock_guard guard(registry_lock);
    registry_unlink(h);
  }
  // Cleared before the memory goes back to the system allocator.
  h->magic = 0;
  free(h);
}

bool tracked_is_valid(const void* pointer) { return pointer && header_of(pointer)->magic == live_magic; }

uint64_t memory_total() {
  std::lock_guard guard(registry_lock);
  return registry_total;
}

uint64_t memory_block_count() {
  std::lock_guard guard(registry_lock);
  return registry_blocks;
}

void memory_set_ignore() {
  std::lock_guard guard(registry_lock);
  for (block_header* h = registry_first; h; h = h->next) h->ignore = 1;
}

void memory_report() {
  // Counts stop at 0xFFFF so a huge package cannot wrap back to a small count.
  uint16_t per_package[256] = {};
  {
    std::lock_guard guard(registry_lock);
    for (block_header* h = registry_first; h; h = h->next)
      if (!h->ignore && per_package[h->package] != 0xFFFF) per_package[h->package]++;
  }
  // Each round picks the package with the most counted blocks; on a tie the lower number wins.
  for (int round = 0; round < 4; round++) {
    unsigned best = 0;
    for (unsigned p = 1; p < 256; p++)
      if (per_package[p] > per_package[best]) best = p;
    if (per_package[best] == 0) return;
    uint16_t per_type[256] = {};
    {
      std::lock_guard guard(registry_lock);
      for (block_header* h = registry_first; h; h = h->next)
        if (!h->ignore && h->package == best && per_type[h->type] != 0xFFFF) per_type[h->type]++;
    }
    for (unsigned t = 0; t < 256; t++)
      if (per_type[t]) log_message(log_category::memory, "pkg %u type %u count %u", best, t, unsigned(per_type[t]));
    // Zeroed so that the next round picks the next largest package.
    per_package[best] = 0;
  }
}
