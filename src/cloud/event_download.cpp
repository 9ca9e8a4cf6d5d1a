// The event download cycle: a discovery sweep, the lineup refreshes and the
// recorded sync, then the download of what to record, then a scheduling pass.
#include <cstring>

#include "cloud/cloud_client.h"
#include "cloud/cloud_internal.h"
#include "core/clock.h"
#include "core/log.h"
#include "engine/discover_client.h"
#include "engine/scheduler.h"
#include "net/json.h"
#include "net/webclient.h"

namespace {

// A timed cycle goes through the same entry as a manual one. Its idle branch cancels this timer.
void download_timer_fired(void* argument) { cloud_event_download_start(static_cast<cloud_client*>(argument)); }

void run_after_download(cloud_client* cloud) {
  if (cloud->after_download) cloud->after_download(cloud->after_download_argument);
}

// The pass of a cycle needs the lineups that cycle asked for: a programme due
// now would otherwise find no tuner for its channel and fail for good.
void lineup_wait(void* argument) {
  auto* cloud = static_cast<cloud_client*>(argument);
  // Without a refreshing hook the lineups count as done, and after_download runs at once.
  bool refreshing = cloud->lineups.refreshing && cloud->lineups.refreshing(cloud->lineups.context);
  // The check repeats every 100 ms until refreshing stops or lineup_wait_until, set 35 s after the
  // sweep ended, has passed. Either way the chain ends in run_after_download.
  if (refreshing && clock_ms() < cloud->lineup_wait_until) {
    timer_set(&cloud->lineup_wait_timer, cloud_lineup_poll_ms, lineup_wait, cloud);
    return;
  }
  run_after_download(cloud);
}

// Ends a cycle on every path. The state returns to idle first, so the restarts below are accepted.
// The request is dropped and the event list refresh is closed with its outcome. The next cycle is
// then planned with a spread of delay/8: success gives 7,200,000 ms with a 900,000 ms spread,
// about ±7.5 minutes.
void finish(cloud_client* cloud, bool success, uint64_t delay_ms) {
  cloud->cycle = cloud_cycle::idle;
  if (cloud->download) {
    // finish can come from event_data while the request is still running, so the request is
    // cancelled here.
    webclient_request_cancel(cloud->download);
    cloud->download = nullptr;
  }
  // The reader is reset so the next download parses from a clean state.
  json_reader_reset(cloud->event_reader);
  if (cloud->events) event_list_refresh_end(&cloud->events->events, success, scheduler_now());
  log_message("Recording", "event download %s", success ? "success" : "failed");
  timer_set_jitter(&cloud->download_timer, delay_ms, static_cast<uint32_t>(delay_ms / 8), download_timer_fired,
                   cloud);
  // Any poll chain left from earlier is cancelled before a new one starts.
  timer_cancel(&cloud->lineup_wait_timer);
  lineup_wait(cloud);
  // A start asked for during the download runs now. Its idle branch cancels the timer that was
  // just set.
  if (cloud->again) {
    cloud->again = false;
    cloud_event_download_start(cloud);
  }
}

json_capture event_begin(void*, const char* path) {
  // "[{" is each object directly inside the top-level array, and only those are captured.
  return strcmp(path, "[{") == 0 ? json_capture::capture : json_capture::none;
}

void event_end(void* argument, const char* path, dict* object) {
  auto* cloud = static_cast<cloud_client*>(argument);
  // Without a scheduler the events are parsed and dropped.
  if (strcmp(path, "[{") != 0 || !cloud->events) return;
  // Times from the service go into timers and space reservations: one out
  // of bounds refuses its event, and the others of the download stay.
  event_times times = recording_event_check_times(object, scheduler_now());
  if (times != event_times::sane) {
    log_message("Recording", "event %s on %s refused: %s (start %lld, record %lld to %lld)",
                dict_get_string(object, "ProgramID", ""), dict_get_string(object, "ChannelNumber", ""),
                event_times_text(times), dict_get_int(object, "StartTime", 0),
                dict_get_int(object, "RecordStartTime", 0), dict_get_int(object, "RecordEndTime", 0));
    return;
  }
  // If create returns null, only that event is lost.
  if (recording_event* event = recording_event_create(object)) event_list_insert(&cloud->events->events, event);
}

void event_body(void* argument, webclient_request* request) {
  auto* cloud = static_cast<cloud_client*>(argument);
  // Auth is checked again when the body is due. If none is left, the cycle ends with the 30 s
  // retry.
  if (!cloud_any_device_auth(cloud)) {
    finish(cloud, false, cloud_delay_no_auth_ms);
    return;
  }
  if (!cloud_send_body(cloud, request, cloud_event_body)) finish(cloud, false, cloud_delay_failure_ms);
}

void event_data(void* argument, webclient_request*, buffer* data) {
  auto* cloud = static_cast<cloud_client*>(argument);
  if (!json_reader_feed(cloud->event_reader, data)) finish(cloud, false, cloud_delay_failure_ms);
}

void event_complete(void* argument, webclient_request*, uint8_t result, uint16_t status, const char* message) {
  auto* cloud = static_cast<cloud_client*>(argument);
  // Cleared before finish, so finish does not cancel the request that is completing.
  cloud->download = nullptr;  // gone once this returns
  // 403 is tested before result, so a refusal always waits ten minutes.
  if (status == 403) {
    log_message("Recording", "myquillvane_record authorization error (403)");
    finish(cloud, false, cloud_delay_refused_ms);
  } else if (result != WEBCLIENT_RESULT_SUCCESS) {
    // The status is logged when there is one, otherwise the result code.
    log_message("Recording", "myquillvane_record webclient error %u %s", status ? status : result, message);
    finish(cloud, false, cloud_delay_failure_ms);
  } else if (!json_reader_is_complete(cloud->event_reader)) {
    log_message("Recording", "myquillvane_record json error");
    finish(cloud, false, cloud_delay_failure_ms);
  } else {
    finish(cloud, true, cloud_delay_success_ms);
  }
}

} // namespace

