#include "core/text.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

// ---- sinks ----------------------------------------------------------------------
//
// A text sink writes into [position, end) and keeps the text terminated; a
// buffer sink reserves room in a byte buffer and puts the piece at its cursor.

struct sink {
  char* position;  // text sink
  char* end;
  buffer* target;  // buffer sink when set
  bool failed;
};

// Deliver a piece. A piece that does not fit a text sink is cut (unless
// `whole`, as for one escape sequence, which is then dropped) and the sink fails.
bool sink_put(sink* s, const char* piece, size_t n, bool whole = false) {
  if (s->failed) return false;
  if (n == 0) return true;
  if (s->target) {
    if (!buffer_reserve(s->target, n)) {
      s->failed = true;
      return false;
    }
    buffer_put_bytes(s->target, piece, n);
    return true;
  }
  size_t room = static_cast<size_t>(s->end - s->position) - 1;  // one byte for the terminator
  if (n > room) {
    if (!whole) {
      memcpy(s->position, piece, room);
      s->position += room;
    }
    *s->position = 0;
    s->failed = true;
    return false;
  }
  memcpy(s->position, piece, n);
  s->position += n;
  *s->position = 0;
  return true;
}

bool sink_text(sink* s, const char* text) { return sink_put(s, text, strlen(text)); }

// printf into a 64-byte temporary, then into the sink.
template <class T>
bool sink_number(sink* s, const char* subformat, T value) {
  char piece[64];
  int n = snprintf(piece, sizeof piece, subformat, value);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= sizeof piece) n = sizeof piece - 1;
  return sink_put(s, piece, static_cast<size_t>(n));
}

constexpr char hex_upper[] = "0123456789ABCDEF";
constexpr char hex_lower[] = "0123456789abcdef";

bool is_url_plain(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The text of a %s argument, escaped by the call's mode. Runs of bytes that need
// no escape go out as one piece; each escape sequence goes out whole or not at all.
bool sink_escaped(sink* s, format_mode mode, const char* text) {
  if (mode == format_mode::none) return sink_text(s, text);
  const char* run = text;
  for (const char* p = text;; p++) {
    auto c = static_cast<uint8_t>(*p);
    char escape[6];
    size_t length = 0;
    if (c == 0) {
      // end of text: flush the run below
    } else if (mode == format_mode::json) {
      switch (c) {
      case '\t': escape[0] = '\\'; escape[1] = 't'; length = 2; break;
      case '\n': escape[0] = '\\'; escape[1] = 'n'; length = 2; break;
      case '\r': escape[0] = '\\'; escape[1] = 'r'; length = 2; break;
      case '"': escape[0] = '\\'; escape[1] = '"'; length = 2; break;
      case '\\': escape[0] = '\\'; escape[1] = '\\'; length = 2; break;
      default:
        // other control bytes would make the JSON text invalid
        if (c < 0x20) {
          memcpy(escape, "\\u00", 4);
          escape[4] = hex_lower[c >> 4];
          escape[5] = hex_lower[c & 15];
          length = 6;
        }
      }
      if (length == 0) continue;
    } else {
      if (is_url_plain(c)) continue;
      escape[0] = '%';
      escape[1] = hex_upper[c >> 4];
      escape[2] = hex_upper[c & 15];
      length = 3;
    }
    if (p > run && !sink_put(s, run, static_cast<size_t>(p - run))) return false;
    if (c == 0) return true;
    if (!sink_put(s, escape, length, true)) return false;
    run = p + 1;
  }
}

bool sink_ipv4(sink* s, uint32_t v4) {
  char piece[16];
  snprintf(piece, sizeof piece, "%u.%u.%u.%u", v4 >> 24, (v4 >> 16) & 255, (v4 >> 8) & 255, v4 & 255);
  return sink_text(s, piece);
}

bool sink_mac(sink* s, const uint8_t* mac, char separator) {
  if (!mac) return sink_text(s, "(null)");
  char piece[18];
  snprintf(piece, sizeof piece, "%02x%c%02x%c%02x%c%02x%c%02x%c%02x", mac[0], separator, mac[1], separator, mac[2],
           separator, mac[3], separator, mac[4], separator, mac[5]);
  return sink_text(s, piece);
}

// IPv4 (mapped, or all zero) as a dotted quad; anything else as bracketed
// groups with the first run of zero groups compressed.
bool sink_address(sink* s, const address* a) {
  if (!a) return sink_text(s, "(null)");
  if (a->high == 0 && (a->low == 0 || (a->low >> 32) == 0xFFFF)) return sink_ipv4(s, address_ipv4(*a));
  char piece[48];
  char* p = piece;
  uint16_t g[8];
  for (unsigned i = 0; i < 8; i++) g[i] = address_group(*a, i);
  *p++ = '[';
  unsigned i = 0;
  if (g[0] != 0) p += sprintf(p, "%x", g[0]), i = 1;
  for (; i < 8; i++) {
    if (g[i] != 0) {
      p += sprintf(p, ":%x", g[i]);
      continue;
    }
    *p++ = ':';
    unsigned j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j == 8) {
      *p++ = ':';
    } else {
      for (; j < 8; j++) p += sprintf(p, ":%x", g[j]);
    }
    break;
  }
  *p++ = ']';
  *p = 0;
  return sink_text(s, piece);
}

