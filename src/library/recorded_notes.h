// Recorded notes: which programmes the library found or deleted since start-up,
// kept for the recorded sync of the cloud client, which sends them in key order.
#pragma once
#include <cstddef>
#include <cstdint>

// What became of a programme.
enum class recorded_kind : uint8_t {
  recorded = 0,         // a recording of it is indexed
  deleted_rerecord = 1, // deleted, and to be recorded again
  deleted_keep = 2,     // deleted, and not to be recorded again
};

// Bytes of a ProgramID kept with a note, terminator included; longer IDs are cut.
constexpr size_t recorded_note_id_size = 20;

// One note (tracked, package 254, type 23). Fields are read-only to callers.
struct recorded_note {
  recorded_note* next;        // chain of the lookup table
  uint64_t key;               // the programme key: key_of_text of the ProgramID
  recorded_note* order_next;  // the key order (see recorded_notes_first)
  char program_id[recorded_note_id_size];
  recorded_kind kind;
};

// ---- world lock held for everything below --------------------------------------

// Note what became of the programme with this key. A programme already noted
// only changes its kind. A new one is added when `program_id` is not nullptr;
// without a ProgramID, or when memory is short, nothing is noted. Returns the
// note, or nullptr. Constant time, so a start-up scan of many recordings stays linear.
recorded_note* recorded_notes_note(uint64_t programme_key, const char* program_id, recorded_kind kind);
// The note of a programme key, or nullptr.
const recorded_note* recorded_notes_find(uint64_t programme_key);
// The note with the lowest key (unsigned), and the one after `note` in key
// order; nullptr at the end. Sorting happens here, when notes were added since.
const recorded_note* recorded_notes_first();
const recorded_note* recorded_notes_next(const recorded_note* note);
// Number of notes held, and of calls to recorded_notes_note since the start
// (including those that only changed a kind).
size_t recorded_notes_count();
uint64_t recorded_notes_calls();
// Free every note and zero the call count. For tests and for the sync once it
// has delivered the notes.
void recorded_notes_clear();
