// "/recording_events.post": other engines on the LAN ask whether this one has,
// records or should record a programme (?multistorage), or ask it to download
// its events now (?sync).
#pragma once
#include <cstddef>
#include <cstdint>

struct webserver;
struct json_reader;
struct scheduler;
struct dict;

// The most body bytes a question may have; a larger one is refused.
constexpr size_t recording_events_body_max = 16384;

// Register the path. False when out of memory. Start-up, world lock held.
bool recording_events_register(webserver* server);

// The answer to a question whose body was read (`complete`: the reader saw one
// whole document) into `members`: the word, or nullptr with `*status` set
// ("400 Bad Request" for a malformed question, "500 Internal Server Error"
// for a local worker in an unknown state). When the asker is an engine
// discovery does not know, `*unknown_asker` is set. World lock held.
const char* recording_events_answer(bool complete, const dict* members, scheduler* s, int64_t now,
                                    const char** status, bool* unknown_asker);
// A reader that collects the members of a question's top-level object into
// `members` (which must outlive it). nullptr when out of memory.
json_reader* recording_events_reader_create(dict* members);
