#include "brenix_capture_platform.h"

#include <glog/logging.h>
#include <rapidjson/error/en.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "QZRL_capture_api.h"
#include "glimwick.h"
#include "marlo3.h"
#include "regular_file.h"

namespace fs = std::filesystem;

namespace {

// Every device of the module is opened alike.
constexpr uint64_t kA2 = 0, kI2cSpeedKhz = 400, kA4 = 1, kResetGpio = 8;
constexpr uint64_t kGpioAddress = 8, kBoardInfoAddress = 10, kSensorAddress = 48;
constexpr uint64_t kGpioFirstRegister = 0;  // the GPIO device's first register, which every board serves
constexpr uint64_t kMarloAddress = 120, kGlimwickAddress = 30;
constexpr uint64_t kOneBufferSize = 1626912, kStreamId = 0;
constexpr uint32_t kTxReadyTimeoutMs = 5000, kTxReadyPollMs = 10;
constexpr uint8_t kTxDisarmed = 1;

const char kGpioMap[] = "./Resources/maps/qzr_gpio.xml";
const char kSensorMap[] = "./Resources/maps/X7R4_UI_1.4_no_trq32.xml";
const char kSensorEnable[] = "QZR_GPIO.io_single.bit_b";
const char kTxEnable[] = "QZR_GPIO.io_single.bit_0";

// A calibration file is a few kilobytes; anything far larger is not one.
constexpr uintmax_t kMaxCalibrationFileBytes = 16u << 20;

// Optical centre and distortion when the file gives none.
constexpr double kDefaultFPix = 783.0, kDefaultXCenter = 336.0, kDefaultYCenter = 402.0;
constexpr double kDefaultAlpha = -8.30969557879369e-07;

// What the camera module can have. A number outside its member's range
// (NaN included) makes the whole file refused: the processing would take it
// and draw nothing.
struct Range {
  double low, high;
};
constexpr Range kFrequencyMhz{15, 250};  // the sensor's modulation frequencies
constexpr Range kDelayNs{-100, 100};     // 15 m of light, far beyond the module's delays
constexpr Range kOffsetMm{-10000, 10000};
constexpr Range kDriftMmPerC{-100, 100};

const struct {
  const char* name;
  double CalibrationGroup::*value;
  Range range;
} kGroupMembers[] = {
    {"frequencyMhz", &CalibrationGroup::frequencyMhz, kFrequencyMhz},
    {"hwDelayNs", &CalibrationGroup::hwDelayNs, kDelayNs},
    {"colDzero0Mm", &CalibrationGroup::colDzero0Mm, kOffsetMm},
    {"colDzero1Mm", &CalibrationGroup::colDzero1Mm, kOffsetMm},
    {"colDzero2Mm", &CalibrationGroup::colDzero2Mm, kOffsetMm},
    {"colDzero3Mm", &CalibrationGroup::colDzero3Mm, kOffsetMm},
    {"colDzero4Mm", &CalibrationGroup::colDzero4Mm, kOffsetMm},
    {"colDzero5Mm", &CalibrationGroup::colDzero5Mm, kOffsetMm},
    {"driftRxMmPerC", &CalibrationGroup::driftRxMmPerC, kDriftMmPerC},
    {"driftTxMmPerC", &CalibrationGroup::driftTxMmPerC, kDriftMmPerC},
};

// The members outside the frequency groups, with their ranges.
const struct {
  const char* group;
  const char* name;
  Range range;
} kOtherMembers[] = {
    // From about 176 degrees to 0.3 degrees across the 600 columns.
    {"opticalCenter", "fPix", {10, 100000}},
    // Within the 600 x 804 pixel array.
    {"opticalCenter", "xCenter", {0, 600}},
    {"opticalCenter", "yCenter", {0, 804}},
    // alpha r^2 stays within +-1/2 across the array seen from its middle.
    {"distCoefficients", "alpha", {-2e-6, 2e-6}},
    {"hwDelay", "hwDelay1", kDelayNs},
    {"hwDelay", "hwDelay2", kDelayNs},
    {"hwDelay", "hwDelay3", kDelayNs},
};

// A file with only "hwDelay": each group's frequency (the sensor's profile
// frequencies) and which of the three delays it takes.
const struct {
  double frequencyMhz;
  int delay;
} kHwDelayGroups[6] = {
    {200.0, 1}, {177.777778, 2}, {133.333333, 3}, {166.666667, 2}, {185.714286, 2}, {157.142857, 2},
};

std::mutex instanceMutex;
BrenixCapturePlatform* instancePointer = nullptr;  // under instanceMutex

void printLine(const std::string& line) { std::cout << line + "\n" << std::flush; }

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A calibration fault the bring-up goes past: logged, and stacked for the
// window, which must say why the module's own calibration is not used.
void tellCalibrationFault(const std::string& text) {
  LOG(ERROR) << text;
  stackErrorText(text);
}

std::string workingDirectory() {
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  return error ? std::string("?") : cwd.string();
}

// The regular file of the folder named <id>.<extension>, ASCII case aside
// (the first in name order when several are), else the folder's default.<extension>;
// with its printed lines. Throws when the folder cannot be listed.
std::string findCalibration(const std::string& folder, const std::string& id, const char* extension,
                            const char* kind) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    throw std::runtime_error("Calibration folder " + folder + " cannot be read (working directory " +
                             workingDirectory() + "): " + error.message());
  }
  const std::string wanted = lowerAscii(id + "." + extension);
  std::string found;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (lowerAscii(name) != wanted) continue;
    if (!entry.is_regular_file(error)) {
      tellCalibrationFault(std::string("Calibration ") + kind + " " + folder + "/" + name +
                           " is not a regular file: not taken");
      continue;
    }
    if (found.empty() || name < found) found = name;
  }
  if (!found.empty()) {
    printLine(std::string("[Brenix] Calibration ") + kind + " found : " + folder + "/" + found);
    return folder + "/" + found;
  }
  printLine(std::string("[Brenix] Calibration ") + kind + " not found.");
  printLine(std::string("[Brenix] Load default calibration ") + kind + ".");
  return folder + "/default." + extension;
}

