// The recorded sync: tells the cloud service which programmes were recorded
// and which were deleted (to be recorded again or not), from the library's notes.
#include "cloud/cloud_client.h"
#include "cloud/cloud_internal.h"
#include "core/log.h"
#include "core/text.h"
#include "library/recorded_notes.h"
#include "net/webclient.h"

namespace {

void sync_timer_fired(void* argument) { cloud_sync_run(static_cast<cloud_client*>(argument)); }

// On success the sent notes are removed. On failure their sent marks are cleared, so the next body
// lists them again. With nothing left, no timer is set. Deletions left after a success go within 5
// s, and everything else within 1 to 29 minutes.
void finish_sync(cloud_client* cloud, bool success) {
  if (cloud->sync) {
    webclient_request_cancel(cloud->sync);
    cloud->sync = nullptr;
  }
  size_t left;
  if (success) {
    left = recorded_notes_remove_sent();
  } else {
    recorded_notes_clear_sent();
    left = recorded_notes_count();
  }
  log_message("Recorded", "recorded sync %s", success ? "success" : "failed");
  // left counts every remaining note, including those added while the request was in flight.
  if (left == 0) return;
  if (success && recorded_notes_any_deleted()) cloud_sync_soon(cloud);
  else cloud_sync_later(cloud);
}

// One list of the body: the ProgramIDs of the notes of `kind`, marked sent.
bool write_list(buffer* out, const char* name, recorded_kind kind) {
  if (!buffer_printf(out, ",\"%s\":[", name)) return false;
  bool any = false;
  for (const recorded_note* note = recorded_notes_first(); note; note = recorded_notes_next(note)) {
    if (note->kind != kind) continue;
    // A write failure returns mid-list with some notes already marked. The failure path of
    // finish_sync clears those marks.
    if (!buffer_printf_json(out, "\"%s\",", static_cast<const char*>(note->program_id))) return false;
    recorded_notes_mark_sent(note);
    any = true;
  }
  // The last comma becomes the closing bracket; an empty list reads "[]".
  if (any) buffer_back(out, 1);
  return buffer_printf(out, "]");
}

void sync_body(void* argument, webclient_request* request) {
  auto* cloud = static_cast<cloud_client*>(argument);
  // Auth is checked again when the body is due. If none is left, the sync fails and is replanned.
  if (!cloud_any_device_auth(cloud) || !cloud_send_body(cloud, request, cloud_sync_body)) finish_sync(cloud, false);
}

// Data is discarded, and only the completion result matters.
void sync_data(void*, webclient_request*, buffer*) {}  // the answer's body says nothing

void sync_complete(void* argument, webclient_request*, uint8_t result, uint16_t status, const char* message) {
  auto* cloud = static_cast<cloud_client*>(argument);
  // Cleared before finish_sync, so it does not cancel the request that is completing.
  cloud->sync = nullptr;  // gone once this returns
  // A 403 counts as a failure whatever result says.
  if (status == 403) {
    log_message("Recorded", "myquillvane_files authorization error (403)");
    finish_sync(cloud, false);
  } else if (result == WEBCLIENT_RESULT_SUCCESS) {
    finish_sync(cloud, true);
  } else {
    log_message("Recording", "myquillvane_files webclient error %u %s", status ? status : result, message);
    finish_sync(cloud, false);
  }
}

} // namespace

bool cloud_sync_body(buffer* out, const char* storage_id, address local, uint16_t port) {
  // The lists are written in a fixed order. Each note is marked sent as it is written, and
  // remove_sent and clear_sent later act on those marks.
  return cloud_body_start(out, storage_id, local, port) &&
         write_list(out, "RecordedFiles", recorded_kind::recorded) &&
         write_list(out, "DeletedDoRerecord", recorded_kind::deleted_rerecord) &&
         write_list(out, "DeletedDontRerecord", recorded_kind::deleted_keep) && buffer_printf(out, "}");
}

void cloud_sync_soon(cloud_client* cloud) {
  // soon marks a planned 5 s timer, so repeat calls do not push it back. cloud_sync_run clears the
  // flag.
  if (cloud->soon) return;
  cloud->soon = true;
  timer_set(&cloud->sync_timer, cloud_sync_soon_ms, sync_timer_fired, cloud);
}

void cloud_sync_later(cloud_client* cloud) {
  // A set timer is kept, whether it was planned soon or later, so this call never delays a sync
  // already planned.
  if (timer_is_set(&cloud->sync_timer)) return;
  // A 900,000 ms base with a 1,680,000 ms spread gives 15 minutes ±14, which is 1 to 29 minutes.
  timer_set_jitter(&cloud->sync_timer, cloud_sync_later_ms, cloud_sync_later_spread_ms, sync_timer_fired, cloud);
}

void cloud_sync_run(cloud_client* cloud) {
  // The plan is dropped even when a sync is in flight. That sync's finish_sync then plans again
  // from the notes left.
  timer_cancel(&cloud->sync_timer);
  cloud->soon = false;
  if (cloud->sync) return;
  url target;
  if (!cloud_any_device_auth(cloud) || !cloud_request_url(cloud, "/device/files", &target)) {
    // Missing auth or an unusable URL counts as a failure. The sent marks are cleared and, if
    // notes remain, a sync 1 to 29 minutes out is planned.
    finish_sync(cloud, false);
    return;
  }
  log_message("Recorded", "recorded sync to %s", static_cast<const char*>(target.host));
  cloud->sync = cloud_post(cloud, &target, sync_body, sync_data, sync_complete);
  if (!cloud->sync) finish_sync(cloud, false);
}
