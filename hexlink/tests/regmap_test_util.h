// Helpers shared by the register-map tests.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmanagexmlmap.h"
#include "error_test_util.h"

namespace hexlink_test {

// Empties the last-error stack; returns its texts oldest first.
inline std::vector<std::string> TakePushed() {
  std::vector<std::string> texts = DrainStack();
  std::reverse(texts.begin(), texts.end());
  return texts;
}

// An in-memory register file behind any comms handle, with a clock that only
// sleeps move.
class RegisterFile : public hexlink::RegisterBus {
 public:
  struct Access {
    char op;
    uint32_t bytes;
    uint64_t address, value;
    bool operator==(const Access &o) const {
      return op == o.op && bytes == o.bytes && address == o.address && value == o.value;
    }
  };

  int64_t Read(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t &value) override {
    if (const int64_t status = CheckComms(comms)) return status;
    if (onRead) onRead(address);
    if (failReads) return -70019;
    value = regs[address];
    accesses.push_back({'R', bytes, address, value});
    return 0;
  }
  int64_t Write(uint64_t comms, uint32_t bytes, uint64_t address, uint64_t value) override {
    if (const int64_t status = CheckComms(comms)) return status;
    const uint64_t cut = bytes == 8 ? value : value & ((uint64_t(1) << (8 * bytes)) - 1);
    regs[address] = cut;
    accesses.push_back({'W', bytes, address, cut});
    return 0;
  }
  // Each byte lands at its own address; every burst is logged as given.
  int64_t WriteBurst(uint64_t comms, uint64_t address, const uint8_t *data, int64_t size, uint32_t burst) override {
    if (const int64_t status = CheckComms(comms)) return status;
    bursts.push_back({address, std::vector<uint8_t>(data, data + (size > 0 ? size : 0)), burst});
    for (int64_t i = 0; i < size; ++i) regs[address + static_cast<uint64_t>(i)] = data[i];
    return 0;
  }
  uint64_t TickMs() override { return now; }
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }

  std::map<uint64_t, uint64_t> regs;
  struct Burst {
    uint64_t address;
    std::vector<uint8_t> bytes;
    uint32_t burst;
  };
  std::vector<Access> accesses;
  std::vector<Burst> bursts;
  std::vector<uint32_t> sleeps;
  std::function<void(uint64_t)> onRead;
  bool failReads = false;
  uint64_t now = 1000;
};

}  // namespace hexlink_test
