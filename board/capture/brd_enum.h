// The capture library's enumeration of the board's USB capture functions.
#ifndef BRD_ENUM_H
#define BRD_ENUM_H

#include <mutex>

#include "libusb_enum.h"

#define BRD_N_IDS 4

// The board's vendor id with its four product ids, vendor-specific interfaces.
extern const usb_ids_code_t id_list[BRD_N_IDS];

// Guards enum_ctx. Taken after the API lock when both are held.
extern std::mutex enum_mutex;
// The global context; an opened device takes it over and clears this.
extern UsbEnumCtx_t *enum_ctx;

// (Re)runs the enumeration into enum_ctx (made when missing); the caller holds
// enum_mutex. -1 when no context could be made or the old one is still in use,
// else the enumeration's warning and error bits (0: clean).
int enum_run_l(void);

#endif
