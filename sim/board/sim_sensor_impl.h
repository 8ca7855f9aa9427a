// Inside of the simulated image sensor (sim_sensor.h): its register file,
// command and power state, and the stream that its frame thread sends.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "sim_grabber.h"
#include "sim_sensor.h"
#include "sim_sysdev.h"

namespace qzrsim {

using SensorClock = std::chrono::steady_clock;

// Error codes the sensor reports in ERROR_CODE.
enum SensorError : uint16_t {
  kErrState = 0x0021,          // a command its state does not allow
  kErrStartRefused = 0x0030,   // START_STREAM refused on purpose (fault)
  kErrComposition = 0x0031,    // FRAME_COMPOSITION not 1, 2, 16 or 17
  kErrWindow = 0x0032,         // read-out window outside the array
  kErrContexts = 0x0033,       // NEXT_CONTEXT ring not back at context 0 within 3
  kErrModulation = 0x0034,     // ITOF_CLK_TARGET outside 15 to 250 MHz
  kErrFrameLength = 0x0035,    // FRAME_LENGTH too short for exposure and read-out
  kErrNotBooted = 0x0036,      // no pixel clock
  kErrPatchCorrupt = 0x0101,   // bad magic, format or checksum
  kErrPatchSize = 0x0102,      // the patch claims more than patch RAM
  kErrPatchRom = 0x0103,       // made for another ROM
  kErrClock = 0x0110,          // EXT_CLOCK outside 6 to 27 MHz at END_BOOT
  kErrSpiRange = 0x0120,       // SPI bridge transfer beyond register 63
};

enum SensorState : uint8_t { kFsmOff = 0, kFsmRom = 1, kFsmBoot = 4, kFsmStandby = 7, kFsmStreaming = 8, kFsmHalt = 255 };

constexpr uint32_t kPatchRam = 0x1000, kIndexSpace = 0x10000;
constexpr int kLaserRegs = 64;
constexpr uint8_t kBootDone = 188, kBootRom = 16;
constexpr uint16_t kRomRevision = 0x0100;
constexpr int kArrayWidth = 600, kArrayHeight = 804;
constexpr uint32_t kReadoutLines = 256;  // least lines a sub-frame needs beside its exposure

// A register or bit field of the sensor's map.
struct Reg {
  uint32_t addr = 0, bytes = 0, lsb = 0, width = 0;
};

struct SensorDevice::Impl {
  enum Cmd { kStartBoot, kFwpUploaded, kEndBoot, kStartStream, kStopStream, kGpioConfig, kSpiRead, kSpiWrite,
             kNvmUnpack, kCommands };
  struct Pending {
    Cmd cmd;
    SensorClock::time_point due;
  };
  // Per context, as latched at the start of each of its periods.
  struct Context {
    uint16_t frame_length = 0;
    uint8_t repeat = 1, next = 0;
    uint16_t coarse = 0, fine = 0;
    uint32_t itof = 0;
    uint8_t gpo = 0;
  };
  // One sub-frame for the frame thread to render and send.
  struct Job {
    uint64_t epoch = 0;
    qzr::framegen::SubFrameTag tag;
    qzr::framegen::SensorSettings settings;
    qzr::framegen::Corruption corruption;
    std::shared_ptr<const qzr::framegen::Scene> scene;
    std::shared_ptr<const qzr::framegen::Calibration> calibration;
    bool noise = false, paced = true;
    uint64_t seed = 1;
    uint64_t scene_version = 0, calibration_version = 0, noise_version = 0;
  };
  // Versions of what the frame thread's generator last took.
  struct Seen {
    uint64_t scene = 0, calibration = 0, noise = 0;
  };

  Impl(Board &b, const SensorOptions &o) : board(b), mu(b.mutex()), opt(o) {}

  Board &board;
  std::recursive_mutex &mu;  // the board's: guards everything below but the counters
  SensorOptions opt;
  RegisterMap map;
  std::shared_ptr<GpioDevice> gpio;
  std::shared_ptr<GrabberDevice> grabber;
  AccessLog *log = nullptr;

