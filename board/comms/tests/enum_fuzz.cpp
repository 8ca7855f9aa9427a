// Enumeration reply text from the board server.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "hc_clt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string txt(reinterpret_cast<const char *>(data), size);  // as received: zero-terminated
  int32_t ids[HC_MAX_BRDS];
  int cnt = 0;
  if (enum_parse_text(0, txt.c_str(), ids, HC_MAX_BRDS, &cnt) == 0) {
    if (cnt < 0 || cnt > HC_MAX_BRDS) __builtin_trap();
    for (int i = 0; i < cnt; i++)
      if (ids[i] < 0) __builtin_trap();
  }
  return 0;
}
