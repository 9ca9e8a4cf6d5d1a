// Timers: one list sorted by uptime deadline, served by the timer thread, which
// fires one due timer per world-lock section. Timer records live in their owners.
#include "core/timer.h"

#include "core/list.h"

#include <sys/random.h>

#include <cerrno>

#include "core/clock.h"
#include "core/dispatcher.h"

namespace {

timer* first_timer = nullptr; // sorted by deadline, equal deadlines in arming order
event* timer_event = nullptr; // wakes the timer thread to recompute its wait

void arm(timer* t, uint64_t deadline, timer_function callback, void* argument) {
  if (t->deadline) timer_cancel(t);
  t->deadline = deadline ? deadline : 1; // 0 is reserved for "not armed"
  t->callback = callback;
  t->argument = argument;
  // After every timer due at the same time or earlier: equal deadlines run in
  // the order they were set.
  list_insert_sorted(&first_timer, t, [](const timer* element, const timer* added) {
    return element->deadline > added->deadline ? 1 : 0;
  });
  if (first_timer == t && timer_event) event_set(timer_event);
}

void timer_thread(void*) {
  for (;;) {
    uint64_t wake = event_deadline_never;
    world_run([](void* argument) { *static_cast<uint64_t*>(argument) = timers_run_due(); }, &wake);
    event_wait_until(timer_event, wake);
  }
}

} // namespace

// A 32-bit number from the kernel's strong random source. getrandom does not
// fail for 4 bytes once the pool is initialised; it is retried on a signal.
uint32_t random_u32() {
  uint32_t value = 0;
  for (;;) {
    ssize_t got = getrandom(&value, sizeof(value), 0);
    if (got == ssize_t(sizeof(value))) return value;
    if (got < 0 && errno != EINTR) return value;
  }
}


void timer_init(timer* t) {
  t->next = nullptr;
  t->deadline = 0;
  t->callback = nullptr;
  t->argument = nullptr;
}

void timer_set(timer* t, uint64_t delay_ms, timer_function callback, void* argument) {
  arm(t, clock_ms() + delay_ms, callback, argument);
}

void timer_set_jitter(timer* t, uint64_t delay_ms, uint32_t spread_ms, timer_function callback, void* argument) {
  uint64_t delay = delay_ms;
  if (spread_ms) {
    delay += random_u32() % spread_ms;
    uint64_t half = spread_ms / 2;
    delay = delay > half ? delay - half : 0;
  }
  arm(t, clock_ms() + delay, callback, argument);
}

bool timer_cancel(timer* t) {
  if (!t->deadline) return false;
  if (!list_remove(&first_timer, t)) return false;
  t->deadline = 0;
  return true;
}

bool timer_is_set(const timer* t) { return t->deadline != 0; }

uint64_t timers_run_due() {
  timer* t = first_timer;
  if (!t) return event_deadline_never;
  if (clock_ms() < t->deadline) return t->deadline;
  list_pop_front(&first_timer);
  t->deadline = 0;
  if (t->callback) t->callback(t->argument);
  return first_timer ? first_timer->deadline : event_deadline_never;
}

bool timers_init() {
  if (!timer_event) timer_event = event_create();
  return timer_event != nullptr;
}

bool timers_start() {
  if (!timer_event) return false;
  return thread_start(timer_thread, nullptr);
}
