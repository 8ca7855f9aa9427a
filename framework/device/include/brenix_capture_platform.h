// The process-wide capture platform of the Brenix camera module: it owns the
// binding object with its comms devices and capture stream, the sensor
// driver, the Tx driver, and the calibration values and per-pixel map read
// from files. Its bring-up powers the module through the board's GPIOs, opens
// the sensor's device, map and capture stream, sets up CSI-2, boots the
// sensor, detects the Tx board and loads the calibration.
//
// The video device makes the object (instance), brings it up from its open
// and destroys it from its close; the pipeline handler reads the calibration
// and the per-pixel map from it. Lines of the bring-up go to standard output,
// driver errors onto the device access library's error stack.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hexlink_binding.h"
#include "quillfin_sensor.h"
#include "tx_driver.h"

struct CalibrationGroup {
  double frequencyMhz = 0;
  double hwDelayNs = 0;
  double colDzero0Mm = 0;
  double colDzero1Mm = 0;
  double colDzero2Mm = 0;
  double colDzero3Mm = 0;
  double colDzero4Mm = 0;
  double colDzero5Mm = 0;
  double driftRxMmPerC = 0;
  double driftTxMmPerC = 0;
};

// A calibration JSON file, parsed. The "not found" queries print what is
// missing on standard output; a member that is not a number counts as missing.
class CalibrationJson {
 public:
  // 0 when the file (a regular file of at most 16 MiB) could be read, its
  // root is an object and every number is within what the camera module can
  // have, else 22 (the document is then empty).
  int loadJsonFile(const std::string& path);
  // The same for text in memory.
  int parse(const char* text, size_t size);
  // Why the last load or parse gave 22 ("" after a success).
  const std::string& error() const { return error_; }

  // Whether the group is there (an object), printing nothing.
  bool hasGroup(const char* group) const;
  // Prints "<group> group not found in json file" when it is missing.
  bool jsonHasGroup(const char* group) const;
  // Prints the group's line, or "<name> parameter not found in group <group>".
  bool jsonHasParameter(const char* group, const char* name) const;
  // The member's number; call after jsonHasParameter found it.
  double jsonGetNumber(const char* group, const char* name) const;

 private:
  const rapidjson::Value* member(const char* group, const char* name) const;
  // The first number outside its member's range ("<group>.<member> <value>
  // is outside <low> to <high>"), or "".
  std::string outOfRange() const;

  rapidjson::Document document_;
  std::string error_;
};

// The board information text: what the record holds from 1104, up to its
// first zero byte and at most size bytes.
std::string boardInformationText(const uint8_t* bytes, size_t size);
// The decimal number after the text's first "SD ", up to the end of that
// line. Throws std::runtime_error when there is no "SD " or no number there.
uint32_t parseSdVersion(const std::string& text);

class BrenixCapturePlatform {
 public:
  static constexpr const char* kCalibrationDir = "./Resources/calibration";
  static constexpr const char* kPixMapFolder = "calibrationPixMap";
  static constexpr uint16_t kPixMapWidth = 600;
  static constexpr uint16_t kPixMapHeight = 804;
  // Where the board information record keeps its text length and its text.
  static constexpr uint64_t kBoardInfoLengthAddress = 1100;
  static constexpr uint64_t kBoardInfoTextAddress = 1104;
  static constexpr uint32_t kBoardInfoTextSize = 4096;

  // The process-wide object, made on first use.
  static BrenixCapturePlatform* instance();
  // The process-wide object when it exists (null otherwise), without making one.
  static BrenixCapturePlatform* existingInstance();
  // Destroys the object when it exists.
  static void destroyInstance();

  BrenixCapturePlatform() = default;
  // Map, sensor driver, Tx driver (disarmed first, switched off after), binding object.
  ~BrenixCapturePlatform();
  BrenixCapturePlatform(const BrenixCapturePlatform&) = delete;
  BrenixCapturePlatform& operator=(const BrenixCapturePlatform&) = delete;

  // The bring-up: 0 or the first failing code. Throws std::runtime_error
  // when the board information has no SD version, the calibration folder is
  // missing or no usable per-pixel map is found. A failed bring-up (code or
  // exception) releases everything it built, the Tx board disarmed and off.
  // A second bring-up first releases the first one's.
  int64_t initialize(uint32_t streamingMode, uint64_t captureParameter, int64_t boardId);

  // Writes the enable pin; on success prints "Quillfin enabled" / "Quillfin
  // disabled" ("Tx ..." likewise).
  int64_t setSensorEnable(uint8_t value);
  int64_t setTxEnable(uint8_t value);

  // Finds the calibration file and the per-pixel map of calibrationId in
  // ./Resources/calibration (falling back to the defaults, also for a module's
  // file or map that is refused), reads the values and the map. Throws
  // std::runtime_error as initialize says.
  void loadCalibration();
  // The values of a parsed calibration file, defaults for what it lacks.
  void applyCalibration(const CalibrationJson& json);

  // Set by the bring-up; owned by the platform (the devices and the capture
  // stream by the binding object).
  std::unique_ptr<QuillfinSensor> sensor;
  std::unique_ptr<Tx> tx;  // null when no Tx board was found
  HexLinkCapture* capture = nullptr;
  uint8_t txFaultPolicy = 0;  // set by the video device
  std::string calibrationId;
  double fPix = 0;
  double xCenter = 0;
  double yCenter = 0;
  double alpha = 0;
  CalibrationGroup calibrationGroups[6];
  uint16_t pixMapWidth = 0;
  uint16_t pixMapHeight = 0;
  std::vector<uint8_t> pixMap;
  std::unique_ptr<CPlatformQzr> platform;
  HexLinkDevice* gpioDevice = nullptr;       // "PLATFORM" 8
  HexLinkDevice* boardInfoDevice = nullptr;  // "PLATFORM" 10
  HexLinkDevice* sensorDevice = nullptr;     // "CCI" 48
  HexLinkDevice* txDevice = nullptr;         // "V2W8" 120 or 30, null without Tx board
  uint32_t sdVersion = 0;

 private:
  int64_t bringUp(uint32_t streamingMode, uint64_t captureParameter, int64_t boardId);
  // Marks the start of a bring-up step (logged at --v=1).
  void step(int number, const char* name);
  HexLinkDevice* openDevice(int64_t* status, const char* protocol, uint64_t address);
  int64_t writeGpio(const char* name, uint64_t value);
  // The SD version from the board information record.
  int64_t readBoardInformation();
  // Steps of the Tx detection; true when the board answered and its driver runs.
  bool detectMarlo();
  bool detectGlimwick();
  // The board at the address with its map, ready within 5 s; null when not.
  HexLinkDevice* openTxBoard(uint64_t address, const char* map, const char* readyField, const char* board);
  // Everything built, in the destructor's order; the object as constructed.
  void release();
  // Adds to the failed step's texts on the error stack what the user does
  // when a board library's code tells the cause (another program has the
  // board, no board server).
  void explainFailure() const;
  // True when a read through the GPIO device fails because the board did not answer.
  bool boardUnanswered() const;

  bool txPowered_ = false;  // the Tx enable was (or may have been) driven high
  int step_ = 0;            // the bring-up's current step, for its failure's log line
  const char* stepName_ = "";
};
