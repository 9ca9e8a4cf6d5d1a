// The discovery document "/discover.json": what this engine is and where its
// recordings are listed, with absolute URLs for the address the client used.
#pragma once
#include <cstdint>

#include "core/buffer.h"
#include "web/webserver.h"

// The document for `base_url` (see webserver_base_url), one line:
// FriendlyName, Version, BaseURL, StorageID (only when not all zeros),
// StorageURL, and TotalSpace and FreeSpace of the active record path (only
// when recordings are allowed). False when out of memory.
bool discover_write(buffer* out, const char* base_url);

// "/discover.json": GET the document (200, JSON, Content-Length, no-cache);
// HEAD the header without length; other methods 400. Always WEBSERVER_CLOSE.
int discover_request(void* user, webserver_connection* connection, uint32_t method, buffer* path, buffer* query,
                     void** state);
