// Timers: one list sorted by uptime deadline, served by the timer thread, which
// fires one due timer per world-lock section. Timer records live in their owners.
#pragma once
#include <cstdint>

using timer_function = void (*)(void* argument);

// Embedded in its owner, never allocated here. Armed exactly while it is in
// the list, and then its deadline is not 0. Clear it with timer_init first.
struct timer {
  timer* next;
  uint64_t deadline; // clock_ms() value; 0: not armed
  timer_function callback;
  void* argument;
};

// ---- world lock held ----------------------------------------------------------

// Clear all four fields. The timer must not be armed.
void timer_init(timer* t);
// Arm for clock_ms() + delay_ms; among equal deadlines it fires after those
// armed before it. A timer that is still armed is cancelled first. When it
// becomes the first timer the timer thread is woken to recompute its wait.
void timer_set(timer* t, uint64_t delay_ms, timer_function callback, void* argument);
// As timer_set with delay_ms + (r mod spread_ms) - spread_ms / 2, r a 32-bit
// number from the strong random source; a negative result arms for now.
// A spread of 0 arms for delay_ms exactly.
void timer_set_jitter(timer* t, uint64_t delay_ms, uint32_t spread_ms, timer_function callback, void* argument);
// A 32-bit number from the kernel's strong random source. Any thread.
uint32_t random_u32();
// True when the timer was armed and is now unlinked (deadline and link cleared).
bool timer_cancel(timer* t);
// True while armed.
bool timer_is_set(const timer* t);

// Fire the first timer when it is due: it is unlinked and disarmed first, so
// its callback may re-arm it or free its owner. Returns the uptime at which
// the next timer is due (event_deadline_never when none is armed). One call
// fires at most one timer. This is the timer thread's turn; tests call it too.
uint64_t timers_run_due();

// ---- start-up -----------------------------------------------------------------

// Create the timer event. False when out of memory. Once, before any timer_set.
[[nodiscard]] bool timers_init();
// Start the timer thread (runs for ever). False when it could not be started.
[[nodiscard]] bool timers_start();
