// Website files: the static-file handler that serves every unregistered path from the
// built-in archive, plain files whole and ssi files as literal blocks with codes filled in on the fly.
#include "web/ssi.h"

#include <cstring>

#include "core/archive.h"
#include "core/memory.h"

namespace {

struct mime_entry {
  const char* extension;
  const char* type;
};

// Extensions are compared exactly, so "HTML" or a name ending in ".htm" gets "text/plain".
constexpr mime_entry mime_types[] = {
    {"html", "text/html; charset=\"utf-8\""},
    {"css", "text/css; charset=\"utf-8\""},
    {"js", "text/javascript; charset=\"utf-8\""},
    {"json", "application/json; charset=\"utf-8\""},
    {"xhtml", "application/ce-html+xml; charset=\"utf-8\""},
    {"xml", "text/xml; charset=\"utf-8\""},
    {"xsl", "text/xml; charset=\"utf-8\""},
    {"ico", "image/vnd.microsoft.icon"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
};

// Read a literal block's length (the 0xFF is consumed already). False for a
// length of 0 or one that runs past the end of the file.
bool literal_start(ssi_response* response) {
  // Example: the bytes 0x01 0x00 after the 0xFF give a length of 256, accepted only when at least
  // 256 bytes remain after the two length bytes.
  byte_view* file = response->file;
  if (!view_has(file, 2)) return false;
  uint16_t length = view_get_u16be(file);
  if (length == 0 || length > view_remaining(file)) return false;
  response->literal_left = length;
  return true;
}

// Copy literal bytes up to the step's limit. False when out of memory.
bool literal_copy(ssi_response* response, buffer* output) {
  size_t used = buffer_length(output);
  if (used >= ssi_step_size || !response->literal_left) return true;
  size_t n = ssi_step_size - used;
  if (n > response->literal_left) n = response->literal_left;
  if (!view_copy_to_buffer(response->file, output, n)) return false;
  response->literal_left -= n;
  return true;
}

// More remains while a literal block is unfinished or any unread byte is left in the file.
ssi_step_result step_left(const ssi_response* response) {
  return response->literal_left || view_remaining(response->file) ? ssi_step_result::more : ssi_step_result::end;
}

// Free a response state that never reached the connection.
void response_free(webserver* server, ssi_response* response) {
  if (response->ssi && server->ssi_free) server->ssi_free(response->ssi);
  tracked_free(response->file);
  tracked_free(response);
}

} // namespace

// Example: "css/a.min.js" yields "js" and so "text/javascript"; a path with no dot is compared as
// a whole.
const char* ssi_mime_type(const char* path) {
  const char* dot = strrchr(path, '.');
  const char* extension = dot ? dot + 1 : path;
  for (const mime_entry& entry : mime_types)
    if (strcmp(entry.extension, extension) == 0) return entry.type;
  return "text/plain";
}

// A step either continues a literal block in progress or reads one item byte. 0xFF starts a
// literal block, a byte below `count` that has a table entry runs that handler, and any other byte
// ends the response.
ssi_step_result ssi_step(webserver_connection* connection, ssi_response* response, const ssi_handler* table,
                         uint32_t count, buffer* output) {
  byte_view* file = response->file;
  if (!response->literal_left) {
    if (!view_has(file, 1)) return ssi_step_result::end;
    uint8_t item = view_get_u8(file);
    if (item == ssi_literal) {
      if (!literal_start(response)) return ssi_step_result::end;
    } else if (item < count && table && table[item]) {
      int result = table[item](connection, response->ssi, output);
      if (result == SSI_STOP) return ssi_step_result::stop;
      // SSI_AGAIN (0x11) has this bit set, while SSI_CONTINUE (1) does not.
      if (result & ssi_again_bit) {
        // Steps the cursor back over the code byte just read, so the next step reads the same code
        // and calls its handler again.
        view_seek(file, size_t(file->cursor - file->begin) - 1);  // the same code on the next step
        return ssi_step_result::more;
      }
      // Done: a literal block that follows joins this step's output.
      if (buffer_length(output) >= ssi_step_size || !view_has(file, 1) || *file->cursor != ssi_literal)
        return step_left(response);
      // Consumes the 0xFF here, because literal_start expects the cursor to be on the length
      // bytes.
      view_skip(file, 1);
      if (!literal_start(response)) return ssi_step_result::end;
    } else {
      return ssi_step_result::end;  // a byte that is neither a code nor a literal block
    }
  }
  // An out-of-memory copy returns stop, so the producer closes without sending a partial piece.
  if (!literal_copy(response, output)) return ssi_step_result::stop;
  return step_left(response);
}

// Walks the raw bytes with its own checks, because it runs inside a handler and must leave the
// cursor on an item start. Example: 0x05, then 0xFF 0x00 0x03 and three bytes, then 0x00 moves
// over 1 + 6 + 1 bytes and stops just past the 0x00.
int ssi_skip_block(webserver_connection*, ssi_context* context, buffer*) {
  byte_view* file = context->file;
  // Without a connection the count is 0, so any code other than 0 stops the walk.
  uint32_t count = context->connection ? context->connection->server->ssi_count : 0;
  if (!file) return SSI_CONTINUE;
  while (view_has(file, 1)) {
    uint8_t item = *file->cursor;
    if (item == ssi_literal) {
      if (!view_has(file, 3)) break;
      size_t length = size_t(file->cursor[1]) << 8 | file->cursor[2];
      // The length is checked before the marker and length bytes are consumed, hence the 3
      // subtracted from what remains.
      if (length == 0 || length > view_remaining(file) - 3) break;
      view_skip(file, 3 + length);
    } else if (item == 0) {
      view_skip(file, 1);
      break;
    } else if (item < count) {
      view_skip(file, 1);
    } else {
      break;
    }
  }
  return SSI_CONTINUE;
}

// The query copy is rewound so every handler reads it from its start; on failure *slot is left
// untouched.
bool ssi_context_create(webserver_connection* connection, const buffer* query, ssi_context** slot) {
  auto* context = tracked_new<ssi_context>(pkg::streaming, ssi_type::context);
  if (!context) return false;
  if (query) {
    context->query = buffer_copy(query);
    if (!context->query) {
      tracked_free(context);
      return false;
    }
    buffer_rewind(context->query);
  }
  context->connection = connection;
  context->references = 1;
  *slot = context;
  return true;
}

// A null context or one with references left is not freed.
void ssi_context_free(ssi_context* context) {
  if (!context || --context->references) return;
  if (context->iterator && context->iterator_release) context->iterator_release(context->iterator);
  buffer_free(context->query);
  tracked_free(context);
}

int ssi_file_request(void*, webserver_connection* connection, uint32_t method, buffer* path, buffer* query,
                     void** state) {
  webserver* server = connection->server;
  // The path's spare byte after its end turns it into a text.
  *buffer_end(path) = 0;
  const char* name = reinterpret_cast<const char*>(buffer_begin(path));
  // The archive is opened before the method is checked, so a path that is not in the archive gets
  // 404 for any method.
  byte_view* file = archive_open(name, server->root);
  if (!file) {
    webserver_send_error(connection, "404 Not Found");
    return WEBSERVER_CLOSE;
  }
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD) {
    tracked_free(file);
    webserver_send_error(connection, "400 Bad Request");
    return WEBSERVER_CLOSE;
  }
  size_t size = view_length(file);
  // The header must match in full; for an ssi file it is then skipped, leaving the cursor on the
  // first item.
  bool is_ssi = size >= ssi_header_length && memcmp(file->begin, ssi_header, ssi_header_length) == 0;
  if (is_ssi) view_skip(file, ssi_header_length);
  const char* type = ssi_mime_type(name);
  bool sent = is_ssi ? webserver_send_header(connection, "200 OK", type, -1, 0)
                     : webserver_send_header(connection, "200 OK", type, int64_t(size), ssi_plain_max_age);
  // A failed header, a HEAD request or an empty plain file end here, and the view is freed because
  // no response owns it yet.
  if (!sent || method == HTTP_METHOD_HEAD || (!is_ssi && size == 0)) {
    tracked_free(file);
    return WEBSERVER_CLOSE;
  }
  auto* response = tracked_new<ssi_response>(pkg::infra, ssi_type::response);
  if (!response) {
    tracked_free(file);
    return WEBSERVER_CLOSE;
  }
  response->file = file;
  // A plain file is treated as one literal block the size of the file, so ssi_step never reads its
  // bytes as codes.
  response->literal_left = is_ssi ? 0 : size;
  if (is_ssi) {
    if (!server->ssi_create || !server->ssi_create(connection, query, &response->ssi)) {
      // Cleared so that response_free does not call ssi_free on whatever the failed hook left in
      // the slot.
      response->ssi = nullptr;
      response_free(server, response);
      return WEBSERVER_CLOSE;
    }
    // The context shares the response's view, so a skip-block code moves the same cursor the
    // producer reads from.
    response->ssi->file = file;
  }
  *state = response;
  return WEBSERVER_CONTINUE;
}

// Each call builds a fresh output; an empty one is not sent. A step that ends with 300 bytes sends
// them and closes, while a stop closes without sending anything.
int ssi_file_produce(void*, webserver_connection* connection, void* state) {
  auto* response = static_cast<ssi_response*>(state);
  webserver* server = connection->server;
  buffer* output = buffer_create();
  if (!output) return WEBSERVER_CLOSE;
  ssi_step_result result = ssi_step(connection, response, server->ssi_table, server->ssi_count, output);
  bool sent = result != ssi_step_result::stop && (!buffer_length(output) || webserver_send(connection, output));
  buffer_free(output);
  return sent && result == ssi_step_result::more ? WEBSERVER_CONTINUE : WEBSERVER_CLOSE;
}

// State is null when the request handler returned before creating a response.
void ssi_file_release(void*, webserver_connection* connection, void* state) {
  if (state) response_free(connection->server, static_cast<ssi_response*>(state));
}
