#include "hexlink_binding.h"

#include <dlfcn.h>
#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

// The library's own declarations give the exact type of every bound export;
// nothing of it is linked.
#include "hexlinkv2.h"
// The board server client's status table, whose codes the library hands on.
#include "qzr_cmsg.h"
// The capture library's logger, set on the copy the library loaded.
#include "QZRL_capture_api.h"

namespace {

namespace fs = std::filesystem;

// The library file; the folder under "hexlink/" is the build variant's.
const char kLibraryFileName[] = "hexlink-x64.so";
const char kLibrarySubFolder[] = HEXLINK_SUBFOLDER;

const char kNotLoaded[] = "Error in HEX_Link frameworks, did you call Load function first !! ?";
const char kUnknownError[] = "Unknow Error !!";

// The exports the framework calls, typed as the library declares them.
#define HEXLINK_CALLED_EXPORTS(X)                                                                              \
  X(Load) X(Unload) X(GetVersion) X(SetUserError) X(Init) X(GetLastErrorString) X(GetLastErrorStringEx)       \
  X(GetErrorString) X(EnumComms) X(GetBuildInfoComms) X(GetBuildInfoCapture) X(GetBuildInfoConfig)             \
  X(CommsLegacyGetInterface) X(CaptureLegacyGetInterface) X(CaptureLegacyReleaseInterface) X(CaptureStart)     \
  X(CaptureStop) X(CaptureGetFrameUser) X(CSI2Init) X(MapLoad) X(MapRead) X(MapWrite) X(MapWaitForReg)         \
  X(Read8) X(Read32) X(ReadBurst) X(WriteBinary)

struct HexLinkExports {
#define HEXLINK_MEMBER(name) decltype(&HEXLINKV2_##name) name = nullptr;
  HEXLINK_CALLED_EXPORTS(HEXLINK_MEMBER)
#undef HEXLINK_MEMBER
};

// One entry of the export table: the name and, for an export the framework
// calls, where its address goes. Every entry is required.
struct ExportEntry {
  const char* name;
  void (*store)(HexLinkExports&, void*);
};

#define BIND(fn) \
  ExportEntry { "HEXLINKV2_" #fn, [](HexLinkExports& e, void* p) { e.fn = reinterpret_cast<decltype(e.fn)>(p); } }
#define REQUIRE(fn) \
  ExportEntry { "HEXLINKV2_" #fn, nullptr }

const std::array hexLinkFunctionTable = {
    BIND(Load), REQUIRE(GetPath), BIND(Unload), BIND(GetVersion), BIND(SetUserError), BIND(Init),
    BIND(GetLastErrorString), BIND(GetLastErrorStringEx), BIND(GetErrorString), BIND(EnumComms),
    BIND(GetBuildInfoComms), REQUIRE(CommsChangeEndianess), BIND(CommsLegacyGetInterface),
    REQUIRE(CommsLegacyReleaseInterface), REQUIRE(CommsGetError), REQUIRE(DeviceReset), REQUIRE(CommsGetProtocol),
    REQUIRE(Write8), REQUIRE(Write16), REQUIRE(Write32), REQUIRE(Write64), REQUIRE(WriteBurst), BIND(Read8),
    REQUIRE(Read16), BIND(Read32), REQUIRE(Read64), BIND(ReadBurst), BIND(WriteBinary), REQUIRE(ExecuteScript),
    REQUIRE(Wait8), REQUIRE(Wait16), REQUIRE(Wait32), REQUIRE(Wait64), REQUIRE(WaitBitSet), REQUIRE(WaitBitClear),
    REQUIRE(EnumCapture), BIND(GetBuildInfoCapture), BIND(CaptureLegacyGetInterface),
    REQUIRE(CaptureGetRequestedFrameSize), BIND(CaptureLegacyReleaseInterface), BIND(CaptureStart),
    BIND(CaptureStop), REQUIRE(CaptureGetFrame), BIND(CaptureGetFrameUser), BIND(CSI2Init), REQUIRE(CSI2Free),
    REQUIRE(StreamFlush), REQUIRE(GetPlatformName), BIND(GetBuildInfoConfig), BIND(MapLoad),
    REQUIRE(MapLoadWithIni), REQUIRE(MapGetList), REQUIRE(MapRelease), REQUIRE(MapGetNbItems),
    REQUIRE(MapGetItemInfoByIndex), REQUIRE(MapGetLutSize), REQUIRE(MapGetLutEntrie), REQUIRE(MapGetItemInfo),
    REQUIRE(MapWriteReg), BIND(MapWrite), REQUIRE(MapReadReg), BIND(MapRead), BIND(MapWaitForReg),
    REQUIRE(MapWaitForRegText), REQUIRE(MapGetDeviceAddress), REQUIRE(MapGetCommsType),
    REQUIRE(MapGetEndianness), REQUIRE(MapGetCommsParamsCount), REQUIRE(MapGetCommsParamsCountPlatform),
    REQUIRE(MapGetCommsParams), REQUIRE(GPIO_Configure), REQUIRE(GPIO_Write), REQUIRE(GPIO_Read),
    REQUIRE(GetFrameHardwareErrors), REQUIRE(SettingForTorvaneAndSnapwell),
};
#undef BIND
#undef REQUIRE

// The bound table. Written only while loading (under the load mutex) and
// read only once the flag, set last, says the binding is complete.
std::mutex g_loadMutex;
HexLinkExports g_exports;
void* g_module = nullptr;
std::atomic<bool> g_bound{false};

const HexLinkExports* bound() { return g_bound.load(std::memory_order_acquire) ? &g_exports : nullptr; }

struct LibraryDirectory {
  std::mutex mutex;
  std::string path;
  std::string commsLibrary;  // the comms library file of the platform bound last
};
LibraryDirectory& libraryDirectory() {
  static LibraryDirectory directory;
  return directory;
}

// Per thread: loading, drivers and the GUI report errors from several threads.
thread_local char t_bindingError[256];
thread_local char t_errorText[512];

int64_t notBound() { return formatBindingError("%s", kNotLoaded); }

// A text the library wrote into a fixed-size buffer, cut at its size.
std::string bufferText(const char* buffer, size_t size) { return std::string(buffer, strnlen(buffer, size)); }

// What the library's error stack holds: at most 100 texts of at most 511
// characters.
constexpr size_t kStackCapacity = 100;
constexpr size_t kStackTextSize = 511;

// The library keeps no board library code for a text pushed from outside:
// the binding keeps the code of each text it puts back, and gives it back when
// that text comes off the stack. While no library is bound, the texts
// themselves stay here. Both oldest first.
struct KeptErrors {
  std::mutex mutex;
  std::vector<StackedError> restacked;
  std::vector<StackedError> unbound;
};
KeptErrors& keptErrors() {
  static KeptErrors kept;
  return kept;
}

// The comms library's own text of one of its codes, from the copy the device
// access library loaded (never a second one); empty when there is none.
std::string commsText(int code) {
  std::string file;
  {
    LibraryDirectory& dir = libraryDirectory();
    std::lock_guard<std::mutex> lock(dir.mutex);
    file = dir.commsLibrary;
  }
  if (file.empty()) return {};
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return {};
  std::string text;
  if (const auto errString = reinterpret_cast<decltype(&qzrc_get_err_string)>(dlsym(module, "qzrc_get_err_string"))) {
    if (const char* found = errString(code)) text = found;
  }
  dlclose(module);
  return text;
}

// The grabber passes some comms library codes on as its own results, and the
// device access library names them with the grabber's texts, which know none
// of them ("unknown error"). Codes of the comms library's device, client,
// server and daemon classes carry a class bit above every grabber code: an
// entry "...: [<code>] <text>" of such a code is said with the comms
// library's text.
void nameCommsCode(StackedError* error) {
  const int code = static_cast<int>(static_cast<int64_t>(error->nativeCode));
  const uint32_t magnitude = code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
  if ((magnitude & ~0xFFFFu) == 0) return;
  const std::string marker = "[" + std::to_string(code) + "] ";
  const size_t at = error->text.find(marker);
  if (at == std::string::npos) return;
  const std::string text = commsText(code);
  if (!text.empty()) error->text = error->text.substr(0, at + marker.size()) + text;
}

// Takes the newest text off the library's stack, with its code; false when
// the stack is empty.
bool popStacked(const HexLinkExports& exports, StackedError* error, uint32_t* remaining) {
  char text[512];
  uint64_t code = 0, nativeCode = 0;
  if (exports.GetLastErrorStringEx(text, sizeof text, remaining, &code, &nativeCode) != 1) return false;
  error->text = bufferText(text, sizeof text);
  error->nativeCode = nativeCode;
  // The library's own entries; one put back by the binding is said already.
  if (nativeCode != 0) nameCommsCode(error);
  KeptErrors& kept = keptErrors();
  std::lock_guard<std::mutex> lock(kept.mutex);
  if (nativeCode == 0) {
    // The newest text put back alike is this one.
    const auto put = std::find_if(kept.restacked.rbegin(), kept.restacked.rend(),
                                  [&](const StackedError& e) { return e.text == error->text; });
    if (put != kept.restacked.rend()) {
      error->nativeCode = put->nativeCode;
      error->boardSilent = put->boardSilent;
      kept.restacked.erase(std::next(put).base());
    }
  }
  if (*remaining == 0) kept.restacked.clear();  // none of those texts is left on the stack
  return true;
}

// A code of the board server client's own table, as the client raises it.
constexpr uint64_t clientCode(qzr_msg_cstatus_e n) { return QZR_STATUS_CLT_CLASS | n; }
// The same code raised by the board server on the board's side: with its bit.
constexpr uint64_t serverReported(qzr_msg_cstatus_e n) { return QZR_STATUS_SRV_CLASS | QZR_STATUS_CLT_CLASS | n; }

// The codes of a board that did not answer: no server to connect to, the
// listing's socket failed or its wait ran out, a request that waited the
// whole wait, requests beside it or cut off by a server that went, later
// requests on the connection that ended, a request that could not be
// written; and the board's USB link timing out, which only the server
// reports. The client's own refusals of a parameter (an index size, say)
// are the board library's answer, not the board's silence.
constexpr uint64_t kUnansweredCodes[] = {
    clientCode(QZR_CSTATUS_CONNECT),      clientCode(QZR_CSTATUS_ENUM_FAIL),   clientCode(QZR_MSG_CSTATUS_CANCELED),
    clientCode(QZR_MSG_CSTATUS_ABORTED),  clientCode(QZR_MSG_CSTATUS_CV_STATE), clientCode(QZR_CSTATUS_CLT_OVER),
    clientCode(QZR_CSTATUS_SOKC_IOERR),   serverReported(QZRC_CMSG_USBOUT_TO), serverReported(QZRC_CMSG_USBIN_TO),
};

// Of those, a listing the board server took and left unanswered for the
// client's whole wait: asked again, the server would leave the board's
// identification unanswered as long. A refused connection is not among
// them: a server still starting refuses.
constexpr uint64_t kServerSilentCodes[] = {clientCode(QZR_CSTATUS_ENUM_FAIL), clientCode(QZR_MSG_CSTATUS_CANCELED)};

template <size_t N>
bool listed(const uint64_t (&codes)[N], uint64_t code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// The loader's message for the last failure on this thread. Asked a second
// time, the loader frees its record of it: kept, it goes only at the thread's
// very end, after the leak checker has stopped seeing the thread's variables.
std::string takeLoaderError() {
  const char* reason = dlerror();
  std::string message = reason != nullptr ? reason : "no reason given";
  dlerror();
  return message;
}

}  // namespace

bool StackedError::unanswered() const { return boardSilent || listed(kUnansweredCodes, nativeCode); }

StackedError causeOf(const std::vector<StackedError>& errors) {
  StackedError cause = errors.back();
  cause.boardSilent = std::any_of(errors.begin(), errors.end(), [](const StackedError& e) { return e.unanswered(); });
  return cause;
}

// ---- Loading -----------------------------------------------------------------

int64_t formatBindingError(const char* format, ...) {
  std::memset(t_bindingError, 0, sizeof t_bindingError);
  va_list args;
  va_start(args, format);
  std::vsnprintf(t_bindingError, sizeof t_bindingError, format, args);
  va_end(args);
  return kHexLinkBindingError;
}

int64_t setHexLinkPath(const char* directory) {
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  if (error) return formatBindingError("could not read the working directory: %s", error.message().c_str());
  const std::string path = (cwd / (directory != nullptr ? directory : "") / "").lexically_normal().string();
  LibraryDirectory& dir = libraryDirectory();
  std::lock_guard<std::mutex> lock(dir.mutex);
  dir.path = path;
  return 0;
}

std::string hexLinkDirectory() {
  LibraryDirectory& dir = libraryDirectory();
  std::lock_guard<std::mutex> lock(dir.mutex);
  return dir.path;
}

bool isHexLinkBound() { return bound() != nullptr; }

int64_t loadHexLinkLibrary(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_loadMutex);
  // Whatever was bound before, a failed load leaves nothing usable.
  g_bound.store(false, std::memory_order_release);

  const std::string file = path + "/" + kLibraryFileName;
  bool readable = false;
  if (std::FILE* probe = std::fopen(file.c_str(), "rb")) {
    readable = true;
    std::fclose(probe);
  }
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const std::string reason = takeLoaderError();
    const int64_t status =
        readable ? formatBindingError(
                       "The file '%s' is present but could not be loaded, may be missing dependancies !!",
                       file.c_str())
                 : formatBindingError("Hexlink dll not found : Path = '%s' ", file.c_str());
    LOG(ERROR) << t_bindingError << " (" << reason << ")";
    return status;
  }

  HexLinkExports exports;
  for (const ExportEntry& entry : hexLinkFunctionTable) {
    dlerror();
    void* address = dlsym(module, entry.name);
    if (address == nullptr) {
      const std::string reason = takeLoaderError();
      const int64_t status = formatBindingError("Error to map function : %s \n", entry.name);
      LOG(ERROR) << "Error to map function : " << entry.name << " (" << reason << ")";
      return status;
    }
    if (entry.store != nullptr) entry.store(exports, address);
  }

  uint16_t major = 0, minor = 0, patch = 0;
  if (const int64_t status = exports.GetVersion(&major, &minor, &patch, nullptr, 0)) return status;
  if (major < 2) {
    return formatBindingError("Invalid Hexlink version, you must have version 2.x.x installed: %d.%d.%d\n", major,
                              minor, patch);
  }
  // Binding the module that is bound already finds the same addresses.
  if (module != g_module) {
    g_exports = exports;
    g_module = module;
  }
  g_bound.store(true, std::memory_order_release);
  return 0;
}

int64_t loadHexLink(const std::string& directory) {
  if (const int64_t status = loadHexLinkLibrary(directory + "hexlink/" + kLibrarySubFolder)) return status;
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->Load(0, directory.c_str()) : notBound();
}

int64_t openHexLink(const char* directory, uint64_t, uint16_t* major, uint16_t* minor, uint16_t* patch,
                    std::string* path) {
  if (const int64_t status = setHexLinkPath(directory != nullptr ? directory : "../HEX_Link")) return status;
  const std::string libraryDir = hexLinkDirectory();
  if (const int64_t status = loadHexLink(libraryDir)) return status;
  if (path != nullptr) *path = libraryDir;
  const HexLinkExports* exports = bound();
  if (exports != nullptr && major != nullptr && minor != nullptr && patch != nullptr) {
    const int64_t status = exports->GetVersion(major, minor, patch, nullptr, 0);
    if (status != 0 && status > -1000) return status - 2000;
    return status;
  }
  return 0;
}

int64_t hexLinkPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (const HexLinkExports* exports = bound()) {
    exports->SetUserError(format, args);
  } else {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    LOG(ERROR) << text;
  }
  va_end(args);
  return kHexLinkUserError;
}

