#include "core/file_sender.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "core/buffer.h"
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

struct sender_thread;

} // namespace

// One transfer (tracked, package 128, type 96). Its sender thread alone
// writes the counters while the job is listed; the main thread reads them
// once the job has ended. The flags and the next check are shared.
struct file_send_job {
  file_send_job* next;
  file_send_job* previous;
  sender_thread* owner;                // the one thread that runs the job
  buffer* header;                      // bytes to send before the file's, or nullptr
  bool held_back;                      // the header went out with "more": push unless file bytes follow
  open_file* file;
  const file_sink_calls* sink;         // where the bytes go
  void* peer;                          // held (sink->hold) while the job lives
  uint64_t sent;
  uint64_t remaining;                  // ~0: no limit
  std::atomic<uint64_t> next_check;    // clock_ms before which the owner is not asked; no_time: never
  std::atomic<bool> asking;            // a more-data question is on its way to the main thread
  std::atomic<bool> cancelled;
  std::atomic<bool> ended;             // out of its thread's list, its done on the way
  file_more_function more;
  file_done_function done;
  void* argument;
  std::atomic<uint64_t> stalled_since; // clock_ms since the peer took nothing; 0 while it takes bytes
  std::atomic<uint64_t> min_rate;      // bytes per second a peer must take; 0: any
  std::atomic<uint64_t> rate_window_ms;
  std::atomic<uint64_t> slow_since;    // clock_ms since the peer took less than min_rate; 0: it keeps up
  uint64_t window_start;               // sender only: clock_ms when the current window began; 0: none
  uint64_t window_sent;                // sender only: `sent` at that moment
  file_send_result result;             // set when the sender ends the job
  bool watch;                          // sender only: the socket was full on the last try
};

