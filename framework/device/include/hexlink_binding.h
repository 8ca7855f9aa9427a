// Run-time binding to the device access library hexlink-x64: where it is
// looked for, the table of its exports bound by name, the platform object
// that opens the lab board's comms devices and capture stream, the per-device
// record through which drivers reach registers by name, and the two error
// channels (the binding's own text and the library's error stack).
//
// Nothing here links against the library: it is loaded with dlopen, and every
// object refuses to act (binding error -4000) until a binding succeeded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The library's own handle records, opaque to the framework.
namespace hexlink {
struct PlatformHandleBlock;
struct CommsInterface;
struct CaptureInterface;
}  // namespace hexlink

using PlatformHandle = hexlink::PlatformHandleBlock*;

// Status codes the binding makes itself; the library's codes pass unchanged.
constexpr int64_t kHexLinkBindingError = -4000;
constexpr int64_t kHexLinkNotInitialised = -9001;
// What hexLinkPrint returns: the library's code for a caller-set error.
constexpr int64_t kHexLinkUserError = -1000000000;

// ---- Loading -----------------------------------------------------------------

// setHexLinkPath (null: "../HEX_Link"), then loadHexLink; on success copies the
// library directory into *path (when given) and, when all three are given,
// fills the version numbers (a failure r > -1000 is returned as r - 2000).
int64_t openHexLink(const char* directory, uint64_t ignored, uint16_t* major, uint16_t* minor, uint16_t* patch,
                    std::string* path);
// Stores <working directory>/<directory>/, lexically normalised, as the
// library directory. Returns 0.
int64_t setHexLinkPath(const char* directory);
// The directory stored by setHexLinkPath (ends with '/').
std::string hexLinkDirectory();
// Binds <directory>hexlink/<build-variant folder>/ and calls HEXLINKV2_Load
// with the directory.
int64_t loadHexLink(const std::string& directory);
// Loads <path>/hexlink-x64.so, resolves every export of the table and checks
// the version (major 2 or later). 0, or -4000 with the binding error text.
int64_t loadHexLinkLibrary(const std::string& path);
// True once a binding succeeded (and no later one failed).
bool isHexLinkBound();

// Formats the calling thread's binding error text (at most 255 characters)
// and returns -4000.
int64_t formatBindingError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Pushes the formatted message onto the library's error stack; returns
// -1000000000, the failure code of every driver message. Unbound, the message
// goes to the log instead.
int64_t hexLinkPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One text of the library's error stack, with the board library's own code
// it came with (0 when none).
struct StackedError {
  std::string text;
  uint64_t nativeCode = 0;
  // Set on a failure's cause (its first text) when another text of the same
  // failure says that the board did not answer: a board library's own code
  // for a failed access says nothing of it, the board's connection does.
  bool boardSilent = false;
  // Whether the board did not answer: boardSilent, or the code says so (the
  // board server's client gave up waiting, found its connection ended by an
  // earlier wait or by the server, or could not reach the server at all).
  bool unanswered() const;
};

// The cause among one failure's texts (newest first, none empty): the
// oldest, with boardSilent when any of them says the board did not answer.
StackedError causeOf(const std::vector<StackedError>& errors);

// Leaves a failure's cause on the library's error stack (the caller logs it):
// the caller that gives up last, the program's window, shows the oldest text
// stacked. No text that says nothing is stacked (empty, or the unknown-error
// text). While the library is not bound the binding keeps the text itself
// and gives it out as the oldest of the stack's.
void stackErrorText(const std::string& text);
// The same with the error's board library code (and boardSilent), given
// back with the text when it is taken off again.
void stackError(const StackedError& error);

// ---- Devices and capture streams ---------------------------------------------

class CHexLinkv2;

// One opened comms device of the lab board, owned by the CHexLinkv2 object
// that opened it. Every register access of the drivers goes through here.
//
// The device lock: every operation below takes it, and a driver holds it
// across each multi-step sequence (a command and its poll, the steps of a
// bridge transfer), so no other thread's access lands in the middle. It is
// recursive: a sequence may call operations that take it again. Where two
// devices are locked, the Tx board's device is taken before the sensor's.
class HexLinkDevice {
 public:
  HexLinkDevice(const HexLinkDevice&) = delete;
  HexLinkDevice& operator=(const HexLinkDevice&) = delete;

  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() const {
    return std::unique_lock<std::recursive_mutex>(mutex_);
  }

  hexlink::CommsInterface* comms() const { return comms_; }
  uint64_t map() const { return map_; }

  int64_t loadMap(const char* xmlPath);
  int64_t mapRead(const char* name, uint64_t* value);
  int64_t mapWrite(const char* name, uint64_t value);
  int64_t mapWaitForReg(const char* name, uint64_t expected, uint32_t timeoutMs, uint32_t pollMs);
  int64_t read8(uint64_t address, uint8_t* value);
  int64_t read32(uint64_t address, uint32_t* value);
  int64_t readBurst(uint64_t address, uint8_t* buffer, int64_t count, uint32_t chunk);
  int64_t writeBinary(const char* path, uint64_t startAddress, uint32_t burstSize);

 private:
  friend class CHexLinkv2;
  explicit HexLinkDevice(hexlink::CommsInterface* comms) : comms_(comms) {}

