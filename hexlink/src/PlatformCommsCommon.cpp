/*
 * Runs the comms side of a platform: it loads a comms library, builds function names from a prefix
 * and hands out one record per opened protocol. Init must succeed before boards can be listed or
 * records created. CreateInterface binds the four functions of a protocol and lists the record,
 * InitProtocol starts the protocol once for its records, and ReleaseInterface finishes it with the
 * last one. The list interfaces_ owns the records and serves as the use count of each protocol, so
 * changes to it must stay in step with the live-record registry.
 */
#include "PlatformCommsCommon.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "LastErrorStack.h"
#include "LiveRecords.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
const char kQzrlPrefix[] = "QZRL";
const char kGrindlePrefix[] = "Travik3";

// Errors accumulate on the record, while lastErrorText holds just the newest.
void KeepCommsError(CommsInterface* comms, uint32_t code, const std::string& text) {
  comms->errors.push_back(CommsErrorElement{code, text});
  comms->lastErrorText = text;
}
}  // namespace

// The prefix "QZRL" gives "QZRL_COMMS_GetBuildInfo", while "Travik3" gives "Travik3_GetBuildInfo"
// but still "Travik3_COMMS_Enum_Devices" for the listing.
BindTable CommonCommsTable(const std::string& prefix, CommsFunctions& f) {
  // The Grindle comms library names its build information without "_COMMS".
  const std::string buildInfo =
      prefix == kGrindlePrefix ? prefix + "_GetBuildInfo" : prefix + "_COMMS_GetBuildInfo";
  return {
      Bind(f.Enum_Devices, prefix + "_COMMS_Enum_Devices"),
      Bind(f.GetBuildInfo, buildInfo),
      Bind(f.Get_Error_Text, prefix + "_COMMS_Get_Error_Text"),
      Bind(f.Get_Num_Comms_Types, prefix + "_COMMS_Get_Num_Comms_Types"),
      Bind(f.Get_Comms_Type_String, prefix + "_COMMS_Get_Comms_Type_String"),
  };
}

BindTable QzrlCommsTable(CommsFunctions& f) {
  return {
      Bind(f.Enum_Devices, "QZRL_COMMS_Enum_Devices"),
      Bind(f.GetBuildInfo, "QZRL_COMMS_GetBuildInfo"),
      Bind(f.Get_Error_Text, "QZRL_COMMS_Get_Error_Text"),
      Bind(f.GetBoardId, "QZR_GetBoardId"),
      Bind(f.VReg_New, "QZR_VReg_New"),
      Bind(f.VReg_Del, "QZR_VReg_Del"),
      Bind(f.Get_Num_Comms_Types, "QZRL_COMMS_Get_Num_Comms_Types"),
      Bind(f.Get_Comms_Type_String, "QZRL_COMMS_Get_Comms_Type_String"),
  };
}

// After a success, further calls return at once and ignore their arguments, so another library
// cannot be swapped in. After a failure initialised_ is still 0 and the next call tries again from
// the start.
int64_t PlatformCommsCommon::Init(const char* prefix, const char* library, const char* subFolder,
                                  uint32_t debug) {
  if (initialised_ != 0) return kSuccess;
  // The length is bounded, so an overlong prefix is cut to kMaxNameLength characters; a null
  // prefix becomes empty.
  prefix_ = prefix != nullptr ? std::string(prefix, strnlen(prefix, kMaxNameLength)) : "";
  libraryPath_ = BuildLibraryPath(prefix_.c_str(), library, subFolder, debug);
  HEXLINK_TRACE("Comms dll path = ", libraryPath_, "\n");
  library_ = std::make_unique<DynamicLibrary>();
  library_->SetPath(libraryPath_);
  if (!library_->Load()) return PushLastErrorF("Coudl not find dll : %s ", libraryPath_.c_str());

  if (prefix_ == kQzrlPrefix) {
    // Only the board-id and virtual-register functions are QZRL's own; the
    // common table below decides whether the library is usable.
    BindFunctions(QzrlCommsTable(functions_), *library_);
  }
  const int64_t status = BindFunctions(CommonCommsTable(prefix_, functions_), *library_);
  if (status != kSuccess) {
    HEXLINK_TRACE("Unload dll : ", libraryPath_, "\n");
    library_->Free();
    library_.reset();
    return status;
  }
  initialised_ = 1;
  return kSuccess;
}

