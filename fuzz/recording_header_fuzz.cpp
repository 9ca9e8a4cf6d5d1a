// Fuzz target for recording file headers.
//
// Byte 0 even: the rest is a header image (repeated to 12032 bytes, so packet
// headers come from the input too). Reading must not fail unsafely; a header
// that reads is written again and must read back to the same dictionary.
//
// Byte 0 odd: the rest is a dictionary, members separated by 0x00 and name from
// value by 0x01 (a value of decimal digits only becomes an integer); byte 0's
// upper bits repeat values to make them large. Every dictionary must give a
// header that reads back, keeps the members the library needs, and reads back
// unchanged when nothing was cut.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

// Text the reader takes as it is: UTF-8 of one to three bytes, no surrogates,
// no U+FFFE or U+FFFF, and no control bytes but tab, newline and return.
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
    if (!valid) return false;
    p += n;
  }
  return true;
}

bool plain_text(const dict* d) {
  for (const dict_entry* e = d->first; e; e = e->next)
    if (!readable(e->name) || (e->string && !readable(e->string))) return false;
  return true;
}

void round_trip(const dict* d) {
  std::vector<uint8_t> header(recording_header_size);
  recording_header_cut cut;
  if (!recording_header_build(d, header.data(), &cut)) return; // out of memory only
  check(cut.written_length <= recording_payload_capacity);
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
  if (size)
    for (size_t i = 0; i < image.size(); i++) image[i] = data[i % size];
  dict d = {};
  if (recording_header_parse(&d, image.data(), image.size())) round_trip(&d);
  dict_clear(&d);
}

void fuzz_dictionary(uint8_t control, const uint8_t* data, size_t size) {
  size_t repeat = 1 + (control >> 1) * 40;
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
      std::string big;
      size_t times = std::min(repeat, 16000 / (value.size() + 1) + 1); // at most about 16 KB
      for (size_t i = 0; i < times; i++) big += value;
      dict_set_string(&d, name.c_str(), big.c_str());
    }
    at = end + 1;
  }
  round_trip(&d);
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
