// The board platforms: their codes, the handle block a PlatformHandle points
// at, the names the host gave for each, the abstract comms and capture sides,
// and the base every platform class shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "HexlinkStatus.h"
#include "hexlinkv2.h"

namespace hexlink {

class PlatformCommsCommon;
class PlatformCaptureCommon;
struct CommsFunctions;
struct CommsInterface;
struct CaptureInterface;

enum PlatformType : uint64_t {
  kPlatformGrindle = 1,
  kPlatformQzrl = 2,
  kPlatformCx3 = 3,
  kPlatformGeneric = 98,
  kPlatformEmulate = 99,
};

// Platform names that select the named platforms; any other name selects the generic one.
inline constexpr const char kGrindleName[] = "Travik3";
inline constexpr const char kEmulateName[] = "EMULATE";
inline constexpr const char kQzrlName[] = "QZRL";
inline constexpr const char kCx3Name[] = "CX3_KORVID";

// What a PlatformHandle points at. The library reads only the type word.
struct PlatformHandleBlock {
  uint64_t type = 0;
  int64_t boardNumber = 0;
  uint64_t words[5] = {};

  void Reset(uint64_t platformType) {
    *this = PlatformHandleBlock{};
    type = platformType;
  }
};

// One handle block per platform type, for the life of the process: a handle
// kept across HEXLINKV2_Unload still points at a block that exists, so it
// reaches whichever object of that platform exists then.
PlatformHandleBlock& HandleBlockOf(uint64_t type);

// What the latest HEXLINKV2_Init for a platform named.
struct LibraryNames {
  std::string platform;
  std::string comms;
  std::string capture;
  std::string config;
  int16_t debug = 0;
};

class PlatformSettings {
 public:
  static PlatformSettings& Instance();
  LibraryNames& Names(uint64_t type);
  // Non-zero: the QZRL capture opening skips the capture library's legacy initialisation.
  uint32_t torvaneAndSnapwell = 0;

 private:
  PlatformSettings() = default;
  LibraryNames grindle_, qzrl_, cx3_, generic_, emulate_;
};

// The comms side of a platform, as the exports reach it.
class InterfaceComms {
 public:
  virtual ~InterfaceComms() = default;
  virtual int64_t EnumComms(uint32_t* list, uint32_t capacity, uint32_t* count) = 0;
  virtual int64_t GetBuildInfo(uint32_t* version, char* text) = 0;
  virtual const CommsFunctions* GetCommsFunctions() = 0;
  virtual int64_t GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector,
                               uint64_t busSpeed, uint64_t deviceAddress, uint64_t swapBytes,
                               uint64_t resetPin, uint32_t argc, char** argv, CommsInterface** comms) = 0;
  virtual int64_t ReleaseInterface(CommsInterface* comms) = 0;
  virtual int64_t DeviceReset(CommsInterface* comms, uint32_t duration) = 0;
};

// The capture side of a platform. Its build information is named apart from
// the comms side's, since one class implements both sides.
class InterfaceCapture {
 public:
  virtual ~InterfaceCapture() = default;
  virtual int64_t EnumCapture(uint32_t* list, uint32_t size, uint32_t* count) = 0;
  virtual int64_t GetCaptureBuildInfo(uint32_t* version, char* text) = 0;
  virtual int64_t GetInterface(int64_t boardId, uint64_t streamId, uint64_t bufferSize, uint64_t frameCount,
                               uint32_t streamingMode, CaptureInterface** capture) = 0;
  virtual int64_t ReleaseInterface(CaptureInterface* capture) = 0;
  virtual int64_t GetRequestedFrameSize(uint64_t size, uint64_t* requiredSize) = 0;
};

// Marks platforms of one family; carries nothing.
template <class PlatformClass>
class PlatformCommon {};

// What every platform object has: its handle block, its initialisation
// status and the steps that make it up.
class Platform {
 public:
  virtual ~Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  uint64_t Type() const { return type_; }
  PlatformHandleBlock* Handle() const { return handle_; }
  int64_t InitStatus() const { return initStatus_; }

  // Resets the handle block to this platform's type, then runs its steps:
  // comms library, then capture, then configuration, each only when the one
  // before succeeded. Keeps and returns the first non-zero status.
  int64_t Init();

  // The name HEXLINKV2_GetPlatformName reports.
  virtual const char* Name() const = 0;
  virtual PlatformCommsCommon* CommsSide() = 0;
  // The platform's own comms operations (opening a protocol, device reset);
  // null until the platform has them.
  virtual InterfaceComms* Comms() { return nullptr; }
  // Null on a platform without a capture side.
  virtual PlatformCaptureCommon* CaptureSide() { return nullptr; }
  // The platform's own capture operations (opening a stream, frame sizes);
  // null on a platform without them.
  virtual InterfaceCapture* Capture() { return nullptr; }
  // Releases the comms and capture records the platform handed out.
  virtual void ReleaseInterfaces();
  // Build text of the configuration library; platforms without one refuse.
  virtual int64_t GetBuildInfoConfig(char* text);
  // True once the platform holds nothing of the board libraries, so that
  // deleting it calls none of them.
  virtual bool Released() const { return false; }

 protected:
  explicit Platform(uint64_t type);
  virtual int64_t InitSteps() = 0;
  const LibraryNames& Names() const { return PlatformSettings::Instance().Names(type_); }

 private:
  const uint64_t type_;
  PlatformHandleBlock* const handle_;
  int64_t initStatus_ = -1;
};

// The process-wide slot of one platform class. A platform still holding
// board-library objects when the process ends stays: those libraries stay
// loaded until then, but their static objects may already be destroyed when
// this library's are, so its tear-down could call into freed memory; the
// process end releases what it holds. A released platform (after
// HEXLINKV2_Unload) is deleted when this library is unloaded or the process
// ends, so unloading the library loses nothing.
template <class PlatformClass>
class PlatformSlot {
 public:
  static PlatformClass* Get() { return slot_; }
  static PlatformClass* Create() {
    (void)&atUnload_;  // a template's static member exists only where it is used
    auto made = std::make_unique<PlatformClass>();
    Destroy();
    slot_ = made.release();
    return slot_;
  }
  static void Destroy() {
    delete slot_;
    slot_ = nullptr;
  }

 private:
  struct AtUnload {
    ~AtUnload() {
      if (slot_ != nullptr && slot_->Released()) Destroy();
    }
  };
  static inline PlatformClass* slot_ = nullptr;
  static inline AtUnload atUnload_;
};

// The platform object for a type, through its getter (which may create and
// initialise it); null for a type that is no platform.
Platform* GetPlatform(uint64_t type);

// Steps that HEXLINKV2_Unload runs after the platforms are finished (the
// register maps are released this way). Register from a static initialiser.
bool AddUnloadStep(void (*step)());
void RunUnloadSteps();

}  // namespace hexlink
