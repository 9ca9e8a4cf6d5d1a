#include "engine/recording_worker.h"

#include <cstring>

#include "core/clock.h"
#include "core/file.h"
#include "core/key.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/text.h"
#include "engine/multistorage.h"
#include "engine/recording_event.h"
#include "engine/scheduler.h"
#include "core/wasync.h"
#include "library/library.h"
#include "library/recording_file.h"
#include "library/recording_name.h"
#include "library/segment_index.h"

namespace {

constexpr uint8_t package_dvr = 254;
constexpr uint8_t type_worker = 7;
constexpr uint8_t type_worker_text = 9;

worker_hooks hooks{};

void replace_text(char** slot, const char* text) {
  tracked_free(*slot);
  *slot = text ? tracked_strdup(text, package_dvr, type_worker_text) : nullptr;
}

void stream_detach(recording_worker* worker) {
  tuner_stream* stream = worker->stream;
  if (!stream) return;
  worker->stream = nullptr;
  if (hooks.stream_detach) hooks.stream_detach(hooks.context, stream, worker);
}

// Copy the metadata without the engine's own '_' members.
bool copy_metadata(dict* to, const dict* from) {
  for (const dict_entry* e = from->first; e; e = e->next) {
    if (e->name[0] == '_') continue;
    bool ok = e->string ? dict_set_string(to, e->name, e->string) != nullptr : dict_set_int(to, e->name, e->integer);
    if (!ok) return false;
  }
  return true;
}

// Queue the buffer at the writer's position; a refusal fails the recording.
// False when the worker failed.
bool queue_buffer(recording_worker* worker, buffer* data) {
  if (buffer_length(data) == 0) return true;
  // the index sees the packets before the writer may take their storage over
  if (worker->index)
    segment_index_feed(worker->index, buffer_begin(data), buffer_length(data), wasync_position(worker->file, 0));
  if (wasync_write(worker->file, data)) return true;
  log_message("Recording", "write error %s", static_cast<const char*>(worker->name));
  worker->flags |= worker_flag_write_error;
  recording_worker_fail(worker, worker_reason_dvr_failure);
  return false;
}

// Move up to `n` bytes from the front of `data` into the carry and queue the
// carry once it holds a whole packet. False when the worker failed.
bool fill_carry(recording_worker* worker, buffer* data, size_t n) {
  size_t room = sizeof worker->carry - worker->carry_length;
  if (n > room) n = room;
  if (n > buffer_length(data)) n = buffer_length(data);
  memcpy(worker->carry + worker->carry_length, buffer_begin(data), n);
  worker->carry_length = static_cast<uint8_t>(worker->carry_length + n);
  buffer_set_begin(data, buffer_begin(data) + n);
  if (worker->carry_length < sizeof worker->carry) return true;
  worker->carry_length = 0;
  buffer* packet = buffer_create_size(sizeof worker->carry);
  if (!packet) return true;  // short of memory: one packet is lost, the file stays whole
  buffer_put_bytes(packet, worker->carry, sizeof worker->carry);
  bool ok = queue_buffer(worker, packet);
  buffer_free(packet);
  return ok;
}

// Write the stream bytes of `data` (begin to end) as whole packets: a packet
// begun by an earlier buffer is completed first, and a packet cut off at the
// end waits in the carry for the next buffer.
void write_packets(recording_worker* worker, buffer* data) {
  if (worker->carry_length) {
    if (!fill_carry(worker, data, sizeof worker->carry - worker->carry_length)) return;
    if (worker->carry_length) return;  // the buffer ended inside the packet
  }
  size_t tail = buffer_length(data) % sizeof worker->carry;
  memcpy(worker->carry, buffer_end(data) - tail, tail);
  worker->carry_length = static_cast<uint8_t>(tail);
  buffer_end_back(data, tail);
  queue_buffer(worker, data);
}

// What a resumed file keeps of its first run: when the recording really began,
// and where the viewer stopped. A header that does not read keeps nothing.
void keep_first_run(recording_worker* worker) {
  open_file* file = file_open_read(worker->path);
  if (!file) return;
  dict first_run{};
  if (recording_header_read(&first_run, file)) {
    int64_t began = dict_get_int(&first_run, "RecordStartTime", 0);
    if (began > 0) dict_set_int(&worker->metadata, "RecordStartTime", began);
    int64_t resume = dict_get_int(&first_run, "Resume", 0);
    if (resume > 0) dict_set_int(&worker->metadata, "Resume", resume);
  }
  dict_clear(&first_run);
  file_close(file);
}

// Open (or resume) the file and write its header. False when the worker failed.
bool open_file_for_data(recording_worker* worker, int64_t now) {
  if (scheduler_free_space() <= worker_free_space_min) {
    log_message("Recording", "%s not starting due to limited disk space", static_cast<const char*>(worker->name));
    recording_worker_fail(worker, worker_reason_dvr_full);
    return false;
  }
  char path[recording_path_size];
  if (!recording_file_path(path, path + sizeof path, &worker->metadata, worker->name, worker->type->extension,
                           true)) {
    log_message("Recording", "failed to create dir for %s", static_cast<const char*>(worker->name));
    recording_worker_fail(worker, worker_reason_dvr_failure);
    return false;
  }
  worker->file_id = key_of_text(path);
  replace_text(&worker->path, path);
  worker->file = wasync_create(path);
  if (!worker->file) {
    if (errno == file_error_not_regular)
      log_message("Recording", "refusing %s: not a regular file", static_cast<const char*>(path));
    log_message("Recording", "failed to create file %s", static_cast<const char*>(path));
    recording_worker_fail(worker, worker_reason_dvr_failure);
    return false;
  }
  if (!wasync_seek_end(worker->file)) {
    log_message("Recording", "failed to seek file %s", static_cast<const char*>(path));
    recording_worker_fail(worker, worker_reason_dvr_failure);
    return false;
  }
  if (wasync_position(worker->file, 0) < worker->type->header_size) {
    // A new file, or one cut short before its header was whole: begin afresh.
    dict_set_int(&worker->metadata, "RecordStartTime", now);
    if (now - worker->record_start_time > worker_late_early_seconds) {
      log_message("Recording", "late start of %s", static_cast<const char*>(worker->name));
      worker->flags |= worker_flag_late_start;
    }
    if (!recording_header_write(&worker->metadata, worker->file, nullptr)) {
      log_message("Recording", "failed to write metadata for %s", static_cast<const char*>(worker->name));
      recording_worker_fail(worker, worker_reason_dvr_failure);
      return false;
    }
    // A resumed file holds packets this run never saw: it is scanned when asked for.
    worker->index = segment_table_begin_writing(segment_table_main(), worker->file_id, now);
  } else {
    log_message("Recording", "recording resumed %s", static_cast<const char*>(worker->name));
    worker->flags |= worker_flag_resumed;
    segment_table_forget(segment_table_main(), worker->file_id);
    keep_first_run(worker);
  }
  return true;
}

// Begin writing: the bytes before the next packet boundary are dropped, the
// file is opened when needed, and a broken last packet is overwritten.
// False when nothing is to be written now.
bool begin_data(recording_worker* worker, const recording_type* type, uint64_t offset, buffer* data) {
  uint64_t unit = type->write_unit;
  static_assert(sizeof worker->carry == recording_packet_size, "the carry holds one packet");
  if (offset % unit != 0) {
    uint64_t drop = unit - offset % unit;
    if (buffer_length(data) <= drop) {
      buffer_set_begin(data, buffer_end(data));
      return false;
    }
    buffer_set_begin(data, buffer_begin(data) + drop);
  }
  worker->type = type;
  if (!worker->file && !open_file_for_data(worker, scheduler_now())) return false;

  uint64_t position = wasync_position(worker->file, 0);
  if (position % unit != 0 && !wasync_back(worker->file, position % unit)) {
    log_message("Recording", "file error %s", static_cast<const char*>(worker->name));
    recording_worker_fail(worker, worker_reason_dvr_failure);
    return false;
  }
  log_message("Recording", "recording started %s", static_cast<const char*>(worker->name));
  worker->state = worker_state::data;
  return true;
}

// Complete the packet in progress before a transition. False when the whole
// buffer went to it (or the worker failed) and the transition waits.
bool complete_packet(recording_worker* worker, uint64_t* offset, buffer* data) {
  if (worker->carry_length == 0) return true;
  size_t need = sizeof worker->carry - worker->carry_length;
  if (need >= buffer_length(data)) {
    write_packets(worker, data);
    return false;
  }
  if (!fill_carry(worker, data, need)) return false;
  *offset += need;
  return true;
}

// The writer's index is handed back: covering the file's `length` bytes, or forgotten with it.
void end_index(recording_worker* worker, bool complete, uint64_t length) {
  if (!worker->index) return;
  segment_index_end_writing(segment_table_main(), worker->index, length, complete);
  worker->index = nullptr;
}

} // namespace

