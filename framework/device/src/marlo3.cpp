/*
 * Runs a transmitter behind an FPGA: it converts between drive current and 8-bit DAC codes and
 * keeps a status snapshot current from a background thread. The constructor starts the thread,
 * whose loop calls kick() once per period. kick() reads the board under the device lock, then
 * stores snapshot and faults under mutex_. snapshot() takes only mutex_, so its callers do not
 * wait for board traffic. The device lock comes first where both are held, so code holding mutex_
 * must not take it.
 */
#include "marlo3.h"

#include <algorithm>

namespace {

// The kick's status burst: STATUS at 6 up to the temperature at 17 and 18.
constexpr uint64_t kBurstAddress = 6;
constexpr size_t kBurstBytes = 13;
constexpr uint32_t kBurstChunk = 1024;
// Offsets into the burst buffer, board address minus 6: the temperature at 17 and 18 lands at 11
// and 12.
constexpr size_t kBurstStatus = 0, kBurstFaults = 4, kBurstTemperatureLsb = 11, kBurstTemperatureMsb = 12;

// Codes below this drive no current.
constexpr int kFirstDrivingCode = 70;

}  // namespace

const Marlo3::DacTable& Marlo3::dacTable() {
  static const DacTable table = [] {
    DacTable t{};
    for (int i = kFirstDrivingCode; i < 256; ++i) {
      const double x = i;
      t[i] = 0.000533 * x * x - 0.000001159 * x * x * x - 0.04326 * x + 0.8192;
    }
    return t;
  }();
  return table;
}

uint8_t Marlo3::dacCode(double current) {
  // Without this exit a current of 0 would give code 69, the one below the first entry above 0.
  if (current == 0) return 0;
  const DacTable& table = dacTable();
  // This relies on entries rising with the code. For 0.01, between about 0.0052 (code 70) and
  // 0.0198 (code 71), code 70 is nearer and is returned.
  const auto above = std::find_if(table.begin(), table.end(), [current](double entry) { return entry > current; });
  if (above == table.end()) return 0;
  const size_t i = static_cast<size_t>(above - table.begin());
  // The nearer of the two codes around the current; a tie keeps the higher.
  if (i > 0 && current - table[i - 1] < table[i] - current) return static_cast<uint8_t>(i - 1);
  return static_cast<uint8_t>(i);
}

Marlo3::Marlo3(HexLinkDevice* device, TxClock* clock) : TxFpgaDriver(device, "FPGA_marloV3", "Marlo", clock) {
  startKickThread();
  startupStateCheck();
}

Marlo3::~Marlo3() { stopKickThread(); }

TxSnapshot Marlo3::snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return snapshot_;
}

int64_t Marlo3::getTemperature(double* temperature) {
  auto guard = device_->lock();
  uint64_t lsb = 0, msb = 0;
  if (const int64_t status = read("STATUS_REGISTERS.THSENS_TEMP_LSB", &lsb)) return status;
  if (const int64_t status = read("STATUS_REGISTERS.THSENS_TEMP_MSB", &msb)) return status;
  *temperature = tx_detail::temperatureOf(static_cast<uint8_t>(lsb), static_cast<uint8_t>(msb));
  return 0;
}

int64_t Marlo3::getCurrent(double* current) {
  uint64_t code = 0;
  if (const int64_t status = read("CONTROL.DAC_VALUE", &code)) return status;
  if (code >= dacTable().size()) {
    return hexLinkPrint("[Error][Marlo]: DAC value is out of range ([%d:%d]), got %llu", 0, 255,
                        static_cast<unsigned long long>(code));
  }
  *current = dacTable()[code];
  return 0;
}

int64_t Marlo3::getLatchedFaults(TxFaultFlags* faults) { return readFpgaFaults(faults); }

int64_t Marlo3::convertRaw(double raw, double* value) {
  *value = std::min(raw * 0.05 + 52.29, 62.5);
  return 0;
}

int64_t Marlo3::setCurrent(double current) {
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(current >= 0 && current <= kMaxCurrent)) {
    return hexLinkPrint("[Error][Marlo]: vcselCurrent is out of range ([%lf:%lf]), got %lf", 0.0, kMaxCurrent, current);
  }
  return write("CONTROL.DAC_VALUE", dacCode(current));
}

int64_t Marlo3::kick() {
  // One sequence on the board: the burst and the DAC code it goes with.
  auto deviceGuard = device_->lock();
  uint8_t bytes[kBurstBytes] = {};
  const int64_t status = device_->readBurst(kBurstAddress, bytes, kBurstBytes, kBurstChunk);
  // Starting from the last snapshot keeps the old readings when the burst fails. The copy is made
  // before mutex_ is locked below, because snapshot() locks that same non-recursive mutex.
  TxSnapshot next = snapshot();
  next.uid = identity_.uid;
  TxFaultFlags faults = latchedFaults();
  if (status == 0) {
    next.temperature = tx_detail::temperatureOf(bytes[kBurstTemperatureLsb], bytes[kBurstTemperatureMsb]);
    next.state = tx_detail::stateOf(bytes[kBurstStatus]);
    tx_detail::decodeFpgaFaults(bytes[kBurstFaults], bytes[kBurstFaults + 1], bytes[kBurstFaults + 2], &faults);
    next.faultText = txFaultsToText(faults);
    getCurrent(&next.current);
  }
  std::lock_guard<std::mutex> guard(mutex_);
  snapshot_ = next;
  faults_ = faults;
  return status;
}

void Marlo3::KickThread() {
  while (sleepUntil(clock().now() + kKickPeriod)) {
    if (kick() != 0) break;
    const TxSnapshot last = snapshot();
    // A fault ends the loop just as a failed kick does, so one run of the thread reports faults at
    // most once.
    if (last.state == kTxStateFault) {
      reportFaults(last.faultText);
      break;
    }
  }
  tx_detail::printLine("[Marlo3] KickThread terminated.");
}
