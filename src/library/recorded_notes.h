// Recorded notes: which programmes the library found or deleted and the cloud
// service has not been told yet. The recorded sync sends them in key order and
// drops those a successful sync carried.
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
  bool sent;                  // listed in the sync request in progress
};

// Told of every note: `added` is true for a programme not noted before (a
// programme already noted only changed its kind). Called under the world lock
// after the note was made.
using recorded_notes_listener = void (*)(void* context, recorded_kind kind, bool added);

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
// Free every note and zero the call count. For tests.
void recorded_notes_clear();

// The recorded sync's view: mark a note as carried by the request in
// progress; after the request, free the carried notes (success) or clear every
// mark (failure). Returns the number of notes left.
void recorded_notes_mark_sent(const recorded_note* note);
size_t recorded_notes_remove_sent();
void recorded_notes_clear_sent();
// True when a note of a deleted programme is held.
bool recorded_notes_any_deleted();
// Install the listener (nullptr: none).
void recorded_notes_set_listener(recorded_notes_listener listener, void* context);
