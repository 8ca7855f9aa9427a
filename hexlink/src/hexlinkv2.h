// Exported functions of hexlink-x64. Every export returns a signed 64-bit
// status (HexlinkStatus.h) unless its line says otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>

#define HEXLINKV2_API extern "C" __attribute__((visibility("default")))

namespace hexlink {
struct PlatformHandleBlock;
}
// Opaque to hosts: the address of the selected platform's handle block.
typedef hexlink::PlatformHandleBlock* PlatformHandle;

// Status codes and the last-error stack.
HEXLINKV2_API int64_t HEXLINKV2_GetErrorString(int64_t code, char* text, uint32_t size);
HEXLINKV2_API int64_t HEXLINKV2_GetLastErrorString(char* text, uint64_t size, uint32_t* remaining);
HEXLINKV2_API int64_t HEXLINKV2_GetLastErrorStringEx(char* text, uint64_t size, uint32_t* remaining,
                                                     uint64_t* code, uint64_t* nativeCode);
// `args` is the host's own, already started argument list.
HEXLINKV2_API int64_t HEXLINKV2_SetUserError(const char* format, va_list args);

// Life cycle and information.
HEXLINKV2_API int64_t HEXLINKV2_Load(uint64_t unused, const char* loadPath);
HEXLINKV2_API int64_t HEXLINKV2_Init(const char* platformName, const char* commsLibrary,
                                     const char* captureLibrary, const char* configLibrary,
                                     int16_t debug, PlatformHandle* platform);
HEXLINKV2_API int64_t HEXLINKV2_Unload(uint64_t unused);
HEXLINKV2_API int64_t HEXLINKV2_GetVersion(uint16_t* major, uint16_t* minor, uint16_t* patch,
                                           char* text, int32_t size);
HEXLINKV2_API int64_t HEXLINKV2_GetPath(char* text, int32_t size);
// Returns a text owned by the library.
HEXLINKV2_API const char* HEXLINKV2_GetPlatformName(PlatformHandle platform);
HEXLINKV2_API int64_t HEXLINKV2_GetBuildInfoCapture(PlatformHandle platform, uint32_t* version,
                                                    char* text);
HEXLINKV2_API int64_t HEXLINKV2_GetBuildInfoConfig(PlatformHandle platform, char* text);
HEXLINKV2_API int64_t HEXLINKV2_SettingForTorvaneAndSnapwell(uint32_t flag);

// Comms interfaces and register access.
#include "hexlinkv2_comms.h"
// Register maps.
#include "hexlinkv2_regmap.h"
// Capture, CSI-2, GPIO.
#include "hexlinkv2_capture.h"
