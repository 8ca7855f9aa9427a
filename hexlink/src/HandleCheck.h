// The checks every export makes on the handles it is given, before anything
// else and in argument order: null, then the record's kind.
#pragma once

#include <cstdint>
#include <cstring>

#include "HexlinkStatus.h"
#include "LiveRecords.h"

namespace hexlink {

// kInvalidHandle for null, wrongTagStatus when the record's type word is not
// tag, else kSuccess. Every handle record starts with its type word.
inline int64_t CheckHandle(const void* handle, uint64_t tag, int64_t wrongTagStatus) {
  if (handle == nullptr) return kInvalidHandle;
  uint64_t word = 0;
  std::memcpy(&word, handle, sizeof word);
  return word == tag ? kSuccess : wrongTagStatus;
}

// As CheckHandle for records kept in the live registry, without reading the
// record: one already released (or freed by HEXLINKV2_Unload) is of no kind.
inline int64_t CheckLiveHandle(const void* handle, uint64_t tag, int64_t wrongTagStatus) {
  if (handle == nullptr) return kInvalidHandle;
  return IsLiveRecord(handle, tag) ? kSuccess : wrongTagStatus;
}

inline int64_t CheckCommsHandle(const void* handle) { return CheckLiveHandle(handle, kTagComms, kNotComms); }
inline int64_t CheckCaptureHandle(const void* handle) { return CheckLiveHandle(handle, kTagCapture, kNotCapture); }
inline int64_t CheckRegmapHandle(const void* handle) { return CheckHandle(handle, kTagRegmap, kNotRegmap); }
// The two frame-grab exports report a record of another kind as kInvalidComponent.
inline int64_t CheckGrabHandle(const void* handle) {
  return CheckLiveHandle(handle, kTagCapture, kInvalidComponent);
}

}  // namespace hexlink
