// Exported register-map functions of hexlink-x64: load maps, list their items
// and enumerated values, read their .ini bus parameters, and read, write and
// poll registers and bit fields by full name through a comms handle.
#pragma once

#include <cstdint>

#ifndef HEXLINKV2_API
#define HEXLINKV2_API extern "C" __attribute__((visibility("default")))
#endif

namespace hexlink {
struct CommsInterface;
}

// A map handle is the address of the map's record; 0 means none.
HEXLINKV2_API int64_t HEXLINKV2_MapLoad(const char *path, uint64_t *handle);
HEXLINKV2_API int64_t HEXLINKV2_MapLoadWithIni(const char *path, uint64_t *handle);
// Releases every loaded map; every map handle is invalid afterwards.
HEXLINKV2_API int64_t HEXLINKV2_MapRelease();

HEXLINKV2_API int64_t HEXLINKV2_MapGetNbItems(uint64_t handle, uint64_t *count);
HEXLINKV2_API int64_t HEXLINKV2_MapGetList(uint64_t handle, uint64_t *first);
HEXLINKV2_API int64_t HEXLINKV2_MapGetItemInfo(uint64_t handle, const char *name, uint32_t *type,
                                               uint32_t *dataType, uint32_t *access, uint32_t *size, uint32_t *lsb,
                                               uint32_t *msb, uint32_t *fractionBits, uint64_t *baseAddress,
                                               uint64_t *offset, uint64_t *resetValue, uint32_t *reserved);
HEXLINKV2_API int64_t HEXLINKV2_MapGetItemInfoByIndex(uint64_t handle, uint64_t index, char *fullName,
                                                      int32_t fullNameSize, uint32_t *type, uint32_t *dataType,
                                                      uint32_t *access, uint32_t *size, uint32_t *lsb, uint32_t *msb,
                                                      uint32_t *fractionBits, uint64_t *baseAddress, uint64_t *offset,
                                                      uint64_t *resetValue, uint32_t *reserved);

HEXLINKV2_API int64_t HEXLINKV2_MapGetLutSize(uint64_t handle, const char *name, uint64_t *count);
HEXLINKV2_API int64_t HEXLINKV2_MapGetLutEntrie(uint64_t handle, const char *name, uint64_t index, char *lutName,
                                                int32_t lutNameSize, uint64_t *value);

HEXLINKV2_API int64_t HEXLINKV2_MapRead(uint64_t handle, hexlink::CommsInterface *comms, const char *name,
                                        uint64_t *value);
HEXLINKV2_API int64_t HEXLINKV2_MapWrite(uint64_t handle, hexlink::CommsInterface *comms, const char *name,
                                         uint64_t value);
HEXLINKV2_API int64_t HEXLINKV2_MapReadReg(uint64_t handle, hexlink::CommsInterface *comms, const char *name,
                                           char *text, int32_t textSize);
HEXLINKV2_API int64_t HEXLINKV2_MapWriteReg(uint64_t handle, hexlink::CommsInterface *comms, const char *name,
                                            const char *lutName);
HEXLINKV2_API int64_t HEXLINKV2_MapWaitForReg(uint64_t handle, hexlink::CommsInterface *comms, const char *name,
                                              uint64_t expected, uint64_t timeoutMs, uint32_t pollMs);
HEXLINKV2_API int64_t HEXLINKV2_MapWaitForRegText(uint64_t handle, hexlink::CommsInterface *comms,
                                                  const char *name, const char *expectedName, uint64_t timeoutMs,
                                                  uint32_t pollMs);

// Returns a text owned by the map (valid until release), or 0.
HEXLINKV2_API const char *HEXLINKV2_MapGetCommsParams(uint64_t handle, const char *section, uint32_t index);
HEXLINKV2_API int64_t HEXLINKV2_MapGetCommsParamsCount(uint64_t handle, uint32_t *count);
HEXLINKV2_API int64_t HEXLINKV2_MapGetCommsParamsCountPlatform(uint64_t handle, const char *section,
                                                               uint32_t *count);
// text must hold 80 bytes: comms types are at most 79 characters.
HEXLINKV2_API int64_t HEXLINKV2_MapGetCommsType(uint64_t handle, char *text);
HEXLINKV2_API int64_t HEXLINKV2_MapGetDeviceAddress(uint64_t handle, uint64_t *address);
HEXLINKV2_API int64_t HEXLINKV2_MapGetEndianness(uint64_t handle, uint32_t *flag);
