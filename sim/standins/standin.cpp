// Stand-in for a board library from outside the system: keeps the comms
// contract (functions named <prefix>_COMMS_...) or the capture contract
// (Cap_API_...) with an in-memory register file, a call log and injectable
// faults. Built once per contract and prefix; tests steer it through the
// standin_ control functions.
//
// Build settings: STANDIN_PREFIX (a bare token such as QZRL), one of
// STANDIN_COMMS / STANDIN_CAPTURE / STANDIN_CONFIG / STANDIN_TRAVIK3, and
// optionally STANDIN_SHORT_BUILD_INFO (build information named
// <prefix>_GetBuildInfo), STANDIN_QZRL_EXTRAS (board-id and virtual-register
// functions, frame helpers) and STANDIN_TRAVIK3_EXTRAS (the bridge board's
// stream set-up in its capture library).
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#define STANDIN_CAT2(a, b) a##b
#define STANDIN_CAT(a, b) STANDIN_CAT2(a, b)
#define STANDIN_STR2(x) #x
#define STANDIN_STR(x) STANDIN_STR2(x)
#define COMMS(op) STANDIN_CAT(STANDIN_PREFIX, _COMMS_##op)

namespace {

constexpr size_t kTextSize = 256;

struct State {
  std::mutex mutex;
  std::vector<uint8_t> boards{1};
  std::vector<uint32_t> serverIds;
  std::map<std::string, uint32_t> faults;
  std::map<std::string, uint32_t> counts;
  std::vector<std::string> log;
  std::vector<uint64_t> times;  // steady-clock nanoseconds of each logged call
  std::string errorText = "no error";
  uint32_t buildVersion = 0x00010000;
  std::string buildText = std::string("stand-in ") + STANDIN_STR(STANDIN_PREFIX) + " library";
  // Register file: (protocol, device address, byte address) -> byte.
  std::map<std::tuple<std::string, uint32_t, uint64_t>, uint8_t> registers;
  std::map<std::string, int> protocolUsers;
  // Capture.
  bool captureOpen = false;
  bool streaming = false;
  uint32_t bufferSize = 0;
  uint32_t grabTimeout = 0;
  uint32_t frameNumber = 0;
  uint32_t generatedFrameSize = 4096;
  std::vector<uint8_t> frame;  // when set, every grab returns it
  // Configuration.
  std::string boardName = "ZCU104";
  std::map<uint32_t, uint8_t> gpio;
  uint64_t nextGrabber = 0x6700;
  // Bridge configuration library.
  std::string deviceVersion = "TRAVIK3-v2.1";
  std::string libInfo = "stand-in travik3 configuration library";
  bool libInfoNull = false;
};

// Made on first use and freed when the library is unloaded (or, at exit,
// after the program's own static objects, which may still call in).
State* g_state = nullptr;
std::once_flag g_stateOnce;
State& S() {
  std::call_once(g_stateOnce, [] { g_state = new State; });
  return *g_state;
}
__attribute__((destructor)) void FreeState() {
  delete g_state;
  g_state = nullptr;
}

// A C++ library's static objects are destroyed at exit, and may go before
// those of the library that loaded it. This mark goes with them: a call that
// comes after it would reach destroyed objects, so it ends the process with
// a message instead.
bool g_finalised = false;
struct FinalisedMark {
  ~FinalisedMark() { g_finalised = true; }
} g_finalisedMark;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Logs the call and returns the fault injected for the function, if any.
// Caller holds the lock.
uint32_t Enter(const char* function, const std::string& args) {
  if (g_finalised) {
    std::fprintf(stderr, "%s of the stand-in %s library called after its static objects were destroyed\n",
                 function, STANDIN_STR(STANDIN_PREFIX));
    std::_Exit(70);
  }
  State& s = S();
  ++s.counts[function];
  s.log.push_back(std::string(function) + "(" + args + ")");
  s.times.push_back(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
  const auto fault = s.faults.find(function);
  if (fault == s.faults.end() || fault->second == 0) return 0;
  s.errorText = Format("injected fault %u in %s", fault->second, function);
  return fault->second;
}

[[maybe_unused]] uint32_t Fail(uint32_t code, const char* function, const char* why) {
  S().errorText = Format("%s: %s (%u)", function, why, code);
  return code;
}

[[maybe_unused]] void CopyText(char* dest, const std::string& text) {
  if (dest == nullptr) return;
  const size_t n = std::min(text.size(), kTextSize - 1);
  std::memcpy(dest, text.data(), n);
  dest[n] = '\0';
}

// A listed board, or a board server id set for one.
[[maybe_unused]] bool BoardListed(uint32_t board) {
  for (uint8_t id : S().boards)
    if (id == board) return true;
  for (uint32_t id : S().serverIds)
    if (id == board) return true;
  return false;
}

}  // namespace

// ---- Control -----------------------------------------------------------------

STANDIN_EXPORT const char* standin_prefix() { return STANDIN_STR(STANDIN_PREFIX); }

STANDIN_EXPORT void standin_reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.boards = {1};
  s.serverIds.clear();
  s.faults.clear();
  s.counts.clear();
  s.log.clear();
  s.times.clear();
  s.errorText = "no error";
  s.registers.clear();
  s.protocolUsers.clear();
  s.captureOpen = s.streaming = false;
  s.bufferSize = s.grabTimeout = s.frameNumber = 0;
  s.frame.clear();
  s.boardName = "ZCU104";
  s.gpio.clear();
  s.deviceVersion = "TRAVIK3-v2.1";
  s.libInfo = "stand-in travik3 configuration library";
  s.libInfoNull = false;
}

