// Recorded-files API: the series and episode lists of "/recorded_files.json", written
// in pieces by an SSI code, and the commands of "/recorded/cmd" (delete, set the resume position).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"

struct webserver;
struct webserver_connection;
struct ssi_context;
struct library_series;
struct library_entry;

// The SSI code whose handler is recorded_files_ssi.
constexpr uint32_t recorded_files_ssi_code = 49;
// A piece of the list goes out once the output holds more than this many bytes.
constexpr size_t recorded_files_piece = 4095;
// Room for a SeriesID taken from the query (at most 31 characters).
constexpr size_t recorded_files_series_id_size = 32;

// Views of the list, kept in ssi_context::view.
namespace recorded_files_view {
constexpr uint8_t undecided = 0;
constexpr uint8_t series = 1;
constexpr uint8_t episodes = 2;
}

// Register "/recorded/cmd" and install recorded_files_ssi as SSI code 49.
// False when out of memory. Start-up, world lock held.
bool recorded_files_register(webserver* server);

// The "set" command: store (resume != 0) or clear the resume position of the
// recording with this file ID, in the index and in the file's header (not for
// a recording already handed to the deleter, whose file is going away). Logs
// the command ("Playback"). False when the index has no such entry. World lock held.
bool recorded_files_set_resume(uint64_t file_id, uint32_t resume);

// SSI code 49: the items of "/recorded_files.json" (the brackets are the
// file's own). The series view without a SeriesID parameter, else the episode
// view of the first series with that SeriesID (nothing when none matches).
// Writes items from the context's position on and returns SSI_AGAIN once the
// output holds more than recorded_files_piece bytes, SSI_CONTINUE at the end,
// SSI_STOP when out of memory. World lock held.
int recorded_files_ssi(webserver_connection* connection, ssi_context* context, buffer* output);

// ---- pieces, for the SSI code and for tests (world lock held) --------------------------------

// One series item ("{\"SeriesID\":...,\"EpisodesURL\":...}") for a series
// whose newest episode is `newest`, with the request's base URL. False when
// out of memory.
bool recorded_files_write_series(buffer* out, const library_series* series, const library_entry* newest,
                                 const char* base_url);
// One episode item: its metadata without members beginning with '_', then
// Filename, PlayURL and CmdURL. False when out of memory.
bool recorded_files_write_episode(buffer* out, const library_entry* entry, const char* base_url);

// True when a request that names the origin `origin` (its Origin header; may
// be nullptr) may command the engine reached as `host` (its Host header; may
// be nullptr): requests without an Origin (players, scripts) always may;
// a browser's only when the origin is this engine's own page.
bool recorded_cmd_origin_allowed(const char* origin, const char* host);
