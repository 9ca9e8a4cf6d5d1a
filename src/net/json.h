// JSON reader: a push tokenizer that turns bytes arriving in any pieces into
// structural elements, and a reader that tracks paths and captures containers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/dict.h"

// ---- tokenizer ---------------------------------------------------------------

// Element kinds passed to the element callback; the numbers are fixed.
enum class json_element : uint8_t {
  resource_error = 0, // no buffers
  parse_error = 1,    // no buffers
  array_begin = 2,    // name
  array_end = 3,      // no buffers
  object_begin = 4,   // name
  object_end = 5,     // no buffers
  string = 6,         // name, value
  bare = 7,           // name, value: number, true, false, null or any other word
};

// Element callback: (user data, kind, name buffer or nullptr, value buffer or
// nullptr). Both buffers hold UTF-8 text from their cursor (at the start) to
// their end; their storage is given back after the call, so the callback copies
// what it keeps. Returns 0 to go on; non-zero makes the tokenizer dead.
using json_element_callback = int (*)(void* user, json_element kind, buffer* name, buffer* value);

enum class json_state : uint8_t {
  start,          // document start: the value rules, until the first character that is not whitespace
  element,        // after '[', '{' or ','
  value,          // after ':'
  key_or_string,  // inside a string that is not the value of a key: strict
  key_escape,     // after a backslash in such a string
  after_string,   // after the closing quote of such a string
  string_value,   // inside the string value of a key: invalid characters become '?'
  value_escape,   // after a backslash in such a string
  bare,           // inside a bare word
  after_value,
  dead,           // after an error or a refused element: consumes nothing
};

// Tracked record (package 128, type 27).
struct json_tokenizer {
  json_state state;
  buffer* carry;        // the incomplete character left over from earlier feeds, or nullptr
  buffer* name;         // key of the value being read, empty for array elements
  buffer* value;        // text of the string or bare value being read
  uint8_t references;   // 1 at creation
  json_element_callback callback;
  void* user;
  uint32_t generation;  // bumped by every reset, so a feed notices a reset from inside its callback
};

// New tokenizer at the document start with one reference, or nullptr when out
// of memory.
json_tokenizer* json_tokenizer_create(json_element_callback callback, void* user);
// Parse the buffer from its cursor to its end, delivering elements through the
// callback. A character cut off at the end is carried over to the next feed (it
// is joined in front of the next buffer, in its head room). The cursor ends at
// the end. Returns false only when the carry-over limit was hit, an allocation
// failed, or the tokenizer was released from inside the callback (it is gone
// then). A syntax error delivers kind 1 and leaves the tokenizer dead.
bool json_tokenizer_feed(json_tokenizer* t, buffer* b);
// Back to the document start: carry-over dropped, buffers released. From
// inside the callback, this ends the feed in progress.
void json_tokenizer_reset(json_tokenizer* t);
void json_tokenizer_retain(json_tokenizer* t);
// Drop one reference; at zero the tokenizer and its buffers are freed.
void json_tokenizer_release(json_tokenizer* t);

// ---- reader --------------------------------------------------------------------

// What the reader does with the container that just began.
enum class json_capture : uint32_t {
  none = 0,    // not wanted: containers inside it are offered again
  capture = 1, // collect every scalar inside it into the dictionary
  skip = 2,    // pass over it silently
};

// Begin callback: (user data, path ending with the new container's marker)
// returns what to do with the container.
using json_begin_callback = json_capture (*)(void* user, const char* path);
// End callback: (user data, path, dictionary). Called when a captured container
// ends (the path still ends with its marker), and outside a capture for every
// container end (empty dictionary) and every loose scalar (stored under the
// empty key, path ending with its key). It may take entries out of the
// dictionary; what is left is cleared when it returns.
using json_end_callback = void (*)(void* user, const char* path, dict* d);

constexpr size_t json_path_size = 256;

// Tracked record (package 128, type 88). Owners read `dictionary` only inside
// the end callback and treat the rest as private.
struct json_reader {
  json_tokenizer* tokenizer;
  uint8_t references;       // 1 at creation
  json_capture mode;
  uint32_t next_index;      // index of the next element of the innermost array, in capture mode
  bool error;
  dict dictionary;
  char path[json_path_size];
  int16_t capture_base;     // offset in path just after the captured container's marker, or -1
  json_begin_callback begin;
  json_end_callback end;
  void* user;
  // Bookkeeping: where each open container's marker stands in path, so keys
  // that contain '[' or '{' cannot confuse the nesting.
  uint16_t path_length;
  uint8_t depth;
  uint8_t marker_at[json_path_size - 1];
  uint32_t generation;      // bumped by every reset
  bool resource_failed;     // an allocation failed during the current feed
};

// New reader with capture mode none, an empty path and no callbacks, or
// nullptr when out of memory.
json_reader* json_reader_create();
// Install or clear the callbacks; either may be nullptr.
void json_reader_set_callbacks(json_reader* r, json_begin_callback begin, json_end_callback end, void* user);
// Parse the buffer from its cursor to its end (see json_tokenizer_feed). Returns
// false only when the carry-over limit was hit, an allocation failed inside the
// feed, or the reader was released from inside a callback (it is gone then). A
// syntax error sets the error flag; later feeds do nothing until a reset.
bool json_reader_feed(json_reader* r, buffer* b);
// Copy the bytes [first, last) into a new buffer and feed it.
bool json_reader_feed_bytes(json_reader* r, const uint8_t* first, const uint8_t* last);
// True when no error happened and every container that was opened was closed.
bool json_reader_is_complete(const json_reader* r);
// Back to the document start: tokenizer reset, dictionary cleared, error flag,
// mode, index, path and capture base cleared. The callbacks stay. Allowed from
// inside a callback: the feed in progress then stops.
void json_reader_reset(json_reader* r);
void json_reader_retain(json_reader* r);
// Drop one reference; at zero the tokenizer, the dictionary and the reader are
// freed. From inside a callback the feed in progress stops and returns false.
void json_reader_release(json_reader* r);
