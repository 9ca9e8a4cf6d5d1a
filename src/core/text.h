// Text formatting and scanning: the daemon's own printf with address, MAC and
// escaping conversions, checked at compile time, plus small text helpers.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/address.h"
#include "core/buffer.h"

// Escaping applied to the text of %s arguments (the format's own text is never
// escaped). The values are the formatter's mode numbers.
enum class format_mode : uint8_t {
  none = 0,  // bytes as they are
  json = 1,  // inside a JSON string: \t \n \r \" \\ and \u00XX for other control bytes
  url = 3,   // URL component: letters, digits and -_.~ as they are, every other byte %XX
};

// ---- compile-time checking of formats -------------------------------------
//
// Printing conversions: %d %u %x %X %o take a 32-bit integer, or a 64-bit one
// when the conversion has at least one `l` (smaller integers, bool and enums
// are fine where 32 bits are taken); %p any pointer; %f a double (or float);
// %s a char text or nullptr; %m and %M a pointer to 6 bytes (uint8_t*); %v an
// unsigned 32-bit IPv4 address in host order; %V a pointer to an address; %%
// nothing. Between % and the letter only `.`, digits, `h` and `l` are read;
// any other letter takes no argument and is written literally ("%c" prints %c).
//
// Scanning directives: %u %x %v take uint32_t*; %V address*; %m %M uint8_t*
// (6 bytes); %s a char* and then its capacity as a size_t. Nothing else.

namespace format_detail {

enum class arg_class : uint8_t {
  int32,      // integers and enums of up to 32 bits, signed or not, bool
  uint32,     // unsigned 32-bit integer exactly
  int64,      // 64-bit signed integer or enum
  uint64,     // 64-bit unsigned integer (size_t, uint64_t)
  floating,   // float, double
  const_text, // const char*
  text,       // char*
  const_bytes,// const uint8_t*
  bytes,      // uint8_t*
  const_addr, // const address*
  addr,       // address*
  uint32_ptr, // uint32_t*
  pointer,    // any other pointer
  null,       // nullptr
  other,      // anything the formatter cannot take
};

template <class T>
consteval arg_class classify() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return arg_class::null;
  } else if constexpr (std::is_enum_v<U>) {
    if constexpr (sizeof(U) <= 4) return arg_class::int32;
    else return arg_class::int64;
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (sizeof(U) == 8) return std::is_unsigned_v<U> ? arg_class::uint64 : arg_class::int64;
    else if constexpr (sizeof(U) == 4 && std::is_unsigned_v<U> && !std::is_same_v<U, char32_t> &&
                       !std::is_same_v<U, wchar_t>)
      return arg_class::uint32;
    else if constexpr (sizeof(U) <= 4) return arg_class::int32;
    else return arg_class::other;
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return arg_class::floating;
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_pointer_t<U>;
    using B = std::remove_cv_t<P>;
    constexpr bool is_const = std::is_const_v<P>;
    if constexpr (std::is_same_v<B, char>) return is_const ? arg_class::const_text : arg_class::text;
    else if constexpr (std::is_same_v<B, uint8_t>) return is_const ? arg_class::const_bytes : arg_class::bytes;
    else if constexpr (std::is_same_v<B, address>) return is_const ? arg_class::const_addr : arg_class::addr;
    else if constexpr (std::is_same_v<B, uint32_t> && !is_const) return arg_class::uint32_ptr;
    else return arg_class::pointer;
  } else {
    return arg_class::other;
  }
}

enum class format_error : uint8_t {
  ok,
  argument_type,   // an argument does not suit its conversion
  too_few,         // a conversion has no argument
  too_many,        // arguments left over
  incomplete,      // the format ends inside a conversion
  bad_directive,   // a scanning directive the scanner does not know
};