namespace {

// One sender thread with its own job list, event and statistics.
struct sender_thread {
  std::mutex list_lock;                // leaf lock
  dlist<file_send_job> jobs;           // in the order they started
  size_t count = 0;
  int wake = -1;                       // eventfd: this thread's event
  std::mutex stats_lock;               // leaf lock
  uint64_t bytes = 0;
  uint64_t micros = 0;
  uint64_t worst_micros = 0;
};

struct sender_state {
  sender_thread threads[file_sender_threads_max];
  std::atomic<size_t> running{0};      // threads started; their records are ready
  std::atomic<size_t> spread{0};       // new jobs go to the first `spread` (0: all)
  std::atomic<size_t> turn{0};         // where the search for the least busy starts
  std::atomic<bool> use_sendfile{true};
  std::mutex start_lock;               // leaf lock: starting threads
};

sender_state sender;

uint64_t micros_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

void sender_wake(sender_thread* thread) {
  uint64_t one = 1;
  // a full counter is a pending wake-up already
  [[maybe_unused]] ssize_t n = write(thread->wake, &one, sizeof one);
}

void sender_drain(sender_thread* thread) {
  uint64_t value;
  [[maybe_unused]] ssize_t n = read(thread->wake, &value, sizeof value);
}

void stats_add(sender_thread* thread, uint64_t bytes, uint64_t micros) {
  std::lock_guard guard(thread->stats_lock);
  thread->bytes += bytes;
  thread->micros += micros;
  if (micros > thread->worst_micros) thread->worst_micros = micros;
}

// The thread that takes a new job: the one with the fewest jobs among those
// new jobs may go to, the search starting one further each time so that
// equal loads take turns.
sender_thread* least_busy() {
  size_t running = sender.running.load();
  size_t spread = sender.spread.load();
  size_t choices = spread && spread < running ? spread : running;
  size_t start = sender.turn.fetch_add(1, std::memory_order_relaxed) % choices;
  sender_thread* best = nullptr;
  size_t best_count = 0;
  for (size_t i = 0; i < choices; i++) {
    sender_thread* thread = &sender.threads[(start + i) % choices];
    std::lock_guard guard(thread->list_lock);
    if (!best || thread->count < best_count) {
      best = thread;
      best_count = thread->count;
    }
  }
  return best;
}

// One chunk of the job: sendfile, or read and send.
chunk_outcome send_chunk(file_send_job* job, size_t chunk, bool use_sendfile, size_t* sent) {
  *sent = 0;
  file_sink_result state = job->sink->state(job->peer);
  if (state == file_sink_result::failed) return chunk_outcome::error;
  // The connection's own output (the response header) goes first; its thread
  // sends it, so there is nothing to watch for here.
  if (state == file_sink_result::pending) return chunk_outcome::would_block;
  int fd = job->file->descriptor;
  switch (job->sink->send(job->peer, fd, chunk, sent, use_sendfile)) {
  case file_sink_result::ok: return *sent > 0 ? chunk_outcome::sent : chunk_outcome::no_data;
  case file_sink_result::no_data: return chunk_outcome::no_data;
  case file_sink_result::pending: return chunk_outcome::socket_full;
  default: return chunk_outcome::error;
  }
}

// ---- main-thread side ---------------------------------------------------------------

void job_free(file_send_job* job) {
  buffer_free(job->header);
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
  sender_wake(job->owner);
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
  sender_thread* thread = job->owner;
  if (job->held_back) job->sink->push(job->peer);
  job->result = result;
  file_send_job* next;
  {
    std::lock_guard guard(thread->list_lock);
    next = job->next;
    dlist_unlink(&thread->jobs, job);
    thread->count--;
  }
  job->ended.store(true);
  main_call(job_ended, job);
  return next;
}

// Every byte of a bounded job is queued: the peer may read the end of the
// stream right after them instead of after the owner has closed.
file_send_job* complete_job(file_send_job* job) {
  job->sink->finish(job->peer);
  return end_job(job, file_send_result::complete);
}

file_send_job* successor(file_send_job* job) {
  std::lock_guard guard(job->owner->list_lock);
  return job->next;
}

enum class header_outcome { done, again, error };

// Send what is left of the job's header; `more` when file bytes follow it in
// this turn. Partly sent, the rest waits for room in the socket.
header_outcome send_header(pass_state* pass, file_send_job* job, bool more) {
  buffer* header = job->header;
  size_t n = 0;
  file_sink_result result = job->sink->state(job->peer);
  if (result == file_sink_result::ok)
    result = job->sink->send_bytes(job->peer, buffer_cursor(header), buffer_remaining(header), more, &n);
  switch (result) {
  case file_sink_result::ok:
    buffer_advance(header, n);
    if (buffer_remaining(header) == 0) {
      buffer_free(header);
      job->header = nullptr;
      job->held_back = more;
      return header_outcome::done;
    }
    watch_socket(pass, job);
    request_retry(pass);
    return header_outcome::again;
  case file_sink_result::pending:
  case file_sink_result::no_data:
    watch_socket(pass, job);
    request_retry(pass);
    return header_outcome::again;
  default: return header_outcome::error;
  }
}

// The peer's pace while there are bytes for it: a window of rate_window_ms in
// which it took less than min_rate per second marks it slow from that window's
// start, until a window in which it keeps up. Waiting for the file to grow
// (`waiting`) is not the peer's fault and starts a new window.
void track_rate(file_send_job* job, bool waiting) {
  uint64_t rate = job->min_rate.load(std::memory_order_relaxed);
  uint64_t now = clock_ms();
  if (rate == 0 || waiting || job->window_start == 0) {
    if (rate == 0 || waiting) job->slow_since.store(0, std::memory_order_relaxed);
    job->window_start = now;
    job->window_sent = job->sent;
    return;
  }
  uint64_t elapsed = now - job->window_start;
  if (elapsed < job->rate_window_ms.load(std::memory_order_relaxed)) return;
  uint64_t expected = rate * elapsed / 1000;
  if (job->sent - job->window_sent < expected) {
    if (job->slow_since.load(std::memory_order_relaxed) == 0)
      job->slow_since.store(job->window_start, std::memory_order_relaxed);
  } else {
    job->slow_since.store(0, std::memory_order_relaxed);
  }
  job->window_start = now;
  job->window_sent = job->sent;
}

// One turn for one job; returns the job to go on with.
file_send_job* run_job(pass_state* pass, file_send_job* job) {
  if (job->cancelled.load()) return end_job(job, file_send_result::cancelled);
  bool use_sendfile = sender.use_sendfile.load(std::memory_order_relaxed);
  size_t piece = use_sendfile ? file_send_piece : file_send_copy_piece;
  size_t chunk = job->remaining < piece ? size_t(job->remaining) : piece;
  if (job->header) {
    switch (send_header(pass, job, chunk > 0)) {
    case header_outcome::done: break;
    case header_outcome::again: return successor(job);
    case header_outcome::error: return end_job(job, file_send_result::error);
    }
  }
  if (job->remaining == 0) return complete_job(job);
  size_t n = 0;
  uint64_t started = micros_now();
  chunk_outcome outcome = send_chunk(job, chunk, use_sendfile, &n);
  if (outcome == chunk_outcome::socket_full || outcome == chunk_outcome::would_block) {
    if (job->stalled_since.load(std::memory_order_relaxed) == 0)
      job->stalled_since.store(clock_ms(), std::memory_order_relaxed);
  } else {
    job->stalled_since.store(0, std::memory_order_relaxed);
  }
  if (job->held_back) {
    // File bytes that follow the header carry it out with their last segment;
    // without them it must not wait.
    if (outcome != chunk_outcome::sent) job->sink->push(job->peer);
    job->held_back = false;
  }
  if (outcome != chunk_outcome::error) track_rate(job, outcome == chunk_outcome::no_data);
  switch (outcome) {
  case chunk_outcome::sent:
    stats_add(job->owner, n, micros_now() - started);
    job->sent += n;
    if (job->remaining != no_time) job->remaining -= n;
    if (job->remaining == 0) return complete_job(job);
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
void wait_for_pass(sender_thread* thread, pass_state* pass) {
  pass->watched[0] = pollfd{thread->wake, POLLIN, 0};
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
  if (pass->watched[0].revents & POLLIN) sender_drain(thread);
  for (;;) {
    {
      std::lock_guard guard(thread->list_lock);
      if (thread->jobs.first) break;
    }
    pollfd wake{thread->wake, POLLIN, 0};
    if (poll(&wake, 1, -1) > 0) sender_drain(thread);
  }
  pass->retry_at = no_time;
  pass->again = false;
  pass->watched_count = 0;
}

void sender_run(void* argument) {
  auto* thread = static_cast<sender_thread*>(argument);
  pass_state pass;
  for (;;) {
    wait_for_pass(thread, &pass);
    file_send_job* job;
    {
      std::lock_guard guard(thread->list_lock);
      job = thread->jobs.first;
    }
    while (job) job = run_job(&pass, job);
  }
}

size_t core_count() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores < 1 ? 1 : size_t(cores);
}

} // namespace

bool file_sender_init() {
  sender_thread* first = &sender.threads[0];
  if (first->wake < 0) first->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sender.use_sendfile.store(true);
  sender.spread.store(0);
  uint64_t bytes, ms, worst;
  file_sender_take_stats(&bytes, &ms, &worst);
  return first->wake >= 0;
}

bool file_sender_start() { return file_sender_start_threads(core_count()) || file_sender_thread_count() > 0; }

bool file_sender_start_threads(size_t count) {
  std::lock_guard guard(sender.start_lock);
  if (count > file_sender_threads_max) count = file_sender_threads_max;
  for (size_t i = sender.running.load(); i < count; i++) {
    sender_thread* thread = &sender.threads[i];
    if (thread->wake < 0) thread->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (thread->wake < 0 || !thread_start(sender_run, thread)) return false;
    sender.running.store(i + 1);
  }
  return true;
}

size_t file_sender_thread_count() { return sender.running.load(); }

void file_sender_spread(size_t count) { sender.spread.store(count); }

void file_sender_use_sendfile(bool enabled) { sender.use_sendfile.store(enabled); }

file_send_job* file_send(open_file* file, const file_sink_calls* sink, void* peer, int64_t length,
                         file_more_function more, file_done_function done, void* argument, buffer* header) {
  if (sender.running.load() == 0) return nullptr;
  void* block = tracked_alloc(sizeof(file_send_job), pkg::infra, job_type);
  if (!block) return nullptr;
  auto* job = new (block) file_send_job{};
  if (header && buffer_remaining(header) > 0) {
    job->header = buffer_detach(header);
    if (!job->header) {
      job_free(job);
      return nullptr;
    }
  }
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
  sender_thread* thread = least_busy();
  job->owner = thread;
  {
    std::lock_guard guard(thread->list_lock);
    dlist_append(&thread->jobs, job);
    thread->count++;
  }
  sender_wake(thread);
  return job;
}

void file_send_cancel(file_send_job* job) {
  job->cancelled.store(true);
  // A job that has ended already (its peer closed right after the last byte)
  // needs no turn of its thread.
  if (!job->ended.load()) sender_wake(job->owner);
}

uint64_t file_send_stalled_ms(const file_send_job* job) {
  uint64_t since = job->stalled_since.load(std::memory_order_relaxed);
  uint64_t slow = job->slow_since.load(std::memory_order_relaxed);
  if (slow != 0 && (since == 0 || slow < since)) since = slow;
  uint64_t now = clock_ms();
  return since == 0 || now < since ? 0 : now - since;
}

void file_send_set_min_rate(file_send_job* job, uint64_t bytes_per_second, uint64_t window_ms) {
  job->rate_window_ms.store(window_ms, std::memory_order_relaxed);
  job->min_rate.store(bytes_per_second, std::memory_order_relaxed);
}

void file_sender_take_stats(uint64_t* bytes, uint64_t* ms, uint64_t* worst) {
  uint64_t micros = 0, worst_micros = 0;
  *bytes = 0;
  for (sender_thread& thread : sender.threads) {
    std::lock_guard guard(thread.stats_lock);
    *bytes += thread.bytes;
    micros += thread.micros;
    if (thread.worst_micros > worst_micros) worst_micros = thread.worst_micros;
    thread.bytes = thread.micros = thread.worst_micros = 0;
  }
  *ms = micros / 1000;
  *worst = worst_micros / 1000;
}

size_t file_sender_job_count() {
  size_t count = 0;
  for (sender_thread& thread : sender.threads) {
    std::lock_guard guard(thread.list_lock);
    count += thread.count;
  }
  return count;
}

size_t file_sender_thread_job_count(size_t index) {
  if (index >= sender.running.load()) return 0;
  sender_thread& thread = sender.threads[index];
  std::lock_guard guard(thread.list_lock);
  return thread.count;
}
