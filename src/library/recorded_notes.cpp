#include "library/recorded_notes.h"

#include <cstring>

#include "core/list.h"
#include "core/memory.h"
#include "core/text.h"

namespace {

constexpr uint8_t note_type = 23;

recorded_note* notes = nullptr;
uint64_t calls = 0;

recorded_note* find(uint64_t programme_key) {
  for (recorded_note* n = notes; n && n->programme_key <= programme_key; n = n->next)
    if (n->programme_key == programme_key) return n;
  return nullptr;
}

} // namespace

recorded_note* recorded_notes_note(uint64_t programme_key, const char* program_id, recorded_kind kind) {
  calls++;
  if (recorded_note* existing = find(programme_key)) {
    existing->kind = kind;
    return existing;
  }
  if (!program_id) return nullptr;
  auto* note = tracked_new<recorded_note>(pkg::dvr, note_type);
  if (!note) return nullptr;
  note->programme_key = programme_key;
  note->kind = kind;
  // a longer ID is cut to the 19 bytes the sync carries
  text_format(note->program_id, note->program_id + sizeof note->program_id, "%s", program_id);
  list_insert_sorted(&notes, note, [](recorded_note* at, recorded_note* added) {
    return at->programme_key > added->programme_key ? 1 : 0;
  });
  return note;
}

const recorded_note* recorded_notes_find(uint64_t programme_key) { return find(programme_key); }

const recorded_note* recorded_notes_first() { return notes; }

size_t recorded_notes_count() { return list_count(notes); }

uint64_t recorded_notes_calls() { return calls; }

void recorded_notes_clear() {
  list_clear(&notes, [](recorded_note* n) { tracked_free(n); });
  calls = 0;
}
