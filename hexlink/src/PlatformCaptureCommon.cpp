/*
 * Runs the frame-grabbing side of a platform over a capture library loaded at run time. Init binds
 * the shared functions and sets loaded_, which the enumeration, build-information and open calls
 * check first. A stream then opens in two halves: OpenCapture creates and lists a record, and
 * InitStream initialises the stream and gives the record its buffers. Records with the same stream
 * id share one initialisation, so ReleaseInterface finishes the stream with the last of them. The
 * list open_ owns the records and is kept in step with the live-record registry.
 */
#include "PlatformCaptureCommon.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "LastErrorStack.h"
#include "LiveRecords.h"
#include "PlatformCommsCommon.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
}  // namespace

// A library without the optional build-information function is still accepted; GetBuildInfo then
// answers kNotSupported.
BindTable CaptureFunctionBindTable(CaptureFunctionTable& f) {
  return {
      Bind(f.Enum_Devices, "Cap_API_Enum_Devices"),
      Bind(f.GetErrorText, "Cap_API_GetErrorText"),
      Bind(f.GetBuildInfo, "Cap_API_GetBuildInfo", /*optional=*/true),
  };
}

int64_t PlatformCaptureCommon::Init(const char* platformName, const char* dllName, const char* subFolder,
                                    uint32_t busId, uint32_t debug) {
  HEXLINK_TRACE("Call PlatformCaptureCommon::Init( ", platformName != nullptr ? platformName : "", "=",
                platformName != nullptr ? platformName : "", ", pstrDllName=", dllName != nullptr ? dllName : "",
                ",BusID", busId, ",Debug=", debug, "\n");
  // Cleared first, so that a repeated Init which fails leaves the entry points refusing calls
  // instead of using functions of the replaced library.
  loaded_ = 0;
  dllPath_ = BuildLibraryPath(platformName, dllName, subFolder, debug);
  HEXLINK_TRACE("DllPath = : ", dllPath_, " \n");
  library_ = std::make_unique<DynamicLibrary>();
  library_->SetPath(dllPath_);
  if (!library_->Load()) {
    HEXLINK_TRACE("Error could not load capture dll\n");
    return PushLastErrorF("The capture dll '%s' is not found !!", dllName != nullptr ? dllName : "");
  }
  HEXLINK_TRACE("Success load capture dll\n");
  const int64_t status = BindFunctions(CaptureFunctionBindTable(functions_), *library_);
  if (status != kSuccess) {
    library_->Free();
    library_.reset();
    return status;
  }
  loaded_ = 1;
  return kSuccess;
}

int64_t PlatformCaptureCommon::GetBuildInfo(uint32_t* version, char* text) {
  if (loaded_ == 0) return kNotInitialised;
  // The build information is optional in the capture contract.
  if (functions_.GetBuildInfo == nullptr) return kNotSupported;
  // The library is told no size: it writes into a buffer of ours, and the
  // caller gets at most a build-information buffer's worth.
  char info[kLibraryBuildInfoScratch] = {};
  // The library writes to a local word, so the caller's version may be null and stays untouched
  // when the call fails.
  uint32_t word = 0;
  const uint32_t status = functions_.GetBuildInfo(&word, info);
  if (status != 0) return PushCaptureError(&functions_, status);
  info[sizeof info - 1] = '\0';
  if (version != nullptr) *version = word;
  CopyTruncated(text, kLibraryTextSize, info);
  return kSuccess;
}

PlatformCaptureCommon::~PlatformCaptureCommon() {
  HEXLINK_TRACE("Call desctructor = : ", "PlatformCaptureCommon::~PlatformCaptureCommon", "\n");
  // Runs while library_ still exists, because releasing the last record of a stream calls Fini
  // inside that library.
  ReleaseAll();
}

