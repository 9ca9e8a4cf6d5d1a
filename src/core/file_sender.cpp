#include "core/file_sender.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/file.h"
#include "core/list.h"
#include "core/memory.h"

namespace {

constexpr uint8_t job_type = 96;
constexpr uint64_t no_time = ~uint64_t(0);
// Sockets of blocked jobs watched for room while the thread waits; jobs
// beyond these are simply retried after file_send_retry_ms.
constexpr size_t watched_max = 63;

enum class chunk_outcome { sent, no_data, would_block, socket_full, error };

} // namespace

// One transfer (tracked, package 128, type 96). The sender thread alone
// writes the counters while the job is listed; the main thread reads them
// once the job has ended. The flags and the next check are shared.
struct file_send_job {
  file_send_job* next;
  file_send_job* previous;
  open_file* file;
  const file_sink_calls* sink;         // where the bytes go
  void* peer;                          // held (sink->hold) while the job lives
  uint64_t sent;
  uint64_t remaining;                  // ~0: no limit
  std::atomic<uint64_t> next_check;    // clock_ms before which the owner is not asked; no_time: never
  std::atomic<bool> asking;            // a more-data question is on its way to the main thread
  std::atomic<bool> cancelled;
  file_more_function more;
  file_done_function done;
  void* argument;
  std::atomic<uint64_t> stalled_since; // clock_ms since the peer took nothing; 0 while it takes bytes
  file_send_result result;             // set when the sender ends the job
  bool watch;                          // sender only: the socket was full on the last try
};

namespace {

struct sender_state {
  std::mutex list_lock;                // leaf lock
  dlist<file_send_job> jobs;           // in the order they started
  size_t count = 0;
  int wake = -1;                       // eventfd: the sender event
  std::atomic<bool> use_sendfile{true};
  std::mutex stats_lock;               // leaf lock
  uint64_t bytes = 0;
  uint64_t micros = 0;
  uint64_t worst_micros = 0;
};

sender_state sender;

uint64_t micros_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

void sender_wake() {
  uint64_t one = 1;
  // a full counter is a pending wake-up already
  [[maybe_unused]] ssize_t n = write(sender.wake, &one, sizeof one);
}

void sender_drain() {
  uint64_t value;
  [[maybe_unused]] ssize_t n = read(sender.wake, &value, sizeof value);
}

void stats_add(uint64_t bytes, uint64_t micros) {
  std::lock_guard guard(sender.stats_lock);
  sender.bytes += bytes;
  sender.micros += micros;
  if (micros > sender.worst_micros) sender.worst_micros = micros;
}

// One chunk of the job: sendfile, or read and send.
chunk_outcome send_chunk(file_send_job* job, size_t chunk, size_t* sent) {
  *sent = 0;
  file_sink_result state = job->sink->state(job->peer);
  if (state == file_sink_result::failed) return chunk_outcome::error;
  // The connection's own output (the response header) goes first; its thread
  // sends it, so there is nothing to watch for here.
  if (state == file_sink_result::pending) return chunk_outcome::would_block;
  int fd = job->file->descriptor;
  bool use_sendfile = sender.use_sendfile.load(std::memory_order_relaxed);
  switch (job->sink->send(job->peer, fd, chunk, sent, use_sendfile)) {
  case file_sink_result::ok: return *sent > 0 ? chunk_outcome::sent : chunk_outcome::no_data;
  case file_sink_result::no_data: return chunk_outcome::no_data;
  case file_sink_result::pending: return chunk_outcome::socket_full;
  default: return chunk_outcome::error;
  }
}

// ---- main-thread side ---------------------------------------------------------------

void job_free(file_send_job* job) {
  job->~file_send_job();
  tracked_free(job);
}

void job_ended(void* argument) {
  auto* job = static_cast<file_send_job*>(argument);
  job->sink->release(job->peer);
  job->peer = nullptr;
  file_send_result result = job->cancelled.load() ? file_send_result::cancelled : job->result;
  job->done(job->argument, result, job->sent);
  job_free(job);
}

void more_question(void* argument) {
  auto* job = static_cast<file_send_job*>(argument);
  if (job->cancelled.load()) return;
  int64_t delay = job->more(job->argument);
  if (job->cancelled.load()) return;
  job->next_check.store(delay < 0 ? no_time : clock_ms() + uint64_t(delay));
  job->asking.store(false);
  sender_wake();
}

// ---- sender thread ---------------------------------------------------------------------

struct pass_state {
  uint64_t retry_at = no_time;   // clock_ms of the next retry
  bool again = false;            // a job made full progress: the next pass starts at once
  pollfd watched[1 + watched_max];
  size_t watched_count = 0;
};

void request_retry(pass_state* pass) {
  if (pass->retry_at == no_time) pass->retry_at = clock_ms() + file_send_retry_ms;
}

void watch_socket(pass_state* pass, file_send_job* job) {
  if (pass->watched_count < watched_max) {
    pass->watched[1 + pass->watched_count] = pollfd{job->sink->descriptor(job->peer), POLLOUT, 0};
    pass->watched_count++;
  }
}

// Unlink the job and hand it to the main thread. Returns its successor.
file_send_job* end_job(file_send_job* job, file_send_result result) {
  job->result = result;
  file_send_job* next;
  {
    std::lock_guard guard(sender.list_lock);
    next = job->next;
    dlist_unlink(&sender.jobs, job);
    sender.count--;
  }
  main_call(job_ended, job);
  return next;
}

file_send_job* successor(file_send_job* job) {
  std::lock_guard guard(sender.list_lock);
  return job->next;
}

// One turn for one job; returns the job to go on with.
file_send_job* run_job(pass_state* pass, file_send_job* job) {
  if (job->cancelled.load()) return end_job(job, file_send_result::cancelled);
  size_t chunk = job->remaining < file_send_chunk ? size_t(job->remaining) : file_send_chunk;
  size_t n = 0;
  uint64_t started = micros_now();
  chunk_outcome outcome = send_chunk(job, chunk, &n);
  if (outcome == chunk_outcome::socket_full || outcome == chunk_outcome::would_block) {
    if (job->stalled_since.load(std::memory_order_relaxed) == 0)
      job->stalled_since.store(clock_ms(), std::memory_order_relaxed);
  } else {
    job->stalled_since.store(0, std::memory_order_relaxed);
  }
  switch (outcome) {
  case chunk_outcome::sent:
    stats_add(n, micros_now() - started);
    job->sent += n;
    if (job->remaining != no_time) job->remaining -= n;
    if (job->remaining == 0) return end_job(job, file_send_result::complete);
    if (n < chunk) {
      // the socket took only part, or the file ended within the chunk
      watch_socket(pass, job);
      request_retry(pass);
    } else {
      pass->again = true;
    }
    break;
  case chunk_outcome::socket_full:
    watch_socket(pass, job);
    request_retry(pass);
    break;
  case chunk_outcome::would_block:
    request_retry(pass);
    break;
  case chunk_outcome::no_data:
    if (!job->more) return end_job(job, file_send_result::file_ended);
    if (!job->asking.load() && clock_ms() >= job->next_check.load()) {
      job->asking.store(true);
      main_call(more_question, job);
    }
    request_retry(pass);
    break;
  case chunk_outcome::error:
    return end_job(job, file_send_result::error);
  }
  return successor(job);
}

// Wait before a pass: not at all after full progress, otherwise until the
// retry time (at most file_send_retry_ms), a wake-up, or room in the socket
// of a blocked job; without limit while there is no job.
void wait_for_pass(pass_state* pass) {
  pass->watched[0] = pollfd{sender.wake, POLLIN, 0};
  int timeout;
  if (pass->again) {
    timeout = 0;
  } else {
    uint64_t now = clock_ms();
    uint64_t until = pass->retry_at == no_time ? now + file_send_retry_ms : pass->retry_at;
    timeout = until <= now ? 0 : int(until - now > file_send_retry_ms ? file_send_retry_ms : until - now);
  }
  if (timeout > 0 || pass->watched_count > 0) {
    int r;
    do r = poll(pass->watched, nfds_t(1 + pass->watched_count), timeout);
    while (r < 0 && errno == EINTR);
  }
  if (pass->watched[0].revents & POLLIN) sender_drain();
  for (;;) {
    {
      std::lock_guard guard(sender.list_lock);
      if (sender.jobs.first) break;
    }
    pollfd wake{sender.wake, POLLIN, 0};
    if (poll(&wake, 1, -1) > 0) sender_drain();
  }
  pass->retry_at = no_time;
  pass->again = false;
  pass->watched_count = 0;
}

void sender_thread(void*) {
  pass_state pass;
  for (;;) {
    wait_for_pass(&pass);
    file_send_job* job;
    {
      std::lock_guard guard(sender.list_lock);
      job = sender.jobs.first;
    }
    while (job) job = run_job(&pass, job);
  }
}

} // namespace