// Forgets the calls so far; everything else stays.
STANDIN_EXPORT void standin_clear_log() {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().counts.clear();
  S().log.clear();
  S().times.clear();
}

STANDIN_EXPORT void standin_set_device_version(const char* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().deviceVersion = text != nullptr ? text : "";
}

// Null: the library information function answers null.
STANDIN_EXPORT void standin_set_lib_info(const char* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().libInfoNull = text == nullptr;
  S().libInfo = text != nullptr ? text : "";
}

// Steady-clock nanoseconds of the logged calls, in log order; returns their number.
STANDIN_EXPORT size_t standin_call_times(uint64_t* times, size_t size) {
  std::lock_guard<std::mutex> lock(S().mutex);
  for (size_t i = 0; i < size && i < S().times.size(); ++i) times[i] = S().times[i];
  return S().times.size();
}

STANDIN_EXPORT void standin_set_board_name(const char* name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().boardName = name != nullptr ? name : "";
}

STANDIN_EXPORT void standin_set_boards(const uint8_t* ids, uint32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().boards.assign(ids, ids + count);
}

STANDIN_EXPORT void standin_set_server_ids(const uint32_t* ids, uint32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().serverIds.assign(ids, ids + count);
}

STANDIN_EXPORT void standin_set_fault(const char* function, uint32_t status) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().faults[function] = status;
}

STANDIN_EXPORT uint32_t standin_call_count(const char* function) {
  std::lock_guard<std::mutex> lock(S().mutex);
  const auto it = S().counts.find(function);
  return it == S().counts.end() ? 0 : it->second;
}

// The calls so far, one "Name(args)" line each; returns the whole length
// (a buffer of that plus one holds it all).
STANDIN_EXPORT size_t standin_call_log(char* text, size_t size) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string all;
  for (const std::string& line : S().log) all += line + "\n";
  if (text != nullptr && size > 0) {
    const size_t n = std::min(all.size(), size - 1);
    std::memcpy(text, all.data(), n);
    text[n] = '\0';
  }
  return all.size();
}

STANDIN_EXPORT void standin_set_build_info(uint32_t version, const char* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().buildVersion = version;
  S().buildText = text != nullptr ? text : "";
}

STANDIN_EXPORT void standin_reg_write(const char* protocol, uint32_t device, uint64_t address,
                                      const uint8_t* data, uint32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  for (uint32_t i = 0; i < count; ++i) S().registers[{protocol, device, address + i}] = data[i];
}

STANDIN_EXPORT void standin_reg_read(const char* protocol, uint32_t device, uint64_t address, uint8_t* data,
                                     uint32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  for (uint32_t i = 0; i < count; ++i) {
    const auto it = S().registers.find({protocol, device, address + i});
    data[i] = it == S().registers.end() ? 0 : it->second;
  }
}

STANDIN_EXPORT int standin_protocol_users(const char* protocol) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().protocolUsers[protocol];
}

STANDIN_EXPORT void standin_set_frame(const uint8_t* data, uint32_t size) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().frame.assign(data, data + size);
}

STANDIN_EXPORT void standin_set_generated_frame_size(uint32_t size) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().generatedFrameSize = size;
}

#if defined(STANDIN_COMMS)
// ---- Comms contract ------------------------------------------------------------

