#include "board_rig.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim_frame_ring.h"
#include "standin_kit.h"

namespace board_rig {

namespace {

std::string Failed(const char* what, int64_t status) {
  return std::string(what) + " (" + std::to_string(status) + "): " + CHexLinkv2::takeErrorTexts(status)[0];
}

}  // namespace

std::string BoardRig::Up(const std::string& sensorMembers) {
  shared = getenv("QZR_SHARED_DIR") != nullptr ? getenv("QZR_SHARED_DIR") : "/var/tmp/qzr/";
  if (shared.back() != '/') shared += '/';
  std::filesystem::create_directories(shared);
  const std::string mapPath = std::string(QZR_RESOURCES_DIR) + "/maps/X7R4_UI_1.4_no_trq32.xml";
  const std::string settings = shared + "sensor_board_settings.json";
  std::ofstream(settings) << R"({"boards": [{"id": 1, "model": "lab", "devices": [{"kind": "sensor", "map": ")"
                          << mapPath << '"' << (sensorMembers.empty() ? "" : ", ") << sensorMembers << "}]}]}";
  setenv("QZR_SIM_SETTINGS", settings.c_str(), 1);

  // The USB stand-in in place of libusb, with the board's capture function.
  if (dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL) == nullptr) return dlerror();
  if (qzrsim_usb_bind(&usb) != 0) return "the libusb stand-in is not loaded (LD_LIBRARY_PATH)";
  usb.reset();
  qzrsim_usb_dev_cfg_t device;
  usb.dev_cfg_default(&device);
  if (usb.add_device(&device) != 0) return "the USB function was refused";

  if (int64_t status = openHexLink(QZR_DIST_DIR, 0, nullptr, nullptr, nullptr, nullptr); status != 0)
    return Failed("binding", status);
  // The driver opens its firmware patch relative to the run-time folder.
  if (chdir(QZR_DIST_DIR) != 0) return "no run-time folder " QZR_DIST_DIR;

  platform = std::make_unique<CPlatformQzr>();
  if (platform->status() != 0) return Failed("platform", platform->status());
  if (int64_t status = platform->init(0, 0, nullptr); status != 0) return Failed("platform init", status);
  int64_t status = 0;
  gpio = platform->openDevice(&status, "PLATFORM", 8, 0, 400, 1, 8, 0, nullptr);
  if (gpio == nullptr) return Failed("GPIO device", status);
  if ((status = gpio->loadMap("./Resources/maps/qzr_gpio.xml")) != 0) return Failed("GPIO map", status);
  // Pins made outputs, Tx and sensor off, supplies on, sensor on.
  const std::pair<const char*, uint64_t> pins[] = {
      {"QZR_GPIO.cfg.cfg_a", 1},       {"QZR_GPIO.cfg.cfg_b", 1},       {"QZR_GPIO.cfg.cfg_c", 1},
      {"QZR_GPIO.cfg.cfg_d", 1},       {"QZR_GPIO.cfg.cfg_e", 1},       {"QZR_GPIO.cfg.cfg_f", 1},
      {"QZR_GPIO.io_single.bit_0", 0}, {"QZR_GPIO.io_single.bit_b", 0}, {"QZR_GPIO.io_single.bit_d", 1},
      {"QZR_GPIO.io_single.bit_e", 1}, {"QZR_GPIO.io_single.bit_f", 1}, {"QZR_GPIO.io_single.bit_c", 1},
      {"QZR_GPIO.io_single.bit_b", 1}};
  for (const auto& [name, value] : pins)
    if ((status = gpio->mapWrite(name, value)) != 0) return Failed(name, status);
  sensorDevice = platform->openDevice(&status, "CCI", 48, 0, 400, 1, 8, 0, nullptr);
  if (sensorDevice == nullptr) return Failed("sensor device", status);
  if ((status = sensorDevice->loadMap("./Resources/maps/X7R4_UI_1.4_no_trq32.xml")) != 0)
    return Failed("sensor map", status);
  capture = platform->openCapture(&status, 1626912, 0, 18, 1, 0, 0);
  if (capture == nullptr) return Failed("capture stream", status);
  uint8_t lanes[4] = {1, 2, 3, 4};
  if ((status = platform->csi2Init(sensorDevice, capture, 4, lanes, 0, 0, 0, 0, 8, 38)) != 0)
    return Failed("CSI-2", status);
  sensor = std::make_unique<QuillfinSensor>(sensorDevice);
  CHexLinkv2::takeErrorTexts(0);
  return "";
}

std::string BoardRig::Control(const std::string& line) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = shared + "qzr_hsrv.ctl";
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = line + "\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      if (answer.back() != '\n') continue;
      const size_t last = answer.rfind('\n', answer.size() - 2);
      const std::string tail = answer.substr(last == std::string::npos ? 0 : last + 1);
      if (tail.rfind("OK", 0) == 0 || tail.rfind("ERR", 0) == 0) break;
    }
  }
  close(fd);
  return answer;
}

bool BoardRig::SendBoardFrames() {
  using BoardSource = qzrsim_frame_source_t* (*)(const char*);
  auto boardSource = reinterpret_cast<BoardSource>(dlsym(RTLD_DEFAULT, "qzrsim_board_source"));
  const std::string ring = qzrsim::FrameRing::path_for(shared, 1, 0);
  return boardSource != nullptr && usb.set_source(0, 0, boardSource(ring.c_str())) == 0;
}

void BoardRig::Down() {
  sensor.reset();
  platform.reset();
  standin::StopBoardServer(shared);
}

RigPlatform::~RigPlatform() {
  rig_->sensor.reset();
  rig_->platform.reset();
}

int64_t RigPlatform::initialize(uint32_t, uint64_t, int64_t) {
  failure_ = rig_->Up(members_);
  if (!failure_.empty()) return -1;
  if (!rig_->SendBoardFrames()) {
    failure_ = "the USB stand-in takes no board source";
    return -1;
  }
  if (const int64_t status = rig_->sensor->boot(); status != 0) return status;
  return rig_->sensor->setGpio1MapNoTx();
}

bool RigPlatform::txIdentity(TofFramework::TxBoardIdentity* identity) {
  if (tx) *identity = *tx;
  return tx.has_value();
}

std::string RigPlatform::calibrationId() { return rig_->sensor->identity().uid; }

std::string CaptureThreadStat() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    if (name == "tof-capture") return (task.path() / "stat").string();
  }
  return "";
}

}  // namespace board_rig
