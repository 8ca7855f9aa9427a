// Board configuration text, as read from the board for the secured-CCI check.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "bus_com.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int adapter = data[0] % 4;
  // Cut to the board's 4096-byte record, terminated as the library does.
  std::string txt(reinterpret_cast<const char *>(data + 1), size - 1 > 4096 ? 4096 : size - 1);
  int r = cfg_says_secure(txt.c_str(), adapter);
  if (r != 0 && r != 1) __builtin_trap();
  return 0;
}
