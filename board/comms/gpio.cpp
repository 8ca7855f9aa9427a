// Board GPIO pins through the GPIO address space of the virtual registers.
#include <string.h>

#include "comm_base.h"
#include "vreg_com.h"

// Turns each pin operation into one virtual register transfer on device 8: configuration is a
// 4-byte word per pin, level a single byte per pin. The pin number is checked before an address is
// formed from it, and the transfer's own code goes back to the caller.
#define GPIO_DEV 8
#define GPIO_CFG_BASE 0x40000000ull
#define GPIO_LVL_BASE 0xC0000000ull
#define GPIO_PINS 32
#define GPIO_CFG_OUT 1u
#define GPIO_CFG_IN 2u
#define GPIO_CFG_INIT_HIGH 0x10000u

static int gpio_cfg(uint64_t handle, uint32_t pin, uint32_t word) {
  if (pin >= GPIO_PINS) {
    COMM_REPORT(0x2002D);
    return 0x2002D;
  }
  uint8_t b[4];
  memcpy(b, &word, 4);
  // Configuration words lie 4 bytes apart, so pin 5 is at 0x40000014.
  return vreg_handle_xfer(handle, 1, GPIO_DEV, GPIO_CFG_BASE + 4ull * pin, b, 4);
}

extern "C" {

QZRL_COMMS_API int32_t QZR_GPIO_Configure(uint64_t handle, uint32_t pin, uint32_t input) {
  return gpio_cfg(handle, pin, input ? GPIO_CFG_IN : GPIO_CFG_OUT);
}

QZRL_COMMS_API int32_t QZR_GPIO_ConfigureWithValue(uint64_t handle, uint32_t pin, uint32_t input,
                                                   uint8_t value) {
  // An output that starts high sends 0x10001.
  return gpio_cfg(handle, pin,
                  (input ? GPIO_CFG_IN : GPIO_CFG_OUT) | (value ? GPIO_CFG_INIT_HIGH : 0u));
}

QZRL_COMMS_API int32_t QZR_GPIO_Write(uint64_t handle, uint32_t pin, uint32_t value) {
  if (pin >= GPIO_PINS) {
    COMM_REPORT(0x2002D);
    return 0x2002D;
  }
  uint8_t b = value ? 0xFF : 0x00;
  // Levels lie one byte apart, so pin 5 is at 0xC0000005.
  return vreg_handle_xfer(handle, 1, GPIO_DEV, GPIO_LVL_BASE + pin, &b, 1);
}

QZRL_COMMS_API int32_t QZR_GPIO_Read(uint64_t handle, uint32_t pin, uint8_t *value) {
  if (pin >= GPIO_PINS) {
    COMM_REPORT(0x2002D);
    return 0x2002D;
  }
  COMM_NEED(value);
  return vreg_handle_xfer(handle, 0, GPIO_DEV, GPIO_LVL_BASE + pin, value, 1);
}

}  // extern "C"