namespace {

// Protocols this stand-in offers, in the order Get_Comms_Type_String lists them.
const char* const kProtocols[] = {"PLATFORM", "CCI", "V2W8", "SPISB", "I3C_CCI"};
constexpr uint32_t kNotInited = 0x23;
constexpr uint32_t kBadIndex = 0x26;
constexpr uint32_t kNoBoard = 0x05;

uint32_t ProtocolInit(const char* function, const char* protocol, uint32_t board, uint32_t argc,
                      char** argv) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string args = Format("%u, %u", board, argc);
  for (uint32_t i = 0; i < argc && argv != nullptr; ++i) args += std::string(", ") + (argv[i] ? argv[i] : "(null)");
  if (uint32_t fault = Enter(function, args)) return fault;
  if (board != 0 && !BoardListed(board)) return Fail(kNoBoard, function, "no such board");
  ++S().protocolUsers[protocol];
  return 0;
}

uint32_t ProtocolFini(const char* function, const char* protocol) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter(function, "")) return fault;
  int& users = S().protocolUsers[protocol];
  if (users == 0) return Fail(kNotInited, function, "protocol not initialised");
  --users;
  return 0;
}

uint32_t ProtocolTransfer(const char* function, const char* protocol, bool write, uint32_t device,
                          uint32_t high, uint32_t low, uint8_t* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::string args = Format("0x%x, 0x%x, 0x%x, %u", device, high, low, count);
  if (write) {
    for (uint32_t i = 0; i < count; ++i) args += Format(i == 0 ? ", %02x" : " %02x", buffer[i]);
  }
  if (uint32_t fault = Enter(function, args)) return fault;
  if (S().protocolUsers[protocol] == 0) return Fail(kNotInited, function, "protocol not initialised");
  const uint64_t address = (uint64_t{high} << 32) | low;
  for (uint32_t i = 0; i < count; ++i) {
    auto key = std::make_tuple(std::string(protocol), device, address + i);
    if (write) {
      S().registers[key] = buffer[i];
    } else {
      const auto it = S().registers.find(key);
      buffer[i] = it == S().registers.end() ? 0 : it->second;
    }
  }
  return 0;
}

}  // namespace

// Lists the boards also when a fault is injected, as a library that found
// boards and then failed would.
STANDIN_EXPORT uint32_t COMMS(Enum_Devices)(uint32_t capacity, uint8_t* list, uint32_t* count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  const uint32_t fault = Enter(STANDIN_STR(COMMS(Enum_Devices)), Format("%u", capacity));
  const std::vector<uint8_t>& boards = S().boards;
  for (size_t i = 0; i < boards.size() && i < capacity; ++i) list[i] = boards[i];
  *count = static_cast<uint32_t>(boards.size());
  return fault;
}

#if defined(STANDIN_SHORT_BUILD_INFO)
STANDIN_EXPORT uint32_t STANDIN_CAT(STANDIN_PREFIX, _GetBuildInfo)(uint32_t* version, char* text) {
  const char* name = STANDIN_STR(STANDIN_CAT(STANDIN_PREFIX, _GetBuildInfo));
#else
STANDIN_EXPORT uint32_t COMMS(GetBuildInfo)(uint32_t* version, char* text) {
  const char* name = STANDIN_STR(COMMS(GetBuildInfo));
#endif
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter(name, "")) return fault;
  if (version != nullptr) *version = S().buildVersion;
  CopyText(text, S().buildText);
  return 0;
}

STANDIN_EXPORT uint32_t COMMS(Get_Error_Text)(char* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  CopyText(text, S().errorText);
  return 0;
}

STANDIN_EXPORT uint32_t COMMS(Get_Num_Comms_Types)() {
  std::lock_guard<std::mutex> lock(S().mutex);
  Enter(STANDIN_STR(COMMS(Get_Num_Comms_Types)), "");
  return sizeof kProtocols / sizeof kProtocols[0];
}

STANDIN_EXPORT uint32_t COMMS(Get_Comms_Type_String)(uint32_t index, char* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  const char* name = STANDIN_STR(COMMS(Get_Comms_Type_String));
  if (uint32_t fault = Enter(name, Format("%u", index))) return fault;
  if (index >= sizeof kProtocols / sizeof kProtocols[0]) return Fail(kBadIndex, name, "index out of range");
  CopyText(text, kProtocols[index]);
  return 0;
}

