// The simulated lab board end to end, as the program reaches it: the real
// hexlink-x64 and board libraries in a run-time folder, the board server
// of the service folder started with these settings, the USB stand-in (in
// place of libusb, QZRSIM_USB_BOARD naming the board) delivering the board's
// frames; the bring-up, boot and profile set-up written by register name the
// way the camera's drivers write them. For tests and benchmarks.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "standin_kit.h"

namespace labrun {

using Handle = void*;

constexpr uint64_t kOneBuffer = 1626912;  // the camera device's one-buffer size
constexpr uint32_t kSubFrameBytes = 900 * 1614;

// A profile of the sensor driver: frequencies (MHz) and frames per second.
struct Profile {
  int frequencies;
  double mhz[3];
  double fps;
};
inline Profile ProfileOf(int p) {
  static const Profile table[8] = {
      {1, {200.0, 0, 0}, 30.0},           {2, {200.0, 166.666667, 0}, 15.0},
      {3, {200.0, 177.777778, 133.333333}, 10.0}, {2, {200.0, 166.666667, 0}, 30.0},
      {3, {200.0, 177.777778, 133.333333}, 23.0}, {3, {200.0, 185.714286, 157.142857}, 10.0},
      {3, {200.0, 177.777778, 133.333333}, 15.0}, {3, {200.0, 177.777778, 133.333333}, 20.0}};
  return table[p - 1];
}

class Session {
 public:
  // Writes the settings beside the shared folder (QZR_SHARED_DIR), starts
  // the board server with them, prepares the run-time folder and loads
  // hexlink-x64. "" or the error.
  std::string Open(const std::string& settings_json) {
    const char* s = getenv("QZR_SHARED_DIR");
    shared_ = s && *s ? s : "/var/tmp/qzr/";
    if (shared_.back() != '/') shared_ += '/';
    std::filesystem::create_directories(shared_);
    const std::string settings = shared_ + "lab_session_settings.json";
    std::ofstream(settings) << settings_json;
    setenv("QZR_SIM_SETTINGS", settings.c_str(), 1);
    if (const std::string started = standin::StartBoardServer(shared_); !started.empty()) return started;
    const std::string libs = folder_.PlatformFolder("QZRL");
    std::filesystem::create_directories(libs);
    for (const char* name : {"QZRL_COMMS.so", "QZRL_capture_API_x64.so", "QZR_IP-w64.so"})
      std::filesystem::copy_file(std::string(QZR_BOARD_LIB_DIR) + "/" + name, libs + name,
                                 std::filesystem::copy_options::overwrite_existing);
    so_ = dlopen(HEXLINK_SO, RTLD_NOW | RTLD_LOCAL);
    if (!so_) return dlerror();
    if (int64_t st = Get<int64_t (*)(uint64_t, const char*)>("HEXLINKV2_Load")(0, folder_.LoadPath().c_str()))
      return "HEXLINKV2_Load " + std::to_string(st);
    return "";
  }

  ~Session() {
    if (so_) Get<int64_t (*)(uint64_t)>("HEXLINKV2_Unload")(0);
    standin::StopBoardServer(shared_);
  }

  template <typename Fn>
  Fn Get(const char* name) {
    void* f = dlsym(so_, name);
    if (!f) {
      fprintf(stderr, "hexlink-x64 has no %s\n", name);
      abort();
    }
    return reinterpret_cast<Fn>(f);
  }

  // Every text of the error stack, newest first.
  std::string Errors() {
    std::string all;
    char text[512];
    uint32_t left = 0;
    auto pop = Get<int64_t (*)(char*, uint64_t, uint32_t*)>("HEXLINKV2_GetLastErrorString");
    while (pop(text, sizeof text, &left) == 1) all += std::string(text) + " | ";
    return all;
  }

