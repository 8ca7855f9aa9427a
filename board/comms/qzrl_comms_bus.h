// Exported register access over the board's I2C (CCI and its relatives), I3C
// and SPI buses. Handles are the addresses of the library's instance records;
// every legacy type has Init, Write, Read and Fini with the common arguments.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QZRL_COMMS_API
// Opens the board's I2C, I3C and SPI buses to C callers as indexed register reads and writes.
// Control runs in two styles: the macro below declares a four-call set that works on one shared
// instance per type, while the New, Read, Write and Del calls work on handles the caller keeps.
// The families differ mainly in how the register index goes on the wire: its width, its byte order
// or an added CRC. A handle comes from New and goes back through Del once its transfers are over.
#define QZRL_COMMS_API __attribute__((visibility("default")))
#endif

// Token pasting builds the four names from T, so a type added to the list below gets identical
// signatures and needs all four defined. The register address arrives in two 32-bit halves, idx_hi
// and idx_lo.
#define QZRL_COMMS_LEGACY(T)                                                                     \
  QZRL_COMMS_API int32_t QZRL_COMMS_Init_##T(uint32_t board_id, uint32_t argc, char **argv);     \
  QZRL_COMMS_API int32_t QZRL_COMMS_Write_##T(uint32_t dev, uint32_t idx_hi, uint32_t idx_lo,    \
                                              uint8_t *buf, uint32_t size);                      \
  QZRL_COMMS_API int32_t QZRL_COMMS_Read_##T(uint32_t dev, uint32_t idx_hi, uint32_t idx_lo,     \
                                             uint8_t *buf, uint32_t size);                       \
  QZRL_COMMS_API int32_t QZRL_COMMS_Fini_##T(void);

// Expands to QZRL_COMMS_Init_CCI, QZRL_COMMS_Write_CCI, QZRL_COMMS_Read_CCI and
// QZRL_COMMS_Fini_CCI.
QZRL_COMMS_LEGACY(CCI)
QZRL_COMMS_LEGACY(CCI_24)
QZRL_COMMS_LEGACY(V2W8)
QZRL_COMMS_LEGACY(CCIWIN)
QZRL_COMMS_LEGACY(SEC_CCI)
QZRL_COMMS_LEGACY(I2C_INDEXED)
QZRL_COMMS_LEGACY(I3C_CCI)
QZRL_COMMS_LEGACY(I3C_V2W8)
QZRL_COMMS_LEGACY(SPISB)
#undef QZRL_COMMS_LEGACY

// I2C handles. Device addresses are in 8-bit form; above 255 the high byte is
// the read form. Speeds in kHz, -1 keeps the board's; channel and adapter -1
// mean 0.
QZRL_COMMS_API int32_t QZR_CCI_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                   int channel, int adapter);
// Also accepts handles opened by the CCI_24, V2W8, SEC_CCI, I2C_INDEXED and CCIWIN openers.
QZRL_COMMS_API int32_t QZR_CCI_Del(uint64_t handle);
// The 16-bit index goes out most significant byte first: 0x3000 is sent as 0x30, 0x00. A dev of
// 0x20 addresses the 7-bit device 0x10.
QZRL_COMMS_API int32_t QZR_CCI_Read(uint64_t handle, uint32_t dev, uint16_t index, uint8_t *buf,
                                    uint32_t size);
QZRL_COMMS_API int32_t QZR_CCI_Write(uint64_t handle, uint32_t dev, uint16_t index, uint8_t *buf,
                                     uint32_t size);
// Handle 0 means the legacy CCI instance; with none open the result is 0x20020.
QZRL_COMMS_API int32_t QZR_CCI_SetSpeed(uint64_t handle, uint32_t khz);
QZRL_COMMS_API int32_t QZR_I2C_SetFreq(uint64_t handle, uint32_t khz);

QZRL_COMMS_API int32_t QZR_CCI_24_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                      int channel, int adapter);
QZRL_COMMS_API int32_t QZR_CCI_24_Del(uint64_t handle);
QZRL_COMMS_API int32_t QZR_CCI_24_Read(uint64_t handle, uint32_t dev, uint32_t index,
                                       uint8_t *buf, uint32_t size);