bool is_subformat_char(char c) { return format_detail::is_subformat_char(c); }

// The formatter proper: literal text up to each %, then one conversion.
bool format_run(sink* s, format_mode mode, const char* format, va_list args) {
  const char* p = format;
  while (*p) {
    const char* percent = strchr(p, '%');
    if (!percent) return sink_text(s, p);
    if (percent > p && !sink_put(s, p, static_cast<size_t>(percent - p))) return false;
    p = percent + 1;
    // sub-format: '%', the flags as written (l's rewritten as "ll"), the letter
    char subformat[40];
    size_t sublength = 1;
    subformat[0] = '%';
    unsigned longs = 0;
    const char* flags = p;
    while (*p && is_subformat_char(*p)) {
      if (*p == 'l') longs++;
      else if (sublength < 32) subformat[sublength++] = *p;
      p++;
    }
    size_t flags_length = static_cast<size_t>(p - flags);
    char letter = *p;
    if (!letter) return sink_put(s, percent, static_cast<size_t>(p - percent));
    p++;
    bool ok = true;
    switch (letter) {
    case '%':
      ok = sink_put(s, "%", 1);
      break;
    case 'd': case 'u': case 'x': case 'X': case 'o': {
      if (longs) {
        subformat[sublength++] = 'l';
        subformat[sublength++] = 'l';
      }
      subformat[sublength++] = letter;
      subformat[sublength] = 0;
      bool is_signed = letter == 'd';
      if (longs) ok = is_signed ? sink_number(s, subformat, va_arg(args, long long))
                                : sink_number(s, subformat, va_arg(args, unsigned long long));
      else ok = is_signed ? sink_number(s, subformat, va_arg(args, int))
                          : sink_number(s, subformat, va_arg(args, unsigned));
      break;
    }
    case 'p':
      subformat[sublength++] = 'p';
      subformat[sublength] = 0;
      ok = sink_number(s, subformat, va_arg(args, void*));
      break;
    case 'f':
      subformat[sublength++] = 'f';
      subformat[sublength] = 0;
      ok = sink_number(s, subformat, va_arg(args, double));
      break;
    case 's': {
      const char* text = va_arg(args, const char*);
      ok = text ? sink_escaped(s, mode, text) : sink_text(s, "(null)");
      break;
    }
    case 'm': ok = sink_mac(s, va_arg(args, const uint8_t*), ':'); break;
    case 'M': ok = sink_mac(s, va_arg(args, const uint8_t*), '-'); break;
    case 'v': ok = sink_ipv4(s, va_arg(args, unsigned)); break;
    case 'V': ok = sink_address(s, va_arg(args, const address*)); break;
    default:
      // not a conversion: written as it stands, the letter then continues as text
      ok = sink_put(s, percent, 1 + flags_length);
      p--;
      break;
    }
    if (!ok) return false;
  }
  return !s->failed;
}

} // namespace

// ---- formatting entry points ----------------------------------------------------

bool text_vformat_at(char** position, char* output_end, format_mode mode, const char* format, va_list args) {
  if (*position >= output_end) return false;
  sink s{*position, output_end, nullptr, false};
  **position = 0;
  bool ok = format_run(&s, mode, format, args);
  *position = s.position;
  return ok;
}

bool text_vformat(char* output, char* output_end, const char* format, va_list args) {
  return text_vformat_at(&output, output_end, format_mode::none, format, args);
}

bool text_format_args(char* output, char* output_end, format_mode mode, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = text_vformat_at(&output, output_end, mode, format, args);
  va_end(args);
  return ok;
}