// ---- Error texts -----------------------------------------------------------------

const char* CHexLinkv2::getErrorText(int64_t code, uint32_t* remaining) {
  const StackedError error = takeError(code, remaining);
  std::snprintf(t_errorText, sizeof t_errorText, "%s", error.text.c_str());
  return t_errorText;
}

StackedError CHexLinkv2::takeError(int64_t code, uint32_t* remaining) {
  uint32_t ignored = 0;
  if (remaining == nullptr) remaining = &ignored;
  *remaining = 0;
  // The binding's own codes.
  if (code <= kHexLinkBindingError && code >= -69999) {
    if (code >= -8999) return {t_bindingError};
    if (code == kHexLinkNotInitialised) return {"Platform is not Initlaized, you must call Initialize function first !!"};
    return {"Oups!!, Unkow error in CHexLinkv2!!"};
  }
  const HexLinkExports* exports = bound();
  if (exports == nullptr) return {kUnknownError};
  // Whatever the code (the library's, a driver's -1000000000, a map loader's),
  // a text on the stack is the detail of the failure.
  StackedError error;
  if (popStacked(*exports, &error, remaining)) return error;
  *remaining = 0;
  if (code <= -70000) {
    char fixed[512] = {};
    exports->GetErrorString(code, fixed, sizeof fixed);
    fixed[sizeof fixed - 1] = '\0';
    if (fixed[0] != '\0') return {fixed};
  }
  return {kUnknownError};
}

