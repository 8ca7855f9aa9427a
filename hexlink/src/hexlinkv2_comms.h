// Exported comms-interface and register-access functions of hexlink-x64:
// boards and protocols of the selected platform, comms handles, and register
// reads, writes, bursts and polling waits through a comms handle.
#pragma once

#include <cstdint>

#ifndef HEXLINKV2_API
#define HEXLINKV2_API extern "C" __attribute__((visibility("default")))
#endif

namespace hexlink {
struct CommsInterface;
struct PlatformHandleBlock;
}  // namespace hexlink

// Comms interfaces. A comms handle is the address of its record.
HEXLINKV2_API int64_t HEXLINKV2_EnumComms(hexlink::PlatformHandleBlock* platform, uint32_t* list,
                                          uint32_t capacity, uint32_t* count);
// Board id -1: the first board enumeration lists.
HEXLINKV2_API int64_t HEXLINKV2_CommsLegacyGetInterface(hexlink::PlatformHandleBlock* platform, int64_t boardId,
                                                        const char* protocol, uint64_t addressSelector,
                                                        uint64_t busSpeedKhz, uint64_t deviceAddress,
                                                        uint64_t swapBytes, uint64_t resetPin, uint32_t argc,
                                                        char** argv, hexlink::CommsInterface** comms);
// Releases the record and sets the caller's handle to null.
HEXLINKV2_API int64_t HEXLINKV2_CommsLegacyReleaseInterface(hexlink::CommsInterface** comms);
HEXLINKV2_API int64_t HEXLINKV2_CommsGetProtocol(hexlink::PlatformHandleBlock* platform, uint32_t* count,
                                                 int32_t index, char* text, int32_t size);
// Takes the oldest error of the interface's own list.
HEXLINKV2_API int64_t HEXLINKV2_CommsGetError(hexlink::CommsInterface* comms, uint64_t* code, char* text,
                                              uint64_t size, uint32_t* more);
HEXLINKV2_API int64_t HEXLINKV2_CommsChangeEndianess(hexlink::CommsInterface* comms, uint64_t swap);
// The duration is in the platform's unit.
HEXLINKV2_API int64_t HEXLINKV2_DeviceReset(hexlink::PlatformHandleBlock* platform, hexlink::CommsInterface* comms,
                                            uint32_t duration);
// text: at least 256 bytes.
HEXLINKV2_API int64_t HEXLINKV2_GetBuildInfoComms(hexlink::PlatformHandleBlock* platform, uint32_t* version,
                                                  char* text);

// Register access by address.
HEXLINKV2_API int64_t HEXLINKV2_Read8(hexlink::CommsInterface* comms, uint64_t address, uint8_t* value);
HEXLINKV2_API int64_t HEXLINKV2_Read16(hexlink::CommsInterface* comms, uint64_t address, uint16_t* value);
HEXLINKV2_API int64_t HEXLINKV2_Read32(hexlink::CommsInterface* comms, uint64_t address, uint32_t* value);
HEXLINKV2_API int64_t HEXLINKV2_Read64(hexlink::CommsInterface* comms, uint64_t address, uint64_t* value);
HEXLINKV2_API int64_t HEXLINKV2_Write8(hexlink::CommsInterface* comms, uint64_t address, uint8_t value);
HEXLINKV2_API int64_t HEXLINKV2_Write16(hexlink::CommsInterface* comms, uint64_t address, uint16_t value);
HEXLINKV2_API int64_t HEXLINKV2_Write32(hexlink::CommsInterface* comms, uint64_t address, uint32_t value);
HEXLINKV2_API int64_t HEXLINKV2_Write64(hexlink::CommsInterface* comms, uint64_t address, uint64_t value);
// burst: bytes per call, 0 for 8.
HEXLINKV2_API int64_t HEXLINKV2_ReadBurst(hexlink::CommsInterface* comms, uint64_t address, uint8_t* buffer,
                                          int64_t size, uint32_t burst);
HEXLINKV2_API int64_t HEXLINKV2_WriteBurst(hexlink::CommsInterface* comms, uint64_t address, uint8_t* buffer,
                                           int64_t size, uint32_t burst);
HEXLINKV2_API int64_t HEXLINKV2_WriteBinary(hexlink::CommsInterface* comms, const char* path,
                                            uint64_t startAddress, uint32_t burst);
// Polling waits; times in milliseconds.
HEXLINKV2_API int64_t HEXLINKV2_Wait8(hexlink::CommsInterface* comms, uint64_t address, uint8_t value,
                                      int64_t timeoutMs, int64_t pollMs);
HEXLINKV2_API int64_t HEXLINKV2_Wait16(hexlink::CommsInterface* comms, uint64_t address, uint16_t value,
                                       int64_t timeoutMs, int64_t pollMs);
HEXLINKV2_API int64_t HEXLINKV2_Wait32(hexlink::CommsInterface* comms, uint64_t address, uint32_t value,
                                       int64_t timeoutMs, int64_t pollMs);
HEXLINKV2_API int64_t HEXLINKV2_Wait64(hexlink::CommsInterface* comms, uint64_t address, uint64_t value,
                                       int64_t timeoutMs, int64_t pollMs);
// sizeBits: 8, 16, 32 or 64; the bit must lie inside it.
HEXLINKV2_API int64_t HEXLINKV2_WaitBitSet(hexlink::CommsInterface* comms, uint32_t sizeBits, uint64_t address,
                                           uint8_t bit, int64_t timeoutMs, int64_t pollMs);
HEXLINKV2_API int64_t HEXLINKV2_WaitBitClear(hexlink::CommsInterface* comms, uint32_t sizeBits, uint64_t address,
                                             uint8_t bit, int64_t timeoutMs, int64_t pollMs);
