/*
 * Simulates an image sensor on the I2C bus as a byte array of registers laid out by the map. A
 * write reaches host_write, where a set command bit queues its command; advance later runs what
 * has come due, updates the registers and clears the bit. Commands come due only through advance,
 * so transfers, state and read_reg call it first. GPIO changes switch the power, and each power-up
 * restores the image that init prepared. Armed faults are looked up at fixed points on this path
 * and bend the normal result.
 */
#include "sim_sensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim_fwpatch.h"
#include "sim_sensor_impl.h"

namespace qzrsim {

namespace {

// Indexed by Cmd, like the register names below and the table of required states in run_command;
// all three must keep the same order. These names are what a fault's cmd is compared with.
const char *const kCommandNames[SensorDevice::Impl::kCommands] = {
    "START_BOOT", "FWP_UPLOADED", "END_BOOT", "START_STREAM", "STOP_STREAM", "GPIO_CONFIG", "SPI_READ", "SPI_WRITE",
    "NVM_UNPACK"};
const char *const kCommandRegs[SensorDevice::Impl::kCommands] = {
    "CMD.BOOT.START_BOOT",       "CMD.BOOT.FWP_UPLOADED",       "CMD.BOOT.END_BOOT",
    "CMD.STREAMING.START_STREAM", "CMD.STREAMING.STOP_STREAM",  "CMD.STBY.GPIO_CONFIG",
    "CMD.STBY.SPI_READ",         "CMD.STBY.SPI_WRITE",          "CMD.DEBUG.NVM_UNPACK"};

// A shift by 64 would be undefined, so full-width fields get their own case; width 12 gives 0xFFF.
uint64_t field_mask(uint32_t width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

}  // namespace

// ---------------------------------------------------------------- registers

uint64_t SensorDevice::Impl::get(const Reg &g) const {
  // Registers are little-endian: bytes 0x34, 0x12 make 0x1234, and a field with lsb 4 and width 8
  // reads 0x23 from it.
  uint64_t v = 0;
  for (uint32_t i = 0; i < g.bytes; ++i) v |= uint64_t(regs[g.addr + i]) << (8 * i);
  return (v >> g.lsb) & field_mask(g.width);
}

// Rewrites only the field's own bits and drops value bits beyond its width. It ignores the
// writable table, which is how the simulator updates registers that the host can only read.
void SensorDevice::Impl::set(const Reg &g, uint64_t value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < g.bytes; ++i) v |= uint64_t(regs[g.addr + i]) << (8 * i);
  const uint64_t m = field_mask(g.width) << g.lsb;
  v = (v & ~m) | ((value << g.lsb) & m);
  for (uint32_t i = 0; i < g.bytes; ++i) regs[g.addr + i] = uint8_t(v >> (8 * i));
}

std::string SensorDevice::Impl::init() {
  std::string err = map.load(opt.map_path);
  if (!err.empty()) return err;
  // Keeps only the first error and lets the lookups run on; the check after the last of them ends
  // init before any unbound Reg is used.
  auto need = [&](const std::string &name, Reg *out) {
    const MapItem *it = map.find_below_root(name);
    if (!it) {
      if (err.empty()) err = "the sensor map " + opt.map_path + " has no " + name;
      return;
    }
    // Patch RAM is wholly writable by the host, so a register the simulator relies on must lie
    // below it or an upload could overwrite it.
    if (it->address + it->bytes > kPatchRam) {
      if (err.empty()) err = "the sensor map puts " + name + " into patch RAM";
      return;
    }
    *out = Reg{uint32_t(it->address), it->bytes, it->lsb, it->width};
  };
  struct {
    const char *name;
    Reg *reg;
  } const table[] = {
      {"STATUS_SENSOR.DEVICE_MODEL_ID", &r.model_id}, {"STATUS_SENSOR.DEVICE_REVISION", &r.revision},
      {"STATUS_SENSOR.ROM_REVISION", &r.rom},         {"STATUS_SENSOR.FWPATCH_REVISION", &r.fw_rev},
      {"STATUS_SENSOR.SYSTEM_FSM", &r.fsm},           {"STATUS_SENSOR.BOOT_FSM", &r.boot_fsm},
      {"STATUS_SENSOR.ERROR_CODE", &r.error},         {"STATUS_SENSOR.WARNING_CODE", &r.warning},
      {"STATUS_SENSOR.SENSOR_TEMPERATURE", &r.temperature},
      {"CLOCK_SETTINGS.EXT_CLOCK", &r.ext_clock},     {"CLOCK_SETTINGS.PIXEL_CLK_TARGET", &r.pixel_clock},
      {"FRAME_STATUS.FRAME_COUNTER", &r.counter},     {"FRAME_STATUS.SUBFRAME_INDEX", &r.sub_index},
      {"FRAME_STATUS.FREQUENCY_INDEX", &r.freq_index},
      {"STREAM_STATICS.FRAME_COMPOSITION", &r.composition}, {"STREAM_STATICS.LINE_LENGTH", &r.line_length},
      {"STREAM_STATICS.ORIENTATION", &r.orientation}, {"STREAM_STATICS.WINDOW_X", &r.win_x},
      {"STREAM_STATICS.WINDOW_WIDTH", &r.win_w},      {"STREAM_STATICS.WINDOW_Y", &r.win_y},
      {"STREAM_STATICS.WINDOW_HEIGHT", &r.win_h},     {"STREAM_STATICS.DARKCAL_CTRL.MODE", &r.darkcal_mode},
      {"STREAM_DYNAMICS.DARKCAL_PEDESTAL", &r.pedestal},
      {"STATUS_CTX.ACTIVE_CONTEXT", &r.active_ctx},   {"STATUS_CTX.EXPOSURE_TIME", &r.cur_exposure},
      {"STATUS_CTX.ITOF_CLK", &r.cur_itof},           {"STATUS_CTX.GLOBAL_PHASE_OFFSET", &r.cur_gpo},
      {"STATUS_FOOTER.FOOTER_TEMPERATURE", &r.footer_temperature},
      {"SENSOR_SETTINGS.SPI_START_ADDRESS", &r.spi_start}, {"SENSOR_SETTINGS.SPI_NB_OF_WORDS", &r.spi_count},
      {"NVM_MIRROR.EWS_TOP_CHIP_ID_1", &r.nvm[0]},    {"NVM_MIRROR.EWS_TOP_CHIP_ID_2", &r.nvm[1]},
      {"NVM_MIRROR.EWS_BOT_CHIP_ID_1", &r.nvm[2]},    {"NVM_MIRROR.EWS_BOT_CHIP_ID_2", &r.nvm[3]},
  };
  for (const auto &t : table) need(t.name, t.reg);
  for (int i = 0; i < 6; ++i) need("STREAM_STATICS.COL_PHASE_OFFSET_" + std::to_string(i), &r.col_phase[i]);
  for (int i = 0; i < 3; ++i) {
    need("STREAM_STATICS.PHASE_START_" + std::to_string(i), &r.phase_start[i]);
    need("NVM_MIRROR_CTM.LASER_SAFETY_" + std::to_string(i), &r.laser_safety[i]);
  }
  for (int i = 0; i < kLaserRegs; ++i) {
    need("LASER_DRIVER.LD_" + std::to_string(i), &r.ld[i]);
    need("STATUS_LASER_DRIVER.LD_" + std::to_string(i), &r.ld_status[i]);
  }
  for (int c = 0; c < 3; ++c) {
    const std::string p = "STREAM_CTX_" + std::to_string(c) + ".";
    need(p + "FRAME_LENGTH", &r.frame_length[c]);
    need(p + "CONTEXT_REPEAT_COUNT", &r.repeat[c]);
    need(p + "NEXT_CONTEXT", &r.next[c]);
    need(p + "EXPOSURE_TIME_LONG", &r.exposure[c]);
    need(p + "ITOF_CLK_TARGET", &r.itof[c]);
    need(p + "GLOBAL_PHASE_OFFSET", &r.gpo[c]);
  }
  for (int c = 0; c < kCommands; ++c) need(kCommandRegs[c], &r.cmd[c]);
  if (!err.empty()) return err;

  // The register file: reset values, and which bytes a host write may change.
  regs.assign(kIndexSpace, 0);
  writable.assign(kIndexSpace, 0);
  for (const MapItem &it : map.registers()) {
    if (it.address + it.bytes > kIndexSpace) return "the sensor map puts " + it.name + " beyond the 16-bit index";
    for (uint32_t i = 0; i < it.bytes; ++i) {
      regs[it.address + i] = uint8_t(it.reset >> (8 * i));
      if (!it.read_only) writable[it.address + i] = 1;
    }
  }
  // Runs after the map's loop, so patch RAM is writable even where the map declares a read-only
  // register.
  std::fill(writable.begin() + kPatchRam, writable.end(), 1);
  uint32_t nvm[4];
  encode_nvm(opt.nvm, nvm);
  for (int i = 0; i < 4; ++i) set(r.nvm[i], nvm[i]);
  set(r.rom, kRomRevision);
  // The order matters: the model id is saved and the image taken while the id still has its reset
  // value and the NVM words and ROM revision are already in place. Only then is the live copy set
  // to look switched off.
  model_value = get(r.model_id);
  reset_image = regs;
  set(r.model_id, 0);  // off until its supplies come
  set(r.fsm, kFsmOff);
  return "";
}

// ---------------------------------------------------------------- power

void SensorDevice::Impl::power_changed() {
  // The enable pin and each supply pin must be driven high, and the reset pin must not be driven
  // low.
  bool on = gpio->driven(opt.enable_pin, true) && !gpio->driven(opt.reset_pin, false);
  for (int pin : opt.supply_pins) on = on && gpio->driven(pin, true);
  // The listener also fires for pin changes that leave the power as it was; those must not restart
  // a running sensor.
  if (on == powered) return;
  powered = on;
  ++epoch;
  // Commands queued before the change must not finish after it. This is also what frees a command
  // bit that is stuck or was written to a halted sensor.
  pending.clear();
  std::fill(busy, busy + kCommands, false);
  if (on) power_up(SensorClock::now());
  cv.notify_all();
}

// A fresh start: reset values, then the model id and state 1 once the
// sensor is out of reset.
void SensorDevice::Impl::power_up(SensorClock::time_point now) {
  regs = reset_image;
  index = 0;
  ready = false;
  ready_at = now + std::chrono::microseconds(opt.ready_us);
  set(r.model_id, 0);
  set(r.fsm, kFsmOff);
  counter = 0;
  sub = 1;
  last_job.reset();
  // Stays zero until NVM_UNPACK copies the words in. The temperatures that follow are stored as
  // signed 16-bit values in quarter and tenth degrees: -10 degrees becomes -40, or 0xFFD8, in the
  // first and -100, or 0xFF9C, in the second.
  std::fill(laser_safety, laser_safety + 3, 0u);
  set(r.temperature, uint16_t(int16_t(std::lround(rendering.sensor_temperature * 4.0))));
  set(r.footer_temperature, uint16_t(int16_t(std::lround(rendering.footer_temperature * 10.0))));
}

void SensorDevice::Impl::advance(SensorClock::time_point now) {
  if (!powered) return;
  SensorFault f;
  // The fault is asked for last, so it counts only once the start-up time has passed. It is not
  // used up, so the id stays 0 until the faults are cleared.
  if (!ready && now >= ready_at && !take_fault(SensorFault::kNoModelId, "", &f)) {
    ready = true;
    set(r.model_id, model_value);
    set_fsm(kFsmRom);
  }
  // Each command gets the same delay, so the front of the queue is the earliest due.
  while (!pending.empty() && pending.front().due <= now) {
    Cmd c = pending.front().cmd;
    pending.pop_front();
    run_command(c, now);
    // The bit drops only after the command has run, so a host that polls it finds the result in
    // place. Error and warning faults come last and override the command's own codes.
    busy[c] = false;
    set(r.cmd[c], 0);
    if (take_fault(SensorFault::kError, kCommandNames[c], &f)) set(r.error, f.value);
    if (take_fault(SensorFault::kWarning, kCommandNames[c], &f)) set(r.warning, f.value);
  }
}

// The earliest time at which advance has work: the end of start-up or the first queued command.
// The maximum time point means that nothing is scheduled.
SensorClock::time_point SensorDevice::Impl::next_event() const {
  SensorClock::time_point t = SensorClock::time_point::max();
  if (!powered) return t;
  if (!ready) t = ready_at;
  if (!pending.empty()) t = std::min(t, pending.front().due);
  return t;
}

// ---------------------------------------------------------------- faults

// Takes one use of the first armed fault that matches.
bool SensorDevice::Impl::take_fault_if(const std::function<bool(const SensorFault &)> &match, SensorFault *out) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!match(*it)) continue;
    *out = *it;
    // A state that never changes, a model id that never appears: for good.
    if (it->kind == SensorFault::kNoModelId || it->kind == SensorFault::kFsmStuck) return true;
    // A count of 1 is the last use and removes the fault, a higher one is decremented, and a count
    // of 0 never runs out.
    if (it->count == 1) faults.erase(it);
    else if (it->count > 1) --it->count;
    return true;
  }
  return false;
}

