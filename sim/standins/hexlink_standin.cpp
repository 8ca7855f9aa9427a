// Stand-in for the device access library itself, for hosts that bind it at
// run time: every HEXLINKV2_ export under its name, a version that tests set,
// an error stack, counted calls and a platform with a settable number of
// boards. Built whole and with single exports left out (OMIT), so a host's
// refusals of a wrong version or a missing export can be shown.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// C linkage keeps each name unmangled so that a host can look it up by its plain text, and default
// visibility exports it even from a build that hides symbols.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int64_t kUserError = -1000000000;
// Once this many texts are stored, further ones are dropped and the older ones stay.
constexpr size_t kStackCapacity = 100;

// Everything the exports share, guarded by mutex. The defaults here are repeated in
// standin_hexlink_reset, so a new field needs its starting value in both places.
struct State {
  std::mutex mutex;
  uint16_t version[3] = {2, 4, 2};
  uint32_t boards = 1;
  int64_t initStatus = 0;
  std::string loadPath;
  std::vector<std::string> errors;  // newest last
  // Keyed by the full export name, such as HEXLINKV2_Init, because Count is given __func__.
  std::map<std::string, uint32_t> counts;
};

State* g_state = nullptr;
std::once_flag g_stateOnce;
// Creates the state on the first call from whichever thread comes first. The once flag is not
// rearmed by FreeState, so no export may be called after that has run.
State& S() {
  std::call_once(g_stateOnce, [] { g_state = new State; });
  return *g_state;
}
// Runs when the library is unloaded or the process exits, so a host that loads and unloads it
// repeatedly does not leak a State each time.
__attribute__((destructor)) void FreeState() {
  delete g_state;
  g_state = nullptr;
}

// Takes the mutex itself and releases it on return. An export must therefore call this before it
// takes its own lock: std::mutex is not recursive, and the reverse order would deadlock.
void Count(const char* function) {
  std::lock_guard<std::mutex> lock(S().mutex);
  ++S().counts[function];
}

// Cuts the text to fit and always terminates it: with size 4, "abcdef" becomes "abc". A null
// destination or a size of 0 writes nothing, which also keeps size - 1 from wrapping.
void CopyText(char* dest, uint64_t size, const char* text) {
  if (dest == nullptr || size == 0) return;
  const size_t n = strnlen(text, size - 1);
  std::memcpy(dest, text, n);
  dest[n] = '\0';
}

// Any non-zero stand-in pointer serves as a handle: hosts never read them.
char g_handle;

}  // namespace

// ---- Control ---------------------------------------------------------------------

STANDIN_EXPORT void standin_hexlink_reset() {
  // Restores the fields one by one under the lock, since the State holds the mutex being held and
  // cannot be replaced as a whole.
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.version[0] = 2;
  s.version[1] = 4;
  s.version[2] = 2;
  s.boards = 1;
  s.initStatus = 0;
  s.loadPath.clear();
  s.errors.clear();
  s.counts.clear();
}

// Takes effect at the next HEXLINKV2_GetVersion, in both the numbers and the text, and lasts until
// a reset.
STANDIN_EXPORT void standin_hexlink_set_version(uint16_t major, uint16_t minor, uint16_t patch) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().version[0] = major;
  S().version[1] = minor;
  S().version[2] = patch;
}

// Boards that enumeration reports, with ids 1 to count.
STANDIN_EXPORT void standin_hexlink_set_boards(uint32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().boards = count;
}

// Every later HEXLINKV2_Init answers this status until it is set again or reset.
STANDIN_EXPORT void standin_hexlink_set_init_status(int64_t status) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().initStatus = status;
}

STANDIN_EXPORT uint32_t standin_hexlink_call_count(const char* function) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Looked up with find so that asking about a function that was never called adds no entry; the
  // answer is then 0.
  const auto it = S().counts.find(function);
  return it == S().counts.end() ? 0 : it->second;
}

// The path of the last HEXLINKV2_Load (valid until the next one).
STANDIN_EXPORT const char* standin_hexlink_load_path() {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Points into the shared string, which a reset changes as well, so a caller that needs the path
  // for longer must copy it.
  return S().loadPath.c_str();
}

// ---- Exports with behaviour ------------------------------------------------------

STANDIN_EXPORT int64_t HEXLINKV2_GetVersion(uint16_t* major, uint16_t* minor, uint16_t* patch, char* text,
                                            int32_t size) {
  Count(__func__);
  std::lock_guard<std::mutex> lock(S().mutex);
  // Each output is optional, and a null pointer just skips that one.
  if (major != nullptr) *major = S().version[0];
  if (minor != nullptr) *minor = S().version[1];
  if (patch != nullptr) *patch = S().version[2];
  if (text != nullptr && size > 0) {
    std::snprintf(text, static_cast<size_t>(size), "%u.%u.%u ", S().version[0], S().version[1], S().version[2]);
  }
  return 0;
}