// Loads the module's calibration file or map with load, which gives the
// refusal ("" when taken). A refused one counts as missing: the folder's
// default is loaded in its place, which is told. Returns the refusal ("" when
// one was taken), of both when the default is refused too.
std::string loadOrDefault(const std::string& found, const std::string& fallback, const char* kind,
                          const std::function<std::string(const std::string&)>& load) {
  const std::string refusal = load(found);
  if (refusal.empty() || found == fallback) return refusal;
  printLine(std::string("[Brenix] Load default calibration ") + kind + ".");
  const std::string defaultRefusal = load(fallback);
  if (!defaultRefusal.empty()) return refusal + "; the default " + kind + " cannot stand in: " + defaultRefusal;
  tellCalibrationFault(refusal + "; the default " + kind + " is loaded instead");
  return "";
}

// The per-pixel map of a 600 x 804 array; the refusal otherwise.
std::string readPixMap(const std::string& path, std::vector<uint8_t>* map) {
  std::vector<char> bytes;
  std::string failure;
  switch (fileio::ReadRegularFile(path, kMaxCalibrationFileBytes, bytes, failure)) {
    case fileio::FileRead::kRead:
      break;
    case fileio::FileRead::kOpenFailed:
      return "Calibration map " + path + " not found (working directory " + workingDirectory() + "): " + failure;
    case fileio::FileRead::kRefused:
      return "Calibration map " + path + " cannot be read: " + failure;
  }
  const size_t expected = size_t{BrenixCapturePlatform::kPixMapWidth} * BrenixCapturePlatform::kPixMapHeight;
  if (bytes.size() != expected) {
    return "Calibration map " + path + " holds " + std::to_string(bytes.size()) + " bytes; a 600 x 804 map holds " +
           std::to_string(expected);
  }
  map->assign(bytes.begin(), bytes.end());
  return "";
}

}  // namespace

