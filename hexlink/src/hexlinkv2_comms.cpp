// Exported comms-interface functions: boards, protocols and comms handles of
// the selected platform.
#include <cstring>

#include "ExportGuard.h"
#include "HandleCheck.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "Platform.h"
#include "PlatformCommsCommon.h"
#include "TraceLog.h"
#include "hexlinkv2.h"

using namespace hexlink;

namespace {
// Each export here takes a platform handle or a comms handle, checks it, finds the platform behind
// it and passes the call on. Enumeration, release and build info prefer the platform's own comms
// object and fall back on the common comms side when there is none; opening an interface and
// resetting a device have no such fallback and give kNotSupported. Protocol names come straight
// from the common side's function table. A comms handle carries its own error list and swap flag,
// which two of the exports read or change without going to the platform.
[[maybe_unused]] const int kTraceLevel = 1024;

// Capacity of the list a board id of -1 is looked up in.
constexpr uint32_t kFirstBoardListSize = 32;

// The platform behind a handle (through its getter), or the status why none.
int64_t PlatformOf(PlatformHandle handle, Platform*& platform) {
  // platform is left as it was on this path, so callers must test the status before using it. They
  // do so with a plain if, which relies on kSuccess being zero.
  if (handle == nullptr) return kInvalidHandle;
  platform = GetPlatform(handle->type);
  return platform != nullptr ? kSuccess : kUnknownBoardType;
}

}  // namespace

int64_t HEXLINKV2_EnumComms(PlatformHandle handle, uint32_t* list, uint32_t capacity, uint32_t* count) try {
  Platform* platform = nullptr;
  if (const int64_t status = PlatformOf(handle, platform)) return status;
  // Comms() may be null, which means the platform brings no comms object of its own; the common
  // side then answers with the same arguments.
  if (InterfaceComms* comms = platform->Comms()) return comms->EnumComms(list, capacity, count);
  return platform->CommsSide()->EnumComms(list, capacity, count);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CommsLegacyGetInterface(PlatformHandle handle, int64_t boardId, const char* protocol,
                                          uint64_t addressSelector, uint64_t busSpeedKhz, uint64_t deviceAddress,
                                          uint64_t swapBytes, uint64_t resetPin, uint32_t argc, char** argv,
                                          CommsInterface** comms) try {
  Platform* platform = nullptr;
  if (const int64_t status = PlatformOf(handle, platform)) return status;
  InterfaceComms* side = platform->Comms();
  // The platform's own opening comes with the platform.
  if (side == nullptr) return kNotSupported;
  if (boardId == -1) {
    uint32_t boards[kFirstBoardListSize] = {};
    uint32_t count = 0;
    if (const int64_t status = side->EnumComms(boards, kFirstBoardListSize, &count)) return status;
    // Only the first entry is used, so -1 depends on the order in which the platform enumerates
    // its boards.
    boardId = boards[0];
  }
  return side->GetInterface(boardId, protocol, addressSelector, busSpeedKhz, deviceAddress, swapBytes, resetPin,
                            argc, argv, comms);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CommsLegacyReleaseInterface(CommsInterface** comms) try {
  if (comms == nullptr) return kInvalidHandle;
  if (const int64_t status = CheckCommsHandle(*comms)) return status;
  // The platform is found from the type stored in the record, so release needs no platform handle
  // from the caller. It has to be read before the record is released.
  Platform* platform = GetPlatform((*comms)->platformType);
  if (platform == nullptr) return kUnknownBoardType;
  InterfaceComms* side = platform->Comms();
  const int64_t status = side != nullptr ? side->ReleaseInterface(*comms)
                                         : platform->CommsSide()->ReleaseInterface(*comms);
  *comms = nullptr;
  // The caller's handle is already null here, even when the release reported an error, so the same
  // handle cannot be released twice through this variable.
  return status;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CommsGetProtocol(PlatformHandle handle, uint32_t* count, int32_t index, char* text,
                                   int32_t size) try {
  if (handle == nullptr) return kInvalidHandle;
  Platform* platform = GetPlatform(handle->type);
  if (platform == nullptr) return kSuccess;
  const PlatformCommsCommon& side = *platform->CommsSide();
  // Its functions are there only once the comms library is loaded and bound.
  if (!side.IsCommsInitialised()) return kNotInitialised;
  const CommsFunctions& functions = side.GetCommsFunctionTable();
  const uint32_t number = functions.Get_Num_Comms_Types();
  if (count != nullptr) *count = number;
  // A null text asks for the count alone, and index is then not looked at.
  if (text == nullptr) return kSuccess;
  // The sign is tested first; a negative index cast to unsigned would otherwise be compared as a
  // huge number. With 3 protocols, 0 to 2 pass.
  if (index < 0 || static_cast<uint32_t>(index) >= number) {
    return PushLastErrorF("IndexName must be >=0 and <= %d ", static_cast<int>(number));
  }
  char name[kLibraryTextSize] = {};
  const uint32_t status = functions.Get_Comms_Type_String(static_cast<uint32_t>(index), name);
  // Forces an end to the text, so the strlen below stays inside the array even if the library
  // filled it completely.
  name[sizeof name - 1] = '\0';
  if (status != 0) {
    return PushLastErrorF("Error to call Get_Comms_Type_String  %d: %s ", static_cast<int>(status),
                          LibraryErrorText(functions).c_str());
  }
  // Counts the terminating zero: a name of 3 characters needs a size of 4. The comparison is
  // signed, so a negative size is refused before it is cast for the memset.
  const int64_t needed = static_cast<int64_t>(std::strlen(name)) + 1;
  if (size < needed) {
    return PushLastErrorF("Error size of parameter sizeOfText  must be >= %d ", static_cast<int>(needed));
  }
  std::memset(text, 0, static_cast<size_t>(size));
  std::memcpy(text, name, static_cast<size_t>(needed));
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CommsGetError(CommsInterface* comms, uint64_t* code, char* text, uint64_t size,
                                uint32_t* more) try {
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  // An empty list is a success that leaves code, text and more untouched.
  if (comms->errors.empty()) return kSuccess;
  // Moved out before pop_front destroys the element. The error is consumed even when code and text
  // are both null.
  const CommsErrorElement element = std::move(comms->errors.front());
  comms->errors.pop_front();
  if (code != nullptr) *code = element.code;
  if (text != nullptr) CopyTruncated(text, size, element.text.c_str());
  // Cleared with the last element, so a caller looping on it stops.
  if (more != nullptr) *more = comms->errors.empty() ? 0 : 1;
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_CommsChangeEndianess(CommsInterface* comms, uint64_t swap) try {
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  // Takes effect from the next single-value read or write, which test this field for non-zero on
  // each call.
  comms->swapBytes = swap;
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_DeviceReset(PlatformHandle handle, CommsInterface* comms, uint32_t duration) try {
  if (handle == nullptr) return kInvalidHandle;
  if (const int64_t status = CheckCommsHandle(comms)) return status;
  Platform* platform = GetPlatform(handle->type);
  // An unknown board type also gives kNotSupported here, unlike the exports that go through
  // PlatformOf.
  if (platform == nullptr || platform->Comms() == nullptr) return kNotSupported;
  return platform->Comms()->DeviceReset(comms, duration);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GetBuildInfoComms(PlatformHandle handle, uint32_t* version, char* text) try {
  Platform* platform = nullptr;
  if (const int64_t status = PlatformOf(handle, platform)) return status;
  if (InterfaceComms* comms = platform->Comms()) return comms->GetBuildInfo(version, text);
  return platform->CommsSide()->GetBuildInfo(version, text);
} HEXLINK_EXPORT_CATCH
