// Test support: what a buffer holds as a string, and a buffer freed at the
// end of its scope.
#pragma once
#include <string>

#include "core/buffer.h"

namespace test_support {

// The bytes from begin to end (not from the cursor).
inline std::string buffer_text(const buffer* b) {
  return std::string(reinterpret_cast<const char*>(buffer_begin(b)), buffer_length(b));
}

// A fresh buffer, freed with the object.
struct owned_buffer {
  buffer* b = buffer_create();
  ~owned_buffer() { buffer_free(b); }
};

} // namespace test_support
