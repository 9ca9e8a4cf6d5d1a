// Identity: the product's fixed names and version, this installation's storage
// ID, port and stream limits, filled once at start-up and read everywhere.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/guid.h"

// The product's fixed texts, also printed by the command line's version command.
constexpr const char* identity_friendly_name = "Quillvane RECORD";
constexpr const char* identity_version = "20250815";
constexpr const char* identity_copyright = "Copyright 2025 Orvellstone. All rights reserved.";

constexpr size_t identity_system_size = 128;      // system string, terminator included
constexpr size_t identity_record_path_size = 256; // active record path, terminator included

struct identity_record {
  guid storage_id; // all zeros when StorageID is missing or malformed
  bool storage_id_valid;
  const char* maker_name;
  const char* maker_url;
  const char* short_prefix;
  const char* product_family;
  const char* dms_name;
  const char* friendly_name;
  const char* version;
  const char* copyright;
  uint16_t port;                 // Port; the web server replaces 0 by the assigned port
  uint32_t record_streams_max;   // RecordStreamsMax
  uint32_t playback_streams_max; // PlaybackStreamsMax
  // "<friendly name> <version> Linux", then " <storage ID>" when it is valid.
  char system[identity_system_size];
  // Where new recordings and log files go; empty until the record path is up.
  char record_path[identity_record_path_size];
};

// The process-wide record. Written by identity_init and the setters below
// only, all on the main thread under the world lock during start-up; read-only
// afterwards from any thread.
extern identity_record identity;

// Fill the record from the fixed names and the options Port,
// RecordStreamsMax, PlaybackStreamsMax and StorageID. Once, after the
// configuration is loaded.
void identity_init();
// The port the web server actually listens on.
void identity_set_port(uint16_t port);
// The active record path (cut to 255 bytes).
void identity_set_record_path(const char* path);
// No recordings at all (the record path is unusable).
void identity_disable_recording();