  std::vector<uint8_t> regs, reset_image, writable;
  uint64_t model_value = 0;
  uint32_t index = 0;  // the bus's register index
  struct Names {
    Reg model_id, revision, rom, fw_rev, fsm, boot_fsm, error, warning, temperature;
    Reg ext_clock, pixel_clock, counter, sub_index, freq_index;
    Reg composition, line_length, orientation, win_x, win_w, win_y, win_h, darkcal_mode, pedestal;
    Reg col_phase[6], phase_start[3];
    Reg active_ctx, cur_exposure, cur_itof, cur_gpo, footer_temperature;
    Reg spi_start, spi_count, ld[kLaserRegs], ld_status[kLaserRegs], nvm[4], laser_safety[3];
    Reg frame_length[3], repeat[3], next[3], exposure[3], itof[3], gpo[3];
    Reg cmd[kCommands];
  } r;

  // Power and commands.
  bool powered = false, ready = false;
  SensorClock::time_point ready_at;
  std::deque<Pending> pending;
  bool busy[kCommands] = {};
  std::vector<SensorFault> faults;
  uint64_t nvm_unpacks = 0;
  uint32_t laser_safety[3] = {};  // the words NVM_UNPACK last applied

  // What renders the frames.
  SensorRendering rendering;
  uint64_t rendering_version = 1;
  std::shared_ptr<SpiBridgePeer> spi_peer;
  std::function<double()> light;

  // The stream.
  Context ctx[3];
  int ring[3] = {0, 0, 0}, ring_len = 1;
  int cur = 0, sub = 1, freq_pos = 0, repeat_left = 1;
  uint16_t counter = 0;
  uint64_t stream_index = 0;
  SensorClock::time_point next_due;
  std::unique_ptr<Job> last_job;
  std::shared_ptr<const qzr::framegen::Scene> scene;  // as last rendered
  double scene_light = -1;
  double scene_pedestal = 0;
  uint64_t scene_rendering = 0;
  uint64_t scene_version = 0, calibration_version = 0;
  uint64_t calibration_key[8] = {};
  std::shared_ptr<const qzr::framegen::Calibration> calibration;

  std::atomic<uint64_t> epoch{0};  // changes whenever the stream stops or the power goes
  std::atomic<uint64_t> sent{0}, lost{0}, unrouted{0}, skipped{0};

  std::condition_variable_any cv;
  bool quit = false;
  std::thread thread;

  // sim_sensor.cpp
  std::string init();
  uint64_t get(const Reg &r) const;
  void set(const Reg &r, uint64_t v);
  void power_changed();
  void power_up(SensorClock::time_point now);
  void advance(SensorClock::time_point now);
  SensorClock::time_point next_event() const;
  uint32_t host_write(uint32_t at, const uint8_t *data, uint32_t n);
  uint32_t host_read(uint32_t at, uint8_t *out, uint32_t n);
  void start_command(Cmd c, SensorClock::time_point now);
  void run_command(Cmd c, SensorClock::time_point now);
  void set_fsm(uint8_t state);
  void set_codes(uint16_t error, uint16_t warning);
  bool take_fault(SensorFault::Kind kind, const std::string &cmd, SensorFault *out);
  bool take_fault_if(const std::function<bool(const SensorFault &)> &match, SensorFault *out);
  uint16_t check_stream_setup();
  void start_stream(SensorClock::time_point now);

  // sim_sensor_frames.cpp
  void frame_loop();
  bool take_subframe(Job *job);
  void latch_context(int c);
  void refresh_scene();
  void refresh_calibration();
  // True when the sub-frame waited for a free buffer.
  bool deliver(qzr::framegen::FrameGenerator &gen, const Job &job, Seen &seen);
  double sub_frame_seconds(int c) const;
};

}  // namespace qzrsim