// ---- Calibration JSON ---------------------------------------------------------

int CalibrationJson::loadJsonFile(const std::string& path) {
  std::vector<char> text;
  std::string failure;
  if (fileio::ReadRegularFile(path, kMaxCalibrationFileBytes, text, failure) != fileio::FileRead::kRead) {
    document_.SetObject();
    error_ = failure;
    return 22;
  }
  return parse(text.data(), text.size());
}

int CalibrationJson::parse(const char* text, size_t size) {
  rapidjson::Document document;
  // Iteratively: a file of nested brackets must not take the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(text, size);
  if (document.HasParseError()) {
    error_ = std::string(rapidjson::GetParseError_En(document.GetParseError())) + " at offset " +
             std::to_string(document.GetErrorOffset());
  } else if (!document.IsObject()) {
    error_ = "the root is not an object";
  } else {
    document_.Swap(document);
    error_ = outOfRange();
    if (error_.empty()) return 0;
  }
  document_.SetObject();
  return 22;
}

std::string CalibrationJson::outOfRange() const {
  std::string found;
  const auto check = [this, &found](const char* group, const char* name, Range range) {
    const rapidjson::Value* value = member(group, name);
    if (!found.empty() || value == nullptr) return;
    const double number = value->GetDouble();
    if (number >= range.low && number <= range.high) return;
    char text[160];
    std::snprintf(text, sizeof text, "%s.%s %.10g is outside %g to %g", group, name, number, range.low, range.high);
    found = text;
  };
  for (int i = 1; i <= 6; ++i) {
    const std::string group = "calibrationFreq" + std::to_string(i);
    for (const auto& m : kGroupMembers) check(group.c_str(), m.name, m.range);
  }
  for (const auto& m : kOtherMembers) check(m.group, m.name, m.range);
  return found;
}

bool CalibrationJson::hasGroup(const char* group) const {
  const auto it = document_.FindMember(group);
  return it != document_.MemberEnd() && it->value.IsObject();
}

bool CalibrationJson::jsonHasGroup(const char* group) const {
  if (hasGroup(group)) return true;
  printLine(std::string(group) + " group not found in json file");
  return false;
}

const rapidjson::Value* CalibrationJson::member(const char* group, const char* name) const {
  if (!hasGroup(group)) return nullptr;
  const rapidjson::Value& object = document_[group];
  const auto it = object.FindMember(name);
  return it != object.MemberEnd() && it->value.IsNumber() ? &it->value : nullptr;
}

bool CalibrationJson::jsonHasParameter(const char* group, const char* name) const {
  if (!jsonHasGroup(group)) return false;
  if (member(group, name) != nullptr) return true;
  printLine(std::string(name) + " parameter not found in group " + group);
  return false;
}

double CalibrationJson::jsonGetNumber(const char* group, const char* name) const {
  const rapidjson::Value* value = member(group, name);
  return value != nullptr ? value->GetDouble() : 0.0;
}

// ---- Board information ------------------------------------------------------------

