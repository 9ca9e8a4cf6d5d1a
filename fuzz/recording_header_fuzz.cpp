// Fuzz target for recording file headers.
//
// Byte 0 even: the rest is a header image (repeated to 12032 bytes, so packet
// headers come from the input too). Reading must not fail unsafely; a header
// that reads is written again and must read back to the same dictionary.
//
// Byte 0 odd: the rest is a dictionary, members separated by 0x00 and name from
// value by 0x01 (a value of decimal digits only becomes an integer); byte 0's
// upper bits repeat values (up to 1 KB in all) and choose the room the text is
// cut to: a small one, or at the top the header's own. Every dictionary must give a header that reads back, keeps the
// members the library needs, and reads back unchanged when nothing was cut.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/memory.h"
#include "library/recording_file.h"

__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool same(const dict* a, const dict* b) {
  const dict_entry* x = a->first;
  const dict_entry* y = b->first;
  for (; x && y; x = x->next, y = y->next) {
    if (strcmp(x->name, y->name) != 0) return false;
    if (!x->string != !y->string) return false;
    if (x->string ? strcmp(x->string, y->string) != 0 : x->integer != y->integer) return false;
  }
  return !x && !y;
}

// The members as written: those whose name begins with '_' are left out.
void without_internal(const dict* from, dict* to) {
  for (const dict_entry* e = from->first; e; e = e->next) {
    if (e->name[0] == '_') continue;
    if (e->string) dict_set_string(to, e->name, e->string);
    else dict_set_int(to, e->name, e->integer);
  }
}

// Text the reader takes as it is: UTF-8 of one to three bytes in its shortest
// form, no surrogates, no U+FFFE or U+FFFF, and no control bytes but tab,
// newline and return.
bool readable(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t cp;
    size_t n;
    if (*p < 0x80) cp = *p, n = 1;
    else if ((*p & 0xE0) == 0xC0) cp = *p & 0x1F, n = 2;
    else if ((*p & 0xF0) == 0xE0) cp = *p & 0x0F, n = 3;
    else return false;
    for (size_t i = 1; i < n; i++) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    bool valid = cp == 9 || cp == 10 || cp == 13 || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD);
    bool shortest = n == (cp < 0x80 ? 1u : cp < 0x800 ? 2u : 3u); // a longer form is written shortest
    if (!valid || !shortest) return false;
    p += n;
  }
  return true;
}

bool plain_text(const dict* d) {
  for (const dict_entry* e = d->first; e; e = e->next)
    if (!readable(e->name) || (e->string && !readable(e->string))) return false;
  return true;
}

// The header of `d` with its text cut to `room` bytes. The header's real room
// goes through the library's own builder; a smaller one cuts far more often
// per byte of input, and the text must come out exactly as long as planned.
bool build(const dict* d, size_t room, uint8_t* header, recording_header_cut* cut) {
  if (room == recording_payload_capacity) return recording_header_build(d, header, cut);
  buffer* out = buffer_create();
  if (!out) return false;
  // False only when the library's integers alone do not fit (or out of memory).
  bool ok = recording_metadata_format(d, out, room, cut);
  if (ok) {
    check(buffer_offset(out) == cut->written_length);
    recording_header_pack(out->begin, buffer_offset(out), header);
  }
  buffer_free(out);
  return ok;
}

void round_trip(const dict* d, size_t room) {
  std::vector<uint8_t> header(recording_header_size);
  recording_header_cut cut;
  if (!build(d, room, header.data(), &cut)) return;
  check(cut.written_length <= room && cut.written_length <= cut.full_length);
  dict back = {};
  check(recording_header_parse(&back, header.data(), header.size()));
  for (const dict_entry* e = d->first; e; e = e->next) {
    if (e->string || e->name[0] == '_') continue;
    // Integers of the members the library needs are never touched.
    if (strcmp(e->name, "StartTime") == 0 || strcmp(e->name, "RecordEndTime") == 0)
      check(dict_get_int(&back, e->name, e->integer - 1) == e->integer);
  }
  if (cut.written_length == cut.full_length && plain_text(d)) {
    dict written = {};
    without_internal(d, &written);
    check(same(&written, &back));
    dict_clear(&written);
  }
  dict_clear(&back);
}

void fuzz_image(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(recording_header_size, 0xFF);
  if (size) {
    // The input, then copies of what is filled so far (doubling, not a byte loop).
    size_t filled = std::min(size, image.size());
    memcpy(image.data(), data, filled);
    while (filled < image.size()) {
      size_t n = std::min(filled, image.size() - filled);
      memcpy(image.data() + filled, image.data(), n);
      filled += n;
    }
  }
  dict d = {};
  if (recording_header_parse(&d, image.data(), image.size())) round_trip(&d, recording_payload_capacity);
  dict_clear(&d);
}

void fuzz_dictionary(uint8_t control, const uint8_t* data, size_t size) {
  size_t level = control >> 1;
  size_t repeat = 1 + level * 40;
  // Repeated text is bounded over the whole dictionary, so a run stays quick;
  // the top level keeps the header's real room, the others cut to a small one.
  size_t budget = 1024;
  size_t room = level == 127 ? recording_payload_capacity : 16 + 8 * level;
  dict d = {};
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    std::string member = text.substr(at, end - at);
    size_t split = member.find('\x01');
    std::string name = member.substr(0, split);
    std::string value = split == std::string::npos ? "" : member.substr(split + 1);
    bool digits = !value.empty() && value.size() < 18 && value.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      dict_set_int(&d, name.c_str(), std::stoll(value));
    } else {
      size_t times = std::max<size_t>(1, std::min(repeat, budget / (value.size() + 1)));
      std::string big = value;
      big.reserve(value.size() * times);
      while (big.size() < value.size() * times) // doubling, a few appends per value
        big.append(big, 0, std::min(big.size(), value.size() * times - big.size()));
      budget -= std::min(budget, big.size());
      dict_set_string(&d, name.c_str(), big.c_str());
    }
    at = end + 1;
  }
  round_trip(&d, room);
  dict_clear(&d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool ready = recording_file_init();
  check(ready);
  uint64_t blocks = memory_block_count();
  if (data[0] & 1) fuzz_dictionary(data[0], data + 1, size - 1);
  else fuzz_image(data + 1, size - 1);
  check(memory_block_count() == blocks);
  return 0;
}
