// JSON reader: a push tokenizer that turns bytes arriving in any pieces into
// structural elements, and a reader that tracks paths and captures containers.
#include "net/json.h"

#include <cstring>

#include "core/memory.h"
#include "core/text.h"

namespace {

constexpr uint8_t tokenizer_type = 27;
constexpr uint8_t reader_type = 88;

// Bytes held between feeds. The tokenizer only ever carries an incomplete
// character (at most two bytes), so this bound is a guard, never a limit that
// valid input meets.
constexpr size_t carry_limit = 0x20000;
// A name or value buffer that already holds more than this refuses appends, so
// one string or word is limited to about 128 KiB.
constexpr size_t token_limit = 131071;
// Buffers whose storage grew past this are given back after each element; the
// small ones keep their storage for the next token.
constexpr size_t keep_storage = 4096;

// ---- characters -------------------------------------------------------------

inline bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool is_word(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.';
}

// A byte that stands for itself inside a string and needs no further look.
inline bool is_plain(uint8_t c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

inline bool is_valid_char(uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD);
}

enum class decoded : uint8_t { ok, need_more, invalid };

// One UTF-8 character of one to three bytes at p (p < end). `length` receives
// the bytes it takes, or for an invalid sequence the bytes to pass over: the
// lead byte and the good continuation bytes before the bad one, which is
// examined again as a character of its own.
decoded utf8_decode(const uint8_t* p, const uint8_t* end, uint32_t* cp, size_t* length) {
  uint8_t c = p[0];
  if (c < 0x80) {
    *cp = c;
    *length = 1;
    return decoded::ok;
  }
  size_t more;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    more = 1;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    more = 2;
    v = c & 0x0F;
  } else {
    *length = 1;
    return decoded::invalid;
  }
  for (size_t i = 1; i <= more; i++) {
    if (p + i == end) return decoded::need_more;
    if ((p[i] & 0xC0) != 0x80) {
      *length = i;
      return decoded::invalid;
    }
    v = (v << 6) | (p[i] & 0x3F);
  }
  *cp = v;
  *length = more + 1;
  return decoded::ok;
}

// UTF-8 of a code point up to U+FFFF; returns the byte count.
size_t utf8_encode(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 3;
}

// ---- token buffers ------------------------------------------------------------

// Room left before the token limit refuses appends (0: refuse now).
inline size_t token_room(const buffer* b) {
  size_t n = buffer_length(b);
  return n > token_limit ? 0 : token_limit + 1 - n;
}

bool token_append(buffer* b, const uint8_t* bytes, size_t n) {
  if (token_room(b) == 0 || !buffer_reserve(b, n)) return false;
  buffer_put_bytes(b, bytes, n);
  return true;
}

bool token_append_char(buffer* b, uint32_t cp) {
  uint8_t bytes[3];
  return token_append(b, bytes, utf8_encode(cp, bytes));
}

void token_empty(buffer* b) {
  if (b->storage && static_cast<size_t>(b->storage_end - b->storage) > keep_storage) {
    buffer_clear(b);
    return;
  }
  buffer_set_cursor(b, buffer_begin(b));
  buffer_end_to_cursor(b);
}

// ---- tokenizer ------------------------------------------------------------------

enum class run_end : uint8_t {
  consumed,  // every byte was used
  need_more, // the cursor marks an incomplete character to carry over
  stopped,   // dead, refused or reset: the rest of the feed is not parsed
  failed,    // resource error
  released,  // the owner released the tokenizer inside the callback
};

enum class delivered : uint8_t { go_on, stopped, released };

inline bool is_error(json_element kind) {
  return kind == json_element::resource_error || kind == json_element::parse_error;
}

