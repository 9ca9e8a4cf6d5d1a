/*
 * Implements auto-reset events, bounded first-in-first-out callback queues, a thread registry with
 * the world lock, the main loop and a worker pool. A producer reserves an entry, which takes the
 * queue's writer lock. It then pushes the packed arguments and commits, which links the entry and
 * sets the queue's event. A consumer waits on that event and pops, which takes the reader lock;
 * the entry's function then pulls its arguments and releases. Worker entries run their work
 * without the world lock and post the continuation through main_call, so main_loop_turn runs it
 * under the world lock.
 */
#include "core/dispatcher.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/clock.h"
#include "core/memory.h"

// Tracked block types of the dispatcher (package 128).
namespace {
// Type codes passed with pkg::infra to the tracked allocator, one for each kind of block allocated
// here.
constexpr uint8_t type_thread = 11;
constexpr uint8_t type_event = 12;
constexpr uint8_t type_queue = 17;
constexpr uint8_t type_entry = 18;

// Limits checked in callback_queue_reserve. A full main queue makes main_call retry, while a full
// worker queue makes worker_run return false.
constexpr uint32_t main_queue_capacity = 1024;
constexpr uint32_t worker_queue_capacity = 32;
constexpr int worker_threads = 2;

// The longest single bounded wait, about 49 days.
constexpr uint64_t max_wait_ms = 4294967294;
} // namespace

// ---- Events ---------------------------------------------------------------

struct event {
  // Auto-reset flag guarded by lock: event_set sets it and every wait clears it.
  bool signalled;
  std::mutex lock;
  std::condition_variable wake;
};

event* event_create() {
  void* block = tracked_alloc(sizeof(event), pkg::infra, type_event);
  // Value-initialisation starts the flag as false.
  return block ? new (block) event{} : nullptr;
}

void event_set(event* e) {
  // The flag is set and notified under the lock, so a waiter between its check and its sleep
  // cannot miss it. If no waiter is asleep, the flag stays set for the next wait.
  std::lock_guard guard(e->lock);
  e->signalled = true;
  e->wake.notify_one();
}

namespace {

// The one wait shared by the three event_wait forms; `limit_ms` < 0 waits without bound.
bool event_wait_for(event* e, int64_t limit_ms) {
  sched_yield();
  std::unique_lock guard(e->lock);
  // A limit of zero only polls. Otherwise there is a single sleep, and a spurious wake or a
  // timeout returns with whatever the flag holds.
  if (!e->signalled && limit_ms != 0) {
    if (limit_ms < 0) e->wake.wait(guard);
    else e->wake.wait_for(guard, std::chrono::milliseconds(limit_ms));
  }
  // The flag is read and cleared under one lock, so the wait consumes the signal, including a set
  // that came before the wait began.
  bool signalled = e->signalled;
  e->signalled = false;
  return signalled;
}

} // namespace

bool event_wait(event* e) { return event_wait_for(e, -1); }

bool event_wait_timeout(event* e, uint32_t milliseconds) {
  // The sentinel maps to the unbounded wait. Any other value is a bounded wait, so 0 only polls.
  return event_wait_for(e, milliseconds == event_wait_forever_ms ? -1 : int64_t(milliseconds)); // at most max_wait_ms
}

bool event_wait_until(event* e, uint64_t deadline) {
  if (deadline == event_deadline_never) return event_wait_for(e, -1);
  uint64_t now = clock_ms();
  // Capped like event_wait_timeout, so the bound cannot overflow the clock;
  // callers loop on their own state anyway.
  uint64_t remaining = deadline > now ? deadline - now : 0;
  // Example: deadline 5000 at now 4200 waits at most 800 ms. A deadline at or before now gives 0,
  // which polls and clears the flag.
  return event_wait_for(e, int64_t(remaining < max_wait_ms ? remaining : max_wait_ms));
}

// ---- Callback queues ------------------------------------------------------

namespace {

// Header of an entry, allocated in one raw tracked block together with its argument bytes. next
// and previous link it into the list only while it is queued.
struct callback_entry {
  callback_entry* next;
  callback_entry* previous;
  callback_function function;
  size_t argument_size;
  // the argument bytes follow the header
};
// Keeps the argument bytes that follow the header on an 8-byte boundary from the block's start.
static_assert(sizeof(callback_entry) % 8 == 0);

unsigned char* entry_arguments(callback_entry* entry) { return reinterpret_cast<unsigned char*>(entry + 1); }

[[noreturn]] void queue_misuse(const char* what) {
  // Reading or writing past an entry's reserved bytes would corrupt the heap;
  // stop here instead, where the fault is still visible.
  fprintf(stderr, "callback queue: %s\n", what);
  abort();
}

} // namespace