bool text_append_args(char** position, char* output_end, format_mode mode, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = text_vformat_at(position, output_end, mode, format, args);
  va_end(args);
  return ok;
}

bool buffer_vprintf(buffer* b, format_mode mode, const char* format, va_list args) {
  sink s{nullptr, nullptr, b, false};
  return format_run(&s, mode, format, args);
}

bool buffer_printf_args(buffer* b, format_mode mode, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = buffer_vprintf(b, mode, format, args);
  va_end(args);
  return ok;
}

// ---- scanner ------------------------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The input being scanned: [p, end).
struct scan_input {
  const char* p;
  const char* end;
  bool at_end() const { return p >= end; }
  char peek(size_t ahead = 0) const { return p + ahead < end ? p[ahead] : 0; }
};

// Numbers read for %u and %x wrap at 32 bits. The parts of an address are
// bounded instead: a part too long for 32 bits is out of range, not the small
// number its low bits happen to spell.
constexpr uint32_t part_too_large = 0xFFFFFFFF;

// One or more hex digits, wrapping at 32 bits (saturating when `bounded`).
bool scan_hex(scan_input* in, uint32_t* value, bool bounded = false) {
  uint32_t v = 0;
  const char* start = in->p;
  for (int d; !in->at_end() && (d = hex_value(*in->p)) >= 0; in->p++) {
    if (bounded && v > (part_too_large >> 4)) v = part_too_large;
    else v = (v << 4) | static_cast<uint32_t>(d);
  }
  if (in->p == start) return false;
  *value = v;
  return true;
}

// Decimal digits, or 0x and hex digits; a lone 0 is zero. Wraps at 32 bits
// (saturates when `bounded`).
bool scan_unsigned(scan_input* in, uint32_t* value, bool bounded = false) {
  if (in->peek() == '0' && (in->peek(1) == 'x' || in->peek(1) == 'X') && hex_value(in->peek(2)) >= 0) {
    in->p += 2;
    return scan_hex(in, value, bounded);
  }
  uint32_t v = 0;
  const char* start = in->p;
  for (; !in->at_end() && is_digit(*in->p); in->p++) {
    if (bounded && v > part_too_large / 10 - 1) v = part_too_large;
    else v = v * 10 + static_cast<uint32_t>(*in->p - '0');
  }
  if (in->p == start) return false;
  *value = v;
  return true;
}

bool scan_ipv4(scan_input* in, uint32_t* value) {
  uint32_t v4 = 0;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (in->peek() != '.') return false;
      in->p++;
    }
    uint32_t octet;
    if (!scan_unsigned(in, &octet, true) || octet > 255) return false;
    v4 = (v4 << 8) | octet;
  }
  *value = v4;
  return true;
}

// Hex groups separated by ':' with at most one "::" standing for one or more zero groups.
bool scan_ipv6_groups(scan_input* in, address* a) {
  uint16_t groups[8];
  unsigned count = 0;
  int gap = -1;  // index in groups where "::" stands
  if (in->peek() == ':') {
    if (in->peek(1) != ':') return false;
    in->p += 2;
    gap = 0;
    if (hex_value(in->peek()) < 0) goto done;
  }
  for (;;) {
    uint32_t value;
    if (count == 8 || !scan_hex(in, &value, true) || value > 0xFFFF) return false;
    groups[count++] = static_cast<uint16_t>(value);
    if (in->peek() != ':') break;
    if (in->peek(1) == ':') {
      if (gap >= 0) return false;
      in->p += 2;
      gap = static_cast<int>(count);
      if (hex_value(in->peek()) < 0) break;
    } else {
      in->p++;
    }
  }
done:
  if (gap < 0 ? count != 8 : count > 7) return false;
  uint16_t full[8] = {};
  unsigned tail = gap < 0 ? 0 : count - static_cast<unsigned>(gap);
  for (unsigned i = 0; i < count - tail; i++) full[i] = groups[i];
  for (unsigned i = 0; i < tail; i++) full[8 - tail + i] = groups[count - tail + i];
  a->high = a->low = 0;
  for (unsigned i = 0; i < 4; i++) a->high = (a->high << 16) | full[i];
  for (unsigned i = 4; i < 8; i++) a->low = (a->low << 16) | full[i];
  return true;
}

