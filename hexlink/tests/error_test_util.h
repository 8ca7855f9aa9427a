// Helpers shared by the error-stack tests.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "hexlinkv2.h"

namespace hexlink_test {

struct Popped {
  int64_t result;
  std::string text;
  uint32_t remaining;
  uint64_t code;
  uint64_t native;
};

inline Popped PopEx(size_t size = 512) {
  std::vector<char> buffer(size == 0 ? 1 : size, '#');
  // The 777 shows whether the call wrote remaining; code and native stay 0 if it leaves them
  // alone.
  Popped p{0, {}, 777, 0, 0};
  // Size 0 is passed with a null pointer, the harshest form of "no buffer".
  p.result = HEXLINKV2_GetLastErrorStringEx(size == 0 ? nullptr : buffer.data(), size,
                                            &p.remaining, &p.code, &p.native);
  if (size > 0) p.text = buffer.data();
  return p;
}

// The export takes a va_list, which only a variadic function can build from plain arguments.
inline int64_t UserError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int64_t status = HEXLINKV2_SetUserError(format, args);
  va_end(args);
  return status;
}

// Pops until the stack is empty; returns the texts newest first.
inline std::vector<std::string> DrainStack() {
  std::vector<std::string> texts;
  for (;;) {
    Popped p = PopEx();
    // An empty stack also delivers a text, so the result and not the text has to end the loop.
    if (p.result != 1) return texts;
    texts.push_back(p.text);
  }
}

}  // namespace hexlink_test