// An empty cmd matches the kind alone. With a command given, the fault must name that same
// command; one armed without a name does not match.
bool SensorDevice::Impl::take_fault(SensorFault::Kind kind, const std::string &cmd, SensorFault *out) {
  return take_fault_if([&](const SensorFault &f) { return f.kind == kind && (cmd.empty() || f.cmd == cmd); }, out);
}

// A stuck fault whose value is the current state silently blocks leaving it, so callers that
// depend on the change must read the register back.
void SensorDevice::Impl::set_fsm(uint8_t state) {
  uint8_t now = uint8_t(get(r.fsm));
  for (const SensorFault &f : faults)
    if (f.kind == SensorFault::kFsmStuck && f.value == now && state != now) return;
  set(r.fsm, state);
}

void SensorDevice::Impl::set_codes(uint16_t error, uint16_t warning) {
  set(r.error, error);
  set(r.warning, warning);
}

// ---------------------------------------------------------------- commands

void SensorDevice::Impl::start_command(Cmd c, SensorClock::time_point now) {
  // Set before the early return, so the bit of a stuck command, or of one written to a halted
  // sensor, reads 1 until the power changes.
  busy[c] = true;
  SensorFault f;
  // A halted sensor runs nothing; a stuck bit stays set.
  if (get(r.fsm) == kFsmHalt || take_fault(SensorFault::kCmdStuck, kCommandNames[c], &f)) return;
  // Codes are cleared on acceptance, so what the host reads after completion belongs to this
  // command.
  set_codes(0, 0);
  pending.push_back({c, now + std::chrono::microseconds(opt.command_us)});
  cv.notify_all();
}