// Always succeeds, whatever the path; a null path is recorded as an empty one.
STANDIN_EXPORT int64_t HEXLINKV2_Load(uint64_t, const char* path) {
  Count(__func__);
  std::lock_guard<std::mutex> lock(S().mutex);
  S().loadPath = path != nullptr ? path : "";
  return 0;
}

// Formats the text and pushes it on the error stack. It answers kUserError in every case, even
// when nothing was stored, so a host can return the result directly as its own failure status.
STANDIN_EXPORT int64_t HEXLINKV2_SetUserError(const char* format, va_list args) {
  Count(__func__);
  // Zeroed so that a null format leaves an empty text, which is not pushed. Longer messages are
  // cut to 511 characters.
  char text[512] = {};
  if (format != nullptr) std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> lock(S().mutex);
  if (text[0] != '\0' && S().errors.size() < kStackCapacity) S().errors.push_back(text);
  return kUserError;
}

namespace {
// Takes the newest text off the stack and answers 1, or 0 with a closing text when the stack is
// empty. After errors A and B, the calls give B with 1 remaining, A with 0 remaining, then the
// closing text. An entry is removed even if text is null or too short to hold it. Takes the lock
// itself, so the caller must not hold it.
int64_t PopError(char* text, uint64_t size, uint32_t* remaining) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::vector<std::string>& errors = S().errors;
  if (errors.empty()) {
    CopyText(text, size, "no more error Message!!");
    if (remaining != nullptr) *remaining = 0;
    return 0;
  }
  CopyText(text, size, errors.back().c_str());
  errors.pop_back();
  if (remaining != nullptr) *remaining = static_cast<uint32_t>(errors.size());
  return 1;
}
}  // namespace

STANDIN_EXPORT int64_t HEXLINKV2_GetLastErrorString(char* text, uint64_t size, uint32_t* remaining) {
  Count(__func__);
  return PopError(text, size, remaining);
}

// The stand-in's texts carry no codes.
STANDIN_EXPORT int64_t HEXLINKV2_GetLastErrorStringEx(char* text, uint64_t size, uint32_t* remaining, uint64_t* code,
                                                      uint64_t* nativeCode) {
  Count(__func__);
  // Both codes are written on every call, so a host never reads leftovers of its own there.
  if (code != nullptr) *code = 0;
  if (nativeCode != nullptr) *nativeCode = 0;
  return PopError(text, size, remaining);
}

// Knows no status codes: it answers -1 and leaves the buffer as it was.
STANDIN_EXPORT int64_t HEXLINKV2_GetErrorString(int64_t, char*, uint32_t) {
  Count(__func__);
  return -1;
}

STANDIN_EXPORT int64_t HEXLINKV2_Init(const char*, const char*, const char*, const char*, int16_t, void** handle) {
  Count(__func__);
  // The handle is handed out even when the set status is a failure, so a host has to go by the
  // status and not by the pointer.
  if (handle != nullptr) *handle = &g_handle;
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().initStatus;
}

STANDIN_EXPORT int64_t HEXLINKV2_EnumComms(void*, uint32_t* list, uint32_t capacity, uint32_t* count) {
  Count(__func__);
  std::lock_guard<std::mutex> lock(S().mutex);
  // Without boards the call fails before list or count is written, so the caller's values stay.
  if (S().boards == 0) return -70001;
  // Ids are filled up to capacity, while the count reports all boards: 3 boards with a capacity of
  // 2 give ids 1 and 2 and a count of 3.
  for (uint32_t i = 0; i < S().boards && i < capacity; ++i) list[i] = i + 1;
  *count = S().boards;
  return 0;
}

STANDIN_EXPORT int64_t HEXLINKV2_GetBuildInfoComms(void*, uint32_t* version, char* text) {
  Count(__func__);
  if (version != nullptr) *version = 1;
  // The call carries no buffer size, so the caller's text must have room for 256 bytes.
  CopyText(text, 256, "stand-in comms");
  return 0;
}

STANDIN_EXPORT int64_t HEXLINKV2_GetBuildInfoCapture(void*, uint32_t* version, char* text) {
  Count(__func__);
  if (version != nullptr) *version = 1;
  CopyText(text, 256, "stand-in capture");
  return 0;
}

STANDIN_EXPORT int64_t HEXLINKV2_GetBuildInfoConfig(void*, char* text) {
  Count(__func__);
  CopyText(text, 256, "stand-in configuration");
  return 0;
}