#define STANDIN_PROTOCOL(P)                                                                             \
  STANDIN_EXPORT uint32_t COMMS(Init_##P)(uint32_t board, uint32_t argc, char** argv) {                 \
    return ProtocolInit(STANDIN_STR(COMMS(Init_##P)), #P, board, argc, argv);                           \
  }                                                                                                     \
  STANDIN_EXPORT uint32_t COMMS(Fini_##P)() { return ProtocolFini(STANDIN_STR(COMMS(Fini_##P)), #P); } \
  STANDIN_EXPORT uint32_t COMMS(Read_##P)(uint32_t device, uint32_t high, uint32_t low, uint8_t* buffer, \
                                          uint32_t count) {                                             \
    return ProtocolTransfer(STANDIN_STR(COMMS(Read_##P)), #P, false, device, high, low, buffer, count); \
  }                                                                                                     \
  STANDIN_EXPORT uint32_t COMMS(Write_##P)(uint32_t device, uint32_t high, uint32_t low, uint8_t* buffer, \
                                           uint32_t count) {                                            \
    return ProtocolTransfer(STANDIN_STR(COMMS(Write_##P)), #P, true, device, high, low, buffer, count); \
  }

STANDIN_PROTOCOL(PLATFORM)
STANDIN_PROTOCOL(CCI)
STANDIN_PROTOCOL(V2W8)
STANDIN_PROTOCOL(SPISB)
STANDIN_PROTOCOL(I3C_CCI)

#if defined(STANDIN_QZRL_EXTRAS)
// Virtual-register handles stand for enumeration positions; the board id of
// such a handle is the server id set for that position (else the position).
namespace {
constexpr uint64_t kHandleBase = 0x5a000000;
}

STANDIN_EXPORT int32_t QZR_VReg_New(uint64_t* handle, uint32_t board, uint32_t bus) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZR_VReg_New", Format("%u, %u", board, bus))) return static_cast<int32_t>(fault);
  // A server id stands for its position.
  for (size_t i = 0; i < S().serverIds.size(); ++i) {
    if (S().serverIds[i] == board && board > S().boards.size()) board = static_cast<uint32_t>(i + 1);
  }
  if (board == 0 || board > S().boards.size()) return static_cast<int32_t>(Fail(kNoBoard, "QZR_VReg_New", "no such board"));
  *handle = kHandleBase + board;
  return 0;
}

STANDIN_EXPORT int32_t QZR_VReg_Del(uint64_t handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZR_VReg_Del", Format("0x%llx", static_cast<unsigned long long>(handle))))
    return static_cast<int32_t>(fault);
  return 0;
}

// Reads zeros, or answers its injected fault.
STANDIN_EXPORT int32_t QZR_VReg_Read(uint64_t handle, uint32_t device, uint64_t offset, uint8_t* buffer,
                                     uint32_t length) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZR_VReg_Read", Format("0x%llx, %u, 0x%llx, %u", static_cast<unsigned long long>(handle),
                                                     device, static_cast<unsigned long long>(offset), length)))
    return static_cast<int32_t>(fault);
  std::memset(buffer, 0, length);
  return 0;
}

STANDIN_EXPORT uint32_t QZR_GetBoardId(uint64_t handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  Enter("QZR_GetBoardId", Format("0x%llx", static_cast<unsigned long long>(handle)));
  const uint64_t position = handle - kHandleBase;
  if (position >= 1 && position <= S().serverIds.size()) return S().serverIds[position - 1];
  return static_cast<uint32_t>(position);
}

STANDIN_EXPORT const char* qzrc_get_err_string(int code) {
  static thread_local char text[64];
  std::snprintf(text, sizeof text, "stand-in status %d", code);
  return text;
}
#endif  // STANDIN_QZRL_EXTRAS

#elif defined(STANDIN_CAPTURE)
// ---- Capture contract ----------------------------------------------------------

namespace {
// Codes as the capture contract's own library numbers them.
constexpr uint32_t kAlreadyInited = 2, kNotInited = 3, kNotPresent = 5, kStateOff = 9, kNotStreaming = 10,
                   kBufferSize = 11, kBulkSize = 14, kNotSupported = 1;
}  // namespace

STANDIN_EXPORT uint32_t Cap_API_Enum_Devices(uint32_t size, uint8_t* ids, uint32_t* count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_Enum_Devices", Format("%u", size))) return fault;
  const std::vector<uint8_t>& boards = S().boards;
  for (size_t i = 0; i < boards.size() && i < size; ++i) ids[i] = boards[i];
  *count = static_cast<uint32_t>(boards.size());
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_GetErrorText(char* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  CopyText(text, S().errorText);
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_GetBuildInfo(uint32_t* version, char* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_GetBuildInfo", "")) return fault;
  if (version != nullptr) *version = S().buildVersion;
  if (text != nullptr) std::strcpy(text, S().buildText.c_str());  // the contract gives no size
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_Init(uint32_t board, uint32_t* streamIds, uint32_t* streamCount) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_Init", Format("%u", board))) return fault;
  if (S().captureOpen) return Fail(kAlreadyInited, "Cap_API_Init", "already initialised");
  if (!BoardListed(board)) return Fail(kNotPresent, "Cap_API_Init", "device is not present");
  S().captureOpen = true;
  if (streamIds != nullptr) streamIds[0] = 0;
  if (streamCount != nullptr) *streamCount = 1;
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_Fini() {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_Fini", "")) return fault;
  if (!S().captureOpen) return Fail(kNotInited, "Cap_API_Fini", "not initialised");
  S().captureOpen = S().streaming = false;
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_Start(uint32_t stream, uint32_t timeout, uint32_t bufferSize) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_Start", Format("%u, %u, %u", stream, timeout, bufferSize))) return fault;
  if (!S().captureOpen) return Fail(kNotInited, "Cap_API_Start", "not initialised");
  if (S().streaming) return Fail(kStateOff, "Cap_API_Start", "already streaming");
  if (bufferSize < 1024 || bufferSize % 1024 != 0) return Fail(kBufferSize, "Cap_API_Start", "bad buffer size");
  S().streaming = true;
  S().bufferSize = bufferSize;
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_Stop(uint32_t stream, uint32_t timeout) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_Stop", Format("%u, %u", stream, timeout))) return fault;
  if (!S().streaming) return Fail(kNotStreaming, "Cap_API_Stop", "not streaming");
  S().streaming = false;
  return 0;
}

// Returns the set frame, else a generated one whose bytes count up from the
// frame number.
STANDIN_EXPORT uint32_t Cap_API_GrabFromStream(uint32_t stream, uint32_t* bytesUsed, uint8_t* buffer) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_GrabFromStream", Format("%u", stream))) return fault;
  State& s = S();
  if (!s.streaming) return Fail(kNotStreaming, "Cap_API_GrabFromStream", "not streaming");
  const uint32_t size = s.frame.empty() ? s.generatedFrameSize : static_cast<uint32_t>(s.frame.size());
  if (size > s.bufferSize) return Fail(kBulkSize, "Cap_API_GrabFromStream", "buffer too small");
  ++s.frameNumber;
  for (uint32_t i = 0; i < size; ++i) {
    buffer[i] = s.frame.empty() ? static_cast<uint8_t>(s.frameNumber + i) : s.frame[i];
  }
  *bytesUsed = size;
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_SetGrabTimeOut(uint32_t stream, uint32_t timeout) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_SetGrabTimeOut", Format("%u, %u", stream, timeout))) return fault;
  S().grabTimeout = timeout;
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_GetNumProperties() {
  std::lock_guard<std::mutex> lock(S().mutex);
  Enter("Cap_API_GetNumProperties", "");
  return 0;
}

STANDIN_EXPORT uint32_t Cap_API_GetProperty(uint32_t index, void*) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_GetProperty", Format("%u", index))) return fault;
  return Fail(kNotSupported, "Cap_API_GetProperty", "no properties");
}

STANDIN_EXPORT uint32_t Cap_API_SetProperty(uint32_t index, void*) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_SetProperty", Format("%u", index))) return fault;
  return Fail(kNotSupported, "Cap_API_SetProperty", "no properties");
}

STANDIN_EXPORT uint32_t Cap_API_SendFrame(uint32_t stream, uint8_t*, uint32_t count, uint32_t timeout) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("Cap_API_SendFrame", Format("%u, %u, %u", stream, count, timeout))) return fault;
  return Fail(kNotSupported, "Cap_API_SendFrame", "not supported");
}

#if defined(STANDIN_QZRL_EXTRAS)
// Frame helpers of the board's capture library. A frame here is "UQZR", the
// rest of a 1024-byte header, then its one buffer.
namespace {
constexpr uint32_t kHeaderSize = 1024;
bool HasHeader(const void* buf, uint32_t length) {
  return buf != nullptr && length >= kHeaderSize && std::memcmp(buf, "UQZR", 4) == 0;
}
}  // namespace

STANDIN_EXPORT int QZRL_nb_buffers(const void* buf, uint32_t length, uint32_t* count) {
  if (!HasHeader(buf, length)) return -3;
  if (count != nullptr) *count = 1;
  return 0;
}

STANDIN_EXPORT int QZRL_get_buffer_and_meta(const void* buf, uint32_t length, unsigned number, uint32_t* offset,
                                            uint32_t* size, uint32_t* metaOffset, uint32_t* metaSize) {
  std::lock_guard<std::mutex> lock(S().mutex);
  Enter("QZRL_get_buffer_and_meta", Format("%u, %u", length, number));
  if (!HasHeader(buf, length) || number != 0) return -3;
  if (offset != nullptr) *offset = kHeaderSize;
  if (size != nullptr) *size = length - kHeaderSize;
  if (metaOffset != nullptr) *metaOffset = 0;
  if (metaSize != nullptr) *metaSize = 0;
  return 0;
}

STANDIN_EXPORT int QZRG_usb_epsize(uint64_t, uint32_t* size) {
  if (size != nullptr) *size = 512;
  return 0;
}
#endif  // STANDIN_QZRL_EXTRAS

#if defined(STANDIN_TRAVIK3_EXTRAS)
// Stream set-up of the bridge board's capture library.
STANDIN_EXPORT uint32_t Travik3_Cap_ResetAllStreamsProps() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return Enter("Travik3_Cap_ResetAllStreamsProps", "");
}

STANDIN_EXPORT uint32_t Travik3_Cap_SetStreamCfg(uint8_t channel, uint32_t cmd, uint32_t mode, uint32_t buffer,
                                                 uint32_t size, uint32_t extra) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return Enter("Travik3_Cap_SetStreamCfg",
               Format("%u, %u, 0x%x, %u, %u, %u", channel, cmd, mode, buffer, size, extra));
}

STANDIN_EXPORT uint32_t Travik3_Cap_ForceStopDev() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return Enter("Travik3_Cap_ForceStopDev", "");
}

STANDIN_EXPORT uint32_t Cap_API_SetMultiBuffers(uint32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return Enter("Cap_API_SetMultiBuffers", Format("%u", count));
}
#endif  // STANDIN_TRAVIK3_EXTRAS

#elif defined(STANDIN_TRAVIK3)
// ---- Bridge board configuration library ------------------------------------------
// Every call is logged with its arguments and answers its injected fault.

namespace {
int Call(const char* function, const std::string& args) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(Enter(function, args));
}
}  // namespace