std::string boardInformationText(const uint8_t* bytes, size_t size) {
  const uint8_t* end = std::find(bytes, bytes + size, 0);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

uint32_t parseSdVersion(const std::string& text) {
  const size_t at = text.find("SD ");
  if (at == std::string::npos) {
    throw std::runtime_error("No \"SD \" line in the board information text (PLATFORM device 10, text at 1104)");
  }
  const size_t start = at + 3;
  std::string line = text.substr(start, text.find('\n', start) - start);
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  line.erase(0, std::find_if_not(line.begin(), line.end(), blank) - line.begin());
  uint64_t version = 0;
  bool number = !line.empty() && line.size() <= 10;
  for (const char c : line) {
    if (c < '0' || c > '9') number = false;
    version = version * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!number || version > UINT32_MAX) {
    throw std::runtime_error("The board information's \"SD \" line holds no version number: \"SD " +
                             line.substr(0, 64) + "\"");
  }
  return static_cast<uint32_t>(version);
}

// ---- The process-wide object ----------------------------------------------------

BrenixCapturePlatform* BrenixCapturePlatform::instance() {
  std::lock_guard<std::mutex> guard(instanceMutex);
  if (instancePointer == nullptr) instancePointer = new BrenixCapturePlatform();
  return instancePointer;
}

BrenixCapturePlatform* BrenixCapturePlatform::existingInstance() {
  std::lock_guard<std::mutex> guard(instanceMutex);
  return instancePointer;
}

void BrenixCapturePlatform::destroyInstance() {
  std::lock_guard<std::mutex> guard(instanceMutex);
  delete instancePointer;
  instancePointer = nullptr;
}

BrenixCapturePlatform::~BrenixCapturePlatform() { release(); }

void BrenixCapturePlatform::release() {
  std::vector<uint8_t>().swap(pixMap);
  sensor.reset();
  if (tx) {
    // An armed board left without kicks trips its watchdog: disarm it first.
    if (const int64_t status = tx->setState(kTxDisarmed)) CHexLinkv2::logErrorTexts(status, "Disarming the Tx board");
    tx.reset();
  }
  if (txPowered_) {
    if (const int64_t status = setTxEnable(0)) CHexLinkv2::logErrorTexts(status, "Switching the Tx board off");
  }
  platform.reset();
  capture = nullptr;
  gpioDevice = boardInfoDevice = sensorDevice = txDevice = nullptr;
  txFaultPolicy = 0;
  calibrationId.clear();
  fPix = xCenter = yCenter = alpha = 0;
  std::fill(std::begin(calibrationGroups), std::end(calibrationGroups), CalibrationGroup{});
  pixMapWidth = pixMapHeight = 0;
  sdVersion = 0;
  txPowered_ = false;
}

// ---- Enables -------------------------------------------------------------------------

int64_t BrenixCapturePlatform::writeGpio(const char* name, uint64_t value) {
  if (gpioDevice == nullptr) return hexLinkPrint("[Brenix] The board's GPIO device is not open");
  return gpioDevice->mapWrite(name, value);
}

int64_t BrenixCapturePlatform::setSensorEnable(uint8_t value) {
  const int64_t status = writeGpio(kSensorEnable, value);
  if (status == 0) printLine(std::string("Quillfin ") + (value != 0 ? "enabled" : "disabled"));
  return status;
}

int64_t BrenixCapturePlatform::setTxEnable(uint8_t value) {
  const int64_t status = writeGpio(kTxEnable, value);
  if (status == 0) {
    txPowered_ = value != 0;
    printLine(std::string("Tx ") + (value != 0 ? "enabled" : "disabled"));
  } else if (value != 0) {
    txPowered_ = true;  // the level is unknown: switch it off on release
  }
  return status;
}

// ---- Bring-up ----------------------------------------------------------------------------

int64_t BrenixCapturePlatform::initialize(uint32_t streamingMode, uint64_t captureParameter, int64_t boardId) {
  release();
  int64_t status;
  try {
    status = bringUp(streamingMode, captureParameter, boardId);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Capture platform bring-up failed at step " << step_ << " (" << stepName_ << "): " << e.what();
    release();
    throw;
  }
  if (status != 0) {
    LOG(ERROR) << "Capture platform bring-up failed at step " << step_ << " (" << stepName_ << ") with " << status;
    explainFailure();
    release();
  }
  return status;
}

namespace {

// Failures whose cause a board library's own code tells, with what the user
// does about it; step 0 stands for any step.
constexpr uint64_t kCaptureInUse = QZRHG_MSG_FUNC_SYS_MUTEX;  // the capture function's lock is another program's
// The function's USB interface could not be claimed, for whatever reason
// libusb gave: the claim's own result tells (claimRefusal).
constexpr uint64_t kCaptureClaimed = QZRHG_MSG_USB_CLAIM_FAIL;
constexpr uint64_t kNoBoardServer = 0x20007;  // the comms library's connection to the board server failed
constexpr const char* kBoardInUse = "The board is in use by another program, which keeps it: close that one first.";
const struct {
  int step;
  uint64_t nativeCode;
  const char* explanation;  // null: the refused claim's (claimRefusal)
} kExplainedFailures[] = {
    {9, kCaptureInUse, kBoardInUse},
    {9, kCaptureClaimed, nullptr},
    {0, kNoBoardServer,
     "No board server answers on port 4012: start the board server (qzr_hsrv in the folder that QZR_SERVICE_PATH "
     "or /etc/nalvora/qzr/service_path names; scripts/run.sh starts the simulated board's)."},
};

// libusb's result of the latest claim the capture library saw refused,
// taken from its message: its code for the refusal is the same whatever
// libusb said. libusb's results are never positive.
constexpr int kNoRefusedClaim = 1;
constexpr int kLibusbBusy = -6;  // LIBUSB_ERROR_BUSY: the system gave the interface to another program
std::atomic<int> refusedClaim{kNoRefusedClaim};

// The capture library's notices that it marks as errors, as its error lines
// are the ones always written: that its logger is being changed, and is.
constexpr const char* kCaptureNotices[] = {" to set new logger ", " New logger "};

// The capture library's messages, into the log rather than standard error,
// with nothing dropped, each at its own level. Called on the library's
// threads, through C.
void captureMessage(void*, const char* text) noexcept {
  if (text == nullptr) return;
  try {
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t claim = line.find("USB fail to claim interface ");
    int interfaceNumber = 0, result = 0;
    if (claim != std::string::npos &&
        std::sscanf(line.c_str() + claim, "USB fail to claim interface %d rc=%d", &interfaceNumber, &result) == 2) {
      refusedClaim = result;
    }
    const bool notice = std::any_of(std::begin(kCaptureNotices), std::end(kCaptureNotices),
                                    [&](const char* n) { return line.find(n) != std::string::npos; });
    if (line.rfind("[E CAP]", 0) == 0 && !notice) {
      LOG(ERROR) << line;
    } else if (line.rfind("[W CAP]", 0) == 0) {
      LOG(WARNING) << line;
    } else {
      LOG(INFO) << line;
    }
  } catch (...) {
    // Nothing leaves through the library's C frames.
  }
}

// A refused claim is the board in use only when libusb said busy: the system
// gives the interface to one program at a time, whatever folder that one keeps
// its lock files in.
std::string claimRefusal() {
  const int result = refusedClaim;
  if (result == kLibusbBusy) return kBoardInUse;
  if (result == kNoRefusedClaim) return "The board's USB function could not be claimed.";
  return "The board's USB function could not be claimed (libusb error " + std::to_string(result) + ").";
}

}  // namespace

bool BrenixCapturePlatform::boardUnanswered() const {
  if (gpioDevice == nullptr) return false;
  uint32_t value = 0;
  const int64_t status = gpioDevice->read32(kGpioFirstRegister, &value);
  if (status == 0) return false;
  const std::vector<CHexLinkv2::StackedError> errors = CHexLinkv2::takeErrors(status);
  for (const auto& error : errors) LOG(INFO) << "The board asked after the failure: " << error.text;
  return causeOf(errors).boardSilent;
}

void BrenixCapturePlatform::explainFailure() const {
  std::vector<CHexLinkv2::StackedError> errors = CHexLinkv2::takeStackedErrors();  // newest first
  // A step's own code (a grabber's, a driver's) does not say whether the
  // board answered: the board is asked once through the camera's own GPIO
  // device. A connection that a time-out or the server ended fails at once,
  // so a board that did not answer costs no second wait.
  if (!errors.empty() && !causeOf(errors).boardSilent && boardUnanswered()) errors.back().boardSilent = true;
  // Said once, on the oldest text of the cause: the one the window shows.
  bool explained = false;
  for (auto error = errors.rbegin(); error != errors.rend(); ++error) {
    for (const auto& known : kExplainedFailures) {
      if (!explained && error->nativeCode == known.nativeCode && (known.step == 0 || known.step == step_)) {
        error->text += ". " + (known.explanation != nullptr ? std::string(known.explanation) : claimRefusal());
        explained = true;
      }
    }
  }
  // Back on the stack as they were, oldest first, with their codes.
  for (auto error = errors.rbegin(); error != errors.rend(); ++error) stackError(*error);
}

void BrenixCapturePlatform::step(int number, const char* name) {
  step_ = number;
  stepName_ = name;
  VLOG(1) << "Bring-up step " << number << ": " << name;  // where a slow bring-up spends its time
}

HexLinkDevice* BrenixCapturePlatform::openDevice(int64_t* status, const char* protocol, uint64_t address) {
  return platform->openDevice(status, protocol, address, kA2, kI2cSpeedKhz, kA4, kResetGpio, 0, nullptr);
}

int64_t BrenixCapturePlatform::bringUp(uint32_t streamingMode, uint64_t captureParameter, int64_t boardId) {
  int64_t status = 0;
  step(1, "binding object");
  platform = std::make_unique<CPlatformQzr>();
  if ((status = platform->init(boardId, boardId, nullptr)) != 0) return status;

  step(2, "GPIO device");
  if ((status = platform->sayUnansweredListing()) != 0) return status;
  if ((gpioDevice = openDevice(&status, "PLATFORM", kGpioAddress)) == nullptr) return status;
  if ((status = gpioDevice->loadMap(kGpioMap)) != 0) return status;
  // Opened before anything is written to the board: its lock says whether
  // another program streams from the board, which is then left alone. The
  // board must be identified first (the GPIO device's open).
  step(9, "capture stream");
  // Heard before the open: why a claim was refused is only in its message.
  refusedClaim = kNoRefusedClaim;
  if (!platform->setCaptureLogger(captureMessage, nullptr)) {
    VLOG(1) << "The capture library's messages go to standard error";
  }
  capture = platform->openCapture(&status, kOneBufferSize, kStreamId, captureParameter, streamingMode, 0, 0);
  if (capture == nullptr) return status;
  step(3, "GPIO directions");
  for (const char* name : {"QZR_GPIO.cfg.cfg_a", "QZR_GPIO.cfg.cfg_b", "QZR_GPIO.cfg.cfg_c", "QZR_GPIO.cfg.cfg_d",
                           "QZR_GPIO.cfg.cfg_e", "QZR_GPIO.cfg.cfg_f"}) {
    if ((status = writeGpio(name, 1)) != 0) return status;
  }
  step(4, "enables off");
  if ((status = setTxEnable(0)) != 0 || (status = setSensorEnable(0)) != 0) return status;

  step(5, "board information");
  if ((boardInfoDevice = openDevice(&status, "PLATFORM", kBoardInfoAddress)) == nullptr) return status;
  if ((status = readBoardInformation()) != 0) return status;

  step(6, "supplies");
  for (const char* supply : {"QZR_GPIO.io_single.bit_d", "QZR_GPIO.io_single.bit_e", "QZR_GPIO.io_single.bit_f",
                             "QZR_GPIO.io_single.bit_c"}) {
    if ((status = writeGpio(supply, 1)) != 0) return status;
  }
  printLine("Supplies ON");
  step(7, "sensor enable");
  if ((status = setSensorEnable(1)) != 0) return status;
  std::this_thread::yield();

  step(8, "sensor device");
  if ((sensorDevice = openDevice(&status, "CCI", kSensorAddress)) == nullptr) return status;
  if ((status = sensorDevice->loadMap(kSensorMap)) != 0) return status;
  step(10, "CSI-2");
  uint8_t laneOrder[4] = {1, 2, 3, 4};
  if ((status = platform->csi2Init(sensorDevice, capture, 4, laneOrder, 0, 0, 0, 0, 8, 38)) != 0) return status;

  step(11, "sensor boot");
  sensor = std::make_unique<QuillfinSensor>(sensorDevice);
  if ((status = sensor->boot()) != 0 || (status = sensor->setGpio1MapWithTx()) != 0) return status;

  step(12, "Tx enable");
  if ((status = setTxEnable(1)) != 0) return status;
  std::this_thread::yield();
  if (!detectMarlo() && !detectGlimwick()) {
    step(15, "no Tx board");
    if ((status = sensor->setGpio1MapNoTx()) != 0) return status;
    calibrationId = sensor->identity().uid;
    if ((status = setTxEnable(0)) != 0) return status;
    printLine("[Brenix] No Tx module found.");
  }

  step(16, "calibration");
  loadCalibration();
  printLine("[Brenix] Capture platform initialized.");
  VLOG(1) << "Bring-up done";
  return 0;
}

int64_t BrenixCapturePlatform::readBoardInformation() {
  uint32_t length = 0;
  if (const int64_t status = boardInfoDevice->read32(kBoardInfoLengthAddress, &length)) return status;
  if (length > kBoardInfoTextSize) {
    throw std::runtime_error("The board information text length " + std::to_string(length) +
                             " (PLATFORM device 10, address 1100) exceeds the record's 4096 bytes");
  }
  std::vector<uint8_t> bytes(length);
  if (length != 0) {
    if (const int64_t status = boardInfoDevice->readBurst(kBoardInfoTextAddress, bytes.data(), length, 1024)) {
      return status;
    }
  }
  sdVersion = parseSdVersion(boardInformationText(bytes.data(), bytes.size()));
  printLine("[Brenix] SD version: " + std::to_string(sdVersion));
  return 0;
}

HexLinkDevice* BrenixCapturePlatform::openTxBoard(uint64_t address, const char* map, const char* readyField,
                                                  const char* board) {
  int64_t status = 0;
  HexLinkDevice* device = openDevice(&status, "V2W8", address);
  if (device != nullptr && (status = device->loadMap(map)) == 0 &&
      (status = device->mapWaitForReg(readyField, 1, kTxReadyTimeoutMs, kTxReadyPollMs)) == 0) {
    return device;
  }
  // An absent board is no failure; its texts go to the log, not to whoever
  // reads the error stack next.
  for (const std::string& text : CHexLinkv2::takeErrorTexts(status)) {
    LOG(INFO) << "No " << board << " Tx board at " << address << ": " << text;
  }
  return nullptr;
}

namespace {

std::string calibrationIdOf(const QuillfinSensor& sensor, const TxFpgaDriver& tx) {
  char uid[24];
  std::snprintf(uid, sizeof uid, "%" PRIx64, tx.identity().uid);
  return sensor.identity().uid + uid;
}

}  // namespace

bool BrenixCapturePlatform::detectMarlo() {
  step(13, "Marlo Tx board");
  HexLinkDevice* device =
      openTxBoard(kMarloAddress, "./Resources/maps/marloV3.xml", "FPGA_marloV3.STATUS_REGISTERS.STATUS.ready", "Marlo");
  if (device == nullptr) return false;
  auto driver = std::make_unique<Marlo3>(device);
  calibrationId = calibrationIdOf(*sensor, *driver);
  txDevice = device;
  tx = std::move(driver);
  return true;
}

bool BrenixCapturePlatform::detectGlimwick() {
  step(14, "Glimwick Tx board");
  HexLinkDevice* device = openTxBoard(kGlimwickAddress, "./Resources/maps/glimwick.xml",
                                      "FPGA_TX_Rovax.STATUS_REGISTERS.STATUS.ready", "Glimwick");
  if (device == nullptr) return false;
  int64_t status = 0;
  auto driver = std::make_unique<Glimwick>(&status, device, sensorDevice, platform.get());
  if (status != 0) {
    for (const std::string& text : CHexLinkv2::takeErrorTexts(status)) {
      LOG(INFO) << "Glimwick Tx board at " << kGlimwickAddress << " not usable: " << text;
    }
    return false;
  }
  calibrationId = calibrationIdOf(*sensor, *driver);
  txDevice = device;
  tx = std::move(driver);
  return true;
}

// ---- Calibration -----------------------------------------------------------------------

void BrenixCapturePlatform::applyCalibration(const CalibrationJson& json) {
  std::fill(std::begin(calibrationGroups), std::end(calibrationGroups), CalibrationGroup{});
  const auto readGroup = [&json](const char* group, CalibrationGroup* values) {
    for (const auto& member : kGroupMembers) {
      values->*member.value = json.jsonHasParameter(group, member.name) ? json.jsonGetNumber(group, member.name) : 0.0;
    }
  };
  if (json.jsonHasGroup("calibrationFreq1")) {
    readGroup("calibrationFreq1", &calibrationGroups[0]);
    for (int i = 2; i <= 6; ++i) {
      const std::string group = "calibrationFreq" + std::to_string(i);
      if (json.jsonHasGroup(group.c_str())) readGroup(group.c_str(), &calibrationGroups[i - 1]);
    }
  }
  const auto number = [&json](const char* group, const char* name, double fallback) {
    return json.jsonHasParameter(group, name) ? json.jsonGetNumber(group, name) : fallback;
  };
  fPix = number("opticalCenter", "fPix", kDefaultFPix);
  xCenter = number("opticalCenter", "xCenter", kDefaultXCenter);
  yCenter = number("opticalCenter", "yCenter", kDefaultYCenter);
  alpha = number("distCoefficients", "alpha", kDefaultAlpha);
  if (json.hasGroup("hwDelay")) {
    const double delays[3] = {number("hwDelay", "hwDelay1", 0), number("hwDelay", "hwDelay2", 0),
                              number("hwDelay", "hwDelay3", 0)};
    for (int i = 0; i < 6; ++i) {
      calibrationGroups[i] = CalibrationGroup{};
      calibrationGroups[i].frequencyMhz = kHwDelayGroups[i].frequencyMhz;
      calibrationGroups[i].hwDelayNs = delays[kHwDelayGroups[i].delay - 1];
    }
  }
}

void BrenixCapturePlatform::loadCalibration() {
  const std::string folder = kCalibrationDir;
  CalibrationJson json;
  const std::string refused = loadOrDefault(
      findCalibration(folder, calibrationId, "json", "file"), folder + "/default.json", "file",
      [&json](const std::string& file) {
        return json.loadJsonFile(file) == 0 ? std::string() : "Calibration file " + file + ": " + json.error();
      });
  if (!refused.empty()) tellCalibrationFault(refused + "; the defaults hold");
  applyCalibration(json);

  // No map stands in for a refused default map: the camera is refused.
  const std::string mapFolder = folder + "/" + kPixMapFolder;
  const std::string mapRefused =
      loadOrDefault(findCalibration(mapFolder, calibrationId, "bin", "map"), mapFolder + "/default.bin", "map",
                    [this](const std::string& map) { return readPixMap(map, &pixMap); });
  if (!mapRefused.empty()) throw std::runtime_error(mapRefused);
  pixMapWidth = kPixMapWidth;
  pixMapHeight = kPixMapHeight;
}