std::vector<std::string> CHexLinkv2::takeErrorTexts(int64_t code) {
  std::vector<std::string> texts;
  for (StackedError& error : takeErrors(code)) texts.push_back(std::move(error.text));
  return texts;
}

std::vector<StackedError> CHexLinkv2::takeErrors(int64_t code) {
  std::vector<StackedError> errors{takeError(code, nullptr)};
  // The stack holds at most 100 texts and drops further ones silently: empty it.
  for (StackedError& error : takeStackedErrors()) errors.push_back(std::move(error));
  return errors;
}

std::vector<std::string> CHexLinkv2::takeStackedTexts() {
  std::vector<std::string> texts;
  for (StackedError& error : takeStackedErrors()) texts.push_back(std::move(error.text));
  return texts;
}

std::vector<StackedError> CHexLinkv2::takeStackedErrors() {
  std::vector<StackedError> errors;
  if (const HexLinkExports* exports = bound()) {
    StackedError error;
    uint32_t remaining = 0;
    while (popStacked(*exports, &error, &remaining)) errors.push_back(std::move(error));
  }
  KeptErrors& kept = keptErrors();
  std::lock_guard<std::mutex> lock(kept.mutex);
  errors.insert(errors.end(), kept.unbound.rbegin(), kept.unbound.rend());
  kept.unbound.clear();
  return errors;
}

