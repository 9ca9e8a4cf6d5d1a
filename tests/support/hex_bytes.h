// Hex text <-> bytes for tests that compare against published vectors.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Reads two digits at a time; a trailing odd digit is dropped, so "abc" gives the single byte
// 0xab.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high nibble first in lower case, so the byte 0xAB becomes "ab".
inline std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}