// list_lock guards the list and the count. writer_lock lets one producer write a reserved entry at
// a time, and reader_lock lets one consumer read a popped entry at a time. Each set of cursors is
// valid only while its lock is held.
struct callback_queue {
  callback_entry* first;
  callback_entry* last;
  std::mutex list_lock; // guards first, last and count
  event* signal;
  uint32_t capacity;
  // Counts entries from reserve to release, so capacity bounds entries being written, queued or
  // running.
  uint32_t count;

  std::mutex writer_lock; // held by a producer from reserve to commit
  callback_entry* writing;
  unsigned char* write_cursor;
  unsigned char* write_end;

  std::mutex reader_lock; // held by a consumer from pop to release
  callback_entry* reading;
  unsigned char* read_cursor;
  unsigned char* read_end;
};

callback_queue* callback_queue_create(uint32_t capacity, event* signal) {
  void* block = tracked_alloc(sizeof(callback_queue), pkg::infra, type_queue);
  if (!block) return nullptr;
  auto* queue = new (block) callback_queue{};
  queue->signal = signal;
  queue->capacity = capacity;
  return queue;
}

// Allocates before checking fullness, so a full queue costs one allocation and one free. The count
// goes up under list_lock, so concurrent producers cannot pass capacity.
bool callback_queue_reserve(callback_queue* queue, callback_function function, size_t argument_size) {
  auto* entry = static_cast<callback_entry*>(
      tracked_alloc_raw(sizeof(callback_entry) + argument_size, pkg::infra, type_entry));
  if (!entry) return false;
  bool full;
  {
    std::lock_guard guard(queue->list_lock);
    full = queue->count >= queue->capacity;
    if (!full) queue->count++;
  }
  if (full) {
    tracked_free(entry);
    return false;
  }
  entry->next = entry->previous = nullptr;
  entry->function = function;
  entry->argument_size = argument_size;
  // Released in callback_queue_commit: a producer holds the writer lock across calls.
  queue->writer_lock.lock();
  queue->writing = entry;
  queue->write_cursor = entry_arguments(entry);
  queue->write_end = queue->write_cursor + argument_size;
  return true;
}

void callback_queue_reserve_wait(callback_queue* queue, callback_function function, size_t argument_size) {
  while (!callback_queue_reserve(queue, function, argument_size)) sched_yield();
}

namespace {

void push_bytes(callback_queue* queue, const void* bytes, size_t size) {
  // Example: a 16-byte reservation takes two 8-byte pushes, and a third push aborts.
  if (!queue->writing || size_t(queue->write_end - queue->write_cursor) < size)
    queue_misuse("push beyond the reserved arguments");
  memcpy(queue->write_cursor, bytes, size);
  queue->write_cursor += size;
}

void pull_bytes(callback_queue* queue, void* bytes, size_t size) {
  // Checked against the size stored in the entry at reserve time.
  if (!queue->reading || size_t(queue->read_end - queue->read_cursor) < size)
    queue_misuse("pull beyond the pushed arguments");
  memcpy(bytes, queue->read_cursor, size);
  queue->read_cursor += size;
}

} // namespace

void callback_queue_push_u8(callback_queue* queue, uint8_t value) { push_bytes(queue, &value, 1); }

void callback_queue_push_u64(callback_queue* queue, uint64_t value) { push_bytes(queue, &value, 8); }

void callback_queue_push_ptr(callback_queue* queue, const void* value) {
  // Pointers travel as 8-byte copies, so the build requires 64-bit pointers.
  static_assert(sizeof(value) == 8);
  push_bytes(queue, &value, 8);
}

void callback_queue_commit(callback_queue* queue) {
  callback_entry* entry = queue->writing;
  queue->writing = nullptr;
  queue->write_cursor = queue->write_end = nullptr;
  // The writer lock is released before linking, so another producer may link its entry ahead of
  // this one.
  queue->writer_lock.unlock();
  {
    std::lock_guard guard(queue->list_lock);
    entry->previous = queue->last;
    entry->next = nullptr;
    if (queue->last) queue->last->next = entry;
    else queue->first = entry;
    queue->last = entry;
  }
  // Set after linking, so a consumer woken by it finds the entry.
  event_set(queue->signal);
}

// Unlinks the head but leaves count alone: the slot stays taken until release.
callback_function callback_queue_pop(callback_queue* queue) {
  callback_entry* entry;
  {
    std::lock_guard guard(queue->list_lock);
    entry = queue->first;
    if (!entry) return nullptr;
    queue->first = entry->next;
    if (queue->first) queue->first->previous = nullptr;
    else queue->last = nullptr;
  }
  entry->next = entry->previous = nullptr;
  // Released in callback_queue_release by the entry's function.
  queue->reader_lock.lock();
  queue->reading = entry;
  queue->read_cursor = entry_arguments(entry);
  queue->read_end = queue->read_cursor + entry->argument_size;
  return entry->function;
}