STANDIN_EXPORT int64_t HEXLINKV2_CommsLegacyGetInterface(void*, int64_t, const char*, uint64_t, uint64_t, uint64_t,
                                                         uint64_t, uint64_t, uint32_t, char**, void** comms) {
  Count(__func__);
  // The same dummy address as the platform handle, so hosts cannot tell the two apart by value.
  // The char** argument is left untouched.
  if (comms != nullptr) *comms = &g_handle;
  return 0;
}

STANDIN_EXPORT int64_t HEXLINKV2_CaptureLegacyGetInterface(void*, int64_t, uint64_t, uint64_t, uint64_t, uint32_t,
                                                           uint64_t, uint64_t, void** capture) {
  Count(__func__);
  if (capture != nullptr) *capture = &g_handle;
  return 0;
}

STANDIN_EXPORT int64_t HEXLINKV2_CaptureLegacyReleaseInterface(void** capture) {
  Count(__func__);
  // Clears the caller's own pointer, so a later null check sees the interface as released.
  if (capture != nullptr) *capture = nullptr;
  return 0;
}

// ---- Exports without behaviour: present, counted, successful ------------------------

#define STANDIN_PLAIN(name)                  \
  STANDIN_EXPORT int64_t HEXLINKV2_##name() { \
    Count(__func__);                          \
    return 0;                                 \
  }

// These exports read no arguments and write no outputs, so a caller's buffers keep their contents
// although the status is 0. Unload likewise keeps the load path, errors and counts; only
// standin_hexlink_reset clears them all.
STANDIN_PLAIN(Unload)
STANDIN_PLAIN(GetPath)
STANDIN_PLAIN(GetPlatformName)
STANDIN_PLAIN(SettingForTorvaneAndSnapwell)
STANDIN_PLAIN(MapLoad)
STANDIN_PLAIN(MapLoadWithIni)
STANDIN_PLAIN(MapRelease)
STANDIN_PLAIN(MapGetNbItems)
STANDIN_PLAIN(MapGetList)
STANDIN_PLAIN(MapGetItemInfo)
STANDIN_PLAIN(MapGetItemInfoByIndex)
STANDIN_PLAIN(MapGetLutSize)
STANDIN_PLAIN(MapGetLutEntrie)
STANDIN_PLAIN(MapRead)
STANDIN_PLAIN(MapWrite)
STANDIN_PLAIN(MapReadReg)
STANDIN_PLAIN(MapWriteReg)
STANDIN_PLAIN(MapWaitForReg)
STANDIN_PLAIN(MapWaitForRegText)
STANDIN_PLAIN(MapGetCommsParams)
STANDIN_PLAIN(MapGetCommsParamsCount)
STANDIN_PLAIN(MapGetCommsParamsCountPlatform)
STANDIN_PLAIN(MapGetCommsType)
STANDIN_PLAIN(MapGetDeviceAddress)
STANDIN_PLAIN(MapGetEndianness)
STANDIN_PLAIN(CommsLegacyReleaseInterface)
STANDIN_PLAIN(CommsGetProtocol)
STANDIN_PLAIN(CommsGetError)
STANDIN_PLAIN(CommsChangeEndianess)
STANDIN_PLAIN(DeviceReset)
STANDIN_PLAIN(Read8)
STANDIN_PLAIN(Read16)
STANDIN_PLAIN(Read32)
STANDIN_PLAIN(Read64)
STANDIN_PLAIN(Write8)
STANDIN_PLAIN(Write16)
STANDIN_PLAIN(Write32)
STANDIN_PLAIN(Write64)
STANDIN_PLAIN(ReadBurst)
STANDIN_PLAIN(WriteBurst)
STANDIN_PLAIN(WriteBinary)
STANDIN_PLAIN(Wait8)
STANDIN_PLAIN(Wait16)
STANDIN_PLAIN(Wait32)
STANDIN_PLAIN(Wait64)
STANDIN_PLAIN(WaitBitSet)
STANDIN_PLAIN(WaitBitClear)
STANDIN_PLAIN(EnumCapture)
STANDIN_PLAIN(CaptureGetRequestedFrameSize)
STANDIN_PLAIN(CaptureStart)
STANDIN_PLAIN(CaptureStop)
STANDIN_PLAIN(CaptureGetFrame)
STANDIN_PLAIN(CaptureGetFrameUser)
STANDIN_PLAIN(StreamFlush)
STANDIN_PLAIN(CSI2Init)
STANDIN_PLAIN(CSI2Free)
STANDIN_PLAIN(GPIO_Configure)
STANDIN_PLAIN(GPIO_Read)
STANDIN_PLAIN(GPIO_Write)
STANDIN_PLAIN(GetFrameHardwareErrors)
STANDIN_PLAIN(ExecuteScript)
STANDIN_PLAIN(ScriptExecute)
STANDIN_PLAIN(ScriptRegression)