void SensorDevice::Impl::run_command(Cmd c, SensorClock::time_point now) {
  const uint8_t state = uint8_t(get(r.fsm));
  // State each command needs, by Cmd; 0 means any state. A command in the wrong state changes
  // nothing but the error code, and advance still completes it.
  static const uint8_t need[kCommands] = {kFsmRom, kFsmBoot, kFsmBoot, kFsmStandby, kFsmStreaming,
                                          kFsmStandby, kFsmStandby, kFsmStandby, 0};
  if (need[c] && state != need[c]) {
    set(r.error, kErrState);
    return;
  }
  SensorFault f;
  switch (c) {
    case kStartBoot:
      set(r.boot_fsm, kBootRom);
      set_fsm(kFsmBoot);
      break;
    case kFwpUploaded: {
      FwPatchInfo info;
      // Checks the whole of patch RAM as the host left it. A refused patch sets only the error
      // code and keeps the boot state, so the host can upload and report again.
      FwPatchCheck check = check_fw_patch(&regs[kPatchRam], kIndexSpace - kPatchRam, kRomRevision, &info);
      if (take_fault(SensorFault::kBadPatch, "", &f)) check = FwPatchCheck::kBadChecksum;
      switch (check) {
        case FwPatchCheck::kOk: {
          // Major number in the high byte, minor in the low: 2.5 is stored as 0x0205.
          uint16_t rev = uint16_t(info.major << 8 | info.minor);
          if (take_fault(SensorFault::kPatchRevision, "", &f)) rev = uint16_t(f.value);
          set(r.fw_rev, rev);
          break;
        }
        case FwPatchCheck::kTooLarge: set(r.error, kErrPatchSize); break;
        case FwPatchCheck::kWrongRom: set(r.error, kErrPatchRom); break;
        default: set(r.error, kErrPatchCorrupt); break;
      }
      break;
    }
    case kEndBoot: {
      // The pixel clock comes from the reference clock: 142.02 MHz from 12 MHz.
      uint64_t ext = get(r.ext_clock);
      // Both limits are allowed. Outside them the sensor stays in boot, so the host can correct
      // the clock and repeat END_BOOT. The pixel clock scales with the input: 24 MHz gives 284.04
      // MHz.
      if (ext < 6000000 || ext > 27000000) {
        set(r.error, kErrClock);
        break;
      }
      set(r.pixel_clock, ext * 142020000ull / 12000000ull);
      set(r.boot_fsm, kBootDone);
      set_fsm(kFsmStandby);
      break;
    }
    case kStartStream: {
      uint16_t refused = check_stream_setup();
      // The fault overrides the setup check's result; with value 0 it reports the general refusal
      // code, since 0 would mean no refusal.
      if (take_fault(SensorFault::kHaltOnStart, "", &f)) refused = f.value ? uint16_t(f.value) : uint16_t(kErrStartRefused);
      if (refused) {
        set(r.error, refused);
        // From here start_command queues nothing more, so only a power cycle brings the sensor
        // back.
        set_fsm(kFsmHalt);
        break;
      }
      set_fsm(kFsmStreaming);
      // set_fsm may have been blocked by a stuck fault, and frames must not start in another
      // state.
      if (get(r.fsm) == kFsmStreaming) start_stream(now);
      break;
    }
    case kStopStream:
      set_fsm(kFsmStandby);
      // With a stuck state the stream goes on, so the counters are left alone.
      if (get(r.fsm) == kFsmStandby) {
        ++epoch;
        // A frame cut short is over: the next stream starts a new one.
        if (sub != 1) ++counter;
        sub = 1;
      }
      break;
    case kGpioConfig:
      break;  // the pins' functions: nothing on the board reads them
    case kSpiRead:
    case kSpiWrite: {
      uint32_t start = uint32_t(get(r.spi_start)), n = uint32_t(get(r.spi_count));
      // This bound protects both the ld table and buf below. The end is exclusive: start 2 with 3
      // words uses LD_2 to LD_4.
      if (start + n > kLaserRegs) {
        set(r.error, kErrSpiRange);
        break;
      }
      uint8_t buf[kLaserRegs] = {};
      if (c == kSpiRead) {
        // Without a peer the zeroed buffer is copied, so the registers read 0.
        if (spi_peer) spi_peer->bridge_read(uint8_t(start), buf, n);
        for (uint32_t i = 0; i < n; ++i) set(r.ld[start + i], buf[i]);
      } else {
        for (uint32_t i = 0; i < n; ++i) buf[i] = uint8_t(get(r.ld[start + i]));
        if (spi_peer) spi_peer->bridge_write(uint8_t(start), buf, n);
      }
      break;
    }
    case kNvmUnpack:
      ++nvm_unpacks;
      for (int i = 0; i < 3; ++i) laser_safety[i] = uint32_t(get(r.laser_safety[i]));
      break;
    case kCommands:
      break;
  }
}

