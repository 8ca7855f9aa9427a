// The simulator's own reader of the register-map files (IP-XACT subset) that
// the program addresses devices with, so a dotted name resolves to the same
// register on both sides without sharing the program's loader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qzrsim {

struct MapItem {
  std::string name;      // dotted, from the root: "root.BLOCK.REGISTER[.FIELD]"
  uint64_t address = 0;  // of the register
  uint32_t bytes = 0;    // register size
  uint32_t lsb = 0, width = 0;  // the bits (a register: all of them)
  bool field = false;
  bool read_only = false;
  uint64_t reset = 0;    // the register's reset value
};

class RegisterMap {
 public:
  // "" or the error.
  std::string load(const std::string &path);
  std::string parse(std::string text);

  const std::string &root() const { return root_; }
  // Null when the map has no such register or field.
  const MapItem *find(const std::string &dotted) const;
  // The same, for a name below the root ("BLOCK.REGISTER").
  const MapItem *find_below_root(const std::string &name) const { return find(root_ + "." + name); }
  // Registers in file order (fields are found by name only).
  const std::vector<MapItem> &registers() const { return registers_; }

 private:
  std::string root_;
  std::vector<MapItem> registers_;
  std::map<std::string, MapItem> by_name_;
};

}  // namespace qzrsim