  hexlink::CommsInterface* comms_;
  uint64_t map_ = 0;
  mutable std::recursive_mutex mutex_;
};

// One opened capture stream, owned by the CHexLinkv2 object that opened it.
struct HexLinkCapture {
  hexlink::CaptureInterface* handle = nullptr;
};

int64_t captureStart(HexLinkCapture* capture);
int64_t captureStop(HexLinkCapture* capture);
// Grabs one frame into the caller's buffer; returns the payload (or frame)
// address, or null with *status set.
uint8_t* captureGetFrame(HexLinkCapture* capture, int64_t* status, uint8_t* buffer, uint32_t bufferSize,
                         uint32_t* payloadSize, uint32_t* word, uint32_t* payloadOffset, uint32_t format);

// ---- Platform objects ----------------------------------------------------------

class CHexLinkv2 {
 public:
  using StackedError = ::StackedError;

  CHexLinkv2() = default;
  virtual ~CHexLinkv2();
  CHexLinkv2(const CHexLinkv2&) = delete;
  CHexLinkv2& operator=(const CHexLinkv2&) = delete;

  int64_t initialize(const char* platformName, const char* commsLibrary, const char* captureLibrary,
                     const char* configLibrary, int64_t commsBoardId, int64_t captureBoardId, const char* text);

  // All four refuse (null, or the status) while the object's status is not 0.
  HexLinkDevice* openDevice(int64_t* status, const char* protocol, uint64_t deviceAddress, uint64_t a2,
                            uint64_t i2cSpeedKhz, uint64_t a4, uint64_t resetGpio, uint32_t argc, char** argv);
  HexLinkCapture* openCapture(int64_t* status, uint64_t oneBufferSize, uint64_t streamId, uint64_t p4,
                              uint32_t streamingMode, uint64_t p6, uint64_t p7);
  int64_t csi2Init(HexLinkDevice* device, HexLinkCapture* capture, uint8_t laneCount, uint8_t* laneOrder,
                   uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8, uint32_t p9, uint32_t p10);
  // Installs the message logger of the capture library that the device
  // access library has loaded for this platform (its own QZRG_SetLogger).
  // False when that library is not loaded or has no logger to set.
  bool setCaptureLogger(void (*logger)(void* arg, const char* text), void* arg) const;

  // A text for any status code of this subsystem; *remaining is the number of
  // texts still on the library's error stack. Whenever the stack holds texts
  // the newest is taken, whatever the code, except for the binding's own
  // codes (-69999 to -4000), which have their own text. The text lives in a
  // buffer of the calling thread, valid until its next call.
  static const char* getErrorText(int64_t code, uint32_t* remaining);
  // The same text with the board library's code it came off the stack with.
  static StackedError takeError(int64_t code, uint32_t* remaining);
  // Every text for the code, newest first, leaving the library's stack empty.
  static std::vector<std::string> takeErrorTexts(int64_t code);
  static std::vector<StackedError> takeErrors(int64_t code);
  // The texts on the library's stack, newest first, taken off it, then those
  // the binding kept while it was not bound.
  static std::vector<std::string> takeStackedTexts();
  // The same with the board library's own code of each.
  static std::vector<StackedError> takeStackedErrors();
  // Logs takeErrors (ERROR), each line led by what failed; their cause.
  static StackedError logErrorTexts(int64_t code, const char* what);

  int64_t status() const { return status_; }
  PlatformHandle platform() const { return platform_; }
  const std::string& platformName() const { return platformName_; }
  const std::string& buildInfoComms() const { return buildInfoComms_; }
  const std::string& buildInfoCapture() const { return buildInfoCapture_; }
  const std::string& buildInfoConfig() const { return buildInfoConfig_; }

 protected:
  std::string platformName_;
  std::string captureLibrary_;
  std::string text_;
  std::string buildInfoComms_;
  std::string buildInfoCapture_;
  std::string buildInfoConfig_;
  int64_t commsBoardId_ = -1;
  int64_t captureBoardId_ = -1;
  PlatformHandle platform_ = nullptr;
  int64_t status_ = kHexLinkNotInitialised;
  std::vector<std::unique_ptr<HexLinkDevice>> devices_;
  std::vector<std::unique_ptr<HexLinkCapture>> captures_;
};

class InterfaceHexLinkv2 : public CHexLinkv2 {
 public:
  virtual int64_t init(int64_t commsBoardId, int64_t captureBoardId, const char* text) = 0;
};

// The lab board's platform "QZRL" with its three board libraries.
class CPlatformQzr : public InterfaceHexLinkv2 {
 public:
  static constexpr uint32_t kMaxBoards = 32;

  // Initialises the platform and lists the boards; a failure stays in status().
  CPlatformQzr();
  int64_t init(int64_t commsBoardId, int64_t captureBoardId, const char* text) override;

  const std::vector<uint32_t>& boards() const { return boards_; }

  // When the board server took the listing and left it unanswered for its
  // client's whole wait: stacks the listing's texts again, as they came, and
  // returns its status; 0 otherwise. Opening a device would ask the board
  // again, and the server would leave that unanswered as long.
  int64_t sayUnansweredListing() const;

 private:
  std::vector<uint32_t> boards_;
  int64_t unansweredListing_ = 0;
  std::vector<StackedError> unansweredListingErrors_;  // newest first
};
