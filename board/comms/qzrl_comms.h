// Exported interface of QZRL_COMMS: board enumeration and the common comms
// contract, virtual registers, GPIO and clock. Handles are the addresses of
// the library's own instance records.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Puts one C interface over a board's virtual registers, GPIO pins and clocks, and pulls in the
// bus access declared in the second header. A caller either opens a handle with a New call and
// passes it back until Del, or uses the legacy style, where Init, Read, Write and Fini share one
// instance held by the library. Data comes back through pointer arguments, while transfers return
// a status that is 0 on success.
#define QZRL_COMMS_API __attribute__((visibility("default")))

// The ctx given at registration comes back as the first argument, so a plain function can reach
// its caller's state without globals.
typedef void (*qzr_comm_logger_t)(void *ctx, const char *txt);

// Common contract.
QZRL_COMMS_API int32_t QZRL_COMMS_Enum_Devices(uint32_t size, uint8_t *ids, uint32_t *count);
QZRL_COMMS_API int32_t QZRL_COMMS_GetBuildInfo(uint32_t *version, char *txt);
QZRL_COMMS_API int32_t QZRL_COMMS_Get_Display_String(char *txt);
// The buffer has no length argument, so the caller must supply enough room for the text.
QZRL_COMMS_API int32_t QZRL_COMMS_Get_Error_Text(char *txt);
QZRL_COMMS_API int32_t QZRL_COMMS_Get_Num_Comms_Types(void);
QZRL_COMMS_API int32_t QZRL_COMMS_Get_Comms_Type_String(uint32_t index, char *txt);
QZRL_COMMS_API const char *qzrc_get_err_string(int code);
// Works across protocols: virtual-register and CCI handles both give their board, and an unlisted
// handle gives 0.
QZRL_COMMS_API uint32_t QZR_GetBoardId(uint64_t handle);
QZRL_COMMS_API int32_t QZR_SetCommLoggerContol(uint32_t ctrl);
QZRL_COMMS_API int32_t QZR_SetCommLogger(void *ctx, qzr_comm_logger_t logger);
// Here the logger comes before ctx, the reverse of QZR_SetCommLogger.
QZRL_COMMS_API int32_t QZR_SetCommScriptLogger(uint32_t ctrl, qzr_comm_logger_t logger, void *ctx);
QZRL_COMMS_API uint8_t QZR_crc8ccitt(const uint8_t *data, uint32_t size, uint8_t first);
// A process-wide int that callers can write; the 0 set through SEC_SUPPORT_CHECK=0 stays in force
// until something writes another value.
QZRL_COMMS_API extern int g_sec_check;

// Legacy PLATFORM type: the board's virtual registers.
QZRL_COMMS_API int32_t QZRL_COMMS_Init_PLATFORM(uint32_t board_id, uint32_t argc, char **argv);
QZRL_COMMS_API int32_t QZRL_COMMS_Write_PLATFORM(uint32_t dev, uint32_t idx_hi, uint32_t idx_lo,
                                                 uint8_t *buf, uint32_t size);
QZRL_COMMS_API int32_t QZRL_COMMS_Read_PLATFORM(uint32_t dev, uint32_t idx_hi, uint32_t idx_lo,
                                                uint8_t *buf, uint32_t size);
QZRL_COMMS_API int32_t QZRL_COMMS_Fini_PLATFORM(void);

// Virtual-register handles.
QZRL_COMMS_API int32_t QZR_VReg_New(uint64_t *handle, uint32_t board_id, uint32_t bus_id);
QZRL_COMMS_API int32_t QZR_VReg_Del(uint64_t handle);
QZRL_COMMS_API int32_t QZR_VReg_Read(uint64_t handle, uint32_t dev, uint64_t offset, uint8_t *buf,
                                     uint32_t len);
QZRL_COMMS_API int32_t QZR_VReg_Write(uint64_t handle, uint32_t dev, uint64_t offset,
                                      const uint8_t *data, uint32_t len);
QZRL_COMMS_API uint64_t QZR_GetLegacyVReg(void);

// GPIO, clock and identification (handle 0: the legacy PLATFORM instance).
QZRL_COMMS_API int32_t QZR_GPIO_Configure(uint64_t handle, uint32_t pin, uint32_t input);
QZRL_COMMS_API int32_t QZR_GPIO_ConfigureWithValue(uint64_t handle, uint32_t pin, uint32_t input,
                                                   uint8_t value);
QZRL_COMMS_API int32_t QZR_GPIO_Write(uint64_t handle, uint32_t pin, uint32_t value);
QZRL_COMMS_API int32_t QZR_GPIO_Read(uint64_t handle, uint32_t pin, uint8_t *value);
QZRL_COMMS_API int32_t QZR_Clk_Configure(uint64_t handle, uint32_t output, uint32_t hz);
QZRL_COMMS_API int32_t QZR_Clk_GetConfig(uint64_t handle, uint32_t output, uint32_t *hz,
                                         uint32_t *status);
QZRL_COMMS_API int32_t QZR_GetUname(uint64_t handle, char *txt);
QZRL_COMMS_API int32_t QZR_GetGitVersion(uint64_t handle, char *txt);

#ifdef __cplusplus
}
#endif

// Register access over the I2C, I3C and SPI buses.
#include "qzrl_comms_bus.h"