STANDIN_EXPORT int travik3_s1_dpc_setup(uint32_t lanes, uint32_t rate) {
  return Call("travik3_s1_dpc_setup", Format("%u, %u", lanes, rate));
}
STANDIN_EXPORT int travik3_s2_dpc_setup(uint32_t lanes, uint32_t rate) {
  return Call("travik3_s2_dpc_setup", Format("%u, %u", lanes, rate));
}
STANDIN_EXPORT int travik3_s1_poweron_unreset(uint32_t ms) { return Call("travik3_s1_poweron_unreset", Format("%u", ms)); }
STANDIN_EXPORT int travik3_s2_poweron_unreset(uint32_t ms) { return Call("travik3_s2_poweron_unreset", Format("%u", ms)); }
STANDIN_EXPORT int travik3_cap_fifo_flush(uint32_t value) { return Call("travik3_cap_fifo_flush", Format("%u", value)); }
STANDIN_EXPORT int travik3_cap_set_flush_abort_cur() { return Call("travik3_cap_set_flush_abort_cur", ""); }
STANDIN_EXPORT int travik3_clr_global_status() { return Call("travik3_clr_global_status", ""); }
STANDIN_EXPORT int travik3_reset_status() { return Call("travik3_reset_status", ""); }

STANDIN_EXPORT int travik3_get_dev_version_str(char* text, uint32_t size) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("travik3_get_dev_version_str", Format("%u", size))) return static_cast<int>(fault);
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", S().deviceVersion.c_str());
  return 0;
}

