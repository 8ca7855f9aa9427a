// A grabbed frame comes from the board: its error count must be read only
// from inside the given bytes, and only from a complete version 2.1 header.
#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "qzr_ip.h"

static void quiet(void *, const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  QZRIP_SetLogger(nullptr, quiet);
  if (size > UINT32_MAX) return 0;
  // A heap copy of exactly the input, so the sanitizers see any overread.
  std::vector<uint8_t> buf(data, data + size);
  uint32_t cnt = 0;
  int rc = QZRIP_GetCapFrameErrCnt(buf.data(), (uint32_t)size, &cnt);
  if (rc == 0) {
    uint32_t ver;
    memcpy(&ver, data + 4, 4);
    assert(size >= 1024 && ver == 0x10002);
  } else {
    assert(cnt == UINT32_MAX);
  }
  return 0;
}
