// Exported capture functions of hexlink-x64: capture boards and streams of
// the selected platform, frame grabs, and the board's CSI-2, GPIO and stream
// set-up.
#pragma once

#include <cstdint>

#ifndef HEXLINKV2_API
#define HEXLINKV2_API extern "C" __attribute__((visibility("default")))
#endif

namespace hexlink {
struct CaptureInterface;
struct CommsInterface;
struct PlatformHandleBlock;
}  // namespace hexlink

// Frame formats and streaming modes.
#define HEXLINKV2_CAPTURE_RAW 80
#define HEXLINKV2_CAPTURE_PAYLOAD 81
#define HEXLINKV2_STREAMING_MODE_STREAMING 0
#define HEXLINKV2_STREAMING_MODE_STORING 1
#define HEXLINKV2_GPIO_DIRECTION_OUTPUT 0
#define HEXLINKV2_GPIO_DIRECTION_INPUT 1

HEXLINKV2_API int64_t HEXLINKV2_EnumCapture(hexlink::PlatformHandleBlock* platform, uint32_t* list, uint32_t size,
                                            uint32_t* count);
// Board id -1: the first capture board. The two words before the handle are not read.
HEXLINKV2_API int64_t HEXLINKV2_CaptureLegacyGetInterface(hexlink::PlatformHandleBlock* platform, int64_t boardId,
                                                          uint64_t streamId, uint64_t bufferSize,
                                                          uint64_t frameCount, uint32_t streamingMode, uint64_t,
                                                          uint64_t, hexlink::CaptureInterface** capture);
// Releases the stream and sets the caller's handle to null.
HEXLINKV2_API int64_t HEXLINKV2_CaptureLegacyReleaseInterface(hexlink::CaptureInterface** capture);
// The buffer size a caller's frame buffers need for frames of that size.
HEXLINKV2_API int64_t HEXLINKV2_CaptureGetRequestedFrameSize(hexlink::PlatformHandleBlock* platform, uint64_t size,
                                                             uint64_t* requiredSize);
HEXLINKV2_API int64_t HEXLINKV2_CaptureStart(hexlink::CaptureInterface* capture);
HEXLINKV2_API int64_t HEXLINKV2_CaptureStop(hexlink::CaptureInterface* capture);
// Grabs into one of the stream's two buffers (valid until the second next
// grab). Returns the frame (RAW) or its payload, or null with the status set.
HEXLINKV2_API uint8_t* HEXLINKV2_CaptureGetFrame(hexlink::CaptureInterface* capture, uint32_t* byteCount,
                                                 uint32_t* payloadOffset, uint32_t* headerWord, uint32_t format,
                                                 int64_t* status);
// Grabs straight into the caller's buffer, which must hold the stream's
// buffer size (HEXLINKV2_CaptureGetRequestedFrameSize).
HEXLINKV2_API uint8_t* HEXLINKV2_CaptureGetFrameUser(hexlink::CaptureInterface* capture, uint8_t* buffer,
                                                     uint32_t bufferSize, uint32_t* byteCount,
                                                     uint32_t* payloadOffset, uint32_t* headerWord,
                                                     uint32_t format, int64_t* status);
HEXLINKV2_API int64_t HEXLINKV2_StreamFlush(hexlink::PlatformHandleBlock* platform, uint32_t timeoutMs);

// Board bring-up: sensor reset, CSI-2 receiver and grab stream.
HEXLINKV2_API int64_t HEXLINKV2_CSI2Init(hexlink::PlatformHandleBlock* platform, hexlink::CommsInterface* comms,
                                         hexlink::CaptureInterface* capture, uint32_t dataRateMbps,
                                         uint8_t laneCount, uint8_t* laneMap, uint32_t noDataMode,
                                         uint32_t value7, uint32_t value8, uint32_t value9, uint32_t value10);
HEXLINKV2_API int64_t HEXLINKV2_CSI2Free(hexlink::PlatformHandleBlock* platform, uint32_t timeoutMs, uint32_t);
HEXLINKV2_API int64_t HEXLINKV2_GPIO_Configure(hexlink::PlatformHandleBlock* platform, uint32_t pin,
                                               uint32_t direction);
HEXLINKV2_API int64_t HEXLINKV2_GPIO_Read(hexlink::PlatformHandleBlock* platform, uint32_t pin, uint8_t* value);
HEXLINKV2_API int64_t HEXLINKV2_GPIO_Write(hexlink::PlatformHandleBlock* platform, uint32_t pin, uint32_t value);
// frame: a whole grabbed frame with its header (RAW).
HEXLINKV2_API int64_t HEXLINKV2_GetFrameHardwareErrors(hexlink::PlatformHandleBlock* platform, uint8_t* frame,
                                                       uint32_t length, uint32_t* count);
