// Dispatcher: auto-reset events, bounded callback queues with packed arguments,
// service threads, the world lock that all application code runs under, and the worker pool.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Events ---------------------------------------------------------------

// An auto-reset event: set wakes one waiter, each wait consumes the signal.
struct event;

// Waits without a time limit when given as milliseconds or as a deadline.
constexpr uint32_t event_wait_forever_ms = 0xFFFFFFFF;
constexpr uint64_t event_deadline_never = ~uint64_t(0);

// New event (tracked, package 128 type 12), or nullptr when out of memory.
// Events are never destroyed.
event* event_create();
// Set the flag and wake one waiter. Any thread; leaf lock.
void event_set(event* e);
// Yield once, then wait at most once for the flag, and clear it. One wake-up
// per call, which may come early: callers loop and re-check their own state.
// True when the flag was set (the wait consumed a signal).
bool event_wait(event* e);
// As event_wait, the single wait bounded by `milliseconds`
// (event_wait_forever_ms: no bound).
bool event_wait_timeout(event* e, uint32_t milliseconds);
// As event_wait, bounded by an uptime deadline in ms (clock_ms). A deadline not
// in the future does not wait, but still clears the flag; event_deadline_never
// waits without limit.
bool event_wait_until(event* e, uint64_t deadline);

// ---- Callback queues ------------------------------------------------------

struct callback_queue;
// An entry's function: it pulls its arguments from `queue` in the order they
// were pushed and then calls callback_queue_release exactly once.
using callback_function = void (*)(callback_queue* queue);

// New queue of at most `capacity` entries that sets `signal` (not owned) when
// an entry is queued (tracked, package 128 type 17), or nullptr. Never destroyed.
callback_queue* callback_queue_create(uint32_t capacity, event* signal);
// Reserve an entry with `argument_size` bytes of arguments. True when reserved:
// the caller then holds the queue's writer lock, must push exactly
// `argument_size` bytes and commit, and must wait for nothing in between.
// False when the queue is full or memory is short (nothing is held).
bool callback_queue_reserve(callback_queue* queue, callback_function function, size_t argument_size);
// As callback_queue_reserve, but never fails: retries, yielding the processor.
// Only for threads that are not the queue's consumer.
void callback_queue_reserve_wait(callback_queue* queue, callback_function function, size_t argument_size);
// Append an argument to the reserved entry.
void callback_queue_push_u8(callback_queue* queue, uint8_t value);
void callback_queue_push_u64(callback_queue* queue, uint64_t value);
void callback_queue_push_ptr(callback_queue* queue, const void* value);
// Queue the reserved entry, release the writer lock and set the queue's event.
void callback_queue_commit(callback_queue* queue);
// Take the oldest entry, or nullptr when none is queued. With an entry the
// caller holds the reader lock and must call the function with `queue`.
callback_function callback_queue_pop(callback_queue* queue);
// Read the popped entry's arguments, in push order.
uint8_t callback_queue_pull_u8(callback_queue* queue);
uint64_t callback_queue_pull_u64(callback_queue* queue);
void* callback_queue_pull_ptr(callback_queue* queue);
// Free the popped entry and release the reader lock. While further entries are
// reserved, queued or running the queue's event is set again, so the consumer
// wakes for the next one.
void callback_queue_release(callback_queue* queue);
// Entries reserved and not yet released (being written, queued or running).
uint32_t callback_queue_count(callback_queue* queue);

// ---- Threads and the world lock ------------------------------------------

using thread_entry = void (*)(void* argument);
using world_function = void (*)(void* argument);

// Initialise the thread registry, register the calling thread as the main
// thread and take the world lock. Once, before any other thread_start.
void threads_init();
// Start a thread that runs entry(argument); its record is tracked (package 128
// type 11) and listed. False when memory or the thread could not be had.
// Threads are detached; one whose entry returns is unlisted.
bool thread_start(thread_entry entry, void* argument);
// Take the world lock; the caller must not hold it already.
void world_lock_acquire();
// Release the world lock held by the caller.
void world_lock_release();
// Run function(argument) under the world lock, directly when the calling
// thread holds it already. The only re-entrant way in.
void world_run(world_function function, void* argument);
// True when the calling thread holds the world lock.
bool world_lock_held();

// ---- Main queue -------------------------------------------------------------

// The main thread's queue (1024 entries) and its event; nullptr until
// main_queue_init.
extern callback_queue* main_queue;
extern event* main_event;
// Create main_event and main_queue. False when out of memory.
[[nodiscard]] bool main_queue_init();
// Post function(argument) to run on the main thread under the world lock.
// Any thread but the main thread; retries while the queue is full.
void main_call(world_function function, void* argument);
// One turn of the main loop: release the world lock, wait for an entry until
// the uptime `deadline` (event_deadline_never: without limit), take the world
// lock and run it. Called and returns holding the world lock. True when an
// entry ran, false when the deadline passed first.
bool main_loop_turn(uint64_t deadline);
// The main loop: main_loop_turn for ever. Called by the main thread holding the
// world lock.
[[noreturn]] void main_loop();

// ---- Worker pool ------------------------------------------------------------

// Blocking work run by a worker thread without the world lock.
using work_function = bool (*)(void* argument);

// The worker queue (32 entries) and its event; nullptr until workers_init.
extern callback_queue* worker_queue;
// Create the worker event and worker_queue. False when out of memory.
[[nodiscard]] bool workers_init();
// Start the two worker threads. False when one could not be started.
[[nodiscard]] bool workers_start();
// Queue work(argument) for a worker; afterwards on_success(argument) or
// on_failure(argument), by the result, runs on the main thread under the world
// lock (nullptr: nothing runs). True when queued; false when the queue is full
// or memory is short, and then nothing runs at all. Any thread.
bool worker_run(work_function work, world_function on_success, world_function on_failure, void* argument);