constexpr bool is_pointer_class(arg_class c) {
  return c == arg_class::const_text || c == arg_class::text || c == arg_class::const_bytes ||
         c == arg_class::bytes || c == arg_class::const_addr || c == arg_class::addr ||
         c == arg_class::uint32_ptr || c == arg_class::pointer || c == arg_class::null;
}

// Whether an argument of class `c` suits printing conversion `letter` with `longs` l's.
constexpr bool print_accepts(char letter, unsigned longs, arg_class c) {
  switch (letter) {
  case 'd': case 'u': case 'x': case 'X': case 'o':
    if (longs) return c == arg_class::int64 || c == arg_class::uint64;
    return c == arg_class::int32 || c == arg_class::uint32;
  case 'p': return is_pointer_class(c);
  case 'f': return c == arg_class::floating;
  case 's': return c == arg_class::const_text || c == arg_class::text || c == arg_class::null;
  case 'm': case 'M': return c == arg_class::const_bytes || c == arg_class::bytes;
  case 'v': return c == arg_class::uint32;
  case 'V': return c == arg_class::const_addr || c == arg_class::addr;
  default: return false;
  }
}

constexpr bool print_takes_argument(char letter) {
  switch (letter) {
  case 'd': case 'u': case 'x': case 'X': case 'o': case 'p': case 'f':
  case 's': case 'm': case 'M': case 'v': case 'V':
    return true;
  default:
    return false;
  }
}

constexpr bool is_subformat_char(char c) { return c == '.' || (c >= '0' && c <= '9') || c == 'h' || c == 'l'; }

constexpr format_error check_print(const char* s, const arg_class* classes, size_t count) {
  size_t used = 0;
  while (*s) {
    if (*s++ != '%') continue;
    unsigned longs = 0;
    while (*s && is_subformat_char(*s)) longs += (*s++ == 'l');
    if (!*s) return format_error::incomplete;
    char letter = *s++;
    if (!print_takes_argument(letter)) continue;
    if (used == count) return format_error::too_few;
    if (!print_accepts(letter, longs, classes[used++])) return format_error::argument_type;
  }
  return used == count ? format_error::ok : format_error::too_many;
}

constexpr format_error check_scan(const char* s, const arg_class* classes, size_t count) {
  size_t used = 0;
  while (*s) {
    if (*s++ != '%') continue;
    if (!*s) return format_error::incomplete;
    char letter = *s++;
    switch (letter) {
    case 'u': case 'x': case 'v':
      if (used == count) return format_error::too_few;
      if (classes[used++] != arg_class::uint32_ptr) return format_error::argument_type;
      break;
    case 'V':
      if (used == count) return format_error::too_few;
      if (classes[used++] != arg_class::addr) return format_error::argument_type;
      break;
    case 'm': case 'M':
      if (used == count) return format_error::too_few;
      if (classes[used++] != arg_class::bytes) return format_error::argument_type;
      break;
    case 's':
      if (used + 2 > count) return format_error::too_few;
      if (classes[used++] != arg_class::text) return format_error::argument_type;
      if (classes[used++] != arg_class::uint64) return format_error::argument_type;
      break;
    default:
      return format_error::bad_directive;
    }
  }
  return used == count ? format_error::ok : format_error::too_many;
}

// Never defined: reaching one of these during constant evaluation turns a bad
// format into a build error whose message names the fault.
void format_error_argument_type_does_not_suit_conversion();
void format_error_too_few_arguments();
void format_error_too_many_arguments();
void format_error_format_ends_inside_conversion();
void format_error_unknown_scan_directive();

consteval void report(format_error e) {
  switch (e) {
  case format_error::ok: break;
  case format_error::argument_type: format_error_argument_type_does_not_suit_conversion(); break;
  case format_error::too_few: format_error_too_few_arguments(); break;
  case format_error::too_many: format_error_too_many_arguments(); break;
  case format_error::incomplete: format_error_format_ends_inside_conversion(); break;
  case format_error::bad_directive: format_error_unknown_scan_directive(); break;
  }
}

} // namespace format_detail

