// Driver of the Tx module with the laser-driver chip (map root FPGA_TX_Rovax):
// its FPGA on the "V2W8" device, the laser driver's 64 registers through the
// image sensor's SPI bridge, and the laser driver's EEPROM (CCI address 160),
// from which construction loads the driver's configuration and the sensor's
// laser-safety words. A status watch runs every 3 s for the driver's life.
//
// Every bridge transfer, and every longer sequence of them, holds the sensor
// device's lock, so it never interleaves with the sensor driver's traffic.
#pragma once

#include "tx_driver.h"

class Glimwick : public TxFpgaDriver {
 public:
  static constexpr std::chrono::milliseconds kWatchPeriod{3000};
  static constexpr uint8_t kLaserId = 0x45;
  static constexpr uint64_t kEepromAddress = 160;

  // Opens the EEPROM through the platform, routes the sensor's GPIOs and
  // strobe, checks the laser driver's id and the EEPROM's marks, loads the
  // driver from the EEPROM and the safety words into the sensor, then starts
  // the watch. *status: 0, or the code of the first failing step (the watch
  // is then not started and the board is to be treated as absent). clock:
  // the watch's (null: the steady clock).
  Glimwick(int64_t* status, HexLinkDevice* txDevice, HexLinkDevice* sensorDevice, CPlatformQzr* platform,
           TxClock* clock = nullptr);
  // Returns at once: the watch is woken and joined.
  ~Glimwick() override;

  int64_t getTemperature(double* temperature) override;
  int64_t getCurrent(double* current) override;
  // FPGA flags 0 to 16 and the laser driver's 17 to 23; in standby the
  // driver's latched faults are cleared.
  int64_t getLatchedFaults(TxFaultFlags* faults) override;
  // Returns 0 and leaves *value.
  int64_t convertRaw(double raw, double* value) override;
  // The current is set by the EEPROM's configuration: a warning and 0.
  int64_t setCurrent(double current) override;

  // Laser-driver registers start to start + count - 1. In standby through the
  // bridge's commands; otherwise reads come from the sensor's mirror and a
  // write is refused with a warning (returns 0, writes nothing).
  int64_t spiRead(uint8_t start, uint8_t count, uint8_t* bytes);
  int64_t spiWrite(uint8_t start, uint8_t count, const uint8_t* bytes);

  HexLinkDevice* sensorDevice() const { return sensorDevice_; }
  HexLinkDevice* eepromDevice() const { return eeprom_; }

 protected:
  void KickThread() override;

 private:
  int64_t construct(CPlatformQzr* platform);
  int64_t routeSensorSignals();
  int64_t checkLaserId();
  int64_t loadDriverFromEeprom();
  int64_t loadSafetyWords();
  int64_t readEeprom(uint8_t start, uint8_t count, uint8_t* bytes);
  int64_t sensorRead(const char* name, uint64_t* value);
  int64_t sensorWrite(const char* name, uint64_t value);
  int64_t sensorCommand(const char* name);
  // spiRead; *fsm: the sensor's state it found.
  int64_t bridgeRead(uint8_t start, uint8_t count, uint8_t* bytes, uint64_t* fsm);
  // spiWrite; *written false when the sensor was not in standby.
  int64_t bridgeWrite(uint8_t start, uint8_t count, const uint8_t* bytes, bool* written);
  // A write construction relies on: skipped is a failure.
  int64_t configureWrite(uint8_t start, uint8_t count, const uint8_t* bytes);

  HexLinkDevice* sensorDevice_;
  HexLinkDevice* eeprom_ = nullptr;  // owned by the platform object
};