uint8_t callback_queue_pull_u8(callback_queue* queue) {
  uint8_t value;
  pull_bytes(queue, &value, 1);
  return value;
}

uint64_t callback_queue_pull_u64(callback_queue* queue) {
  uint64_t value;
  pull_bytes(queue, &value, 8);
  return value;
}

void* callback_queue_pull_ptr(callback_queue* queue) {
  void* value;
  pull_bytes(queue, &value, 8);
  return value;
}

void callback_queue_release(callback_queue* queue) {
  callback_entry* entry = queue->reading;
  if (!entry) queue_misuse("release without a popped entry");
  queue->reading = nullptr;
  queue->read_cursor = queue->read_end = nullptr;
  queue->reader_lock.unlock();
  // The entry is freed before the count drops, so the slot reopens only after its memory is gone.
  tracked_free(entry);
  bool more;
  {
    std::lock_guard guard(queue->list_lock);
    queue->count--;
    more = queue->count > 0;
  }
  // Needed because each wait consumes the signal. Example: two commits set the flag twice but one
  // wait clears it. After the first release, count is 1 and the flag is set again.
  if (more) event_set(queue->signal);
}

uint32_t callback_queue_count(callback_queue* queue) {
  std::lock_guard guard(queue->list_lock);
  return queue->count;
}

// ---- Threads and the world lock ------------------------------------------

namespace {

// Written only by the owning thread and read only by it in world_lock_held, so relaxed ordering
// suffices.
enum class world_state : uint8_t { free = 0, waiting = 1, holding = 2 };

struct thread_record {
  thread_record* next; // all threads, newest first
  pthread_t handle;
  thread_entry entry;
  void* argument;
  std::atomic<world_state> state;
};

// A plain, non-recursive mutex; world_run is the only path that tolerates a caller already holding
// it.
std::mutex world_lock;

// The registry of threads is a leaf lock; the world lock is never taken under it.
std::mutex registry_lock;
thread_record* thread_list = nullptr;
thread_record main_thread_record{};

// The calling thread's record. Threads not started by thread_start (the main
// thread before threads_init, foreign library threads) get an unlisted record
// of their own so the world lock still knows who holds it.
thread_local thread_record* current_thread = nullptr;
thread_local thread_record unlisted_record{};

// A thread started by thread_start, or the main thread after threads_init, already has
// current_thread set; any other thread gets its thread-local record here.
thread_record* self() {
  if (!current_thread) current_thread = &unlisted_record;
  return current_thread;
}

void registry_add(thread_record* record) {
  std::lock_guard guard(registry_lock);
  record->next = thread_list;
  thread_list = record;
}

void registry_remove(thread_record* record) {
  std::lock_guard guard(registry_lock);
  // The pointer-to-link walk unlinks the head without a special case. A record that is not found
  // is left alone.
  for (thread_record** link = &thread_list; *link; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      return;
    }
  }
}

void* thread_main(void* argument) {
  auto* record = static_cast<thread_record*>(argument);
  // Set before the entry runs, so world-lock calls inside it use the listed record.
  current_thread = record;
  record->handle = pthread_self();
  record->entry(record->argument);
  // Service threads never get here; a thread that does end leaves no trace.
  registry_remove(record);
  current_thread = nullptr;
  // Pairs with the placement new in thread_start before the block is freed.
  record->~thread_record();
  tracked_free(record);
  return nullptr;
}

} // namespace

void threads_init() {
  // The static flag lists the main record only once. Every call re-points current_thread and takes
  // the world lock, so the caller must not already hold it.
  static bool registered = false;
  if (!registered) {
    registered = true;
    main_thread_record.handle = pthread_self();
    registry_add(&main_thread_record);
  }
  current_thread = &main_thread_record;
  // The main thread ends up holding the world lock, which main_loop_turn requires on entry.
  world_lock_acquire();
}

bool thread_start(thread_entry entry, void* argument) {
  void* block = tracked_alloc(sizeof(thread_record), pkg::infra, type_thread);
  if (!block) return false;
  auto* record = new (block) thread_record{};
  record->entry = entry;
  record->argument = argument;
  // Listed before pthread_create, so the record is in the registry before the thread can run.
  registry_add(record);
  pthread_t handle;
  if (pthread_create(&handle, nullptr, thread_main, record) != 0) {
    registry_remove(record);
    record->~thread_record();
    tracked_free(record);
    return false;
  }
  // Nobody joins the thread; thread_main frees the record if the entry returns.
  pthread_detach(handle);
  return true;
}

void world_lock_acquire() {
  thread_record* record = self();
  // The state is marked waiting before blocking and holding once the lock is owned.
  record->state.store(world_state::waiting, std::memory_order_relaxed);
  world_lock.lock();
  record->state.store(world_state::holding, std::memory_order_relaxed);
}

