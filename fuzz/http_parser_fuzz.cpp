// Fuzz target for the HTTP message parser: the same bytes fed whole and in
// pieces must give the same elements, and a callback that stops, resets or
// releases the parser must never be called again by that feed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "net/http_parser.h"

// Tracked memory's report logs; nothing is reported here.
__attribute__((weak)) void log_message(const char*, const char*, ...) {}

namespace {

enum class action : uint8_t { none, stop, reset, release };

struct run_state {
  http_parser* parser = nullptr;
  std::vector<std::string> events;
  size_t act_at = SIZE_MAX;
  action act = action::none;
  bool released = false;
  bool acted = false;      // the action ran during the current feed
  bool dead = false;       // an error or a stop was seen
};

// `what` names the broken rule for whoever reads the crash in a debugger.
[[noreturn]] void fault([[maybe_unused]] const char* what) { __builtin_trap(); }

bool has_data(http_element_kind kind) {
  return kind >= HTTP_ELEMENT_METHOD && kind <= HTTP_ELEMENT_REASON ? true : kind == HTTP_ELEMENT_BODY;
}

int record(run_state* r, std::string event) {
  if (r->released) fault("callback after release");
  if (r->acted && r->act != action::none) fault("callback after stop, reset or release in the same feed");
  if (r->dead) fault("callback after the parser went dead");
  size_t index = r->events.size();
  r->events.push_back(std::move(event));
  if (index != r->act_at) return 0;
  r->acted = true;
  switch (r->act) {
  case action::none: return 0;
  case action::stop: r->dead = true; return 1;
  case action::reset: http_parser_reset(r->parser); return 0;
  case action::release:
    r->released = true;
    http_parser_release(r->parser);
    return 0;
  }
  return 0;
}

int on_element(void* user, http_element_kind kind, buffer* data) {
  auto* r = static_cast<run_state*>(user);
  if (kind > HTTP_ELEMENT_NEXT_MESSAGE) fault("unknown kind");
  if ((data != nullptr) != has_data(kind)) fault("data with the wrong kind");
  std::string event(1, static_cast<char>('A' + kind));
  if (data) {
    if (buffer_cursor(data) != buffer_begin(data)) fault("element cursor not at its start");
    if (buffer_length(data) == 0) fault("empty element");
    event.append(reinterpret_cast<const char*>(buffer_begin(data)), buffer_length(data));
  }
  size_t index = r->events.size();
  int result = record(r, std::move(event));
  bool revived = index == r->act_at && (r->act == action::reset || r->act == action::release);
  if (kind <= HTTP_ELEMENT_PARSE_ERROR && !revived) r->dead = true;
  return result;
}

int on_header(void* context, const char* name, buffer* value) {
  auto* r = static_cast<run_state*>(context);
  if (!name[0]) fault("empty header name");
  std::string event = "H";
  event += name;
  event += '=';
  event.append(reinterpret_cast<const char*>(buffer_cursor(value)), buffer_remaining(value));
  return record(r, std::move(event));
}

constexpr http_header_entry table[] = {{"Content-Length", on_header}, {"ETag", on_header}, {nullptr, on_header}};

void feed(http_parser* p, const uint8_t* bytes, size_t n) {
  buffer* b = buffer_create_size(n);
  if (!b) abort();
  buffer_put_bytes(b, bytes, n);
  buffer_rewind(b);
  http_parser_feed(p, b);
  buffer_free(b);
}

// Feed the message in pieces of `piece` bytes (0: whole).
std::vector<std::string> run(const uint8_t* data, size_t size, size_t piece, run_state& r) {
  r.parser = http_parser_create(on_element, &r);
  if (!r.parser) abort();
  http_parser_set_header_table(r.parser, table, &r);
  if (piece == 0) piece = size ? size : 1;
  for (size_t at = 0; at < size && !r.released; at += piece) {
    r.acted = false;
    feed(r.parser, data + at, size - at < piece ? size - at : piece);
    if (r.act == action::reset && r.acted) {
      r.act = action::none; // later feeds start a fresh message
      r.acted = false;
    }
  }
  if (!r.released) {
    (void)http_parser_at_boundary(r.parser);
    http_parser_release(r.parser);
  }
  return r.events;
}

std::vector<std::string> join_bodies(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    bool body = e[0] == 'A' + HTTP_ELEMENT_BODY;
    if (body && !out.empty() && out.back()[0] == e[0]) out.back().append(e, 1);
    else out.push_back(e);
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t piece = data[0];
  action act = static_cast<action>(data[1] & 3);
  size_t act_at = data[2];
  data += 3;
  size -= 3;

  uint64_t blocks = memory_block_count();
  uint64_t bytes = buffer_bytes_total();

  // Differential: whole against pieces, no actions. Every input here stays far
  // below the carry-over bound, so the two must agree.
  run_state whole, pieces;
  std::vector<std::string> a = join_bodies(run(data, size, 0, whole));
  std::vector<std::string> b = join_bodies(run(data, size, piece, pieces));
  if (a != b) fault("whole and pieces differ");

  // With an action inside a callback.
  run_state acting;
  acting.act = act;
  acting.act_at = act_at;
  run(data, size, piece, acting);

  if (memory_block_count() != blocks || buffer_bytes_total() != bytes) fault("leak");
  return 0;
}