// What START_STREAM cannot stream, or 0.
uint16_t SensorDevice::Impl::check_stream_setup() {
  const uint64_t comp = get(r.composition);
  if (comp != 1 && comp != 2 && comp != 16 && comp != 17) return kErrComposition;
  const uint64_t x = get(r.win_x), w = get(r.win_w), y = get(r.win_y), h = get(r.win_h);
  // The width must be even and at least 60, and the window may touch the array's edge but not
  // cross it.
  if (w < 60 || w % 2 || x + w > kArrayWidth || h < 1 || y + h > kArrayHeight) return kErrWindow;
  if (get(r.pixel_clock) == 0 || get(r.line_length) == 0) return kErrNotBooted;
  // Follows the chain of contexts from 0 until it returns there, in at most three steps: 0, 1, 2,
  // 0 passes, while 0, 1, 1 never comes back and is refused on the fourth step. The next index is
  // checked before it is used.
  int c = 0, n = 0;
  do {
    if (get(r.repeat[c]) == 0 || get(r.next[c]) > 2 || ++n > 3) return kErrContexts;
    const uint64_t hz = get(r.itof[c]);
    if (hz < 15000000 || hz > 250000000) return kErrModulation;
    const uint64_t exposure = get(r.exposure[c]);
    // The exposure holds whole lines in its upper 16 bits and a fraction below, rounded up here:
    // 0x000A8000 is 10.5 lines and counts as 11. The frame must have room for three such
    // exposures, each with its readout.
    const uint64_t lines = (exposure >> 16) + ((exposure & 0xFFFF) ? 1 : 0);
    if (get(r.frame_length[c]) < 3 * (lines + kReadoutLines)) return kErrFrameLength;
    c = int(get(r.next[c]));
  } while (c != 0);
  return 0;
}

