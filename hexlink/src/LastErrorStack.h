// The status-code texts and the process-wide last-error stack, with the push
// operations through which every part of the library reports a detailed error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hexlink {

// Fixed texts of the library's own status codes; built once, never changed.
class ErrorStringTable {
 public:
  static const ErrorStringTable& Instance();
  // The text of a code, or null when the code has no fixed text.
  const char* Find(int64_t code) const;
  size_t Size() const { return texts_.size(); }

 private:
  ErrorStringTable();
  std::map<int64_t, const char*> texts_;
};

struct LastErrorEntry {
  std::string text;
  int64_t code = 0;
  uint64_t nativeCode = 0;  // the board library's own code, else 0
};

// Last in, first out; at most kCapacity entries. Guarded: the host calls the
// library from several threads.
class LastErrorStack {
 public:
  static constexpr size_t kCapacity = 100;
  // Texts are formatted into buffers of this size (so at most 511 characters).
  static constexpr size_t kFormatBufferSize = 512;

  static LastErrorStack& Instance();

  // Appends an entry unless the text is empty or the stack is full; returns
  // the number of entries held afterwards.
  size_t Push(const char* text, int64_t code, uint64_t nativeCode);
  // Takes the newest entry off; false when the stack is empty.
  bool Pop(LastErrorEntry& entry, size_t& remaining);
  size_t Size() const;

 private:
  LastErrorStack() = default;
  mutable std::mutex mutex_;
  std::vector<LastErrorEntry> entries_;
};

// Formats into a 512-byte buffer (truncated) and returns the text.
std::string FormatMessageV(const char* format, va_list args);

// Push operations. All but PushLastError return kTextualError (-70019).
size_t PushLastError(const char* text, int64_t code, uint64_t nativeCode);
int64_t PushLastErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));
int64_t PushLastErrorV(const char* format, va_list args);

// "[code] text" for a board library's code and its text, with native code = code.
int64_t PushNativeError(uint32_t nativeCode, const char* libraryText);

struct CommsInterface;
struct CaptureFunctionTable;
// "[code] text" with the capture library's text for its latest error.
int64_t PushCaptureError(const CaptureFunctionTable* functions, uint32_t captureCode);
// "[code] text" with the comms library's text; also kept in the interface's own list.
int64_t PushCommsError(CommsInterface* comms, uint32_t commsCode);
int64_t PushCommsErrorF(CommsInterface* comms, uint32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The host's own message (HEXLINKV2_SetUserError) for callers inside the
// library that have plain arguments rather than a started va_list.
int64_t SetUserErrorF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies text into dest of size bytes: at most size - 1 characters and a
// terminator; nothing when size is 0 or dest is null.
void CopyTruncated(char* dest, size_t size, const char* text);

}  // namespace hexlink
