// Fuzz target for the JSON reader: any bytes, fed whole and in pieces, with
// begin callbacks choosing capture, skip or nothing per path, and owners that
// release or reset the reader from inside a callback.
//
// Input layout: byte 0 chooses the owner's behaviour, byte 1 seeds the piece
// sizes, the rest is the document.
//
// Checked beyond the sanitizers: the path never passes 255 characters, a
// document gives the same callbacks however it is cut into pieces, a released
// reader makes its feed return false, and every tracked block is given back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "net/json.h"

// Tracked memory's report logs; a quiet stand-in until logging is linked.
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

struct owner {
  json_reader* reader = nullptr;
  uint8_t policy = 0;     // how the begin callback answers
  int release_at = -1;    // release the reader at this callback
  int reset_at = -1;      // reset the reader at this callback
  int calls = 0;
  bool released = false;
  std::string trace;
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_path(const char* path) { check(strlen(path) < json_path_size); }

void at_call(owner* o) {
  int n = o->calls++;
  if (n == o->release_at) {
    o->released = true;
    json_reader_release(o->reader);
  } else if (n == o->reset_at) {
    json_reader_reset(o->reader);
  }
}

json_capture on_begin(void* user, const char* path) {
  auto* o = static_cast<owner*>(user);
  check_path(path);
  size_t n = strlen(path);
  check(n > 0 && (path[n - 1] == '[' || path[n - 1] == '{'));
  o->trace += "B";
  o->trace += path;
  o->trace += ";";
  uint32_t h = o->policy;
  for (const char* p = path; *p; p++) h = h * 31 + static_cast<uint8_t>(*p);
  at_call(o);
  switch (o->policy & 3) {
  case 0: return json_capture::none;
  case 1: return n == 1 || strcmp(path, "[{") == 0 ? json_capture::capture : json_capture::none;
  default: return static_cast<json_capture>(h % 3);
  }
}

void on_end(void* user, const char* path, dict* d) {
  auto* o = static_cast<owner*>(user);
  check_path(path);
  o->trace += "E";
  o->trace += path;
  o->trace += "|";
  for (const dict_entry* e = d->first; e; e = e->next) {
    check(e->name != nullptr);
    o->trace += e->name;
    o->trace += e->string ? "=s" : "=i";
    o->trace += e->string ? std::string(e->string) : std::to_string(e->integer);
    o->trace += ",";
  }
  o->trace += ";";
  // Sometimes take the entries, as owners that keep a captured object do.
  if (o->policy & 4) {
    dict taken = {d->first};
    d->first = nullptr;
    dict_clear(&taken);
  }
  at_call(o);
}

struct result {
  std::string trace;
  bool complete = false;
  bool feed_failed = false;
};

// Feed the document in pieces whose sizes come from `seed` (0: whole).
result run(const uint8_t* doc, size_t size, uint8_t policy, uint8_t seed, int release_at, int reset_at) {
  owner o;
  o.reader = json_reader_create();
  if (!o.reader) return {};
  o.policy = policy;
  o.release_at = release_at;
  o.reset_at = reset_at;
  json_reader_set_callbacks(o.reader, on_begin, on_end, &o);
  result r;
  uint32_t state = seed;
  size_t at = 0;
  do {
    size_t piece = size - at;
    if (seed) {
      state = state * 1103515245u + 12345u;
      piece = std::min<size_t>(piece, 1 + (state >> 16) % 17);
    }
    bool ok = json_reader_feed_bytes(o.reader, doc + at, doc + at + piece);
    at += piece;
    if (o.released) {
      check(!ok); // a release inside a callback fails the feed; the reader is gone
      r.feed_failed = true;
      break;
    }
    if (!ok) r.feed_failed = true;
  } while (at < size);
  r.trace = o.trace;
  if (!o.released) {
    r.complete = json_reader_is_complete(o.reader);
    if (r.complete) check(o.reader->path[0] == 0);
    json_reader_release(o.reader);
  }
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t policy = data[0];
  uint8_t seed = data[1] | 1;
  const uint8_t* doc = data + 2;
  size -= 2;
  uint64_t blocks = memory_block_count();

  // The same callbacks whatever the pieces.
  result whole = run(doc, size, policy, 0, -1, -1);
  result pieces = run(doc, size, policy, seed, -1, -1);
  check(whole.trace == pieces.trace);
  check(whole.complete == pieces.complete);
  check(whole.feed_failed == pieces.feed_failed);

  // Release or reset from inside a callback somewhere along the way.
  int at = policy >> 3;
  result released = run(doc, size, policy, seed, at, -1);
  check(released.trace.size() <= whole.trace.size());
  run(doc, size, policy, seed, -1, at);

  check(memory_block_count() == blocks);
  return 0;
}
