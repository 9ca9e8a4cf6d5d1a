/*
 * Keeps one note per programme key in a hash table for constant-time lookup, and links every note
 * into a single order list as well. New notes are pushed onto the front of that list and mark it
 * unsorted. recorded_notes_first merge-sorts the list by key only when it is next walked. The sync
 * marks the notes it carries, then either frees the marked ones or clears every mark. An installed
 * listener is told of each note made or changed.
 */
#include "library/recorded_notes.h"

#include "core/hash.h"
#include "core/list.h"
#include "core/memory.h"
#include "core/text.h"

namespace {

constexpr uint8_t note_type = 23;
constexpr size_t note_buckets = 1024;

hash_table<recorded_note> notes;
// Every note is in both the table and this list, so the table count is also the list length.
recorded_note* order_first = nullptr;  // key order when `sorted`, else arrival order
bool sorted = true;
// Counts every call to recorded_notes_note, including those that return nullptr.
uint64_t calls = 0;
recorded_notes_listener listener = nullptr;
void* listener_context = nullptr;

void tell(recorded_kind kind, bool added) {
  if (listener) listener(listener_context, kind, added);
}

// Merge sort of the order list by unsigned key.
recorded_note* sort_by_key(recorded_note* list, size_t length) {
  // The split stops `second` on the last node of the first half: for length 5 it stops on node 2,
  // leaving halves of 2 and 3. Taking from `a` on equal keys keeps the merge stable.
  if (length < 2) return list;
  size_t half = length / 2;
  recorded_note* second = list;
  for (size_t i = 1; i < half; i++) second = second->order_next;
  recorded_note* rest = second->order_next;
  second->order_next = nullptr;
  recorded_note* a = sort_by_key(list, half);
  recorded_note* b = sort_by_key(rest, length - half);
  recorded_note* merged = nullptr;
  recorded_note** tail = &merged;
  while (a && b) {
    recorded_note** smaller = a->key <= b->key ? &a : &b;
    *tail = *smaller;
    tail = &(*smaller)->order_next;
    *smaller = (*smaller)->order_next;
  }
  *tail = a ? a : b;
  return merged;
}

} // namespace

recorded_note* recorded_notes_note(uint64_t programme_key, const char* program_id, recorded_kind kind) {
  calls++;
  // An existing note is updated even when no ProgramID is given.
  if (recorded_note* existing = hash_find(&notes, programme_key)) {
    existing->kind = kind;
    existing->sent = false;  // the sync in progress carries the old kind: tell again
    tell(kind, false);
    return existing;
  }
  if (!program_id) return nullptr;
  // The table is set up on the first new note, with 1024 buckets.
  if (!hash_is_initialised(&notes) && !hash_init(&notes, note_buckets)) return nullptr;
  auto* note = tracked_new<recorded_note>(pkg::dvr, note_type);
  if (!note) return nullptr;
  note->kind = kind;
  // a longer ID is cut to the 19 bytes the sync carries
  text_format(note->program_id, note->program_id + sizeof note->program_id, "%s", program_id);
  hash_insert(&notes, note, programme_key);
  // New notes go to the front of the list, which is then no longer in key order.
  note->order_next = order_first;
  order_first = note;
  sorted = false;
  tell(kind, true);
  return note;
}

const recorded_note* recorded_notes_find(uint64_t programme_key) { return hash_find(&notes, programme_key); }

const recorded_note* recorded_notes_first() {
  if (!sorted) {
    order_first = sort_by_key(order_first, hash_count(&notes));
    sorted = true;
  }
  return order_first;
}

const recorded_note* recorded_notes_next(const recorded_note* note) { return note->order_next; }

size_t recorded_notes_count() { return hash_count(&notes); }

uint64_t recorded_notes_calls() { return calls; }

void recorded_notes_clear() {
  hash_clear(&notes, [](recorded_note* n) { tracked_free(n); });
  order_first = nullptr;
  sorted = true;
  // The listener stays installed.
  calls = 0;
}

// Callers only hold const pointers; the sent mark is the one field changed through them.
void recorded_notes_mark_sent(const recorded_note* note) { const_cast<recorded_note*>(note)->sent = true; }

size_t recorded_notes_remove_sent() {
  // Unlinking nodes keeps the order of the rest, so a sorted list stays sorted and `sorted` needs
  // no change.
  list_remove_if_via<&recorded_note::order_next>(
      &order_first, [](const recorded_note* note) { return note->sent; },
      [](recorded_note* note) {
        hash_remove(&notes, note->key);
        tracked_free(note);
      });
  return hash_count(&notes);
}

void recorded_notes_clear_sent() {
  for (recorded_note* note = order_first; note; note = note->order_next) note->sent = false;
}

bool recorded_notes_any_deleted() {
  for (const recorded_note* note = order_first; note; note = note->order_next)
    if (note->kind != recorded_kind::recorded) return true;
  return false;
}

void recorded_notes_set_listener(recorded_notes_listener function, void* context) {
  listener = function;
  listener_context = context;
}