int64_t PlatformCaptureCommon::EnumCapture(uint32_t* list, uint32_t size, uint32_t* count) {
  if (loaded_ == 0) return kNotInitialised;
  // The list keeps what the library last wrote.
  const uint32_t status = functions_.Enum_Devices(kBoardListSize, boardList_, &boardCount_);
  HEXLINK_TRACE("NB Board Detected = ", boardCount_, "\n");
  // The count is judged before the status: an empty listing gives kBoardNotFound even if the
  // library also reported a failure, and a failing call that found boards still hands out their
  // number.
  if (boardCount_ == 0) return kBoardNotFound;
  if (count != nullptr) *count = boardCount_;
  if (status != 0) return PushCaptureError(&functions_, status);
  // Three boards with size 2 write two ids while count reports 3, so the caller can tell that its
  // list was too short. The third bound keeps the loop inside boardList_ whatever count the
  // library reports.
  const uint32_t n = std::min<uint32_t>({boardCount_, size, static_cast<uint32_t>(kBoardListSize)});
  for (uint32_t i = 0; i < n && list != nullptr; ++i) {
    HEXLINK_TRACE("BoardiID[", i, "] = ", static_cast<unsigned>(boardList_[i]), "\n");
    list[i] = boardList_[i];
  }
  return kSuccess;
}

// Until the record is listed, the unique_ptr owns it, so a failed binding frees it and leaves no
// trace in either list. The library's stream initialisation is not run here; InitStream does that.
int64_t PlatformCaptureCommon::OpenCapture(int64_t boardId, uint64_t streamId, uint64_t requestedSize,
                                           uint64_t frameCount, uint32_t streamingMode,
                                           CaptureInterface** capture) {
  if (loaded_ == 0) return kNotInitialised;
  // A stream of empty frames would get empty buffers and a wrapped size in
  // the board's set-up; the capture library counts sizes in 32 bits.
  if (requestedSize == 0 || requestedSize > kMaxBufferSize / 2) {
    // With kMaxBufferSize at 0xFFFF0000 the limit is 2147450880 bytes, so twice an accepted size
    // still fits the largest buffer.
    return PushLastErrorF("The frame size must be 1 to %llu bytes instead of %llu ",
                          static_cast<unsigned long long>(kMaxBufferSize / 2),
                          static_cast<unsigned long long>(requestedSize));
  }
  std::unique_ptr<CaptureInterface> record(new (std::nothrow) CaptureInterface);
  if (record == nullptr) return PushLastErrorF("Could not allocate a capture interface ");
  record->tag = kTagCapture;
  record->boardId = boardId;
  record->streamId = streamId;
  record->requestedSize = requestedSize;
  record->frameCount = frameCount;
  record->streamingMode = streamingMode;
  record->startTimeoutMs = record->stopTimeoutMs = 2000;
  // Points into this object, so a record must not outlive its platform; the destructor releases
  // those still open.
  record->captureFunctions = &functions_;
  if (const int64_t status = BindStreamFunctions(streamId, record.get())) return status;
  for (const CaptureInterface* open : open_) {
    if (open->streamId == streamId) {
      // Inheriting the state lets InitStream see that the stream is already running, and tells
      // ReleaseInterface whether Fini is due.
      record->streamInitialised = open->streamInitialised;
      break;
    }
  }
  // Listed in both or in neither, whichever allocation fails.
  open_.reserve(open_.size() + 1);
  AddLiveRecord(record.get(), kTagCapture);
  open_.push_back(record.get());
  if (capture != nullptr) *capture = record.get();
  // From here open_ owns the record, and ReleaseInterface takes it back to free it.
  record.release();
  return kSuccess;
}

// The stream id goes unused: the same function names serve all streams, and calls such as Start
// and Stop take the stream number as an argument.
int64_t PlatformCaptureCommon::BindStreamFunctions(uint64_t, CaptureInterface* c) {
  const BindTable table = {
      Bind(c->Init, "Cap_API_Init"),
      Bind(c->Fini, "Cap_API_Fini"),
      Bind(c->Start, "Cap_API_Start"),
      Bind(c->Stop, "Cap_API_Stop"),
      Bind(c->GrabFromStream, "Cap_API_GrabFromStream"),
      Bind(c->SetGrabTimeOut, "Cap_API_SetGrabTimeOut"),
      Bind(c->GetNumProperties, "Cap_API_GetNumProperties"),
      Bind(c->GetProperty, "Cap_API_GetProperty"),
      Bind(c->SetProperty, "Cap_API_SetProperty"),
      Bind(c->SendFrame, "Cap_API_SendFrame", /*optional=*/true),
  };
  return BindFunctions(table, *library_);
}

