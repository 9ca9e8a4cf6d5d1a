// Log calls with bad formats, one per CASE, each of which must stop the build
// with the format checker's message; CASE 0 holds good calls and must build.
#include "core/log.h"

void calls(const char* runtime_format) {
  uint64_t ticks = 1;
  unsigned count = 1;
  address a{};
  (void)ticks, (void)count, (void)a, (void)runtime_format;
#if CASE == 0
  log_message("System", "ticks %llu count %u from %V", ticks, count, &a);
  log_event("Recording", "no arguments");
  log_message("System", "%s", "text");
#elif CASE == 1
  log_message("System", "ticks %u", ticks);
#elif CASE == 2
  log_event("Recording", "%s", count);
#elif CASE == 3
  log_message("System", "%u %u", count);
#elif CASE == 4
  log_event("Recording", "%u", count, count);
#elif CASE == 5
  log_message("System", runtime_format);
#endif
}