StackedError CHexLinkv2::logErrorTexts(int64_t code, const char* what) {
  const std::vector<StackedError> errors = takeErrors(code);
  for (const StackedError& error : errors) LOG(ERROR) << what << " (" << code << "): " << error.text;
  return causeOf(errors);
}

void stackErrorText(const std::string& text) { stackError({text}); }

void stackError(const StackedError& error) {
  if (error.text.empty() || error.text == kUnknownError) return;
  KeptErrors& kept = keptErrors();
  if (bound() == nullptr) {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.unbound.size() < kStackCapacity) kept.unbound.push_back(error);
    return;
  }
  if (error.nativeCode != 0 || error.boardSilent) {
    // Noted first: the text may be taken off as soon as it is on.
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.restacked.size() >= kStackCapacity) kept.restacked.erase(kept.restacked.begin());
    StackedError put = error;
    put.text.resize(std::min(put.text.size(), kStackTextSize));
    kept.restacked.push_back(std::move(put));
  }
  // Through a format of its own: the text may hold '%'.
  hexLinkPrint("%s", error.text.c_str());
}

// ---- Devices and capture streams ---------------------------------------------

int64_t HexLinkDevice::loadMap(const char* xmlPath) {
  auto guard = lock();
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->MapLoad(xmlPath, &map_) : notBound();
}