bool scan_address(scan_input* in, address* a) {
  if (in->peek() == '[') {
    in->p++;
    if (!scan_ipv6_groups(in, a) || in->peek() != ']') return false;
    in->p++;
    return true;
  }
  // a run of decimal digits ending at '.' is a dotted IPv4 address
  size_t digits = 0;
  while (is_digit(in->peek(digits))) digits++;
  if (digits > 0 && in->peek(digits) == '.') {
    uint32_t v4;
    if (!scan_ipv4(in, &v4)) return false;
    *a = address_from_ipv4(v4);
    return true;
  }
  // without brackets an IPv6 address runs to the end of the input
  return scan_ipv6_groups(in, a) && in->at_end();
}

bool scan_mac(scan_input* in, uint8_t* mac) {
  char separator = 0;
  for (int i = 0; i < 6; i++) {
    if (i == 1 && (in->peek() == ':' || in->peek() == '-')) separator = in->peek();
    if (i > 0 && separator) {
      if (in->peek() != separator) return false;
      in->p++;
    }
    int high = hex_value(in->peek()), low = hex_value(in->peek(1));
    if (high < 0 || low < 0) return false;
    mac[i] = static_cast<uint8_t>(high << 4 | low);
    in->p += 2;
  }
  return true;
}

// Characters up to `terminator` (not consumed); a backslash makes the next
// character literal. At most capacity − 1 are stored; the rest are skipped.
bool scan_string(scan_input* in, char* output, size_t capacity, char terminator) {
  size_t stored = 0;
  bool found = false;
  while (!in->at_end()) {
    char c = *in->p;
    if (c == terminator) {
      found = true;
      break;
    }
    if (c == '\\') {
      if (in->p + 1 >= in->end) {
        in->p++;
        break;
      }
      c = *++in->p;
    }
    if (stored + 1 < capacity) output[stored++] = c;
    in->p++;
  }
  if (capacity) output[stored] = 0;
  return found || terminator == ' ';
}