PlatformCommsCommon::~PlatformCommsCommon() {
  HEXLINK_TRACE("PlatformCommsCommon::~PlatformCommsCommon\n");
  // Must come before the members go, since releasing a last record calls fini in the library that
  // library_ holds.
  ReleaseAll();
}

int64_t PlatformCommsCommon::EnumComms(uint32_t* list, uint32_t capacity, uint32_t* count) {
  if (initialised_ == 0) return kNotInitialised;
  // The bound also protects the plain copy below, which reads capacity entries of enumList_.
  if (capacity > kEnumListSize) return PushLastErrorF("Size list must be <=64");
  // Zeroed so that entries beyond the boards found read as 0 and not as ids of an earlier listing.
  std::memset(enumList_, 0, sizeof enumList_);
  enumCount_ = 0;
  const uint32_t listStatus = functions_.Enum_Devices(kEnumListSize, enumList_, &enumCount_);
  if (enumCount_ == 0) {
    // No board either way; a library that failed to list (its board server
    // unreachable, say) has its code and text stacked as the cause, then the
    // fixed text, which a host finding the stack filled does not look up.
    if (listStatus != 0) {
      PushNativeError(listStatus, LibraryErrorText(functions_).c_str());
      PushLastError(ErrorStringTable::Instance().Find(kBoardNotFound), kBoardNotFound, 0);
    }
    return kBoardNotFound;
  }
  // Handed out before the status is examined, so the caller learns the number of boards even when
  // an error follows.
  if (count != nullptr) *count = enumCount_;
  uint32_t status = listStatus;
  if (prefix_ == kQzrlPrefix && functions_.VReg_New != nullptr && functions_.GetBoardId != nullptr &&
      functions_.VReg_Del != nullptr) {
    // The board server's ids instead of positions: an id opens its board
    // whatever order a later enumeration lists the boards in.
    const uint32_t n = std::min(capacity, enumCount_);
    // Each position is opened as a temporary virtual-register handle, asked for its board id and
    // closed again. When a handle cannot be created the loop stops, and the ids written so far
    // stay in the list.
    for (uint32_t i = 0; i < n && list != nullptr; ++i) {
      uint64_t handle = 0;
      const int32_t created = functions_.VReg_New(&handle, enumList_[i], 0);
      if (created != 0) {
        status = static_cast<uint32_t>(created);
        break;
      }
      list[i] = functions_.GetBoardId(handle);
      status = static_cast<uint32_t>(functions_.VReg_Del(handle));
    }
  } else if (list != nullptr) {
    // Without the board-id functions the positions stand: they open the same boards.
    for (uint32_t i = 0; i < capacity; ++i) list[i] = enumList_[i];
  }
  // Reports either a listing that failed although it found boards, or the status left by the
  // board-id loop.
  if (status != 0) {
    return PushLastErrorF("Error to call enumeration  %d: %s ", static_cast<int>(status),
                          LibraryErrorText(functions_).c_str());
  }
  return kSuccess;
}

// Version and text reach the caller only after the library call succeeded, so a failure leaves
// both outputs untouched.
int64_t PlatformCommsCommon::GetBuildInfo(uint32_t* version, char* text) {
  if (initialised_ == 0) return kNotInitialised;
  // The library is given a buffer of its own; the caller's 256 bytes get at
  // most 255 characters of it.
  std::vector<char> scratch(kLibraryBuildInfoScratch, '\0');
  uint32_t scratchVersion = 0;
  const uint32_t status = functions_.GetBuildInfo(&scratchVersion, scratch.data());
  if (status != 0) {
    return PushLastErrorF("Error to call BuildInfo  %d: %s ", static_cast<int>(status),
                          LibraryErrorText(functions_).c_str());
  }
  scratch.back() = '\0';
  if (version != nullptr) *version = scratchVersion;
  CopyTruncated(text, kLibraryTextSize, scratch.data());
  return kSuccess;
}