// A printing format checked against the argument types A... when the call is
// compiled. Take it as `format_of<A...>` (or format_string<std::type_identity_t<A>...>)
// so A is deduced from the arguments only.
template <class... A>
struct format_string {
  const char* text;
  consteval format_string(const char* s) : text(s) {
    constexpr format_detail::arg_class classes[] = {format_detail::classify<A>()..., format_detail::arg_class::other};
    format_detail::report(format_detail::check_print(s, classes, sizeof...(A)));
  }
};
template <class... A>
using format_of = format_string<std::type_identity_t<A>...>;

// A scanning format checked against the argument types A... at compile time.
template <class... A>
struct scan_format {
  const char* text;
  consteval scan_format(const char* s) : text(s) {
    constexpr format_detail::arg_class classes[] = {format_detail::classify<A>()..., format_detail::arg_class::other};
    format_detail::report(format_detail::check_scan(s, classes, sizeof...(A)));
  }
};
template <class... A>
using scan_format_of = scan_format<std::type_identity_t<A>...>;

// For static_assert tests of the checker: true when `format` suits A....
template <class... A>
consteval bool is_valid_format(const char* format) {
  constexpr format_detail::arg_class classes[] = {format_detail::classify<A>()..., format_detail::arg_class::other};
  return format_detail::check_print(format, classes, sizeof...(A)) == format_detail::format_error::ok;
}
template <class... A>
consteval bool is_valid_scan_format(const char* format) {
  constexpr format_detail::arg_class classes[] = {format_detail::classify<A>()..., format_detail::arg_class::other};
  return format_detail::check_scan(format, classes, sizeof...(A)) == format_detail::format_error::ok;
}

// Converts one checked argument into what the variadic implementation reads:
// enums become their underlying integer, nullptr a null pointer; the rest pass
// as they are (the usual promotions do the remainder). Wrappers written like
//   template <class... A> void log_message(const char* c, format_of<A...> f, A... a)
//   { log_message_args(c, f.text, format_arg(a)...); }
// forward through it to their own `...` function that calls text_vformat.
template <class T>
constexpr auto format_arg(T value) {
  if constexpr (std::is_enum_v<T>) return static_cast<std::underlying_type_t<T>>(value);
  else if constexpr (std::is_same_v<T, std::nullptr_t>) return static_cast<const void*>(nullptr);
  else return value;
}

// ---- formatting: unchecked entry points ------------------------------------
// These read the arguments as the checked forms describe; a caller that holds
// a va_list (or forwards with format_arg) uses them. Each returns true when all
// output was delivered.

// Into the text sink [output, output_end) with mode none; the text is always
// terminated when output < output_end. A piece that does not fit is cut,
// leaving room for the terminator, and the result is false.
bool text_vformat(char* output, char* output_end, const char* format, va_list args);
// As text_vformat with a mode, writing at *position and leaving *position at
// the terminating zero (for appending several pieces to one text).
bool text_vformat_at(char** position, char* output_end, format_mode mode, const char* format, va_list args);
bool text_format_args(char* output, char* output_end, format_mode mode, const char* format, ...);
bool text_append_args(char** position, char* output_end, format_mode mode, const char* format, ...);
// Into a byte buffer at its cursor (reserving room as it goes); false only when
// out of memory. The cursor ends after the bytes written; end is raised to at
// least the cursor.
bool buffer_vprintf(buffer* b, format_mode mode, const char* format, va_list args);
bool buffer_printf_args(buffer* b, format_mode mode, const char* format, ...);

// ---- formatting: checked ---------------------------------------------------