// Run the callback for one element; the state for after it is already set.
delivered deliver(json_tokenizer* t, json_element kind) {
  bool has_name = kind == json_element::array_begin || kind == json_element::object_begin ||
                  kind == json_element::string || kind == json_element::bare;
  bool has_value = kind == json_element::string || kind == json_element::bare;
  buffer_rewind(t->name);
  buffer_rewind(t->value);
  if (is_error(kind)) t->state = json_state::dead;
  uint32_t generation = t->generation;
  int result = t->callback ? t->callback(t->user, kind, has_name ? t->name : nullptr, has_value ? t->value : nullptr) : 0;
  // The feed holds one reference of its own; if it is the last, the owner let go.
  if (t->references == 1) return delivered::released;
  if (t->generation != generation) return delivered::stopped;
  token_empty(t->name);
  token_empty(t->value);
  if (is_error(kind)) return delivered::stopped;
  if (result != 0) {
    t->state = json_state::dead;
    return delivered::stopped;
  }
  return delivered::go_on;
}

inline run_end end_of(delivered d) { return d == delivered::released ? run_end::released : run_end::stopped; }

run_end fail(json_tokenizer* t, json_element kind) {
  delivered d = deliver(t, kind);
  if (d == delivered::released) return run_end::released;
  return kind == json_element::resource_error ? run_end::failed : run_end::stopped;
}

inline json_element begin_kind(uint8_t c) { return c == '[' ? json_element::array_begin : json_element::object_begin; }
inline json_element end_kind(uint8_t c) { return c == ']' ? json_element::array_end : json_element::object_end; }

inline const uint8_t* skip_space(const uint8_t* p, const uint8_t* end) {
  while (p < end && is_space(*p)) p++;
  return p;
}

// Append a run of plain bytes at p to the value buffer; returns the new p, or
// nullptr when the token limit or memory refused.
const uint8_t* append_plain_run(buffer* b, const uint8_t* p, const uint8_t* end) {
  const uint8_t* q = p;
  size_t room = token_room(b);
  while (q < end && is_plain(*q) && static_cast<size_t>(q - p) < room) q++;
  if (q == p || !token_append(b, p, static_cast<size_t>(q - p))) return nullptr;
  return q;
}

// Inside a string. `strict` strings (keys and strings that are not the value of
// a key) refuse invalid characters; the others replace them by '?'.
run_end run_string(json_tokenizer* t, const uint8_t** cursor, const uint8_t* end, bool strict) {
  const uint8_t* p = *cursor;
  json_state escape = strict ? json_state::key_escape : json_state::value_escape;
  while (p < end) {
    uint8_t c = *p;
    if (t->state == escape) {
      uint32_t cp;
      size_t n;
      decoded d = utf8_decode(p, end, &cp, &n);
      if (d == decoded::need_more) {
        *cursor = p;
        return run_end::need_more;
      }
      p += n;
      t->state = strict ? json_state::key_or_string : json_state::string_value;
      if (d == decoded::invalid || !is_valid_char(cp)) {
        if (strict) return fail(t, json_element::parse_error);
        cp = '?';
      } else if (cp == 'n') {
        cp = '\n';
      } else if (cp == 'r') {
        cp = '\r';
      } else if (cp == 't') {
        cp = '\t';
      }
      if (!token_append_char(t->value, cp)) return fail(t, json_element::resource_error);
      continue;
    }
    if (c == '"') {
      p++;
      *cursor = p;
      if (strict) {
        t->state = json_state::after_string;
        return run_end::consumed;
      }
      t->state = json_state::after_value;
      delivered d = deliver(t, json_element::string);
      return d == delivered::go_on ? run_end::consumed : end_of(d);
    }
    if (c == '\\') {
      p++;
      t->state = escape;
      continue;
    }
    if (is_plain(c)) {
      p = append_plain_run(t->value, p, end);
      if (!p) return fail(t, json_element::resource_error);
      continue;
    }
    uint32_t cp;
    size_t n;
    decoded d = utf8_decode(p, end, &cp, &n);
    if (d == decoded::need_more) {
      *cursor = p;
      return run_end::need_more;
    }
    p += n;
    if (d == decoded::invalid || !is_valid_char(cp)) {
      if (strict) return fail(t, json_element::parse_error);
      cp = '?';
    }
    if (!token_append_char(t->value, cp)) return fail(t, json_element::resource_error);
  }
  *cursor = p;
  return run_end::consumed;
}