// The text lives in the library, as the contract's does.
STANDIN_EXPORT const char* travik3_lib_info() {
  std::lock_guard<std::mutex> lock(S().mutex);
  Enter("travik3_lib_info", "");
  return S().libInfoNull ? nullptr : S().libInfo.c_str();
}

#elif defined(STANDIN_CONFIG)
// ---- Grabber configuration library ----------------------------------------------
// Every call is logged with its arguments; GPIO levels are kept per pin.

namespace {
constexpr int kBadHeader = 7;

int Call(const char* function, const std::string& args) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(Enter(function, args));
}
}  // namespace

STANDIN_EXPORT const char* QZRIP_GetErrStr(int code) {
  static thread_local char text[64];
  std::snprintf(text, sizeof text, "grabber status %d", code);
  return text;
}

STANDIN_EXPORT int QZRIP_GetBrdType(uint64_t h, uint32_t* type, char* name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZRIP_GetBrdType", Format("0x%llx", static_cast<unsigned long long>(h))))
    return static_cast<int>(fault);
  *type = 1;
  std::snprintf(name, 128, "%s", S().boardName.c_str());
  return 0;
}

// Answers 39 when the whole text does not fit, as the board's library does.
STANDIN_EXPORT int QZRIP_GetBuildInfo(char* text, uint32_t size) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZRIP_GetBuildInfo", Format("%u", size))) return static_cast<int>(fault);
  const std::string& all = S().buildText;
  if (all.size() + 1 > size) {
    std::memcpy(text, all.data(), size - 1);
    text[size - 1] = '\0';
    return 39;
  }
  std::memcpy(text, all.c_str(), all.size() + 1);
  return 0;
}

