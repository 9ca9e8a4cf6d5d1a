// Recorded notes: which programmes the library found or deleted since start-up,
// kept in programme-key order for the recorded sync of the cloud client to send.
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
  recorded_note* next;
  uint64_t programme_key; // key_of_text of the ProgramID
  char program_id[recorded_note_id_size];
  recorded_kind kind;
};

// ---- world lock held for everything below --------------------------------------

// Note what became of the programme with this key. A programme already noted
// only changes its kind. A new one is inserted in key order when `program_id`
// is not nullptr; without a ProgramID, or when memory is short, nothing is
// noted. Returns the note, or nullptr.
recorded_note* recorded_notes_note(uint64_t programme_key, const char* program_id, recorded_kind kind);
// The note of a programme key, or nullptr.
const recorded_note* recorded_notes_find(uint64_t programme_key);
// The first note (lowest key); walk on with `next`.
const recorded_note* recorded_notes_first();
// Number of notes held, and of calls to recorded_notes_note since the start
// (including those that only changed a kind).
size_t recorded_notes_count();
uint64_t recorded_notes_calls();
// Free every note and zero the call count. For tests and for the sync once it
// has delivered the notes.
void recorded_notes_clear();