bool scan_run(scan_input* in, const char* format, va_list args) {
  for (const char* f = format; *f; f++) {
    if (*f != '%') {
      if (in->peek() != *f || in->at_end()) return false;
      in->p++;
      continue;
    }
    char directive = *++f;
    bool ok;
    switch (directive) {
    case 'u': ok = scan_unsigned(in, va_arg(args, uint32_t*)); break;
    case 'x': ok = scan_hex(in, va_arg(args, uint32_t*)); break;
    case 'v': ok = scan_ipv4(in, va_arg(args, uint32_t*)); break;
    case 'V': ok = scan_address(in, va_arg(args, address*)); break;
    case 'm': case 'M': ok = scan_mac(in, va_arg(args, uint8_t*)); break;
    case 's': {
      char* output = va_arg(args, char*);
      size_t capacity = va_arg(args, size_t);
      char terminator = f[1] ? f[1] : ' ';
      ok = scan_string(in, output, capacity, terminator);
      break;
    }
    default:
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

} // namespace

bool text_vscan_range(const char** cursor, const char* end, const char* format, va_list args) {
  scan_input in{*cursor, end};
  if (!scan_run(&in, format, args)) return false;
  *cursor = in.p;
  return true;
}

bool text_scan_args(const char** cursor, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = text_vscan_range(cursor, *cursor + strlen(*cursor), format, args);
  va_end(args);
  return ok;
}

bool buffer_scan_args(buffer* b, const char* format, ...) {
  const char* start = reinterpret_cast<const char*>(b->cursor);
  const char* end = reinterpret_cast<const char*>(b->storage && b->end > b->cursor ? b->end : b->cursor);
  if (!start) start = end = "";
  const char* cursor = start;
  va_list args;
  va_start(args, format);
  bool ok = text_vscan_range(&cursor, end, format, args);
  va_end(args);
  if (ok) b->cursor += cursor - start;
  return ok;
}

// ---- small helpers -------------------------------------------------------------------

char* text_trim(char* text) {
  while (*text && static_cast<uint8_t>(*text) <= 0x20) text++;
  size_t length = strlen(text);
  while (length && static_cast<uint8_t>(text[length - 1]) <= 0x20) length--;
  text[length] = 0;
  return text;
}

int text_has_prefix(const char* text, const char* prefix) {
  for (; *prefix; text++, prefix++)
    if (*text != *prefix) return static_cast<uint8_t>(*text) - static_cast<uint8_t>(*prefix);
  return 0;
}

int text_has_prefix_nocase(const char* text, const char* prefix) {
  auto fold = [](char c) {
    auto u = static_cast<uint8_t>(c);
    return u >= 'A' && u <= 'Z' ? u + 32 : static_cast<int>(u);
  };
  for (; *prefix; text++, prefix++)
    if (fold(*text) != fold(*prefix)) return fold(*text) - fold(*prefix);
  return 0;
}

uint32_t utf8_next(const char** cursor, uint32_t replacement) {
  const auto* p = reinterpret_cast<const uint8_t*>(*cursor);
  uint32_t lead = p[0];
  if (lead == 0) return 0;
  unsigned continuations;
  uint32_t code;
  if (lead < 0x80) {
    *cursor += 1;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    continuations = 1;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    continuations = 2;
    code = lead & 0x0F;
  } else {
    *cursor += 1;  // a stray continuation byte or a lead byte of 4 or more bytes
    return replacement;
  }
  for (unsigned i = 1; i <= continuations; i++) {
    if ((p[i] & 0xC0) != 0x80) {
      // the bad byte (perhaps the terminating zero) is left for the next call
      *cursor += i;
      return replacement;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  *cursor += 1 + continuations;
  return code;
}

bool utf8_put(char** output, char* output_end, uint32_t code_point) {
  if (code_point > 0xFFFF) code_point = 0xFFFD;
  uint8_t bytes[3];
  size_t n;
  if (code_point < 0x80) {
    bytes[0] = static_cast<uint8_t>(code_point);
    n = 1;
  } else if (code_point < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    n = 2;
  } else {
    bytes[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    n = 3;
  }
  char* p = *output;
  if (p >= output_end) return false;
  if (static_cast<size_t>(output_end - p) < n + 1) {
    memset(p, 0, static_cast<size_t>(output_end - p));
    *output = output_end;
    return false;
  }
  memcpy(p, bytes, n);
  *output = p + n;
  return true;
}

void text_terminate(char* output, char* output_end) {
  if (output < output_end) *output = 0;
}

int64_t http_date_parse_text(const char* text) {
  static constexpr const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char weekday[8], month[4];
  uint32_t day, year, hour, minute, second;
  if (!text_scan_string(text, "%s %u %s %u %u:%u:%u", weekday, sizeof weekday, &day, month, sizeof month, &year,
                        &hour, &minute, &second))
    return 0;
  int index = -1;
  for (int i = 0; i < 12; i++)
    if (strcasecmp(month, months[i]) == 0) index = i;
  if (index < 0) return 0;
  // timegm would quietly carry a field out of its range into the next one, so
  // "31 Feb" or "25:61:00" would name some other, plausible time.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970 || year > 9999) return 0;
  struct tm fields = {};
  fields.tm_year = static_cast<int>(year) - 1900;
  fields.tm_mon = index;
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(hour);
  fields.tm_min = static_cast<int>(minute);
  fields.tm_sec = static_cast<int>(second);
  time_t t = timegm(&fields);
  if (t == static_cast<time_t>(-1)) return 0;
  // A day the month does not have moved on to the next month (a leap second
  // may carry over at a month's end and is let through).
  if (second < 60 && (fields.tm_mon != index || fields.tm_mday != static_cast<int>(day))) return 0;
  return static_cast<int64_t>(t);
}

int64_t http_date_parse(const buffer* b) {
  if (!b->storage || b->cursor >= b->end) return 0;
  // a bounded copy, so the buffer (and its cursor) stay untouched
  char text[64];
  size_t n = static_cast<size_t>(b->end - b->cursor);
  if (n >= sizeof text) n = sizeof text - 1;
  memcpy(text, b->cursor, n);
  text[n] = 0;
  return http_date_parse_text(text);
}

namespace {

// Length of the UTF-8 sequence that `lead` begins (1 for anything else).
size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

} // namespace

size_t utf8_drop_partial(char* line, size_t length) {
  size_t start = length;
  while (start > 0 && length - start < 3 && (static_cast<unsigned char>(line[start - 1]) & 0xC0) == 0x80) start--;
  if (start == 0) return length;
  unsigned char lead = static_cast<unsigned char>(line[start - 1]);
  if (lead < 0xC0) return length; // the tail is plain bytes or stray continuations
  if (utf8_sequence_length(lead) > length - (start - 1)) {
    line[start - 1] = 0;
    return start - 1;
  }
  return length;
}
