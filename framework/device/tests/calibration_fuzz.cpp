// Calibration files and the board's information text come from outside:
// any bytes must give values (or the defaults) or a clear refusal.
#include <glog/logging.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "brenix_capture_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;
    return std::freopen("/dev/null", "w", stdout) != nullptr;  // the "not found" lines
  }();
  (void)quiet;

  CalibrationJson json;
  const int parsed = json.parse(reinterpret_cast<const char*>(data), size);
  if (parsed != 0 && parsed != 22) __builtin_trap();
  BrenixCapturePlatform platform;
  platform.applyCalibration(json);
  if (parsed != 0 && (platform.fPix != 783.0 || platform.calibrationGroups[0].frequencyMhz != 0)) __builtin_trap();

  const std::string text = boardInformationText(data, size);
  if (text.size() > size) __builtin_trap();
  try {
    parseSdVersion(text);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