void worker_hooks_set(const worker_hooks* installed) { hooks = installed ? *installed : worker_hooks{}; }
const worker_hooks* worker_hooks_get() { return &hooks; }

recording_worker* recording_worker_create(const recording_event* event) {
  auto* worker = tracked_new<recording_worker>(package_dvr, type_worker);
  if (!worker) return nullptr;
  if (!recording_worker_fill(worker, event)) {
    recording_worker_free(worker);
    return nullptr;
  }
  return worker;
}

bool recording_worker_fill(recording_worker* worker, const recording_event* event) {
  replace_text(&worker->name, nullptr);
  dict_clear(&worker->metadata);
  if (!copy_metadata(&worker->metadata, &event->metadata)) return false;
  worker->programme_key = event->programme_key;
  worker->channel_key = event->channel_key;
  worker->start_time = event->start_time;
  worker->record_start_time = event->record_start_time;
  worker->record_end_time = event->record_end_time;
  replace_text(&worker->name, event->name);
  return worker->name != nullptr;
}

bool recording_worker_reinit(recording_worker* worker, const recording_event* event) {
  worker->state = worker_state::start;
  worker->type = nullptr;
  worker->flags = 0;
  worker->file_id = 0;
  return recording_worker_fill(worker, event);
}

void recording_worker_data(recording_worker* worker, const recording_type* type, uint64_t offset, buffer* data) {
  // Bytes from the cursor on are the stream's; what lies before it was consumed.
  buffer_set_begin(data, buffer_cursor(data));

  if (worker->transition) {
    if (worker->state == worker_state::data && !complete_packet(worker, &offset, data)) return;
    worker_transition_function callback = worker->transition;
    void* argument = worker->transition_argument;
    uint64_t position = worker->file ? wasync_position(worker->file, 0) : 0;
    recording_worker_finish_file(worker);
    worker->state = worker_state::transition;
    worker->transition = nullptr;
    worker->transition_argument = nullptr;
    callback(argument, worker, position);
    if (worker->state == worker_state::failed) return;
    if (worker->state != worker_state::start) {
      recording_worker_fail(worker, worker_reason_dvr_failure);
      return;
    }
  }

  if (worker->state == worker_state::start) {
    if (!begin_data(worker, type, offset, data)) return;
  } else if (worker->state != worker_state::data) {
    recording_worker_fail(worker, worker_reason_dvr_failure);
    return;
  }
  write_packets(worker, data);
}