  // The board, its GPIO and information devices, the supplies and enables,
  // the sensor's device and map, the capture stream and the CSI-2 set-up
  // (which resets the sensor): the capture platform's bring-up up to the boot.
  std::string BringUp() {
    auto init = Get<int64_t (*)(const char*, const char*, const char*, const char*, int16_t, Handle*)>(
        "HEXLINKV2_Init");
    if (init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &platform))
      return "HEXLINKV2_Init: " + Errors();
    uint32_t ids[8], count = 0;
    if (Get<int64_t (*)(Handle, uint32_t*, uint32_t, uint32_t*)>("HEXLINKV2_EnumComms")(platform, ids, 8, &count))
      return "HEXLINKV2_EnumComms: " + Errors();
    if (!(gpio = OpenDevice("PLATFORM", 8)) || MapLoad("qzr_gpio.xml", &gpio_map)) return "GPIO: " + Errors();
    for (const char* c : {"a", "b", "c", "d", "e", "f"})
      if (Gpio(std::string("cfg.cfg_") + c, 1)) return std::string("cfg_") + c + ": " + Errors();
    if (Gpio("io_single.bit_0", 0) || Gpio("io_single.bit_b", 0)) return "enables: " + Errors();
    if (!(info = OpenDevice("PLATFORM", 10))) return "information: " + Errors();
    uint32_t n = 0;
    if (Get<int64_t (*)(Handle, uint64_t, uint32_t*)>("HEXLINKV2_Read32")(info, 1100, &n) || n > 4096)
      return "information length: " + Errors();
    std::vector<uint8_t> text(n + 1, 0);
    if (Get<int64_t (*)(Handle, uint64_t, uint8_t*, int64_t, uint32_t)>("HEXLINKV2_ReadBurst")(info, 1104, text.data(),
                                                                                              n, 1024))
      return "information text: " + Errors();
    board_text = reinterpret_cast<const char*>(text.data());
    for (const char* b : {"io_single.bit_d", "io_single.bit_e", "io_single.bit_f", "io_single.bit_c",
                          "io_single.bit_b"})
      if (Gpio(b, 1)) return std::string(b) + ": " + Errors();
    if (!(sensor = OpenDevice("CCI", 48)) || MapLoad("X7R4_UI_1.4_no_trq32.xml", &sensor_map))
      return "sensor: " + Errors();
    if (Get<int64_t (*)(Handle, int64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint64_t, uint64_t, Handle*)>(
            "HEXLINKV2_CaptureLegacyGetInterface")(platform, -1, 0, kOneBuffer, 18, 1, 0, 0, &stream))
      return "capture: " + Errors();
    uint8_t lanes[4] = {1, 2, 3, 4};
    if (Get<int64_t (*)(Handle, Handle, Handle, uint32_t, uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t)>("HEXLINKV2_CSI2Init")(platform, sensor, stream, 0, 4, lanes, 0, 0, 0, 8, 38))
      return "CSI-2: " + Errors();
    return "";
  }