void cloud_event_reader_setup(cloud_client* cloud) {
  json_reader_set_callbacks(cloud->event_reader, event_begin, event_end, cloud);
}

void cloud_event_download_start(cloud_client* cloud) {
  switch (cloud->cycle) {
  case cloud_cycle::idle:
    timer_cancel(&cloud->download_timer);
    cloud->cycle = cloud_cycle::discovering;
    // The refresh begun here is ended by finish on every path out of the cycle.
    if (cloud->events) event_list_refresh_begin(cloud->events->events);
    // With no sweep_start, or one that fails, the sweep is completed synchronously.
    if (!cloud->sweep_start || !cloud->sweep_start(cloud)) cloud_sweep_complete(cloud);
    break;
  case cloud_cycle::downloading:
    cloud->again = true;
    break;
  case cloud_cycle::discovering:
    break;
  }
}

void cloud_sweep_complete(cloud_client* cloud) {
  if (cloud->cycle != cloud_cycle::discovering) return;  // a sweep some other code started
  if (!cloud_any_device_auth(cloud)) {
    finish(cloud, false, cloud_delay_no_auth_ms);
    return;
  }
  // The 35 s deadline counts from the end of the sweep.
  cloud->lineup_wait_until = clock_ms() + cloud_lineup_wait_max_ms;
  if (cloud->lineups.refresh) {
    for (discover_device* d = discover_devices(cloud->discovery); d; d = d->next)
      if (d->device_id != 0) cloud->lineups.refresh(cloud->lineups.context, d);
  }
  // The recorded sync runs as its own request. cloud_sync_run returns at once if one is already in
  // flight.
  cloud_sync_run(cloud);

  url target;
  if (!cloud_request_url(cloud, "/device/record", &target)) {
    finish(cloud, false, cloud_delay_failure_ms);
    return;
  }
  log_message("Recording", "event download from %s", static_cast<const char*>(target.host));
  // The state changes before the post, so a start during the request only sets again.
  cloud->cycle = cloud_cycle::downloading;
  cloud->download = cloud_post(cloud, &target, event_body, event_data, event_complete);
  if (!cloud->download) finish(cloud, false, cloud_delay_failure_ms);
}