// ---------------------------------------------------------------- bus

uint32_t SensorDevice::Impl::host_write(uint32_t at, const uint8_t *data, uint32_t n) {
  // The 64-bit sum cannot wrap. A refused write leaves the index and the log untouched.
  if (uint64_t(at) + n > kIndexSpace) return kStAddrRange;
  index = at;
  // Logs the bytes as sent, including those that the writable table drops below.
  log->record(true, at, data, n);
  const SensorClock::time_point now = SensorClock::now();
  for (uint32_t i = 0; i < n; ++i)
    if (writable[at + i]) regs[at + i] = data[i];
  // A command bit written with 1 starts its command; the bit shows the
  // command's state, whatever was written.
  for (int c = 0; c < kCommands; ++c) {
    // Only a write that covers the command's first byte counts, so the bit must lie in that byte.
    // Several bits in one write start in Cmd order, not in address order.
    const Reg &g = r.cmd[c];
    if (g.addr < at || g.addr >= uint64_t(at) + n) continue;
    // Writing 1 to a busy command does not restart it, and writing 0 does not cancel it: the bit
    // is put back to the busy state right after.
    if (((data[g.addr - at] >> g.lsb) & 1) && !busy[c]) start_command(Cmd(c), now);
    set(g, busy[c] ? 1 : 0);
  }
  index = at + n;
  return kStOk;
}

