#include "core/system.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "core/archive.h"
#include "core/buffer.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/file.h"
#include "core/file_sender.h"
#include "core/fs_watch.h"
#include "core/guid.h"
#include "core/log.h"
#include "core/log_stream.h"
#include "core/logfile.h"
#include "core/memory.h"
#include "core/timer.h"
#include "engine/wasync.h"
#include "library/file_deleter.h"
#include "library/index.h"
#include "library/record_paths.h"
#include "library/recording_file.h"
#include "net/local_address.h"
#include "net/trust_store.h"
#include "web/play.h"
#include "web/website.h"

uint64_t record_path_deadline = 0;

namespace {

timer status_timer;

// File systems that cannot hold recordings: no large files, no reliable
// locking or renames, or names the library cannot keep.
constexpr const char* refused_file_systems[] = {"cifs", "fat16", "fat32", "msdos", "sdcardfs:vfat", "smb2"};

uint32_t clamp32(rlim_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// Wait for the first record path, check its file system, and make it the
// active record path when it passes.
void record_path_check() {
  record_path_deadline = clock_ms() + record_path_wait_ms;
  char path[record_path_size];
  config_get_record_path(0, path, sizeof path);
  log_message("Recording", "RecordPath[0] = '%s'", static_cast<const char*>(path));
  if (!path[0]) {
    log_event("Recording", "RecordPath not specified");
    return;
  }
  while (!path_is_directory(path)) {
    if (clock_ms() >= record_path_deadline) {
      log_event("Recording", "RecordPath '%s' not found or not ready", static_cast<const char*>(path));
      return;
    }
    log_event("Recording", "RecordPath '%s' not found or not ready, will retry...", static_cast<const char*>(path));
    sleep_ms(record_path_retry_ms);
  }
  char type[fs_type_name_size];
  if (!fs_type_name(path, type, sizeof type)) {
    int error = errno;
    log_event("Recording", "error 0x%08x (%d) determining filesystem behind RecordPath %s", error, error,
              static_cast<const char*>(path));
    return;
  }
  log_message("Recording", "RecordPath %s = %s", static_cast<const char*>(path), static_cast<const char*>(type));
  change_directory(path);
  if (system_fs_refused(type)) {
    log_event("Recording", "filesystem %s not suitable for dvr use", static_cast<const char*>(type));
    return;
  }
  identity_set_record_path(path);
}

} // namespace

uint32_t system_raise_file_limit() {
  struct rlimit old_limit;
  if (getrlimit(RLIMIT_NOFILE, &old_limit) != 0 || old_limit.rlim_cur == 0) return 0;
  if (old_limit.rlim_cur < file_limit_wanted) {
    struct rlimit wanted;
    wanted.rlim_cur = file_limit_wanted;
    wanted.rlim_max = old_limit.rlim_max > file_limit_wanted ? old_limit.rlim_max : file_limit_wanted;
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0 && errno == EPERM && old_limit.rlim_cur < old_limit.rlim_max) {
      // Not allowed above the hard limit: take what the hard limit gives.
      wanted.rlim_cur = wanted.rlim_max = old_limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &wanted);
    }
  }
  struct rlimit now;
  if (getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  return clamp32(now.rlim_cur);
}

bool system_fs_refused(const char* type_name) {
  for (const char* refused : refused_file_systems)
    if (strcmp(type_name, refused) == 0) return true;
  return false;
}

static void local_ip_added(void*, local_address* record, uint32_t) {
  address value = local_address_address(record);
  log_event("System", "LocalIP: %V/%u (ifindex %u)", static_cast<const address*>(&value),
            local_address_prefix_length(record), local_address_interface(record));
}

static void local_ip_lost(void*, local_address* record) {
  address value = local_address_address(record);
  log_event("System", "LocalIP: lost %V (ifindex %u)", static_cast<const address*>(&value),
            local_address_interface(record));
}

void system_init() {
  archive_init();
  config_load_default();
  identity_init();
  log_stream_init();
  fswatch_init();
  wasync_init();
  file_sender_init();

  if (uint32_t limit = system_raise_file_limit()) log_message("System", "file limit = %u", limit);

  record_path_check();
  if (active_record_path()[0]) log_files_start(active_record_path());
  else identity_disable_recording();

  if (config_get_uint("SendfileDisable", 1, 0)) {
    log_message("System", "SendfileDisable: sendfile disabled");
    file_sender_use_sendfile(false);
  }

  char storage_id[guid_text_length + 1];
  guid_format(&identity.storage_id, storage_id);
  log_message("System", "StorageID: %s", static_cast<const char*>(storage_id));

  // Every address already known is reported at once, so the log shows them all.
  local_addresses_set_callbacks(local_ip_added, local_ip_lost, nullptr, true);

  // The subsystems, in this order:
  // tuner discovery client sockets
  // web client for tuner lineup requests
  file_deleter_init();
  size_t extra_roots = tls_credentials_load(config_trust_file());
  if (config_trust_file()[0])
    log_message("System", "TrustFile %s: %u certificates", config_trust_file(), static_cast<uint32_t>(extra_roots));
  // cloud service web client
  // cloud service client JSON reader and callbacks
  // recording events
  // recording engine scheduler
  // timers of live TV and of the cloud client
  recording_file_init();
  library_init();
  // discovery server sockets on UDP port 65001
  website_init();

  timer_init(&status_timer);
}

void system_start() {
  fswatch_start();
  wasync_start();
  file_sender_start();
  log_stream_start();
  file_deleter_start();
  record_paths_start(record_path_deadline);
  // the cloud client's first requests start here
  status_report(nullptr);
  log_message("Status", "ticks = %llu", clock_ms());
}

void status_report(void*) {
  log_message("Status", "Resource: nbk=%u dmk=%u", static_cast<uint32_t>(buffer_bytes_total() >> 10),
              static_cast<uint32_t>(memory_total() >> 10));

  uint64_t read_bytes, read_ms, read_worst;
  file_sender_take_stats(&read_bytes, &read_ms, &read_worst);
  if (read_bytes > 999999 && read_ms != 0) {
    log_message("Status", "Disk read: MB=%llu MB/s=%llu worst=%llu", (read_bytes + 500000) / 1000000,
                read_bytes / read_ms / 1000, read_worst);
  }

  wasync_stats disk;
  wasync_snapshot(&disk);
  if (disk.bytes_written > 999999 && disk.write_ms != 0) {
    log_message("Status", "Disk write: MB=%llu MB/s=%llu worst=%llu queue=%lluMB/%u/%u peak=%lluMB/%u/%u",
                (disk.bytes_written + 500000) / 1000000, disk.bytes_written / disk.write_ms / 1000, disk.worst_ms,
                (disk.queued_bytes + 500000) / 1000000, disk.queued_buffers, disk.queued_items,
                (disk.peak_bytes + 500000) / 1000000, disk.peak_buffers, disk.peak_items);
  }

  // the recording and live TV sessions ("Starting: ...", "Recording: ...") are reported here
  for (const playback_stream* stream = playback_list(); stream; stream = stream->next)
    log_message("Status", "Streaming: %s to %V", static_cast<const char*>(stream->name), &stream->peer);
  // the live streams ("Streaming: ... to ...") are reported here

  timer_set(&status_timer, status_report_period_ms, status_report, nullptr);
}