void recording_worker_restart(recording_worker* worker) {
  if (worker->state != worker_state::data) return;
  // The new connection starts at a packet boundary: the broken packet of the
  // old one is dropped.
  worker->state = worker_state::start;
  worker->carry_length = 0;
  if (worker->index) segment_index_restart(worker->index);
}

void recording_worker_add_flags(recording_worker* worker, uint32_t bits) { worker->flags |= bits; }

void recording_worker_set_transition(recording_worker* worker, worker_transition_function function,
                                     void* argument) {
  worker->transition = function;
  worker->transition_argument = argument;
}

void recording_worker_fail(recording_worker* worker, const char* reason) {
  worker->state = worker_state::failed;
  replace_text(&worker->reason, reason);
  // Otherwise only a live viewer would ever learn why a recording failed.
  if (reason) log_event("Recording", "%s failed: %s", static_cast<const char*>(worker->name), reason);
  stream_detach(worker);
}

void recording_worker_abandon(recording_worker* worker) {
  worker->state = worker_state::failed;
  end_index(worker, false, 0);
  stream_detach(worker);
  wasync_close(worker->file);
  worker->file = nullptr;
  worker->file_id = 0;
}

void recording_worker_finish_file(recording_worker* worker) {
  if (!worker->file) return;
  worker->carry_length = 0;  // a packet that never ended is not part of the recording
  uint64_t length = wasync_position(worker->file, 0);
  int64_t now = scheduler_now();
  dict_set_int(&worker->metadata, "RecordEndTime", now);
  if (now - worker->record_end_time < -worker_late_early_seconds) {
    log_message("Recording", "early end of %s", static_cast<const char*>(worker->name));
    worker->flags |= worker_flag_early_end;
  }
  if (worker->flags) {
    char text[80];
    // a copy begun while an engine did not answer is whole, but may not be the only one
    const char* what = worker->flags == worker_flag_unconfirmed ? "Recorded while another engine could not be asked"
                                                                : "Partial recording";
    text_format(text, text + sizeof text, "0x%04x: %s", worker->flags, what);
    dict_set_string(&worker->metadata, "RecordError", text);
    dict_delete(&worker->metadata, "RecordSuccess");
  } else {
    dict_set_int(&worker->metadata, "RecordSuccess", 1);
    dict_delete(&worker->metadata, "RecordError");
  }

  // A writer that failed refuses everything, the header too: the outcome then
  // goes through a writer of its own, so the file still tells what happened.
  bool written = wasync_failed(worker->file)
                     ? worker->path && recording_metadata_rewrite(worker->path, &worker->metadata, nullptr)
                     : recording_header_write(&worker->metadata, worker->file, nullptr);
  if (!written) log_message("Recording", "failed to write metadata for %s", static_cast<const char*>(worker->name));
  end_index(worker, true, length);
  wasync_close(worker->file);
  worker->file = nullptr;

  // The index read the header when the file appeared; rewriting a file does not
  // rescan its folder, so the index learns the outcome here.
  if (library_entry* entry = library_find(worker->file_id)) {
    dict_set_int(&entry->metadata, "RecordEndTime", now);
    if (const char* error = dict_get_string(&worker->metadata, "RecordError", nullptr)) {
      dict_set_string(&entry->metadata, "RecordError", error);
      dict_delete(&entry->metadata, "RecordSuccess");
      entry->success = false;
    } else {
      dict_set_int(&entry->metadata, "RecordSuccess", 1);
      dict_delete(&entry->metadata, "RecordError");
      entry->success = true;
    }
  }
}