uint32_t SensorDevice::Impl::host_read(uint32_t at, uint8_t *out, uint32_t n) {
  if (uint64_t(at) + n > kIndexSpace) return kStAddrRange;
  memcpy(out, &regs[at], n);
  log->record(false, at, out, n);
  // The index moves past the bytes read, so a following read without a new index continues there.
  index = at + n;
  return kStOk;
}

// ---------------------------------------------------------------- device

SensorDevice::SensorDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->log = &log_; }

std::shared_ptr<SensorDevice> SensorDevice::create(Board &board, const SensorOptions &opts, std::string *err) {
  auto impl = std::make_shared<Impl>(board, opts);
  impl->gpio = board.vreg_as<GpioDevice>(0, GpioDevice::kDev);
  impl->grabber = board.vreg_as<GrabberDevice>(0, GrabberDevice::kDev);
  if (!impl->gpio || !impl->grabber) {
    *err = "the sensor needs the board's GPIO and grabber";
    return nullptr;
  }
  if (!(*err = impl->init()).empty()) return nullptr;
  // Must be set before the power_changed call below, since power_up takes the temperatures from
  // it.
  impl->rendering = opts.rendering;
  impl->faults = opts.faults;
  std::shared_ptr<SensorDevice> dev(new SensorDevice(impl));
  std::lock_guard<std::recursive_mutex> lk(board.mutex());
  impl->grabber->attach_csi_source(opts.input);
  // The listener holds a weak pointer, so the GPIO device does not keep a removed sensor alive.
  std::weak_ptr<Impl> weak = impl;
  impl->gpio->add_listener([weak] {
    if (auto i = weak.lock()) i->power_changed();
  });
  // The pins may already be driven when the sensor is added, and no listener call would come for
  // that.
  impl->power_changed();
  // A raw pointer is enough: the destructor joins the thread before impl_ is released. The thread
  // starts last, when everything it may use is set up.
  Impl *p = impl.get();
  impl->thread = std::thread([p] { p->frame_loop(); });
  return dev;
}

