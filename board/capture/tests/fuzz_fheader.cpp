// Frame headers come from the device: the check must accept only frames
// whose every buffer lies inside the received bytes.
#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "cap_log.h"
#include "hfuqzr_grab.h"

static void quiet(void *, const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  cap_log_set(quiet, nullptr);
  if (size > UINT32_MAX) return 0;
  if (uqzr_chk_fheader(data, (uint32_t)size, 0) != 0) return 0;
  if (uqzr_chk_fheader(data, (uint32_t)size, 1) != 0) return 0;
  uint32_t n;
  __builtin_memcpy(&n, data + UQZR_OFF_N_BUFFERS, 4);
  uint64_t lowest = 0;
  for (uint32_t b = 0; b < n; b++) {
    uqzr_buf_loc_t loc;
    int rc = uqzr_buf_locate(data, b, &loc);
    assert(rc == 0);
    assert(loc.meta_off >= UQZR_HDR_LEN && loc.meta_off >= lowest);
    assert(loc.meta_off + (uint64_t)loc.meta_len == loc.data_off);
    assert((uint64_t)loc.data_off + loc.data_len <= size);
    lowest = (uint64_t)loc.data_off + loc.data_len;
    // Touch both ends so the sanitizers see any read outside the input.
    volatile uint8_t sink = loc.data_len ? data[loc.data_off] ^ data[loc.data_off + loc.data_len - 1] : 0;
    (void)sink;
    (void)rc;
  }
  return 0;
}