int64_t HexLinkDevice::mapRead(const char* name, uint64_t* value) {
  auto guard = lock();
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->MapRead(map_, comms_, name, value) : notBound();
}

int64_t HexLinkDevice::mapWrite(const char* name, uint64_t value) {
  auto guard = lock();
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->MapWrite(map_, comms_, name, value) : notBound();
}

int64_t HexLinkDevice::mapWaitForReg(const char* name, uint64_t expected, uint32_t timeoutMs, uint32_t pollMs) {
  auto guard = lock();
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->MapWaitForReg(map_, comms_, name, expected, timeoutMs, pollMs) : notBound();
}

int64_t HexLinkDevice::read8(uint64_t address, uint8_t* value) {
  auto guard = lock();
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->Read8(comms_, address, value) : notBound();
}

int64_t HexLinkDevice::read32(uint64_t address, uint32_t* value) {
  auto guard = lock();
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->Read32(comms_, address, value) : notBound();
}

int64_t HexLinkDevice::readBurst(uint64_t address, uint8_t* buffer, int64_t count, uint32_t chunk) {
  auto guard = lock();
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->ReadBurst(comms_, address, buffer, count, chunk) : notBound();
}

int64_t HexLinkDevice::writeBinary(const char* path, uint64_t startAddress, uint32_t burstSize) {
  auto guard = lock();
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->WriteBinary(comms_, path, startAddress, burstSize) : notBound();
}