QZRL_COMMS_API int32_t QZR_CCI_24_Write(uint64_t handle, uint32_t dev, uint32_t index,
                                        uint8_t *buf, uint32_t size);

QZRL_COMMS_API int32_t QZR_V2W8_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                    int channel, int adapter);
QZRL_COMMS_API int32_t QZR_V2W8_Del(uint64_t handle);
QZRL_COMMS_API int32_t QZR_V2W8_Read(uint64_t handle, uint32_t dev, uint8_t index, uint8_t *buf,
                                     uint32_t size);
QZRL_COMMS_API int32_t QZR_V2W8_Write(uint64_t handle, uint32_t dev, uint8_t index, uint8_t *buf,
                                      uint32_t size);

// A window handle transfers through QZR_CCI_Read/Write, without the window.
QZRL_COMMS_API int32_t QZR_CCIWIN_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                      int channel, int adapter, int win_cfg_addr,
                                      int win_start_addr);

// Opening fails with 0x2002C when the board's configuration text does not list the bus as secure,
// unless that check is switched off.
QZRL_COMMS_API int32_t QZR_SEC_CCI_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                       int channel, int adapter);
QZRL_COMMS_API int32_t QZR_SEC_CCI_Del(uint64_t handle);
// A CRC mismatch returns 0x20028 with buf already filled, so check the result before using the
// data.
QZRL_COMMS_API int32_t QZR_SEC_CCI_Read(uint64_t handle, uint32_t dev, uint16_t index,
                                        uint8_t *buf, uint32_t size);
// A nonzero ack sets an extra flag on the read message: 0xC1 instead of 0x41.
QZRL_COMMS_API int32_t QZR_SEC_CCI_ReadAck(uint64_t handle, uint32_t dev, uint16_t index,
                                           uint8_t *buf, uint32_t size, uint8_t ack);
// The two index bytes and the data share a limit of 253 bytes, so size can be 251 at most.
QZRL_COMMS_API int32_t QZR_SEC_CCI_Write(uint64_t handle, uint32_t dev, uint16_t index,
                                         uint8_t *buf, uint32_t size);

// index_size runs from 0, a plain read without an index, to 8; 9 is refused with 0x20034. A
// nonzero index_le sends the low byte first.
QZRL_COMMS_API int32_t QZR_I2C_INDEXED_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                           int channel, int adapter, int index_size,
                                           int index_le);
QZRL_COMMS_API int32_t QZR_I2C_INDEXED_Del(uint64_t handle);
QZRL_COMMS_API int32_t QZR_I2C_INDEXED_Read(uint64_t handle, uint32_t dev, uint64_t index,
                                            uint8_t *buf, uint32_t size);
QZRL_COMMS_API int32_t QZR_I2C_INDEXED_Write(uint64_t handle, uint32_t dev, uint64_t index,
                                             uint8_t *buf, uint32_t size);

// SPI single-burst handles (arguments -1 for the defaults).
QZRL_COMMS_API int32_t QZR_SPISB_New(uint64_t *handle, uint32_t board_id, uint32_t speed_khz,
                                     uint32_t channel, uint32_t bus, uint32_t cs, uint32_t mode,
                                     uint32_t index_bytes, uint32_t latency_bytes);
QZRL_COMMS_API int32_t QZR_SPISB_Del(uint64_t handle);
// dev is ignored; the chip select was fixed at opening.
QZRL_COMMS_API int32_t QZR_SPISB_Read(uint64_t handle, uint32_t dev, uint64_t index, uint8_t *buf,
                                      uint32_t size);
QZRL_COMMS_API int32_t QZR_SPISB_Write(uint64_t handle, uint32_t dev, uint64_t index,
                                       uint8_t *buf, uint32_t size);
QZRL_COMMS_API int32_t QZR_SPI_RawWriteRead(uint64_t handle, const uint8_t *wr, uint8_t *rd,
                                            uint32_t size);
// Needs a device that reports delay support; 0 goes back to the latency form.
QZRL_COMMS_API int32_t QZR_SPI_SetReadDelay(uint64_t handle, uint16_t usec);
QZRL_COMMS_API int32_t QZR_SPI_SetSpeed(uint64_t handle, uint32_t khz);

#ifdef __cplusplus
}
#endif
