// Start-up of the engine's web server: the listeners on the configured port, the
// website served from the archive, the rewrites, the error page and the engine's own paths.
#pragma once
#include <cstdint>

#include "core/buffer.h"
#include "web/http_server.h"
#include "web/webserver.h"

// Where the website's files sit in the built-in archive.
constexpr const char* website_root = "/website";
// Hop limits of responses: private peers, and peers on the internet.
constexpr uint8_t website_hops_private = 64;
constexpr uint8_t website_hops_public = 3;
// Characters of a channel taken from an "/auto/v" path.
constexpr size_t website_channel_max = 15;

// Create the HTTP server on the configured port (a port of 0 is replaced in
// the identity record by the one bound), the webserver with the website, its
// rewrite hook, error page and SSI table, and register "/debug.post",
// "/discover.json" and "/status.json". Failures are logged ("System") and
// leave the engine without a web server. Once, from system_init, main thread,
// world lock held.
void website_init();
// The engine's webserver, for the subsystems that register their own paths
// with webserver_register; nullptr before website_init or when it failed.
webserver* website_server();

// Rewrite hook: "/" is served as "/index.html"; "/auto/v<channel>" as
// "/recorded/live" with "&Channel=<channel>" (its first 15 characters)
// appended to the query, which is created when there was none. False only
// when out of memory (the connection then closes without an answer).
bool website_rewrite(void* user, buffer* path, buffer** query);
// Error page generator: a small HTML page with the status text, the friendly
// name linking home, and the style sheet; no-cache. True when sent.
bool website_error_page(webserver_connection* connection, const char* status);
// The error page's body for the status text. False when out of memory.
bool website_write_error_page(buffer* out, const char* status);
