// One simulated lab board: its virtual-register address spaces and the
// devices on its I2C, SPI and I3C coprocessors. The server routes every
// access here; board models and device kinds populate it (sim_catalog.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "sim_devices.h"

namespace qzrsim {

class Board {
 public:
  Board(uint32_t id, std::string model) : id_(id), model_(std::move(model)) {}

  uint32_t id() const { return id_; }
  const std::string &model() const { return model_; }
  // Folder that relative paths of the board's settings start from ("" : the
  // working folder).
  const std::string &settings_dir() const { return settings_dir_; }
  void set_settings_dir(std::string dir) { settings_dir_ = std::move(dir); }
  // A settings path made absolute against settings_dir().
  std::string settings_path(const std::string &path) const;

  // Guards every device of the board: the server holds it while it runs one
  // request, so a model touched from another thread (tests, the USB
  // stand-in) takes it too. The server takes its own lock first and this one
  // second: never call a Server method while holding it.
  std::recursive_mutex &mutex() { return mu_; }

  // Registration (replaces what was there). bus: virtual-register bus 0/1;
  // channel: coprocessor channel (destination 20/24/28 + channel).
  void add_vreg(unsigned bus, uint8_t dev, std::shared_ptr<VregDevice> d);
  void add_i2c(unsigned channel, uint16_t adapter, uint16_t addr, std::shared_ptr<I2cDevice> d);
  void add_i2c_bus(unsigned channel, uint16_t adapter, uint32_t hz = 400000);
  void add_spi(unsigned channel, uint16_t bus, uint16_t chip_select, std::shared_ptr<SpiDevice> d);
  void add_i3c(unsigned channel, uint16_t addr, std::shared_ptr<I3cDevice> d);

  // Lookups; null when absent.
  VregDevice *vreg(unsigned bus, uint8_t dev) const;
  I2cDevice *i2c(unsigned channel, uint16_t adapter, uint16_t addr) const;
  bool has_i2c_bus(unsigned channel, uint16_t adapter) const;
  uint32_t i2c_bus_hz(unsigned channel, uint16_t adapter) const;
  void set_i2c_bus_hz(unsigned channel, uint16_t adapter, uint32_t hz);
  SpiDevice *spi(unsigned channel, uint16_t bus, uint16_t chip_select) const;
  I3cDevice *i3c(unsigned channel, uint16_t addr) const;

  // The first I2C device of a type, on any bus; null when there is none.
  template <typename T> std::shared_ptr<T> first_i2c_as() const {
    for (const auto &bus : i2c_)
      for (const auto &d : bus.second.devices)
        if (auto t = std::dynamic_pointer_cast<T>(d.second)) return t;
    return nullptr;
  }

  // Typed access for models and tests that registered the device.
  template <typename T> std::shared_ptr<T> vreg_as(unsigned bus, uint8_t dev) const {
    auto it = vregs_.find({bus, dev});
    return it == vregs_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }

 private:
  struct I2cBus {
    uint32_t hz = 400000;
    std::map<uint16_t, std::shared_ptr<I2cDevice>> devices;
  };
  uint32_t id_;
  std::string model_;
  std::string settings_dir_;
  std::recursive_mutex mu_;
  std::map<std::pair<unsigned, uint8_t>, std::shared_ptr<VregDevice>> vregs_;
  std::map<std::pair<unsigned, uint16_t>, I2cBus> i2c_;
  std::map<std::tuple<unsigned, uint16_t, uint16_t>, std::shared_ptr<SpiDevice>> spi_;
  std::map<std::pair<unsigned, uint16_t>, std::shared_ptr<I3cDevice>> i3c_;
};

}  // namespace qzrsim
