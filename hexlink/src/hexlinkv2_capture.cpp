// Exported capture functions: capture boards and streams of the selected
// platform, frame grabs, and the board's CSI-2, GPIO and stream set-up.
#include "hexlinkv2_capture.h"

#include "ExportGuard.h"
#include "HandleCheck.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "TraceLog.h"
#include "hexlinkv2.h"
#include "platformcx3.h"
#include "platformgrindle.h"
#include "platformqzrl.h"

using namespace hexlink;

namespace {
// Carries capture calls from the host to the platform behind a handle. Calls about boards, CSI-2
// and GPIO take the platform handle and choose by its type, while stream calls take the
// CaptureInterface obtained from CaptureLegacyGetInterface and use the start, stop and grab
// functions it carries. Both frame exports share CheckGrab and GrabInto and differ in who provides
// the buffer. A host gets an interface, sets up CSI-2 with it and a comms interface, starts,
// grabs, stops and finally releases it.
[[maybe_unused]] const int kTraceLevel = 1024;

// Capacity of the list a board id of -1 is looked up in.
constexpr uint32_t kFirstBoardListSize = 32;
// Sensor reset pulse before the CSI-2 set-up, in the platform's unit.
constexpr uint32_t kCsi2ResetDuration = 500;

// The platform's capture side for a type, or null (Emulate has none).
InterfaceCapture* CaptureOf(uint64_t type) {
  if (type == kPlatformEmulate) return nullptr;
  Platform* platform = GetPlatform(type);
  // A platform can exist and still give null here; EnumCapture then falls back to CaptureSide(),
  // while the other callers report an error status.
  return platform != nullptr ? platform->Capture() : nullptr;
}

// The QZRL platform, reached through its getter, for a handle of its type.
PlatformQzrl* QzrlOf(PlatformHandle handle) {
  // Reads the handle without a test, so callers must have refused null before.
  return handle->type == kPlatformQzrl ? GetPlatformQzrl() : nullptr;
}

// Where the image data of a grabbed frame lies, by the platform's header rule.
// Null when the frame has no readable payload.
uint8_t* LocateFramePayload(CaptureInterface* capture, uint8_t* frame, uint32_t* headerWord, uint32_t bytesUsed,
                            uint32_t* byteCount) {
  // The header word is passed on only to the two platforms with a header rule; for the others it
  // keeps the 0 written by the grab exports.
  switch (capture->platformType) {
    case kPlatformQzrl:
      return GetPlatformQzrl()->GetFramePayload(capture, frame, headerWord, bytesUsed, byteCount);
    case kPlatformGrindle:
      return PlatformGrindle::GetFramePayload(capture, frame, headerWord, bytesUsed, byteCount);
    case kPlatformCx3:
      // The whole frame counts as payload here: 1000 bytes used give a payload of 1000 bytes at
      // offset 0.
      if (byteCount != nullptr) *byteCount = bytesUsed;
      return frame;
    default:
      // Leaves the byte count alone, which GrabInto takes into account for the generic platform.
      return frame;
  }
}

// Checks common to both grab exports; status must be given.
int64_t CheckGrab(CaptureInterface* capture, uint32_t format) {
  // The handle is tested before the format, so a bad handle decides the status when both are
  // wrong.
  if (const int64_t status = CheckGrabHandle(capture)) return status;
  if (format != kCaptureRaw && format != kCapturePayload) {
    return PushLastErrorF("Format must be either HEXLINKV2_CAPTURE_RAW or HEXLINKV2_CAPTURE_PAYLOAD");
  }
  return kSuccess;
}

// Grabs one frame into buffer and gives what the format asks for.
uint8_t* GrabInto(CaptureInterface* capture, uint8_t* buffer, uint32_t* byteCount, uint32_t* payloadOffset,
                  uint32_t* headerWord, uint32_t format, int64_t* status) {
  uint32_t bytesUsed = 0;
  // The grab is told the stream and the destination but not the buffer's capacity, so the buffer
  // must have been sized by the caller beforehand.
  const uint32_t code = capture->GrabFromStream(static_cast<uint32_t>(capture->streamId), &bytesUsed, buffer);
  HEXLINK_TRACE("pGrabFromStream(StreamID=", capture->streamId, ", NbBytesUsed=", bytesUsed, ")\n");
  // Any non-zero code belongs to the capture library, not to the status codes of this one;
  // PushCaptureError turns it into the status for the host.
  if (code != 0) {
    HEXLINK_TRACE("ErrorWQSDK = ", code, "\n");
    *status = PushCaptureError(capture->captureFunctions, code);
    return nullptr;
  }
  // Stays 0 when the platform's rule reports no count.
  uint32_t payloadCount = 0;
  uint8_t* payload = LocateFramePayload(capture, buffer, headerWord, bytesUsed, &payloadCount);
  // Suppose 1064 bytes are used and the payload lies 64 bytes in. Raw returns the buffer start
  // with a count of 1064 and an offset of 64; payload returns buffer + 64, also with offset 64,
  // and the count given by the platform's rule.
  if (format == kCaptureRaw) {
    if (byteCount != nullptr) *byteCount = bytesUsed;
    // A frame without a readable payload still comes back whole; offset 0 says so.
    if (payloadOffset != nullptr) *payloadOffset = payload != nullptr ? static_cast<uint32_t>(payload - buffer) : 0;
    return buffer;
  }
  // Reached only for the payload format, where there is nothing to point at, so the grab fails
  // although the bytes have arrived.
  if (payload == nullptr) {
    *status = PushLastErrorF("The frame of %u bytes has no valid frame header: no payload ", bytesUsed);
    return nullptr;
  }
  if (payloadOffset != nullptr) *payloadOffset = static_cast<uint32_t>(payload - buffer);
  // The generic platform has no payload count, so the host's count keeps the 0 set by the export;
  // its bytes used are reported through the raw format.
  if (byteCount != nullptr && capture->platformType != kPlatformGeneric) *byteCount = payloadCount;
  HEXLINK_TRACE("Return pOffset = ", static_cast<const void*>(payload), "\n");
  return payload;
}

}  // namespace

