// Pieces the cloud client's files share; not for use outside src/cloud.
#pragma once
#include <cstdint>

#include "cloud/cloud_client.h"
#include "core/address.h"
#include "core/buffer.h"

// True when some discovered device has an authentication text: every request
// needs one.
bool cloud_any_device_auth(const cloud_client* cloud);
// Install the event reader's callbacks (each object of the top-level array
// becomes a recording event).
void cloud_event_reader_setup(cloud_client* cloud);
// Plan a recorded sync in 5 s (deletions), or in 1 to 29 minutes.
void cloud_sync_soon(cloud_client* cloud);
void cloud_sync_later(cloud_client* cloud);

// "{"StorageID":...,"Version":...,"LocalIP":"<address>:<port>"" without the closing brace.
bool cloud_body_start(buffer* out, const char* storage_id, address local, uint16_t port);
// The StorageID as GUID text, empty without one (out: 37 bytes).
void cloud_storage_id_text(char* out);
// Write a body with `write` and send it as the request's last part. False
// when out of memory or the send was refused.
using cloud_body_writer = bool (*)(buffer* out, const char* storage_id, address local, uint16_t port);
bool cloud_send_body(cloud_client* cloud, webclient_request* request, cloud_body_writer write);
// POST to the service with a JSON body that `upload` sends, the Date header
// table and the callbacks (with the client as their user data).
webclient_request* cloud_post(cloud_client* cloud, const url* target, void (*upload)(void*, webclient_request*),
                              void (*data)(void*, webclient_request*, buffer*),
                              void (*complete)(void*, webclient_request*, uint8_t, uint16_t, const char*));