int64_t captureStart(HexLinkCapture* capture) {
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->CaptureStart(capture != nullptr ? capture->handle : nullptr) : notBound();
}

int64_t captureStop(HexLinkCapture* capture) {
  const HexLinkExports* exports = bound();
  return exports != nullptr ? exports->CaptureStop(capture != nullptr ? capture->handle : nullptr) : notBound();
}

uint8_t* captureGetFrame(HexLinkCapture* capture, int64_t* status, uint8_t* buffer, uint32_t bufferSize,
                         uint32_t* payloadSize, uint32_t* word, uint32_t* payloadOffset, uint32_t format) {
  const HexLinkExports* exports = bound();
  if (exports == nullptr) {
    const int64_t refused = notBound();
    if (status != nullptr) *status = refused;
    return nullptr;
  }
  return exports->CaptureGetFrameUser(capture != nullptr ? capture->handle : nullptr, buffer, bufferSize,
                                      payloadSize, payloadOffset, word, format, status);
}

// ---- Platform objects ----------------------------------------------------------

CHexLinkv2::~CHexLinkv2() {
  // The comms interfaces are finished by the unload below.
  devices_.clear();
  const HexLinkExports* exports = bound();
  for (const auto& capture : captures_) {
    if (exports != nullptr && capture->handle != nullptr) exports->CaptureLegacyReleaseInterface(&capture->handle);
  }
  captures_.clear();
  if (exports != nullptr) exports->Unload(0);
}

int64_t CHexLinkv2::initialize(const char* platformName, const char* commsLibrary, const char* captureLibrary,
                               const char* configLibrary, int64_t commsBoardId, int64_t captureBoardId,
                               const char* text) {
  platformName_ = platformName != nullptr ? platformName : "";
  captureLibrary_ = captureLibrary != nullptr ? captureLibrary : "";
  if (text != nullptr) text_ = text;
  commsBoardId_ = commsBoardId;
  captureBoardId_ = captureBoardId;
  platform_ = nullptr;
  const HexLinkExports* exports = bound();
  if (exports == nullptr) return notBound();

  status_ = exports->Init(platformName, commsLibrary, captureLibrary, configLibrary, 0, &platform_);
  if (status_ == 0 && commsLibrary != nullptr) {
    // Where the device access library loads a platform's board libraries from.
    const std::string file =
        hexLinkDirectory() + "hexlink/dlls/comms_capture/" + platformName_ + "/x64/" + commsLibrary + ".so";
    LibraryDirectory& dir = libraryDirectory();
    std::lock_guard<std::mutex> lock(dir.mutex);
    dir.commsLibrary = file;
  }
  char info[256];
  uint32_t word = 0;
  std::snprintf(info, sizeof info, "Not Defined");
  exports->GetBuildInfoComms(platform_, &word, info);
  buildInfoComms_ = bufferText(info, sizeof info);
  std::snprintf(info, sizeof info, "Not Defined");
  exports->GetBuildInfoCapture(platform_, &word, info);
  buildInfoCapture_ = bufferText(info, sizeof info);
  std::snprintf(info, sizeof info, "Not Defined");
  exports->GetBuildInfoConfig(platform_, info);
  buildInfoConfig_ = bufferText(info, sizeof info);
  return status_;
}

HexLinkDevice* CHexLinkv2::openDevice(int64_t* status, const char* protocol, uint64_t deviceAddress, uint64_t a2,
                                      uint64_t i2cSpeedKhz, uint64_t a4, uint64_t resetGpio, uint32_t argc,
                                      char** argv) {
  int64_t ignored = 0;
  if (status == nullptr) status = &ignored;
  if (status_ != 0) {
    *status = status_;
    return nullptr;
  }
  const HexLinkExports* exports = bound();
  if (exports == nullptr) {
    *status = notBound();
    return nullptr;
  }
  hexlink::CommsInterface* comms = nullptr;
  *status = exports->CommsLegacyGetInterface(platform_, commsBoardId_, protocol, a4, i2cSpeedKhz, deviceAddress, a2,
                                             resetGpio, argc, argv, &comms);
  if (*status != 0) return nullptr;
  devices_.push_back(std::unique_ptr<HexLinkDevice>(new HexLinkDevice(comms)));
  return devices_.back().get();
}

