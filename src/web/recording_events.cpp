/*
 * Answers the "/recording_events.post" path in three steps. The request handler checks the method
 * and the query. A "sync" query starts a cloud event download and returns a bare 200. A
 * "multistorage" query allocates a question_context whose JSON reader gathers the body's top-level
 * object into `members`. The body handler feeds each arriving piece to that reader and keeps a
 * byte count. On its final call it passes the members to recording_events_answer, which checks the
 * asker against discovery and returns multistorage_answer's word, sent back as a JSON string. The
 * release handler frees the reader, the members and the context, however far the request got.
 */
#include "web/recording_events.h"

#include <cstring>

#include "cloud/cloud_client.h"
#include "core/dict.h"
#include "core/log.h"
#include "core/memory.h"
#include "engine/discover_client.h"
#include "engine/multistorage.h"
#include "engine/scheduler.h"
#include "net/json.h"
#include "net/url.h"
#include "web/http_server.h"
#include "web/webserver.h"

namespace {

// Tracked-memory package and type under which each question_context is allocated.
constexpr uint8_t package_website = 145;
constexpr uint8_t type_context = 5;

// One question being read (package 145, type 5).
struct question_context {
  json_reader* reader;
  dict members;   // the top-level object, once it has ended
  // Body bytes seen so far over all body calls, checked against recording_events_body_max after
  // each piece is added.
  size_t received;
  bool refused;   // too large, or the reader gave up
};

// Asks the reader to build a dict only for the value at path "{", the top-level object, so
// object_ended receives that one object's members.
json_capture capture_object(void*, const char* path) {
  return strcmp(path, "{") == 0 ? json_capture::capture : json_capture::none;
}

// Moves the finished top-level dict into the caller's members: old members are cleared, the dict
// is copied by value, and nulling d->first leaves the reader's dict empty so the list has one
// owner and is not freed twice.
void object_ended(void* user, const char* path, dict* d) {
  if (strcmp(path, "{") != 0) return;
  auto* members = static_cast<dict*>(user);
  dict_clear(members);
  *members = *d;
  d->first = nullptr;
}

int request(void*, webserver_connection* connection, uint32_t method, buffer*, buffer* query, void** state) {
  char value[2];  // only whether the parameter is there counts
  if (method != HTTP_METHOD_POST || !query) {
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  // A sync request needs no body: a download starts only when a cloud client exists, but the
  // answer is a bodiless 200 either way.
  if (http_query_get(query, "sync", value, sizeof value)) {
    if (cloud_main()->client) cloud_event_download_start(cloud_main());
    webserver_send_header(connection, "200 OK", nullptr, 0, 0);
    return WEBSERVER_CLOSE;
  }
  if (!http_query_get(query, "multistorage", value, sizeof value)) {
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  // The context goes into *state before the reader is made, so release still frees it when reader
  // creation fails and the connection closes.
  auto* context = tracked_new<question_context>(package_website, type_context);
  if (!context) return WEBSERVER_CLOSE;
  *state = context;
  context->reader = recording_events_reader_create(&context->members);
  if (!context->reader) return WEBSERVER_CLOSE;
  return WEBSERVER_READ_BODY;
}

// Called once per arriving piece with `bytes`, and once more with `bytes` null when the body has
// ended; 1 asks for more, 0 finishes. Example: pieces of 9000 and 8000 bytes give received 17000 >
// 16384, so the second piece is answered with 400.
int body(void*, webserver_connection* connection, buffer* bytes, void* state) {
  auto* context = static_cast<question_context*>(state);
  if (bytes) {
    context->received += buffer_remaining(bytes);
    if (context->received > recording_events_body_max || !json_reader_feed(context->reader, bytes)) {
      webserver_send_error(connection, "400 Bad Request");
      return 0;
    }
    return 1;
  }
  const char* status = "400 Bad Request";
  bool unknown = false;
  const char* word = recording_events_answer(json_reader_is_complete(context->reader), &context->members,
                                             scheduler_main(), scheduler_now(), &status, &unknown);
  // An unknown asker starts a cloud download even when no word could be given for its question.
  if (unknown && cloud_main()->client) cloud_event_download_start(cloud_main());
  if (!word) {
    webserver_send_error(connection, status);
    return 0;
  }
  // The word goes out as a JSON string, so a 3-letter word becomes a 5-byte body; its length is
  // taken from the buffer offset, then the buffer is rewound so sending starts at the first byte.
  buffer* out = buffer_create();
  bool ok = out && buffer_printf(out, "\"%s\"", word);
  if (ok) {
    int64_t length = static_cast<int64_t>(buffer_offset(out));
    buffer_rewind(out);
    ok = webserver_send_header(connection, "200 OK", "application/json; charset=\"utf-8\"", length, 0) &&
         webserver_send(connection, out);
  }
  buffer_free(out);
  return 0;
}

// Runs however far the request got: the context is null when its allocation failed, and the reader
// is null when reader creation failed.
void release(void*, webserver_connection*, void* state) {
  auto* context = static_cast<question_context*>(state);
  if (!context) return;
  if (context->reader) json_reader_release(context->reader);
  dict_clear(&context->members);
  tracked_free(context);
}

} // namespace

// The reader gets `members` as its callback user pointer, which is how object_ended knows where to
// move the finished object.
json_reader* recording_events_reader_create(dict* members) {
  json_reader* reader = json_reader_create();
  if (reader) json_reader_set_callbacks(reader, capture_object, object_ended, members);
  return reader;
}

// The status is preset to 400, so both early nullptr returns (an incomplete body or a question
// that cannot be read) report a malformed question.
const char* recording_events_answer(bool complete, const dict* members, scheduler* s, int64_t now,
                                    const char** status, bool* unknown_asker) {
  *status = "400 Bad Request";
  *unknown_asker = false;
  multistorage_question question;
  if (!complete || !multistorage_question_read(members, &question)) return nullptr;

  // An engine discovery does not know yet: a download cycle begins with a sweep.
  const discover_client* discovery = s->discovery;
  // With no discovery, or while a sweep is running, unknown_asker stays false; otherwise it
  // becomes true only when no discovered device carries the question's storage_id.
  if (discovery && !discover_running(discovery)) {
    bool known = false;
    for (const discover_device* d = discover_devices(discovery); d && !known; d = d->next)
      known = guid_equal(&d->storage_id, &question.storage_id);
    *unknown_asker = !known;
  }
  const char* word = multistorage_answer(s, &question, now);
  // A question that was read correctly but got no word is reported as 500 instead of the preset
  // 400.
  if (!word) *status = "500 Internal Server Error";
  return word;
}

// No producer is registered: every answer is sent directly from request or body.
bool recording_events_register(webserver* server) {
  return webserver_register(server, "/recording_events.post", request, body, nullptr, release, nullptr);
}