// Run the states over [*cursor, end). On need_more the cursor marks the bytes
// to carry over.
run_end run(json_tokenizer* t, const uint8_t** cursor, const uint8_t* end) {
  const uint8_t* p = *cursor;
  for (;;) {
    switch (t->state) {
    case json_state::dead:
      return run_end::stopped;

    case json_state::start:
    case json_state::value: {
      p = skip_space(p, end);
      if (p == end) {
        *cursor = p;
        return run_end::consumed;
      }
      uint8_t c = *p;
      if (c == '"') {
        p++;
        t->state = json_state::string_value;
      } else if (c == '[' || c == '{') {
        p++;
        t->state = json_state::element;
        delivered d = deliver(t, begin_kind(c));
        if (d != delivered::go_on) return end_of(d);
      } else if (is_word(c)) {
        t->state = json_state::bare;
      } else {
        return fail(t, json_element::parse_error);
      }
      break;
    }

    case json_state::element: {
      p = skip_space(p, end);
      if (p == end) {
        *cursor = p;
        return run_end::consumed;
      }
      uint8_t c = *p;
      if (c == '[' || c == '{') {
        p++;
        t->state = json_state::element;
        delivered d = deliver(t, begin_kind(c));
        if (d != delivered::go_on) return end_of(d);
      } else if (c == ']' || c == '}') {
        p++;
        t->state = json_state::after_value;
        delivered d = deliver(t, end_kind(c));
        if (d != delivered::go_on) return end_of(d);
      } else if (c == '"') {
        p++;
        t->state = json_state::key_or_string;
      } else if (is_word(c)) {
        t->state = json_state::bare;
      } else {
        return fail(t, json_element::parse_error);
      }
      break;
    }

    case json_state::key_or_string:
    case json_state::key_escape:
    case json_state::string_value:
    case json_state::value_escape: {
      bool strict = t->state == json_state::key_or_string || t->state == json_state::key_escape;
      run_end r = run_string(t, &p, end, strict);
      if (r != run_end::consumed) {
        *cursor = p;
        return r;
      }
      break;
    }

    case json_state::after_string: {
      p = skip_space(p, end);
      if (p == end) {
        *cursor = p;
        return run_end::consumed;
      }
      uint8_t c = *p;
      if (c == ':') {
        p++;
        buffer* key = t->value;
        t->value = t->name;
        t->name = key;
        token_empty(t->value);
        t->state = json_state::value;
      } else if (c == ',') {
        p++;
        t->state = json_state::element;
        delivered d = deliver(t, json_element::string);
        if (d != delivered::go_on) return end_of(d);
      } else if (c == ']' || c == '}') {
        p++;
        t->state = json_state::after_value;
        delivered d = deliver(t, json_element::string);
        if (d == delivered::go_on) d = deliver(t, end_kind(c));
        if (d != delivered::go_on) return end_of(d);
      } else {
        return fail(t, json_element::parse_error);
      }
      break;
    }

    case json_state::bare: {
      const uint8_t* q = p;
      size_t room = token_room(t->value);
      while (q < end && is_word(*q) && static_cast<size_t>(q - p) < room) q++;
      if (q > p) {
        if (!token_append(t->value, p, static_cast<size_t>(q - p))) return fail(t, json_element::resource_error);
        p = q;
        continue;
      }
      if (p == end) {
        *cursor = p;
        return run_end::consumed;
      }
      if (is_word(*p)) return fail(t, json_element::resource_error); // the word outgrew the limit
      uint8_t c = *p++;
      t->state = c == ',' ? json_state::element : json_state::after_value;
      delivered d = deliver(t, json_element::bare);
      if (d == delivered::go_on && (c == ']' || c == '}')) d = deliver(t, end_kind(c));
      if (d != delivered::go_on) return end_of(d);
      if (c != ',' && c != ']' && c != '}' && !is_space(c)) return fail(t, json_element::parse_error);
      break;
    }

    case json_state::after_value: {
      p = skip_space(p, end);
      if (p == end) {
        *cursor = p;
        return run_end::consumed;
      }
      uint8_t c = *p;
      if (c == ',') {
        p++;
        t->state = json_state::element;
      } else if (c == ']' || c == '}') {
        p++;
        t->state = json_state::after_value;
        delivered d = deliver(t, end_kind(c));
        if (d != delivered::go_on) return end_of(d);
      } else {
        return fail(t, json_element::parse_error);
      }
      break;
    }
    }
    if (p == end) {
      *cursor = p;
      return run_end::consumed;
    }
  }
}

} // namespace

