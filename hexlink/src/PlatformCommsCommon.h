// The comms half shared by every platform: its comms library, the functions
// bound from it, and the record behind a comms handle.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DynamicLibrary.h"
#include "HexlinkStatus.h"

namespace hexlink {

// Call shapes of the comms contract. Only the low 32 bits of a status count.
using CommsEnumDevicesFn = uint32_t (*)(uint32_t capacity, uint8_t* list, uint32_t* count);
using CommsGetErrorTextFn = uint32_t (*)(char* text);  // text: 256 bytes
using CommsGetBuildInfoFn = uint32_t (*)(uint32_t* version, char* text);
using CommsGetBoardIdFn = uint32_t (*)(uint64_t handle);
using CommsVRegNewFn = int32_t (*)(uint64_t* handle, uint32_t board, uint32_t bus);
using CommsVRegDelFn = int32_t (*)(uint64_t handle);
using CommsGetNumTypesFn = uint32_t (*)();
using CommsGetTypeStringFn = uint32_t (*)(uint32_t index, char* text);
using CommsProtocolInitFn = uint32_t (*)(uint32_t board, uint32_t argc, char** argv);
using CommsProtocolFiniFn = uint32_t (*)();
using CommsTransferFn = uint32_t (*)(uint32_t device, uint32_t addressHigh, uint32_t addressLow,
                                     uint8_t* buffer, uint32_t count);

// Size of the text buffers handed to the comms and capture libraries.
// Build-information texts handed on to a host are cut to fit it too.
inline constexpr size_t kLibraryTextSize = 256;
// Where a library writes a text of unstated length before it is cut.
inline constexpr size_t kLibraryBuildInfoScratch = 4096;

// The common functions of one platform's comms library.
struct CommsFunctions {
  CommsEnumDevicesFn Enum_Devices = nullptr;
  CommsGetErrorTextFn Get_Error_Text = nullptr;
  CommsGetBuildInfoFn GetBuildInfo = nullptr;
  CommsGetBoardIdFn GetBoardId = nullptr;  // QZRL only
  CommsVRegNewFn VReg_New = nullptr;       // QZRL only
  CommsVRegDelFn VReg_Del = nullptr;       // QZRL only
  CommsGetNumTypesFn Get_Num_Comms_Types = nullptr;
  CommsGetTypeStringFn Get_Comms_Type_String = nullptr;
};

struct CommsErrorElement {
  uint32_t code = 0;
  std::string text;
};

// The record behind a comms handle (one opened protocol on one board).
struct CommsInterface {
  uint64_t tag = kTagComms;
  int64_t boardId = 0;
  uint64_t platformType = 0;
  char protocol[kMaxNameLength + 1] = {};
  CommsTransferFn write = nullptr;
  CommsTransferFn read = nullptr;
  CommsProtocolInitFn init = nullptr;
  CommsProtocolFiniFn fini = nullptr;
  const CommsFunctions* commsFunctions = nullptr;
  uint64_t deviceAddress = 0;
  uint64_t addressSelector = 0;
  uint64_t swapBytes = 0;
  uint64_t busSpeed = 0;
  uint64_t protocolInitialised = 0;
  uint64_t resetPin = 0;
  std::string lastErrorText;
  std::deque<CommsErrorElement> errors;  // oldest first
};

class PlatformCommsCommon {
 public:
  static constexpr size_t kEnumListSize = 64;

  PlatformCommsCommon() = default;
  PlatformCommsCommon(const PlatformCommsCommon&) = delete;
  PlatformCommsCommon& operator=(const PlatformCommsCommon&) = delete;
  // Releases every record still live.
  ~PlatformCommsCommon();

  // Loads the comms library from the platform's folder and binds its common
  // functions; does nothing once it succeeded. A library that does not load
  // pushes "Coudl not find dll : <path> "; a failed bind unloads it again.
  int64_t Init(const char* prefix, const char* library, const char* subFolder, uint32_t debug);

  // Boards the comms library lists, at most capacity (64) of them.
  int64_t EnumComms(uint32_t* list, uint32_t capacity, uint32_t* count);
  int64_t GetBuildInfo(uint32_t* version, char* text);

  // First step of every platform's GetInterface: a new live record with the
  // protocol's four functions bound, sharing the protocol's initialised state
  // with the live records of the same name. Refused while live records hold
  // the protocol on another board: the comms library keeps one instance per
  // protocol, so the new record would talk to the other board.
  int64_t CreateInterface(int64_t boardId, const char* protocol, uint64_t platformType, CommsInterface** comms);
  // Runs the protocol's init unless a live record of the same name already
  // did; success marks every live record of that name.
  int64_t InitProtocol(CommsInterface* comms, uint32_t argc, char** argv);
  // Removes a live record; the last of its protocol also finishes the
  // protocol. A record that is not live here is left alone (0).
  int64_t ReleaseInterface(CommsInterface* comms);
  void ReleaseAll();

  bool IsLive(const CommsInterface* comms) const;
  // True when live records hold the protocol on a board other than boardId.
  bool HeldOnOtherBoard(int64_t boardId, const char* protocol) const;
  const std::vector<CommsInterface*>& Interfaces() const { return interfaces_; }

  bool IsCommsInitialised() const { return initialised_ != 0; }
  const CommsFunctions& GetCommsFunctionTable() const { return functions_; }
  const std::string& CommsPrefix() const { return prefix_; }
  const std::string& CommsLibraryPath() const { return libraryPath_; }
  DynamicLibrary* CommsLibrary() const { return library_.get(); }

 protected:
  std::string libraryPath_;
  uint8_t enumList_[kEnumListSize] = {};
  uint32_t enumCount_ = 0;
  std::unique_ptr<DynamicLibrary> library_;
  CommsFunctions functions_;
  std::string prefix_;
  uint32_t initialised_ = 0;
  std::vector<CommsInterface*> interfaces_;  // owned; freed on release

 private:
  const CommsInterface* FirstLive(const char* protocol) const;
};

// Protocols of the I2C family: only their init knows "I2C_SPEED_KHZ=".
bool IsI2cProtocol(const char* protocol);

// The comms library's text for its latest error (empty without the function).
std::string LibraryErrorText(const CommsFunctions& functions);

// The bind tables of the comms library's common functions.
BindTable CommonCommsTable(const std::string& prefix, CommsFunctions& functions);
BindTable QzrlCommsTable(CommsFunctions& functions);

}  // namespace hexlink