bool CHexLinkv2::setCaptureLogger(void (*logger)(void* arg, const char* text), void* arg) const {
  if (status_ != 0 || captureLibrary_.empty()) return false;
  // Where the device access library loads a platform's board libraries from.
  const std::string file =
      hexLinkDirectory() + "hexlink/dlls/comms_capture/" + platformName_ + "/x64/" + captureLibrary_ + ".so";
  // Only the copy already loaded: never a second one.
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return false;
  const auto setLogger = reinterpret_cast<decltype(&QZRG_SetLogger)>(dlsym(module, "QZRG_SetLogger"));
  if (setLogger != nullptr) setLogger(arg, logger);
  dlclose(module);
  return setLogger != nullptr;
}

HexLinkCapture* CHexLinkv2::openCapture(int64_t* status, uint64_t oneBufferSize, uint64_t streamId, uint64_t p4,
                                        uint32_t streamingMode, uint64_t p6, uint64_t p7) {
  int64_t ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = status_;
  if (oneBufferSize < 1024) {
    *status = hexLinkPrint("parameter OneBufferSize too small, !!");
    return nullptr;
  }
  if (status_ != 0) return nullptr;
  const HexLinkExports* exports = bound();
  if (exports == nullptr) {
    *status = notBound();
    return nullptr;
  }
  hexlink::CaptureInterface* handle = nullptr;
  *status = exports->CaptureLegacyGetInterface(platform_, captureBoardId_, streamId, oneBufferSize, p4,
                                               streamingMode, p6, p7, &handle);
  if (*status != 0) return nullptr;
  captures_.push_back(std::make_unique<HexLinkCapture>(HexLinkCapture{handle}));
  return captures_.back().get();
}

int64_t CHexLinkv2::csi2Init(HexLinkDevice* device, HexLinkCapture* capture, uint8_t laneCount, uint8_t* laneOrder,
                             uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8, uint32_t p9, uint32_t p10) {
  if (status_ != 0) return status_;
  const HexLinkExports* exports = bound();
  if (exports == nullptr) return notBound();
  return exports->CSI2Init(platform_, device != nullptr ? device->comms() : nullptr,
                           capture != nullptr ? capture->handle : nullptr, p5, laneCount, laneOrder, p6, p7, p8, p9,
                           p10);
}

CPlatformQzr::CPlatformQzr() {
  initialize("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, 0, nullptr);
  if (status_ != 0) return;
  const HexLinkExports* exports = bound();
  uint32_t ids[kMaxBoards] = {};
  uint32_t count = 0;
  if (exports == nullptr) return;
  if (const int64_t status = exports->EnumComms(platform_, ids, kMaxBoards, &count)) {
    // Not said here: the bring-up's next step meets the cause and says it.
    // Left stacked, these texts would stand as that step's cause, or as a
    // warning after a bring-up that went through (a board server slow to start).
    std::vector<StackedError> errors = takeErrors(status);
    for (const StackedError& error : errors) LOG(WARNING) << "Listing the boards (" << status << "): " << error.text;
    if (std::any_of(errors.begin(), errors.end(),
                    [](const StackedError& e) { return listed(kServerSilentCodes, e.nativeCode); })) {
      unansweredListing_ = status;
      unansweredListingErrors_ = std::move(errors);
    }
    return;
  }
  // The count is of the boards found, which may be more than the list holds.
  boards_.assign(ids, ids + std::min(count, kMaxBoards));
}

int64_t CPlatformQzr::sayUnansweredListing() const {
  if (unansweredListing_ == 0) return 0;
  for (auto error = unansweredListingErrors_.rbegin(); error != unansweredListingErrors_.rend(); ++error) {
    stackError(*error);
  }
  return unansweredListing_;
}

int64_t CPlatformQzr::init(int64_t commsBoardId, int64_t captureBoardId, const char* text) {
  return initialize("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", commsBoardId, captureBoardId, text);
}