SensorDevice::~SensorDevice() {
  {
    // The lock is held only for this block, so it is free for the frame thread while the join
    // waits.
    std::lock_guard<std::recursive_mutex> lk(impl_->mu);
    impl_->quit = true;
    ++impl_->epoch;
    impl_->cv.notify_all();
  }
  impl_->thread.join();
}

uint32_t SensorDevice::i2c_transfer(I2cMsg *msgs, size_t n) {
  Impl &m = *impl_;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  if (!m.powered) return kStAddrPresent;  // no acknowledge
  // Commands that came due since the last call finish first, so the messages see their results.
  m.advance(SensorClock::now());
  for (size_t i = 0; i < n; ++i) {
    I2cMsg &msg = msgs[i];
    if (msg.flags & 0x00C0) return kStInvCmd;  // no secured transfers
    uint32_t st;
    // A read carries no index of its own: it starts where the last transfer, or a write before it
    // in the same call, left the index.
    if (msg.flags & 1) {
      st = m.host_read(m.index, msg.data, msg.len);
    } else {
      // A write begins with the index, high byte first: 0x01, 0x2C is 300. With just those two
      // bytes it stores nothing and only sets the index for a read.
      if (msg.len < 2) return kStReqSize;
      st = m.host_write(uint32_t(msg.data[0]) << 8 | msg.data[1], msg.data + 2, msg.len - 2u);
    }
    // The first failing message ends the transfer; what the earlier ones wrote stays.
    if (st) return st;
  }
  return kStOk;
}

// Looks without side effects: no log entry, no index change and no advance, so a command that is
// due but has not run still shows as busy. The bounds test subtracts so that a huge n cannot wrap.
bool SensorDevice::peek_regs(uint64_t index, uint8_t *out, size_t n) const {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  if (index > kIndexSpace || n > kIndexSpace - index) return false;
  memcpy(out, &impl_->regs[index], n);
  return true;
}

SensorDevice::State SensorDevice::state() {
  Impl &m = *impl_;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  m.advance(SensorClock::now());
  State s;
  s.powered = m.powered;
  s.fsm = uint8_t(m.get(m.r.fsm));
  s.boot_fsm = uint8_t(m.get(m.r.boot_fsm));
  s.error = uint16_t(m.get(m.r.error));
  s.warning = uint16_t(m.get(m.r.warning));
  s.patch = uint16_t(m.get(m.r.fw_rev));
  s.paced = m.rendering.paced;
  s.context = uint8_t(m.cur);
  s.counter = m.counter;
  s.sent = m.sent;
  s.lost = m.lost;
  s.unrouted = m.unrouted;
  s.skipped = m.skipped;
  s.nvm_unpacks = m.nvm_unpacks;
  std::copy(m.laser_safety, m.laser_safety + 3, s.laser_safety);
  return s;
}

// Takes registers and fields alike, and also answers while the sensor is off, from the values last
// held.
bool SensorDevice::read_reg(const std::string &name, uint64_t *value) {
  Impl &m = *impl_;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  const MapItem *it = m.map.find_below_root(name);
  if (!it) return false;
  m.advance(SensorClock::now());
  *value = m.get(Reg{uint32_t(it->address), it->bytes, it->lsb, it->width});
  return true;
}

void SensorDevice::add_fault(const SensorFault &f) {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  impl_->faults.push_back(f);
}

void SensorDevice::clear_faults() {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  impl_->faults.clear();
}

void SensorDevice::set_spi_peer(std::shared_ptr<SpiBridgePeer> peer) {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  impl_->spi_peer = std::move(peer);
}

void SensorDevice::set_light(std::function<double()> factor) {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  impl_->light = std::move(factor);
}

void SensorDevice::laser_safety(uint32_t out[3]) {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  std::copy(impl_->laser_safety, impl_->laser_safety + 3, out);
}

void SensorDevice::set_module_calibration(const CalibrationPair &pair) {
  Impl &m = *impl_;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  // A calibration named in the options takes precedence over the module's own.
  if (m.opt.calibration_named) return;
  m.rendering.calibration = pair;
  ++m.rendering_version;
  m.cv.notify_all();
}

}  // namespace qzrsim
