// File sender: threads (one per core) that move byte ranges of open files into client
// connections in 1 MiB pieces, with sendfile or with read and send, following files that grow.
#pragma once
#include <cstddef>
#include <cstdint>

struct buffer;
struct open_file;
struct file_send_job;

// How a transfer ended, as its done function hears it.
enum class file_send_result : uint8_t {
  cancelled = 1,   // file_send_cancel, or the owner cancelled from its more-data function
  complete = 2,    // every requested byte went out
  file_ended = 3,  // the file had no more bytes and there is no more-data function
  error = 4,       // the connection was closed or failed, or the file could not be read
};

// Most bytes handed to one sendfile call. A piece well above the loopback
// segment size leaves no runt segment after every call; the socket's send
// buffer, not the piece, bounds what one call queues.
constexpr size_t file_send_piece = 1048576;
// Most bytes read and sent per call when copying (SendfileDisable): the
// connection keeps a scratch buffer of this size.
constexpr size_t file_send_copy_piece = 131072;
// Most sender threads.
constexpr size_t file_sender_threads_max = 16;
// A job that could not go on (full socket, no data yet) is tried again at the
// latest this long after.
constexpr uint64_t file_send_retry_ms = 16;
// The byte count of file_send that means "until the file or the owner ends it".
constexpr int64_t file_send_unbounded = -1;
// The answer of a more-data function that means "do not ask again".
constexpr int64_t file_send_never = -1;

// more(argument) → milliseconds until the owner wants to be asked again, or
// file_send_never. Asked on the main thread under the world lock when the job
// has reached the current end of its file; it may call file_send_cancel.
using file_more_function = int64_t (*)(void* argument);
// done(argument, result, sent): the job has ended after `sent` bytes. On the
// main thread under the world lock; the job is freed right after the call.
using file_done_function = void (*)(void* argument, file_send_result result, uint64_t sent);

// Where a job's bytes go: a peer seen through these calls, so the sender moves
// bytes without knowing the socket layer (the TCP connection provides them as
// tcp_connection_file_sink). All but hold and release run on the sender thread.
enum class file_sink_result : uint8_t {
  ok,       // the peer may be sent to; or: `sent` bytes went out
  no_data,  // the file gave no bytes
  pending,  // earlier output still queued, or the socket is full
  failed,   // the peer is closed or failed
};
struct file_sink_calls {
  file_sink_result (*state)(void* peer);
  // Move up to `count` bytes from the file descriptor's position to the peer,
  // with sendfile or with read and send; `sent` receives how many went out.
  file_sink_result (*send)(void* peer, int file, size_t count, size_t* sent, bool use_sendfile);
  // The socket to wait on for room while the peer is full.
  int (*descriptor)(void* peer);
  // The job holds the peer from file_send until just before done runs (world lock).
  void (*hold)(void* peer);
  void (*release)(void* peer);
  // Send up to `count` bytes from memory (a response header); `more`: file
  // bytes follow at once, so the bytes may wait to share their segment.
  file_sink_result (*send_bytes)(void* peer, const uint8_t* bytes, size_t count, bool more, size_t* sent);
  // Send at once what a send_bytes with `more` left waiting.
  void (*push)(void* peer);
  // The last byte of a bounded job is queued: end the stream towards the peer.
  void (*finish)(void* peer);
};

// Create the wake-up descriptor and reset the state and statistics. Once, at
// start-up, before any other call. False when the descriptor cannot be had.
[[nodiscard]] bool file_sender_init();
// Start the sender threads: one per core, at least one. False when none
// could be started.
[[nodiscard]] bool file_sender_start();
// Start sender threads until `count` run (at most file_sender_threads_max;
// threads never end). False when not all could be started.
[[nodiscard]] bool file_sender_start_threads(size_t count);
// Sender threads running.
size_t file_sender_thread_count();
// Hand new jobs to the first `count` running threads only (0 or more than
// run: all of them). Jobs already started stay with their thread. Any thread.
void file_sender_spread(size_t count);
// Choose how chunks are sent: true (the default) with sendfile, false with read
// and send (the sink's choice of buffer). Any thread.
void file_sender_use_sendfile(bool enabled);

// Start sending `length` bytes (file_send_unbounded: no limit) of `file` from
// its current position to `peer` through `sink`, on the sender thread with
// the fewest jobs, which alone runs the job. With a `header`, its content
// (cursor to end) goes out first, in one segment with the first file bytes,
// or alone at once when the file has none yet; the storage is taken over and
// the buffer left empty. A bounded job ends the stream towards the peer
// (sink->finish) once its last byte is queued. The job holds the peer
// (sink->hold) and lets it go (sink->release) before done runs; the file stays the caller's and
// must stay open until done has run. `more` may be nullptr: the job then ends
// with file_ended at the end of the file. Returns the job, or nullptr when out
// of memory (nothing was started, done will not run). World lock held.
file_send_job* file_send(open_file* file, const file_sink_calls* sink, void* peer, int64_t length,
                         file_more_function more, file_done_function done, void* argument,
                         buffer* header = nullptr);
// Ask the job to stop: it ends with result cancelled on the sender's next
// pass, and done still runs. Valid until done has run. World lock held.
void file_send_cancel(file_send_job* job);
// How long the job's peer has taken no bytes although there were bytes for it
// (its socket stayed full): milliseconds, 0 while it takes them or while the
// job waits for the file to grow. Valid until done has run. World lock held.
// A peer that takes fewer than `bytes_per_second` over `window_ms` while there
// are bytes for it counts as stalled too, from the start of that window (0: no
// minimum, the default). World lock held.
uint64_t file_send_stalled_ms(const file_send_job* job);
void file_send_set_min_rate(file_send_job* job, uint64_t bytes_per_second, uint64_t window_ms);

// Read and reset the statistics of the sending calls of all threads: bytes
// sent, time spent inside the calls (ms) and the longest single call (ms). Any thread.
void file_sender_take_stats(uint64_t* bytes, uint64_t* ms, uint64_t* worst);
// Jobs in the sender threads' lists (ended jobs whose done has not run yet excluded).
// Any thread.
size_t file_sender_job_count();
// Jobs in the list of sender thread `index` (0 when no such thread runs). Any thread.
size_t file_sender_thread_job_count(size_t index);
