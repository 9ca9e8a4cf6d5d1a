// Calls with bad formats, one per CASE, each of which must stop the build with
// the format checker's message; CASE 0 holds good calls and must build.
#include "core/text.h"

void calls(char* out, char* end, buffer* b, const char* runtime_format) {
  uint64_t wide = 1;
  unsigned narrow = 1;
  int number = 1;
  address a{};
  uint32_t value = 0;
  int signed_value = 0;
  const char* cursor = "";
  (void)wide, (void)narrow, (void)number, (void)a, (void)value, (void)signed_value, (void)runtime_format;
#if CASE == 0
  text_format(out, end, "%u %lu %s %V %v", narrow, wide, "text", &a, value);
  buffer_printf_json(b, "%d", number);
  text_scan(&cursor, "%u", &value);
#elif CASE == 1
  text_format(out, end, "%u", wide);
#elif CASE == 2
  text_format(out, end, "%s", number);
#elif CASE == 3
  text_format(out, end, "%V", a);
#elif CASE == 4
  text_format_url(out, end, "%m", "00:11:22:33:44:55");
#elif CASE == 5
  text_format(out, end, "%u %u", narrow);
#elif CASE == 6
  buffer_printf(b, "%u", narrow, narrow);
#elif CASE == 7
  text_scan(&cursor, "%u", &signed_value);
#elif CASE == 8
  text_scan(&cursor, "%d", &value);
#elif CASE == 9
  buffer_printf_json(b, "%lu", narrow);
#elif CASE == 10
  text_format(out, end, runtime_format);
#endif
}
