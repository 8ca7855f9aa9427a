/*
 * Searches USB for the ids in id_list and keeps the result in one shared context, made on first
 * use and released before each new search.
 */
#include "brd_enum.h"

#include <stdlib.h>

#include "cap_log.h"

const usb_ids_code_t id_list[BRD_N_IDS] = {
    {QZR_USB_VID, QZR_USB_PID0, 0xFF, 0, 0, 0},
    {QZR_USB_VID, QZR_USB_PID1, 0xFF, 0, 0, 0},
    {QZR_USB_VID, QZR_USB_PID2, 0xFF, 0, 0, 0},
    {QZR_USB_VID, QZR_USB_PID3, 0xFF, 0, 0, 0},
};

std::mutex enum_mutex;
UsbEnumCtx_t *enum_ctx;

int enum_run_l(void) {
  if (!enum_ctx) {
    // Zeroed, so the first search starts from an empty context.
    enum_ctx = (UsbEnumCtx_t *)calloc(1, sizeof *enum_ctx);
    if (!enum_ctx) {
      _cap_logger("E enum %s %dusb context allocation fail\n", CAP_SRC, __LINE__);
      return -1;
    }
  } else if (UsbEnumCtx_Release(enum_ctx)) {
    return -1;
  }
  return UsbEnum_FindMulti(enum_ctx, id_list, BRD_N_IDS);
}
