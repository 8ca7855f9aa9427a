/*
 * Runs the capture platform's bring-up on a simulated board and turns the board's request log into
 * short, readable steps. Start launches the board and moves the process into a fresh run folder,
 * and Initialize then collects the status, output and errors of the bring-up there. Steps picks a
 * decoder by each request's destination and joins neighbouring repeats, so tests compare the order
 * of actions rather than single transfers.
 */
#include "platform_board.h"

#include <unistd.h>

#include <cinttypes>
#include <sstream>
#include <stdexcept>

namespace sensor_test {

namespace fs = std::filesystem;

namespace {

// Low byte first: 34 12 gives 0x1234. The caller makes sure both bytes exist.
uint32_t Get16(const std::vector<uint8_t>& m, size_t at) { return m[at] | m[at + 1] << 8; }
uint32_t Get32(const std::vector<uint8_t>& m, size_t at) { return Get16(m, at) | Get16(m, at + 2) << 16; }
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t Up4(size_t n) { return (n + 3) & ~size_t{3}; }

// The board server's destinations: virtual registers of bus 0, I2C channel 0.
constexpr uint32_t kVregBus0 = 16, kI2c0 = 20;
constexpr uint64_t kGpioConfig = 0x40000000, kGpioLevel = 0xC0000000;

void VregSteps(const std::vector<uint8_t>& m, std::vector<std::string>* steps) {
  // Entries follow a 16-byte header, each aligned to 4 bytes.
  for (size_t at = 16; (at = Up4(at)) + 8 <= m.size();) {
    const uint8_t device = m[at], command = m[at + 1];
    const uint32_t n = Get16(m, at + 2);
    // Bit 0x10 selects the 64-bit address form, so 0x01 and 0x11 are both writes; other commands
    // count as reads.
    const bool wide = (command & 0x10) != 0, write = (command & ~0x10) == 1;
    const size_t entry = wide ? 12 : 8;
    const uint64_t where = wide ? (Get32(m, at + 4) | uint64_t{Get32(m, at + 8)} << 32) : Get32(m, at + 4);
    // Levels must be tested before configuration, because the next branch takes every remaining
    // write to device 8.
    if (device == 8 && write && where >= kGpioLevel) {
      steps->push_back("pin " + std::to_string(where - kGpioLevel) + "=" + (m[at + entry] != 0 ? "1" : "0"));
    } else if (device == 8 && write) {
      // One 4-byte register per pin: 0x40000008 gives cfg 2.
      steps->push_back("cfg " + std::to_string((where - kGpioConfig) / 4));
    } else if (device == 10 && !write && where == 1100) {
      steps->push_back("info length");
    } else if (device == 10 && !write && where >= 1104 && where < 1104 + 4096) {
      steps->push_back("info text");
    } else if (device != 8 && device != 10) {
      steps->push_back("grabber");
    }
    // Only writes carry data: a narrow write of 4 bytes advances 12, a narrow read of 4 just 8.
    at += entry + (write ? n : 0);
  }
}

void I2cSteps(const std::vector<uint8_t>& m, std::vector<std::string>* steps) {
  if (m.size() < 36 || Get16(m, 32) != 0) return;  // bus settings
  const uint32_t count = Get16(m, 30);
  size_t at = 36;
  for (uint32_t i = 0; i < count && (at = Up4(at)) + 6 <= m.size(); ++i) {
    const uint32_t address = Get16(m, at);
    switch (address) {
      case 0x18: steps->push_back("sensor"); break;
      case 0x3C: steps->push_back("marlo"); break;
      case 0x0F: steps->push_back("glimwick"); break;
      case 0x50: steps->push_back("eeprom"); break;
      default: steps->push_back("i2c " + std::to_string(address));
    }
    // A 3-byte message at 36 ends at 45, and the next one starts at 48.
    at += 6 + Get16(m, at + 4);
  }
}

}  // namespace

std::string PlatformBoard::Marlo(const std::string& members) {
  return std::string(R"({"kind": "tx", "type": "marlo", )") + kManualClock + (members.empty() ? "" : ", ") + members +
         "}";
}

std::string PlatformBoard::Glimwick(const std::string& members) {
  return std::string(R"({"kind": "tx", "type": "glimwick", )") + kManualClock + (members.empty() ? "" : ", ") +
         members + "}";
}

void PlatformBoard::Start(const std::string& tx, const std::string& sensorMembers, const std::string& boardDevices) {
  // Without a glimwick entry, kind stays as it was, so a map is loaded even when tx is empty.
  if (tx.find("glimwick") != std::string::npos) kind = TxKind::kGlimwick;
  ASSERT_EQ(txMap.load(std::string(QZR_RESOURCES_DIR) + "/maps/" +
                       (kind == TxKind::kMarlo ? "marloV3.xml" : "glimwick.xml")),
            "");
  StartBoard(boardDevices + (boardDevices.empty() ? "" : ", ") + SensorEntry(sensorMembers) +
             (tx.empty() ? "" : ", ") + tx);
  // The process id keeps test processes running side by side out of each other's folder.
  run = fs::path(testing::TempDir()) / ("platform_run_" + std::to_string(getpid()));
  fs::remove_all(run);
  fs::create_directories(run / "Resources");
  for (const char* folder : {"maps", "patch", "calibration"}) {
    fs::create_directory_symlink(fs::path(QZR_RESOURCES_DIR) / folder, run / "Resources" / folder);
  }
  ASSERT_EQ(chdir(run.c_str()), 0);
}

fs::path PlatformBoard::OwnCalibrationFolder() {
  const fs::path folder = run / "Resources" / "calibration";
  // Removes just the link, so the shared calibration files stay untouched. Call this once, after
  // Start: a second call would meet a filled folder, and fs::remove throws on that.
  fs::remove(folder);
  fs::create_directories(folder / "calibrationPixMap");
  return folder;
}

BringUpResult PlatformBoard::Initialize() {
  BringUpResult result;
  testing::internal::CaptureStdout();
  // A runtime_error is kept as text, so the captured output is still collected below.
  try {
    result.status = BrenixCapturePlatform::instance()->initialize(1, 18, 0);
  } catch (const std::runtime_error& e) {
    result.thrown = e.what();
  }
  result.out = testing::internal::GetCapturedStdout();
  if (result.status != 0) result.errors = Errors(result.status);
  return result;
}

void PlatformBoard::TearDown() {
  BrenixCapturePlatform::destroyInstance();
  TxBoardTest::TearDown();
  // Leaves the run folder before it is deleted; run is empty if Start did not get that far.
  EXPECT_EQ(chdir("/"), 0);
  if (!run.empty()) fs::remove_all(run);
}

std::vector<std::string> PlatformBoard::Steps(uint64_t after) {
  std::vector<std::string> steps;
  std::istringstream lines(Control("LOG " + std::to_string(after)));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag, word, hex;
    uint64_t seq = 0;
    uint32_t destination = 0;
    if (!(fields >> tag >> seq) || tag != "req") continue;
    while (fields >> word && word != "dst") {
    }
    fields >> destination >> word >> word >> hex;
    const std::vector<uint8_t> message = Unhex(hex);
    std::vector<std::string> found;
    if (destination == kVregBus0) VregSteps(message, &found);
    if (destination == kI2c0) I2cSteps(message, &found);
    for (const std::string& step : found) {
      // Compares with the last step across requests too: a, a, b, a becomes a, b, a.
      if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
  }
  return steps;
}

uint64_t PlatformBoard::LastRequest() {
  std::istringstream lines(Control("STATE"));
  std::string word;
  uint64_t count = 0;
  while (lines >> word) {
    if (word == "requests") lines >> count;
  }
  return count;
}

int PlatformBoard::Pin(int pin) {
  char command[64];
  std::snprintf(command, sizeof command, "PEEK 1 0 8 %" PRIu64 " 1", kGpioLevel + pin);
  const std::string answer = Control(command);
  if (answer.rfind("data ", 0) != 0) {
    ADD_FAILURE() << command << ": " << answer;
    return -1;
  }
  // The two hex digits after "data " are the level byte; anything but 00 counts as high.
  return answer.substr(5, 2) != "00" ? 1 : 0;
}

}  // namespace sensor_test