// A null result means no open record uses the protocol, which is how ReleaseInterface recognises
// the last release. The name must not be null.
const CommsInterface* PlatformCommsCommon::FirstLive(const char* protocol) const {
  for (const CommsInterface* live : interfaces_) {
    if (std::strcmp(live->protocol, protocol) == 0) return live;
  }
  return nullptr;
}

// The library's functions are named per protocol, not per board, so a protocol belongs to one
// board at a time. With "CCI" open on board 0, a request for board 1 is held back while a second
// one for board 0 passes.
bool PlatformCommsCommon::HeldOnOtherBoard(int64_t boardId, const char* protocol) const {
  if (protocol == nullptr) return false;
  for (const CommsInterface* live : interfaces_) {
    if (std::strcmp(live->protocol, protocol) == 0 && live->boardId != boardId) return true;
  }
  return false;
}

bool PlatformCommsCommon::IsLive(const CommsInterface* comms) const {
  // Compares addresses without reading the record, so a pointer to a freed one can be asked about.
  return std::find(interfaces_.begin(), interfaces_.end(), comms) != interfaces_.end();
}

// Creates a listed record without starting the protocol; InitProtocol does that. Until the record
// is listed, the unique_ptr frees it on each early return.
int64_t PlatformCommsCommon::CreateInterface(int64_t boardId, const char* protocol, uint64_t platformType,
                                             CommsInterface** comms) {
  if (initialised_ == 0) return kNotInitialised;
  // The name becomes part of four function names and is kept in 79 characters.
  if (protocol == nullptr || protocol[0] == '\0' || strnlen(protocol, kMaxNameLength + 1) > kMaxNameLength) {
    // Scanning one character past the limit tells a name that just fits from one that is too long,
    // without running through an unterminated string. The message prints at most 100 characters of
    // the name.
    return PushLastErrorF("Invalid protocol name '%.100s': 1 to %d characters ", protocol != nullptr ? protocol : "",
                          static_cast<int>(kMaxNameLength));
  }
  if (HeldOnOtherBoard(boardId, protocol)) {
    // Open records of a protocol share one board, so the first match names the board that holds
    // it.
    return PushLastErrorF(
        "The protocol '%s' is open on board %lld; release it there before opening it on board %lld ", protocol,
        static_cast<long long>(FirstLive(protocol)->boardId), static_cast<long long>(boardId));
  }
  auto record = std::make_unique<CommsInterface>();
  std::memcpy(record->protocol, protocol, std::strlen(protocol) + 1);
  record->boardId = boardId;
  record->tag = kTagComms;
  // Points into this platform object, so records must be released before it is destroyed.
  record->commsFunctions = &functions_;
  record->platformType = platformType;

  const std::string name = protocol;
  // With prefix "QZRL" and protocol "CCI" the first name is "QZRL_COMMS_Init_CCI".
  const BindTable table = {
      Bind(record->init, prefix_ + "_COMMS_Init_" + name),
      Bind(record->fini, prefix_ + "_COMMS_Fini_" + name),
      Bind(record->read, prefix_ + "_COMMS_Read_" + name),
      Bind(record->write, prefix_ + "_COMMS_Write_" + name),
  };
  if (const int64_t status = BindFunctions(table, *library_)) return status;

  // Joins a protocol that is already running: InitProtocol then skips init, and the last release
  // knows that fini is due.
  if (const CommsInterface* same = FirstLive(protocol)) record->protocolInitialised = same->protocolInitialised;
  // Listed in both or in neither, whichever allocation fails.
  interfaces_.reserve(interfaces_.size() + 1);
  AddLiveRecord(record.get(), kTagComms);
  interfaces_.push_back(record.get());
  if (comms != nullptr) *comms = record.get();
  // Ownership passes to interfaces_; ReleaseInterface takes it back.
  record.release();
  return kSuccess;
}

