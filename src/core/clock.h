// Clock: the monotonic uptime in milliseconds ("ticks") for every deadline, and
// the calendar time, which a trusted source may correct against a wrong system clock.
#pragma once
#include <cstdint>
#include <ctime>

// Milliseconds of uptime (CLOCK_MONOTONIC). Never goes back. Any thread.
uint64_t clock_ms();

// Sleep the calling thread; an interrupting signal does not shorten the sleep.
void sleep_ms(uint64_t milliseconds);
void sleep_ns(uint64_t nanoseconds);

// Seconds since 1970 (UTC): the system time until a correction was accepted,
// afterwards the uptime in seconds plus the correction offset. Any thread.
int64_t wall_time();
// wall_time() minus the system time, in seconds; 0 while there is no correction.
int64_t wall_time_skew();

// The correction state. Written under the world lock, read from any thread.
struct wall_time_correction {
  int64_t offset;      // seconds added to the uptime in seconds; 0 = none yet
  int64_t last_time;   // the last accepted time, seconds since 1970
  uint32_t quality;    // quality of the last accepted time
};

// Earliest and latest times a trusted source may set (2022-01-01 00:00:00 and
// 2099-12-31 23:59:59 UTC); anything outside is a broken source.
constexpr int64_t wall_time_earliest = 1640995200;
constexpr int64_t wall_time_latest = 4102444799;
// The minimum quality of a time that may correct the clock.
constexpr uint32_t wall_time_quality_min = 2;

// Offer a time from a trusted source (the cloud service's Date header offers
// quality 2). Returns true when accepted: the offset then makes wall_time()
// follow that time. Called under the world lock.
bool wall_time_set(int64_t time, uint32_t quality);
// The acceptance rule of wall_time_set on its own: would `state` accept `time`
// of `quality` when wall_time() is `now`? Pure; used by wall_time_set.
bool wall_time_accepts(const wall_time_correction& state, int64_t now, int64_t time, uint32_t quality);
// The current correction state (a copy).
wall_time_correction wall_time_state();
// Forget any correction; wall_time() is the system time again. For tests.
void wall_time_reset();

// Broken-down UTC time of `time` (gmtime). False when the time cannot be
// represented (then `out` is zeroed).
bool time_to_utc(int64_t time, struct tm* out);
// Seconds since 1970 of a broken-down UTC time (timegm); fields out of their
// range are normalised the way timegm does.
int64_t utc_to_time(const struct tm* utc);

// Bytes time_text writes, including the terminating zero.
constexpr size_t time_text_size = 25;
// The UTC time in the 24-character asctime form, "Thu Nov 24 18:22:48 1986",
// without a line end, into `out` (time_text_size bytes). Times before 1970 or
// after 9999 are clamped to those years' ends so the form always holds.
void time_text(int64_t time, char* out);
