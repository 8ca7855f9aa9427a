/*
 * Brings up a simulated board for the calling process and reads its state back. Both start
 * functions first go through Settle, which writes the settings file, names it in QZR_SIM_SETTINGS,
 * loads and resets the USB library, adds one device and starts the server. They then differ in who
 * binds hexlink-x64 and in whether the board's frames feed the USB function. Failures travel as
 * text, an empty string meaning success, and the first failing step returns without undoing the
 * earlier ones. The environment variable and the working directory belong to the whole process, so
 * a start affects all of its threads.
 */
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

#include "hexlink_binding.h"
#include "sim_frame_ring.h"
#include "standin_kit.h"

namespace board_rig {

namespace {

// The board's settings, the USB stand-in in place of libusb with the
// board's capture function, and the board server listening.
std::string Settle(const std::string& devices, std::string* shared, qzrsim_usb_api_t* usb) {
  *shared = getenv("QZR_SHARED_DIR") != nullptr ? getenv("QZR_SHARED_DIR") : "/var/tmp/qzr/";
  // Later paths are made by plain appending, so "/tmp/x" becomes "/tmp/x/" before the settings
  // name is added.
  if (shared->back() != '/') *shared += '/';
  std::filesystem::create_directories(*shared);
  const std::string settings = *shared + "sensor_board_settings.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(settings) << R"({"request_log": 100000, "boards": [{"id": 1, "model": "lab", "devices": [)" << devices
                          << "]}]}";
  setenv("QZR_SIM_SETTINGS", settings.c_str(), 1);
  if (dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL) == nullptr) return dlerror();
  if (qzrsim_usb_bind(usb) != 0) return "the libusb stand-in is not loaded (LD_LIBRARY_PATH)";
  usb->reset();
  qzrsim_usb_dev_cfg_t device;
  usb->dev_cfg_default(&device);
  if (usb->add_device(&device) != 0) return "the USB function was refused";
  return standin::StartBoardServer(*shared);
}

}  // namespace

std::string StartBoard(const std::string& devices, std::string* shared, qzrsim_usb_api_t* usb) {
  const std::string settled = Settle(devices, shared, usb);
  if (!settled.empty()) return settled;
  if (openHexLink(QZR_DIST_DIR, 0, nullptr, nullptr, nullptr, nullptr) != 0)
    return CHexLinkv2::getErrorText(kHexLinkBindingError, nullptr);
  // The drivers open their files relative to the run-time folder.
  if (chdir(QZR_DIST_DIR) != 0) return "no run-time folder " QZR_DIST_DIR;
  return "";
}

std::string StartCameraBoard(const std::string& devices, std::string* shared, qzrsim_usb_api_t* usb) {
  const std::string settled = Settle(devices, shared, usb);
  if (!settled.empty()) return settled;
  if (!SendBoardFrames(*shared, *usb)) return "the board's frames cannot reach the USB function";
  // The camera device loads hexlink-x64, the maps, patch and calibration from here.
  if (chdir(QZR_DIST_DIR) != 0) return "no run-time folder " QZR_DIST_DIR;
  return "";
}

bool SendBoardFrames(const std::string& shared, const qzrsim_usb_api_t& usb) {
  using BoardSource = qzrsim_frame_source_t* (*)(const char*);
  // The global scope is searched by name; a null result stops the condition below before the
  // pointer is called.
  auto boardSource = reinterpret_cast<BoardSource>(dlsym(RTLD_DEFAULT, "qzrsim_board_source"));
  const std::string ring = qzrsim::FrameRing::path_for(shared, 1, 0);
  return boardSource != nullptr && usb.set_source(0, 0, boardSource(ring.c_str())) == 0;
}

void StopServer(const std::string& shared) { standin::StopBoardServer(shared); }

std::string Control(const std::string& shared, const std::string& line) {
  return standin::BoardServerControl(shared, line);
}

uint64_t Field(const std::string& answer, const char* key) {
  // The space on both sides keeps "counter" from matching inside "frame_counter". For " counter
  // 12" the number starts at + 7 + 2.
  const size_t at = answer.find(std::string(" ") + key + " ");
  return at == std::string::npos ? 0 : std::stoull(answer.substr(at + std::strlen(key) + 2));
}

int CaptureThreadId() {
  // Each folder here is named after a thread id, and its comm file holds that thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    if (name == "tof-capture") return std::stoi(task.path().filename().string());
  }
  return 0;
}

}  // namespace board_rig
