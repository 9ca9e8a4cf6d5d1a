// Fuzz target for the lineup refresh path: a response body fed in pieces to a
// lineup's JSON reader and channel handler, the refresh finished with a
// result, and a second refresh of the same body over the channels kept.
//
// Input layout: byte 0 seeds the piece sizes, byte 1 picks the result of the
// first refresh (success, 304, or a failure), the rest is the body.
//
// Checked beyond the sanitizers: every channel kept has a URL that parses and,
// unless the refresh was a 304, was confirmed by it; a 304 keeps every one;
// and a second successful refresh of the same complete body keeps the same set.
#include <cstdint>
#include <cstring>

#include "core/buffer.h"
#include "core/log.h"
#include "engine/lineup.h"
#include "net/json.h"
#include "net/url.h"
#include "net/webclient.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void feed(lineup* l, const uint8_t* body, size_t size, uint8_t seed) {
  size_t at = 0;
  while (at < size) {
    size_t piece = 1 + (seed * (at + 7)) % 97;
    if (piece > size - at) piece = size - at;
    buffer* b = buffer_create_size(piece);
    if (!b) return;
    buffer_put_bytes(b, body + at, piece);
    buffer_rewind(b);
    lineup_feed(l, b);
    buffer_free(b);
    at += piece;
  }
}

// Every channel kept has a URL that parses; after a refresh that was not a 304,
// every one was confirmed by it.
size_t check_channels(lineup* l, bool confirmed) {
  size_t n = 0;
  for (lineup_channel* c = hash_next(&l->channels, 0); c; c = hash_next(&l->channels, c->key)) {
    url u;
    check(url_parse_absolute(&u, c->url));
    check(!confirmed || c->seen);
    n++;
  }
  check(n == hash_count(&l->channels));
  return n;
}

} // namespace

// Each refresh logs its outcome. With the log ring filled up front every new
// line frees the oldest, so a run allocates no more than it gives back and the
// leak check stays quiet for runs that leak nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (uint32_t i = 0; i < log_ring_slots; i++) log_message("Recording", "fuzz start %u", i);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static lineup_list list;
  lineup* l = lineup_create(&list, 0x1A2B3C4D, 0);
  if (!l) return 0;
  const uint8_t* body = data + 2;
  size_t length = size - 2;

  lineup_begin(l);
  feed(l, body, length, data[0]);
  bool complete = json_reader_is_complete(l->reader);
  uint8_t result = WEBCLIENT_RESULT_SUCCESS;
  uint16_t status = 0;
  if (data[1] % 3 == 1) result = WEBCLIENT_RESULT_HTTP_ERROR, status = 304;
  if (data[1] % 3 == 2) result = WEBCLIENT_RESULT_EARLY_CLOSE;
  bool success = lineup_finish(l, result, status);
  check(success == (result == WEBCLIENT_RESULT_SUCCESS ? complete : status == 304));
  size_t first = check_channels(l, status != 304);

  // the same body again, successfully: what was kept is confirmed
  lineup_begin(l);
  feed(l, body, length, uint8_t(data[0] + 1));
  lineup_finish(l, WEBCLIENT_RESULT_SUCCESS, 0);
  size_t second = check_channels(l, true);
  if (result == WEBCLIENT_RESULT_SUCCESS && complete) check(second == first);

  lineup_begin(l);
  check(lineup_finish(l, WEBCLIENT_RESULT_HTTP_ERROR, 304));
  check(check_channels(l, false) == second);
  lineup_free(l);
  return 0;
}