json_tokenizer* json_tokenizer_create(json_element_callback callback, void* user) {
  auto* t = tracked_new<json_tokenizer>(pkg::infra, tokenizer_type);
  if (!t) return nullptr;
  t->name = buffer_create();
  t->value = buffer_create();
  if (!t->name || !t->value) {
    buffer_free(t->name);
    buffer_free(t->value);
    tracked_free(t);
    return nullptr;
  }
  t->state = json_state::start;
  t->references = 1;
  t->callback = callback;
  t->user = user;
  return t;
}

void json_tokenizer_reset(json_tokenizer* t) {
  buffer_free(t->carry);
  t->carry = nullptr;
  buffer_clear(t->name);
  buffer_clear(t->value);
  t->state = json_state::start;
  t->generation++;
}

void json_tokenizer_retain(json_tokenizer* t) { t->references++; }

void json_tokenizer_release(json_tokenizer* t) {
  if (!t || --t->references != 0) return;
  buffer_free(t->carry);
  buffer_free(t->name);
  buffer_free(t->value);
  tracked_free(t);
}

bool json_tokenizer_feed(json_tokenizer* t, buffer* b) {
  if (t->state == json_state::dead) {
    buffer_cursor_to_end(b); // nothing is parsed any more
    return true;
  }
  t->references++;
  run_end result = run_end::consumed;
  if (t->carry) {
    // Join the incomplete character in front of the new bytes, in the head room.
    size_t n = buffer_length(t->carry);
    if (n > carry_limit) {
      buffer_free(t->carry);
      t->carry = nullptr;
      result = fail(t, json_element::parse_error);
      if (result == run_end::stopped) result = run_end::failed;
    } else if (!buffer_reserve_front(b, n)) {
      result = fail(t, json_element::resource_error);
    } else {
      buffer_prepend_bytes(b, buffer_begin(t->carry), n);
      buffer_free(t->carry);
      t->carry = nullptr;
    }
  }
  const uint8_t* p = buffer_cursor(b);
  const uint8_t* end = buffer_end(b);
  if (result == run_end::consumed && p < end) result = run(t, &p, end);
  if (result == run_end::need_more) {
    size_t n = static_cast<size_t>(end - p);
    t->carry = buffer_create_size(n);
    if (t->carry && buffer_reserve(t->carry, n)) {
      buffer_put_bytes(t->carry, p, n);
      buffer_rewind(t->carry);
    } else {
      buffer_free(t->carry);
      t->carry = nullptr;
      result = fail(t, json_element::resource_error);
    }
  }
  if (result != run_end::released) buffer_cursor_to_end(b);
  bool released = t->references == 1;
  json_tokenizer_release(t);
  return !released && result != run_end::failed && result != run_end::released;
}

// ---- reader -------------------------------------------------------------------