STANDIN_EXPORT int QZRIP_Stream_New(uint64_t vreg, uint64_t* h) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZRIP_Stream_New", Format("0x%llx", static_cast<unsigned long long>(vreg))))
    return static_cast<int>(fault);
  *h = ++S().nextGrabber;
  return 0;
}

STANDIN_EXPORT int QZRIP_Stream_NewC(uint64_t vreg, uint64_t cap, uint64_t* h) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZRIP_Stream_NewC", Format("0x%llx, %llu", static_cast<unsigned long long>(vreg),
                                                         static_cast<unsigned long long>(cap))))
    return static_cast<int>(fault);
  *h = ++S().nextGrabber;
  return 0;
}

STANDIN_EXPORT int QZRIP_GPIO_Write(uint64_t, uint32_t pin, uint32_t value) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZRIP_GPIO_Write", Format("%u, %u", pin, value))) return static_cast<int>(fault);
  S().gpio[pin] = static_cast<uint8_t>(value);
  return 0;
}

STANDIN_EXPORT int QZRIP_GPIO_Read(uint64_t, uint32_t pin, uint8_t* value) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZRIP_GPIO_Read", Format("%u", pin))) return static_cast<int>(fault);
  *value = S().gpio[pin];
  return 0;
}

// The error count is the byte at offset 12 of a frame led by "UQZR".
STANDIN_EXPORT int QZRIP_GetCapFrameErrCnt(void* frame, uint32_t length, uint32_t* count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (uint32_t fault = Enter("QZRIP_GetCapFrameErrCnt", Format("%u", length))) return static_cast<int>(fault);
  if (length < 1024 || std::memcmp(frame, "UQZR", 4) != 0) return kBadHeader;
  *count = static_cast<const uint8_t*>(frame)[12];
  return 0;
}

STANDIN_EXPORT int QZRIP_Csi_SetLaneMapArray(uint64_t, uint8_t lanes, uint8_t* map) {
  std::string args = Format("%u", lanes);
  for (uint8_t i = 0; i < lanes; ++i) args += Format(i == 0 ? ", {%u" : ", %u", map[i]);
  return Call("QZRIP_Csi_SetLaneMapArray", args + "}");
}

