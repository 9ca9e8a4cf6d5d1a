#include "daemon/system.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/archive.h"
#include "cloud/cloud_client.h"
#include "core/buffer.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/file.h"
#include "core/file_sender.h"
#include "core/fswatch.h"
#include "core/guid.h"
#include "core/log.h"
#include "net/log_stream.h"
#include "core/text.h"
#include "core/log_files.h"
#include "core/memory.h"
#include "core/timer.h"
#include "core/wasync.h"
#include "engine/discover_client.h"
#include "engine/discover_server.h"
#include "engine/lineup.h"
#include "engine/scheduler.h"
#include "engine/tuner_stream.h"
#include "library/file_deleter.h"
#include "library/library.h"
#include "library/record_paths.h"
#include "library/recording_file.h"
#include "live/live_channel.h"
#include "net/local_address.h"
#include "net/trust_store.h"
#include "web/live_stream.h"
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
  log_message(log_category::recording, "RecordPath[0] = '%s'", static_cast<const char*>(path));
  if (!path[0]) {
    log_event(log_category::recording, "RecordPath not specified");
    return;
  }
  while (!path_is_directory(path)) {
    if (clock_ms() >= record_path_deadline) {
      log_event(log_category::recording, "RecordPath '%s' not found or not ready", static_cast<const char*>(path));
      return;
    }
    log_event(log_category::recording, "RecordPath '%s' not found or not ready, will retry...", static_cast<const char*>(path));
    sleep_ms(record_path_retry_ms);
  }
  char type[fs_type_name_size];
  if (!fs_type_name(path, type, sizeof type)) {
    int error = errno;
    log_event(log_category::recording, "error 0x%08x (%d) determining filesystem behind RecordPath %s", error, error,
              static_cast<const char*>(path));
    return;
  }
  log_message(log_category::recording, "RecordPath %s = %s", static_cast<const char*>(path), static_cast<const char*>(type));
  system_step(change_directory(path), "change of directory to the record path");
  if (system_fs_refused(type)) {
    log_event(log_category::recording, "filesystem %s not suitable for dvr use", static_cast<const char*>(type));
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

bool system_step(bool ok, const char* what) {
  if (!ok) log_message(log_category::system, "%s failed", what);
  return ok;
}

void system_record_paths_absolute() {
  char directory[record_path_size];
  if (!getcwd(directory, sizeof directory)) return;
  for (const char* name : {"RecordPath", "RecordPathMigrate"}) {
    char before[config_line_size];
    text_format(before, before + sizeof before, "%s", config_get_string(name, ""));
    if (config_path_list_absolute(name, directory))
      log_message(log_category::recording, "%s '%s' is relative: using '%s'", name, static_cast<const char*>(before),
                  config_get_string(name, ""));
  }
}

static void local_ip_added(void*, local_address* record, uint32_t) {
  address value = local_address_address(record);
  log_event(log_category::system, "LocalIP: %V/%u (ifindex %u)", static_cast<const address*>(&value),
            local_address_prefix_length(record), local_address_interface(record));
}

static void local_ip_lost(void*, local_address* record) {
  address value = local_address_address(record);
  log_event(log_category::system, "LocalIP: lost %V (ifindex %u)", static_cast<const address*>(&value),
            local_address_interface(record));
}

// The start-up order is fixed: the log stream between the identity and the
// file-system watch; then the subsystems in this order: tuner discovery
// client sockets, the lineup web client and the tuner streams, the file
// deleter, the TLS trust files and client key, the recording scheduler, the
// cloud client (web client, event reader, discovery and lineup hooks), the
// timers of live TV, the recording header reader, the library tables, the
// discovery server on UDP port 65001, the web server and website. system_start
// starts the threads, the log stream after the file sender, and the first
// event download cycle after the record paths. status_report lists the
// recordings and live TV sessions before the playback and live streams.
void system_init() {
  system_step(archive_init(), "deciphering the built-in file archive");
  system_step(config_load_default(), "loading a configuration file");
  system_record_paths_absolute();
  identity_init();
  log_stream_init();
  system_step(fswatch_init(), "file-system watch set-up");
  system_step(wasync_init(), "disk writer set-up");
  system_step(file_sender_init(), "file sender set-up");

  if (uint32_t limit = system_raise_file_limit()) log_message(log_category::system, "file limit = %u", limit);

  record_path_check();
  if (active_record_path()[0]) system_step(log_files_start(active_record_path()), "start of the log files");
  else identity_disable_recording();

  if (config_get_uint("SendfileDisable", 1, 0)) {
    log_message(log_category::system, "SendfileDisable: sendfile disabled");
    file_sender_use_sendfile(false);
  }

  char storage_id[guid_text_length + 1];
  guid_format(&identity.storage_id, storage_id);
  log_message(log_category::system, "StorageID: %s", static_cast<const char*>(storage_id));

  // Every address already known is reported at once, so the log shows them all.
  local_addresses_set_callbacks(local_ip_added, local_ip_lost, nullptr, true);

  // The subsystems, in this order:
  // tuner discovery client sockets
  system_step(discover_client_init(discover_client_main()), "discovery client sockets");
  // web client for tuner lineup requests, and the tuner streams that walk the lineups
  system_step(lineup_list_init(lineup_list_main()), "lineup web client set-up");
  tuner_streams_init(tuner_streams_main(), lineup_list_main());
  tuner_streams_install(tuner_streams_main());
  system_step(file_deleter_init(), "file deleter set-up");
  size_t extra_roots = tls_credentials_load(config_trust_file());
  if (config_trust_file()[0])
    log_message(log_category::system, "TrustFile %s: %u certificates", config_trust_file(), static_cast<uint32_t>(extra_roots));
  // cloud service web client
  // cloud service client JSON reader and callbacks
  // recording events and the scheduler (its first pass follows the first download)
  scheduler_init(scheduler_main());
  scheduler_main()->discovery = discover_client_main();
  // MultistorageVote=first: vote as engines of the first protocol do, for tests
  // of a LAN where engines are upgraded one at a time.
  scheduler_main()->vote_first = strcmp(config_get_string("MultistorageVote", ""), "first") == 0;
  // the cloud service's web client, its event reader and the discovery hooks
  if (cloud_init(cloud_main(), discover_client_main(), scheduler_main())) {
    cloud_set_after_download(cloud_main(), [](void* s) { scheduler_after_download(static_cast<scheduler*>(s)); },
                             scheduler_main());
    static const cloud_lineup_hooks lineups = {
        [](void* l, discover_device* d) { lineup_refresh(static_cast<lineup_list*>(l), d); },
        [](void* l, uint32_t id) { lineup_remove(static_cast<lineup_list*>(l), id); },
        [](void* l) { return lineup_list_refreshing(static_cast<lineup_list*>(l)); },
        lineup_list_main(),
    };
    cloud_set_lineup_hooks(cloud_main(), &lineups);
  } else {
    log_message(log_category::system, "cloud client not started: CloudURL '%s' unusable", config_cloud_url());
  }
  // timers of live TV and of the cloud client
  live_tv_init(live_main(), cloud_main()->client ? cloud_main() : nullptr);
  live_tv_configure(live_main());
  system_step(recording_file_init(), "recording header reader set-up");
  system_step(library_init(), "library tables set-up");
  // discovery server sockets on UDP port 65001
  system_step(discover_server_start(discover_server_main()), "discovery server start");
  website_init();

  timer_init(&status_timer);
}

void system_start() {
  system_step(fswatch_start(), "file-system watch thread start");
  system_step(wasync_start(), "disk writer thread start");
  system_step(file_sender_start(), "file sender thread start");
  log_stream_start();
  system_step(file_deleter_start(), "file deleter thread start");
  record_paths_start(record_path_deadline);
  // the first event download cycle: sweep, lineups, sync, download, pass
  if (cloud_main()->client) cloud_event_download_start(cloud_main());
  status_report(nullptr);
  log_message(log_category::status, "ticks = %llu", clock_ms());
}

namespace {

// "Starting: %s" or "Recording: %s from %08X (%lluMB)" of a session; nothing
// in other states.
void report_worker(const recording_worker* w) {
  const worker_hooks* hooks = worker_hooks_get();
  if (w->state == worker_state::start) {
    log_message(log_category::status, "Starting: %s", static_cast<const char*>(w->name));
  } else if (w->state == worker_state::data) {
    uint32_t device = w->stream && hooks->stream_device_id ? hooks->stream_device_id(hooks->context, w->stream) : 0;
    log_message(log_category::status, "Recording: %s from %08X (%lluMB)", static_cast<const char*>(w->name), device,
                (recording_worker_position(w) + 500000) / 1000000);
  }
}

} // namespace

void status_report(void*) {
  log_message(log_category::status, "Resource: nbk=%u dmk=%u", static_cast<uint32_t>(buffer_bytes_total() >> 10),
              static_cast<uint32_t>(memory_total() >> 10));

  uint64_t read_bytes, read_ms, read_worst;
  file_sender_take_stats(&read_bytes, &read_ms, &read_worst);
  if (read_bytes > 999999 && read_ms != 0) {
    log_message(log_category::status, "Disk read: MB=%llu MB/s=%llu worst=%llu", (read_bytes + 500000) / 1000000,
                read_bytes / read_ms / 1000, read_worst);
  }

  wasync_stats disk;
  wasync_snapshot(&disk);
  if (disk.bytes_written > 999999 && disk.write_ms != 0) {
    log_message(log_category::status, "Disk write: MB=%llu MB/s=%llu worst=%llu queue=%lluMB/%u/%u peak=%lluMB/%u/%u",
                (disk.bytes_written + 500000) / 1000000, disk.bytes_written / disk.write_ms / 1000, disk.worst_ms,
                (disk.queued_bytes + 500000) / 1000000, disk.queued_buffers, disk.queued_items,
                (disk.peak_bytes + 500000) / 1000000, disk.peak_buffers, disk.peak_items);
  }

  for (const recording_worker* w = scheduler_main()->workers; w; w = w->next) report_worker(w);
  // the live TV sessions that have a tuner stream, after the recordings
  for (const live_channel* c = live_main()->channels; c; c = c->next)
    if (c->worker && c->worker->stream) report_worker(c->worker);
  for (const playback_stream* stream = playback_list(); stream; stream = stream->next)
    log_message(log_category::status, "Streaming: %s to %V", static_cast<const char*>(stream->name), &stream->peer);
  for (const live_stream* stream = live_list(); stream; stream = stream->next)
    log_message(log_category::status, "Streaming: %s to %V", static_cast<const char*>(stream->name), &stream->peer);

  timer_set(&status_timer, status_report_period_ms, status_report, nullptr);
}