namespace {

constexpr size_t path_max = json_path_size - 1; // characters, without the terminator

inline bool reader_released(const json_reader* r) { return r->references == 1; }

void path_truncate(json_reader* r, uint16_t at) {
  r->path_length = at;
  r->path[at] = 0;
}

// Append the element's key, or in capture mode the index of an array element
// without a key. The path plus its terminator must stay under 256 bytes.
bool path_append_key(json_reader* r, buffer* name) {
  size_t n = name ? buffer_remaining(name) : 0;
  bool in_array = r->depth > 0 && r->path[r->marker_at[r->depth - 1]] == '[';
  if (n == 0 && r->mode == json_capture::capture && in_array) {
    char digits[12];
    text_format(digits, digits + sizeof digits, "%u", r->next_index);
    size_t k = strlen(digits);
    if (r->path_length + k + 1 >= json_path_size) return false;
    memcpy(r->path + r->path_length, digits, k);
    path_truncate(r, static_cast<uint16_t>(r->path_length + k));
    return true;
  }
  if (r->path_length + n + 1 >= json_path_size) return false;
  if (n) memcpy(r->path + r->path_length, buffer_cursor(name), n);
  path_truncate(r, static_cast<uint16_t>(r->path_length + n));
  return true;
}

// Cut point for the element whose text ends at `from`, inside the container at
// depth index `parent` (-1 at the top level): just after the parent's marker. An
// element of an array whose key is a number moves the next index past it.
uint16_t cut_point(json_reader* r, int parent, uint16_t from) {
  if (parent < 0) return 0;
  uint16_t marker = r->marker_at[parent];
  if (r->path[marker] == '[' && from > marker + 1) {
    uint64_t v = 0;
    bool digits = true;
    for (uint16_t i = marker + 1; i < from && digits; i++) {
      char c = r->path[i];
      digits = c >= '0' && c <= '9';
      if (digits && v <= UINT32_MAX) v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) r->next_index = v >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v + 1);
  }
  return static_cast<uint16_t>(marker + 1);
}

inline int reader_fail(json_reader* r) {
  r->error = true;
  return 1;
}

// The close rule after an end or a scalar; truncates the path at `cut`.
int reader_close(json_reader* r, uint16_t cut) {
  bool call = false;
  bool leave_capture = false;
  switch (r->mode) {
  case json_capture::capture:
    call = leave_capture = cut < r->capture_base;
    break;
  case json_capture::skip:
    leave_capture = cut < r->capture_base;
    break;
  default:
    call = true;
    break;
  }
  if (call && r->end) {
    uint32_t generation = r->generation;
    r->end(r->user, r->path, &r->dictionary);
    if (reader_released(r)) return 1;
    if (r->generation != generation) return 0; // reset: the tokenizer stops the feed
  }
  if (leave_capture) {
    r->mode = json_capture::none;
    r->capture_base = -1;
  }
  if (call || leave_capture) dict_clear(&r->dictionary);
  path_truncate(r, cut);
  return 0;
}

int reader_begin(json_reader* r, json_element kind, buffer* name) {
  if (!path_append_key(r, name) || static_cast<size_t>(r->path_length) + 1 > path_max) return reader_fail(r);
  r->marker_at[r->depth++] = static_cast<uint8_t>(r->path_length);
  r->path[r->path_length] = kind == json_element::array_begin ? '[' : '{';
  path_truncate(r, static_cast<uint16_t>(r->path_length + 1));
  // Indices count within the innermost array; the end of a nested container
  // restores the outer count from the index written before its marker.
  if (kind == json_element::array_begin) r->next_index = 0;
  if (r->mode != json_capture::none) return 0;
  json_capture mode = json_capture::none;
  if (r->begin) {
    uint32_t generation = r->generation;
    mode = r->begin(r->user, r->path);
    if (reader_released(r)) return 1;
    if (r->generation != generation) return 0;
  }
  if (mode == json_capture::capture || mode == json_capture::skip) {
    r->mode = mode;
    r->capture_base = static_cast<int16_t>(r->path_length);
    if (mode == json_capture::skip) dict_clear(&r->dictionary);
  } else {
    dict_clear(&r->dictionary);
  }
  return 0;
}

int reader_end(json_reader* r, json_element kind) {
  char want = kind == json_element::array_end ? '[' : '{';
  if (r->depth == 0) return reader_fail(r);
  uint16_t marker = r->marker_at[r->depth - 1];
  if (r->path[marker] != want || marker + 1 != r->path_length) return reader_fail(r);
  uint16_t cut = cut_point(r, r->depth - 2, marker);
  r->depth--;
  return reader_close(r, cut);
}