bool file_sender_init() {
  if (sender.wake < 0) sender.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sender.use_sendfile.store(true);
  std::lock_guard guard(sender.stats_lock);
  sender.bytes = sender.micros = sender.worst_micros = 0;
  return sender.wake >= 0;
}

bool file_sender_start() { return sender.wake >= 0 && thread_start(sender_thread, nullptr); }

void file_sender_use_sendfile(bool enabled) { sender.use_sendfile.store(enabled); }


file_send_job* file_send(open_file* file, const file_sink_calls* sink, void* peer, int64_t length,
                         file_more_function more, file_done_function done, void* argument) {
  void* block = tracked_alloc(sizeof(file_send_job), pkg::infra, job_type);
  if (!block) return nullptr;
  auto* job = new (block) file_send_job{};
  job->file = file;
  job->sink = sink;
  job->peer = peer;
  job->remaining = length < 0 ? no_time : uint64_t(length);
  job->next_check.store(0);
  job->more = more;
  job->done = done;
  job->argument = argument;
  job->result = file_send_result::error;
  sink->hold(peer);
  {
    std::lock_guard guard(sender.list_lock);
    dlist_append(&sender.jobs, job);
    sender.count++;
  }
  sender_wake();
  return job;
}

void file_send_cancel(file_send_job* job) {
  job->cancelled.store(true);
  sender_wake();
}

uint64_t file_send_stalled_ms(const file_send_job* job) {
  uint64_t since = job->stalled_since.load(std::memory_order_relaxed);
  uint64_t now = clock_ms();
  return since == 0 || now < since ? 0 : now - since;
}

void file_sender_take_stats(uint64_t* bytes, uint64_t* ms, uint64_t* worst) {
  std::lock_guard guard(sender.stats_lock);
  *bytes = sender.bytes;
  *ms = sender.micros / 1000;
  *worst = sender.worst_micros / 1000;
  sender.bytes = sender.micros = sender.worst_micros = 0;
}

size_t file_sender_job_count() {
  std::lock_guard guard(sender.list_lock);
  return sender.count;
}
