// Recording files: an MPEG transport stream whose first 64 packets carry the
// recording's metadata as one JSON object on PID 0x1FFA, which players skip.
#include "library/recording_file.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "core/memory.h"
#include "core/text.h"
#include "net/json.h"

namespace {

// Scratch plan for shortening a dictionary (package 254).
constexpr uint8_t plan_type = 40;

bool read_header_of(dict* metadata, open_file* file) { return recording_header_read(metadata, file); }
bool write_header_of(const dict* metadata, wasync_file* file, recording_header_cut* cut) {
  return recording_header_write(metadata, file, cut);
}

const recording_type mpg_type = {"mpg", recording_header_size, recording_packet_size, read_header_of, write_header_of};

// Members the library and the engine rely on: never dropped, cut only when
// nothing else is left to shorten.
const char* const kept_members[] = {
    "Category",       "ChannelName",   "ChannelNumber",  "DisplayGroupID", "DisplayGroupTitle", "EndTime",
    "EpisodeNumber",  "OriginalAirdate", "ProgramID",    "RecordEndTime",  "RecordError",       "RecordStartTime",
    "RecordSuccess",  "Resume",        "SeriesID",       "StartTime",      "Title",
};

bool is_kept(const char* name) {
  for (const char* k : kept_members)
    if (strcmp(k, name) == 0) return true;
  return false;
}

inline bool is_written(const dict_entry* e) { return e->name[0] != '_'; }

// ---- the JSON text ------------------------------------------------------------

// Text as the header reader takes it back. The reader refuses, in names, what
// is not UTF-8 of one to three bytes or not a valid character (surrogates,
// U+FFFE, U+FFFF, control characters in long forms), and the byte 0xFF would
// end the header's text early. Such sequences are written as '?'; valid ones
// in their shortest form. Control bytes of one byte are left to the escaping.
// Returns the length written to `out` (at most `n`), or when `out` is nullptr
// the first position that needs a change (n when none does).
size_t readable_text(const uint8_t* s, size_t n, uint8_t* out) {
  size_t at = 0, written = 0;
  while (at < n) {
    uint8_t c = s[at];
    size_t length = 1;
    uint32_t cp = c;
    bool valid = c < 0x80;
    if (!valid) {
      size_t more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 0;
      cp = more == 1 ? (c & 0x1Fu) : (c & 0x0Fu);
      valid = more != 0;
      while (valid && length <= more) {
        valid = at + length < n && (s[at + length] & 0xC0) == 0x80;
        if (valid) cp = (cp << 6) | (s[at + length++] & 0x3Fu);
      }
      valid = valid && (cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
                        (cp >= 0xE000 && cp <= 0xFFFD));
      bool shortest = valid && length == (cp < 0x80 ? 1u : cp < 0x800 ? 2u : 3u);
      if (!out && !shortest) return at;
    }
    if (out) {
      if (!valid) {
        out[written++] = '?';
      } else if (cp < 0x80) {
        out[written++] = static_cast<uint8_t>(cp);
      } else if (cp < 0x800) {
        out[written++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[written++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      } else {
        out[written++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[written++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[written++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      }
    }
    at += length;
  }
  return out ? written : n;
}

// The first `n` bytes of `text` as a terminated readable text: `text` itself
// when it needs no change, else a tracked copy left in *owned. nullptr when out
// of memory.
const char* readable_copy(const char* text, size_t n, char** owned) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  *owned = nullptr;
  if (readable_text(s, n, nullptr) == n && text[n] == 0) return text;
  *owned = static_cast<char*>(tracked_alloc_raw(n + 1, pkg::dvr, plan_type));
  if (!*owned) return nullptr;
  size_t length = readable_text(s, n, reinterpret_cast<uint8_t*>(*owned));
  (*owned)[length] = 0;
  return *owned;
}

// A member name the header reader cannot take back: read back, a name becomes
// part of the reader's path, which holds at most 253 bytes of it. Escaped
// control bytes read back as the five characters of "u00XX".
constexpr size_t longest_name = 253;

bool name_fits(const char* name) {
  char* owned;
  const char* text = readable_copy(name, strlen(name), &owned);
  if (!text) return false;
  size_t length = 0;
  for (const char* p = text; *p && length <= longest_name; p++) {
    auto c = static_cast<uint8_t>(*p);
    length += c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? 5 : 1;
  }
  tracked_free(owned);
  return length <= longest_name;
}

// Room for the longest form the escaping can give the text, so a long member
// is written into one block instead of growing the buffer piece by piece.
bool reserve_escaped(buffer* out, size_t n) {
  if (!buffer_reserve(out, 6 * n + 64)) return false; // \u00XX is the longest escape
  buffer_end_to_cursor(out);
  return true;
}

// One member at the cursor; a string value cut to its first `keep` bytes when
// keep is below its length.
bool format_member(buffer* out, const dict_entry* e, size_t keep) {
  size_t value_length = e->string ? strlen(e->string) : 0;
  if (!reserve_escaped(out, strlen(e->name) + (keep < value_length ? keep : value_length))) return false;
  char* owned_name;
  const char* name = readable_copy(e->name, strlen(e->name), &owned_name);
  bool ok = name != nullptr;
  if (ok && !e->string) {
    ok = buffer_printf_json(out, "\"%s\":%lld", name, e->integer);
  } else if (ok) {
    size_t length = strlen(e->string);
    char* owned_value;
    const char* value = readable_copy(e->string, keep < length ? keep : length, &owned_value);
    ok = value && buffer_printf_json(out, "\"%s\":\"%s\"", name, value);
    tracked_free(owned_value);
  }
  tracked_free(owned_name);
  return ok;
}

// Length of one member as format_member writes it; 0 when out of memory.
size_t member_length(buffer* scratch, const dict_entry* e, size_t keep) {
  buffer_rewind(scratch);
  buffer_end_to_cursor(scratch);
  if (!format_member(scratch, e, keep)) return 0;
  return buffer_offset(scratch);
}

enum class fate : uint8_t { whole, cut, dropped };

struct member_plan {
  const dict_entry* entry;
  size_t length; // as written now
  size_t keep;   // bytes of a string value kept
  fate what;
  bool kept;     // a member the library needs
};

// Bytes one JSON-escaped byte takes (an estimate the measuring corrects).
inline size_t escaped_size(uint8_t c) {
  if (c == '"' || c == '\\' || c == '\t' || c == '\n' || c == '\r') return 2;
  return c < 0x20 ? 6 : 1;
}

// Bytes of a UTF-8 character starting with `lead`.
inline size_t char_size(uint8_t lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  return 1;
}

// The longest prefix of whole characters of `value` (`length` bytes) whose
// escaped size stays within `budget`.
size_t prefix_within(const char* value, size_t length, size_t budget) {
  size_t at = 0, used = 0;
  while (at < length) {
    size_t n = char_size(static_cast<uint8_t>(value[at]));
    if (at + n > length) n = length - at;
    size_t cost = 0;
    for (size_t i = 0; i < n; i++) cost += escaped_size(static_cast<uint8_t>(value[at + i]));
    if (used + cost > budget) break;
    used += cost;
    at += n;
  }
  return at;
}

// A cut string keeps at least this much, or it is dropped instead.
constexpr size_t least_useful = 32;

void note(recording_header_cut* cut, const char* name, const char* what) {
  size_t used = strlen(cut->members);
  char* position = cut->members + used;
  char* end = cut->members + sizeof cut->members;
  if (used && !text_append(&position, end, ", ")) return;
  text_append(&position, end, "%s (%s)", name, what);
}

// Shrink the plan until the text fits `capacity`. False when nothing is left
// to shrink (cannot happen with the kept members alone) or out of memory.
bool shrink(member_plan* plan, size_t count, size_t* total, size_t capacity, buffer* scratch) {
  while (*total > capacity) {
    // Free text first, longest first; the kept members only when no other is left.
    member_plan* victim = nullptr;
    for (int pass = 0; pass < 2 && !victim; pass++) {
      for (size_t i = 0; i < count; i++) {
        member_plan& m = plan[i];
        if (m.what == fate::dropped || m.kept != (pass == 1)) continue;
        if (pass == 1 && (!m.entry->string || m.keep == 0)) continue;
        if (!victim || m.length > victim->length) victim = &m;
      }
    }
    if (!victim) return false;
    size_t excess = *total - capacity;
    const char* value = victim->entry->string;
    size_t keep = 0;
    if (value) {
      size_t value_length = strlen(value);
      size_t current = victim->keep < value_length ? victim->keep : value_length;
      size_t escaped = 0;
      for (size_t i = 0; i < current; i++) escaped += escaped_size(static_cast<uint8_t>(value[i]));
      keep = escaped > excess ? prefix_within(value, current, escaped - excess) : 0;
      if (keep >= current) keep = current ? prefix_within(value, current, escaped ? escaped - 1 : 0) : 0;
    }
    size_t comma = 1;
    if (!victim->kept && keep < least_useful) {
      // Dropping takes the member and one comma with it.
      size_t written = 0;
      for (size_t i = 0; i < count; i++) written += plan[i].what != fate::dropped;
      *total -= victim->length + (written > 1 ? comma : 0);
      victim->what = fate::dropped;
      continue;
    }
    size_t length = member_length(scratch, victim->entry, keep);
    if (!length) return false;
    *total = *total - victim->length + length;
    victim->length = length;
    victim->keep = keep;
    victim->what = fate::cut;
  }
  return true;
}

bool format_plan(const member_plan* plan, size_t count, buffer* out) {
  if (!buffer_printf(out, "{")) return false;
  bool first = true;
  for (size_t i = 0; i < count; i++) {
    const member_plan& m = plan[i];
    if (m.what == fate::dropped) continue;
    if (!first && !buffer_printf(out, ",")) return false;
    first = false;
    if (!format_member(out, m.entry, m.keep)) return false;
  }
  return buffer_printf(out, "}");
}

// ---- the shared header reader ---------------------------------------------------

std::mutex reader_lock; // guards the reader: the scan and migration threads both read headers
json_reader* shared_reader = nullptr;

struct header_walk {
  dict members = {}; // the top-level object's members
  int objects = 0; // top-level objects seen
  bool other = false; // anything else at the top level
};

json_capture header_begin(void* user, const char* path) {
  auto* walk = static_cast<header_walk*>(user);
  if (strcmp(path, "{") == 0) return json_capture::capture;
  walk->other = true;
  return json_capture::skip;
}

void header_end(void* user, const char* path, dict* d) {
  auto* walk = static_cast<header_walk*>(user);
  if (strcmp(path, "{") != 0) {
    walk->other = true;
    return;
  }
  if (walk->objects++ == 0) {
    walk->members.first = d->first; // take the entries over
    d->first = nullptr;
  }
}

bool ensure_reader() {
  if (!shared_reader) shared_reader = json_reader_create();
  return shared_reader != nullptr;
}

// Take every entry of `from` into `to` (replacing same names); `from` ends empty.
bool merge_into(dict* to, dict* from) {
  if (!to->first) {
    to->first = from->first;
    from->first = nullptr;
    return true;
  }
  bool ok = true;
  for (const dict_entry* e = from->first; e && ok; e = e->next)
    ok = e->string ? dict_set_string(to, e->name, e->string) != nullptr : dict_set_int(to, e->name, e->integer);
  dict_clear(from);
  return ok;
}

} // namespace

const recording_type* recording_type_find(const char* name) {
  const char* dot = strrchr(name, '.');
  if (!dot || strchr(dot, '/')) return nullptr;
  return strcasecmp(dot + 1, mpg_type.extension) == 0 ? &mpg_type : nullptr;
}

bool recording_file_init() {
  std::lock_guard<std::mutex> guard(reader_lock);
  return ensure_reader();
}

bool recording_metadata_format(const dict* metadata, buffer* out, size_t capacity, recording_header_cut* cut) {
  size_t count = 0;
  for (const dict_entry* e = metadata->first; e; e = e->next) count += is_written(e);
  auto* plan = static_cast<member_plan*>(tracked_alloc((count ? count : 1) * sizeof(member_plan), pkg::dvr, plan_type));
  buffer* scratch = buffer_create();
  bool ok = plan && scratch;
  size_t total = 2 + (count ? count - 1 : 0); // braces and commas
  size_t i = 0;
  for (const dict_entry* e = metadata->first; e && ok; e = e->next) {
    if (!is_written(e)) continue;
    member_plan& m = plan[i++];
    m.entry = e;
    m.keep = SIZE_MAX;
    m.what = fate::whole;
    m.kept = is_kept(e->name);
    m.length = member_length(scratch, e, SIZE_MAX);
    ok = m.length != 0;
    total += m.length;
  }
  if (cut) {
    memset(cut, 0, sizeof *cut);
    cut->full_length = static_cast<uint32_t>(total);
  }
  // Names too long to read back would make the whole header unreadable.
  size_t written = count;
  for (size_t k = 0; k < count && ok; k++) {
    if (name_fits(plan[k].entry->name)) continue;
    plan[k].what = fate::dropped;
    total -= plan[k].length + (written > 1 ? 1 : 0);
    written--;
  }
  if (ok && capacity && total > capacity) ok = shrink(plan, count, &total, capacity, scratch);
  if (ok) ok = format_plan(plan, count, out);
  if (ok && cut) {
    cut->written_length = static_cast<uint32_t>(total);
    for (size_t k = 0; k < count; k++) {
      if (plan[k].what == fate::dropped) cut->dropped++;
      if (plan[k].what == fate::cut) cut->shortened++;
      if (plan[k].what != fate::whole) note(cut, plan[k].entry->name, plan[k].what == fate::cut ? "cut" : "dropped");
    }
  }
  buffer_free(scratch);
  tracked_free(plan);
  return ok;
}

void recording_header_pack(const uint8_t* text, size_t length, uint8_t* header) {
  size_t at = 0;
  for (uint32_t k = 0; k < recording_header_packets; k++) {
    uint8_t* p = header + k * recording_packet_size;
    p[0] = 0x47;                                   // sync byte
    p[1] = k == 0 ? 0x5F : 0x1F;                   // payload unit start on the first; PID high bits
    p[2] = recording_metadata_pid & 0xFF;          // PID low byte
    p[3] = static_cast<uint8_t>(0x10 + (k % 16));  // payload only, continuity counter
    size_t take = at < length ? length - at : 0;
    if (take > recording_payload_size) take = recording_payload_size;
    if (take) memcpy(p + 4, text + at, take);
    memset(p + 4 + take, 0xFF, recording_payload_size - take);
    at += take;
  }
}

bool recording_header_build(const dict* metadata, uint8_t* header, recording_header_cut* cut) {
  buffer* text = buffer_create();
  bool ok = text && recording_metadata_format(metadata, text, recording_payload_capacity, cut);
  if (ok) recording_header_pack(buffer_begin(text), buffer_length(text), header);
  buffer_free(text);
  return ok;
}

uint32_t recording_header_plan(const uint8_t* header, bool replacing, recording_header_piece pieces[2]) {
  // The packet that holds the end mark: the first whose last byte is 0xFF.
  uint32_t end = 0;
  while (end + 1 < recording_header_packets && header[(end + 1) * recording_packet_size - 1] != 0xFF) end++;
  if (!replacing || (end + 1) * recording_packet_size <= recording_header_page) {
    pieces[0] = {0, recording_header_size};
    return 1;
  }
  pieces[0] = {recording_header_page, recording_header_size - recording_header_page};
  pieces[1] = {0, recording_header_page};
  return 2;
}

namespace {

// Queue `length` bytes of the header at `offset`. False when refused.
bool write_piece(wasync_file* file, const uint8_t* header, const recording_header_piece& piece) {
  buffer* b = buffer_create_size(piece.length);
  bool ok = b && wasync_set_position(file, piece.offset);
  if (ok) {
    memcpy(buffer_begin(b), header + piece.offset, piece.length);
    ok = wasync_write(file, b);
  }
  buffer_free(b);
  return ok;
}

} // namespace

bool recording_header_write(const dict* metadata, wasync_file* file, recording_header_cut* cut) {
  constexpr uint64_t failed = UINT64_MAX;
  uint64_t position = wasync_position(file, failed);
  if (position == failed) return false;
  buffer* header = buffer_create_size(recording_header_size);
  if (!header) return false;
  bool ok = recording_header_build(metadata, buffer_begin(header), cut);
  recording_header_piece pieces[2];
  uint32_t count = ok ? recording_header_plan(buffer_begin(header), wasync_size(file) >= recording_header_size, pieces)
                      : 0;
  if (count == 1) {
    ok = wasync_set_position(file, 0) && wasync_write(file, header);
  } else {
    for (uint32_t i = 0; i < count && ok; i++) ok = write_piece(file, buffer_begin(header), pieces[i]);
    // The next write goes on after the header, as after a single piece.
    if (ok && position <= recording_header_size) ok = wasync_set_position(file, recording_header_size);
  }
  // A refused write must not leave the stream's next write at the file's start.
  if (!ok || position > recording_header_size) wasync_set_position(file, position);
  buffer_free(header);
  return ok;
}

bool recording_header_parse(dict* metadata, const uint8_t* bytes, size_t length) {
  if (length < recording_header_size) return false;
  std::lock_guard<std::mutex> guard(reader_lock);
  if (!ensure_reader()) return false;
  json_reader* reader = shared_reader;
  header_walk walk;
  json_reader_reset(reader);
  json_reader_set_callbacks(reader, header_begin, header_end, &walk);
  bool failed = false;
  for (uint32_t k = 0; k < recording_header_packets; k++) {
    const uint8_t* p = bytes + k * recording_packet_size;
    uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    if (p[0] != 0x47 || pid != recording_metadata_pid || !(p[3] & 0x10)) break;
    size_t start = 4;
    if (p[3] & 0x20) start = 5 + (p[4] > 183 ? 183 : p[4]); // adaptation field of length p[4]
    const uint8_t* first = p + start;
    const uint8_t* last = p + recording_packet_size;
    if (p[recording_packet_size - 1] == 0xFF) {
      // The text never holds 0xFF: this packet ends it.
      while (last > first && last[-1] == 0xFF) last--;
      failed = !json_reader_feed_bytes(reader, first, last);
      break;
    }
    if (!json_reader_feed_bytes(reader, first, last)) {
      failed = true;
      break;
    }
  }
  bool ok = !failed && json_reader_is_complete(reader) && walk.objects == 1 && !walk.other;
  json_reader_reset(reader);
  json_reader_set_callbacks(reader, nullptr, nullptr, nullptr);
  if (ok) ok = merge_into(metadata, &walk.members);
  dict_clear(&walk.members);
  return ok;
}

bool recording_header_read(dict* metadata, open_file* file) {
  buffer* header = buffer_create_size(recording_header_size);
  if (!header) return false;
  bool ok = file_read(file, buffer_begin(header), recording_header_size) == recording_header_size &&
            recording_header_parse(metadata, buffer_begin(header), recording_header_size);
  buffer_free(header);
  return ok;
}

bool recording_metadata_rewrite(const char* path, const dict* metadata, recording_header_cut* cut) {
  wasync_file* file = wasync_open_existing(path);
  if (!file) return false;
  bool ok = recording_header_write(metadata, file, cut);
  wasync_close(file);
  return ok;
}