  // Sensor registers by their names below the map's root.
  int64_t Write(const std::string& name, uint64_t value) {
    return Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t)>("HEXLINKV2_MapWrite")(
        sensor_map, sensor, ("quillfin_userinterface." + name).c_str(), value);
  }
  uint64_t Read(const std::string& name, int64_t* status = nullptr) {
    uint64_t v = ~0ull;
    int64_t st = Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t*)>("HEXLINKV2_MapRead")(
        sensor_map, sensor, ("quillfin_userinterface." + name).c_str(), &v);
    if (status) *status = st;
    return v;
  }
  int64_t Wait(const std::string& name, uint64_t value, uint64_t timeout_ms = 5000) {
    return Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t, uint64_t, uint32_t)>("HEXLINKV2_MapWaitForReg")(
        sensor_map, sensor, ("quillfin_userinterface." + name).c_str(), value, timeout_ms, 10);
  }
  int64_t Command(const std::string& name, uint64_t timeout_ms = 5000) {
    int64_t st = Write(name, 1);
    return st ? st : Wait(name, 0, timeout_ms);
  }

  // The sensor driver's boot with the shipped patch. "" or where it stopped.
  std::string Boot(const std::string& patch = QZR_RESOURCES_DIR "/patch/fw_patch/ROM_1.0.0/X7R4_FWP_1.12.bin") {
    if (Wait("STATUS_SENSOR.DEVICE_MODEL_ID", 0x58375234)) return "model id: " + Errors();
    if (Wait("STATUS_SENSOR.SYSTEM_FSM", 1)) return "state 1: " + Errors();
    if (Command("CMD.BOOT.START_BOOT")) return "START_BOOT: " + Errors();
    if (Wait("STATUS_SENSOR.DEVICE_MODEL_ID", 0x58375234)) return "model id again: " + Errors();
    if (Write("CLOCK_SETTINGS.EXT_CLOCK", 12000000)) return "EXT_CLOCK: " + Errors();
    if (Get<int64_t (*)(Handle, const char*, uint64_t, uint32_t)>("HEXLINKV2_WriteBinary")(sensor, patch.c_str(),
                                                                                           4096, 1024))
      return "patch upload: " + Errors();
    if (Command("CMD.BOOT.FWP_UPLOADED")) return "FWP_UPLOADED: " + Errors();
    if (Read("STATUS_SENSOR.FWPATCH_REVISION.MAJOR") != 1 || Read("STATUS_SENSOR.FWPATCH_REVISION.MINOR") != 12)
      return "Error loading firmware patch 1.12";
    if (Read("STATUS_SENSOR.SYSTEM_FSM") != 4) return "state 4";
    if (Command("CMD.BOOT.END_BOOT") || Wait("STATUS_SENSOR.BOOT_FSM", 188) || Wait("STATUS_SENSOR.SYSTEM_FSM", 7))
      return "END_BOOT: " + Errors();
    return Status();
  }

  // The driver's status check.
  std::string Status() {
    uint64_t error = Read("STATUS_SENSOR.ERROR_CODE"), warning = Read("STATUS_SENSOR.WARNING_CODE");
    if (!error && !warning) return "";
    char text[96];
    snprintf(text, sizeof text, "WarningCode: 0x%04llx, ErrorCode: 0x%04llx", (unsigned long long)warning,
             (unsigned long long)error);
    return text;
  }

  // The driver's profile set-up: video mode, frequencies, frame rates,
  // exposures and phase pattern, written by name.
  std::string SetProfile(int p, double exposure_ms = 0.35) {
    const Profile pr = ProfileOf(p);
    if (Write("STREAM_STATICS.OIF_CTRL.DATALANE_NB", 4) || Write("CLOCK_SETTINGS.MIPI_CLK_TARGET", 1250000000) ||
        Write("DBG.BYPASS_CTRL.MOTION_BLUR_OPTIM", 0) || Write("STREAM_STATICS.FRAME_COMPOSITION", 16))
      return "statics: " + Errors();
    const int n = pr.frequencies;
    for (int c = 0; c < n; ++c) {
      const std::string x = Ctx(c);
      if (Write(x + "CONTEXT_REPEAT_COUNT", 1) || Write(x + "NEXT_CONTEXT", (c + 1) % n) ||
          Write(x + "ITOF_CLK_TARGET", uint64_t(pr.mhz[c] * 1000000)))
        return "frequencies: " + Errors();
    }
    const double pixel_us = 1000000.0 / double(Read("CLOCK_SETTINGS.PIXEL_CLK_TARGET"));
    const double line_ms = double(Read("STREAM_STATICS.LINE_LENGTH")) * pixel_us / 1000.0;
    const uint16_t d = uint16_t(142020 / pr.fps);
    const int r = int(d) - (n - 1) * 2052;
    if (r < 1) return "impossible to set the desired FPS";
    const double rates[3] = {n == 1 ? pr.fps : 69.223, n == 2 ? double(142020 / r) : 69.223, double(142020 / r)};
    for (int c = 0; c < n; ++c)
      if (Write(Ctx(c) + "FRAME_LENGTH", uint16_t((1.0 / rates[c]) * 1000.0 / line_ms))) return "rate: " + Errors();
    for (int c = 0; c < 3; ++c) {
      for (const char* kind : {"EXPOSURE_TIME_LONG.", "EXPOSURE_TIME_SHORT."}) {
        const double x = std::string(kind) == "EXPOSURE_TIME_LONG." ? exposure_ms : 0.1;
        const uint32_t coarse = uint32_t(x / line_ms);
        const uint16_t fine = uint16_t((x - coarse * line_ms) / (pixel_us * 0.001));
        if (Write(Ctx(c) + kind + "FINE", fine) || Write(Ctx(c) + kind + "COARSE", coarse))
          return "exposure: " + Errors();
      }
      if (Write(Ctx(c) + "GLOBAL_PHASE_OFFSET", 1) || Write(Ctx(c) + "LVDS_DUTY_CYCLE.RISE", 0) ||
          Write(Ctx(c) + "LVDS_DUTY_CYCLE.FALL", 12) || Write(Ctx(c) + "LVDS_PHASE_OFFSET", 0))
        return "phases: " + Errors();
    }
    const int starts[3] = {0, 8, 4};
    for (int i = 0; i < 3; ++i)
      if (Write("STREAM_STATICS.PHASE_START_" + std::to_string(i), starts[i])) return "phase starts: " + Errors();
    for (int i = 0; i < 6; ++i)
      if (Write("STREAM_STATICS.COL_PHASE_OFFSET_" + std::to_string(i), 2 * i)) return "column offsets: " + Errors();
    return Status();
  }

  std::string StartStreaming(uint64_t timeout_ms = 5000) {
    if (Read("STATUS_SENSOR.SYSTEM_FSM") != 7) return "not in standby";
    if (Command("CMD.STREAMING.START_STREAM") || Wait("STATUS_SENSOR.SYSTEM_FSM", 8, timeout_ms))
      return "START_STREAM: " + Errors();
    return Status();
  }
  std::string StopStreaming() {
    if (Command("CMD.STREAMING.STOP_STREAM") || Wait("STATUS_SENSOR.SYSTEM_FSM", 7)) return "STOP_STREAM: " + Errors();
    return Status();
  }

  // USB capture as the camera device runs it: flush and bulk start, then
  // frames into the caller's memory, payload behind the header.
  int64_t CaptureStart() { return Get<int64_t (*)(Handle)>("HEXLINKV2_CaptureStart")(stream); }
  int64_t CaptureStop() { return Get<int64_t (*)(Handle)>("HEXLINKV2_CaptureStop")(stream); }
  // The payload of the next frame (its last 8 bytes are the receiver's
  // trailer), or null with the status.
  const uint8_t* Grab(uint32_t* bytes, int64_t* status) {
    if (buffer_.empty()) buffer_.resize(0x198000);
    uint32_t offset = 0, word = 0;
    *status = 0;
    return Get<uint8_t* (*)(Handle, uint8_t*, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t, int64_t*)>(
        "HEXLINKV2_CaptureGetFrameUser")(stream, buffer_.data(), uint32_t(buffer_.size()), bytes, &offset, &word,
                                         81, status);
  }
  // Hardware errors the board recorded for the frame last grabbed.
  uint32_t FrameErrors() {
    uint32_t count = 0;
    Get<int64_t (*)(Handle, uint8_t*, uint32_t, uint32_t*)>("HEXLINKV2_GetFrameHardwareErrors")(
        platform, buffer_.data(), uint32_t(buffer_.size()), &count);
    return count;
  }

  // A line to the board server's control socket and its answer.
  std::string Control(const std::string& line);

  // A comms device of the board as the bring-up opens it; null on failure.
  Handle OpenDevice(const char* protocol, uint64_t address) {
    Handle h = nullptr;
    auto open = Get<int64_t (*)(Handle, int64_t, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint32_t, char**, Handle*)>("HEXLINKV2_CommsLegacyGetInterface");
    return open(platform, -1, protocol, 1, 400, address, 0, 8, 0, nullptr, &h) ? nullptr : h;
  }
  // A shipped register map by its file name.
  int64_t MapLoad(const char* file, uint64_t* map) {
    return Get<int64_t (*)(const char*, uint64_t*)>("HEXLINKV2_MapLoad")(
        (std::string(QZR_RESOURCES_DIR) + "/maps/" + file).c_str(), map);
  }
  // A GPIO register below the map's root.
  int64_t Gpio(const std::string& name, uint64_t value) {
    return Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t)>("HEXLINKV2_MapWrite")(
        gpio_map, gpio, ("QZR_GPIO." + name).c_str(), value);
  }

  Handle platform = nullptr, gpio = nullptr, info = nullptr, sensor = nullptr, stream = nullptr;
  uint64_t gpio_map = 0, sensor_map = 0;
  std::string board_text;
  const std::string& shared() const { return shared_; }

 private:
  static std::string Ctx(int c) { return "STREAM_CTX_" + std::to_string(c) + "."; }

  standin::RuntimeFolder folder_;
  std::string shared_;
  void* so_ = nullptr;
  std::vector<uint8_t> buffer_;
};

inline std::string Session::Control(const std::string& line) { return standin::BoardServerControl(shared_, line); }

}  // namespace labrun
