// Text keys: the CRC-64 that turns names, paths and IDs into the 64-bit keys of
// hash tables and the file IDs of recordings.
#pragma once
#include <cstddef>
#include <cstdint>

// Key of a zero-terminated text (its bytes without the zero): CRC-64 with the
// reflected ECMA-182 polynomial 0xC96C5795D7870F42, starting from all ones, no
// final complement. key_of_text("123456789") == 0x66A2364420E6C605.
uint64_t key_of_text(const char* text);
// Continue a key over `length` more bytes; folding several fields into one key
// chains calls, each starting from the previous result (the first from
// key_start).
uint64_t key_update(uint64_t key, const void* bytes, size_t length);
// Starting value of a key before any bytes (all ones).
constexpr uint64_t key_start = ~uint64_t(0);
