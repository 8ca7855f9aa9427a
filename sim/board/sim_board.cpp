/*
 * Keeps the board's devices in maps keyed by bus or channel and address, which share ownership of
 * them, and answers lookups with plain pointers. Such a pointer does not keep its device alive
 * once a later registration replaces it. Nothing here takes the board's mutex; that is left to the
 * caller.
 */
#include "sim_board.h"

namespace qzrsim {

std::string Board::settings_path(const std::string &path) const {
  if (path.empty() || path[0] == '/' || settings_dir_.empty()) return path;
  // Adds a slash unless the folder ends in one: "cfg" and "cfg/" both turn "a.json" into
  // "cfg/a.json".
  return settings_dir_ + (settings_dir_.back() == '/' ? "" : "/") + path;
}

void Board::add_vreg(unsigned bus, uint8_t dev, std::shared_ptr<VregDevice> d) {
  vregs_[{bus, dev}] = std::move(d);
}

void Board::add_i2c_bus(unsigned channel, uint16_t adapter, uint32_t hz) {
  // Creates the bus if needed; on an existing one the rate changes and the devices stay.
  i2c_[{channel, adapter}].hz = hz;
}

void Board::add_i2c(unsigned channel, uint16_t adapter, uint16_t addr, std::shared_ptr<I2cDevice> d) {
  // A bus not yet added comes into being here with the default rate.
  i2c_[{channel, adapter}].devices[addr] = std::move(d);
}

void Board::add_spi(unsigned channel, uint16_t bus, uint16_t chip_select, std::shared_ptr<SpiDevice> d) {
  spi_[{channel, bus, chip_select}] = std::move(d);
}

void Board::add_i3c(unsigned channel, uint16_t addr, std::shared_ptr<I3cDevice> d) {
  i3c_[{channel, addr}] = std::move(d);
}

VregDevice *Board::vreg(unsigned bus, uint8_t dev) const {
  auto it = vregs_.find({bus, dev});
  return it == vregs_.end() ? nullptr : it->second.get();
}

I2cDevice *Board::i2c(unsigned channel, uint16_t adapter, uint16_t addr) const {
  auto b = i2c_.find({channel, adapter});
  if (b == i2c_.end()) return nullptr;
  auto it = b->second.devices.find(addr);
  return it == b->second.devices.end() ? nullptr : it->second.get();
}

bool Board::has_i2c_bus(unsigned channel, uint16_t adapter) const {
  return i2c_.count({channel, adapter}) != 0;
}

uint32_t Board::i2c_bus_hz(unsigned channel, uint16_t adapter) const {
  auto b = i2c_.find({channel, adapter});
  return b == i2c_.end() ? 0 : b->second.hz;
}

void Board::set_i2c_bus_hz(unsigned channel, uint16_t adapter, uint32_t hz) {
  // Uses find because indexing would create the bus that was asked for.
  auto b = i2c_.find({channel, adapter});
  if (b != i2c_.end()) b->second.hz = hz;
}

SpiDevice *Board::spi(unsigned channel, uint16_t bus, uint16_t chip_select) const {
  auto it = spi_.find({channel, bus, chip_select});
  return it == spi_.end() ? nullptr : it->second.get();
}

I3cDevice *Board::i3c(unsigned channel, uint16_t addr) const {
  auto it = i3c_.find({channel, addr});
  return it == i3c_.end() ? nullptr : it->second.get();
}

}  // namespace qzrsim