// The rest take the grabber handle and up to four numbers, logged without the handle.
#define STANDIN_CONFIG_FN(name, ...) STANDIN_EXPORT int QZRIP_##name(uint64_t, ##__VA_ARGS__)
STANDIN_CONFIG_FN(Stream_Del) { return Call("QZRIP_Stream_Del", ""); }
STANDIN_CONFIG_FN(Stream_SetCap0, uint64_t c) { return Call("QZRIP_Stream_SetCap0", Format("%llu", (unsigned long long)c)); }
STANDIN_CONFIG_FN(Stream_SetCap1, uint64_t c) { return Call("QZRIP_Stream_SetCap1", Format("%llu", (unsigned long long)c)); }
STANDIN_CONFIG_FN(Stream_StopFlush, uint32_t s, uint32_t t, uint32_t p) {
  return Call("QZRIP_Stream_StopFlush", Format("%u, %u, 0x%x", s, t, p));
}
STANDIN_CONFIG_FN(Stream_Reset, uint32_t s, uint32_t t, uint32_t p) {
  return Call("QZRIP_Stream_Reset", Format("%u, %u, 0x%x", s, t, p));
}
STANDIN_CONFIG_FN(Stream_IchCfg, uint8_t i, uint32_t b, uint32_t l, uint32_t n) {
  return Call("QZRIP_Stream_IchCfg", Format("%u, %u, %u, %u", i, b, l, n));
}
STANDIN_CONFIG_FN(Stream_IchCfgMux, uint8_t i, uint32_t v) { return Call("QZRIP_Stream_IchCfgMux", Format("%u, %u", i, v)); }
STANDIN_CONFIG_FN(Stream_IchCfgBulk, uint8_t i, uint32_t v) { return Call("QZRIP_Stream_IchCfgBulk", Format("%u, %u", i, v)); }
STANDIN_CONFIG_FN(Stream_IchCfgErrMeta, uint8_t i, uint32_t v) {
  return Call("QZRIP_Stream_IchCfgErrMeta", Format("%u, %u", i, v));
}
STANDIN_CONFIG_FN(BulkCfgSupported) { return Call("QZRIP_BulkCfgSupported", ""); }
STANDIN_CONFIG_FN(Stream_OchCfg, uint8_t o, uint32_t m) { return Call("QZRIP_Stream_OchCfg", Format("%u, %u", o, m)); }
STANDIN_CONFIG_FN(Stream_SetUsbFifoMode, uint8_t o, uint8_t m) {
  return Call("QZRIP_Stream_SetUsbFifoMode", Format("%u, %u", o, m));
}
STANDIN_CONFIG_FN(Stream_CfgSend, uint32_t s, uint32_t n) { return Call("QZRIP_Stream_CfgSend", Format("%u, %u", s, n)); }
STANDIN_CONFIG_FN(Stream_Start, uint32_t s) { return Call("QZRIP_Stream_Start", Format("%u", s)); }
STANDIN_CONFIG_FN(Stream_StrStatusClr, uint8_t s) { return Call("QZRIP_Stream_StrStatusClr", Format("%u", s)); }
STANDIN_CONFIG_FN(Stream_CfgClear) { return Call("QZRIP_Stream_CfgClear", ""); }
STANDIN_CONFIG_FN(Csi_SetNoDataMode, uint32_t m) { return Call("QZRIP_Csi_SetNoDataMode", Format("%u", m)); }
STANDIN_CONFIG_FN(Csi_SetStreamMode, uint32_t m) { return Call("QZRIP_Csi_SetStreamMode", Format("%u", m)); }
STANDIN_CONFIG_FN(Csi_HwCfg, uint8_t c) { return Call("QZRIP_Csi_HwCfg", Format("%u", c)); }
STANDIN_CONFIG_FN(GPIO_Configure, uint32_t pin, uint32_t input) {
  return Call("QZRIP_GPIO_Configure", Format("%u, %u", pin, input));
}
// Bound but not called by the device access library.
STANDIN_CONFIG_FN(Sensor0_XSdn) { return Call("QZRIP_Sensor0_XSdn", ""); }
STANDIN_CONFIG_FN(Stream_SetIchPresErrMode) { return Call("QZRIP_Stream_SetIchPresErrMode", ""); }
STANDIN_CONFIG_FN(Stream_SetIchMuxErrMode) { return Call("QZRIP_Stream_SetIchMuxErrMode", ""); }
STANDIN_CONFIG_FN(Stream_IchCfgSync) { return Call("QZRIP_Stream_IchCfgSync", ""); }
STANDIN_CONFIG_FN(Stream_IchMuxBulkCfgIsSupported) { return Call("QZRIP_Stream_IchMuxBulkCfgIsSupported", ""); }
STANDIN_CONFIG_FN(Stream_OchCfgFull) { return Call("QZRIP_Stream_OchCfgFull", ""); }
STANDIN_CONFIG_FN(Stream_StopCmd) { return Call("QZRIP_Stream_StopCmd", ""); }
STANDIN_CONFIG_FN(Stream_Decfg) { return Call("QZRIP_Stream_Decfg", ""); }
STANDIN_CONFIG_FN(Stream_OFlushCmd) { return Call("QZRIP_Stream_OFlushCmd", ""); }
STANDIN_CONFIG_FN(Csi_SetDefCfg) { return Call("QZRIP_Csi_SetDefCfg", ""); }
STANDIN_CONFIG_FN(Csi_SetLaneNb) { return Call("QZRIP_Csi_SetLaneNb", ""); }
STANDIN_CONFIG_FN(Csi_SetLaneMapSingle) { return Call("QZRIP_Csi_SetLaneMapSingle", ""); }
#undef STANDIN_CONFIG_FN

#else
#error "define STANDIN_COMMS, STANDIN_CAPTURE, STANDIN_CONFIG or STANDIN_TRAVIK3"
#endif