// Runs the library's init once per protocol, however many records share it. The record must be one
// that CreateInterface listed, since the loop below marks it through interfaces_.
int64_t PlatformCommsCommon::InitProtocol(CommsInterface* comms, uint32_t argc, char** argv) {
  if (comms->protocolInitialised != 0) return kSuccess;
  const uint32_t status = comms->init(static_cast<uint32_t>(comms->boardId), argc, argv);
  // The flag stays 0, so a later call may try init again and a release does not call fini.
  if (status != 0) return PushCommsError(comms, status);
  // Marks all records of the protocol, because the one that ran init may be released before the
  // others, and the last one must still know to call fini.
  for (CommsInterface* live : interfaces_) {
    if (std::strcmp(live->protocol, comms->protocol) == 0) live->protocolInitialised = 1;
  }
  return kSuccess;
}

int64_t PlatformCommsCommon::ReleaseInterface(CommsInterface* comms) {
  // A null pointer or a record already released is not found and counts as success, without being
  // read.
  const auto it = std::find(interfaces_.begin(), interfaces_.end(), comms);
  if (it == interfaces_.end()) return kSuccess;
  HEXLINK_TRACE("Success found comms, remove from the list: ", static_cast<const void*>(comms), "\n");
  interfaces_.erase(it);
  RemoveLiveRecord(comms);
  // Frees the record on either return, so a failing fini does not keep it alive.
  std::unique_ptr<CommsInterface> record(comms);
  // A protocol whose init never succeeded has nothing to finish.
  if (FirstLive(record->protocol) == nullptr && record->protocolInitialised != 0) {
    HEXLINK_TRACE("It's the last Protocol alive, call Fini for ", record->protocol, "\n");
    const uint32_t status = record->fini();
    // The record goes away on return, so its own copy of the error is lost; the pushed error is
    // what the caller can still look up.
    if (status != 0) return PushCommsError(record.get(), status);
  }
  return kSuccess;
}

// Each pass removes the front record even when fini fails, so the loop ends; the statuses are not
// passed on.
void PlatformCommsCommon::ReleaseAll() {
  while (!interfaces_.empty()) ReleaseInterface(interfaces_.front());
}

// Matches whole names with exact case: "CCI_24" is accepted, "cci" is not. A null name counts as
// no match.
bool IsI2cProtocol(const char* protocol) {
  static const char* const kI2cProtocols[] = {"CCI", "V2W8", "SEC_CCI", "CCIWIN", "I2C_INDEXED", "CCI_24"};
  if (protocol == nullptr) return false;
  for (const char* name : kI2cProtocols) {
    if (std::strcmp(protocol, name) == 0) return true;
  }
  return false;
}

// The text function takes no code, so ask directly after the failing call. The last byte is forced
// to zero in case the library fills the whole buffer.
std::string LibraryErrorText(const CommsFunctions& functions) {
  char text[kLibraryTextSize] = {};
  if (functions.Get_Error_Text != nullptr) functions.Get_Error_Text(text);
  text[sizeof text - 1] = '\0';
  return text;
}

// Accepts a null record, which gives an empty text; otherwise the error is kept both on the record
// and on the error stack.
int64_t PushCommsError(CommsInterface* comms, uint32_t commsCode) {
  const std::string text =
      comms != nullptr && comms->commsFunctions != nullptr ? LibraryErrorText(*comms->commsFunctions) : "";
  if (comms != nullptr) KeepCommsError(comms, commsCode, text);
  return PushNativeError(commsCode, text.c_str());
}

// For errors worded here and not by the library: the caller gets kTextualError, while code is kept
// on the record and passed along with the pushed text.
int64_t PushCommsErrorF(CommsInterface* comms, uint32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatMessageV(format, args);
  va_end(args);
  if (comms != nullptr) KeepCommsError(comms, code, text);
  PushLastError(text.c_str(), kTextualError, code);
  return kTextualError;
}

}  // namespace hexlink