void recording_worker_stop(recording_worker* worker) {
  log_message("Recording", "stop %s (result = 0x%04x)", static_cast<const char*>(worker->name), worker->flags);
  recording_worker_finish_file(worker);
  recording_worker_free(worker);
}

void recording_worker_free(recording_worker* worker) {
  if (!worker) return;
  multistorage_withdraw(worker);
  end_index(worker, false, 0);
  stream_detach(worker);
  wasync_close(worker->file);
  replace_text(&worker->reason, nullptr);
  replace_text(&worker->name, nullptr);
  replace_text(&worker->path, nullptr);
  dict_clear(&worker->metadata);
  tracked_free(worker);
}

const char* worker_state_name(worker_state state) {
  static constexpr const char* names[] = {"checking-other-storage", "start", "data", "transition",
                                          "failed", "other-storage-existing", "other-storage-data"};
  auto index = static_cast<uint8_t>(state);
  return index < sizeof names / sizeof names[0] ? names[index] : "unknown";
}

uint64_t recording_worker_position(const recording_worker* worker) {
  return worker->file ? wasync_position(worker->file, 0) : 0;
}

uint64_t recording_worker_recorded_size(const recording_worker* worker) {
  uint64_t position = recording_worker_position(worker);
  return position - position % recording_packet_size;
}

uint64_t recording_worker_bytes_to_write(const recording_worker* worker, int64_t now) {
  switch (worker->state) {
  case worker_state::checking_other_storage:
  case worker_state::start:
  case worker_state::data:
  case worker_state::transition:
    break;
  default:
    return 0;
  }
  return recording_reserve_bytes(worker->record_end_time, now);
}