int64_t PlatformCaptureCommon::AllocateCaptureBuffers(CaptureInterface* capture) {
  HEXLINK_TRACE("Allocate Capture Buffer Size = ", capture->bufferSize, " bytes \n");
  for (std::unique_ptr<uint8_t[]>& buffer : capture->buffers) {
    // The old buffer goes before the new one is requested, so both are not held at once. If the
    // allocation fails, this slot stays null.
    buffer.reset();
    buffer.reset(new (std::nothrow) uint8_t[capture->bufferSize]());
    if (buffer == nullptr) {
      return PushLastErrorF("Could not allocate capture buffer of size %llu ",
                            static_cast<unsigned long long>(capture->bufferSize));
    }
    HEXLINK_TRACE(" Alloc Capture Buffer :", static_cast<const void*>(buffer.get()), " Size : ",
                  capture->bufferSize, "\n");
  }
  return kSuccess;
}

int64_t PlatformCaptureCommon::InitStream(CaptureInterface* capture, uint32_t captureBoard, uint64_t bufferSize,
                                          bool callInit, CaptureInterface** handle) {
  // Set before the steps that can fail: after a failed library call or allocation the handle still
  // names the record, which stays open until it is released.
  if (handle != nullptr) *handle = capture;
  // If stream 1 is already running, a second record for it arrives here with the inherited flag
  // set. Releasing it does not call Fini as long as the first record is still listed, and the
  // handle is nulled because the record is freed.
  if (capture->streamInitialised != 0) {
    // Another open record of this stream initialised it; it stays.
    ReleaseInterface(capture);
    if (handle != nullptr) *handle = nullptr;
    return kStreamAlreadyInitialised;
  }
  // The ids and count are only there for the library to write to; nothing reads them afterwards.
  if (callInit) {
    uint32_t streamIds[4] = {};
    uint32_t streamCount = 0;
    const uint32_t status = capture->Init(captureBoard, streamIds, &streamCount);
    if (status != 0) return PushCaptureError(capture->captureFunctions, status);
  }
  // Marked before the buffers are allocated, so that a failed allocation still leads to Fini when
  // the record is released.
  capture->streamInitialised = 1;
  capture->bufferSize = bufferSize;
  return AllocateCaptureBuffers(capture);
}

bool PlatformCaptureCommon::IsOpen(const CaptureInterface* capture) const {
  return std::find(open_.begin(), open_.end(), capture) != open_.end();
}

int64_t PlatformCaptureCommon::ReleaseInterface(CaptureInterface* capture) {
  // Only addresses are compared, so a null or already released pointer is not read; it is simply
  // not found.
  const auto it = std::find(open_.begin(), open_.end(), capture);
  if (it == open_.end()) return kSuccess;
  HEXLINK_TRACE("Success found capture, remove from the list: StreamID = ", capture->streamId, "\n");
  open_.erase(it);
  RemoveLiveRecord(capture);
  // Takes ownership back from the list, so the record is freed on each return below, including a
  // failing Fini.
  std::unique_ptr<CaptureInterface> record(capture);
  record->buffers[0].reset();
  record->buffers[1].reset();
  // The record has already left open_, so a match here is another user of the stream. With two
  // records of stream 1, the first release returns here and the second goes on to Fini.
  for (const CaptureInterface* open : open_) {
    if (open->streamId == record->streamId) return kSuccess;
  }
  // A stream whose initialisation never succeeded has nothing to finish.
  if (record->streamInitialised == 0) return kSuccess;
  HEXLINK_TRACE("It's the last StreamID alive, call Fini for StreamID ", record->streamId, "\n");
  const uint32_t status = record->Fini();
  if (status != 0) return PushCaptureError(record->captureFunctions, status);
  return kSuccess;
}

// Each release removes the front record whatever Fini returns, so the loop ends. A failing Fini
// leaves its error pushed, but the result is still kSuccess.
int64_t PlatformCaptureCommon::ReleaseAll() {
  HEXLINK_TRACE("Size list capture = ", open_.size(), "\n");
  while (!open_.empty()) ReleaseInterface(open_.front());
  return kSuccess;
}

// The library's text function takes no code, so call this directly after the failing call, before
// another call can change the text. Without a table or text function the code is pushed with an
// empty text.
int64_t PushCaptureError(const CaptureFunctionTable* functions, uint32_t captureCode) {
  char text[kLibraryTextSize] = {};
  if (functions != nullptr && functions->GetErrorText != nullptr) {
    functions->GetErrorText(text);
    text[sizeof text - 1] = '\0';
  }
  return PushNativeError(captureCode, text);
}

}  // namespace hexlink