// Mode none into [output, output_end). True when everything fitted.
template <class... A>
inline bool text_format(char* output, char* output_end, format_of<A...> format, A... args) {
  return text_format_args(output, output_end, format_mode::none, format.text, format_arg(args)...);
}
// Mode url (URL component escaping of %s) into [output, output_end).
template <class... A>
inline bool text_format_url(char* output, char* output_end, format_of<A...> format, A... args) {
  return text_format_args(output, output_end, format_mode::url, format.text, format_arg(args)...);
}
// Mode none at *position, which is left at the terminating zero.
template <class... A>
inline bool text_append(char** position, char* output_end, format_of<A...> format, A... args) {
  return text_append_args(position, output_end, format_mode::none, format.text, format_arg(args)...);
}
// Mode none into a byte buffer at its cursor. False only when out of memory.
template <class... A>
inline bool buffer_printf(buffer* b, format_of<A...> format, A... args) {
  return buffer_printf_args(b, format_mode::none, format.text, format_arg(args)...);
}
// Mode json (JSON string escaping of %s) into a byte buffer at its cursor.
template <class... A>
inline bool buffer_printf_json(buffer* b, format_of<A...> format, A... args) {
  return buffer_printf_args(b, format_mode::json, format.text, format_arg(args)...);
}
// ---- scanning ---------------------------------------------------------------
// Each returns true when the whole format matched; then the cursor is advanced
// past the matched text. On failure the cursor stays where it was (what the
// directives stored before the failure may have been written).

// Scan [*cursor, end); the text scanners pass end = the terminating zero.
bool text_vscan_range(const char** cursor, const char* end, const char* format, va_list args);
bool text_scan_args(const char** cursor, const char* format, ...);
bool buffer_scan_args(buffer* b, const char* format, ...);

// Scan a zero-terminated text from *cursor.
template <class... A>
inline bool text_scan(const char** cursor, scan_format_of<A...> format, A... args) {
  return text_scan_args(cursor, format.text, args...);
}
// Scan from the start of a zero-terminated text.
template <class... A>
inline bool text_scan_string(const char* text, scan_format_of<A...> format, A... args) {
  return text_scan_args(&text, format.text, args...);
}
// Scan the content of a buffer at its cursor (up to end).
template <class... A>
inline bool buffer_scan(buffer* b, scan_format_of<A...> format, A... args) {
  return buffer_scan_args(b, format.text, args...);
}

// ---- small helpers ------------------------------------------------------------

// Pointer to the first byte above 0x20; trailing bytes up to 0x20 are cut off
// in place.
char* text_trim(char* text);
// 0 when `text` begins with `prefix`, else the difference of the first
// differing bytes (as unsigned char); the nocase form folds ASCII case.
int text_has_prefix(const char* text, const char* prefix);
int text_has_prefix_nocase(const char* text, const char* prefix);
// Next code point of a UTF-8 text, advancing *cursor; 0 at the terminating zero
// (the cursor does not move then). 1 to 3 byte sequences decode; an invalid or
// 4-byte lead byte or a bad continuation byte gives `replacement`, the cursor
// moving past the bytes examined.
uint32_t utf8_next(const char** cursor, uint32_t replacement);
// Append a code point up to U+FFFF as 1 to 3 bytes at *output when it fits
// together with a terminating zero; otherwise zero-fill to output_end and set
// *output to output_end, so every later append is dropped. Returns whether it fitted.
bool utf8_put(char** output, char* output_end, uint32_t code_point);
// A text cut at a byte count may end inside a character: drop the leading
// bytes of that last, unfinished character (writing a zero where it began).
// Returns the new length. Bytes that do not start a sequence are left alone.
size_t utf8_drop_partial(char* text, size_t length);
// Write a zero at output when output < output_end.
void text_terminate(char* output, char* output_end);
// "Sun, 06 Nov 1994 08:49:37 GMT" at the buffer's cursor → seconds since 1970
// (UTC), or 0 when it does not parse. The cursor does not move.
int64_t http_date_parse(const buffer* b);
// The same for a zero-terminated text.
int64_t http_date_parse_text(const char* text);
