#include "core/clock.h"

#include <atomic>
#include <cerrno>

namespace {

// The offset is read by every thread that stamps a time; the other two fields
// are only used by wall_time_set under the world lock, but atomics keep the
// copy in wall_time_state clean.
std::atomic<int64_t> correction_offset{0};
std::atomic<int64_t> correction_time{0};
std::atomic<uint32_t> correction_quality{0};

int64_t system_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

int64_t uptime_seconds() { return int64_t(clock_ms() / 1000); }

void sleep_timespec(timespec remaining) {
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// 1970-01-01 00:00:00 .. 9999-12-31 23:59:59: the clamp keeps the year at four
// digits, so time_text is always exactly 24 characters.
constexpr int64_t text_time_min = 0;
constexpr int64_t text_time_max = 253402300799;

void put2(char* out, int value) {
  out[0] = char('0' + value / 10 % 10);
  out[1] = char('0' + value % 10);
}

} // namespace

uint64_t clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

void sleep_ms(uint64_t milliseconds) {
  sleep_timespec({time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000});
}

void sleep_ns(uint64_t nanoseconds) {
  sleep_timespec({time_t(nanoseconds / 1000000000), long(nanoseconds % 1000000000)});
}

int64_t wall_time() {
  int64_t offset = correction_offset.load(std::memory_order_relaxed);
  if (offset == 0) return system_time();
  return uptime_seconds() + offset;
}

int64_t wall_time_skew() {
  int64_t offset = correction_offset.load(std::memory_order_relaxed);
  if (offset == 0) return 0;
  return uptime_seconds() + offset - system_time();
}

bool wall_time_accepts(const wall_time_correction& state, int64_t now, int64_t time, uint32_t quality) {
  if (quality < wall_time_quality_min) return false;
  if (time < wall_time_earliest || time > wall_time_latest) return false;
  // A lower quality still wins once the last accepted setting is a day old.
  return quality >= state.quality || state.last_time + 86399 < now;
}

bool wall_time_set(int64_t time, uint32_t quality) {
  if (!wall_time_accepts(wall_time_state(), wall_time(), time, quality)) return false;
  correction_time.store(time, std::memory_order_relaxed);
  correction_quality.store(quality, std::memory_order_relaxed);
  correction_offset.store(time - uptime_seconds(), std::memory_order_relaxed);
  return true;
}

wall_time_correction wall_time_state() {
  return {correction_offset.load(std::memory_order_relaxed), correction_time.load(std::memory_order_relaxed),
          correction_quality.load(std::memory_order_relaxed)};
}

void wall_time_reset() {
  correction_offset.store(0, std::memory_order_relaxed);
  correction_time.store(0, std::memory_order_relaxed);
  correction_quality.store(0, std::memory_order_relaxed);
}

bool time_to_utc(int64_t time, struct tm* out) {
  time_t value = time_t(time);
  if (gmtime_r(&value, out)) return true;
  *out = tm{};
  return false;
}

int64_t utc_to_time(const struct tm* utc) {
  struct tm copy = *utc;
  return int64_t(timegm(&copy));
}

void time_text(int64_t time, char* out) {
  static constexpr char days[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (time < text_time_min) time = text_time_min;
  if (time > text_time_max) time = text_time_max;
  struct tm utc{};
  time_to_utc(time, &utc);
  // "Www Mmm dd hh:mm:ss yyyy": the day of the month is padded with a space.
  for (int i = 0; i < 3; i++) out[i] = days[utc.tm_wday * 3 + i];
  out[3] = ' ';
  for (int i = 0; i < 3; i++) out[4 + i] = months[utc.tm_mon * 3 + i];
  out[7] = ' ';
  put2(out + 8, utc.tm_mday);
  if (out[8] == '0') out[8] = ' ';
  out[10] = ' ';
  put2(out + 11, utc.tm_hour);
  out[13] = ':';
  put2(out + 14, utc.tm_min);
  out[16] = ':';
  put2(out + 17, utc.tm_sec);
  out[19] = ' ';
  int year = utc.tm_year + 1900;
  put2(out + 20, year / 100);
  put2(out + 22, year % 100);
  out[24] = 0;
}