// A bare value that prints back the same with %lld is an integer.
bool integer_text(const uint8_t* p, const uint8_t* e, int64_t* out) {
  bool negative = p < e && *p == '-';
  if (negative) p++;
  if (p == e) return false;
  if (*p == '0') {
    if (negative || e - p != 1) return false;
    *out = 0;
    return true;
  }
  uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; p < e; p++) {
    if (*p < '0' || *p > '9') return false;
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int reader_scalar(json_reader* r, json_element kind, buffer* name, buffer* value) {
  if (!path_append_key(r, name)) return reader_fail(r);
  if (r->mode != json_capture::skip) {
    const char* key = r->capture_base >= 0 ? r->path + r->capture_base : "";
    int64_t number;
    bool stored;
    if (kind == json_element::bare && integer_text(buffer_cursor(value), buffer_end(value), &number))
      stored = dict_set_int(&r->dictionary, key, number);
    else
      stored = dict_set_string_from_buffer(&r->dictionary, key, value) != nullptr;
    if (!stored) {
      r->resource_failed = true;
      return reader_fail(r);
    }
  }
  return reader_close(r, cut_point(r, r->depth - 1, r->path_length));
}

int reader_element(void* user, json_element kind, buffer* name, buffer* value) {
  auto* r = static_cast<json_reader*>(user);
  switch (kind) {
  case json_element::resource_error:
    r->resource_failed = true;
    return reader_fail(r);
  case json_element::parse_error:
    return reader_fail(r);
  case json_element::array_begin:
  case json_element::object_begin:
    return reader_begin(r, kind, name);
  case json_element::array_end:
  case json_element::object_end:
    return reader_end(r, kind);
  case json_element::string:
  case json_element::bare:
    return reader_scalar(r, kind, name, value);
  }
  return reader_fail(r);
}

} // namespace

json_reader* json_reader_create() {
  auto* r = tracked_new<json_reader>(pkg::infra, reader_type);
  if (!r) return nullptr;
  r->tokenizer = json_tokenizer_create(reader_element, r);
  if (!r->tokenizer) {
    tracked_free(r);
    return nullptr;
  }
  r->references = 1;
  r->mode = json_capture::none;
  r->capture_base = -1;
  return r;
}

void json_reader_set_callbacks(json_reader* r, json_begin_callback begin, json_end_callback end, void* user) {
  r->begin = begin;
  r->end = end;
  r->user = user;
}

bool json_reader_feed(json_reader* r, buffer* b) {
  r->references++;
  r->resource_failed = false;
  bool ok = json_tokenizer_feed(r->tokenizer, b);
  bool released = reader_released(r);
  bool failed = r->resource_failed;
  json_reader_release(r);
  return ok && !released && !failed;
}

bool json_reader_feed_bytes(json_reader* r, const uint8_t* first, const uint8_t* last) {
  size_t n = static_cast<size_t>(last - first);
  buffer* b = buffer_create();
  if (!b || (n && !buffer_reserve(b, n))) {
    buffer_free(b);
    // A lost piece means the document cannot be whole any more.
    r->error = true;
    r->tokenizer->state = json_state::dead;
    return false;
  }
  if (n) buffer_put_bytes(b, first, n);
  buffer_rewind(b);
  bool ok = json_reader_feed(r, b);
  buffer_free(b);
  return ok;
}

bool json_reader_is_complete(const json_reader* r) { return !r->error && r->path_length == 0; }

void json_reader_reset(json_reader* r) {
  json_tokenizer_reset(r->tokenizer);
  dict_clear(&r->dictionary);
  r->error = false;
  r->mode = json_capture::none;
  r->next_index = 0;
  path_truncate(r, 0);
  r->depth = 0;
  r->capture_base = -1;
  r->generation++;
}

void json_reader_retain(json_reader* r) { r->references++; }

void json_reader_release(json_reader* r) {
  if (!r || --r->references != 0) return;
  json_tokenizer_release(r->tokenizer);
  dict_clear(&r->dictionary);
  tracked_free(r);
}
