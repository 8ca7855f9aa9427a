/*
 * Collects detailed error texts for the whole process and maps the library's own status codes to
 * fixed texts. The formatting helpers build a bounded message, push it under the stack's mutex and
 * hand back kTextualError, so a caller can report and return in one statement. Exceptions caught
 * at an export take the same path through ExportExceptionStatus. Entries are taken off newest
 * first.
 */
#include "LastErrorStack.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "ExportGuard.h"
#include "HexlinkStatus.h"
#include "hexlinkv2.h"

namespace hexlink {

const ErrorStringTable& ErrorStringTable::Instance() {
  static const ErrorStringTable table;
  return table;
}

ErrorStringTable::ErrorStringTable()
    : texts_{
          {0, "No Error"},
          {-1, "Unknown Error"},
          {-70001, "The board is not found, please check connection and driver installation !!"},
          {-70002, "The handle is invalid!!"},
          {-70003, "The board type is unknown!"},
          {-70004, "The component is invalid, check the handle argument "},
          {-70005, "The dll is not found !!"},
          {-70006, "Timeout occurs"},
          {-70007, "The path specified is invalid!"},
          {-70019, "TXSDK Error, please call HEXLINKV2_GetLastErrorString function."},
          {-70020, "The comms if not initialized, did you call Init ?"},
          {-70021, "THe list argument is to small."},
          {-70030, "The handle is not a Comms interface"},
          {-70031, "The handle is not a Capture interface"},
          {-70032, "The handle is not a regmap interface"},
          {-70050, "This capture stream is already Initialized !!"},
          {-70051,
           "Invalid streaming mode, must be either HEXLINKV2_STREAMING_MODE_STREAMING or "
           "HEXLINKV2_STREAMING_MODE_STORING"},
          {-70100, "This platform is not implemented"},
          {-70101, " This function is not supported for this platform"},
          {-70201, "The register is not found"},
          {-70202, "The lut value is not found !"},
          {-70203, "out of range"},
          {-70204, "Wrong SPIRIT xml version"},
          {-70300, "Register index size must be either 8,16,32 or 64 bits"},
      } {}

// A code without a row, such as kUserError, yields null, so callers need their own fallback. The
// result points to a string literal and must not be freed.
const char* ErrorStringTable::Find(int64_t code) const {
  const auto it = texts_.find(code);
  return it == texts_.end() ? nullptr : it->second;
}

LastErrorStack& LastErrorStack::Instance() {
  static LastErrorStack stack;
  return stack;
}

namespace {
// Built while the library is loaded, before any export can run, so both
// outlive the platform objects (whose release may still push errors).
[[maybe_unused]] const bool kBuiltAtLoad = (ErrorStringTable::Instance(), LastErrorStack::Instance(), true);
}  // namespace

size_t LastErrorStack::Push(const char* text, int64_t code, uint64_t nativeCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A full stack drops the new entry and keeps the older ones: push 101 returns 100, just as push
  // 100 did, so the count alone does not prove that the text was stored.
  if (text == nullptr || text[0] == '\0' || entries_.size() >= kCapacity) return entries_.size();
  entries_.push_back(LastErrorEntry{text, code, nativeCode});
  return entries_.size();
}

bool LastErrorStack::Pop(LastErrorEntry& entry, size_t& remaining) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.empty()) {
    remaining = 0;
    return false;
  }
  entry = std::move(entries_.back());
  entries_.pop_back();
  // Counted under the same lock as the removal, so it matches this pop even when other threads
  // push: three entries leave 2.
  remaining = entries_.size();
  return true;
}

size_t LastErrorStack::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::string FormatMessageV(const char* format, va_list args) {
  // A per-call buffer instead of one shared buffer: pushes from several
  // threads cannot overwrite each other's message.
  char buffer[LastErrorStack::kFormatBufferSize] = {};
  // A null format leaves the zeroed buffer as an empty text, which Push then ignores. The call
  // uses up args, so the caller must not read them again before a new va_start.
  if (format != nullptr) std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

size_t PushLastError(const char* text, int64_t code, uint64_t nativeCode) {
  return LastErrorStack::Instance().Push(text, code, nativeCode);
}

int64_t PushLastErrorV(const char* format, va_list args) {
  const std::string text = FormatMessageV(format, args);
  PushLastError(text.c_str(), kTextualError, 0);
  // Returned even if the stack was full or the text empty, so the status does not depend on
  // whether an entry was added.
  return kTextualError;
}

int64_t PushLastErrorF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PushLastErrorV(format, args);
  va_end(args);
  return kTextualError;
}

int64_t PushNativeError(uint32_t nativeCode, const char* libraryText) {
  char text[LastErrorStack::kFormatBufferSize] = {};
  // The code is printed as signed but stored unsigned: 0xFFFFFFFF reads "[-1]" in the text, while
  // the entry's nativeCode holds 4294967295.
  std::snprintf(text, sizeof text, "[%d] %s", static_cast<int>(nativeCode),
                libraryText != nullptr ? libraryText : "");
  PushLastError(text, kTextualError, nativeCode);
  return kTextualError;
}

int64_t SetUserErrorF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int64_t status = HEXLINKV2_SetUserError(format, args);
  va_end(args);
  return status;
}

namespace {
int64_t PushExceptionText(const char* exportName, const char* what) noexcept {
  // Building the message allocates and can throw again, which would end the process if it left
  // this noexcept function.
  try {
    PushLastErrorF("%s failed: %s ", exportName, what);
  } catch (...) {
    // Not even the text could be stacked: the status alone tells.
  }
  return kTextualError;
}
}  // namespace

int64_t ExportExceptionStatus(const char* exportName) noexcept {
  try {
    // Rethrows the exception being handled to recover its type. With none in flight, this
    // statement calls std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    // Must precede the std::exception handler, which would also catch bad_alloc as its base class.
    return PushExceptionText(exportName, "out of memory");
  } catch (const std::exception& e) {
    return PushExceptionText(exportName, e.what());
  } catch (...) {
    return PushExceptionText(exportName, "unknown exception");
  }
}

void CopyTruncated(char* dest, size_t size, const char* text) {
  if (dest == nullptr || size == 0) return;
  // Reads at most size - 1 characters, leaving room for the terminator: size 4 and "abcdef" give
  // "abc". A null text gives an empty string.
  const size_t n = text == nullptr ? 0 : strnlen(text, size - 1);
  if (n > 0) std::memcpy(dest, text, n);
  dest[n] = '\0';
}

}  // namespace hexlink