int64_t HEXLINKV2_EnumCapture(PlatformHandle handle, uint32_t* list, uint32_t size, uint32_t* count) try {
  if (handle == nullptr) return kInvalidHandle;
  // Null from CaptureOf is not final here: a platform whose Capture() is null can still list its
  // boards through the fallback below.
  if (InterfaceCapture* side = CaptureOf(handle->type)) return side->EnumCapture(list, size, count);
  // The enumeration is common to every capture platform.
  Platform* platform = handle->type == kPlatformEmulate ? nullptr : GetPlatform(handle->type);
  if (platform == nullptr || platform->CaptureSide() == nullptr) return kUnknownBoardType;
  return platform->CaptureSide()->EnumCapture(list, size, count);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CaptureLegacyGetInterface(PlatformHandle handle, int64_t boardId, uint64_t streamId,
                                            uint64_t bufferSize, uint64_t frameCount, uint32_t streamingMode,
                                            uint64_t, uint64_t, CaptureInterface** capture) try {
  if (handle == nullptr) return kInvalidHandle;
  // The mode is unsigned, so one comparison refuses everything above the highest mode.
  if (streamingMode > kStreamingModeStoring) {
    return PushLastErrorF(
        "Streaming mode must be eiter HEXLINK_STREAMING_MODE_STREAMING or HEXLINK_STREAMING_MODE_STORING");
  }
  InterfaceCapture* side = CaptureOf(handle->type);
  if (side == nullptr) return kNotSupported;
  // A board id of -1 stands for the first board of the enumeration. The list starts zeroed, so an
  // enumeration that succeeds without writing an entry leads to board id 0.
  if (boardId == -1) {
    uint32_t boards[kFirstBoardListSize] = {};
    uint32_t count = 0;
    if (const int64_t status = side->EnumCapture(boards, kFirstBoardListSize, &count)) return status;
    boardId = static_cast<int32_t>(boards[0]);
  }
  HEXLINK_TRACE("OneBufferSize = ", bufferSize, "\n");
  return side->GetInterface(boardId, streamId, bufferSize, frameCount, streamingMode, capture);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CaptureLegacyReleaseInterface(CaptureInterface** capture) try {
  if (capture == nullptr) return kInvalidHandle;
  if (const int64_t status = CheckCaptureHandle(*capture)) return status;
  // The platform is found from the interface itself, so the host needs no platform handle to
  // release it.
  InterfaceCapture* side = CaptureOf((*capture)->platformType);
  if (side == nullptr) return kUnknownBoardType;
  // The host's pointer is cleared whatever this returns, so a failed release cannot be repeated
  // through it; the status still reports the failure.
  const int64_t status = side->ReleaseInterface(*capture);
  *capture = nullptr;
  return status;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CaptureGetRequestedFrameSize(PlatformHandle handle, uint64_t size, uint64_t* requiredSize) try {
  if (handle == nullptr) return kInvalidHandle;
  InterfaceCapture* side = CaptureOf(handle->type);
  if (side == nullptr) return kNotSupported;
  return side->GetRequestedFrameSize(size, requiredSize);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CaptureStart(CaptureInterface* capture) try {
  if (const int64_t status = CheckCaptureHandle(capture)) return status;
  HEXLINK_TRACE("call Capture Start(StreamID=", capture->streamId, "TimeOutStart", capture->startTimeoutMs,
                "BufferSize=", capture->bufferSize, ");\n");
  // Stream id and buffer size are held wider than the library takes them, so both must fit in 32
  // bits.
  const uint32_t code = capture->Start(static_cast<uint32_t>(capture->streamId), capture->startTimeoutMs,
                                       static_cast<uint32_t>(capture->bufferSize));
  if (code != 0) return PushCaptureError(capture->captureFunctions, code);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CaptureStop(CaptureInterface* capture) try {
  if (const int64_t status = CheckCaptureHandle(capture)) return status;
  // Uses its own timeout, separate from the one for starting. The interface is not released here
  // and still has to be given back through CaptureLegacyReleaseInterface.
  const uint32_t code = capture->Stop(static_cast<uint32_t>(capture->streamId), capture->stopTimeoutMs);
  if (code != 0) return PushCaptureError(capture->captureFunctions, code);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

uint8_t* HEXLINKV2_CaptureGetFrame(CaptureInterface* capture, uint32_t* byteCount, uint32_t* payloadOffset,
                                   uint32_t* headerWord, uint32_t format, int64_t* status) try {
  // The result is a pointer, so status is the only way to tell the host why it is null; without it
  // the call is refused before anything is grabbed.
  if (status == nullptr) {
    PushLastErrorF("HEXLINKV2_CaptureGetFrame: the status argument must be given ");
    return nullptr;
  }
  *status = CheckGrab(capture, format);
  if (*status != kSuccess) return nullptr;
  // Count and header word are zeroed so that a failed grab leaves no old values in them. The
  // payload offset is written only on success.
  if (byteCount != nullptr) *byteCount = 0;
  if (headerWord != nullptr) *headerWord = 0;
  // Both buffers are needed because successive calls alternate between them.
  if (capture->buffers[0] == nullptr || capture->buffers[1] == nullptr) {
    *status = PushLastErrorF("The capture stream has no frame buffers: its initialisation failed ");
    return nullptr;
  }
  // From index 0 the grab goes into buffer 1, the next one into buffer 0. A returned frame
  // therefore survives the next call and is overwritten by the one after that. The index moves
  // before the grab, so a failed grab uses up a turn as well. The memory belongs to the interface,
  // and the host must not free it.
  capture->bufferIndex = (capture->bufferIndex + 1) % 2;
  return GrabInto(capture, capture->buffers[capture->bufferIndex].get(), byteCount, payloadOffset, headerWord,
                  format, status);
} catch (...) {
  const int64_t failed = ExportExceptionStatus(__func__);
  // Parameters remain visible in this handler, and status can still be null if the exception came
  // from reporting just that.
  if (status != nullptr) *status = failed;
  return nullptr;
}

uint8_t* HEXLINKV2_CaptureGetFrameUser(CaptureInterface* capture, uint8_t* buffer, uint32_t bufferSize,
                                       uint32_t* byteCount, uint32_t* payloadOffset, uint32_t* headerWord,
                                       uint32_t format, int64_t* status) try {
  if (status == nullptr) {
    PushLastErrorF("HEXLINKV2_CaptureGetFrameUser: the status argument must be given ");
    return nullptr;
  }
  *status = CheckGrab(capture, format);
  if (*status != kSuccess) return nullptr;
  if (byteCount != nullptr) *byteCount = 0;
  if (headerWord != nullptr) *headerWord = 0;
  HEXLINK_TRACE("pDstBuffer       =  ", static_cast<const void*>(buffer), "\n");
  // The size is compared with the stream's configured buffer size, not with the coming frame,
  // because the grab itself knows no limit: for 1000 bytes, 999 are refused. A null buffer is
  // reported as 0 bytes, and a stream that is not initialised gets the same message.
  if (buffer == nullptr || bufferSize < capture->bufferSize || capture->streamInitialised == 0) {
    *status = PushLastErrorF("Size frame must be at least %d bytes instead of %d bytes",
                             static_cast<int>(capture->bufferSize), buffer != nullptr ? static_cast<int>(bufferSize) : 0);
    return nullptr;
  }
  // The interface's own two buffers and their index are not involved, so the host alone decides
  // when this frame is overwritten.
  return GrabInto(capture, buffer, byteCount, payloadOffset, headerWord, format, status);
} catch (...) {
  const int64_t failed = ExportExceptionStatus(__func__);
  if (status != nullptr) *status = failed;
  return nullptr;
}

int64_t HEXLINKV2_StreamFlush(PlatformHandle handle, uint32_t timeoutMs) try {
  if (handle == nullptr) return kInvalidHandle;
  // Cx3 is not listed and so gives kUnknownBoardType, as an unknown type does.
  switch (handle->type) {
    case kPlatformGrindle:
    case kPlatformGeneric:
    case kPlatformEmulate:
      return kSuccess;
    case kPlatformQzrl:
      return GetPlatformQzrl()->StreamFlush(timeoutMs);
    default:
      return kUnknownBoardType;
  }
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CSI2Init(PlatformHandle handle, CommsInterface* comms, CaptureInterface* capture,
                           uint32_t dataRateMbps, uint8_t laneCount, uint8_t* laneMap, uint32_t noDataMode,
                           uint32_t value7, uint32_t value8, uint32_t value9, uint32_t value10) try {
  // Both interfaces are checked before the platform is looked at, so even Emulate, which does
  // nothing here, needs valid ones.
  if (const int64_t status = CheckCaptureHandle(capture)) return status;
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  if (handle == nullptr) return kInvalidHandle;
  switch (handle->type) {
    case kPlatformGeneric:
      return kNotSupported;
    case kPlatformEmulate:
      return kSuccess;
    case kPlatformQzrl: {
      PlatformQzrl* qzrl = GetPlatformQzrl();
      // A QZRL platform whose initialisation failed reports that same status again, before the
      // sensor is touched.
      if (qzrl->InitStatus() != kSuccess) return qzrl->InitStatus();
      // Refused before the reset, which costs a second.
      if (const int64_t status = qzrl->CheckCSI2(comms, capture, laneCount)) return status;
      if (const int64_t status = qzrl->DeviceReset(comms, kCsi2ResetDuration)) return status;
      // Only this platform receives the lane map and the no-data mode.
      return qzrl->CSI2Init(comms, capture, dataRateMbps, noDataMode, laneCount, laneMap);
    }
    case kPlatformGrindle: {
      PlatformGrindle* grindle = GetPlatformGrindle();
      // The sensor is reset before the link is set up, and a failed reset ends the call with its
      // own status.
      if (const int64_t status = grindle->DeviceReset(comms, kCsi2ResetDuration)) return status;
      return grindle->CSI2Init(comms, capture, dataRateMbps, laneCount);
    }
    case kPlatformCx3: {
      PlatformCx3* cx3 = GetPlatformCx3();
      if (const int64_t status = cx3->DeviceReset(comms, kCsi2ResetDuration)) return status;
      // The four numbered values are passed on for Cx3 alone; the other platforms ignore them.
      return cx3->CSI2Init(comms, capture, dataRateMbps, laneCount, value7, value8, value9, value10);
    }
    default:
      return kUnknownBoardType;
  }
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CSI2Free(PlatformHandle handle, uint32_t timeoutMs, uint32_t) try {
  if (handle == nullptr) return kInvalidHandle;
  // Mirrors CSI2Init for Emulate and Generic. Grindle has nothing to undo here, and Cx3 falls to
  // the default status.
  switch (handle->type) {
    case kPlatformGrindle:
    case kPlatformEmulate:
      return kSuccess;
    case kPlatformQzrl:
      return GetPlatformQzrl()->CSI2Free(timeoutMs);
    case kPlatformGeneric:
      return kNotSupported;
    default:
      return kUnknownBoardType;
  }
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GPIO_Configure(PlatformHandle handle, uint32_t pin, uint32_t direction) try {
  // The null test has to come before QzrlOf, which reads the type; the same order holds in the
  // exports below.
  if (handle == nullptr) return kInvalidHandle;
  PlatformQzrl* qzrl = QzrlOf(handle);
  // A valid handle of another platform gives kNotSupported, which sets it apart from a null
  // handle.
  return qzrl != nullptr ? qzrl->GPIO_Configure(pin, direction) : kNotSupported;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GPIO_Read(PlatformHandle handle, uint32_t pin, uint8_t* value) try {
  if (handle == nullptr) return kInvalidHandle;
  PlatformQzrl* qzrl = QzrlOf(handle);
  return qzrl != nullptr ? qzrl->GPIO_Read(pin, value) : kNotSupported;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GPIO_Write(PlatformHandle handle, uint32_t pin, uint32_t value) try {
  if (handle == nullptr) return kInvalidHandle;
  PlatformQzrl* qzrl = QzrlOf(handle);
  return qzrl != nullptr ? qzrl->GPIO_Write(pin, value) : kNotSupported;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GetFrameHardwareErrors(PlatformHandle handle, uint8_t* frame, uint32_t length, uint32_t* count) try {
  if (handle == nullptr) return kInvalidHandle;
  PlatformQzrl* qzrl = QzrlOf(handle);
  // Works on frame bytes passed in by the host, so no capture interface is needed, only a QZRL
  // handle.
  return qzrl != nullptr ? qzrl->GetFrameHardwareErrors(frame, length, count) : kNotSupported;
} HEXLINK_EXPORT_CATCH