void world_lock_release() {
  // Cleared before unlocking, so holding is never shown after ownership ends.
  self()->state.store(world_state::free, std::memory_order_relaxed);
  world_lock.unlock();
}

void world_run(world_function function, void* argument) {
  if (world_lock_held()) return function(argument);
  world_lock_acquire();
  function(argument);
  world_lock_release();
}

bool world_lock_held() { return self()->state.load(std::memory_order_relaxed) == world_state::holding; }

// ---- Main queue -------------------------------------------------------------

callback_queue* main_queue = nullptr;
event* main_event = nullptr;

namespace {

// The main-call entry: a function and its argument, run under the world lock.
void main_call_entry(callback_queue* queue) {
  // Pulls in main_call's push order: function, then argument. The slot is released before the
  // call, so new entries can be reserved while this one runs.
  auto function = reinterpret_cast<world_function>(callback_queue_pull_ptr(queue));
  void* argument = callback_queue_pull_ptr(queue);
  callback_queue_release(queue);
  function(argument);
}

} // namespace

bool main_queue_init() {
  main_event = event_create();
  // The event comes first because the queue stores it.
  if (!main_event) return false;
  main_queue = callback_queue_create(main_queue_capacity, main_event);
  return main_queue != nullptr;
}

void main_call(world_function function, void* argument) {
  // 16 bytes: two 8-byte pointers. The main thread is this queue's only consumer, so it must not
  // call this and wait on itself.
  callback_queue_reserve_wait(main_queue, main_call_entry, 16);
  callback_queue_push_ptr(main_queue, reinterpret_cast<const void*>(function));
  callback_queue_push_ptr(main_queue, argument);
  callback_queue_commit(main_queue);
}

bool main_loop_turn(uint64_t deadline) {
  // Other threads may take the world lock while the main thread waits.
  world_lock_release();
  callback_function function;
  for (;;) {
    event_wait_until(main_event, deadline);
    // Every wake-up tries a pop. Example: deadline 1000, woken by the timeout at 1000 with nothing
    // queued, the turn returns false holding the lock again.
    function = callback_queue_pop(main_queue);
    if (function) break;
    if (deadline != event_deadline_never && clock_ms() >= deadline) {
      world_lock_acquire();
      return false;
    }
  }
  world_lock_acquire();
  // Runs holding the world lock, with `main_queue` so the entry can pull its arguments.
  function(main_queue);
  return true;
}

void main_loop() {
  for (;;) main_loop_turn(event_deadline_never);
}

// ---- Worker pool ------------------------------------------------------------

callback_queue* worker_queue = nullptr;

namespace {

event* worker_event = nullptr;

// A worker entry: work, on_success, on_failure and the argument. The work runs
// here, without the world lock; its continuation goes to the main thread.
void worker_entry(callback_queue* queue) {
  // Pull order matches worker_run's pushes: work, on_success, on_failure, argument.
  auto work = reinterpret_cast<work_function>(callback_queue_pull_ptr(queue));
  auto on_success = reinterpret_cast<world_function>(callback_queue_pull_ptr(queue));
  auto on_failure = reinterpret_cast<world_function>(callback_queue_pull_ptr(queue));
  void* argument = callback_queue_pull_ptr(queue);
  callback_queue_release(queue);
  // The work runs on this thread without the world lock. The chosen continuation goes to the main
  // queue and waits for space there.
  world_function next = work(argument) ? on_success : on_failure;
  if (next) main_call(next, argument);
}

void worker_thread(void*) {
  for (;;) {
    event_wait(worker_event);
    // Any worker may win the pop; one that finds nothing just waits again.
    if (callback_function function = callback_queue_pop(worker_queue)) function(worker_queue);
  }
}

} // namespace

bool workers_init() {
  worker_event = event_create();
  if (!worker_event) return false;
  worker_queue = callback_queue_create(worker_queue_capacity, worker_event);
  return worker_queue != nullptr;
}

bool workers_start() {
  bool started = true;
  // Every thread is attempted even after a failure, so false can still mean some workers are
  // running.
  for (int i = 0; i < worker_threads; i++) started = thread_start(worker_thread, nullptr) && started;
  return started;
}

bool worker_run(work_function work, world_function on_success, world_function on_failure, void* argument) {
  // 32 bytes: four 8-byte pointers. Fails instead of retrying, so a full pool is reported to the
  // caller.
  if (!callback_queue_reserve(worker_queue, worker_entry, 32)) return false;
  callback_queue_push_ptr(worker_queue, reinterpret_cast<const void*>(work));
  callback_queue_push_ptr(worker_queue, reinterpret_cast<const void*>(on_success));
  callback_queue_push_ptr(worker_queue, reinterpret_cast<const void*>(on_failure));
  callback_queue_push_ptr(worker_queue, argument);
  callback_queue_commit(worker_queue);
  return true;
}
